// Plain-TCP HTTP/1.1 connections. A connection's coroutine lives only while
// it has a request to serve: once the socket holds nothing more, the
// coroutine ends, and what stays is one record (the socket, the deadlines,
// the peer's address and what the engine keeps for the connection) and a
// completion handler on the socket's readiness, which looks at the socket
// again when it wakes and starts a coroutine only when a request has begun.
#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/emptying_read.h"
#include "server/http1_impl.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using h1::Arrival;

class PlainConn {
 public:
  PlainConn(asio::ip::tcp::socket sock, ConnSettings cs, std::string remote, std::shared_ptr<void> hold,
            ConnFault fault)
      : sock_(std::move(sock)), wire_(sock_), cs_(cs), hold_(std::move(hold)), fault_(std::move(fault)),
        conn_(wire_, *cs.config, std::move(remote), false) {}
  ~PlainConn() {
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    sock_.close(ec);
  }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  // The connection's first look at its socket.
  static void Start(std::shared_ptr<PlainConn> c) {
    // Writes are tried at once and must never block the loop (Writer::writeNow).
    boost::system::error_code ec;
    c->sock_.non_blocking(true, ec);
    if (ec || !h1::BeginWait(c->conn_, c->cs_)) return;
    Next(std::move(c));
  }

 private:
  // Within a wait for the next request: serves it when it has begun, waits
  // for readability when nothing is there, or lets the connection end
  // (the last owner gone closes it).
  static void Next(std::shared_ptr<PlainConn> c) {
    switch (h1::Look(c->conn_)) {
      case Arrival::kBytes:
        Spawn(std::move(c));
        return;
      case Arrival::kNothing:
        Park(std::move(c));
        return;
      case Arrival::kEnded:
        h1::EndWait(c->conn_);
        return;
    }
  }

  // Gives back what the requests sized and waits for readability, holding
  // no coroutine. A graceful stop or the idle deadline cancels the wait.
  static void Park(std::shared_ptr<PlainConn> c) {
    c->conn_.Park();
    auto& sock = c->sock_;
    ConnDrain* drain = c->cs_.drain;
    if (drain) {
      drain->wake = [&sock] {
        boost::system::error_code ig;
        sock.cancel(ig);
      };
    }
    sock.async_wait(asio::ip::tcp::socket::wait_read, [c = std::move(c)](boost::system::error_code ec) mutable {
      ConnDrain* drain = c->cs_.drain;
      if (drain) drain->wake = nullptr;
      if (ec || (drain && drain->draining)) {
        h1::EndWait(c->conn_);
        return;
      }
      c->conn_.Unpark();
      Next(std::move(c));
    });
  }

  static void Spawn(std::shared_ptr<PlainConn> c) {
    auto ex = c->sock_.get_executor();
    asio::co_spawn(ex, Serve(c), [c](std::exception_ptr ep, bool waits) mutable {
      if (ep) {
        if (c->fault_) c->fault_(ep);
        return;
      }
      // The coroutine is over: the wait holds only this record.
      if (waits) Park(std::move(c));
    });
  }

  // Serves requests for as long as their bytes are there. True: the
  // connection waits for its next request; false: it ends.
  static asio::awaitable<bool> Serve(std::shared_ptr<PlainConn> c) {
    Arrival next = Arrival::kBytes;
    while (next == Arrival::kBytes) {
      if (!co_await h1::ServeOne(c->sock_, c->conn_, c->cs_)) co_return false;
      if (c->conn_.st->buf.size() > 0) continue;  // pipelined: the next head is there
      if (!h1::BeginWait(c->conn_, c->cs_)) co_return false;
      next = h1::MayKeep(c->conn_) ? co_await WaitKept(*c) : h1::Look(c->conn_);
    }
    if (next == Arrival::kEnded) h1::EndWait(c->conn_);
    co_return next == Arrival::kNothing;
  }

  // The wait for the next request within the serving coroutine, the
  // connection keeping its request state: the reactor reads into the
  // buffer once the socket is readable. After a read that emptied the
  // socket (see EmptyingBuffer) it goes straight to the wait, with no read
  // that would find nothing and no change of the watched events. A
  // graceful stop or the idle deadline cancels it.
  static asio::awaitable<Arrival> WaitKept(PlainConn& c) {
    h1::KeptWait kept;
    auto& sock = c.sock_;
    ConnDrain* drain = c.cs_.drain;
    if (drain) {
      drain->wake = [&sock] {
        boost::system::error_code ig;
        sock.cancel(ig);
      };
    }
    boost::beast::flat_buffer& buf = c.conn_.st->buf;
    const size_t room = std::max<size_t>(buf.capacity() - buf.size(), h1::kKeptWaitRoom);
    auto [ec, n] = co_await sock.async_read_some(EmptyingBuffer(buf.prepare(room)),
                                                 asio::as_tuple(asio::use_awaitable));
    if (drain) drain->wake = nullptr;
    buf.commit(n);
    if (n > 0 && !(drain && drain->draining)) co_return Arrival::kBytes;  // ServeOne reads the rest
    co_return Arrival::kEnded;
  }

  asio::ip::tcp::socket sock_;
  h1::StreamWire<asio::ip::tcp::socket> wire_;
  ConnSettings cs_;
  std::shared_ptr<void> hold_;
  ConnFault fault_;
  h1::Http1Conn conn_;
};

}  // namespace

void ServeHTTP1(asio::ip::tcp::socket sock, ConnSettings s, std::string remoteAddr, std::shared_ptr<void> hold,
                ConnFault fault) {
  PlainConn::Start(
      std::make_shared<PlainConn>(std::move(sock), s, std::move(remoteAddr), std::move(hold), std::move(fault)));
}

}  // namespace hls::server
