// The HTTP/1.1 connection loop, for plain and TLS streams.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/engine.h"
#include "server/tls_stream.h"

namespace hls::server {

// How a graceful stop reaches one connection. Touched only on the
// connection's own event loop: the engine posts its changes there.
struct ConnDrain {
  bool draining = false;  // take no new request; end once the running ones are answered
  bool busy = false;      // HTTP/1.1: a request is being answered
  // Ends the connection's wait for its next request (HTTP/1.1), or sends
  // GOAWAY (HTTP/2). Set by the connection loop while it applies.
  std::function<void()> wake;
};

struct ConnSettings {
  const Config* config;
  const ServeFn* serve;
  ConnDrain* drain = nullptr;  // optional
};

boost::asio::awaitable<void> ServeHTTP1(TcpStream& stream, ConnSettings s, std::string remoteAddr);
boost::asio::awaitable<void> ServeHTTP1(TlsStream& stream, ConnSettings s, std::string remoteAddr);

}  // namespace hls::server
