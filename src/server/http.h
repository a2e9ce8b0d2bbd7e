// The protocol-neutral view of one HTTP exchange on the server side. The
// HTTP/1.1 and HTTP/2 engines fill a Request and provide a ResponseWriter;
// nothing above this header knows which protocol carries the exchange.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/async_io.h"
#include "net/header.h"
#include "net/url.h"

#include "obs/trace.h"

namespace hls::server {

// Streams the request body to the handler ({0, io::Eof()} at once for a
// body-less request).
using BodyReader = io::AsyncReader;

struct Request {
  std::string method;    // as received, case kept
  std::string target;    // request target as received ("/a%20b?x=1")
  net::URL url;          // parsed target: Path decoded, RawPath, RawQuery;
                         // Scheme and Host only for absolute-form targets
  std::string host;      // Host header, or ":authority" on HTTP/2
  int protoMajor = 1;
  int protoMinor = 1;
  net::Header header;
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  // Declared body length; nullopt when the length is not known up front
  // (chunked on HTTP/1.1, no content-length on HTTP/2).
  std::optional<uint64_t> contentLength = 0;
  BodyReader* body = nullptr;  // never null while a handler runs
  // Filled by the stages of an observing application (metrics, access
  // log); null when nothing observes.
  obs::Trace* trace = nullptr;
};

// What became of a body sent straight from a raw source.
struct RawSend {
  bool taken = false;  // false: the writer cannot do it; the body is still to be written
  Error readErr;       // the source failed before its end (the answer is cut short)
  Error writeErr;      // the player could not be written to
};

// Writes one response. The engine frames the body: with a "Content-Length"
// header it sends exactly that many bytes, otherwise chunked (HTTP/1.1) or
// DATA frames (HTTP/2). Errors mean the player is gone or the stream was
// reset; the caller stops writing then.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual net::Header& header() = 0;
  // Sends the status line and headers. Only the first call has effect.
  virtual boost::asio::awaitable<Error> WriteHead(int status) = 0;
  // Sends body bytes, sending the head with status 200 first if needed.
  virtual boost::asio::awaitable<Error> Write(std::string_view data) = 0;
  // Pushes buffered bytes to the peer now.
  virtual boost::asio::awaitable<Error> Flush() = 0;
  // A small answer without a wait: WriteHead(status) (none when status is
  // 0), then Write(data), when the writer takes both at once (it keeps the
  // bytes to send them later). Returns false, having done nothing, when the
  // caller must use WriteHead and Write; true with err as Write would give
  // it. What reaches the peer is the same either way; this only spares the
  // caller the coroutine frames of the two calls.
  virtual bool WriteNow(int status, std::string_view data, Error& err) {
    (void)status, (void)data, (void)err;
    return false;
  }
  virtual bool headWritten() const = 0;
  virtual uint64_t bytesWritten() const = 0;
  // The final status chosen so far (0 before any): what the player gets.
  virtual int status() const = 0;
  // The player went away (reset, closed, a write to it failed) before the
  // whole answer reached it.
  virtual bool peerGone() const = 0;
  // Marks the response as broken half-way (the upstream failed mid-body):
  // the engine must not complete it normally, so the player can tell the
  // body is truncated. HTTP/1.1 closes the connection without the last
  // chunk; HTTP/2 resets the stream.
  virtual void Abort() {}
  // What to do when the player goes away while the handler waits on
  // something else (an upstream that stalls). Called on the handler's own
  // executor; nullptr removes it.
  virtual void OnPeerGone(std::function<void()> cb) { (void)cb; }
  // Sends the head (status and headers as set) and what was written so far,
  // then every byte src has left as the rest of the body, moved by the
  // kernel. Only a writer that can (plain HTTP/1.1, a declared length that
  // src fills exactly) takes it; one that cannot may have sent the head, as
  // Flush would, and nothing else.
  virtual boost::asio::awaitable<RawSend> SendRaw(io::RawSource& src) {
    (void)src;
    co_return RawSend{};
  }
  // Whether SendRaw can take a body at all for this answer (a plain
  // HTTP/1.1 connection, a request that gets a body), known before the
  // answer is chosen: a handler keeps a source raw only for a writer that
  // can move it.
  virtual bool TakesRaw() const { return false; }
};

// "Date" header value, formatted once per second per thread.
inline std::string_view HttpDate() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// Standard reason phrase of a status code ("Not Found", "Multi-Status"),
// empty if unknown.
std::string_view StatusText(int code);

// The engine's entry into the application: one call per request, on the
// connection's (or stream's) own coroutine. Must not throw.
using ServeFn = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// Told of each request once its handler has returned, on the connection's
// own thread, with the time its head was read; the request's trace is set.
// For observers (metrics, access log): must be quick and must not throw.
using FinishFn = std::function<void(Request&, ResponseWriter&, std::chrono::steady_clock::time_point started)>;

}  // namespace hls::server
