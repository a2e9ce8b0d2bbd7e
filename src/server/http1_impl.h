// What of the HTTP/1.1 connection loop depends on the stream type (plain
// TCP or TLS): the stream side of the Wire, reading a head, refusing a
// request, and the loop itself. Instantiated in http1_tcp.cpp and
// http1_tls.cpp (Beast templates compile slowly, so each stream type gets
// its own translation unit); the rest is in http1_conn, http1_writer and
// http1_parser.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "server/http.h"
#include "server/http1.h"
#include "server/http1_conn.h"

namespace hls::server::h1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A plain connection is served on its socket itself: it keeps its own
// deadlines (see WaitDeadline), so it needs no stream wrapper's.
template <class Stream>
inline constexpr bool kPlain = std::is_same_v<Stream, asio::ip::tcp::socket>;

// The TCP socket under a stream.
template <class Stream>
auto& SocketOf(Stream& s) {
  if constexpr (kPlain<Stream>) {
    return s;
  } else {
    return beast::get_lowest_layer(s).socket();
  }
}

// Watches a socket for the player going away while the handler is busy
// elsewhere (see PeerWatch).
template <class Socket>
void WatchPeer(Socket& sock, const std::shared_ptr<PeerWatch>& w) {
  sock.async_wait(asio::ip::tcp::socket::wait_read, [w, &sock](boost::system::error_code ec) {
    if (ec || w->done) return;  // cancelled: the socket may be gone, do not touch it
    pollfd pf{sock.native_handle(), POLLRDHUP, 0};
    bool gone = ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (!gone) {
      if (!w->timer) w->timer = std::make_shared<asio::steady_timer>(sock.get_executor());
      w->timer->expires_after(std::chrono::milliseconds(200));
      w->timer->async_wait([w, &sock](boost::system::error_code ec2) {
        if (!ec2 && !w->done) WatchPeer(sock, w);
      });
      return;
    }
    w->gone = true;
    if (w->cb) {
      auto cb = w->cb;
      cb();
    }
  });
}

// The address a connection came in on as "host:port": the host of an
// HTTP/1.0 request that names none, so that URLs built from it still work.
template <class Socket>
std::string LocalHostPort(Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.local_endpoint(ec);
  if (ec) return "localhost";
  auto a = ep.address();
  std::string host;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  } else if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    host = "[" + v6.to_string() + "]";
  } else {
    host = a.to_string();
  }
  return host + ":" + std::to_string(ep.port());
}

template <class Stream>
class StreamWire final : public Wire {
 public:
  explicit StreamWire(Stream& s) : s_(s) {}
  asio::any_io_executor executor() override { return s_.get_executor(); }
  asio::ip::tcp::socket* plainSocket() override {
    if constexpr (kPlain<Stream>) {
      return &s_;
    } else {
      return nullptr;
    }
  }
  void Cancel() override {
    if constexpr (kPlain<Stream>) {
      boost::system::error_code ig;
      s_.cancel(ig);
    } else {
      beast::get_lowest_layer(s_).cancel();
    }
  }
  void Watch(const std::shared_ptr<PeerWatch>& w) override { WatchPeer(SocketOf(s_), w); }
  void EndWatch() override {
    boost::system::error_code ig;
    SocketOf(s_).cancel(ig);
  }
  std::string LocalAddress() override { return LocalHostPort(SocketOf(s_)); }

  awaitable<boost::system::error_code> Write(const BufList& bufs, WaitDeadline* send,
                                             WaitDeadline::Clock::duration limit) override {
    if (!send) {
      auto [ec, n] = co_await asio::async_write(s_, bufs, kTuple);
      (void)n;
      co_return ec;
    }
    BufList rest = bufs;
    while (rest.n > 0) {
      boost::system::error_code ec;
      size_t n = 0;
      {
        DeadlineScope wait(send, limit);
        std::tie(ec, n) = co_await s_.async_write_some(rest, kTuple);
      }
      if (ec) co_return ec;
      rest = Dropped(rest, n);
    }
    co_return boost::system::error_code();
  }

