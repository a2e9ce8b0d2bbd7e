#include "net/header.h"

#include <array>
#include <cstdint>
#include "base/text.h"

namespace hls::net {

namespace {

// The bytes of an HTTP token, as a table: header names go through it byte
// by byte on every request.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
  // The view leaves out the literal's closing NUL, so byte 0 stays a non-token.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Letters in upper and in lower case; every other byte as it is.
constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
  return t;
}();
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = text::LowerASCII(char(c));
  return t;
}();

}  // namespace

bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // Reading as unsigned char keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char c : s)
    if (!IsTokenByte(c)) return false;
  return true;
}

namespace {

bool IsLineBreaking(unsigned char c) { return c == '\r' || c == '\n' || c == 0; }

}  // namespace

bool IsFieldValue(std::string_view v) {
  for (unsigned char c : v)
    if (IsLineBreaking(c)) return false;
  return true;
}

void AppendFieldValue(std::string& out, std::string_view v) {
  // Start of the run not yet copied. Clean stretches are appended whole, and each bad byte becomes
  // its own space, so "a\r\nb" comes out as "a", two spaces, "b".
  size_t plain = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!IsLineBreaking(static_cast<unsigned char>(v[i]))) continue;
    out.append(v.data() + plain, i - plain);
    out.push_back(' ');
    plain = i + 1;
  }
  out.append(v.data() + plain, v.size() - plain);
}

namespace {

constexpr std::string_view kConnectionSpecific[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                    "Transfer-Encoding", "Upgrade"};
constexpr std::string_view kNextHopOnly[] = {"Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer"};

}  // namespace

// The lengths of those names as bits: every field of every answer passes
// IsConnectionSpecific on HTTP/2, and most are ruled out by length alone.
constexpr uint32_t kConnectionSpecificLengths = [] {
  uint32_t m = 0;
  for (std::string_view k : kConnectionSpecific) m |= uint32_t(1) << k.size();
  return m;
}();

bool IsConnectionSpecific(std::string_view key) {
  if (key.size() >= 32 || !((kConnectionSpecificLengths >> key.size()) & 1)) return false;
  for (std::string_view k : kConnectionSpecific)
    if (EqualFold(key, k)) return true;
  return false;
}

void RemoveHopByHop(Header& h) {
  for (const std::string& v : h.Values("Connection")) {
    std::string_view list = v;
    while (!list.empty()) {
      std::string_view name = text::NextListItem(list);
      if (!name.empty()) h.Del(name);
    }
  }
  for (std::string_view k : kConnectionSpecific) h.Del(k);
  for (std::string_view k : kNextHopOnly) h.Del(k);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, so '[' and '{' stay different although they are also 32
    // apart.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  // One pass over a copy: letters are fixed as they come; a byte outside the
  // token set means the key is returned as given.
  std::string out(key.size(), '\0');
  // True at the start and after each '-': "x-cACHE" becomes "X-Cache".
  bool upper = true;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (!kTokenBytes[c]) {
      // One bad byte, however late, discards the letters already changed.
      out.assign(key);
      return out;
    }
    out[i] = upper ? kUpper[c] : kLower[c];
    upper = c == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view key) const {
  // The returned view points into the stored field, so it holds only until the fields change. An
  // absent key and an empty value look alike here; Has tells them apart.
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) return f.value;
  return {};
}

bool Header::Has(std::string_view key) const {
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) return true;
  return false;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) out.push_back(f.value);
  return out;
}

void Header::Set(std::string_view key, std::string value) {
  // The new field goes to the end, even when the key was present earlier. The key must not view a
  // field of this same header, since it is read again after the delete.
  Del(key);
  fields_.push_back({CanonicalHeaderKey(key), std::move(value)});
}

void Header::Set(const Field& f) {
  Del(f.key);
  fields_.push_back(f);
}

void Header::Add(std::string_view key, std::string value) {
  fields_.push_back({CanonicalHeaderKey(key), std::move(value)});
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.key, key); });
}

}  // namespace hls::net
