// The HTTP/2 server side of a TLS connection that negotiated "h2" by ALPN.
// Every stream becomes one Request/ResponseWriter exchange handed to the
// same ServeFn as HTTP/1.1 requests, each on its own coroutine, so no
// handler knows which protocol carries it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http.h"
#include "server/tls_stream.h"

namespace hls::log {
class Logger;
}

namespace hls::server {

struct ConnDrain;

struct H2Options {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  uint32_t maxConcurrentStreams = 100;
  // Decoded size of one request's header list (name + value + 32 per field,
  // as HTTP/2 counts it). Larger requests get 431; far larger header blocks
  // end the connection.
  uint32_t maxHeaderListSize = 64 * 1024;
  // Receive window of each stream: the most request body bytes buffered for
  // a handler that has not read them yet.
  uint32_t initialWindowSize = 1 << 20;
  // Response bytes buffered per stream before Write suspends the handler.
  size_t maxBufferedPerStream = 64 * 1024;
  // A connection without open streams that receives nothing for this long
  // is closed with GOAWAY, so idle clients cannot hold descriptors forever
  // (zero: never).
  std::chrono::milliseconds idleTimeout{120000};
  // Streams reset per second, by either side: the client's RST_STREAM and
  // the server's own, which a client can provoke as cheaply (a window
  // overflow, a stream error). A client that opens streams and has them reset
  // faster makes the relay start upstream work it never collects: past this
  // rate the connection gets GOAWAY ENHANCE_YOUR_CALM and ends (zero: no cap).
  uint32_t maxResetsPerSecond = 0;
  // Frames that carry nothing (empty DATA without END_STREAM, PRIORITY, a
  // WINDOW_UPDATE of zero) the client may send per second; past it, the same
  // GOAWAY (zero: no cap).
  uint32_t maxEmptyFramesPerSecond = 0;
  // A stream whose response bytes wait this long without any of them
  // leaving (the client keeps its window shut), or a socket write that makes
  // no progress this long, is reset or ends the connection (zero: never).
  std::chrono::milliseconds sendTimeout{0};
  // A request body that brings no byte for this long ends with its stream
  // reset; so does one whose bytes, over the time its handler spent waiting
  // for them, arrive at fewer than minBodyRate a second once that time has
  // passed bodyTimeout (zero: never).
  std::chrono::milliseconds bodyTimeout{0};
  uint32_t minBodyRate = 0;
  // Set by the engine for graceful stops: the session installs its GOAWAY
  // there (see ConnDrain); optional.
  ConnDrain* drain = nullptr;
  // Where the session reports faults and the connections it closes (the
  // engine's logger); required.
  log::Logger* logger = nullptr;
  // Told of each finished request (the engine's Config::OnFinished); optional.
  const FinishFn* finished = nullptr;
};

// Serves one HTTP/2 connection on an already handshaked TLS stream until the
// peer goes away or the session ends, then closes the socket and waits for the
// stream handlers still running. The stream's executor must be run by one
// thread (as the engine's event loops are): all work of the connection, the
// handlers' coroutines included, runs there unsynchronised, and a handler
// calls its Request body and ResponseWriter from its own coroutine (which
// resumes there after every co_await), never from a task on another
// executor. A handler's fault is reported through opts.logger and answers
// its stream alone (500, or a reset once the head is out); a fault of the
// session itself reaches the caller, the connection's fault boundary.
boost::asio::awaitable<void> ServeHTTP2(TlsStream stream, ServeFn serve, std::string remoteAddr,
                                        H2Options opts = {});

}  // namespace hls::server
