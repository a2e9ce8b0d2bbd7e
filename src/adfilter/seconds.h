// Durations of "#EXTINF:" lines and the spelling of seconds in debug lines.
#pragma once

#include <string>
#include <string_view>

namespace hls::adfilter {

// The duration of an "#EXTINF:" line given the text after the prefix: the
// piece before the first comma, white space trimmed, read as a double.
// Text that is not a number (or out of range) counts as 0.
double ParseDuration(std::string_view afterPrefix) noexcept;

// Reads a whole text as a double the way the playlist durations are read:
// optional sign, decimal or 0x-prefixed hexadecimal with a p exponent,
// "inf", "infinity", "nan". False when the text is not such a number or is
// out of range.
bool ParseDouble(std::string_view text, double& out) noexcept;

// Appends the shortest decimal text that reads back as the same double,
// using exponent notation for magnitudes of a million or more and below
// 0.0001 ("25", "12.5", "1e+06", "5e-05", "+Inf", "NaN").
void AppendSeconds(double v, std::string& out);

}  // namespace hls::adfilter
