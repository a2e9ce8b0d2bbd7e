// TLS upstreams and forward proxies (absolute-form and CONNECT tunnels).

#include <gtest/gtest.h>

#include <filesystem>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport_test_util.h"

namespace tt {
namespace {

using namespace std::chrono_literals;
using hls::net::MakeTransport;
using hls::net::ProxySettings;
using hls::net::TransportOptions;
using Awaitable = asio::awaitable<void>;
// Awaits made with this token yield the error code as a tuple element instead of throwing, so an
// ordinary end of stream can be handled with a plain if.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The certificates are made once and shared by all tests of the suite, while each test gets its
// own io_context. As a fixture member, ioc outlives the servers and transports that are locals of
// a test body.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new Cert(MakeCert("IP:127.0.0.1,DNS:localhost"));
    other_ = new Cert(MakeCert("DNS:other.example"));
  }
  static void TearDownTestSuite() {
    for (Cert* c : {good_, other_}) {
      std::error_code ec;
      // The error_code overload reports a failed removal through ec instead of throwing, so the
      // certificate is still deleted and the loop goes on.
      if (!c->dir.empty()) std::filesystem::remove_all(c->dir, ec);
      delete c;
    }
  }

  // Overwrites these two options whatever the caller put in o. With the environment ignored, proxy
  // variables on the test machine cannot divert requests.
  std::unique_ptr<hls::net::Transport> NewTransport(const std::string& caFile, TransportOptions o = {}) {
    o.proxyFromEnvironment = false;
    o.caFile = caFile;
    return MakeTransport(std::move(o));
  }

  // Answers requests on one connection until no further request arrives or a write fails, which is
  // what lets tests count reused connections. The body is held in the closure, not in the
  // coroutine frame, so the handler must outlive the coroutines it starts.
  static Server::Handler Serve(std::string body) {
    return [body](Stream& s) -> Awaitable {
      while (auto req = co_await ReadRequest(s)) {
        if (!co_await s.Write(Response(body, "X-Target: " + req->target + "\r\n"))) break;
      }
    };
  }

  static Cert* good_;
  static Cert* other_;
  asio::io_context ioc;
};

Cert* TlsTest::good_ = nullptr;
Cert* TlsTest::other_ = nullptr;

TEST_F(TlsTest, UntrustedCertificateFailsVerification) {
  auto ctx = ServerContext(*good_);
  Server server(ioc, Serve("secret"), ctx.get());
  // No CA file is given, so nothing vouches for the server's certificate and the request must end
  // without a response.
  auto t = NewTransport("");
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/", true));
    EXPECT_EQ(err.Text(), "TLS: upstream certificate refused: certificate signed by an unknown authority");
    EXPECT_EQ(resp, nullptr);
  });
}

// Records the server name (SNI) of each handshake, "-" when none was sent.
int RecordServerName(SSL* ssl, int*, void* arg) {
  // The result is null when the client sent no name; the "-" keeps one entry per handshake even
  // then.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<std::vector<std::string>*>(arg)->push_back(name ? name : "-");
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(TlsTest, TrustedCertificateServesAndKeepsTheConnection) {
  auto ctx = ServerContext(*good_);
  std::vector<std::string> serverNames;
  SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), RecordServerName);
  // OpenSSL keeps only the pointer, so serverNames has to outlive the server's handshakes. A
  // request on a reused connection adds no entry: three requests over two connections leave two.
  SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), &serverNames);
  // 1 MiB takes at least 64 TLS records of at most 16 KiB each, so the body has to be put together
  // from many reads.
  const std::string body = Bytes(1 << 20, 11);
  Server server(ioc, Serve(body), ctx.get());
  auto t = NewTransport(good_->certFile);
  RunAsync(ioc, [&]() -> Awaitable {
    for (const std::string host : {"127.0.0.1", "127.0.0.1", "localhost"}) {
      auto [err, resp] = co_await Get(*t, "https://" + host + ":" + std::to_string(server.port()) + "/seg.ts");
      EXPECT_FALSE(err) << host << ": " << err.Text();
      if (!resp) co_return;
      EXPECT_EQ(resp->header.Get("X-Target"), "/seg.ts");
      // The body is read to its end before the next request, since a connection with unread body
      // bytes could not be reused.
      auto [rerr, got] = co_await ReadBody(*resp);
      EXPECT_FALSE(rerr) << rerr.Text();
      EXPECT_TRUE(got == body);
    }
    // The two requests to 127.0.0.1 shared a connection; localhost is
    // another pool key.
    EXPECT_EQ(server.accepted(), 2);
  });
  // A name is sent for host names only, never for addresses.
  EXPECT_EQ(serverNames, (std::vector<std::string>{"-", "localhost"}));
}

