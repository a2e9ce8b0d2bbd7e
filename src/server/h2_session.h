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
  // Streams the client may reset per second. A client that opens and resets
  // streams faster makes the relay start upstream work it never collects:
  // past this rate the connection gets GOAWAY and ends (zero: no cap).
  uint32_t maxResetsPerSecond = 0;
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
