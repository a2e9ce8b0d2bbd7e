// Calendar date-times as HLS playlists write them: RFC 3339 with optional
// fractional seconds (nanosecond resolution) and the writer's own zone
// offset, which is kept so that a rewritten playlist shows the same zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace hls::m3u8 {

struct DateTime {
  int32_t year = 0;
  uint8_t month = 0;  // 1..12; 0 only in the zero date-time
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;
  int32_t offset = 0;  // zone offset in seconds east of UTC

  // The zero date-time means "not set".
  bool IsZero() const noexcept {
    return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
           nanosecond == 0 && offset == 0;
  }
  // Seconds since 1970-01-01T00:00:00Z (the fraction is in nanosecond).
  int64_t UnixSeconds() const noexcept;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// How the zone of a date-time is written: "Z" is always accepted; otherwise
// a sign followed by hhmm, hh:mm or hh.
enum class ZoneLayout { HHMM, HH_MM, HH };

// Reads "YYYY-MM-DDThh:mm:ss[.fraction]<zone>" with the given zone layout.
// Fraction digits beyond nanoseconds are truncated. On failure returns the
// zero date-time and an error naming the text.
std::pair<DateTime, Error> ParseRFC3339(std::string_view text, ZoneLayout zone);
// The same without building an error: nullptr on success (t is set),
// otherwise the reason (t is left alone).
const char* TryParseRFC3339(std::string_view text, ZoneLayout zone, DateTime& t);
// "date-time \"<text>\": <why>"
Error ParseTimeError(std::string_view text, const char* why);

// Appends the RFC 3339 form: fraction without trailing zeros (omitted when
// zero), "Z" for a zero offset, otherwise +hh:mm / -hh:mm.
void AppendRFC3339(std::string& out, const DateTime& t);
std::string FormatRFC3339(const DateTime& t);

}  // namespace hls::m3u8
