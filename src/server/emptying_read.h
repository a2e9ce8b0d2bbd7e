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
#pragma once

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

namespace hls::server {

struct EmptyingBuffer : boost::asio::mutable_buffer {
  explicit EmptyingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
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

}  // namespace boost::asio::detail
#endif
