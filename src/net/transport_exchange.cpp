// One HTTP/1.1 exchange on an upstream connection: the request head and
// streamed body go out, the response head is parsed with Beast's parser,
// and the body is handed to the caller as it arrives.
//
// Body bytes take the shortest road: with a Content-Length (the usual
// segment) or a close-delimited body, reads go from the socket straight
// into the caller's buffer; only bytes that arrived together with the head,
// and chunked bodies, pass through the connection's 64 KiB read buffer.

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/transport_internal.h"

namespace hls::net::detail {
namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

// Headers the transport writes itself from the request's fields.
bool ExcludedFromHead(std::string_view key) {
  return EqualFold(key, "Host") || EqualFold(key, "Content-Length") || EqualFold(key, "Transfer-Encoding") ||
         EqualFold(key, "Trailer");
}

Error BuildHead(const ClientRequest& req, const SendParams& sp, std::string& head) {
  if (!IsToken(req.method)) return Error("upstream request: invalid method \"" + req.method + "\"");
  const std::string& host = req.host.empty() ? req.url.Host : req.host;
  if (host.empty()) return Error("upstream request: the URL names no host");
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f || c == '/') return Error("upstream request: invalid host \"" + host + "\"");
  for (unsigned char c : sp.target)
    if (c <= ' ' || c == 0x7f) return Error("upstream request: control character in the URL");
  head.reserve(256 + req.header.size() * 48);
  head += req.method;
  head += ' ';
  head += sp.target;
  head += " HTTP/1.1\r\nHost: ";
  head += host;
  head += "\r\n";
  if (!sp.authorization.empty() && !req.header.Has("Authorization")) {
    head += "Authorization: ";
    head += sp.authorization;
    head += "\r\n";
  }
  if (!sp.proxyAuth.empty()) {
    head += "Proxy-Authorization: ";
    head += sp.proxyAuth;
    head += "\r\n";
  }
  for (const auto& f : req.header.fields()) {
    if (ExcludedFromHead(f.key)) continue;
    if (!IsToken(f.key)) return Error("upstream request: invalid header name \"" + f.key + "\"");
    if (!IsFieldValue(f.value)) return Error("upstream request: invalid value in header \"" + f.key + "\"");
    head += f.key;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  const bool hasBody = req.body && req.contentLength != uint64_t(0);
  if (hasBody && !req.contentLength) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (hasBody) {
    head += "Content-Length: ";
    head += std::to_string(*req.contentLength);
    head += "\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // An empty body of a method that normally has one is stated explicitly.
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return Error();
}

// Streams the request body: Content-Length bodies as they come, others in
// chunked framing. bodyStarted is set once the source was read from.
asio::awaitable<Error> WriteBody(UpstreamConn& c, ClientRequest& req, Millis timeout, bool& bodyStarted) {
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  const bool chunked = !req.contentLength.has_value();
  uint64_t left = chunked ? 0 : *req.contentLength;
  uint64_t sent = 0;
  for (;;) {
    size_t want = kBufSize - 16;  // room for the chunk framing
    if (!chunked) {
      if (left == 0) co_return Error();
      want = size_t(std::min<uint64_t>(want, left));
    }
    bodyStarted = true;
    io::ReadResult rr = co_await req.body->Read(buf.get(), want);
    if (rr.n > want) rr.n = want;
    if (rr.n > 0) {
      char size[24];
      int sl = 0;
      asio::const_buffer parts[3];
      size_t count = 0;
      if (chunked) {
        sl = std::snprintf(size, sizeof size, "%zx\r\n", rr.n);
        parts[count++] = asio::buffer(size, size_t(sl));
      }
      parts[count++] = asio::buffer(buf.get(), rr.n);
      if (chunked) parts[count++] = asio::buffer("\r\n", 2);
      IoResult w = co_await c.Write(parts, count, timeout);
      if (w.ec) co_return c.OpError("write", w);
      sent += rr.n;
      left -= chunked ? 0 : rr.n;
    }
    if (rr.err) {
      if (!rr.err.Is(io::Eof())) co_return rr.err;
      if (!chunked) {
        if (left == 0) co_return Error();
        co_return Error("upstream request: the body ended after " + std::to_string(sent) +
                        " bytes of the " + std::to_string(*req.contentLength) + " its Content-Length declares");
      }
      static const char kLast[] = "0\r\n\r\n";
      asio::const_buffer last = asio::buffer(kLast, 5);
      IoResult w = co_await c.Write(&last, 1, timeout);
      if (w.ec) co_return c.OpError("write", w);
      co_return Error();
    }
  }
}

// Room to read into: the buffer's spare capacity, or a fresh 64 KiB.
// Empty when the buffer is at its limit (an endless head or chunk line).
asio::mutable_buffer ReadRoom(boost::beast::flat_buffer& b) {
  size_t spare = b.capacity() - b.size();
  size_t want = spare >= 4096 ? spare : kBufSize;
  if (b.max_size() - b.size() < want) want = b.max_size() - b.size();
  if (want == 0) return {};
  return b.prepare(want);
}

// Reads until the parser has a complete head (1xx interim heads skipped:
// the parser is made anew for each). gotBytes is set once any byte arrived.
asio::awaitable<Error> ReadHead(UpstreamConn& c, std::unique_ptr<Parser>& parser, bool head, Millis timeout,
                                size_t maxHeaderBytes, bool& gotBytes, bool* retryable = nullptr,
                                size_t readCap = 0) {
  int interim = 0;
  auto fresh = [&] {
    parser = std::make_unique<Parser>();
    // The connection's buffer holds the whole head: the limit stays below its size.
    parser->header_limit(uint32_t(std::min<size_t>(maxHeaderBytes, c.buf.max_size() - kBufSize)));
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
  };
  fresh();
  auto& buf = c.buf;
  for (;;) {
    if (buf.size() > 0) {
      boost::beast::error_code ec;
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) {
        co_return Error("upstream answer: malformed head: " + ec.message());
      }
      if (!ec && parser->is_header_done()) {
        int status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) co_return Error();
        if (++interim > 5) co_return Error("upstream answer: more than 5 interim responses");
        fresh();
        continue;
      }
    }
    auto room = ReadRoom(buf);
    if (room.size() == 0) co_return Error("upstream answer: head larger than the limit");
    size_t want = readCap > 0 ? std::min(readCap, room.size()) : room.size();
    IoResult r = co_await c.ReadSome(static_cast<char*>(room.data()), want, timeout);
    buf.commit(r.n);
    if (r.n > 0) gotBytes = true;
    if (r.ec && r.n == 0) {
      // A connection that fails before any byte of the answer (typically a
      // pooled one the server had just closed) may be retried.
      if (retryable) *retryable = !gotBytes && !r.timedOut;
      if (!r.timedOut && !gotBytes && (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated)) {
        co_return ErrClosedBeforeAnswer();
      }
      co_return c.OpError("read", r);
    }
  }
}

