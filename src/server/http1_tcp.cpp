/*
 * Runs the shared HTTP/1 serving loop over plain TCP, then closes the socket.
 */
#include "server/http1_impl.h"

namespace hls::server {

boost::asio::awaitable<void> ServeHTTP1(TcpStream& stream, ConnSettings s, std::string remoteAddr) {
  co_await h1::Serve(stream, s, std::move(remoteAddr), false);
  boost::system::error_code ec;
  // A failed shutdown only sets ec, so the close still runs.
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace hls::server
