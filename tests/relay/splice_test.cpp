// Segment bodies moved socket to socket by the kernel (-splice): what the
// player gets must be what it gets through the copy, byte for byte, with
// the same truncation, cancellation and keep-alive behaviour.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "http_test_util.h"
#include "relay_fixture.h"

namespace hls::testing {
namespace {

relay::Options WithSplice(bool on) {
  relay::Options o = RelayServer::DefaultOptions();
  o.config.SpliceBodies = on;
  // Several loops whatever the machine: each keeps its own spare pipes and
  // pooled connections, and each must give them back.
  o.threads = 4;
  return o;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// Waits (up to 10 s) for the peer of fd to close its side.
bool PeerCloses(int fd) {
  for (int i = 0; i < 100; ++i) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 100) > 0) {
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  return false;
}

// Run with the flag off and on: both must behave the same.
class Splice : public ::testing::TestWithParam<bool> {
 protected:
  Upstream up;
  RelayServer relay{WithSplice(GetParam())};
  int port() const { return relay.port(); }
  std::string Path(const std::string& p) const { return "/zelvo/proxy/" + up.base() + p; }
};

TEST_P(Splice, BodiesArriveWholeOverKeptAliveConnections) {
  struct Case {
    std::string name;
    size_t size;
    bool slow;  // the body dribbles in small pieces after the head
  };
  const std::vector<Case> cases = {
      {"/empty.ts", 0, false},       {"/one.ts", 1, false},          {"/seven.ts", 7, false},
      {"/64k.ts", (64 << 10) + 1, false}, {"/4m.ts", (4 << 20) + 3, false}, {"/slow.ts", 300001, true},
  };
  std::map<std::string, std::string> bodies;
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::string body = RandomBytes(c.size, seed++);
    bodies[c.name] = body;
    if (!c.slow) {
      up.Serve(c.name, 200, {{"Content-Type", "video/mp2t"}}, body);
      continue;
    }
    up.Handle(c.name, [body](int fd, const SeenRequest&) {
      // Part of the body comes with the head, the rest in pieces.
      std::string first = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100);
      if (!SendAll(fd, first)) return false;
      for (size_t off = 100; off < body.size(); off += 7001) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!SendAll(fd, body.substr(off, 7001))) return false;
      }
      return true;
    });
  }
  int fd = Connect(port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(SendAll(fd, "GET " + Path(c.name) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = ReadResponse(fd);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->Get("Content-Length"), std::to_string(c.size));
      EXPECT_TRUE(r->body == bodies[c.name]) << "body differs, " << r->body.size() << " bytes";
    }
  }
  ::close(fd);
  // Every exchange went over the one upstream connection, reused each time.
  EXPECT_EQ(up.connections(), 1);
}

TEST_P(Splice, UpstreamCutMidBodyTruncatesTheAnswer) {
  const std::string part = RandomBytes(1 << 20, 7);
  up.Handle("/cut.ts", [part](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
    SendAll(fd, part);
    return false;
  });
  up.Handle("/reset.ts", [part](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
    SendAll(fd, part);
    linger lg{1, 0};  // closed with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return false;
  });
  for (const char* path : {"/cut.ts", "/reset.ts"}) {
    SCOPED_TRACE(path);
    int fd = Connect(port());
    ASSERT_TRUE(SendAll(fd, "GET " + Path(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadResponse(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->complete);
    EXPECT_LE(r->body.size(), part.size());
    EXPECT_EQ(r->body, part.substr(0, r->body.size()));
    // The relay closed the connection: nothing more comes on it.
    EXPECT_TRUE(PeerCloses(fd));
    ::close(fd);
  }
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}

// A player that leaves mid-body, whether the upstream stalls (the relay
// waits on the upstream) or streams faster than the player reads (the relay
// waits on the player), ends the upstream exchange and leaves no socket or
// pipe open.
TEST_P(Splice, PlayerLeavingMidBodyReleasesTheUpstream) {
  auto closedByRelay = std::make_shared<std::atomic<int>>(0);
  up.Handle("/stall.ts", [closedByRelay](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendAll(fd, std::string(1000, 'x'));
    if (PeerCloses(fd)) ++*closedByRelay;
    return false;
  });
  up.Handle("/flood.ts", [closedByRelay](int fd, const SeenRequest&) {
    const size_t total = size_t(256) << 20;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    std::string piece(1 << 16, 'y');
    size_t sent = 0;
    while (sent < total && SendAll(fd, piece)) sent += piece.size();
    if (sent < total) ++*closedByRelay;
    return false;
  });
  // What the relay holds before serving anything; pooled connections and
  // spare pipes come on every loop that serves, and go after their idle time.
  const int before = OpenFds();
  up.Serve("/warm.ts", 200, {}, RandomBytes(200000, 3));
  for (int i = 0; i < 4; ++i) Get(port(), Path("/warm.ts"));
  int expected = 0;
  for (int i = 0; i < 3; ++i) {
    for (const char* path : {"/stall.ts", "/flood.ts"}) {
      int fd = Connect(port());
      ASSERT_TRUE(SendAll(fd, "GET " + std::string(Path(path)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      char buf[4096];
      size_t got = 0;
      while (got < 1100) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      EXPECT_GE(got, 1100u);  // the head and the first body bytes
      ::close(fd);
      ++expected;
      for (int k = 0; k < 100 && *closedByRelay < expected; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(closedByRelay->load(), expected);
  // Back to the start once idle, however many loops served: polled for up
  // to a generous minute.
  int after = OpenFds();
  for (int k = 0; k < 6000 && after > before; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = OpenFds();
  }
  EXPECT_LE(after, before);
  EXPECT_EQ(Get(port(), Path("/warm.ts"))->body, RandomBytes(200000, 3));
}

// Answers the body of which is changed or not passed keep the copy: a HEAD,
// a gzip-compressed playlist (unpacked and rewritten), an answer without a
// length (chunked on to the player).
TEST_P(Splice, OtherAnswersUnchanged) {
  const std::string seg = RandomBytes(100000, 9);
  up.Serve("/seg.ts", 200, {{"Content-Type", "video/mp2t"}}, seg);
  up.Serve("/index.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}, {"Content-Encoding", "gzip"}},
           Gzip("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n#EXT-X-ENDLIST\n"));
  up.Handle("/chunked.ts", [seg](int fd, const SeenRequest&) {
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", seg.size());
    return SendAll(fd, r + size + seg + "\r\n0\r\n\r\n");
  });
  auto head = Request(port(), "HEAD", Path("/seg.ts"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "100000");
  EXPECT_EQ(head->body, "");
  auto pl = Get(port(), Path("/index.m3u8"));
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->status, 200);
  EXPECT_NE(pl->body.find("/zelvo/proxy/http%3A%2F%2F127.0.0.1%3A" + std::to_string(up.port()) + "%2Fseg.ts"),
            std::string::npos)
      << pl->body;
  auto ch = Get(port(), Path("/chunked.ts"));
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->complete);
  EXPECT_TRUE(ch->body == seg);
}

INSTANTIATE_TEST_SUITE_P(Flag, Splice, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

}  // namespace
}  // namespace hls::testing
