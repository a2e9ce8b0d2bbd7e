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
std::vector<Parked>& LoopParked() {
  thread_local std::vector<Parked> sets;
  return sets;
}

}  // namespace

Http1Conn::Http1Conn(Wire& wi, const Config& cfg, std::string remote, bool tls) : wire(wi), w(wi, cont) {
  req.remoteAddr = std::move(remote);
  req.tls = tls;
  auto cut = [&wi] { wi.Cancel(); };
  if (cfg.IdleTimeout.count() > 0) headWait.emplace(wi.executor(), cut);
  if (cfg.BodyTimeout.count() > 0) bodyWait.emplace(wi.executor(), cut);
  if (cfg.SendTimeout.count() > 0) {
    sendWait.emplace(wi.executor(), cut);
    w.SetSendDeadline(&*sendWait, cfg.SendTimeout);
  }
}

void Http1Conn::Park() {
  reader.reset();
  parser.reset();
  trace = obs::Trace();
  std::vector<Parked>& sets = LoopParked();
  if (sets.size() >= kParkedPerLoop || buf.capacity() > (16u << 10)) {
    Parked gone;
    Move(gone);
    return;
  }
  if (sets.capacity() == 0) sets.reserve(kParkedPerLoop);
  Move(sets.emplace_back());
}

void Http1Conn::Unpark() {
  std::vector<Parked>& sets = LoopParked();
  if (sets.empty()) return;
  Parked& p = sets.back();
  buf = std::move(p.buf);
  req.header = std::move(p.header);
  w.Unpark(p);
  sets.pop_back();
}

void Http1Conn::Move(Parked& p) {
  p.buf = std::move(buf);
  p.header = std::move(req.header);
  buf = beast::flat_buffer();
  req.header = net::Header();
  if (req.target.capacity() > kKeptTarget) {
    std::string().swap(req.method);
    std::string().swap(req.target);
    std::string().swap(req.host);
    req.url = net::URL();
  }
  w.Park(p);
}

bool BeginRequest(Http1Conn& conn, const ConnSettings& cs) {
  const Config& cfg = *cs.config;
  Request& req = conn.req;
  req.method.clear();
  req.target.clear();
  req.host.clear();
  req.header.Clear();
  req.body = nullptr;
  req.trace = nullptr;
  conn.reader.reset();
  RequestParser& p = conn.parser.emplace(req);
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
    drain->wake = [&conn] {
      if (conn.buf.size() == 0) conn.wire.Cancel();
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
  RequestParser& p = *conn.parser;
  Request& req = conn.req;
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
  conn.cont.owed =
      req.protoMinor >= 1 && net::EqualFold(req.header.Get("Expect"), "100-continue") && !p.is_done();
  return 0;
}

awaitable<int> ReadFirstChunkLine(Http1Conn& conn, const Config& cfg) {
  RequestParser& p = *conn.parser;
  BodyPace pace(cfg.BodyTimeout, cfg.MinBodyRate);
  while (!p.chunkSeen() && !p.is_done()) {
    p.SetBodyBuffer(nullptr, 0);  // body bytes stay in the buffer
    beast::error_code ec;
    {
      DeadlineScope wait(conn.bodyWait ? &*conn.bodyWait : nullptr, pace.Allowance());
      ec = co_await conn.wire.ReadSome(conn.buf, p);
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
  Request& req = conn.req;
  RequestParser& p = *conn.parser;
  Body& body = conn.reader.emplace(conn.wire, conn.buf, p, conn.cont, conn.bodyWait ? &*conn.bodyWait : nullptr,
                                   BodyPace(cfg.BodyTimeout, cfg.MinBodyRate));
  req.body = &body;
  // While the server stops, answers say the connection ends with them.
  ConnDrain* drain = cs.drain;
  bool keepAlive = p.keep_alive() && !(drain && drain->draining);
  Writer& w = conn.w;
  w.Reset(req.protoMajor, req.protoMinor, req.method == "HEAD", keepAlive);
  // Requests without a body leave the socket idle while the handler runs:
  // it may be watched, so a handler stuck on its upstream learns the player left.
  if (p.is_done() && conn.buf.size() == 0) w.AllowWatch();
  if (cfg.OnFinished) {
    conn.trace.Clear();
    req.trace = &conn.trace;
    conn.started = std::chrono::steady_clock::now();
  }
  return (*cs.serve)(req, w);
}

awaitable<bool> FinishRequest(Http1Conn& conn, const ConnSettings& cs) {
  const Config& cfg = *cs.config;
  Request& req = conn.req;
  Writer& w = conn.w;
  req.body = nullptr;
  if (cfg.OnFinished) cfg.OnFinished(req, w, conn.started);
  if (w.EndWatch()) co_return false;
  Error fe = co_await w.Finish();
  if (fe || !w.keepAlive() || conn.reader->failed()) co_return false;
  if (cs.drain && cs.drain->draining) co_return false;
  if (!conn.parser->is_done() && !co_await Drain(*conn.reader, *conn.parser)) co_return false;
  co_return true;
}

bool BeginWait(Http1Conn& conn, const ConnSettings& cs) {
  if (cs.drain && cs.drain->draining) return false;
  if (conn.headWait) conn.headWait->Begin(cs.config->IdleTimeout);
  return true;
}

// The reactor reports readiness by edges, and a wake-up may find nothing to
// read (or only the peer's close): each wait for readability follows a read
// that found the socket empty, so no arrival goes unreported.
[[gnu::noinline]] Arrival Look(Http1Conn& conn) {
  char scratch[2048];
  boost::system::error_code ec;
  size_t n = conn.wire.plainSocket()->read_some(asio::buffer(scratch), ec);
  if (n > 0) {
    auto room = conn.buf.prepare(n);
    std::memcpy(room.data(), scratch, n);
    conn.buf.commit(n);
  }
  if (conn.buf.size() > 0) return Arrival::kBytes;  // ServeOne reads the rest; errors show there
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Arrival::kNothing;
  return Arrival::kEnded;
}

}  // namespace hls::server::h1
