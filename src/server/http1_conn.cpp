#include "server/http1_conn.h"

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/header.h"
#include "net/url.h"
#include "server/host.h"

namespace hls::server::h1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

// Loops are threads: each has its own.
std::vector<std::unique_ptr<RequestState>>& LoopSpares() {
  thread_local std::vector<std::unique_ptr<RequestState>> spares;
  return spares;
}
// Connections of the loop waiting within their coroutine, and how many may.
struct KeptCount {
  size_t now = 0;
  size_t cap = kKeptWaits;
};
KeptCount& LoopKept() {
  thread_local KeptCount kept;
  return kept;
}
// Request states alive on the loop (in use or spare).
size_t& LoopStates() {
  thread_local size_t states = 0;
  return states;
}

}  // namespace

size_t LoopSpareStates() { return LoopSpares().size(); }
size_t LoopRequestStates() { return LoopStates(); }

Http1Conn::Http1Conn(Wire& wi, const Config& cfg, std::string peer, bool isTls)
    : wire(wi), sendLimit(cfg.SendTimeout), tls(isTls), remote(std::move(peer)) {
  if (cfg.IdleTimeout.count() > 0) headWait.emplace(wi, cfg.IdleTimeout);
  if (cfg.BodyTimeout.count() > 0) bodyWait.emplace(wi);
  if (cfg.SendTimeout.count() > 0) sendWait.emplace(wi);
}

void Http1Conn::Park() {
  RequestState& s = *st;
  s.buf.clear();  // a connection that ends may leave bytes it never read
  s.reader.reset();
  s.parser.reset();
  s.trace = obs::Trace();
  s.w.Release();
  remote.swap(s.req.remoteAddr);
  std::vector<std::unique_ptr<RequestState>>& spares = LoopSpares();
  if (spares.size() >= kSparePerLoop || s.buf.capacity() > kKeptBuffer) {
    st.reset();
    --LoopStates();
    return;
  }
  if (s.req.target.capacity() > kKeptTarget) {
    std::string().swap(s.req.method);
    std::string().swap(s.req.target);
    std::string().swap(s.req.host);
    s.req.url = net::URL();
  }
  if (spares.capacity() == 0) spares.reserve(kSparePerLoop);
  spares.push_back(std::move(st));
}

void Http1Conn::Unpark() {
  std::vector<std::unique_ptr<RequestState>>& spares = LoopSpares();
  if (spares.empty()) {
    st = std::make_unique<RequestState>();
    ++LoopStates();
  } else {
    st = std::move(spares.back());
    spares.pop_back();
  }
  st->w.Bind(wire, sendWait ? &*sendWait : nullptr, sendLimit);
  st->req.tls = tls;
  st->req.remoteAddr.swap(remote);
}

void Http1Conn::Take(const char* bytes, size_t n) {
  if (!st) Unpark();
  auto room = st->buf.prepare(n);
  std::memcpy(room.data(), bytes, n);
  st->buf.commit(n);
}

bool BeginRequest(Http1Conn& conn, const ConnSettings& cs) {
  const Config& cfg = *cs.config;
  if (!conn.st) conn.Unpark();
  RequestState& st = *conn.st;
  Request& req = st.req;
  req.method.clear();
  req.target.clear();
  req.host.clear();
  req.header.Clear();
  req.body = nullptr;
  req.trace = nullptr;
  st.reader.reset();
  RequestParser& p = st.parser.emplace(req);
  p.header_limit(std::uint32_t(cfg.MaxHeaderBytes));
  if (cfg.MaxRequestBodySize > 0) {
    p.body_limit(std::uint64_t(cfg.MaxRequestBodySize));
  } else {
    p.body_limit(boost::none);
  }
  ConnDrain* drain = cs.drain;
  if (drain) {
    if (drain->draining) return false;
    // A graceful stop ends the wait for a next request that has not begun.
    drain->wake = [&st, &wire = conn.wire] {
      if (st.buf.size() == 0) wire.Cancel();
    };
  }
  return true;
}

int HeadRefusal(beast::error_code ec) {
  // Only a head over the limit or one that does not parse is answered. The
  // rest are the expected endings of a connection, dropped without a
  // report: the client closed between requests (end_of_stream) or within a
  // head (partial_message), a TLS client left without its close_notify
  // (stream_truncated) or reset the connection, the idle wait ran out or a
  // graceful stop cancelled it (operation_aborted).
  if (ec == http::error::header_limit) return 431;
  // A request that does not parse gets a plain 400 and the connection ends.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return 400;
  return -1;
}