  awaitable<boost::system::error_code> ReadSome(beast::flat_buffer& buf, RequestParser& p) override {
    auto [ec, n] = co_await http::async_read_some(s_, buf, p, kTuple);
    (void)n;
    co_return ec;
  }

 private:
  Stream& s_;
};

// Reads until the parser has a whole request head, as Beast's header read
// does, but without its layers of composed operations: one socket read per
// step, parsed in place. A connection that ends before any byte of a head
// reads as end_of_stream, one that ends inside a head as partial_message.
template <class Io>
awaitable<beast::error_code> ReadHead(Io& io, beast::flat_buffer& buf, http::basic_parser<true>& p) {
  beast::error_code ec;
  while (!p.is_header_done()) {
    if (buf.size() > 0) {
      ec = {};
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return ec;
    }
    size_t room = std::min<size_t>(std::max<size_t>(512, buf.capacity() - buf.size()), 65536);
    if (buf.max_size() - buf.size() < room) room = buf.max_size() - buf.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await io.async_read_some(buf.prepare(room), kTuple);
    if (rec == asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      ec = {};
      p.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    buf.commit(n);
  }
  co_return ec;
}

template <class Stream>
awaitable<void> WriteSimple(Stream& s, int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kTuple);
  (void)ec;
  (void)n;
}

// Answers a request that is refused before its body is read, and ends the
// connection: whatever follows the head is never read as a request. On plain
// TCP the sending side is shut first and what the peer still sends is read
// and dropped for a moment (up to 64 KiB), so that closing with unread bytes
// does not reset the connection before the peer has read the answer.
template <class Stream>
awaitable<void> Refuse(Stream& s, int code) {
  if constexpr (kPlain<Stream>) {
    // One deadline over writing the answer, then over reading what follows.
    asio::steady_timer limit(s.get_executor());
    auto cut = [&s](boost::system::error_code ec) {
      boost::system::error_code ig;
      if (!ec) s.cancel(ig);
    };
    limit.expires_after(std::chrono::seconds(5));
    limit.async_wait(cut);
    co_await WriteSimple(s, code);
    boost::system::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    limit.expires_after(std::chrono::seconds(2));  // the wait above ends as cancelled
    limit.async_wait(cut);
    char scratch[4096];
    for (size_t dropped = 0; dropped < (64u << 10);) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
  } else {
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
    co_await WriteSimple(s, code);
  }
}

// Reads and answers one request in four steps: read the head, check it,
// serve it, finish the answer. False when the connection must end.
template <class Stream>
awaitable<bool> ServeOne(Stream& s, Http1Conn& conn, const ConnSettings& cs) {
  if (!BeginRequest(conn, cs)) co_return false;
  beast::error_code ec;
  {
    HeadScope wait(conn.headWait ? &*conn.headWait : nullptr, true);
    ec = co_await ReadHead(s, conn.st->buf, *conn.st->parser);
  }
  // While a request is answered, a graceful stop waits for it.
  struct Busy {
    ConnDrain* d;
    ~Busy() {
      if (d) d->busy = false;
    }
  } busy{cs.drain};
  if (cs.drain) {
    cs.drain->wake = nullptr;
    cs.drain->busy = !ec;
  }

  int refusal = ec ? HeadRefusal(ec) : CheckRequest(conn);
  if (refusal == 0 && FirstChunkLineDue(conn)) refusal = co_await ReadFirstChunkLine(conn, *cs.config);
  if (refusal != 0) {
    if (refusal > 0) co_await Refuse(s, refusal);
    co_return false;
  }

  co_await StartHandler(conn, cs);
  co_return co_await FinishRequest(conn, cs);
}

// The connection loop over a stream that keeps its coroutine for its whole
// life (TLS). Plain TCP connections end theirs between requests instead,
// see http1_tcp.cpp.
template <class Stream>
awaitable<void> Serve(Stream& s, ConnSettings cs, std::string remoteAddr, bool tls) {
  static_assert(!kPlain<Stream>);
  StreamWire<Stream> wire(s);
  Http1Conn conn(wire, *cs.config, std::move(remoteAddr), tls);
  while (co_await ServeOne(s, conn, cs)) {
  }
}

}  // namespace hls::server::h1
