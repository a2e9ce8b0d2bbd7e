// Segment numbers: the file numbering that tells content from spliced ads.
#pragma once

#include <cstdint>
#include <string_view>

namespace hls::adfilter {

// The number of a segment URI line: the decimal digits that end the last
// path element right before its last ".", as an unsigned 64-bit value
// (saturating at the largest value). 0 when the element has no extension,
// is only an extension, or has no digits before it. A query string stays
// part of the last element: "a/b/720p_15.ts?k=v" gives 15.
uint64_t SegmentNumber(std::string_view line) noexcept;

}  // namespace hls::adfilter