int CheckRequest(Http1Conn& conn) {
  RequestState& st = *conn.st;
  RequestParser& p = *st.parser;
  Request& req = st.req;
  int framing = p.framing().Refusal(p.version());
  // The parser must read the same framing: a coding list it would not take
  // as chunked leaves the body to be read as the next request.
  if (framing == 0 && p.framing().hasCoding() && !p.chunked()) framing = 400;
  if (framing != 0) return framing;
  // Relay URLs are built from the host. HTTP/1.0 may name none: the local
  // address stands in. An absolute-form target's authority takes the Host
  // field's place.
  bool badTarget = static_cast<bool>(net::ParseRequestURI(req.target, req.url));
  HostRules rules = req.protoMajor == 1 && req.protoMinor >= 1 ? HostRules::kHttp11 : HostRules::kHttp10;
  std::optional<std::string_view> host = ChooseHost(rules, p.hosts(), req.host, req.url.Host);
  if (badTarget || !host) return 400;
  if (!req.url.Host.empty()) req.host = req.url.Host;
  // HTTP/1.0 without a host: the address the player reached stands in.
  if (req.host.empty()) req.host = conn.wire.LocalAddress();
  if (p.chunked()) {
    req.contentLength.reset();
  } else {
    req.contentLength = p.content_length() ? *p.content_length() : 0;
  }
  st.cont.owed =
      req.protoMinor >= 1 && net::EqualFold(req.header.Get("Expect"), "100-continue") && !p.is_done();
  return 0;
}

awaitable<int> ReadFirstChunkLine(Http1Conn& conn, const Config& cfg) {
  RequestState& st = *conn.st;
  RequestParser& p = *st.parser;
  BodyPace pace(cfg.BodyTimeout, cfg.MinBodyRate);
  while (!p.chunkSeen() && !p.is_done()) {
    p.SetBodyBuffer(nullptr, 0);  // body bytes stay in the buffer
    beast::error_code ec;
    {
      DeadlineScope wait(conn.bodyWait ? &*conn.bodyWait : nullptr, pace.Allowance());
      ec = co_await conn.wire.ReadSome(st.buf, p);
    }
    if (ec == http::error::need_buffer) break;
    if (!ec) continue;
    if (ec == http::error::body_limit) co_return 413;
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return 400;
    co_return -1;
  }
  co_return 0;
}

awaitable<void> StartHandler(Http1Conn& conn, const ConnSettings& cs) {
  const Config& cfg = *cs.config;
  RequestState& st = *conn.st;
  Request& req = st.req;
  RequestParser& p = *st.parser;
  Body& body = st.reader.emplace(conn.wire, st.buf, p, st.cont, conn.bodyWait ? &*conn.bodyWait : nullptr,
                                 BodyPace(cfg.BodyTimeout, cfg.MinBodyRate));
  req.body = &body;
  // While the server stops, answers say the connection ends with them.
  ConnDrain* drain = cs.drain;
  bool keepAlive = p.keep_alive() && !(drain && drain->draining);
  Writer& w = st.w;
  w.Reset(req.protoMajor, req.protoMinor, req.method == "HEAD", keepAlive);
  // Requests without a body leave the socket idle while the handler runs:
  // it may be watched, so a handler stuck on its upstream learns the player left.
  if (p.is_done() && st.buf.size() == 0) w.AllowWatch();
  if (cfg.OnFinished) {
    st.trace.Clear();
    req.trace = &st.trace;
    st.started = std::chrono::steady_clock::now();
  }
  return (*cs.serve)(req, w);
}

awaitable<bool> FinishRequest(Http1Conn& conn, const ConnSettings& cs) {
  const Config& cfg = *cs.config;
  RequestState& st = *conn.st;
  Request& req = st.req;
  Writer& w = st.w;
  req.body = nullptr;
  if (cfg.OnFinished) cfg.OnFinished(req, w, st.started);
  if (w.EndWatch()) co_return false;
  Error fe = co_await w.Finish();
  if (fe || !w.keepAlive() || st.reader->failed()) co_return false;
  if (cs.drain && cs.drain->draining) co_return false;
  if (!st.parser->is_done() && !co_await Drain(*st.reader, *st.parser)) co_return false;
  co_return true;
}

}  // namespace hls::server::h1

namespace hls::server {

void ReleaseHTTP1Spares() {
  std::vector<std::unique_ptr<h1::RequestState>>& spares = h1::LoopSpares();
  h1::LoopStates() -= spares.size();
  if (spares.capacity() != 0) std::vector<std::unique_ptr<h1::RequestState>>().swap(spares);
}

}  // namespace hls::server

namespace hls::server::h1 {

bool BeginWait(Http1Conn& conn, const ConnSettings& cs) {
  if (cs.drain && cs.drain->draining) return false;
  if (conn.headWait) conn.headWait->Begin();
  return true;
}

bool MayKeep() {
  const KeptCount& k = LoopKept();
  return k.now < k.cap;
}
KeptWait::KeptWait() { ++LoopKept().now; }
KeptWait::~KeptWait() { --LoopKept().now; }
size_t LoopKeptWaits() { return LoopKept().now; }

}  // namespace hls::server::h1

namespace hls::server {

void SetHTTP1KeptWaits(size_t n) { h1::LoopKept().cap = n; }

}  // namespace hls::server::h1
