#include "server/http1_impl.h"

namespace hls::server {

boost::asio::awaitable<void> ServeHTTP1(TlsStream& stream, ConnSettings s, std::string remoteAddr) {
  co_await h1::Serve(stream, s, std::move(remoteAddr), true);
  // Close the TLS session politely, but never wait long for a peer that is gone.
  boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  auto [ec] = co_await stream.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  boost::beast::get_lowest_layer(stream).close();
}

}  // namespace hls::server
