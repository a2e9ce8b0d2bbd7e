// The exchange end to end: front-end answers, forwarded headers, ranges,
// redirects, upstream failures, players that leave, and exchange caps.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "h2_client.h"
#include "h2_server.h"
#include "http_test_util.h"
#include "net/transport.h"
#include "net/url.h"
#include "relay/exchange.h"
#include "relay_fixture.h"
#include "corpus.h"
#include "relay_case.h"

namespace hls::testing {
namespace {

TEST_F(Relay, FrontEndAnswers) {
  auto r = Get(port(), "/zelvo/proxy/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->Get("Vary"), "Origin");

  r = Get(port(), "/zelvo/proxy/");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Not Found");
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");

  r = Get(port(), "/zelvo/proxy");
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->Has("Access-Control-Allow-Origin"));

  // HEAD goes to the relay like GET; refused methods still carry CORS.
  r = Request(port(), "HEAD", "/zelvo/proxy/x");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Request(port(), "HEAD", "/zelvo/proxy/ping")->status, 200);
  // So do methods the router has no slot for, a lower-case one among them.
  for (const char* m : {"PUT", "DELETE", "PATCH", "get", "Post", "BREW"}) {
    r = Request(port(), m, "/zelvo/proxy/x");
    EXPECT_EQ(r->status, 405) << m;
    EXPECT_EQ(r->body, "Method Not Allowed") << m;
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << m;
  }

  // Other wildcards go on to the relay, which refuses them.
  EXPECT_EQ(Get(port(), "/zelvo/proxy/Ping")->status, 404);
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping/x")->status, 404);

  r = Request(port(), "OPTIONS", "/zelvo/proxy/anything", {"Access-Control-Request-Headers: range"});
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->All("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
  EXPECT_EQ(r->Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,POST,DELETE");
  EXPECT_EQ(r->Get("Access-Control-Allow-Headers"), "range");
  r = Request(port(), "OPTIONS", "/zelvo/proxy/");
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->Has("Access-Control-Allow-Headers"));
  EXPECT_FALSE(r->Has("Access-Control-Max-Age"));
  // Preflights never reach the upstream.
  r = Request(port(), "OPTIONS", Path("/a.ts"));
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(up.Seen().empty());
}

// What a player gets from the ping probe, field for field and in order, on
// both protocols (the Date value aside): the bytes of the answer stay the
// same whatever its way through the relay costs.
TEST(Ping, SameFieldsInTheSameOrderOnBothProtocols) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain; charset=utf-8"}};
  {
    RelayServer relay;
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      int fd = Connect(relay.port());
      ASSERT_GE(fd, 0);
      SendAll(fd, std::string(method) + " /zelvo/proxy/ping HTTP/1.1\r\nHost: x\r\nOrigin: https://p.example\r\n\r\n");
      auto r = ReadResponse(fd, std::string(method) == "HEAD");
      ::close(fd);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->reason, "OK");
      auto want = fields;
      if (std::string(method) == "GET") want.emplace_back("Content-Length", "4");
      ASSERT_EQ(r->headers.size(), want.size() + 1);
      EXPECT_EQ(std::vector(r->headers.begin(), r->headers.end() - 1), want);
      EXPECT_EQ(r->headers.back().first, "Date");
      EXPECT_EQ(r->body, std::string(method) == "HEAD" ? "" : "pong");
    }
  }
  h2test::CertDir cert;
  if (!cert.ok()) GTEST_SKIP() << "openssl CLI could not make a certificate";
  relay::Options o = RelayServer::DefaultOptions();
  o.certFile = cert.cert();
  o.keyFile = cert.key();
  RelayServer relay(o);
  h2test::Client c(relay.port());
  ASSERT_TRUE(c.connected());
  int32_t get = c.Submit("GET", "/zelvo/proxy/ping", {{"origin", "https://p.example"}});
  int32_t head = c.Submit("HEAD", "/zelvo/proxy/ping");
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(get) && c.Done(head); }));
  for (int32_t id : {get, head}) {
    const h2test::Response& r = c.responses[id];
    std::vector<std::pair<std::string, std::string>> want = {{":status", "200"}};
    for (const auto& [k, v] : fields) want.emplace_back(text::Lower(k), v);
    ASSERT_EQ(r.headers.size(), want.size() + 1);
    EXPECT_EQ(std::vector(r.headers.begin(), r.headers.end() - 1), want);
    EXPECT_EQ(r.headers.back().first, "date");
    EXPECT_EQ(r.errorCode, 0u);
  }
  EXPECT_EQ(c.responses[get].body, "pong");
  EXPECT_EQ(c.responses[get].dataFrames, 1);  // END_STREAM on the only DATA frame
  EXPECT_EQ(c.responses[head].body, "");
  EXPECT_EQ(c.responses[head].dataFrames, 0);
}

