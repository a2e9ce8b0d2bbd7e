/*
 * Works on text as bytes and as UTF-8: ASCII lower-casing and trimming, splitting comma lists,
 * base64url without padding, and quoting with escapes. Encoder and decoder draw on one alphabet,
 * from which the decode table is built at compile time. AppendQuoted walks its input with
 * DecodeRune and lets IsPrint choose between copying a character and escaping it. The trimming and
 * list functions return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <cstdint>

#include <boost/locale/utf.hpp>

namespace hls::text {

namespace {

void AppendHex(std::string& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

void LowerInPlace(std::string& s) noexcept {
  for (char& c : s) c = LowerASCII(c);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  LowerInPlace(out);
  return out;
}

std::string_view TrimBlank(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the first item off rest. An empty item, as in "a,,b", looks the same as no item, so a loop
// has to test rest: "a, b" gives "a", then "b", and leaves rest empty.
std::string_view NextListItem(std::string_view& rest) noexcept {
  size_t comma = rest.find(',');
  std::string_view item = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  return TrimBlank(item);
}

namespace {

constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64URLDecodeTable {
  int8_t v[256];
  constexpr Base64URLDecodeTable() : v() {
    for (auto& d : v) d = -1;
    // Cast to unsigned char because a plain char may be signed, and a byte from 0x80 up would then
    // index before the table.
    for (size_t i = 0; i < kBase64URL.size(); ++i) v[static_cast<unsigned char>(kBase64URL[i])] = int8_t(i);
  }
};
constexpr Base64URLDecodeTable kBase64URLDecode{};

}  // namespace

// Writes four characters for every three bytes, with neither padding nor a terminator; out must
// have the room. "Man" gives "TWFu".
void WriteBase64URL(char* out, const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) *out++ = kBase64URL[(v >> s) & 63];
  }
  // A single byte left over becomes two characters, the last filled with four zero bits: "M" gives
  // "TQ".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    *out++ = kBase64URL[(v >> 18) & 63];
    *out++ = kBase64URL[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    *out++ = kBase64URL[(v >> 18) & 63];
    *out++ = kBase64URL[(v >> 12) & 63];
    *out++ = kBase64URL[(v >> 6) & 63];
  }
}

// in must not be a view into out, as resize may move its bytes.
void AppendBase64URL(std::string& out, std::string_view in) {
  const size_t at = out.size();
  out.resize(at + Base64URLSize(in.size()));
  WriteBase64URL(out.data() + at, reinterpret_cast<const unsigned char*>(in.data()), in.size());
}

bool IsBase64URL(char c) noexcept { return kBase64URLDecode.v[static_cast<unsigned char>(c)] >= 0; }

bool DecodeBase64URL(std::string_view in, std::string& out) {
  // One character over a multiple of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t d = kBase64URLDecode.v[static_cast<unsigned char>(c)];
    // Bytes decoded so far stay in out on this failure; '=' is refused here too.
    if (d < 0) return false;
    // Old bits simply shift off the top of acc; at most 12 of its low bits are still needed.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return true;
}

// s must not be empty. A malformed or cut-off sequence reports a width of 1, so a caller moves on
// by a single byte.
Rune DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const char* p = s.data();
  boost::locale::utf::code_point r = boost::locale::utf::utf_traits<char>::decode(p, s.data() + s.size());
  if (r == boost::locale::utf::illegal || r == boost::locale::utf::incomplete) return {0xFFFD, 1, false};
  return {r, static_cast<size_t>(p - s.data()), true};
}

void AppendRune(std::string& out, char32_t r) {
  if (!boost::locale::utf::is_valid_codepoint(r)) r = 0xFFFD;
  char buf[4];
  char* end = boost::locale::utf::utf_traits<char>::encode(r, buf);
  out.append(buf, end);
}

// Approximated without Unicode tables: the ranges that are controls,
// separators, format characters, private use or noncharacters are excluded
// and everything else above ASCII counts as printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x61C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors, private use planes
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!r.ok) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Advanced before the switch so that each continue moves on; the copy below steps back by the
    // width.
    i += r.width;
    switch (r.r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r.r)) {
      out.append(s.data() + i - r.width, r.width);
    } else if (r.r < 0x80) {
      out += "\\x";
      AppendHex(out, r.r, 2);
    } else if (r.r < 0x10000) {
      out += "\\u";
      AppendHex(out, r.r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.r, 8);
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace hls::text
