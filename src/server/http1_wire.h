// What the HTTP/1.1 writer and body reader need of a connection's stream
// (plain TCP or TLS), behind a small interface so that they are written
// once and compiled once; the stream-typed side is in http1_impl.h.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http1_deadline.h"

namespace hls::server::h1 {

class RequestParser;

// The pieces of one write (head, chunk size line, held bytes, the caller's
// bytes, chunk end): a buffer sequence that needs no heap list.
struct BufList {
  std::array<boost::asio::const_buffer, 5> b;
  size_t n = 0;
  void push_back(boost::asio::const_buffer x) { b[n++] = x; }
  const boost::asio::const_buffer* begin() const { return b.data(); }
  const boost::asio::const_buffer* end() const { return b.data() + n; }
};

// The rest of bufs once its first n bytes are written.
BufList Dropped(const BufList& bufs, size_t n);

struct PeerWatch;

// The connection's stream as the writer, the body reader and the
// connection's steps use it.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Plain TCP: the (non-blocking) socket itself, which writes may be offered
  // to at once, a body spliced to, and readability waited on; else null.
  virtual boost::asio::ip::tcp::socket* plainSocket() = 0;
  // Ends the stream's pending operations (they fail).
  virtual void Cancel() = 0;
  // Starts watching for the peer leaving (see PeerWatch); EndWatch stops it.
  virtual void Watch(const std::shared_ptr<PeerWatch>& w) = 0;
  virtual void EndWatch() = 0;
  // The address the connection came in on, as "host:port".
  virtual std::string LocalAddress() = 0;
  // Writes all of bufs. With a send deadline, every step of the write is
  // one wait on it, for at most limit: a player that takes no byte for its
  // whole limit has the write cut.
  virtual boost::asio::awaitable<boost::system::error_code> Write(const BufList& bufs, WaitDeadline* send,
                                                                  WaitDeadline::Clock::duration limit) = 0;
  // One read of request bytes into buf, fed to p (as Beast's read_some).
  virtual boost::asio::awaitable<boost::system::error_code> ReadSome(boost::beast::flat_buffer& buf,
                                                                     RequestParser& p) = 0;
};

// The interim "100 Continue" a request asked for: sent on the handler's
// first body read, unless the final response has begun by then. A final
// response that goes out while it is still owed ends the connection, since
// the player may or may not send the body it was holding back.
struct ContinueState {
  bool owed = false;
};

// Watches a connection for the player going away while its handler is busy
// elsewhere (waiting on a stalled upstream): a peer that closed or shut its
// sending side down counts as gone. Bytes waiting instead (a pipelined
// request, a TLS record) are looked at again shortly, since a TLS close
// arrives as a record followed by the close.
struct PeerWatch {
  std::function<void()> cb;
  std::shared_ptr<boost::asio::steady_timer> timer;
  bool gone = false;
  bool done = false;
};

}  // namespace hls::server::h1