TEST(RelayDomain, OriginsAsWritten) {
  auto o = RelayServer::DefaultOptions();
  o.domain = "a, b";
  RelayServer relay(o);
  auto r = Get(relay.port(), "/zelvo/proxy/ping", {"Origin: https://other"});
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "a, b");
}

TEST(RelayPrefix, CustomPrefix) {
  auto o = RelayServer::DefaultOptions();
  o.config.RoutePrefix = "api";
  RelayServer relay(o);
  EXPECT_EQ(Get(relay.port(), "/api/ping")->body, "pong");
  EXPECT_EQ(Get(relay.port(), "/zelvo/proxy/ping")->status, 404);
}

TEST_F(Relay, BinaryBodiesStreamUnchanged) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  up.Serve("/big.ts", 200, {{"Content-Type", "video/mp2t"}}, big);
  up.Serve("/empty.ts", 200, {{"Content-Type", "video/mp2t"}}, "");
  auto r = Get(port(), Path("/big.ts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == big);
  r = Get(port(), Path("/empty.ts"));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->complete);
}

TEST_F(Relay, RangeAndPost) {
  up.Handle("/r.m3u8", [](int fd, const SeenRequest& req) {
    return SendAll(fd, Upstream::Response(206, {{"Content-Range", "bytes 0-3/10"}, {"Content-Type", "application/x-mpegurl"}},
                                          req.Get("Range") == "bytes=0-3" ? "#EXT" : "bad"));
  });
  auto r = Get(port(), Path("/r.m3u8"), {"Range: bytes=0-3"});
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "#EXT");
  up.Serve("/post", 200, {}, "ok");
  r = Request(port(), "POST", Path("/post"), {"Content-Type: text/plain"}, "hello upstream");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(up.Last().method, "POST");
  EXPECT_EQ(up.Last().body, "hello upstream");
}

