// The conventional process logger: one line on standard error with the
// local date and time in front ("2026/03/05 14:07:09 message"). Used for the
// engine's start line, the reverse proxy's own messages and playlist URI
// failures, which bypass the leveled logger.
#pragma once

#include <string_view>

namespace hls::log {

void StdLog(std::string_view message);

}  // namespace hls::log
