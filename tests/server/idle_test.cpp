// How long an HTTP/1.1 connection may wait for its next request head: a
// silent connection and a head that stops half-way are closed once the idle
// period is over, while a handler busy for longer than that period is never
// cut and its connection stays usable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_thread.h"
#include "http_test_util.h"
#include "server/engine.h"
#include "server/http1.h"
#include "server/http1_conn.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using hls::testing::ReadResponse;
using hls::testing::SendAll;

constexpr auto kIdle = std::chrono::milliseconds(200);

// "/slow" answers after three idle periods, "/who" with its X-Who field and
// the number of fields it came with, everything else at once.
class Server {
 public:
  explicit Server(std::chrono::milliseconds idle = kIdle) {
    Config cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.IdleTimeout = idle;
    cfg.Threads = 1;  // every connection on one loop: they share its spare request states
    run_.Start(cfg, [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (req.url.Path == "/slow") {
        asio::steady_timer t(co_await asio::this_coro::executor, 3 * kIdle);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (req.url.Path == "/who") {
        co_await w.Write("who " + std::string(req.header.Get("X-Who")) + " " + std::to_string(req.header.size()));
        co_return;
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

// A connection that waits between its requests (here keeping its request
// state, as its loop has room; see the turns below for one that gives it
// back) is served again by the bytes that arrive. Each round lets the connection go
// idle for half the idle period before its next request (the pause only
// makes the wait happen; nothing is timed), so the rounds together last
// longer than one period: the deadline runs per wait. A request that comes
// in two pieces, and two sent together, are served from a parked
// connection too, and once nothing more comes the idle period closes it.
TEST(Idle, ParkedConnectionServesItsNextRequestsThenTimesOut) {
  Server s;
  int fd = Open(s.port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 4; ++round) {
    std::string path = "/r" + std::to_string(round);
    ASSERT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadResponse(fd);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "done " + path);
    std::this_thread::sleep_for(kIdle / 2);
  }
  ASSERT_TRUE(SendAll(fd, "GET /split HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(kIdle / 4);
  ASSERT_TRUE(SendAll(fd, "st: x\r\n\r\n"));
  auto r = ReadResponse(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /split");
  std::this_thread::sleep_for(kIdle / 2);
  ASSERT_TRUE(SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"done /a", "done /b"}) {
    r = ReadResponse(fd);
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(ClosedQuietly(fd));
  ::close(fd);
}

// Connections that wait between their requests give their read buffer and
// request state back to the loop and take some back when bytes arrive,
// waiting either within their coroutine (up to a loop's share) or holding
// only their record: requests taking turns on several kept-alive
// connections see only their own fields, a head longer than the first read
// comes whole, and two requests sent together are both answered. With many
// other connections waiting first (more than a loop lets wait within their
// coroutine, and more than its reactor makes room for at once) the turns
// wait holding only their record.
void TakeTurns(int others);

TEST(Idle, ConnectionsTakingTurnsKeepTheirOwnRequests) {
  for (int others : {0, 300}) {
    SCOPED_TRACE(std::to_string(others) + " other connections waiting");
    TakeTurns(others);
  }
}

void TakeTurns(int others) {
  Server s(std::chrono::seconds(30));
  std::vector<int> waiting;
  for (int i = 0; i < others; ++i) {
    int fd = Open(s.port());
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadResponse(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done /first");
  }
  const std::string pad = "X-Pad: " + std::string(6000, 'p') + "\r\n";
  struct Turn {
    int conn;
    std::string head;    // sent in one piece
    std::string answer;  // the body of each answer, in order
  };
  const Turn turns[] = {
      {0, "GET /who HTTP/1.1\r\nHost: x\r\nX-Who: a\r\nX-A: 1\r\n\r\n", "who a 2"},
      {1, "GET /who HTTP/1.1\r\nHost: x\r\n\r\n", "who  0"},
      {2, "GET /who HTTP/1.1\r\nHost: x\r\n" + pad + "X-Who: c\r\n\r\n", "who c 2"},
      {0, "GET /who HTTP/1.1\r\nHost: x\r\n\r\n", "who  0"},
      {1, "GET /who HTTP/1.1\r\nHost: x\r\n" + pad + "\r\n", "who  1"},
      {2, "GET /who HTTP/1.1\r\nHost: x\r\nX-Who: c2\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
       "who c2 1|done /next"},
      {0, "GET /who HTTP/1.1\r\nHost: x\r\nX-Who: a2\r\n\r\n", "who a2 1"},
  };
  int fds[3];
  for (int& fd : fds) {
    fd = Open(s.port());
    ASSERT_GE(fd, 0);
  }
  for (const Turn& t : turns) {
    ASSERT_TRUE(SendAll(fds[t.conn], t.head));
    std::string got;
    for (size_t i = 0, n = std::count(t.answer.begin(), t.answer.end(), '|') + 1; i < n; ++i) {
      auto r = ReadResponse(fds[t.conn]);
      ASSERT_TRUE(r) << t.head;
      EXPECT_EQ(r->status, 200);
      got += (i ? "|" : "") + r->body;
    }
    EXPECT_EQ(got, t.answer) << "connection " << t.conn;
  }
  for (int fd : fds) ::close(fd);
  for (int fd : waiting) ::close(fd);
}

// What a loop keeps for its waiting connections stays within its bounds
// whatever the number of loops: no waiting connection holds a request
// state (the loop's states are its spares and the one serving), the
// spares stay within kSparePerLoop, and the waits kept within a coroutine
// reach the loop's share of kKeptWaits and never pass it. "/counts" reports
// its loop's figures; connections are dealt to the loops in turn, so as
// many of them in a row ask every loop once.
TEST(Idle, WaitingConnectionsHoldNoStateAndKeptWaitsStayWithinTheirShare) {
  constexpr int kWaiting = 300;
  for (int loops : {1, 3}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    Config cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.IdleTimeout = std::chrono::seconds(30);
    cfg.Threads = loops;
    testing::EngineThread run;
    run.Start(cfg, [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (req.url.Path == "/counts") {
        co_await w.Write(std::to_string(h1::LoopKeptWaits()) + " " + std::to_string(h1::LoopSpareStates()) + " " +
                         std::to_string(h1::LoopRequestStates()));
        co_return;
      }
      co_await w.Write("done");
    });
    std::vector<int> fds;
    auto ask = [&](const std::string& path) -> std::string {
      int fd = Open(run.port());
      if (fd < 0) return "no connection";
      fds.push_back(fd);
      if (!SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "not sent";
      auto r = ReadResponse(fd);
      return r ? r->body : "no answer";
    };
    for (int i = 0; i < kWaiting; ++i) ASSERT_EQ(ask("/first"), "done");
    const size_t share = std::max<size_t>(1, kKeptWaits / size_t(loops));
    size_t keptInAll = 0;
    for (int i = 0; i < loops; ++i) {
      std::string counts = ask("/counts");
      size_t kept = 0, spares = 0, states = 0;
      ASSERT_EQ(std::sscanf(counts.c_str(), "%zu %zu %zu", &kept, &spares, &states), 3) << counts;
      const size_t waitingHere = size_t(kWaiting / loops);
      EXPECT_EQ(kept, std::min(waitingHere, share)) << counts;
      EXPECT_LE(spares, h1::kSparePerLoop) << counts;
      EXPECT_EQ(states, spares + 1) << counts;  // the one answering "/counts"
      keptInAll += kept;
    }
    EXPECT_LE(keptInAll, kKeptWaits);
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
}  // namespace hls::server