// Players built on ffmpeg ask for playlists with "Range: bytes=0-"; stock
// origins answer 206 with the whole file, which must still be rewritten.
TEST_F(Relay, WholeFileRangeAnswersAreRewritten) {
  const std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n";
  const std::string srt = "1\n00:00:01,000 --> 00:00:04,000\nHello\n\n";
  const std::string n = std::to_string(pl.size()), last = std::to_string(pl.size() - 1);
  struct Case {
    std::string path, contentRange;
    int status;  // what the player gets
  } cases[] = {
      {"/w.m3u8", "bytes 0-" + last + "/" + n, 200},
      {"/w.m3u8", "bytes 0-" + n + "/" + n, 200},
      {"/w.m3u8", "bytes 1-" + last + "/" + n, 206},   // a true partial range passes
      {"/w.m3u8", "bytes 0-" + last + "/*", 206},      // length unknown
      {"/w.m3u8", "bytes 0-3/" + n, 206},
      {"/w.ts", "bytes 0-" + last + "/" + n, 206},     // segments pass unchanged
      {"/w.srt", "bytes 0-" + std::to_string(srt.size() - 1) + "/" + std::to_string(srt.size()), 200},
  };
  for (const Case& c : cases) {
    const std::string body = c.path == "/w.srt" ? srt : pl;
    up.Serve(c.path, 206, {{"Content-Range", c.contentRange}, {"Accept-Ranges", "bytes"}}, body);
    auto r = Get(port(), Path(c.path), {"Range: bytes=0-"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.contentRange;
    if (c.status == 200) {
      EXPECT_FALSE(r->Has("Content-Range")) << c.contentRange;
      EXPECT_EQ(r->body.find("\na.ts\n"), std::string::npos) << "not rewritten: " << c.contentRange;
      EXPECT_NE(r->body.find(c.path == "/w.srt" ? "WEBVTT" : "/zelvo/proxy/"), std::string::npos);
    } else {
      EXPECT_EQ(r->Get("Content-Range"), c.contentRange);
      EXPECT_EQ(r->body, body);
    }
  }
}

// HEAD is relayed as HEAD and answered with the head a GET would get.
TEST_F(Relay, HeadCarriesTheHeadOfGet) {
  const std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/live", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, pl);
  up.Serve("/p.m3u8", 200, {{"Content-Encoding", "gzip"}}, Gzip(pl));
  up.Serve("/s.srt", 200, {{"Content-Type", "text/plain"}}, "1\n00:00:01,000 --> 00:00:04,000\nHi\n\n");
  up.Serve("/a.ts", 200, {{"Content-Type", "video/mp2t"}}, std::string(1000, 'x'));
  up.Serve("/moved", 302, {{"Location", "/b.m3u8"}}, "");
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* length;  // "" when none may be sent
  } cases[] = {
      {"/live", 200, "application/x-mpegurl", ""},
      {"/p.m3u8", 200, "application/x-mpegurl", ""},
      {"/s.srt", 200, "text/vtt", ""},
      {"/a.ts", 200, "video/mp2t", "1000"},
      {"/moved", 302, "", "0"},
  };
  for (const Case& c : cases) {
    auto r = Request(port(), "HEAD", Path(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(up.Last().method, "HEAD") << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << c.path;
    if (*c.type) {
      EXPECT_EQ(r->Get("Content-Type"), c.type) << c.path;
    }
    EXPECT_EQ(r->Get("Content-Length"), c.length) << c.path;
    EXPECT_FALSE(r->Has("Content-Encoding")) << c.path;
    EXPECT_EQ(r->body, "");
  }
  auto r = Request(port(), "HEAD", Path("/moved"));
  EXPECT_EQ(r->Get("Location"), "http://127.0.0.1:" + std::to_string(port()) + "/zelvo/proxy/" +
                                    net::QueryEscape(up.base() + "/b.m3u8"));
  // The connection stays usable after a body-less answer.
  int fd = Connect(port());
  SendAll(fd, "HEAD " + Path("/a.ts") + " HTTP/1.1\r\nHost: x\r\n\r\nGET /zelvo/proxy/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fd, true)->status, 200);
  EXPECT_EQ(ReadResponse(fd)->body, "pong");
  ::close(fd);
}

// Answers the relay cannot pass on are 502, like any broken upstream.
TEST_F(Relay, UnusableUpstreamStatuses) {
  up.Handle("/switch", [](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    return false;
  });
  up.Handle("/s600", [](int fd, const SeenRequest&) {
    return SendAll(fd, "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n");
  });
  up.Handle("/s999", [](int fd, const SeenRequest&) {
    return SendAll(fd, "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n");
  });
  up.Serve("/s207", 207, {}, "multi");
  for (const char* p : {"/switch", "/s600", "/s999"}) EXPECT_EQ(Get(port(), Path(p))->status, 502) << p;
  auto r = Get(port(), Path("/s207"));
  EXPECT_EQ(r->status, 207);
  EXPECT_EQ(r->reason, "Multi-Status");  // the standard phrase, whatever the upstream wrote
  EXPECT_EQ(r->body, "multi");
}

TEST(RelayHeaders, ForwardedForNamesIPv4PlayersPlainly) {
  relay::ProxyConfig cfg;
  cfg.WithHeader = true;
  server::Request req;
  for (auto [remote, want] : {std::pair{"[::ffff:10.1.2.3]:5000", "10.1.2.3"}, std::pair{"10.1.2.3:5000", "10.1.2.3"},
                              std::pair{"[::1]:5000", "::1"}, std::pair{"[2001:db8::1]:80", "2001:db8::1"}}) {
    req.remoteAddr = remote;
    EXPECT_EQ(relay::OutgoingHeaders(req, "SID", cfg).Get("X-Forwarded-For"), want) << remote;
  }
}

TEST_F(Relay, ForwardedHeaders) {
  up.Serve("/h", 200, {}, "ok");
  auto r = Get(port(), Path("/h?own=1"),
               {"Cookie: SID=1; a=2; b=3", "Referer: http://x/", "Origin: http://x", "Authorization: Basic eA==",
                "Range: bytes=0-", "User-Agent: player/1"});
  ASSERT_EQ(r->status, 200);
  SeenRequest s = up.Last();
  EXPECT_EQ(s.All("Cookie"), (std::vector<std::string>{"a=2", "b=3"}));
  EXPECT_FALSE(s.Has("Referer"));
  EXPECT_FALSE(s.Has("Origin"));
  EXPECT_FALSE(s.Has("Authorization"));
  EXPECT_EQ(s.Get("Range"), "bytes=0-");
  EXPECT_EQ(s.Get("User-Agent"), "player/1");
  EXPECT_EQ(s.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(s.target, "/h");  // the relay request's own query stays here
  EXPECT_EQ(s.Get("Host"), up.base().substr(7));
}

TEST(RelayHeaders, WithoutPlayerHeaders) {
  Upstream up;
  auto o = RelayServer::DefaultOptions();
  o.config.WithHeader = false;
  RelayServer relay(o);
  up.Serve("/h", 200, {}, "ok");
  Get(relay.port(), "/zelvo/proxy/" + up.base() + "/h", {"Cookie: a=1", "X-Custom: 1"});
  SeenRequest s = up.Last();
  EXPECT_FALSE(s.Has("Cookie"));
  EXPECT_FALSE(s.Has("X-Custom"));
  EXPECT_FALSE(s.Has("User-Agent"));
  EXPECT_EQ(s.Get("X-Forwarded-For"), "127.0.0.1");
}

TEST_F(Relay, UpstreamCorsHeadersReplaced) {
  up.Serve("/c.ts", 200, {{"Access-Control-Allow-Origin", "https://up"}, {"Vary", "Accept"}}, "x");
  auto r = Get(port(), Path("/c.ts"));
  EXPECT_EQ(r->All("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r->All("Vary"), std::vector<std::string>{"Origin"});
}

TEST(RelayDisableModify, BothCorsValuesReachThePlayer) {
  Upstream up;
  auto o = RelayServer::DefaultOptions();
  o.config.DisableModify = true;
  RelayServer relay(o);
  up.Serve("/a.m3u8", 200, {{"Access-Control-Allow-Origin", "https://up"}}, "#EXTM3U\nseg.ts\n");
  auto r = Get(relay.port(), "/zelvo/proxy/" + up.base() + "/a.m3u8");
  EXPECT_EQ(r->All("Access-Control-Allow-Origin").size(), 2u);
  EXPECT_EQ(r->body, "#EXTM3U\nseg.ts\n");
}

TEST_F(Relay, Redirects) {
  up.Serve("/a/a.m3u8", 302, {{"Location", "/b.m3u8"}}, "");
  up.Serve("/root", 302, {{"Location", "/"}}, "");
  up.Serve("/none", 302, {}, "");
  auto r = Get(port(), Path("/a/a.m3u8"));
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(Unwrap(port(), r->Get("Location")), up.base() + "/b.m3u8");
  EXPECT_EQ(Get(port(), Path("/root"))->Get("Location"), "/");
  // Every status that sends the player elsewhere keeps it on the relay.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string from = "/r" + std::to_string(status) + "/a.m3u8";
    up.Serve(from, status, {{"Location", "../c/b.m3u8?x=1"}}, "");
    r = Get(port(), Path(from));
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(Unwrap(port(), r->Get("Location")), up.base() + "/c/b.m3u8?x=1") << status;
  }
  r = Get(port(), Path("/none"));
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "");
}

TEST_F(Relay, RefusalsNeverContactTheUpstream) {
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ftp://127.0.0.1/x")->status, 404);
  EXPECT_EQ(Get(port(), "/zelvo/proxy/videos/a.m3u8")->status, 404);
  EXPECT_EQ(Get(port(), "/zelvo/proxy/http://127.0.0.1:" + std::to_string(port()) + "/x")->status, 404);
  EXPECT_EQ(up.connections(), 0);
}

TEST_F(Relay, UnreachableUpstreamAnswers502) {
  auto r = Get(port(), "/zelvo/proxy/http://127.0.0.1:1/x.ts");
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "");
}

TEST_F(Relay, UpstreamResetMidBodyTruncates) {
  up.Handle("/cut.ts", [](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n");
    SendAll(fd, std::string(1 << 20, 'x'));
    return false;
  });
  up.Handle("/cutchunked.ts", [](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1 << 20, 'x') + "\r\n");
    return false;
  });
  auto r = Get(port(), Path("/cut.ts"));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->body.size(), size_t(1) << 20);
  r = Get(port(), Path("/cutchunked.ts"));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->complete);  // no last chunk: the player can tell
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}

