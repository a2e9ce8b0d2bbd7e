/*
 * Plays the far end of HTTP connections on the loopback address and drives coroutine tests against
 * it. An accept loop spawns one coroutine per connection, which does the TLS handshake if there is
 * one, hands the stream to the test's handler and closes the socket. Reading a line can take in
 * more than the line, so the surplus waits in the stream's buffer, and every later read must drain
 * that buffer before it touches the socket. Nothing moves until the io_context runs, which is the
 * job of the coroutine runner; it also turns exceptions into test failures.
 */
#include "transport_test_util.h"

#include <dirent.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tt {
namespace {

// Makes each operation return its error code as a value instead of throwing, so a broken
// connection ends in an ordinary false, 0 or nullopt.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) { return hls::net::EqualFold(a, b); }

}  // namespace

// Hands out buffered bytes first: ReadLine may have read the start of a body along with the last
// header, and going to the socket at once would lose or reorder those bytes. The TLS stream, when
// set, must be used in place of the raw socket.
asio::awaitable<size_t> Stream::ReadSome(char* p, size_t n) {
  if (!in.empty()) {
    size_t k = std::min(n, in.size());
    std::memcpy(p, in.data(), k);
    in.erase(0, k);
    co_return k;
  }
  boost::system::error_code ec;
  size_t got = 0;
  if (tls) {
    std::tie(ec, got) = co_await tls->async_read_some(asio::buffer(p, n), kTuple);
  } else {
    std::tie(ec, got) = co_await sock.async_read_some(asio::buffer(p, n), kTuple);
  }
  co_return ec ? 0 : got;
}

// Appends to out and keeps what did arrive. With 3 bytes already in out and n = 10, a peer that
// closes after 4 more leaves out at 7 bytes and the result false.
asio::awaitable<bool> Stream::ReadExact(std::string& out, size_t n) {
  size_t old = out.size();
  out.resize(old + n);
  size_t have = 0;
  while (have < n) {
    size_t k = co_await ReadSome(out.data() + old + have, n - have);
    if (k == 0) {
      out.resize(old + have);
      co_return false;
    }
    have += k;
  }
  co_return true;
}

// async_write goes on until all of data is sent or an error occurs. The bytes are not copied, so
// they must stay alive until the await is over.
asio::awaitable<bool> Stream::Write(std::string_view data) {
  boost::system::error_code ec;
  if (tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(data), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer(data), kTuple);
  }
  co_return !ec;
}

// A linger time of zero makes close drop unsent data and send RST. This acts on the TCP socket
// below any TLS layer, so the peer gets no TLS closing message either.
void Stream::Reset() {
  boost::system::error_code ig;
  sock.set_option(asio::socket_base::linger(true, 0), ig);
  sock.close(ig);
}

std::string Request::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

int Request::Count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) ++n;
  return n;
}

namespace {

// Reads a line ending in CRLF (CRLF removed) into line.
asio::awaitable<bool> ReadLine(Stream& s, std::string& line) {
  // Searches the whole buffer again after each read, so a CR at the end of one read and its LF at
  // the start of the next are still found as a pair.
  for (;;) {
    size_t pos = s.in.find("\r\n");
    if (pos != std::string::npos) {
      line = s.in.substr(0, pos);
      s.in.erase(0, pos + 2);
      co_return true;
    }
    // Gives up on a line that is still unfinished with more than 1 MiB buffered, which bounds
    // memory when the peer never sends a CRLF.
    if (s.in.size() > (1 << 20)) co_return false;
    char buf[16384];
    size_t k;
    boost::system::error_code ec;
    if (s.tls) {
      std::tie(ec, k) = co_await s.tls->async_read_some(asio::buffer(buf), kTuple);
    } else {
      std::tie(ec, k) = co_await s.sock.async_read_some(asio::buffer(buf), kTuple);
    }
    if (ec || k == 0) co_return false;
    s.in.append(buf, k);
  }
}

}  // namespace

