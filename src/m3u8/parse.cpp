// Number readers and white-space trimming for the decoders.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "m3u8/encode.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

Error numError(std::string_view s, const char* why) {
  std::string msg = text::Quote(s);
  msg += ' ';
  msg += why;
  return Error(std::move(msg));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A newline is left out on purpose of the set that skipSpaces skips, so a scan does not run on
// past the end of a line.
bool isScanSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void skipSpaces(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isScanSpace(s[i])) ++i;
  s.remove_prefix(i);
}

// Whether a decimal number too large or too small for a double overflows
// (true) or underflows (false), judged by its decimal exponent.
bool overflows(std::string_view s) {
  // The sign plays no part in the size of a number, so it is passed over. What counts is exp10,
  // the place of the leading non-zero digit relative to the decimal point.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int64_t exp10 = 0;
  bool seenNonZero = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (s[i] != '0') seenNonZero = true;
    if (seenNonZero) ++exp10;
  }
  if (i < s.size() && s[i] == '.') {
    // Behind the point, zeros ahead of the first non-zero digit each lower the exponent by one,
    // and digits after it change nothing: 0.001 ends with -2, 12.5 with 2.
    for (++i; i < s.size() && isDigit(s[i]); ++i) {
      if (seenNonZero) continue;
      if (s[i] != '0') seenNonZero = true;
      else --exp10;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    int64_t e = 0;
    // The exponent is capped while it is read, so a very long run of digits cannot overflow the
    // integer. For 1e400 the sum is 1 + 400 = 401, an overflow; for 1e-400 it is 1 - 400 = -399,
    // an underflow.
    for (; i < s.size() && isDigit(s[i]); ++i) e = std::min<int64_t>(e * 10 + (s[i] - '0'), 1'000'000'000);
    exp10 += neg ? -e : e;
  }
  return exp10 > 0;
}

}  // namespace

// The common short decimal, "[-]digits[.digits]" with at most 15 digits and
// no exponent: its digits as an integer and the power of ten below it are
// both exact doubles, so one division rounds as the full conversion does.
// Returns the bytes used, 0 when the text needs the full conversion.
size_t readShortDecimal(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr ptrdiff_t kMaxDigits = 15;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool neg = p < end && *p == '-';
  p += neg ? 1 : 0;
  // The digits up to the first byte that is none (a digit run of more than
  // 15 is given up on at once).
  uint64_t m = 0;
  // Locals in the loop: stores through references might alias the bytes read.
  auto digits = [&] {
    const char* q = p;
    const char* const stop = end - q > kMaxDigits + 1 ? q + kMaxDigits + 1 : end;
    uint64_t acc = m;
    for (unsigned d; q < stop && (d = unsigned(*q) - '0') < 10; ++q) acc = acc * 10 + d;
    const ptrdiff_t n = q - p;
    p = q;
    m = acc;
    return n;
  };
  const ptrdiff_t whole = digits();
  if (whole == 0) return 0;
  ptrdiff_t frac = 0;
  if (p < end && *p == '.') {
    ++p;
    frac = digits();
    if (frac == 0) return 0;
  }
  if (whole + frac > kMaxDigits) return 0;
  if (p < end && (*p == 'e' || *p == 'E')) return 0;
  double v = double(m) / kPow10[frac];
  out = neg ? -v : v;
  return size_t(p - s.data());
}

namespace {

// Reads a float from the front of s; returns the number of characters used
// (0: none) and stores the value (+-Inf on overflow, with rangeErr set).
size_t readFloat(std::string_view s, double& out, bool& rangeErr) {
  rangeErr = false;
  if (size_t used = readShortDecimal(s, out)) return used;
  size_t skip = 0;
  if (!s.empty() && s[0] == '+') {
    // from_chars takes no plus sign; a second sign is no number.
    if (s.size() > 1 && s[1] == '-') return 0;
    skip = 1;
  }
  const char* first = s.data() + skip;
  const char* last = s.data() + s.size();
  double v = 0;
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0;
  size_t used = static_cast<size_t>(r.ptr - s.data());
  if (r.ec == std::errc::result_out_of_range) {
    std::string_view num = s.substr(0, used);
    if (overflows(num)) {
      rangeErr = true;
      v = num.find('-') == 0 ? -HUGE_VAL : HUGE_VAL;
    } else {
      v = num.find('-') == 0 ? -0.0 : 0.0;
    }
  }
  out = v;
  return used;
}

}  // namespace

Error parseFloat(std::string_view s, double& out) {
  bool rangeErr = false;
  double v = 0;
  size_t used = readFloat(s, v, rangeErr);
  // A number followed by anything else is refused as a whole: for "1.5x" three of four characters
  // are used, so out becomes 0.
  if (used == 0 || used != s.size()) {
    out = 0;
    return numError(s, "is not a number");
  }
  // The value is stored before the range error is returned, so a caller that carries on after the
  // error finds an infinity in out.
  out = v;
  if (rangeErr) return numError(s, "is out of range");
  return Error();
}

