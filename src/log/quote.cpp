// UTF-8 decoding and quoting for the formatter.
#include "log/utf8.h"

#include "log/format.h"

namespace hls::log {

namespace utf8 {

namespace {
constexpr char kHexLower[] = "0123456789abcdef";
}  // namespace

// Decodes one UTF-8 sequence strictly: an invalid or overlong sequence, a surrogate or a value above U+10FFFF yields width 1
// and ok == false.
Rune DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  uint32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < n) return {0xFFFD, 1, false};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n, true};
}

void AppendRuneUTF8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Printable: letters, marks, numbers, punctuation, symbols and
// the ASCII space, approximated without Unicode tables: the ranges that are
// controls, separators, format characters, private use or non-characters are
// excluded and everything else above ASCII counts as printable.
bool IsPrint(uint32_t r) {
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
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors, private use planes
  return true;
}

void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHexLower[(v >> (4 * k)) & 0xF];
}

// Escapes one decoded rune inside the given quote character: the quote and
// backslash get a backslash, controls their short escapes (\n, \t ...) or
// \xHH, other non-printable characters \uHHHH or \UHHHHHHHH.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x7F && IsPrint(r)) : IsPrint(r)) {
    AppendRuneUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return s.substr(0, i);
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!r.ok) return false;
    if (r.r == '`' || r.r == 0xFEFF || (r.r < 0x20 && r.r != '\t') || r.r == 0x7F) return false;
    i += r.width;
  }
  return true;
}

}  // namespace utf8

void AppendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::DecodeRune(s.substr(i));
    if (!r.ok) {
      out += "\\x";
      utf8::AppendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    utf8::AppendEscapedRune(out, r.r, '"', asciiOnly);
    i += r.width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace hls::log
