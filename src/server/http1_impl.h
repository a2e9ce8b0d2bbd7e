// HTTP/1.1 connection loop, written once for plain and TLS streams and
// instantiated in http1_tcp.cpp and http1_tls.cpp (Beast templates compile
// slowly, so each stream type gets its own translation unit).
#pragma once

#include <time.h>

#include <charconv>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "net/header.h"
#include "net/url.h"
#include "server/http.h"
#include "server/http1.h"
#include "server/splice.h"

namespace hls::server::h1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Responses up to this size that the handler finishes without flushing go
// out in one write with a Content-Length; larger ones stream.
inline constexpr size_t kSmallBody = 4096;

template <class Stream>
awaitable<boost::system::error_code> WriteAll(Stream& s, const std::vector<asio::const_buffer>& bufs) {
  auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
  (void)n;
  co_return ec;
}

template <class Stream>
awaitable<void> WriteSimple(Stream& s, int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kTuple);
  (void)ec;
  (void)n;
}

// Answers a request that is refused before its body is read, and ends the
// connection: whatever follows the head is never read as a request. On plain
// TCP the sending side is shut first and what the peer still sends is read
// and dropped for a moment (up to 64 KiB), so that closing with unread bytes
// does not reset the connection before the peer has read the answer.
template <class Stream>
awaitable<void> Refuse(Stream& s, int code) {
  auto& lowest = beast::get_lowest_layer(s);
  lowest.expires_after(std::chrono::seconds(5));
  co_await WriteSimple(s, code);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    lowest.expires_after(std::chrono::seconds(2));
    char scratch[4096];
    for (size_t dropped = 0; dropped < (64u << 10);) {
      auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
  }
}

// The address a connection came in on as "host:port": the host of an
// HTTP/1.0 request that names none, so that URLs built from it still work.
template <class Socket>
std::string LocalHostPort(Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.local_endpoint(ec);
  if (ec) return "localhost";
  auto a = ep.address();
  std::string host;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  } else if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    host = "[" + v6.to_string() + "]";
  } else {
    host = a.to_string();
  }
  return host + ":" + std::to_string(ep.port());
}

// Framing checks beyond the parser's own (it refuses a Content-Length list
// with different values, and Content-Length with "chunked"). A body may come
// only with Content-Length, or with Transfer-Encoding whose one coding is
// chunked: any other coding is not implemented (501); chunked anywhere but
// last, Transfer-Encoding beside Content-Length or on HTTP/1.0, or a list that
// does not parse leaves the body's end unknown (400). Returns 0 when the
// request may be served.
template <class Fields>
int FramingRefusal(const Fields& m, unsigned version) {
  bool hasLength = false;
  bool hasCoding = false;
  bool chunked = false;
  bool unknown = false;
  bool bad = false;
  for (const auto& f : m) {
    if (f.name() == http::field::content_length) {
      hasLength = true;
      continue;
    }
    if (f.name() != http::field::transfer_encoding) continue;
    hasCoding = true;
    std::string_view list = f.value();
    while (!list.empty() && !bad) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view name = item.substr(0, semi);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.empty()) {
        // An empty list element is allowed; an empty name with parameters is not.
        if (semi != std::string_view::npos) bad = true;
        continue;
      }
      for (unsigned char c : name)
        if (!net::IsTokenByte(c)) bad = true;
      if (chunked) bad = true;  // something after chunked, or chunked twice
      if (net::EqualFold(name, "chunked")) {
        chunked = true;
        if (semi != std::string_view::npos) bad = true;  // chunked takes no parameters
      } else {
        unknown = true;
      }
    }
  }
  if (!hasCoding) return 0;
  if (bad || hasLength || version < 11) return 400;
  if (unknown) return 501;
  return chunked ? 0 : 400;
}

// Watches a connection for the player going away while its handler is busy
// elsewhere (waiting on a stalled upstream): a peer that closed or shut its
// sending side down counts as gone. Bytes waiting instead (a pipelined
// request, a TLS record) are looked at again shortly, since a TLS close
// arrives as a record followed by the close.
struct PeerWatch {
  std::function<void()> cb;
  std::shared_ptr<asio::steady_timer> timer;
  bool gone = false;
  bool done = false;
};

