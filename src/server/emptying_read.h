// A socket read that tells the event loop when it emptied the socket.
//
// The reactor watches sockets by edges and, before queueing a read, tries
// it at once unless it knows the socket to be empty, which it learns only
// from a read that returned nothing. On a stream socket a read that fills
// less than its buffer has taken everything there was (the kernel copies
// until the buffer is full or both its queues are empty), so the next read
// can wait for the next edge without trying first: a connection waiting for
// its next request after such a read costs no read that finds nothing.
//
// Reading into an EmptyingBuffer reports a short read as having emptied the
// socket. With a Boost version whose reactor this was written against it
// does so through the read operation's own step; with any other the buffer
// reads as a plain one.
//
// AsyncReadHandedOver is the same read for a reader that holds no buffer
// while it waits (a connection between requests): the bytes land in room
// the loop's thread lends for the moment and are handed to the reader as
// they arrive, before the read completes. With another Boost version it
// waits for readability and reads then.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

namespace hls::server {

struct EmptyingBuffer : boost::asio::mutable_buffer {
  explicit EmptyingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

// The room a thread lends to the hand-over reads of its loop: the most one
// such read takes.
inline constexpr size_t kLentRoom = 4096;
inline char* LentRoom() {
  thread_local char room[kLentRoom];
  return room;
}

// Where a hand-over read's bytes go: take(to, bytes, n), called only with
// n > 0, on the loop's thread, before the read's handler runs.
struct HandOver {
  void (*take)(void* to, const char* bytes, size_t n);
  void* to;
};

struct HandOverBuffer : boost::asio::mutable_buffer {
  explicit HandOverBuffer(HandOver h) : boost::asio::mutable_buffer(LentRoom(), kLentRoom), hand(h) {}
  HandOver hand;
};

}  // namespace hls::server

#if BOOST_VERSION >= 108100 && BOOST_VERSION < 108200 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_HAS_IOCP)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

#define HLS_EMPTYING_READ 1

namespace boost::asio::detail {

// The receive step of the reactor's read operation for EmptyingBuffer: as
// the general one, but a short read on a stream socket is reported as
// done_and_exhausted, so the reactor skips its first try on the next read.
template <>
class reactive_socket_recv_op_base<hls::server::EmptyingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const hls::server::EmptyingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    if (stream && !o->ec_ && o->bytes_transferred_ < o->buffers_.size()) return done_and_exhausted;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  hls::server::EmptyingBuffer buffers_;
  socket_base::message_flags flags_;
};

// The hand-over read: into the lent room of the thread that performs it,
// whose bytes go to the reader at once, so that the room is free again for
// the next read that thread performs. Short reads count as emptying the
// socket, as above.
template <>
class reactive_socket_recv_op_base<hls::server::HandOverBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const hls::server::HandOverBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        hand_(buffers.hand),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    char* room = hls::server::LentRoom();
    if (!socket_ops::non_blocking_recv1(o->socket_, room, hls::server::kLentRoom, o->flags_, stream, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    if (o->bytes_transferred_ > 0) o->hand_.take(o->hand_.to, room, o->bytes_transferred_);
    if (stream && !o->ec_ && o->bytes_transferred_ < hls::server::kLentRoom) return done_and_exhausted;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  hls::server::HandOver hand_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

namespace hls::server {

// Reads what arrives next on s (a non-blocking stream socket), handing it
// over through h, then completes with (error_code, n), n the number of
// bytes handed over. The read holds no buffer while it waits. n is 0 with
// no error only when a wake-up found nothing (then wait again).
template <class Token>
auto AsyncReadHandedOver(boost::asio::ip::tcp::socket& s, HandOver h, Token&& token) {
#if defined(HLS_EMPTYING_READ)
  return s.async_read_some(HandOverBuffer(h), std::forward<Token>(token));
#else
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [&s, h](auto handler) {
        s.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [&s, h, handler = std::move(handler)](boost::system::error_code ec) mutable {
                       size_t n = 0;
                       if (!ec) {
                         n = s.read_some(boost::asio::buffer(LentRoom(), kLentRoom), ec);
                         if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
                         if (n > 0) h.take(h.to, LentRoom(), n);
                       }
                       std::move(handler)(ec, n);
                     });
      },
      token);
#endif
}

}  // namespace hls::server
