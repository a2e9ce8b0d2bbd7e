// Pieces of the upstream transport shared by its translation units: the
// connection (socket, optional TLS, I/O deadline watchdog), the idle
// connection pool and the HTTP/1.1 exchange on one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/transport.h"
#include "net/transport_guard.h"

namespace hls::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Size of the connection's read buffer and of request body copies.
inline constexpr size_t kBufSize = 64 * 1024;

// "Connection refused" -> "connection refused"; the end of a stream -> "end of stream".
std::string ErrnoText(const error_code& ec);

// Result of one read or write on a connection.
struct IoResult {
  size_t n = 0;
  error_code ec;
  bool timedOut = false;  // the deadline passed and the operation was cut off
};

// One upstream connection. Used by one exchange at a time; the deadline
// watchdog (a timer handler) is the only other party touching it, under mu.
class UpstreamConn {
 public:
  ~UpstreamConn();

  // Resolves host and connects to the first address that answers, all
  // within timeout. The error text reads "connecting to 127.0.0.1:1:
  // connection refused", "connecting to 10.0.0.1:80: timed out" or
  // "connecting to h: no such host".
  // With a guard, an address it refuses is skipped without connecting;
  // when no address was connected to and one was refused, the error wraps
  // that refusal ("not connecting to 127.0.0.1:80: address is not public").
  static asio::awaitable<std::pair<Error, std::unique_ptr<UpstreamConn>>> Dial(std::string host,
                                                                       std::string port,
                                                                       Millis timeout,
                                                                       const DialGuard* guard = nullptr);

  // TLS client handshake with SNI (for names) and certificate and host-name
  // verification against ctx's trust store.
  asio::awaitable<Error> StartTLS(ssl::context& ctx, const std::string& hostname,
                                  Millis timeout);

  // One read of at most n bytes, cut off after timeout (0: none).
  asio::awaitable<IoResult> ReadSome(char* p, size_t n, Millis timeout);
  // Writes every byte of the buffers, each write cut off after timeout.
  asio::awaitable<IoResult> Write(const asio::const_buffer* bufs, size_t count, Millis timeout);
  // Waits until the socket is readable (or closed, or shut down), cut off
  // after timeout (0: none); for reads done outside this class.
  asio::awaitable<IoResult> WaitReadable(Millis timeout);
  // The socket, switched to non-blocking mode, for reads done outside this
  // class (plain connections only).
  int RawHandle();

  // For an idle connection: false when the peer closed it or sent bytes
  // nobody asked for (either way it cannot carry another request).
  bool LooksReusable();
  // While the connection is pooled: calls onReadable once the socket turns
  // readable or fails (the peer closed it, or sent bytes nobody asked
  // for), on the socket's executor. Not called once StopIdleWatch or Close
  // ran. Run on the connection's loop.
  void WatchWhileIdle(std::function<void()> onReadable);
  void StopIdleWatch();
  // Stops the deadline watchdog (connection going idle).
  void StopWatch();
  // Closes the socket. With abort set the peer gets a reset instead of a
  // FIN: a connection given up in the middle of a body must not leave a
  // half-closed socket whose zero receive window stalls the sender.
  void Close(bool abort = false);
  // Shuts the socket down without releasing anything: a pending read fails.
  void Interrupt();
  // Interrupt as a callable that stays safe to call after the connection
  // is gone (then it does nothing).
  std::function<void()> Interrupter() const;

  bool tls() const { return tls_ != nullptr; }
  asio::any_io_executor executor() const;
  // "127.0.0.1:40000->127.0.0.1:8080", for error texts.
  const std::string& addrs() const { return addrs_; }
  // The address connected to.
  const tcp::endpoint& remote() const { return remote_; }
  // Error of a failed read or write: "read a->b: connection reset by peer",
  // "read a->b: timed out", io::UnexpectedEof() ...
  Error OpError(const char* op, const IoResult& r) const;

  // Bytes read from the connection but not yet parsed.
  boost::beast::flat_buffer buf{kBufSize + (1 << 20)};
  bool reused = false;
  Clock::time_point idleSince;
  uint64_t parkId = 0;  // which stay in the pool an idle watch belongs to

  struct Core;

 private:
  explicit UpstreamConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void BeginIO(Millis timeout);
  void EndIO();

  std::shared_ptr<Core> core_;
  ssl::stream<tcp::socket&>* tls_ = nullptr;  // owned by core_
  std::string addrs_;
  tcp::endpoint remote_;
};