template <class Stream>
void WatchPeer(Stream& s, const std::shared_ptr<PeerWatch>& w) {
  auto& sock = beast::get_lowest_layer(s).socket();
  sock.async_wait(asio::ip::tcp::socket::wait_read, [w, &s, &sock](boost::system::error_code ec) {
    if (ec || w->done) return;  // cancelled: the socket may be gone, do not touch it
    pollfd pf{sock.native_handle(), POLLRDHUP, 0};
    bool gone = ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (!gone) {
      if (!w->timer) w->timer = std::make_shared<asio::steady_timer>(sock.get_executor());
      w->timer->expires_after(std::chrono::milliseconds(200));
      w->timer->async_wait([w, &s](boost::system::error_code ec2) {
        if (!ec2 && !w->done) WatchPeer(s, w);
      });
      return;
    }
    w->gone = true;
    if (w->cb) {
      auto cb = w->cb;
      cb();
    }
  });
}

// The interim "100 Continue" a request asked for: sent on the handler's
// first body read, unless the final response has begun by then. A final
// response that goes out while it is still owed ends the connection, since
// the player may or may not send the body it was holding back.
struct ContinueState {
  bool owed = false;
};

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& s, int major, int minor, bool isHead, bool keepAlive, ContinueState& cont)
      : s_(s), major_(major), minor_(minor), isHead_(isHead), keepAlive_(keepAlive), cont_(cont) {}

  net::Header& header() override { return h_; }
  bool headWritten() const override { return status_ != 0; }
  uint64_t bytesWritten() const override { return written_; }
  int status() const override { return status_; }
  bool peerGone() const override { return failed_ || (watch_ && watch_->gone); }
  bool keepAlive() const { return keepAlive_ && !failed_ && !aborted_; }
  void Abort() override { aborted_ = true; }
  // The socket is watched from the first registration on, so handlers that
  // never wait on anything (ping) pay nothing for it.
  void OnPeerGone(std::function<void()> cb) override {
    if (!watchable_) return;
    if (!watch_) {
      if (!cb) return;
      watch_ = std::make_shared<PeerWatch>();
      WatchPeer(s_, watch_);
    }
    watch_->cb = std::move(cb);
    if (watch_->gone && watch_->cb) {
      auto f = watch_->cb;
      f();
    }
  }
  // Allows watching: the request was read whole and nothing follows it yet.
  void AllowWatch() { watchable_ = true; }
  // Ends the watch; true when the player was seen leaving.
  bool EndWatch() {
    if (!watch_) return false;
    watch_->done = true;
    watch_->cb = nullptr;
    boost::system::error_code ig;
    beast::get_lowest_layer(s_).socket().cancel(ig);
    if (watch_->timer) watch_->timer->cancel();
    return watch_->gone;
  }

  awaitable<Error> WriteHead(int status) override {
    if (status_ == 0) status_ = status;
    co_return Error();
  }

  awaitable<Error> Write(std::string_view d) override {
    if (failed_) co_return failErr_;
    if (status_ == 0) status_ = 200;
    if (!headSent_ && (isHead_ || !BodyAllowed(status_))) {
      written_ += d.size();
      co_return Error();
    }
    if (!headSent_) {
      if (pending_.size() + d.size() <= kSmallBody && !h_.Has("Content-Length")) {
        pending_.append(d);
        written_ += d.size();
        co_return Error();
      }
      co_return co_await send(d, false);
    }
    if (!bodyOut_) {
      written_ += d.size();
      co_return Error();
    }
    co_return co_await send(d, false);
  }

  awaitable<Error> Flush() override {
    if (failed_) co_return failErr_;
    if (headSent_) co_return Error();
    if (status_ == 0) status_ = 200;
    co_return co_await send({}, false);
  }

  // Ends the response: sends what is pending and the last chunk.
  awaitable<Error> Finish() {
    if (failed_) co_return failErr_;
    if (aborted_) co_return Error("aborted");
    if (status_ == 0) status_ = 200;
    if (!headSent_) co_return co_await send({}, true);
    if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      std::vector<asio::const_buffer> last{asio::const_buffer(kLast.data(), kLast.size())};
      if (auto ec = co_await WriteAll(s_, last)) co_return fail(ec);
    } else if (declared_ && bodyBytes_ < *declared_) {
      // Shorter than announced: the peer can only tell by the connection closing.
      keepAlive_ = false;
    }
    co_return Error();
  }

  // A body that passes unchanged goes from the upstream socket to the
  // player's through a pipe, on plain TCP only, once the head and anything
  // written before are out through send. The declared length must be what
  // src has left, so the framing stays this writer's.
  awaitable<RawSend> SendRaw(io::RawSource& src) override {
    RawSend out;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_return out;
    } else {
      if (failed_ || aborted_ || isHead_ || chunked_) co_return out;
      if (status_ == 0) status_ = 200;
      if (!BodyAllowed(status_)) co_return out;
      if (!headSent_) {
        if (!h_.Has("Content-Length")) co_return out;
        if (Error e = co_await send({}, false)) {
          out.taken = true;
          out.writeErr = e;
          co_return out;
        }
      }
      if (!bodyOut_ || chunked_ || !declared_ || *declared_ - std::min(*declared_, bodyBytes_) != src.left())
        co_return out;
      uint64_t sent = 0;
      SpliceResult r = co_await SpliceBody(src, beast::get_lowest_layer(s_).socket(), sent);
      written_ += sent;
      bodyBytes_ += sent;
      if (!r.started) co_return out;
      out.taken = true;
      out.readErr = std::move(r.readErr);
      if (r.writeErr) out.writeErr = fail(r.writeErr);
      co_return out;
    }
  }

 private:
  static bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

  Error fail(boost::system::error_code ec) {
    failed_ = true;
    failErr_ = Error("write: " + ec.message());
    return failErr_;
  }

  void buildHead(bool final) {
    if (cont_.owed) {
      cont_.owed = false;
      keepAlive_ = false;
    }
    head_.clear();
    head_.reserve(256 + h_.size() * 48);
    bool body = BodyAllowed(status_);
    // The framing below is this writer's own.
    std::erase_if(h_.fields(), [](const net::Header::Field& f) { return net::IsConnectionSpecific(f.key); });
    if (!body) h_.Del("Content-Length");
    std::string_view cl = h_.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t v = 0;
      auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) {
        declared_ = v;
      } else {
        h_.Del("Content-Length");  // a broken length is not sent on
      }
    }
    if (body && !declared_ && !isHead_) {
      if (final) {
        declared_ = pending_.size();
        h_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (major_ == 1 && minor_ >= 1) {
        chunked_ = true;
      } else {
        keepAlive_ = false;  // close-delimited body
      }
    }
    head_ += major_ == 1 && minor_ == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(status_);
    head_.push_back(' ');
    std::string_view reason = StatusText(status_);
    head_ += reason.empty() ? std::string_view("status code") : reason;
    head_ += "\r\n";
    bool hasDate = false;
    for (const auto& f : h_.fields()) {
      if (f.key == "Date") hasDate = true;
      head_ += f.key;
      head_ += ": ";
      net::AppendFieldValue(head_, f.value);  // never a line break on the wire
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += HttpDate();
      head_ += "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
      head_ += "Connection: close\r\n";
    } else if (major_ == 1 && minor_ == 0) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  awaitable<Error> send(std::string_view d, bool final) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(5);
    if (!headSent_) {
      buildHead(final);
      headSent_ = true;
      bodyOut_ = BodyAllowed(status_) && !isHead_;
      bufs.push_back(asio::buffer(head_));
      if (!bodyOut_) {
        pending_.clear();
        d = {};
      }
    }
    size_t total = pending_.size() + d.size();
    std::string_view p = pending_;
    if (declared_) {
      // Never send more than announced.
      uint64_t room = *declared_ - std::min(*declared_, bodyBytes_);
      if (total > room) {
        size_t keepP = std::min<uint64_t>(p.size(), room);
        size_t keepD = std::min<uint64_t>(d.size(), room - keepP);
        p = p.substr(0, keepP);
        d = d.substr(0, keepD);
        total = keepP + keepD;
        overflow_ = true;
      }
    }
    char sizeLine[24];
    if (chunked_ && total > 0) {
      auto r = std::to_chars(sizeLine, sizeLine + 16, total, 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      bufs.push_back(asio::buffer(sizeLine, size_t(r.ptr - sizeLine)));
    }
    if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    if (!d.empty()) bufs.push_back(asio::buffer(d.data(), d.size()));
    if (chunked_ && total > 0) bufs.push_back(asio::buffer("\r\n", 2));
    written_ += d.size();
    bodyBytes_ += total;
    auto ec = co_await WriteAll(s_, bufs);
    pending_.clear();
    if (ec) co_return fail(ec);
    if (overflow_) co_return Error("answer: more body bytes written than its Content-Length declares");
    co_return Error();
  }

  Stream& s_;
  int major_, minor_;
  bool isHead_;
  bool keepAlive_;
  ContinueState& cont_;
  net::Header h_;
  int status_ = 0;
  bool headSent_ = false;
  bool bodyOut_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool overflow_ = false;
  bool aborted_ = false;
  bool watchable_ = false;
  std::shared_ptr<PeerWatch> watch_;
  Error failErr_;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;    // bytes the handler wrote
  uint64_t bodyBytes_ = 0;  // body bytes sent on the wire
  std::string pending_;
  std::string head_;
};