TEST_F(TlsTest, CertificateForAnotherNameFailsVerification) {
  auto ctx = ServerContext(*other_);
  Server server(ioc, Serve("x"), ctx.get());
  // The server's own certificate is trusted here, which leaves the name as the only ground for
  // refusal.
  auto t = NewTransport(other_->certFile);
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/", true));
    EXPECT_EQ(err.Text(),
              "TLS: upstream certificate refused: certificate is for other.example, not 127.0.0.1");
  });
}

TEST_F(TlsTest, SilentServerRunsIntoTheHandshakeTimeout) {
  // No TLS context is passed, so the server swallows the client's handshake bytes and never
  // replies. The loop ends when the client closes.
  Server server(ioc, [](Stream& s) -> Awaitable {
    char b[4096];
    while (co_await s.ReadSome(b, sizeof b) > 0) {
    }
  });
  TransportOptions o;
  o.tlsHandshakeTimeout = 200ms;
  auto t = NewTransport(good_->certFile, o);
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/", true));
    EXPECT_EQ(err.Text(), "TLS handshake timed out");
    // The timeout must also close the socket. The server notices that a little later, hence the
    // wait.
    EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
  });
}

// Copies from one socket to the other until end of stream, then passes the
// end on.
Awaitable Pipe(tcp::socket& from, tcp::socket& to, std::shared_ptr<std::atomic<int>> done) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    // The whole chunk is written before the next read, so buf can be reused and a slow receiver
    // slows the sender.
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ig;
  // Only the sending side is closed, so the opposite direction can still finish. The error is
  // ignored because the peer may already be gone.
  to.shutdown(tcp::socket::shutdown_send, ig);
  // Counted last, after this coroutine's final use of either socket.
  ++*done;
}

// A forward proxy: CONNECT opens a tunnel to the named address (when
// allowed); any other request is answered by the proxy itself.
struct Proxy {
  explicit Proxy(asio::io_context& ioc, bool allowConnect = true)
      : server(ioc, [this, &ioc, allowConnect](Stream& s) -> Awaitable {
          while (auto req = co_await ReadRequest(s)) {
            // Recorded before any decision, so refused tunnels are seen as well.
            seen.push_back(*req);
            if (req->method != "CONNECT") {
              if (!co_await s.Write(Response("via proxy"))) co_return;
              continue;
            }
            if (!allowConnect) {
              co_await s.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
              co_return;
            }
            tcp::socket up(ioc);
            size_t colon = req->target.rfind(':');
            tcp::endpoint ep(asio::ip::make_address(req->target.substr(0, colon)),
                             uint16_t(std::stoi(req->target.substr(colon + 1))));
            auto [ec] = co_await up.async_connect(ep, kTuple);
            if (ec) {
              co_await s.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
              co_return;
            }
            co_await s.Write("HTTP/1.1 200 Connection established\r\n\r\n");
            auto done = std::make_shared<std::atomic<int>>(0);
            // The spawned direction holds references to up and s.sock, and up lives in this
            // coroutine's frame. That is why the handler waits for a count of 2, one from each
            // Pipe, before it returns.
            asio::co_spawn(ioc, Pipe(up, s.sock, done), [](std::exception_ptr) {});
            co_await Pipe(s.sock, up, done);
            co_await WaitFor([done] { return *done == 2; });
            co_return;
          }
        }) {}

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // Declared before server so that it is built first and destroyed last, as the server's handler
  // appends to it.
  std::vector<Request> seen;
  Server server;
};

