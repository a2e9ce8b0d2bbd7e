#include "adfilter/segment_number.h"

#include <limits>

namespace hls::adfilter {

uint64_t SegmentNumber(std::string_view line) noexcept {
  // Last element of a slash-separated path, trailing slashes ignored. An
  // empty line or one made of slashes has no element with an extension.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == '/') --end;
  if (end == 0) return 0;
  size_t begin = line.rfind('/', end - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::string_view elem = line.substr(begin, end - begin);

  size_t dot = elem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  size_t first = dot;
  while (first > 0 && elem[first - 1] >= '0' && elem[first - 1] <= '9') --first;

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (size_t i = first; i < dot; ++i) {
    uint64_t d = static_cast<uint64_t>(elem[i] - '0');
    if (n > (kMax - d) / 10) return kMax;  // too long for 64 bits
    n = n * 10 + d;
  }
  return n;
}

}  // namespace hls::adfilter
