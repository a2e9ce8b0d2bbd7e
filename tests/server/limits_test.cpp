// What a client can hold of an HTTP/1.1 connection and for how long: players
// that stop reading, request bodies that stop or trickle, malformed chunk
// sizes, connections per address and the descriptor limit. Over a real
// engine on loopback and raw sockets; time-outs are short so that they fire
// quickly, and every check waits on what the handler or the client sees.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_thread.h"
#include "http_test_util.h"
#include "server/engine.h"
#include "server/pace.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using hls::testing::ReadResponse;
using hls::testing::SendAll;

// What the handlers saw.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> writeFailed{0};
  std::atomic<int> readFailed{0};
  std::mutex mu;
  std::string readError;
};

// "/big" writes 64 MiB (more than any socket buffers), "/read" reads the
// body and answers its size, anything else answers "ok".
class Server {
 public:
  explicit Server(const std::function<void(Config&)>& tune = {}) {
    Config cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.Threads = 1;
    if (tune) tune(cfg);
    run_.Start(cfg, [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      ++seen.calls;
      if (req.url.Path == "/big") {
        std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) {
          if (co_await w.Write(chunk)) {
            ++seen.writeFailed;
            co_return;
          }
        }
        co_return;
      }
      if (req.url.Path == "/read") {
        char buf[4096];
        size_t total = 0;
        for (;;) {
          io::ReadResult r = co_await req.body->Read(buf, sizeof buf);
          total += r.n;
          if (r.err.Is(io::Eof())) break;
          if (r.err) {
            std::lock_guard<std::mutex> lock(seen.mu);
            seen.readError = r.err.Text();
            ++seen.readFailed;
            co_return;
          }
        }
        co_await w.Write("read " + std::to_string(total));
        co_return;
      }
      co_await w.Write("ok");
    });
  }
  int port() const { return run_.port(); }
  Seen seen;

 private:
  testing::EngineThread run_;
};

// A connection whose reads give up after a while, so that a server that
// never answers fails the test instead of hanging it.
int Open(int port) { return hls::testing::ConnectWithReadLimit(port, 30); }

