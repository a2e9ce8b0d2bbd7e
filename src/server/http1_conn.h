// One HTTP/1.1 connection's state across its requests, and the steps of
// serving one request that do not depend on the stream type: checking the
// head, starting the handler, finishing the answer, and (plain TCP) waiting
// for the next request while holding little.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http.h"
#include "server/http1.h"
#include "server/http1_deadline.h"
#include "server/http1_parser.h"
#include "server/http1_wire.h"
#include "server/http1_writer.h"

namespace hls::server::h1 {

// What serving a request takes (the read buffer, the Request with its
// strings and header list, the parser, the body reader, the writer with its
// header list and head text), kept from one request to the next so that a
// request reuses what an earlier one sized. A plain connection that waits
// for its next request gives it to its loop, which keeps up to
// kSparePerLoop of them for the connections whose next bytes arrive; past
// that, and one that grew unusually large, is freed.
struct RequestState {
  RequestState() : w(cont) {}
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  boost::beast::flat_buffer buf;
  Request req;
  obs::Trace trace;  // the request's, while something observes
  std::optional<RequestParser> parser;
  std::optional<Body> reader;
  ContinueState cont;
  Writer w;
  std::chrono::steady_clock::time_point started;  // when the head was read, while something observes
};
inline constexpr size_t kSparePerLoop = 64;
// A spare state keeps the request's strings only while the target is no
// longer than this.
inline constexpr size_t kKeptTarget = 64;
// A spare state keeps a read buffer no larger than this.
inline constexpr size_t kKeptBuffer = 16u << 10;

// One connection across its requests: its stream, deadlines and peer, and
// the request state while it has one.
struct Http1Conn {
  // Made without a request state: the first request takes one.
  Http1Conn(Wire& wire, const Config& cfg, std::string remote, bool tls);
  // A connection that ends leaves its request state to the next one.
  ~Http1Conn() {
    if (st) Park();
  }
  Http1Conn(const Http1Conn&) = delete;
  Http1Conn& operator=(const Http1Conn&) = delete;

  // Gives the request state to the loop's spares (or frees it), so that a
  // connection waiting for its next request holds no read buffer, parser
  // or answer state; Unpark takes one back, or makes one.
  void Park();
  void Unpark();
  // Bytes of the next request that arrived: into the read buffer, taking a
  // request state first when parked.
  void Take(const char* bytes, size_t n);

  Wire& wire;
  // Each made when its limit is set; the body's and the send's make their
  // timer at their first wait.
  std::optional<HeadDeadline> headWait;  // the wait for a request head
  std::optional<WaitDeadline> bodyWait;  // each wait for request body bytes
  std::optional<WaitDeadline> sendWait;  // each write to the player
  std::chrono::milliseconds sendLimit;
  bool tls;
  std::string remote;  // the peer's address while the state is parked (else in the Request)
  std::unique_ptr<RequestState> st;  // null while parked
};

// The request states the calling thread's loop keeps spare now, and those
// alive on it (in use or spare).
size_t LoopSpareStates();
size_t LoopRequestStates();

// Makes conn ready to read a request head; false when a graceful stop
// means none is to be read.
bool BeginRequest(Http1Conn& conn, const ConnSettings& cs);

// The status that answers a head that could not be read (the head is too
// large, or does not parse), or -1 when the connection just ends.
int HeadRefusal(boost::beast::error_code ec);

// Checks a request whose head was read (framing, target, host) and settles
// its host, body length and "100 Continue": 0 when it may be served, else
// the status that refuses it.
int CheckRequest(Http1Conn& conn);

// A chunked body's first size line is read before the handler runs, so a
// malformed one is answered 400 before anything goes upstream. Not when the
// client waits for "100 Continue" before it sends the body.
inline bool FirstChunkLineDue(const Http1Conn& conn) { return conn.st->parser->chunked() && !conn.st->cont.owed; }

// Reads a chunked body up to its first chunk's size line, into the
// connection's buffer. 0 when it is there (or the body is over), else the
// status that refuses the request, or -1 when the connection just ends.
boost::asio::awaitable<int> ReadFirstChunkLine(Http1Conn& conn, const Config& cfg);

// Readies the body reader and the writer and hands the request to the
// handler: what the returned awaitable runs.
boost::asio::awaitable<void> StartHandler(Http1Conn& conn, const ConnSettings& cs);

// Ends the answer once the handler returned; false when the connection
// must end rather than read another request.
boost::asio::awaitable<bool> FinishRequest(Http1Conn& conn, const ConnSettings& cs);

// Plain TCP, between requests (see ServeHTTP1): the wait for a request
// whose first byte has not arrived. BeginWait starts it, and the head's
// deadline with it (ServeOne goes on with that deadline); false when a
// graceful stop means no request is to be read. EndWait ends a wait that
// brought no request.
bool BeginWait(Http1Conn& conn, const ConnSettings& cs);
// Whether a plain connection may wait within its serving coroutine: while
// its loop has fewer such waits than its share (see SetHTTP1KeptWaits). A
// KeptWait counts one for its scope.
bool MayKeep();
struct KeptWait {
  KeptWait();
  ~KeptWait();
  KeptWait(const KeptWait&) = delete;
  KeptWait& operator=(const KeptWait&) = delete;
};
// Waits within their coroutine on the calling thread's loop now.
size_t LoopKeptWaits();
inline void EndWait(Http1Conn& conn) {
  if (conn.headWait) conn.headWait->End();
}

}  // namespace hls::server::h1