// Takes just one request from the stream. Bytes after it stay in s.in, so a handler can call this
// again on the same connection, even when the client sent two requests at once.
asio::awaitable<std::optional<Request>> ReadRequest(Stream& s) {
  Request r;
  std::string line;
  if (!co_await ReadLine(s, line)) co_return std::nullopt;
  // Splits at the first and the last space, so a target with spaces survives: "GET /a b HTTP/1.1"
  // gives the target "/a b". If both searches find the same space, a part is missing and the line
  // is refused.
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || a == b) co_return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  r.version = line.substr(b + 1);
  for (;;) {
    if (!co_await ReadLine(s, line)) co_return std::nullopt;
    if (line.empty()) break;
    // Only the first colon separates: "Host: a:80" becomes "Host" and "a:80".
    size_t colon = line.find(':');
    if (colon == std::string::npos) co_return std::nullopt;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  // Chunked framing is checked first, so a Content-Length sent next to it is ignored. With neither
  // header the body is empty, and nothing more is read.
  if (EqualFold(r.Get("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      if (!co_await ReadLine(s, line)) co_return std::nullopt;
      // The size is hexadecimal and strtoul stops at the first other character, so "1a;x=y" gives
      // 26 and the chunk extension is skipped.
      size_t n = std::strtoul(line.c_str(), nullptr, 16);
      if (n == 0) {
        // Trailers end with an empty line.
        do {
          if (!co_await ReadLine(s, line)) co_return std::nullopt;
        } while (!line.empty());
        break;
      }
      if (!co_await s.ReadExact(r.body, n)) co_return std::nullopt;
      // The CRLF after the chunk data has to follow at once; any other text here means that the
      // size and the data disagree.
      if (!co_await ReadLine(s, line) || !line.empty()) co_return std::nullopt;
    }
  } else if (std::string cl = r.Get("Content-Length"); !cl.empty()) {
    if (!co_await s.ReadExact(r.body, std::stoul(cl))) co_return std::nullopt;
  }
  co_return r;
}

// extraHeaders goes in unchanged, so each header in it must bring its own CRLF. The reason phrase
// is the word "Status" for every code.
std::string Response(std::string_view body, std::string_view extraHeaders, int status) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n";
  s += extraHeaders;
  s += "\r\n";
  s += body;
  return s;
}

// Port 0 lets the system choose. The acceptor listens as soon as it is constructed, so port() is
// valid and clients can connect before ioc runs the accept loop.
Server::Server(asio::io_context& ioc, Handler h, ssl::context* tls)
    : ioc_(ioc), handler_(std::move(h)), tls_(tls), acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, Accept(), [](std::exception_ptr) {});
}

Server::~Server() { Stop(); }

// Closing the acceptor makes the pending accept finish with an error, which ends the loop.
// Connections already accepted carry on, and a second call does no harm because the error is
// ignored.
void Server::Stop() {
  boost::system::error_code ig;
  acceptor_.close(ig);
}

// https changes only the scheme; whether the server speaks TLS was settled by the context given to
// the constructor. path needs its leading slash.
std::string Server::Url(std::string_view path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

asio::awaitable<void> Server::Accept() {
  // The counters are shared, not reached through this, because a connection's completion handler
  // can run after the server object is gone.
  auto st = st_;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++st->accepted;
    // Counted before the spawn and taken back in the completion handler, which runs whether Serve
    // returns or throws, so live drops to 0 once the last connection has ended.
    ++st->live;
    asio::co_spawn(ioc_, Serve(std::move(sock)), [st](std::exception_ptr e) {
      --st->live;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "test server handler threw: " << x.what();
        }
      }
    });
  }
}

asio::awaitable<void> Server::Serve(tcp::socket s) {
  Stream st(std::move(s));
  if (tls_) {
    // The TLS stream refers to st.sock instead of owning it, so st must not move from here on.
    st.tls = std::make_unique<ssl::stream<tcp::socket&>>(st.sock, *tls_);
    auto [ec] = co_await st.tls->async_handshake(ssl::stream_base::server, kTuple);
    // A failed handshake is not a test failure: the handler is not called, and the socket closes
    // when st is destroyed.
    if (ec) co_return;
  }
  co_await handler_(st);
  // The handler may already have closed the socket through Reset, so an error is ignored.
  boost::system::error_code ig;
  st.sock.close(ig);
}

