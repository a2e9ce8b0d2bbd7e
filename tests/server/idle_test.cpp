// How long an HTTP/1.1 connection may wait for its next request head: a
// silent connection and a head that stops half-way are closed once the idle
// period is over, while a handler busy for longer than that period is never
// cut and its connection stays usable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_thread.h"
#include "http_test_util.h"
#include "server/engine.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using hls::testing::ReadResponse;
using hls::testing::SendAll;

constexpr auto kIdle = std::chrono::milliseconds(200);

// "/slow" answers after three idle periods, everything else at once.
class Server {
 public:
  Server() {
    Config cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.IdleTimeout = kIdle;
    run_.Start(cfg, [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (req.url.Path == "/slow") {
        asio::steady_timer t(co_await asio::this_coro::executor, 3 * kIdle);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await w.Write("done " + req.url.Path);
    });
  }
  int port() const { return run_.port(); }

 private:
  testing::EngineThread run_;
};

// A connection whose reads give up after a while, so that a server that
// never closes fails the test instead of hanging it.
int Open(int port) { return hls::testing::ConnectWithReadLimit(port, 30); }

// True when the server closes the connection without sending anything more.
bool ClosedQuietly(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(Idle, SilentOrHalfSentHeadIsClosed) {
  Server s;
  const std::string cases[] = {"", "GET /a HTTP/1.1\r\nHost: x\r\n"};
  for (const std::string& sent : cases) {
    int fd = Open(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, sent));
    EXPECT_TRUE(ClosedQuietly(fd)) << "sent: " << sent;
    ::close(fd);
  }
}

TEST(Idle, BusyHandlerIsNotCutAndTheConnectionGoesOn) {
  Server s;
  int fd = Open(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = ReadResponse(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done /slow");
  ASSERT_TRUE(SendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = ReadResponse(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /next");
  // Then nothing more comes: the idle period ends the connection.
  EXPECT_TRUE(ClosedQuietly(fd));
  ::close(fd);
}

}  // namespace
}  // namespace hls::server