class Response final : public ClientResponse, private io::RawSource {
 public:
  enum class Mode { kNone, kLength, kChunked, kToEOF };

  Response(std::unique_ptr<UpstreamConn> c, std::unique_ptr<Parser> p, std::shared_ptr<Pool> pool, std::string key,
           Millis timeout)
      : conn_(std::move(c)), parser_(std::move(p)), pool_(std::move(pool)), key_(std::move(key)), timeout_(timeout) {}
  ~Response() override { Close(); }

  void Init(bool headRequest) {
    auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    protoMajor = int(msg.version() / 10);
    protoMinor = int(msg.version() % 10);
    header.fields().reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) header.Add(f.name_string(), std::string(f.value()));
    keepAlive_ = msg.keep_alive() && status != 101;
    auto cl = parser_->content_length();
    if (parser_->is_done()) {
      mode_ = Mode::kNone;
      if (headRequest && cl) contentLength = *cl;
      else contentLength = 0;
      done_ = true;
    } else if (parser_->chunked()) {
      mode_ = Mode::kChunked;
      parser_->eager(true);
    } else if (cl) {
      mode_ = Mode::kLength;
      contentLength = *cl;
      left_ = *cl;
      parser_.reset();  // the head is all the parser was needed for
    } else {
      mode_ = Mode::kToEOF;
      keepAlive_ = false;
      parser_.reset();
    }
    if (done_ && !keepAlive_) {
      // Nothing more will be read: let the connection go now.
      Close();
    }
  }

  // Hands the caller the framing's own reader, so a read costs one
  // coroutine frame less.
  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (done_) return Settled({0, io::Eof()});
    if (err_) return Settled({0, err_});
    if (!conn_) return Settled({0, Error("upstream answer: body read after it was closed")});
    if (n == 0) return Settled({});
    switch (mode_) {
      case Mode::kNone:
        break;
      case Mode::kLength:
        return ReadLength(p, n);
      case Mode::kToEOF:
        return ReadToEOF(p, n);
      case Mode::kChunked:
        return ReadChunked(p, n);
    }
    return Settled({0, io::Eof()});
  }

  bool Ready() const override { return done_ || err_ || !conn_ || conn_->buf.size() > 0; }

  // Only a length-framed body on a plain connection, once the bytes that
  // came with the head are handed out, can be taken straight from the socket.
  io::RawSource* Raw() override {
    if (mode_ != Mode::kLength || done_ || err_ || !conn_ || conn_->tls() || conn_->buf.size() > 0) return nullptr;
    return this;
  }

  void Cancel() override {
    keepAlive_ = false;
    if (conn_) conn_->Interrupt();
  }

  void Close() override {
    if (!conn_) return;
    std::unique_ptr<UpstreamConn> c = std::move(conn_);
    parser_.reset();
    if (done_ && keepAlive_ && c->buf.size() == 0 && pool_) {
      pool_->Put(key_, std::move(c));
    } else if (!done_) {
      c->Close(true);  // body left unread: reset, so the upstream stops sending
    }
    // Otherwise c closes as it goes out of scope.
  }

 private:
  io::ReadResult Fail(Error e) {
    err_ = std::move(e);
    if (conn_) conn_->Close(true);
    return {0, err_};
  }

  static asio::awaitable<io::ReadResult> Settled(io::ReadResult r) { co_return r; }

  int fd() const override { return conn_->RawHandle(); }
  uint64_t left() const override { return left_; }
  asio::awaitable<Error> WaitReadable() override {
    if (err_) co_return err_;
    IoResult r = co_await conn_->WaitReadable(timeout_);
    if (r.ec) co_return Fail(conn_->OpError("read", r)).err;
    co_return Error();
  }
  void Consumed(size_t n) override {
    left_ -= std::min<uint64_t>(n, left_);
    if (left_ == 0) done_ = true;
    bodyBytesRead_ += n;
  }
  Error Broken(int errnum) override {
    if (err_) return err_;
    IoResult r;
    r.ec = errnum ? error_code(errnum, boost::system::system_category()) : error_code(asio::error::eof);
    return Fail(conn_->OpError("read", r)).err;
  }

  // Bytes that came with the head are handed out first.
  size_t TakeBuffered(char* p, size_t n) {
    auto& buf = conn_->buf;
    size_t k = std::min(n, buf.size());
    std::memcpy(p, buf.data().data(), k);
    buf.consume(k);
    return k;
  }

  asio::awaitable<io::ReadResult> ReadLength(char* p, size_t n) {
    n = size_t(std::min<uint64_t>(n, left_));
    size_t k = conn_->buf.size() > 0 ? TakeBuffered(p, n) : 0;
    if (k == 0) {
      IoResult r = co_await conn_->ReadSome(p, n, timeout_);
      if (r.ec && r.n == 0) co_return Fail(conn_->OpError("read", r));
      k = r.n;
    }
    left_ -= k;
    if (left_ == 0) done_ = true;
    bodyBytesRead_ += k;
    co_return io::ReadResult{k, {}};
  }

  asio::awaitable<io::ReadResult> ReadToEOF(char* p, size_t n) {
    if (conn_->buf.size() > 0) {
      size_t k = TakeBuffered(p, n);
      bodyBytesRead_ += k;
      co_return io::ReadResult{k, {}};
    }
    IoResult r = co_await conn_->ReadSome(p, n, timeout_);
    bodyBytesRead_ += r.n;
    if (r.n > 0) co_return io::ReadResult{r.n, {}};
    // The body ends with the connection (a TLS peer may skip close_notify).
    if (!r.timedOut && (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated)) {
      done_ = true;
      co_return io::ReadResult{0, io::Eof()};
    }
    co_return Fail(conn_->OpError("read", r));
  }

  asio::awaitable<io::ReadResult> ReadChunked(char* p, size_t n) {
    auto& body = parser_->get().body();
    auto& buf = conn_->buf;
    body.data = p;
    body.size = n;
    for (;;) {
      if (buf.size() > 0) {
        boost::beast::error_code ec;
        size_t used = parser_->put(buf.data(), ec);
        buf.consume(used);
        if (ec == http::error::need_buffer) ec = {};  // the caller's buffer is full
        if (ec && ec != http::error::need_more) {
          co_return Fail(Error("upstream answer: malformed chunked body"));
        }
        if (parser_->is_done()) done_ = true;
        size_t got = n - body.size;
        bodyBytesRead_ += got;
        if (got > 0) co_return io::ReadResult{got, {}};
        if (done_) co_return io::ReadResult{0, io::Eof()};
      }
      auto room = ReadRoom(buf);
      if (room.size() == 0) {
        co_return Fail(Error("upstream answer: malformed chunked body"));
      }
      IoResult r = co_await conn_->ReadSome(static_cast<char*>(room.data()), room.size(), timeout_);
      buf.commit(r.n);
      if (r.ec && r.n == 0) co_return Fail(conn_->OpError("read", r));
    }
  }

  std::unique_ptr<UpstreamConn> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<Pool> pool_;
  std::string key_;
  Millis timeout_;
  Mode mode_ = Mode::kNone;
  uint64_t left_ = 0;
  bool done_ = false;
  bool keepAlive_ = false;
  Error err_;
};

}  // namespace

