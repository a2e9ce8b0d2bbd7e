/*
 * Formats the local time into a fixed buffer, joins it with the message and writes the result to
 * descriptor 2 with no stdio buffering in between.
 */
#include "log/stdlog.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace hls::log {

void StdLog(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix, n > 0 ? size_t(n) : 0);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent lines never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(2, line.data() + off, line.size() - off);
    // An error or a zero result drops the rest of the line; nothing is retried.
    if (w <= 0) break;
    off += size_t(w);
  }
}

}  // namespace hls::log
