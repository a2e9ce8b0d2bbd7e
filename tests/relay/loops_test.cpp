// The relay on several event loops, stopped while exchanges are in flight on
// every loop: slow upstream bodies relayed to HTTP/1.1 and HTTP/2 players
// spread over the loops, idle upstream connections pooled on each loop.
// Stopping must end all of it without touching freed memory (this test is
// meant for the sanitizer builds too), and a relay started afterwards in the
// same process must never be handed a pooled connection of the loops that
// are gone.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.h"
#include "h2_server.h"
#include "http_test_util.h"
#include "relay/server.h"
#include "relay_fixture.h"
#include "web/context.h"

namespace hls::relay {
namespace {

namespace asio = boost::asio;
using hls::testing::SeenRequest;
using hls::testing::SendAll;
using hls::testing::Upstream;

// A blocking HTTP/1.1 player over TLS (ALPN "http/1.1").
class TlsPlayer {
 public:
  explicit TlsPlayer(int port) {
    fd_ = hls::testing::ConnectWithReadLimit(port, 10);
    if (fd_ < 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd_);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    ssl_ = ssl;
  }
  ~TlsPlayer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ssl_ != nullptr; }
  bool Send(const std::string& s) { return ok() && SSL_write(ssl_, s.data(), int(s.size())) == int(s.size()); }
  // Reads until got holds `until` (or the connection ends); false on the end.
  bool ReadUntil(std::string_view until) {
    char buf[16384];
    while (got.find(until) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return true;
  }
  // Reads until the relay closes the connection; false if it stays open.
  bool ReadToEnd() {
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;
      int e = SSL_get_error(ssl_, n);
      // A time-out shows as a system error with EAGAIN: still open.
      if (e == SSL_ERROR_SYSCALL) return errno != EAGAIN && errno != EWOULDBLOCK;
      return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL;
    }
  }
  std::string got;

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Counts the slow exchanges in flight and the threads they run on.
struct Probe {
  std::mutex mu;
  std::map<std::thread::id, int> perThread;
  int inFlight = 0;
  void Enter() {
    std::lock_guard lk(mu);
    ++perThread[std::this_thread::get_id()];
    ++inFlight;
  }
  void Leave() {
    std::lock_guard lk(mu);
    --inFlight;
  }
  std::pair<int, size_t> Seen() {
    std::lock_guard lk(mu);
    return {inFlight, perThread.size()};
  }
};

// The relay over TLS (HTTP/1.1 and h2) on a given number of event loops.
class TlsRelay {
 public:
  TlsRelay(const h2test::CertDir& cert, int loops, std::shared_ptr<Probe> probe) {
    Options o = testing::RelayServer::DefaultOptions();
    o.config.RoutePrefix = NormalizeRoutePrefix(o.config.RoutePrefix);
    ApplyAdFilterFlags(o);
    o.port = 0;
    o.certFile = cert.cert();
    o.keyFile = cert.key();
    app_.Pre([probe](web::HandlerFunc next) -> web::HandlerFunc {
      return [probe, next](web::Context& c) -> asio::awaitable<Error> {
        if (c.Request().URI().find("slow") == std::string::npos) co_return co_await next(c);
        struct Leave {
          Probe& p;
          ~Leave() { p.Leave(); }
        } leave{*probe};
        probe->Enter();
        co_return co_await next(c);
      };
    });
    engine_ = Setup(app_, o);
    engine_->config().Address = "127.0.0.1:0";
    engine_->config().Threads = loops;
    thread_ = std::thread([this] { runErr_ = app_.Run(*engine_); });
    port_ = engine_->WaitListening();
  }
  // Tests that care check Stop() themselves.
  ~TlsRelay() { (void)Stop(); }
  // Stops the engine from this thread and waits for serving to end.
  Error Stop() {
    if (thread_.joinable()) {
      engine_->Stop();
      thread_.join();
    }
    return runErr_;
  }
  int port() const { return port_; }