// Each relay fetches through the client its own options ask for, whatever
// relays the process ran before: after the fixture's relay (a minute for an
// upstream head) has fetched, a second one gives up on an upstream that
// never answers after its own one second.
TEST_F(Relay, EachRelayWaitsForUpstreamHeadsAsItsOptionsSay) {
  up.Serve("/ok.ts", 200, {}, "ok");
  ASSERT_EQ(Get(port(), Path("/ok.ts"))->body, "ok");
  auto release = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/mute.ts", [release](int, const SeenRequest&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }
  } releaseAtEnd{*release};
  relay::Options o = RelayServer::DefaultOptions();
  o.upstreamHeaderTimeout = 1;
  RelayServer brief(o);
  auto r = Get(brief.port(), Path("/mute.ts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

// Players that leave mid-body leave nothing behind. A body the relay had
// wholly read when the player left (loopback buffers take most of 2 MiB)
// puts its upstream connection in the pool, on whichever loop served it:
// right after the downloads, every upstream connection still open is such
// an idle pooled one, and once the pool's idle time has passed the relay is
// back to the descriptors it started with, whatever the number of loops.
TEST_F(Relay, AbortedDownloadsLeakNothing) {
  std::string body(2 << 20, 'y');
  up.Serve("/d.ts", 200, {}, body);
  // Polls cond until it holds, for up to a generous minute.
  auto eventually = [](auto cond) {
    for (int i = 0; i < 6000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  };
  // The automatic count of loops, and more loops than this machine may
  // have CPUs: each has its own share of the pool.
  for (int threads : {0, 8}) {
    relay::Options o = RelayServer::DefaultOptions();
    o.threads = threads;
    RelayServer r(o);
    net::Transport& t = r.transport();
    const int before = OpenFds();
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(r.port());
      SendAll(fd, "GET " + Path("/d.ts") + " HTTP/1.1\r\nHost: x\r\n\r\n");
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
    }
    size_t pooled = 0;
    EXPECT_TRUE(eventually([&] {
      pooled = t.IdleConnections();
      return size_t(up.open()) == pooled;
    })) << up.open() << " upstream connections open, " << t.IdleConnections() << " of them pooled";
    std::printf("-threads %d: after 200 aborted downloads %zu upstream connections open, all idle in the pool\n",
                threads, pooled);
    EXPECT_TRUE(eventually([&] { return t.IdleConnections() == 0 && up.open() == 0 && OpenFds() <= before; }))
        << OpenFds() << " descriptors open against " << before << " at the start, " << t.IdleConnections()
        << " pooled, " << up.open() << " upstream connections open";
    EXPECT_EQ(Get(r.port(), "/zelvo/proxy/ping")->body, "pong");
  }
}

// --- playlists ---


TEST_F(Relay, HeadIsNotHeldBackBySlowBody) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  for (const char* p : {"/slow.ts", "/slow.srt"}) {
    up.Handle(p, [release](int fd, const SeenRequest&) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 3000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      SendAll(fd, "1f\r\n1\n00:00:01,000 --> 00:00:02,000\r\n0\r\n\r\n");
      return false;
    });
  }
  for (const char* p : {"/slow.ts", "/slow.srt"}) {
    *release = false;
    int fd = Connect(port());
    SendAll(fd, "GET " + Path(p) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_FALSE(release->load());
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << p << ": " << got;
    *release = true;
    ::close(fd);
  }
}

TEST_F(Relay, MalformedUpstreamAnswers) {
  up.Handle("/badstatus", [](int fd, const SeenRequest&) { return SendAll(fd, "HTTP/1.1 abc\r\n\r\n") && false; });
  up.Handle("/close", [](int, const SeenRequest&) { return false; });
  EXPECT_EQ(Get(port(), Path("/badstatus"))->status, 502);
  EXPECT_EQ(Get(port(), Path("/close"))->status, 502);
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}

TEST_F(Relay, MalformedRequestsNeverBreakTheServer) {
  std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET /zelvo/proxy/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: x\r\nX: " + std::string(100 << 10, 'a') + "\r\n\r\n",
      "POST /zelvo/proxy/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
      std::string("\x16\x03\x01\x00\xff\x01", 6),
      "GET / HTTP/9.9\r\n\r\n",
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& b : bad) {
      int fd = Connect(port());
      ASSERT_GE(fd, 0);
      SendAll(fd, b);
      ::shutdown(fd, SHUT_WR);
      auto r = ReadResponse(fd);
      if (r && b.find("%zz") != std::string::npos) {
        EXPECT_EQ(r->status, 400);
      }
      if (r && b.find("aaaa") != std::string::npos) {
        EXPECT_EQ(r->status, 431);
      }
      ::close(fd);
    }
  }
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}