bool RunAsync(asio::io_context& ioc, std::function<asio::awaitable<void>()> body, int threads) {
  std::exception_ptr failure;
  bool done = false;
  // A context stopped by an earlier call would return from run at once without this.
  ioc.restart();
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // Accept loops of servers keep the context busy, so run would not return by itself when body
    // is done.
    ioc.stop();
  });
  std::vector<std::thread> extra;
  // The calling thread counts as one: threads = 4 starts three more.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  // Join before looking at failure and done, since any of the threads may have written them.
  for (auto& t : extra) t.join();
  if (!done) ADD_FAILURE() << "test coroutine did not finish";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "test coroutine threw: " << x.what();
    }
    return false;
  }
  return done;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

asio::awaitable<bool> WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

asio::awaitable<std::pair<Error, std::string>> ReadBody(ClientResponse& r, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    hls::io::ReadResult rr = co_await r.Read(buf.data(), buf.size());
    // Bytes are kept before the error is looked at, because one read can deliver both. After a
    // failure the caller gets the partial body with the error.
    out.append(buf.data(), rr.n);
    if (rr.err) co_return std::pair{rr.err.Is(hls::io::Eof()) ? Error() : rr.err, out};
    // Would loop for ever on a reader that keeps returning nothing, so this counts as an error.
    if (rr.n == 0) co_return std::pair{Error("Read returned nothing without an error"), out};
  }
}

ClientRequest MakeRequest(const std::string& method, const std::string& url) {
  ClientRequest req;
  req.method = method;
  Error err = hls::net::Parse(url, req.url);
  // A bad URL is recorded as a failure, but the test goes on with the request as it is.
  EXPECT_FALSE(err) << err.Text();
  return req;
}

asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> Get(hls::net::Transport& t,
                                                                      const std::string& url) {
  co_return co_await t.RoundTrip(MakeRequest("GET", url));
}

std::shared_ptr<hls::io::AsyncReader> Source(std::string data, std::vector<size_t> pieces) {
  class Pieces final : public hls::io::AsyncReader {
   public:
    Pieces(std::string d, std::vector<size_t> p) : data_(std::move(d)), pieces_(std::move(p)) {}
    asio::awaitable<hls::io::ReadResult> Read(char* p, size_t n) override {
      // Takes the smallest of the space offered, the next piece and the data left. Ten bytes with
      // pieces {4, 3} come as 4, 3, 3, then the end. pieces must not be empty, and a piece of 0
      // would end the body early.
      size_t k = std::min({n, pieces_[i_++ % pieces_.size()], data_.size() - pos_});
      if (k == 0) co_return hls::io::ReadResult{0, hls::io::Eof()};
      std::memcpy(p, data_.data() + pos_, k);
      pos_ += k;
      co_return hls::io::ReadResult{k, {}};
    }

   private:
    std::string data_;
    std::vector<size_t> pieces_;
    size_t pos_ = 0, i_ = 0;
  };
  return std::make_shared<Pieces>(std::move(data), std::move(pieces));
}

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // A xorshift state of zero stays zero; the + 1 gives seed 0 a start of 1, whose first byte is
  // 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream itself
}

// subjectAltName goes into a shell command unchanged, so it takes the openssl form without spaces,
// such as IP:127.0.0.1. The key is written without a passphrase, which lets ServerContext load it
// unattended.
Cert MakeCert(const std::string& subjectAltName) {
  Cert c;
  char tmpl[] = "/tmp/hls-transport-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    ADD_FAILURE() << "mkdtemp failed";
    return c;
  }
  c.dir = dir;
  c.certFile = c.dir + "/cert.pem";
  c.keyFile = c.dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test"
                    " -addext subjectAltName=" + subjectAltName + " -keyout " + c.keyFile + " -out " + c.certFile +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl failed: " << cmd;
  return c;
}

// The loading calls throw on failure, so files that MakeCert could not write show up here. Server
// keeps a plain pointer to the context, which must therefore outlive it.
std::unique_ptr<ssl::context> ServerContext(const Cert& c) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(c.certFile);
  ctx->use_private_key_file(c.keyFile, ssl::context::pem);
  return ctx;
}

}  // namespace tt
