// The one contract of an asynchronous byte stream. A player's request body,
// an upstream answer and every body stage between them read this way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/io.h"

namespace hls::io {

// The rest of a stream as a socket the kernel can move bytes from without
// them passing through user space. Whoever takes bytes from fd() reports
// them with Consumed, so the stream's own accounting (what is left, when it
// is complete, whether its connection may be reused) stays right.
class RawSource {
 public:
  virtual ~RawSource() = default;
  // The non-blocking socket the bytes arrive on.
  virtual int fd() const = 0;
  // Bytes the stream has still to give.
  virtual uint64_t left() const = 0;
  // Waits until fd() may have bytes, within the stream's read time-out; an
  // error when the wait failed (the stream is failed then).
  virtual boost::asio::awaitable<Error> WaitReadable() = 0;
  // n bytes were taken from fd().
  virtual void Consumed(size_t n) = 0;
  // A read of fd() failed with errnum (0: the peer closed before the end):
  // the stream is failed from now on; returns its error.
  virtual Error Broken(int errnum) = 0;
};

class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // Up to n bytes into p: {n > 0, {}} while bytes flow, {0, io::Eof()} at
  // the end (at once for an empty stream), or {0, error}.
  virtual boost::asio::awaitable<ReadResult> Read(char* p, size_t n) = 0;
  // True when the next Read answers without waiting on the network: bytes
  // are already here, or the stream has already ended or failed.
  virtual bool Ready() const { return false; }
  // The rest of the stream as a raw source, when it passes unchanged over a
  // plain socket with a known length and nothing of it is buffered here;
  // null otherwise (the default). Valid until the next call on this reader.
  virtual RawSource* Raw() { return nullptr; }
};

}  // namespace hls::io
