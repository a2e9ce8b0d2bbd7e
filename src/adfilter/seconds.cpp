/*
 * Turns playlist duration text into doubles and doubles back into text for the debug lines.
 * ParseDuration isolates the number in an "#EXTINF:" value and passes it to ParseDouble, which
 * accepts only a string that is a number from end to end. AppendSeconds is the reverse direction,
 * and nothing here keeps state between calls.
 */
#include "adfilter/seconds.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace hls::adfilter {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Folds only a, so lower must already be in lower case.
bool EqualsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// Writes out only on success; on false the caller's value is untouched.
bool ParseDouble(std::string_view s, double& out) noexcept {
  bool neg = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  double v = 0;
  if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) {
    v = HUGE_VAL;
  } else if (!sign && EqualsFold(s, "nan")) {
    v = std::nan("");
  } else {
    std::chars_format fmt = std::chars_format::general;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      // A hexadecimal mantissa needs its binary exponent.
      if (s.find_first_of("pP") == std::string_view::npos) return false;
      // from_chars takes hex digits without the "0x" prefix: "0x1p4" is read as "1p4", giving 16.
      s.remove_prefix(2);
      fmt = std::chars_format::hex;
    }
    // from_chars accepts its own sign and "nan(...)"; neither belongs here.
    if (s[0] == '-' || s[0] == '+' || !(s[0] == '.' || (s[0] >= '0' && s[0] <= '9') ||
                                        (fmt == std::chars_format::hex && std::isxdigit(static_cast<unsigned char>(s[0])))))
      return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
    // Trailing text ("9.5s") and out-of-range values ("1e999") both fail.
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  }
  out = neg ? -v : v;
  return true;
}

double ParseDuration(std::string_view s) noexcept {
  size_t comma = s.find(',');
  if (comma != std::string_view::npos) s = s.substr(0, comma);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  double v = 0;
  // Unreadable or empty text counts as 0, so "9.5,title" adds 9.5 to the caller's sums and
  // ",title" adds nothing.
  return ParseDouble(s, v) ? v : 0;
}

void AppendSeconds(double v, std::string& out) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The shortest round-trip digits decide the exponent; the text then takes
  // fixed or exponent notation around it.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int exp = 0;
  for (const char* p = buf; p < sci.ptr; ++p) {
    if (*p == 'e') {
      const char* digits = p + 1;
      // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to read.
      if (digits < sci.ptr && *digits == '+') ++digits;
      std::from_chars(digits, sci.ptr, exp);
      break;
    }
  }
  // 123456.5 has exponent 5 and stays fixed, while 1234567 has 6 and becomes "1.234567e+06". These
  // bounds also keep the fixed text well within buf.
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(buf, sci.ptr);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

}  // namespace hls::adfilter
