// Line splitting over a byte stream for the ad filter: lines end at a line
// feed, one carriage return before it is dropped, and the last line needs no
// line feed. One large buffer is scanned with memchr; lines are handed out as
// views into it, so no line is copied or allocated here.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

#include "base/io.h"

namespace hls::adfilter {

// A line that needs more bytes than this, its line feed included, ends the
// reading as if the input ended before it.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kReadBufferBytes = 256 * 1024;

// Calls onLine(std::string_view) for each line of in, and beforeRead() each
// time the buffered lines are used up and the reader is about to be asked
// for more (the moment to hand finished output on). A read error ends the
// input like its end does; neither it nor an over-long line is reported.
template <class OnLine, class BeforeRead>
void ReadLines(io::Reader& in, OnLine&& onLine, BeforeRead&& beforeRead,
               size_t bufferBytes = kReadBufferBytes) {
  if (bufferBytes < 2 * kMaxLineBytes) bufferBytes = 2 * kMaxLineBytes;
  std::unique_ptr<char[]> buffer(new char[bufferBytes]);
  char* const buf = buffer.get();
  size_t start = 0, end = 0;
  bool ended = false;
  int emptyReads = 0;
  auto deliver = [&](size_t len) {
    size_t n = len;
    if (n > 0 && buf[start + n - 1] == '\r') --n;
    onLine(std::string_view(buf + start, n));
  };
  for (;;) {
    while (start < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf + start, '\n', end - start));
      if (!nl) break;
      size_t len = static_cast<size_t>(nl - (buf + start));
      if (len + 1 > kMaxLineBytes) return;
      deliver(len);
      start += len + 1;
    }
    // What is left has no line feed yet: it must still fit with one.
    if (end - start + 1 > kMaxLineBytes) return;
    if (ended) {
      if (end > start) deliver(end - start);
      return;
    }
    if (start > 0 && bufferBytes - end < kMaxLineBytes) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    beforeRead();
    io::ReadResult rr = in.Read(buf + end, bufferBytes - end);
    end += rr.n;
    if (rr.err) {
      ended = true;
    } else if (rr.n == 0 && ++emptyReads >= 100) {
      ended = true;  // a reader that never makes progress counts as ended
    } else if (rr.n > 0) {
      emptyReads = 0;
    }
  }
}

}  // namespace hls::adfilter
