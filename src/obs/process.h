// Figures about this process, read from /proc when asked (Linux).
#pragma once

#include <cstdint>

namespace hls::obs {

// Resident set size in bytes; -1 when unknown.
int64_t ResidentBytes();
// Open file descriptors; -1 when unknown.
int64_t OpenFds();

}  // namespace hls::obs