Error parseInt(std::string_view s, int bits, int64_t& out) {
  // For 8 bits the limits are 127 and -128. 64 bits are handled apart because the shifted form
  // would overflow the signed type; bits must be at least 1.
  const int64_t maxV = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (bits - 1)) - 1;
  const int64_t minV = -maxV - 1;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {
    out = 0;
    return numError(s, "is not a number");
  }
  uint64_t v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) {
      out = 0;
      return numError(s, "is not a number");
    }
    if (!over) {
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161 a
      // next digit 5 gives exactly the largest 64-bit value, while a 6 sets over.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
      else v = v * 10 + d;
    }
  }
  // Syntax is checked over the whole text before the range is reported.
  if (!neg && (over || v > static_cast<uint64_t>(maxV))) {
    out = maxV;
    return numError(s, "is out of range");
  }
  // The negative side reaches one further than the positive: with 8 bits, 128 is accepted after a
  // minus sign but is out of range without it.
  if (neg && (over || v > static_cast<uint64_t>(maxV) + 1)) {
    out = minV;
    return numError(s, "is out of range");
  }
  // Negating in unsigned arithmetic also works for the lowest value, whose magnitude has no
  // positive signed counterpart.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Error();
}

// Takes no sign, and stops at the first character that is no digit: "12abc" yields 12 and leaves
// "abc". On failure out is unchanged and s has lost no more than its leading spaces.
Error scanUint(std::string_view& s, int bits, uint64_t& out) {
  skipSpaces(s);
  if (s.empty()) return Error("value missing");
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return Error("not a whole number");
  std::string_view tok = s.substr(0, i);
  uint64_t v = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec != std::errc()) return numError(tok, "is out of range");
  // With 8 bits, 255 >> 8 is 0 and passes, while 300 >> 8 is 1 and fails. The test on bits comes
  // first because shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && (v >> bits) != 0) {
    return Error(std::string(tok) + " is too large");
  }
  out = v;
  s.remove_prefix(i);
  return Error();
}

Error scanInt(std::string_view& s, int64_t& out) {
  skipSpaces(s);
  if (s.empty()) return Error("value missing");
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') ++i;
  size_t d = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == d) return Error("not a whole number");
  std::string_view tok = s.substr(0, i);
  int64_t v = 0;
  // The token is already known to be digits with an optional sign, so only a range error can come
  // back. Reading into v keeps out unchanged in that case.
  if (Error err = parseInt(tok, 64, v)) return err;
  out = v;
  s.remove_prefix(i);
  return Error();
}

Error scanFloat(std::string_view& s, double& out) {
  skipSpaces(s);
  if (s.empty()) return Error("value missing");
  bool rangeErr = false;
  double v = 0;
  size_t used = readFloat(s, v, rangeErr);
  if (used == 0) {
    size_t i = 0;
    while (i < s.size() && !isScanSpace(s[i])) ++i;
    // The message quotes just the word at the front, not the whole rest of the line.
    return numError(s.substr(0, i), "is not a number");
  }
  std::string_view tok = s.substr(0, used);
  // Unlike parseFloat, an overflow stores nothing here: out keeps its value and the number stays
  // in s.
  if (rangeErr) return numError(tok, "is out of range");
  out = v;
  s.remove_prefix(used);
  return Error();
}

Error scanWord(std::string_view& s, std::string_view& out) {
  skipSpaces(s);
  if (s.empty()) return Error("value missing");
  size_t i = 0;
  while (i < s.size() && !isScanSpace(s[i]) && s[i] != '\n') ++i;
  // The word is a view into the scanned text, not a copy, so it must not outlive that text.
  out = s.substr(0, i);
  s.remove_prefix(i);
  return Error();
}

namespace {

// Length of the Unicode white-space character that starts s (0: none).
size_t leadingSpace(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty; trimSpace tests this before each call.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  // Positions past the end read as 0, which matches no continuation byte, so a sequence cut short
  // at the end of the text is not taken for white space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // NEL, NBSP
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    unsigned char b1 = at(1), b2 = at(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends s (0: none). The
// white-space characters are complete sequences whose first byte is never a
// continuation byte, so matching the suffix is the same as decoding the
// last character.
size_t trailingSpace(std::string_view s) {
  size_t n = s.size();
  unsigned char c = static_cast<unsigned char>(s[n - 1]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // The length must match exactly: a shorter hit would mean that the white space starts the suffix
  // but does not reach the end of s.
  if (n >= 2 && leadingSpace(s.substr(n - 2)) == 2) return 2;
  if (n >= 3 && leadingSpace(s.substr(n - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trimSpaceAtEnds(std::string_view s) noexcept {
  while (!s.empty()) {
    size_t k = leadingSpace(s);
    if (k == 0) break;
    s.remove_prefix(k);
  }
  while (!s.empty()) {
    size_t k = trailingSpace(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace hls::m3u8
