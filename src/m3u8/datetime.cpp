/*
 * Converts between date-time text, its separate fields and Unix seconds. TryParseRFC3339 does the
 * parsing: fixed positions up to the seconds, then a moving position through fraction and zone. It
 * reports failure as a string literal, which costs no allocation; ParseRFC3339 turns that into an
 * Error through ParseTimeError. AppendRFC3339 is the writer behind FormatRFC3339. No state is kept
 * between calls.
 */
#include "m3u8/datetime.h"

#include <charconv>

namespace hls::m3u8 {
namespace {

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n digits at s[pos]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}


// Pads with zeros to at least width digits and never cuts a longer number. The sign is not
// counted: -5 with width 4 gives "-0005".
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  (void)ec;
  if (v < 0) out += '-';
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

}  // namespace

int64_t DateTime::UnixSeconds() const noexcept {
  // Days from the civil date (proleptic Gregorian), then the clock and zone.
  int64_t y = year;
  // The zero date-time has month and day 0; both count as 1 here.
  int m = month == 0 ? 1 : month;
  int d = day == 0 ? 1 : day;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080
  // - 719468 = 0.
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

const char* TryParseRFC3339(std::string_view s, ZoneLayout zone, DateTime& t) {
  int year = digits(s, 0, 4);
  if (year < 0) return "bad year";
  if (s.size() < 5 || s[4] != '-') return "expected '-' after the year";
  int month = digits(s, 5, 2);
  if (month < 0) return "bad month";
  if (month < 1 || month > 12) return "month out of range";
  if (s.size() < 8 || s[7] != '-') return "expected '-' after the month";
  int day = digits(s, 8, 2);
  if (day < 0) return "bad day";
  // The month range check must stay ahead of this, because daysIn indexes its table with month -
  // 1.
  if (day < 1 || day > daysIn(month, year)) return "day out of range";
  if (s.size() < 11 || s[10] != 'T') return "expected 'T'";
  int hour = digits(s, 11, 2);
  if (hour < 0) return "bad hour";
  if (hour > 23) return "hour out of range";
  if (s.size() < 14 || s[13] != ':') return "expected ':' after the hour";
  int minute = digits(s, 14, 2);
  if (minute < 0) return "bad minute";
  if (minute > 59) return "minute out of range";
  if (s.size() < 17 || s[16] != ':') return "expected ':' after the minute";
  int second = digits(s, 17, 2);
  if (second < 0) return "bad second";
  if (second > 59) return "second out of range";
  size_t pos = 19;

  // Fraction: any number of digits, kept to nanoseconds.
  uint32_t nanos = 0;
  // A separator without a digit after it is not consumed, so the zone check below rejects it as
  // "missing zone".
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are still stepped over, otherwise they would be taken for the zone.
      if (n < 9) {
        nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    // Scales short fractions up to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return "missing zone";
    int sign = s[pos] == '-' ? -1 : 1;
    int hh = digits(s, pos + 1, 2), mm = 0;
    if (hh < 0) return "bad zone";
    pos += 3;
    if (zone == ZoneLayout::HH_MM) {
      if (pos >= s.size() || s[pos] != ':') return "bad zone";
      ++pos;
    }
    if (zone != ZoneLayout::HH) {
      mm = digits(s, pos, 2);
      if (mm < 0) return "bad zone";
      pos += 2;
    }
    if (hh > 24 || mm > 59) return "zone offset out of range";
    // "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
    offset = sign * (hh * 3600 + mm * 60);
  }
  // This also tells the layouts apart: "+0130" read as HH leaves "30" over and fails.
  if (pos != s.size()) return "extra text";

  // The caller's t is first written here, so any new check belongs above this line.
  t = DateTime{};
  t.year = year;
  t.month = static_cast<uint8_t>(month);
  t.day = static_cast<uint8_t>(day);
  t.hour = static_cast<uint8_t>(hour);
  t.minute = static_cast<uint8_t>(minute);
  t.second = static_cast<uint8_t>(second);
  t.nanosecond = nanos;
  t.offset = offset;
  return nullptr;
}

std::pair<DateTime, Error> ParseRFC3339(std::string_view s, ZoneLayout zone) {
  DateTime t;
  if (const char* why = TryParseRFC3339(s, zone, t)) return {DateTime{}, ParseTimeError(s, why)};
  return {t, Error()};
}

Error ParseTimeError(std::string_view text, const char* why) {
  std::string msg = "date-time \"";
  msg.append(text);
  msg += "\": ";
  msg += why;
  return Error(std::move(msg));
}

void AppendRFC3339(std::string& out, const DateTime& t) {
  appendDigits(out, t.year, 4);
  out += '-';
  appendDigits(out, t.month, 2);
  out += '-';
  appendDigits(out, t.day, 2);
  out += 'T';
  appendDigits(out, t.hour, 2);
  out += ':';
  appendDigits(out, t.minute, 2);
  out += ':';
  appendDigits(out, t.second, 2);
  if (t.nanosecond != 0) {
    char frac[9];
    uint32_t ns = t.nanosecond % 1000000000u;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    // A nanosecond value that is a multiple of 1000000000 leaves no digits after the modulo, so no
    // bare dot is written.
    if (len > 0) {
      out += '.';
      out.append(frac, static_cast<size_t>(len));
    }
  }
  if (t.offset == 0) {
    out += 'Z';
    return;
  }
  int64_t off = t.offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Offset seconds below a full minute are not written; -12600 comes out as "-03:30".
  appendDigits(out, off / 3600, 2);
  out += ':';
  appendDigits(out, (off % 3600) / 60, 2);
}

std::string FormatRFC3339(const DateTime& t) {
  std::string s;
  AppendRFC3339(s, t);
  return s;
}

}  // namespace hls::m3u8