// True when the server ends the connection (after whatever it answers),
// false when the read gives up first.
bool Closes(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The pace a request body must keep, as a table of waits.
TEST(BodyPace, AllowanceFollowsTheBytesAndTheTimeWaited) {
  using namespace std::chrono_literals;
  using D = BodyPace::Clock::duration;
  const struct {
    const char* what;
    uint32_t minRate;
    std::vector<std::pair<D, uint64_t>> waits;  // before the allowance is asked
    D want;
  } rows[] = {
      {"a first wait gets the time-out", 100, {}, 10s},
      {"no minimum: every wait gets the time-out", 0, {{9s, 1}, {9s, 1}, {9s, 1}}, 10s},
      {"a trickle uses up the first period", 100, {{4s, 1}, {4s, 1}}, 2s},
      {"a trickle past the first period gets nothing", 100, {{6s, 1}, {6s, 1}}, 0s},
      {"bytes pay for more waiting", 100, {{6s, 1500}, {6s, 100}}, 4s},
      {"never more than the time-out at once", 100, {{1s, 1000000}}, 10s},
  };
  for (const auto& row : rows) {
    BodyPace p(10s, row.minRate);
    for (const auto& [d, n] : row.waits) p.Waited(d, n);
    auto got = std::chrono::duration_cast<std::chrono::milliseconds>(p.Allowance());
    EXPECT_EQ(got, std::chrono::duration_cast<std::chrono::milliseconds>(row.want)) << row.what;
  }
}

// A chunk size that is no hexadecimal number, or one whose body could not be
// counted, is refused before the handler runs.
TEST(Limits, MalformedChunkSizesAreRefusedBeforeTheHandler) {
  Server s;
  const struct {
    const char* size;
    int want;
  } rows[] = {
      {"10000000000000000", 400}, {"-1", 400}, {"0x10", 400}, {"ffffffffffffffff", 400},
      {"8000000000000000", 400},  {"5", 200},
  };
  for (const auto& row : rows) {
    int before = s.seen.calls.load();
    int fd = Open(s.port());
    ASSERT_GE(fd, 0);
    std::string req = "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(row.size) +
                      "\r\nhello\r\n0\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, req));
    auto r = ReadResponse(fd);
    ASSERT_TRUE(r) << row.size;
    EXPECT_EQ(r->status, row.want) << row.size;
    EXPECT_EQ(s.seen.calls.load() - before, row.want == 200 ? 1 : 0) << row.size;
    ::close(fd);
  }
}

// A player that takes no byte of a large answer has its connection cut
// after the send time-out: the handler's write fails.
TEST(Limits, PlayerThatStopsReadingIsCut) {
  Server s([](Config& c) { c.SendTimeout = std::chrono::milliseconds(200); });
  int fd = Open(s.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(WaitFor([&] { return s.seen.writeFailed == 1; }));
  ::close(fd);
  auto r = hls::testing::Get(s.port(), "/next");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// A body that stops, and one that trickles a byte at a time, end: the
// handler's read fails and the connection closes.
TEST(Limits, RequestBodyThatStopsOrTricklesEnds) {
  Server s([](Config& c) {
    c.BodyTimeout = std::chrono::milliseconds(300);
    c.MinBodyRate = 1000;
  });
  for (bool trickle : {false, true}) {
    int before = s.seen.readFailed.load();
    int fd = Open(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\nab"));
    if (trickle) {
      // A byte every 50 ms: each wait is well within the time-out, the
      // average far below the minimum.
      for (int i = 0; i < 198 && s.seen.readFailed == before; ++i) {
        if (!SendAll(fd, "x")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_TRUE(WaitFor([&] { return s.seen.readFailed == before + 1; })) << "trickle: " << trickle;
    {
      std::lock_guard<std::mutex> lock(s.seen.mu);
      EXPECT_EQ(s.seen.readError, "read: the request body came too slowly");
    }
    EXPECT_TRUE(Closes(fd)) << "trickle: " << trickle;
    ::close(fd);
  }
}

// With a cap per address, a connection past it is closed at once; once one
// closes, a new one is served.
TEST(Limits, ConnectionsPerAddressAreCapped) {
  Server s([](Config& c) { c.MaxConnsPerAddress = 2; });
  int held[2];
  for (int& fd : held) {
    fd = Open(s.port());
    ASSERT_TRUE(SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadResponse(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  int extra = Open(s.port());
  ASSERT_TRUE(SendAll(extra, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(ReadResponse(extra));
  ::close(extra);
  ::close(held[0]);
  // The server learns of the close on its own time: try until it has.
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    auto r = hls::testing::Get(s.port(), "/c");
    served = r && r->body == "ok";
  }
  EXPECT_TRUE(served);
  ::close(held[1]);
}

// At the descriptor limit a waiting connection is still answered, 503,
// instead of waiting in the backlog; below it again, requests are served.
// Disabled: the limit is the process's, and this process holds the server,
// its threads and the client at once. A descriptor the server's threads hold
// for a moment (start-up files, the log's first time stamp) when the room
// is measured leaves one more than planned, and the connection is then
// served instead of shed: it failed about one run in five. The same
// behaviour is checked against the relay's own process, with a margin of
// connections, by the e2e hostile group descriptor_limit.
TEST(Limits, DISABLED_AtTheDescriptorLimitConnectionsAreAnswered503) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers probe memory through a pipe: without a descriptor to
  // spare they report faults that are not there.
  GTEST_SKIP() << "not run under the address sanitizer";
#endif
  Server s;
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for exactly one more descriptor: the client's socket.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int fd = Open(s.port());
  std::optional<hls::testing::HttpResponse> r;
  if (fd >= 0) r = ReadResponse(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Get("Retry-After"), "1");
  ::close(fd);
  auto next = hls::testing::Get(s.port(), "/after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace hls::server