asio::awaitable<SendResult> Exchange(std::unique_ptr<UpstreamConn>& c, ClientRequest& req, const SendParams& sp,
                                     std::shared_ptr<Pool> pool, std::string key) {
  SendResult res;
  std::string head;
  if (Error err = BuildHead(req, sp, head)) {
    res.err = err;
    co_return res;
  }
  asio::const_buffer hb = asio::buffer(head);
  IoResult w = co_await c->Write(&hb, 1, sp.ioTimeout);
  if (w.ec) {
    res.err = c->OpError("write", w);
    res.retryable = !w.timedOut;
    co_return res;
  }
  if (req.body && req.contentLength != uint64_t(0)) {
    if (Error err = co_await WriteBody(*c, req, sp.ioTimeout, res.bodyStarted)) {
      res.err = err;
      co_return res;
    }
  }
  std::unique_ptr<Parser> parser;
  const bool isHead = req.method == "HEAD";
  Millis headerTimeout = sp.headerTimeout.count() > 0 ? sp.headerTimeout : sp.ioTimeout;
  // A body the caller takes straight from the socket is left there: the
  // head is read in pieces that rarely reach far into it.
  constexpr size_t kHeadPiece = 4096;
  if (Error err = co_await ReadHead(*c, parser, isHead, headerTimeout, sp.maxHeaderBytes, res.gotResponseBytes,
                                    &res.retryable, req.rawBody && !c->tls() ? kHeadPiece : 0)) {
    res.err = err;
    co_return res;
  }
  auto resp = std::make_unique<Response>(std::move(c), std::move(parser), std::move(pool), std::move(key),
                                         sp.ioTimeout);
  resp->Init(isHead);
  res.resp = std::move(resp);
  co_return res;
}

asio::awaitable<Error> ProxyConnect(UpstreamConn& c, const std::string& authority, const std::string& proxyAuth,
                                    Millis timeout, size_t maxHeaderBytes) {
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxyAuth.empty()) head += "Proxy-Authorization: " + proxyAuth + "\r\n";
  head += "\r\n";
  asio::const_buffer hb = asio::buffer(head);
  IoResult w = co_await c.Write(&hb, 1, timeout);
  if (w.ec) co_return c.OpError("write", w);
  std::unique_ptr<Parser> parser;
  bool got = false;
  // The answer to CONNECT has no body even when it declares one.
  if (Error err = co_await ReadHead(c, parser, true, timeout, maxHeaderBytes, got)) co_return err;
  int status = parser->get().result_int();
  if (status / 100 != 2) {
    co_return Error("forward proxy refused the tunnel: " + std::to_string(status) + " " + std::string(parser->get().reason()));
  }
  // The tunnel carries nothing before our TLS handshake.
  if (c.buf.size() > 0) co_return Error("forward proxy sent bytes after its answer");
  co_return Error();
}

}  // namespace hls::net::detail