TEST_F(Relay, KeepAliveAndPipelining) {
  int fd = Connect(port());
  std::string req = "GET /zelvo/proxy/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  SendAll(fd, req + req + "GET /zelvo/proxy/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fd)->body, "pong");
  EXPECT_EQ(ReadResponse(fd)->body, "pong");
  EXPECT_EQ(ReadResponse(fd)->status, 404);
  ::close(fd);
}



// A player that leaves while the upstream stalls releases the upstream
// connection at once, not after the read time-out.
TEST_F(Relay, PlayerLeavingAStalledUpstreamReleasesIt) {
  auto upstreamClosed = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/stall.ts", [upstreamClosed](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    // Wait (up to 20 s) for the relay to close its side.
    for (int i = 0; i < 200; ++i) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) > 0) {
        char b;
        if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) {
          *upstreamClosed = true;
          break;
        }
      }
    }
    return false;
  });
  int fd = Connect(port());
  SendAll(fd, "GET " + Path("/stall.ts") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  size_t got = 0;
  while (got < 1000) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  for (int i = 0; i < 50 && !*upstreamClosed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(upstreamClosed->load());
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}



// An upstream path that takes requests and never answers, until released;
// counts the connections the relay has closed.
struct SilentUpstream {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> closedByRelay = std::make_shared<std::atomic<int>>(0);
  void Install(Upstream& up, const std::string& path) {
    up.Handle(path, [release = release, closed = closedByRelay](int fd, const SeenRequest&) {
      for (int i = 0; i < 300 && !*release; ++i) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) > 0) {
          char b;
          if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) {
            ++*closed;
            return false;
          }
        }
      }
      SendAll(fd, Upstream::Response(200, {}, "late"));
      return false;
    });
  }
};