template <class Stream>
class Body final : public BodyReader {
 public:
  Body(Stream& s, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p, ContinueState& cont)
      : s_(s), buf_(buf), p_(p), cont_(cont) {}

  bool failed() const { return failed_; }

  awaitable<io::ReadResult> Read(char* dst, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    if (failed_) co_return io::ReadResult{0, err_};
    if (p_.is_done()) co_return io::ReadResult{0, io::Eof()};
    if (cont_.owed) {
      cont_.owed = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, w] = co_await asio::async_write(s_, asio::buffer(k100.data(), k100.size()), kTuple);
      (void)w;
      if (ec) co_return fail("write: " + ec.message());
    }
    for (;;) {
      auto& body = p_.get().body();
      body.data = dst;
      body.size = n;
      body.more = true;
      auto [ec, r] = co_await http::async_read_some(s_, buf_, p_, kTuple);
      (void)r;
      size_t got = n - p_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          // Hand out what arrived; the failure shows on the next read.
          failed_ = true;
          err_ = ReadError(ec);
          co_return io::ReadResult{got, {}};
        }
        co_return fail(ReadError(ec));
      }
      if (got > 0) co_return io::ReadResult{got, {}};
      if (p_.is_done()) co_return io::ReadResult{0, io::Eof()};
    }
  }

 private:
  io::ReadResult fail(Error e) {
    failed_ = true;
    err_ = std::move(e);
    return io::ReadResult{0, err_};
  }
  io::ReadResult fail(std::string msg) { return fail(Error(std::move(msg))); }
  // A body cut short by the client is the shared "ended early" sentinel.
  static Error ReadError(boost::system::error_code ec) {
    if (ec == http::error::partial_message || ec == asio::error::eof) return io::UnexpectedEof();
    return Error("read: " + ec.message());
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
  ContinueState& cont_;
  bool failed_ = false;
  Error err_;
};

