// The stream types the engine serves on. A TLS connection that negotiated
// "h2" by ALPN is handed to the HTTP/2 session as a TlsStream.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace hls::server {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

}  // namespace hls::server
