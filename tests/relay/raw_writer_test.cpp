// Which player writers take a body moved kernel to kernel: the exchange keeps
// an upstream body raw only when the writer says it can move it, so each
// protocol must say so truly (plain HTTP/1.x with a body to send, and
// nothing else).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "h2_client.h"
#include "h2_server.h"
#include "engine_thread.h"
#include "http_test_util.h"
#include "server/engine.h"

namespace hls::relay {
namespace {

namespace asio = boost::asio;

// An engine whose handler answers with what its writer says.
class Server {
 public:
  explicit Server(const h2test::CertDir* cert) {
    server::Config cfg;
    cfg.Address = "127.0.0.1:0";
    if (cert) {
      cfg.TLSCertFile = cert->cert();
      cfg.TLSKeyFile = cert->key();
    }
    run_.Start(cfg, [](server::Request&, server::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().Set("X-Takes-Raw", w.TakesRaw() ? "yes" : "no");
      co_await w.WriteHead(200);
    });
  }
  int port() const { return run_.port(); }

 private:
  testing::EngineThread run_;
};

// Sends one request over TLS with ALPN "http/1.1" and reads the answer to
// its end (the request asks to close).
std::string OverTls(int port, const std::string& request) {
  std::string got;
  int fd = testing::Connect(port);
  if (fd < 0) return got;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return got;
}

// Sends one request over plain TCP and reads the answer to its end.
std::string OverTcp(int port, const std::string& request) {
  std::string got;
  int fd = testing::Connect(port);
  if (fd < 0) return got;
  if (testing::SendAll(fd, request)) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

TEST(RawWriter, OnlyPlainHttp1WithABodySaysItTakesRawBodies) {
  h2test::CertDir cert;
  ASSERT_TRUE(cert.ok());
  Server plain(nullptr), tls(&cert);
  struct Case {
    const char* name;
    bool overTls;
    std::string request;
    const char* takes;
  };
  const Case cases[] = {
      {"plain GET", false, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "yes"},
      {"plain GET, HTTP/1.0", false, "GET / HTTP/1.0\r\n\r\n", "yes"},
      {"plain HEAD", false, "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "no"},
      {"TLS GET", true, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "no"},
  };
  for (const Case& c : cases) {
    std::string got = c.overTls ? OverTls(tls.port(), c.request) : OverTcp(plain.port(), c.request);
    EXPECT_NE(got.find(std::string("X-Takes-Raw: ") + c.takes + "\r\n"), std::string::npos) << c.name << ": " << got;
  }
  h2test::Client h2(tls.port());
  ASSERT_TRUE(h2.connected());
  int32_t id = h2.Submit("GET", "/");
  ASSERT_TRUE(h2.RunUntil([&] { return h2.Done(id); }));
  EXPECT_EQ(h2.responses[id].Header("x-takes-raw"), "no");
}

}  // namespace
}  // namespace hls::relay
