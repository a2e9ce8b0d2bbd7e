/*
 * Keeps a table from file extensions to content types in two maps, one keyed by the spelling given
 * and one by its lower-case form. Registration checks the type's syntax first, completes it with a
 * charset where needed, and then writes both maps under an exclusive lock. Lookups share the lock
 * and fall back from the first map to the second.
 */
#include "net/mime.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"

namespace hls::net {
namespace {

// Heterogeneous lookup: finding a string_view key needs no temporary string.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

struct Table {
  // Guards both maps once the table is built.
  std::shared_mutex mu;
  Map exact;
  Map lower;  // keyed by the lower-case extension

  Table() {
    static constexpr std::pair<const char*, const char*> builtin[] = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp4", "video/mp4"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".webm", "video/webm"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // These extensions are all lower case already, so one key serves both maps.
    for (auto [ext, type] : builtin) {
      exact.emplace(ext, type);
      lower.emplace(ext, type);
    }
  }
};

Table& GetTable() {
  // Initialization of a local static is thread-safe, so the constructor fills the maps without
  // taking the lock.
  static Table t;
  return t;
}

// A media type's token: unlike an HTTP token it may hold braces.
bool IsMimeTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

// Length of the leading run of token bytes; 0 means that no token starts here, which the caller
// turns into an error.
size_t TokenLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsMimeTokenByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}



std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// Checks "major/minor[; key=value]..." and tells whether a charset is given.
Error CheckMediaType(std::string_view v, bool& hasCharset) {
  hasCharset = false;
  v = TrimLeft(v);
  size_t n = TokenLen(v);
  if (n == 0) return Error("mime: no media type");
  v.remove_prefix(n);
  if (v.empty() || v[0] != '/') return Error("mime: expected slash after first token");
  v.remove_prefix(1);
  n = TokenLen(v);
  if (n == 0) return Error("mime: expected token after slash");
  v.remove_prefix(n);
  for (;;) {
    // Each round starts just after the subtype or a parameter, so blanks before a ';' are
    // accepted.
    v = TrimLeft(v);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return {};
    if (v[0] != ';') return Error("mime: unexpected content after media subtype");
    v = TrimLeft(v.substr(1));
    if (v.empty()) return {};  // a trailing ';' is tolerated
    size_t k = TokenLen(v);
    // The size test must come before v[k] is read. No blank may stand between the key and '='.
    if (k == 0 || k >= v.size() || v[k] != '=') return Error("mime: invalid media parameter");
    std::string key = text::Lower(v.substr(0, k));
    v.remove_prefix(k + 1);
    size_t vl;
    if (!v.empty() && v[0] == '"') {
      // Starts past the opening quote and steps over a backslash together with the byte it
      // escapes: for "a\"b" the index goes 1, 2, 4, 5 and stops at the closing quote. A backslash
      // as last byte pushes the index past the end, which the next test rejects as unterminated.
      vl = 1;
      while (vl < v.size() && v[vl] != '"') vl += v[vl] == '\\' ? 2 : 1;
      if (vl >= v.size()) return Error("mime: invalid media parameter");
      ++vl;
    } else {
      vl = TokenLen(v);
      if (vl == 0) return Error("mime: invalid media parameter");
    }
    if (key == "charset") hasCharset = true;
    v.remove_prefix(vl);
  }
}

}  // namespace

Error AddExtensionType(std::string_view ext, std::string_view type) {
  if (ext.empty() || ext[0] != '.') return Error("mime: extension " + text::Quote(ext) + " missing leading dot");
  bool hasCharset;
  if (Error e = CheckMediaType(type, hasCharset)) return e;
  std::string value(type);
  if (!hasCharset && type.substr(0, 5) == "text/") value += "; charset=utf-8";
  Table& t = GetTable();
  // Taken only after the type has passed its checks, so a rejected one leaves both maps untouched.
  std::unique_lock lock(t.mu);
  t.exact.insert_or_assign(std::string(ext), value);
  // Registering ".TXT" replaces the lower-case entry ".txt" here, yet a lookup of ".txt" still
  // finds the built-in one in the exact map; ".Txt" gets the new type.
  t.lower.insert_or_assign(text::Lower(ext), std::move(value));
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  Table& t = GetTable();
  // Short extensions are lowered on the stack; no allocation on the hot path.
  char buf[32];
  std::string_view lowered;
  // Declared at function scope because the view "lowered" may point into it until the lookup ends.
  std::string big;
  if (ext.size() <= sizeof buf) {
    for (size_t i = 0; i < ext.size(); ++i) {
      buf[i] = text::LowerASCII(ext[i]);
    }
    lowered = std::string_view(buf, ext.size());
  } else {
    big = text::Lower(ext);
    lowered = big;
  }
  std::shared_lock lock(t.mu);
  // The result is copied while the lock is still held, so a later registration cannot change it
  // under the caller.
  if (auto it = t.exact.find(ext); it != t.exact.end()) return it->second;
  if (auto it = t.lower.find(lowered); it != t.lower.end()) return it->second;
  return {};
}

}  // namespace hls::net