// Skips an unread request body so the next request can be read, but not an
// unbounded one: past 256 KiB the connection is closed instead.
template <class Stream>
awaitable<bool> Drain(Body<Stream>& body, http::request_parser<http::buffer_body>& p) {
  std::unique_ptr<char[]> scratch(new char[16384]);
  size_t drained = 0;
  while (!p.is_done()) {
    io::ReadResult r = co_await body.Read(scratch.get(), 16384);
    drained += r.n;
    if (r.err) co_return r.err.Is(io::Eof()) && p.is_done();
    if (drained > (256u << 10)) co_return false;
  }
  co_return true;
}

// Reads and answers one request; false when the connection must end.
template <class Stream>
awaitable<bool> ServeOne(Stream& s, beast::flat_buffer& buf, const ConnSettings& cs, const std::string& remoteAddr,
                         bool tls) {
  auto& lowest = beast::get_lowest_layer(s);
  const Config& cfg = *cs.config;
  http::request_parser<http::buffer_body> p;
  p.header_limit(std::uint32_t(cfg.MaxHeaderBytes));
  if (cfg.MaxRequestBodySize > 0) {
    p.body_limit(std::uint64_t(cfg.MaxRequestBodySize));
  } else {
    p.body_limit(boost::none);
  }
  ConnDrain* drain = cs.drain;
  if (drain) {
    if (drain->draining) co_return false;
    // A graceful stop ends the wait for a next request that has not begun.
    drain->wake = [&buf, &lowest] {
      if (buf.size() == 0) lowest.cancel();
    };
  }
  if (cfg.IdleTimeout.count() > 0) lowest.expires_after(cfg.IdleTimeout);
  auto [ec, n] = co_await http::async_read_header(s, buf, p, kTuple);
  (void)n;
  if (drain) {
    drain->wake = nullptr;
    drain->busy = !ec;
  }
  struct Idle {
    ConnDrain* d;
    ~Idle() {
      if (d) d->busy = false;
    }
  } idle{drain};
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await Refuse(s, 431);
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A request that does not parse gets a plain 400 and the connection ends.
      co_await Refuse(s, 400);
    }
    co_return false;
  }
  lowest.expires_never();
  auto& m = p.get();
  Request req;
  req.method.assign(m.method_string());
  req.target.assign(m.target());
  req.protoMajor = int(m.version() / 10);
  req.protoMinor = int(m.version() % 10);
  int framing = FramingRefusal(m, m.version());
  // The parser must read the same framing: a coding list it would not take
  // as chunked leaves the body to be read as the next request.
  if (framing == 0 && m.count(http::field::transfer_encoding) > 0 && !p.chunked()) framing = 400;
  if (framing != 0) {
    co_await Refuse(s, framing);
    co_return false;
  }
  // Exactly one Host, a valid host[:port] (HTTP/1.0 may leave it out: the
  // local address stands in); an absolute-form target's authority takes its
  // place and must be valid too. Relay URLs are built from it.
  int hosts = 0;
  for (const auto& f : m) {
    if (f.name() == http::field::host) {
      if (hosts++ == 0) req.host.assign(f.value());
      continue;
    }
    req.header.Add(f.name_string(), std::string(f.value()));
  }
  bool badRequest = static_cast<bool>(net::ParseRequestURI(req.target, req.url));
  if (hosts > 1 || (hosts == 1 && !net::ValidHostPort(req.host)) ||
      (req.protoMajor == 1 && req.protoMinor >= 1 && hosts == 0))
    badRequest = true;
  if (!req.url.Host.empty()) {
    req.host = req.url.Host;
    if (!net::ValidHostPort(req.host)) badRequest = true;
  }
  if (badRequest) {
    co_await Refuse(s, 400);
    co_return false;
  }
  if (req.host.empty()) req.host = LocalHostPort(lowest.socket());
  req.remoteAddr = remoteAddr;
  req.tls = tls;
  if (p.chunked()) {
    req.contentLength.reset();
  } else {
    req.contentLength = p.content_length() ? *p.content_length() : 0;
  }
  ContinueState cont;
  cont.owed = req.protoMinor >= 1 && net::EqualFold(req.header.Get("Expect"), "100-continue") && !p.is_done();
  Body<Stream> body(s, buf, p, cont);
  req.body = &body;
  // While the server stops, answers say the connection ends with them.
  bool keepAlive = p.keep_alive() && !(drain && drain->draining);
  Writer<Stream> w(s, req.protoMajor, req.protoMinor, req.method == "HEAD", keepAlive, cont);
  // Requests without a body leave the socket idle while the handler runs:
  // it may be watched, so a handler stuck on its upstream learns the player left.
  if (p.is_done() && buf.size() == 0) w.AllowWatch();
  co_await (*cs.serve)(req, w);
  if (w.EndWatch()) co_return false;
  Error fe = co_await w.Finish();
  if (fe || !w.keepAlive() || body.failed()) co_return false;
  if (drain && drain->draining) co_return false;
  if (!p.is_done() && !co_await Drain(body, p)) co_return false;
  co_return true;
}

template <class Stream>
awaitable<void> Serve(Stream& s, ConnSettings cs, std::string remoteAddr, bool tls) {
  beast::flat_buffer buf;
  while (co_await ServeOne(s, buf, cs, remoteAddr, tls)) {
  }
}

}  // namespace hls::server::h1
