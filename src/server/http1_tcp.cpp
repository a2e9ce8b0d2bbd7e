// Plain-TCP HTTP/1.1 connections. A connection's coroutine lives only while
// it has a request to serve: once the socket holds nothing more, the
// coroutine ends and the request state goes back to the loop, and what
// stays is one record (the socket, the head's deadline link, the peer's
// address, what the engine keeps for the connection, and room for the one
// operation it waits with) and that operation: a read that holds no
// buffer, whose bytes are handed to the record as they arrive (see
// AsyncReadHandedOver). The record takes a request state then, and a
// coroutine serves the request.
#include <cstddef>
#include <memory>
#include <new>
#include <tuple>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/emptying_read.h"
#include "server/http1_impl.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;

// Room within a connection's record for the operation it waits with (it
// has one pending at a time), so that a waiting connection is one block:
// the operation's memory is lent from here rather than from the heap.
// Something larger than the room, or a second operation at once, gets a
// block of its own.
template <size_t N>
class OpRoom {
 public:
  void* Take(size_t n) {
    if (!used_ && n <= N) {
      used_ = true;
      return bytes_;
    }
    return ::operator new(n);
  }
  void Give(void* p) {
    if (p == bytes_) {
      used_ = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[N];
  bool used_ = false;
};

template <class T, size_t N>
struct OpRoomAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = OpRoomAllocator<U, N>;
  };
  explicit OpRoomAllocator(OpRoom<N>* r) : room(r) {}
  template <class U>
  OpRoomAllocator(const OpRoomAllocator<U, N>& o) : room(o.room) {}
  T* allocate(size_t n) { return static_cast<T*>(room->Take(n * sizeof(T))); }
  void deallocate(T* p, size_t) { room->Give(p); }
  template <class U>
  bool operator==(const OpRoomAllocator<U, N>& o) const {
    return room == o.room;
  }
  OpRoom<N>* room;
};

class PlainConn;

// The handler of a connection's wait for its next request.
struct Arrived {
  std::shared_ptr<PlainConn> c;
  void operator()(boost::system::error_code ec, size_t n);
};

// What the wait's operation takes: the hand-over read with that handler
// (a wait for readability with another Boost version, whose handler is
// wrapped; it then gets a block of its own when larger).
template <class Alloc>
constexpr size_t WaitOpSize() {
#if defined(HLS_EMPTYING_READ)
  return sizeof(asio::detail::reactive_socket_recv_op<HandOverBuffer, asio::allocator_binder<Arrived, Alloc>,
                                                      asio::any_io_executor>);
#else
  return 256;
#endif
}
inline constexpr size_t kWaitRoom = WaitOpSize<std::allocator<void>>();
using WaitRoom = OpRoom<kWaitRoom>;
using WaitAllocator = OpRoomAllocator<void, kWaitRoom>;
static_assert(WaitOpSize<WaitAllocator>() <= kWaitRoom, "the wait's operation fits the record's room");

class PlainConn {
 public:
  PlainConn(asio::ip::tcp::socket sock, ConnSettings cs, std::string remote, std::shared_ptr<void> hold)
      : sock_(std::move(sock)), wire_(sock_), cs_(cs), hold_(std::move(hold)),
        conn_(wire_, *cs.config, std::move(remote), false) {}
  ~PlainConn() {
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    sock_.close(ec);
  }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  // The connection's first wait: the reactor tries the read at once.
  static void Start(std::shared_ptr<PlainConn> c) {
    // Writes are tried at once and must never block the loop (Writer::writeNow).
    boost::system::error_code ec;
    c->sock_.non_blocking(true, ec);
    if (ec || !h1::BeginWait(c->conn_, c->cs_)) return;
    Wait(std::move(c));
  }

 private:
  friend struct Arrived;

