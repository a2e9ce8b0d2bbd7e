/*
 * Scans JSON text for string tokens without building a tree, and swaps the values of URI members
 * for what the writer returns. StringEnd finds where a token stops and Decode turns it into plain
 * text, so names and values are compared and handed over unescaped. The rewrite keeps two
 * positions, the scan point and the end of the input already copied. A token left alone moves only
 * the first, so its bytes go out later with their original escapes.
 */
#include "relay/asset_list.h"

#include <cstdint>

namespace hls::relay {

namespace {

// The end of the JSON string starting at the quote at, or npos.
size_t StringEnd(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // The byte after a backslash cannot end the string, whatever it is, so an escaped quote is
      // stepped over.
      ++i;
      continue;
    }
    if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view s, size_t at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int h = Hex(s[i]);
    if (h < 0) return false;
    v = v << 4 | uint32_t(h);
  }
  return true;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// The value of the JSON string s (with its quotes); false on a bad escape.
bool Decode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    c = s[++i];
    switch (c) {
      case '"': case '\\': case '/': out.push_back(c); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(s, i + 1, cp)) return false;
        // Leaves i on the last hex digit; the loop's own increment steps past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' || !Hex4(s, i + 3, lo) || lo < 0xDC00 ||
              lo >= 0xE000)
            return false;
          i += 6;
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
          // half without its partner is refused.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return false;
        }
        AppendUTF8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

bool LooksLikeAssetList(std::string_view json) { return json.find("\"ASSETS\"") != std::string_view::npos; }

std::string RewriteAssetList(std::string_view json, RelayURIWriter& writer) {
  std::string out, value, uri;
  out.reserve(json.size() + 256);
  size_t copied = 0, i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      ++i;
      continue;
    }
    size_t end = StringEnd(json, i);
    // An unterminated string ends the scan; the final append still copies the rest.
    if (end == std::string_view::npos) break;
    std::string_view token = json.substr(i, end - i);
    i = end;
    // A member name "URI" (escapes included) followed by a string value.
    if (!Decode(token, value) || value != "URI") continue;
    size_t colon = SkipSpace(json, i);
    // Without a colon the token is a value that happens to read URI, not a member name.
    if (colon >= json.size() || json[colon] != ':') continue;
    size_t at = SkipSpace(json, colon + 1);
    if (at >= json.size() || json[at] != '"') continue;
    size_t vend = StringEnd(json, at);
    if (vend == std::string_view::npos) break;
    // Moves on before the checks below, so a value that is kept is never scanned as a member name.
    i = vend;
    if (!Decode(json.substr(at, vend - at), value) || value.empty()) continue;
    uri.clear();
    if (!writer(value, uri)) continue;
    // Copies through the opening quote. In {"URI":"a"} at is 7 and vend 10, so 8 bytes go out,
    // then the new value and its own closing quote, and copying resumes at the brace.
    out.append(json.substr(copied, at + 1 - copied));
    for (char c : uri) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        continue;
      }
      out.push_back(c);
    }
    out.push_back('"');
    copied = vend;
  }
  out.append(json.substr(copied));
  return out;
}

}  // namespace hls::relay