 private:
  web::Application app_;
  std::unique_ptr<server::Engine> engine_;
  std::thread thread_;
  Error runErr_;
  int port_ = 0;
};

constexpr int kLoops = 3;
const std::string kFast(3000, 'f');

TEST(RelayLoops, StopWithExchangesInFlightOnEveryLoop) {
  h2test::CertDir cert;
  if (!cert.ok()) GTEST_SKIP() << "openssl CLI could not make a certificate";
  Upstream up;
  up.Serve("/fast.ts", 200, {{"Content-Type", "video/mp2t"}}, kFast);
  auto upstreamDone = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/slow.ts", [upstreamDone](int fd, const SeenRequest&) {
    // A body far longer than the test, sent a piece at a time until the
    // relay goes away.
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000000000\r\n\r\n"))
      return false;
    const std::string piece(16384, 's');
    for (int i = 0; i < 3000 && !*upstreamDone; ++i) {
      if (!SendAll(fd, piece)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
  auto probe = std::make_shared<Probe>();
  auto relay = std::make_unique<TlsRelay>(cert, kLoops, probe);
  ASSERT_GT(relay->port(), 0);
  const std::string prefix = "/zelvo/proxy/" + up.base();
  auto request = [&](const std::string& path) {
    return "GET " + prefix + path + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  };

  // Connections go to the loops in turn: two rounds of players that each
  // finish a short body leave idle upstream connections pooled on every
  // loop, and the players stay connected.
  std::vector<std::unique_ptr<TlsPlayer>> idlePlayers;
  for (int i = 0; i < 2 * kLoops; ++i) {
    auto p = std::make_unique<TlsPlayer>(relay->port());
    ASSERT_TRUE(p->ok());
    ASSERT_TRUE(p->Send(request("/fast.ts")));
    ASSERT_TRUE(p->ReadUntil(kFast));
    idlePlayers.push_back(std::move(p));
  }

  // Then slow bodies on every loop: HTTP/1.1 players, and HTTP/2 players
  // with two streams each.
  std::vector<std::unique_ptr<TlsPlayer>> slowPlayers;
  for (int i = 0; i < 2 * kLoops; ++i) {
    auto p = std::make_unique<TlsPlayer>(relay->port());
    ASSERT_TRUE(p->ok());
    ASSERT_TRUE(p->Send(request("/slow.ts")));
    ASSERT_TRUE(p->ReadUntil("sss"));
    slowPlayers.push_back(std::move(p));
  }
  std::vector<std::unique_ptr<h2test::Client>> h2Players;
  for (int i = 0; i < kLoops; ++i) {
    auto c = std::make_unique<h2test::Client>(relay->port());
    ASSERT_TRUE(c->connected());
    int32_t a = c->Submit("GET", prefix + "/slow.ts");
    int32_t b = c->Submit("GET", prefix + "/slow.ts?second");
    ASSERT_TRUE(c->RunUntil([&] { return !c->responses[a].body.empty() && !c->responses[b].body.empty(); }));
    EXPECT_EQ(c->responses[a].status, 200);
    h2Players.push_back(std::move(c));
  }
  const int slow = 2 * kLoops + 2 * kLoops;
  auto [inFlight, threads] = probe->Seen();
  EXPECT_EQ(inFlight, slow);
  EXPECT_EQ(threads, size_t(kLoops)) << "slow exchanges did not reach every loop";

  EXPECT_FALSE(relay->Stop()) << "serving ended with an error";
  EXPECT_EQ(probe->Seen().first, 0) << "exchanges left behind after the stop";
  for (auto& p : slowPlayers) EXPECT_TRUE(p->ReadToEnd());
  for (auto& p : idlePlayers) EXPECT_TRUE(p->ReadToEnd());
  relay.reset();
  *upstreamDone = true;

  // The same process serves again: the upstream pool must dial afresh for
  // the new loops (a connection of a loop that is gone would be a use of
  // freed memory), and pool for them as before.
  testing::RelayServer again;
  for (int i = 0; i < 4 * kLoops; ++i) {
    auto r = testing::Get(again.port(), "/zelvo/proxy/" + up.base() + "/fast.ts");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kFast);
  }
}

}  // namespace
}  // namespace hls::relay
