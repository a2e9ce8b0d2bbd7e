// Number and text forms for the encoder.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "m3u8/encode.h"

namespace hls::m3u8 {
namespace {

// Infinities and NaN are spelled the way players have always seen them
// from this codec.
bool appendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

void AppendShortestFloat(std::string& out, double v) {
  if (appendSpecial(out, v)) return;
  char buf[400];  // fixed notation of the largest and smallest doubles fits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendFixed3(std::string& out, double v) {
  if (appendSpecial(out, v)) return;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

void AppendDuration3(std::string& out, double v) {
  if (appendSpecial(out, v)) return;
  // Converting an out-of-range double to float is undefined; beyond the
  // largest float the value rounds to infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax || v < -kMax) {
    appendSpecial(out, v > 0 ? HUGE_VAL : -HUGE_VAL);
    return;
  }
  float f = static_cast<float>(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

int64_t CeilToInt64(double v) noexcept {
  if (std::isnan(v)) return 0;
  double c = std::ceil(v);
  if (c >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (c <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(c);
}

void AppendCeilInt(std::string& out, double v) { AppendInt(out, CeilToInt64(v)); }

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace hls::m3u8