TEST_F(TlsTest, PlainRequestsGoThroughAnHttpProxyInAbsoluteForm) {
  Proxy proxy(ioc);
  Server origin(ioc, Serve("direct"));
  TransportOptions o;
  ProxySettings ps;
  ps.httpProxy = "http://user:pw@127.0.0.1:" + std::to_string(proxy.server.port());
  ps.bypassLoopback = false;
  o.proxy = ps;
  auto t = NewTransport("", o);
  // o.proxy holds a copy of ps, so the change takes effect only through the assignment below, and
  // t keeps its settings without the exclusion.
  ps.noProxy = "127.0.0.1:" + std::to_string(origin.port());
  o.proxy = ps;
  auto t2 = NewTransport("", o);
  RunAsync(ioc, [&]() -> Awaitable {
    // Neither address has to exist: the proxy answers plain requests itself and connects nowhere.
    for (const char* url : {"http://127.0.0.1:9/a.m3u8?x=1", "http://example.test/b.ts"}) {
      auto [err, resp] = co_await Get(*t, url);
      EXPECT_FALSE(err) << err.Text();
      if (resp) {
        EXPECT_EQ((co_await ReadBody(*resp)).second, "via proxy");
      }
    }
    // Both went over one connection to the proxy.
    EXPECT_EQ(proxy.server.accepted(), 1);
    // Excluded by noProxy: straight to the origin.
    auto [err, resp] = co_await Get(*t2, origin.Url("/c"));
    EXPECT_FALSE(err) << err.Text();
    if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "direct");
    }
  });
  // Two, not three, because the request through t2 bypassed the proxy. An ASSERT, since the lines
  // below index into seen.
  ASSERT_EQ(proxy.seen.size(), 2u);
  EXPECT_EQ(proxy.seen[0].method, "GET");
  EXPECT_EQ(proxy.seen[0].target, "http://127.0.0.1:9/a.m3u8?x=1");
  EXPECT_EQ(proxy.seen[0].Get("Host"), "127.0.0.1:9");
  EXPECT_EQ(proxy.seen[0].Get("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(proxy.seen[1].target, "http://example.test/b.ts");
  EXPECT_EQ(origin.accepted(), 1);
}

TEST_F(TlsTest, HttpsRequestsTunnelThroughConnect) {
  Proxy proxy(ioc);
  auto ctx = ServerContext(*good_);
  // 300 KiB is more than Pipe's 64 KiB buffer, so the tunnel needs at least five reads to carry
  // one body.
  const std::string body = Bytes(300 * 1024, 4);
  Server origin(ioc, Serve(body), ctx.get());
  TransportOptions o;
  ProxySettings ps;
  ps.httpsProxy = proxy.Url();
  ps.bypassLoopback = false;
  o.proxy = ps;
  auto t = NewTransport(good_->certFile, o);
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* path : {"/1.ts", "/2.ts"}) {
      auto [err, resp] = co_await Get(*t, origin.Url(path, true));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      EXPECT_EQ(resp->header.Get("X-Target"), path);
      auto [rerr, got] = co_await ReadBody(*resp);
      EXPECT_FALSE(rerr) << rerr.Text();
      EXPECT_TRUE(got == body);
    }
    EXPECT_EQ(proxy.server.accepted(), 1);
    EXPECT_EQ(origin.accepted(), 1);
  });
  // Only the CONNECT is seen: what follows is encrypted and copied by Pipe without being parsed,
  // and the second request reuses the tunnel.
  ASSERT_EQ(proxy.seen.size(), 1u);
  EXPECT_EQ(proxy.seen[0].method, "CONNECT");
  EXPECT_EQ(proxy.seen[0].target, "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(proxy.seen[0].Get("Host"), proxy.seen[0].target);
}

TEST_F(TlsTest, RefusedTunnelIsAnError) {
  Proxy proxy(ioc, false);
  TransportOptions o;
  ProxySettings ps;
  ps.httpsProxy = proxy.Url();
  ps.bypassLoopback = false;
  o.proxy = ps;
  auto t = NewTransport(good_->certFile, o);
  RunAsync(ioc, [&]() -> Awaitable {
    // Nothing needs to listen on port 9, as the proxy refuses before it tries to connect.
    auto [err, resp] = co_await Get(*t, "https://127.0.0.1:9/x");
    EXPECT_EQ(err.Text(), "forward proxy refused the tunnel: 403 Forbidden");
  });
}

}  // namespace
}  // namespace tt