// A player that leaves before the upstream has answered releases the
// upstream connection at once, not at the upstream's time-out.
TEST_F(Relay, PlayerLeavingBeforeTheHeadReleasesTheUpstream) {
  SilentUpstream silent;
  silent.Install(up, "/wait.ts");
  int fdsBefore = OpenFds();
  for (int i = 0; i < 5; ++i) {
    int fd = Connect(port());
    SendAll(fd, "GET " + Path("/wait.ts") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int k = 0; k < 1000 && up.Seen().size() < size_t(i + 1); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  }
  for (int i = 0; i < 100 && *silent.closedByRelay < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(silent.closedByRelay->load(), 5);
  for (int i = 0; i < 100 && OpenFds() > fdsBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(OpenFds(), fdsBefore);
  *silent.release = true;
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}

// Exchanges in flight are capped in the whole process and, when asked, per
// player address: the excess is answered 503 with Retry-After and CORS.
TEST(RelayLimits, ExcessExchangesAnswered503) {
  struct Case {
    int64_t total, perClient;
    int admitted;
  } cases[] = {{2, 0, 2}, {0, 1, 1}};
  for (const Case& c : cases) {
    Upstream up;
    SilentUpstream silent;
    silent.Install(up, "/wait");
    up.Serve("/now", 200, {}, "now");
    auto o = RelayServer::DefaultOptions();
    o.maxExchanges = c.total;
    o.maxExchangesPerClient = c.perClient;
    RelayServer relay(o);
    std::string path = "/zelvo/proxy/" + up.base();
    std::vector<int> held;
    for (int i = 0; i < c.admitted; ++i) {
      int fd = Connect(relay.port());
      SendAll(fd, "GET " + path + "/wait HTTP/1.1\r\nHost: x\r\n\r\n");
      held.push_back(fd);
    }
    // Generous: a loaded machine may take seconds to get the held requests upstream.
    for (int k = 0; k < 6000 && up.Seen().size() < size_t(c.admitted); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(up.Seen().size(), size_t(c.admitted)) << "held requests never reached the upstream";
    auto r = Get(relay.port(), path + "/now");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << c.total << "/" << c.perClient;
    EXPECT_EQ(r->Get("Retry-After"), "1");
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Get(relay.port(), "/zelvo/proxy/ping")->body, "pong");  // no upstream: not counted
    *silent.release = true;
    for (int fd : held) {
      EXPECT_EQ(ReadResponse(fd)->body, "late");
      ::close(fd);
    }
    // A held exchange gives its slot back as its handler ends, which may be
    // a moment after the player has read the last byte.
    std::string body;
    for (int k = 0; k < 400 && body != "now"; ++k) {
      if (k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      body = Get(relay.port(), path + "/now")->body;
    }
    EXPECT_EQ(body, "now");
  }
}

}  // namespace
}  // namespace hls::testing
