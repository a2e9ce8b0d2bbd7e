// The one contract of an asynchronous byte stream. A player's request body,
// an upstream answer and every body stage between them read this way.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "base/io.h"

namespace hls::io {

class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // Up to n bytes into p: {n > 0, {}} while bytes flow, {0, io::Eof()} at
  // the end (at once for an empty stream), or {0, error}.
  virtual boost::asio::awaitable<ReadResult> Read(char* p, size_t n) = 0;
  // True when the next Read answers without waiting on the network: bytes
  // are already here, or the stream has already ended or failed.
  virtual bool Ready() const { return false; }
};

}  // namespace hls::io