// Idle connections per event loop and pool key, newest last. A connection
// is handed out only to an exchange on the loop its socket belongs to (a
// coroutine must resume where it started), and each loop's share has its
// own sweeper on that loop, closing connections idle for longer than the
// idle time-out. A pooled socket is watched for readability, so one the
// peer closed leaves at once. At most maxIdleTotal connections wait over
// every key and loop. A loop's share ends when the loop shuts down.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(size_t maxIdlePerKey, size_t maxIdleTotal, Millis idleTimeout)
      : maxIdle_(maxIdlePerKey), maxTotal_(maxIdleTotal), idleTimeout_(idleTimeout) {}
  // A live idle connection of loop for key, or null.
  std::unique_ptr<UpstreamConn> Get(asio::execution_context& loop, const std::string& key);
  // Keeps c for reuse on its loop (or closes it when the pool is full or
  // closed, or the loop has stopped for good).
  void Put(const std::string& key, std::unique_ptr<UpstreamConn> c);
  // Closes every idle connection and stops the sweepers; with final set,
  // later Puts close theirs too.
  void CloseAll(bool final = true);
  // Closes the idle connections of loop and forgets its share; called as
  // the loop shuts down.
  void DropLoop(asio::execution_context& loop);
  size_t IdleCount();

 private:
  struct Shard {
    uint64_t gen = 0;  // tells a sweeper whether its share is still the one it serves
    std::unordered_map<std::string, std::deque<std::unique_ptr<UpstreamConn>>> idle;
    size_t total = 0;
    bool sweeping = false;
    asio::steady_timer* sweepTimer = nullptr;  // lives in the sweeper's frame
  };
  static asio::awaitable<void> Sweep(std::shared_ptr<Pool> self, asio::execution_context* loop, uint64_t gen);
  void RemoveExpiredLocked(Shard& sh, Clock::time_point now, std::vector<std::unique_ptr<UpstreamConn>>& out);
  // The connection the peer closed (or that turned readable) leaves.
  void OnIdleReadable(asio::execution_context* loop, const std::string& key, const UpstreamConn* c, uint64_t parkId);
  // Sets c's idle watch; c is pooled under key on loop.
  void WatchLocked(asio::execution_context* loop, const std::string& key, UpstreamConn& c);
  // The longest-idle connection of sh, out of the pool; null if none.
  std::unique_ptr<UpstreamConn> TakeOldestLocked(Shard& sh);
  // loop's share, made on first use; null when the loop is shutting down.
  Shard* ShardLocked(asio::execution_context& loop, const asio::any_io_executor& ex);

  std::mutex mu_;
  std::unordered_map<asio::execution_context*, std::unique_ptr<Shard>> shards_;
  uint64_t nextGen_ = 0;
  uint64_t nextPark_ = 0;
  size_t maxIdle_;
  size_t maxTotal_;
  size_t total_ = 0;  // over every share
  Millis idleTimeout_;
  bool closed_ = false;
};

// What an exchange needs to know about the request besides the request.
struct SendParams {
  std::string target;           // origin-form, or absolute-form through an http proxy
  std::string proxyAuth;        // "Basic ..." for an http proxy with credentials
  std::string authorization;    // "Basic ..." from the URL's user information
  Millis ioTimeout{0};          // each write and each body read
  Millis headerTimeout{0};      // waiting for the response head
  size_t maxHeaderBytes = 1 << 20;
};

// Outcome of sending a request and reading the response head.
struct SendResult {
  Error err;
  bool gotResponseBytes = false;  // some of the response arrived before err
  bool bodyStarted = false;       // request body bytes were taken from the source
  bool retryable = false;         // a network failure (not a time-out or protocol error)
  std::unique_ptr<ClientResponse> resp;
};

// Sends req on c and reads the response head. On success the response owns
// the connection and hands it to pool under key when its body is done.
asio::awaitable<SendResult> Exchange(std::unique_ptr<UpstreamConn>& c, ClientRequest& req,
                                     const SendParams& sp, std::shared_ptr<Pool> pool,
                                     std::string key);

// Sends "CONNECT authority" on a connection to an http proxy and reads the
// answer; any 2xx status opens the tunnel.
asio::awaitable<Error> ProxyConnect(UpstreamConn& c, const std::string& authority,
                                    const std::string& proxyAuth, Millis timeout,
                                    size_t maxHeaderBytes);

}  // namespace hls::net::detail
