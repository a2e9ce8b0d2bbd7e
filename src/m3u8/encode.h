// Number and text forms used when writing playlists. MasterPlaylist::Encode
// and MediaPlaylist::Encode (m3u8.h) write whole playlists with these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hls::m3u8 {

// Shortest text that reads back as the same double, without exponent
// (2.5, 30, 0.1). Infinities and NaN as "+Inf", "-Inf", "NaN".
void AppendShortestFloat(std::string& out, double v);
// Exactly three digits after the point (29.970).
void AppendFixed3(std::string& out, double v);
// Rounded to the nearest 32-bit float first, then three digits (9.977).
void AppendDuration3(std::string& out, double v);
// Smallest whole number not below v (out-of-range values saturate).
void AppendCeilInt(std::string& out, double v);
int64_t CeilToInt64(double v) noexcept;
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace hls::m3u8