  // Gives back the request state and waits for the next request's bytes,
  // holding no coroutine and no buffer. After a read that emptied the
  // socket (see EmptyingBuffer) the wait is queued with no read that would
  // find nothing and no change of the watched events, so a busy connection
  // costs one receive per request. A graceful stop or the idle deadline
  // cancels it.
  static void Wait(std::shared_ptr<PlainConn> c) {
    if (c->conn_.st) c->conn_.Park();
    PlainConn& self = *c;
    if (ConnDrain* drain = self.cs_.drain) {
      drain->wake = [&sock = self.sock_] {
        boost::system::error_code ig;
        sock.cancel(ig);
      };
    }
    AsyncReadHandedOver(self.sock_, HandOver{&PlainConn::TakeBytes, &self},
                        asio::bind_allocator(WaitAllocator(&self.room_), Arrived{std::move(c)}));
  }

  static void TakeBytes(void* to, const char* bytes, size_t n) { static_cast<PlainConn*>(to)->conn_.Take(bytes, n); }

  static void Spawn(std::shared_ptr<PlainConn> c) {
    auto ex = c->sock_.get_executor();
    asio::co_spawn(ex, Serve(c), [c](std::exception_ptr ep, bool waits) mutable {
      if (ep) {
        if (c->cs_.fault && *c->cs_.fault) (*c->cs_.fault)(ep);
        return;
      }
      // The coroutine is over: the wait holds only this record.
      if (waits) Wait(std::move(c));
    });
  }

  // Serves requests for as long as their bytes are there, waiting for the
  // next within the coroutine while the loop has room for such waits (see
  // KeptWait). True: the connection waits for its next request holding no
  // coroutine; false: it ends.
  static asio::awaitable<bool> Serve(std::shared_ptr<PlainConn> c) {
    bool more = true;
    while (more) {
      if (!co_await h1::ServeOne(c->sock_, c->conn_, c->cs_)) co_return false;
      if (c->conn_.st->buf.size() > 0) continue;  // pipelined: the next head is there
      if (!h1::BeginWait(c->conn_, c->cs_)) co_return false;
      if (!h1::MayKeep()) break;
      if (!co_await WaitKept(*c)) co_return false;
    }
    co_return true;
  }

  // The wait for the next request within the serving coroutine: as Wait,
  // holding no request state either, but the coroutine goes on when the
  // bytes arrive instead of a new one starting (fewer instructions per
  // request, more memory per waiting connection: hence the bound). False:
  // the connection ends.
  static asio::awaitable<bool> WaitKept(PlainConn& c) {
    h1::KeptWait kept;
    c.conn_.Park();
    ConnDrain* drain = c.cs_.drain;
    if (drain) {
      drain->wake = [&sock = c.sock_] {
        boost::system::error_code ig;
        sock.cancel(ig);
      };
    }
    size_t n = 0;
    boost::system::error_code ec;
    while (!ec && n == 0) {
      std::tie(ec, n) = co_await AsyncReadHandedOver(c.sock_, HandOver{&PlainConn::TakeBytes, &c},
                                                     asio::as_tuple(asio::use_awaitable));
    }
    if (drain) drain->wake = nullptr;
    if (ec || (drain && drain->draining)) {
      h1::EndWait(c.conn_);
      co_return false;
    }
    co_return true;  // ServeOne reads the rest; errors show there
  }

  asio::ip::tcp::socket sock_;
  h1::StreamWire<asio::ip::tcp::socket> wire_;
  ConnSettings cs_;
  std::shared_ptr<void> hold_;
  h1::Http1Conn conn_;
  WaitRoom room_;
};

void Arrived::operator()(boost::system::error_code ec, size_t n) {
  ConnDrain* drain = c->cs_.drain;
  if (drain) drain->wake = nullptr;
  if (ec || (drain && drain->draining)) {
    h1::EndWait(c->conn_);
    return;  // the last owner gone closes the connection
  }
  if (n == 0) {
    PlainConn::Wait(std::move(c));  // a wake-up that found nothing
    return;
  }
  PlainConn::Spawn(std::move(c));  // ServeOne reads the rest; errors show there
}

}  // namespace

void ServeHTTP1(asio::ip::tcp::socket sock, ConnSettings s, std::string remoteAddr, std::shared_ptr<void> hold) {
  PlainConn::Start(std::make_shared<PlainConn>(std::move(sock), s, std::move(remoteAddr), std::move(hold)));
}

}  // namespace hls::server
