// UTF-8 helpers shared by the formatter and the quoting routines (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hls::log::utf8 {

struct Rune {
  uint32_t r;    // the code point, U+FFFD when invalid
  size_t width;  // bytes consumed (1 for an invalid sequence)
  bool ok;
};

// Decodes one UTF-8 sequence at the start of a non-empty s: an invalid or overlong sequence, a surrogate or a
// value above U+10FFFF yields width 1 and ok == false.
Rune DecodeRune(std::string_view s);
void AppendRuneUTF8(std::string& out, uint32_t r);
// Printable (see quote.cpp for the approximation).
bool IsPrint(uint32_t r);
// Appends v as `digits` lower-case hex digits.
void AppendHexDigits(std::string& out, uint32_t v, int digits);
// One rune escaped inside the given quote character (see quote.cpp).
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool asciiOnly);
size_t RuneCount(std::string_view s);
// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, size_t n);
// True when s can be written between back quotes unchanged.
bool CanBackquote(std::string_view s);

}  // namespace hls::log::utf8
