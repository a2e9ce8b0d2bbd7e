// The HTTP/1.1 connection loop, for plain and TLS streams.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/engine.h"
#include "web/tls_stream.h"

namespace hls::web {

struct ConnSettings {
  const Config* config;
  const ServeFn* serve;
};

boost::asio::awaitable<void> ServeHTTP1(TcpStream& stream, ConnSettings s, std::string remoteAddr);
boost::asio::awaitable<void> ServeHTTP1(TlsStream& stream, ConnSettings s, std::string remoteAddr);

}  // namespace hls::web
