// End-to-end tests of the HTTP/2 session: a TLS listener in the test process
// serves small handlers through ServeHTTP2; curl, nghttp, h2load and a tiny
// nghttp2 client of our own talk to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h2_client.h"
#include "h2_server.h"
#include "log/console.h"
#include "log/logger.h"
#include "server/engine.h"
#include "server/h2_session.h"

namespace {

namespace asio = boost::asio;
using hls::Error;
using hls::server::Request;
using hls::server::ResponseWriter;
using h2test::Client;

constexpr size_t kBig = 4 << 20;

std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + (i >> 12) + seed) & 0xff);
  return s;
}

bool HaveTool(const char* name) {
  int st = 0;
  h2test::Run(std::string("command -v ") + name + " >/dev/null 2>&1", &st);
  return st == 0;
}

asio::awaitable<void> Sleep(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// What the handlers saw, read by the test thread.
struct State {
  std::atomic<int> gateActive{0}, gateMax{0};
  std::atomic<int> hangActive{0}, hangMax{0};
  std::atomic<int> slowFailed{0}, stallFailed{0}, stallDone{0};
  std::atomic<int> running{0};
  std::mutex mu;
  std::string slowError;
};

void RaiseMax(std::atomic<int>& max, int v) {
  int m = max.load();
  while (v > m && !max.compare_exchange_weak(m, v)) {
  }
}

asio::awaitable<Error> WriteAll(ResponseWriter& w, std::string_view data, size_t chunk = 64 * 1024) {
  while (!data.empty()) {
    size_t k = std::min(chunk, data.size());
    if (Error e = co_await w.Write(data.substr(0, k))) co_return e;
    data.remove_prefix(k);
  }
  co_return Error();
}

[[noreturn]] void Fault() { throw std::runtime_error("handler fault"); }

asio::awaitable<void> Echo(Request& r, ResponseWriter& w) {
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto rr = co_await r.body->Read(buf.data(), buf.size());
    if (rr.n > 0 && co_await w.Write(std::string_view(buf.data(), rr.n))) co_return;
    if (rr.err) co_return;
  }
}

asio::awaitable<void> Info(Request& r, ResponseWriter& w) {
  std::string out;
  out += "method=" + r.method + "\n";
  out += "target=" + r.target + "\n";
  out += "path=" + r.url.Path + "\n";
  out += "query=" + r.url.RawQuery + "\n";
  out += "host=" + r.host + "\n";
  out += "proto=" + std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor) + "\n";
  out += std::string("tls=") + (r.tls ? "yes" : "no") + "\n";
  out += "length=" + (r.contentLength ? std::to_string(*r.contentLength) : std::string("none")) + "\n";
  out += "cookie=" + std::string(r.header.Get("Cookie")) + "\n";
  out += "x-test=" + std::string(r.header.Get("X-Test")) + "\n";
  out += std::string("remote=") + (r.remoteAddr.starts_with("127.0.0.1:") ? "ok" : r.remoteAddr) + "\n";
  co_await w.Write(out);
}

// Streams until the client goes away, as a relay of a live upstream would.
asio::awaitable<void> Slow(State& st, ResponseWriter& w) {
  std::string chunk(4096, 's');
  for (int i = 0; i < 3000; ++i) {
    if (Error e = co_await w.Write(chunk)) {
      std::lock_guard<std::mutex> lock(st.mu);
      st.slowError = e.Text();
      ++st.slowFailed;
      co_return;
    }
    co_await Sleep(5);
  }
}

// Answers only once n handlers are in flight at the same time (or after a
// long grace period, which the test then reports as too few).
asio::awaitable<void> Gate(State& st, Request& r, ResponseWriter& w) {
  int n = std::stoi(hls::net::QueryGet(r.url.RawQuery, "n"));
  RaiseMax(st.gateMax, ++st.gateActive);
  for (int i = 0; i < 2000 && st.gateMax.load() < n; ++i) co_await Sleep(5);
  co_await w.Write("id=" + hls::net::QueryGet(r.url.RawQuery, "id"));
  --st.gateActive;
}

// Reads a request body that never ends, until the stream fails.
asio::awaitable<void> Hang(State& st, Request& r) {
  RaiseMax(st.hangMax, ++st.hangActive);
  char buf[1024];
  for (;;) {
    auto rr = co_await r.body->Read(buf, sizeof buf);
    if (rr.err) break;
  }
  --st.hangActive;
}

asio::awaitable<void> Route(State& st, Request& r, ResponseWriter& w) {
  const std::string& p = r.url.Path;
  if (p == "/small") {
    w.header().Set("Content-Type", "text/plain");
    co_await w.Write("hello, h2\n");
  } else if (p == "/big" || p == "/big-nolen" || p == "/big-pieces") {
    // Large writes are framed from the caller's buffer, small ones copied.
    static const std::string big = Pattern(kBig);
    if (p == "/big") w.header().Set("Content-Length", std::to_string(big.size()));
    co_await WriteAll(w, big, p == "/big-pieces" ? 1000 : 64 * 1024);
  } else if (p == "/echo") {
    co_await Echo(r, w);
  } else if (p.starts_with("/info")) {
    co_await Info(r, w);
  } else if (p == "/slow") {
    co_await Slow(st, w);
  } else if (p == "/stall") {
    static const std::string big = Pattern(kBig, 7);
    if (co_await WriteAll(w, big)) ++st.stallFailed;
    else ++st.stallDone;
  } else if (p == "/gate") {
    co_await Gate(st, r, w);
  } else if (p == "/hang") {
    co_await Hang(st, r);
  } else if (p == "/headers") {
    w.header().Set("Connection", "close");
    w.header().Set("Keep-Alive", "timeout=5");
    w.header().Set("Proxy-Connection", "keep-alive");
    w.header().Set("Transfer-Encoding", "chunked");
    w.header().Set("Upgrade", "h2c");
    w.header().Set("X-Custom", "yes");
    w.header().Add("Set-Cookie", "a=1");
    w.header().Add("Set-Cookie", "b=2");
    w.header().Set("X-Broken", "a\r\nb");
    co_await w.Write("ok");
  } else if (p == "/empty") {
    // returns without writing
  } else if (p == "/head") {
    w.header().Set("Content-Length", "5");
    co_await w.Write("hello");
  } else if (p == "/nocontent") {
    w.header().Set("Content-Length", "0");
    co_await w.WriteHead(204);
  } else if (p == "/short") {
    w.header().Set("Content-Length", "10");
    co_await w.Write("abc");
  } else if (p == "/long") {
    w.header().Set("Content-Length", "3");
    Error e = co_await w.Write("abcdef");
    co_await w.Write(e ? "" : "!");
  } else if (p == "/abort") {
    co_await w.Write("partial");
    co_await w.Flush();
    w.Abort();
  } else if (p == "/now" || p == "/now-long") {
    // A whole small answer taken at once, as the framework's text answers are.
    if (p == "/now-long") w.header().Set("Content-Length", "2");
    Error e;
    if (!w.WriteNow(201, "now", e)) {
      co_await w.Write("not taken");
    } else if (p == "/now-long" && !e) {
      co_await w.Write("the cut was not reported");
    }
  } else if (p == "/throw") {
    Fault();
  } else {
    co_await w.WriteHead(404);
  }
}

// Counts running handlers so tests can wait until all have wound down.
asio::awaitable<void> Handle(State& st, Request& r, ResponseWriter& w) {
  ++st.running;
  try {
    co_await Route(st, r, w);
  } catch (...) {
    --st.running;
    throw;
  }
  --st.running;
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cert_.ok()) GTEST_SKIP() << "openssl CLI could not make a certificate";
    server_ = std::make_unique<h2test::Server>(
        cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  }
  void TearDown() override { server_.reset(); }

  // Every connection and handler has wound down.
  bool Quiet() { return h2test::WaitFor([&] { return server_->connections() == 0 && state_.running == 0; }); }

  h2test::CertDir cert_;
  hls::server::H2Options opts_;
  State state_;
  std::unique_ptr<h2test::Server> server_;
};

TEST_F(H2Test, CurlAndNghttpFetchBodiesByteIdentical) {
  const std::string big = Pattern(kBig);
  if (HaveTool("curl")) {
    for (const char* path : {"/small", "/big", "/big-nolen", "/big-pieces"}) {
      SCOPED_TRACE(path);
      int st = -1;
      std::string out = h2test::Run("curl -sk --http2 " + server_->url(path), &st);
      EXPECT_EQ(st, 0);
      EXPECT_EQ(out, std::string(path) == "/small" ? "hello, h2\n" : big);
    }
    std::string ver = h2test::Run("curl -sk --http2 -o /dev/null -w '%{http_version}' " + server_->url("/small"));
    EXPECT_EQ(ver, "2");
  }
  if (HaveTool("nghttp")) {
    int st = -1;
    EXPECT_EQ(h2test::Run("nghttp " + server_->url("/small"), &st), "hello, h2\n");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(h2test::Run("nghttp " + server_->url("/big"), &st), big);
    EXPECT_EQ(st, 0);
  }
  EXPECT_TRUE(Quiet());
}

TEST_F(H2Test, RequestBodyStreamsToTheHandler) {
  // Larger than the stream window: the client can only finish sending if
  // the window comes back as the handler reads.
  const std::string body = Pattern(3 << 20, 3);
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  int32_t id = c.Submit("POST", "/echo", {}, &body);
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
  EXPECT_EQ(c.responses[id].status, 200);
  EXPECT_EQ(c.responses[id].errorCode, 0u);
  EXPECT_TRUE(c.responses[id].body == body);

  if (HaveTool("curl")) {
    std::ofstream(cert_.dir() + "/post.bin", std::ios::binary) << body;
    std::string out =
        h2test::Run("curl -sk --http2 --data-binary @" + cert_.dir() + "/post.bin " + server_->url("/echo"));
    EXPECT_TRUE(out == body) << "curl echo: " << out.size() << " bytes";
  }
}

TEST_F(H2Test, RequestView) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  // Cookies split into two fields come out joined, as HTTP/1.1 sends them.
  int32_t get = c.Submit("GET", "/info/a%20b?x=1&y", {{"cookie", "a=1"}, {"cookie", "b=2"}, {"x-test", "v"}});
  std::string body = "abc";
  int32_t post = c.Submit("POST", "/info", {{"content-length", "3"}}, &body);
  std::string none;
  int32_t chunked = c.Submit("POST", "/info", {}, &none, /*holdOpen=*/false);
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(get) && c.Done(post) && c.Done(chunked); }));
  EXPECT_EQ(c.responses[get].body,
            "method=GET\ntarget=/info/a%20b?x=1&y\npath=/info/a b\nquery=x=1&y\nhost=localhost\nproto=2.0\n"
            "tls=yes\nlength=0\ncookie=a=1; b=2\nx-test=v\nremote=ok\n");
  EXPECT_NE(c.responses[post].body.find("length=3\n"), std::string::npos) << c.responses[post].body;
  // A body without content-length has no length known up front.
  EXPECT_NE(c.responses[chunked].body.find("length=none\n"), std::string::npos) << c.responses[chunked].body;
}

// Streams that follow one another on a connection start from nothing: no
// request field, body length, response header or status of an earlier
// exchange shows in a later one.
TEST_F(H2Test, LaterStreamsCarryNothingOver) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  auto run = [&](const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> fields = {},
                 const std::string* body = nullptr) -> h2test::Response {
    int32_t id = c.Submit(method, path, std::move(fields), body);
    EXPECT_TRUE(c.RunUntil([&] { return c.Done(id); }));
    return c.responses[id];
  };
  const std::string plain =
      "method=GET\ntarget=/info\npath=/info\nquery=\nhost=localhost\nproto=2.0\ntls=yes\nlength=0\ncookie=\n"
      "x-test=\nremote=ok\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string abc = "abc";
    h2test::Response r = run("POST", "/info/x?q=1", {{"cookie", "a=1"}, {"x-test", "v"}, {"content-length", "3"}}, &abc);
    EXPECT_NE(r.body.find("cookie=a=1\nx-test=v\n"), std::string::npos) << r.body;
    r = run("GET", "/headers");
    EXPECT_EQ(r.Header("x-custom"), "yes");
    r = run("GET", "/nocontent");
    EXPECT_EQ(r.status, 204);
    r = run("GET", "/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, plain);
    EXPECT_EQ(r.Header("x-custom"), "");
    EXPECT_EQ(r.Header("content-length"), "");
    r = run("GET", "/small");
    EXPECT_EQ(r.body, "hello, h2\n");
    EXPECT_EQ(r.Header("set-cookie"), "");
  }
}

// Relay URLs are built from the host: a stream whose :authority or host is
// not one valid host[:port] is answered 400 (or reset, where nghttp2's own
// checks catch it first: want 0), and only that stream.
TEST_F(H2Test, MalformedAuthorityIsRefusedOnItsStream) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::pair<Fields, int> cases[] = {
      {{{":authority", "user@localhost"}}, 400},
      {{{":authority", "[zz]:443"}}, 400},
      {{{":authority", "localhost:44x"}}, 400},
      {{{":authority", "a%zz"}}, 400},
      {{{"host", "a/b"}}, 0},
      {{{"host", "other"}}, 400},
      {{{"host", "localhost"}, {"host", "localhost"}}, 0},
      {{{":authority", "[::1]:8443"}}, 200},
      {{{"host", "LOCALHOST"}}, 200},
  };
  std::vector<int32_t> ids;
  for (const auto& [fields, want] : cases) ids.push_back(c.Submit("GET", "/info", fields));
  ASSERT_TRUE(c.RunUntil([&] {
    for (int32_t id : ids)
      if (!c.Done(id)) return false;
    return true;
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    const h2test::Response& r = c.responses[ids[i]];
    EXPECT_EQ(r.status, cases[i].second) << i << " " << r.body;
    if (cases[i].second == 0) {
      EXPECT_NE(r.errorCode, 0u) << i;
    }
  }
}

TEST_F(H2Test, ResponseShapes) {
  struct Case {
    const char* method;
    const char* path;
    int status;              // 0: stream reset before any head
    const char* body;
    uint32_t resetCode;      // RST_STREAM code seen by the client
    int dataFrames;          // -1: not checked
  };
  // An answer written whole before its handler returns ends with its only
  // DATA frame; one without a body ends with its HEADERS.
  const Case cases[] = {
      {"GET", "/small", 200, "hello, h2\n", 0, 1},
      {"GET", "/empty", 200, "", 0, 0},
      {"HEAD", "/head", 200, "", 0, 0},
      {"GET", "/nocontent", 204, "", 0, 0},
      {"GET", "/short", 200, "abc", NGHTTP2_INTERNAL_ERROR, -1},  // fewer bytes than declared
      {"GET", "/long", 200, "abc", 0, 1},                         // more: cut at the declared length
      {"GET", "/abort", 200, nullptr, NGHTTP2_INTERNAL_ERROR, -1},
      {"GET", "/now", 201, "now", 0, 1},
      {"HEAD", "/now", 201, "", 0, 0},
      {"GET", "/now-long", 201, "no", 0, 1},
      {"GET", "/throw", 500, "Internal Server Error\n", 0, 1},
      {"GET", "/%zz", 400, "Bad Request\n", 0, 1},
  };
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  std::vector<int32_t> ids;
  for (const auto& k : cases) ids.push_back(c.Submit(k.method, k.path));
  ASSERT_TRUE(c.RunUntil([&] {
    for (int32_t id : ids)
      if (!c.Done(id)) return false;
    return true;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    const auto& r = c.responses[ids[i]];
    EXPECT_EQ(r.status, k.status);
    if (k.body) {
      EXPECT_EQ(r.body, k.body);
    }
    EXPECT_EQ(r.errorCode, k.resetCode);
    if (k.dataFrames >= 0) {
      EXPECT_EQ(r.dataFrames, k.dataFrames);
    }
  }
  EXPECT_EQ(c.responses[ids[2]].Header("content-length"), "5");  // HEAD keeps the GET length
  EXPECT_EQ(c.responses[ids[3]].Header("content-length"), "");   // never on a 204
}

// A handler's fault answers its own stream and is reported through the
// logger the session was given: by its caller directly, or by the engine
// from its own (SetLogger), never through the process's default logger.
TEST_F(H2Test, HandlerFaultsGoToTheGivenLogger) {
  for (bool viaEngine : {false, true}) {
    SCOPED_TRACE(viaEngine ? "engine" : "session");
    std::string out;  // written by the logger's thread until Close
    hls::log::Logger logger("orvo");
    auto target = std::make_unique<hls::log::ConsoleTarget>();
    target->Writer = [&out](std::string_view s) { out.append(s); };
    logger.AddTarget(std::move(target));
    ASSERT_FALSE(logger.Open());
    auto serve = [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); };
    std::unique_ptr<hls::server::Engine> engine;
    std::thread engineThread;
    int port = 0;
    if (viaEngine) {
      hls::server::Config cfg;
      cfg.Address = "127.0.0.1:0";
      cfg.TLSCertFile = cert_.cert();
      cfg.TLSKeyFile = cert_.key();
      cfg.Threads = 1;
      engine = hls::server::NewWithConfig(cfg);
      engine->SetHandler(serve);
      engine->SetLogger(&logger);
      engineThread = std::thread([&] { (void)engine->Start(); });
      port = engine->WaitListening();
    } else {
      hls::server::H2Options opts = opts_;
      opts.logger = &logger;
      server_ = std::make_unique<h2test::Server>(cert_, serve, opts);
      port = server_->port();
    }
    {
      Client c(port);
      ASSERT_TRUE(c.connected());
      int32_t bad = c.Submit("GET", "/throw");
      int32_t good = c.Submit("GET", "/small");
      ASSERT_TRUE(c.RunUntil([&] { return c.Done(bad) && c.Done(good); }));
      EXPECT_EQ(c.responses[bad].status, 500);
      EXPECT_EQ(c.responses[good].body, "hello, h2\n");
    }
    if (engine) {
      engine->Stop();
      engineThread.join();
      engine.reset();
    } else {
      server_.reset();
    }
    logger.Close();
    EXPECT_NE(out.find("|Error|orvo|http2: handler for /throw failed: handler fault\n"), std::string::npos) << out;
  }
}

TEST_F(H2Test, NoConnectionSpecificHeadersOnTheWire) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  int32_t id = c.Submit("GET", "/headers");
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
  const auto& r = c.responses[id];
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  int cookies = 0;
  for (const auto& [k, v] : r.headers) {
    for (const char* bad : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
      EXPECT_NE(k, bad);
    for (char ch : k) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << k;
    cookies += k == "set-cookie";
  }
  EXPECT_EQ(r.Header("x-custom"), "yes");
  EXPECT_EQ(r.Header("x-broken"), "a  b");  // line breaks never reach the wire
  EXPECT_FALSE(r.Header("date").empty());
  EXPECT_EQ(cookies, 2);
}

TEST_F(H2Test, HundredConcurrentStreamsOnOneConnection) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.Submit("GET", "/gate?n=100&id=" + std::to_string(i)));
  ASSERT_TRUE(c.RunUntil(
      [&] {
        for (int32_t id : ids)
          if (!c.Done(id)) return false;
        return true;
      },
      30000));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(c.responses[ids[i]].status, 200);
    EXPECT_EQ(c.responses[ids[i]].body, "id=" + std::to_string(i));
  }
  EXPECT_EQ(state_.gateMax.load(), 100);

  if (HaveTool("h2load")) {
    std::string out = h2test::Run("h2load -n100 -c1 -m100 " + server_->url("/small") + " 2>&1");
    EXPECT_NE(out.find("100 succeeded"), std::string::npos) << out;
  }
}

TEST_F(H2Test, ResetStreamFailsItsWritesAndSparesTheOthers) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  int32_t slow = c.Submit("GET", "/slow");
  int32_t big = c.Submit("GET", "/big");
  ASSERT_TRUE(c.RunUntil([&] { return c.responses[slow].body.size() >= 16384; }));
  c.Reset(slow);
  c.Pump(20);  // "big" may already be done: the reset must still go out
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(big); }));
  EXPECT_TRUE(c.responses[big].body == Pattern(kBig));
  ASSERT_TRUE(h2test::WaitFor([&] { return state_.slowFailed == 1; }));
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    EXPECT_NE(state_.slowError.find("reset"), std::string::npos) << state_.slowError;
  }
  // The connection itself carries on.
  int32_t after = c.Submit("GET", "/small");
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(after); }));
  EXPECT_EQ(c.responses[after].body, "hello, h2\n");
}

TEST_F(H2Test, SlowReaderDoesNotDelayFastStream) {
  h2test::ClientOptions o;
  o.autoWindow = false;
  {
    Client c(server_->port(), o);
    ASSERT_TRUE(c.connected());
    int32_t slow = c.Submit("GET", "/stall");
    c.stalled.insert(slow);
    int32_t fast = c.Submit("GET", "/big");
    ASSERT_TRUE(c.RunUntil([&] { return c.Done(fast); }));
    EXPECT_TRUE(c.responses[fast].body == Pattern(kBig));
    // The stalled stream got no more than its first window and is still open.
    EXPECT_LE(c.responses[slow].body.size(), 65535u);
    EXPECT_FALSE(c.Done(slow));
    EXPECT_EQ(state_.stallDone.load(), 0);
  }
  // The client left with the stalled handler suspended in Write: it fails.
  EXPECT_TRUE(h2test::WaitFor([&] { return state_.stallFailed == 1; }));
  EXPECT_TRUE(Quiet());
}

// Frame types in a raw server byte stream (after the TLS layer).
std::vector<int> FrameTypes(const std::string& raw) {
  std::vector<int> types;
  size_t i = 0;
  while (i + 9 <= raw.size()) {
    size_t len = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    types.push_back(uint8_t(raw[i + 3]));
    i += 9 + len;
  }
  return types;
}

TEST_F(H2Test, MalformedInputClosesOnlyThatConnection) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Survives everything below on its own connection.
  Client bystander(server_->port());
  ASSERT_TRUE(bystander.connected());
  int32_t held = bystander.Submit("GET", "/slow");
  ASSERT_TRUE(bystander.RunUntil([&] { return bystander.responses[held].body.size() > 0; }));

  {
    SCOPED_TRACE("garbage after the preface");
    h2test::ClientOptions raw;
    raw.sendPreface = false;
    Client c(server_->port(), raw);
    ASSERT_TRUE(c.connected());
    c.WriteRaw(preface + std::string(64, '\xff'));
    std::string got = c.ReadUntilClosed();
    EXPECT_TRUE(c.eof);
    auto types = FrameTypes(got);
    EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end());
  }
  {
    SCOPED_TRACE("random frames after the preface");
    uint32_t x = 12345;
    for (int round = 0; round < 20; ++round) {
      h2test::ClientOptions raw;
      raw.sendPreface = false;
      Client c(server_->port(), raw);
      ASSERT_TRUE(c.connected());
      std::string junk = preface + std::string("\0\0\0\4\0\0\0\0\0", 9);  // empty SETTINGS
      for (int i = 0; i < 300; ++i) {
        x = x * 1664525 + 1013904223;
        junk.push_back(char(x >> 24));
      }
      c.WriteRaw(junk);
      c.ReadUntilClosed(200);
    }
  }
  {
    SCOPED_TRACE("HTTP/1.1 spoken after choosing h2");
    h2test::ClientOptions raw;
    raw.sendPreface = false;
    Client c(server_->port(), raw);
    ASSERT_TRUE(c.connected());
    c.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntilClosed();
    EXPECT_TRUE(c.eof);
  }
  {
    SCOPED_TRACE("header list over the limit: 431, connection kept");
    Client c(server_->port());
    ASSERT_TRUE(c.connected());
    std::vector<std::pair<std::string, std::string>> h;
    for (int i = 0; i < 20; ++i) h.emplace_back("x-a", std::string(4000, 'a'));
    int32_t id = c.Submit("GET", "/small", h);
    ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
    EXPECT_EQ(c.responses[id].status, 431) << "reset " << c.responses[id].errorCode;
    int32_t next = c.Submit("GET", "/small");
    ASSERT_TRUE(c.RunUntil([&] { return c.Done(next); }));
    EXPECT_EQ(c.responses[next].status, 200);
  }
  {
    SCOPED_TRACE("header block decoding to far over the limit: connection closed");
    Client c(server_->port());
    ASSERT_TRUE(c.connected());
    // HPACK indexes the field once; every repeat costs one byte on the wire
    // but 4 KB decoded.
    std::vector<std::pair<std::string, std::string>> h;
    for (int i = 0; i < 80; ++i) h.emplace_back("x-a", std::string(4000, 'a'));
    c.Submit("GET", "/small", h);
    c.RunUntil([&] { return c.eof; });
    EXPECT_TRUE(c.goaway || c.eof);
    EXPECT_TRUE(c.eof);
  }
  {
    SCOPED_TRACE("streams beyond the limit");
    h2test::ClientOptions o;
    o.peerMaxConcurrentStreams = 1000;  // send them before the server's SETTINGS arrive
    Client c(server_->port(), o);
    ASSERT_TRUE(c.connected());
    std::vector<int32_t> ids;
    for (int i = 0; i < 150; ++i) ids.push_back(c.Submit("POST", "/hang", {}, nullptr, /*holdOpen=*/true));
    c.RunUntil([&] {
      int refused = 0;
      for (int32_t id : ids) refused += c.Done(id) && c.responses[id].errorCode == NGHTTP2_REFUSED_STREAM;
      return refused >= 50 || c.eof;
    });
    EXPECT_TRUE(h2test::WaitFor([&] { return state_.hangActive >= 1; }));
    EXPECT_LE(state_.hangMax.load(), 100);
  }
  // The hanging handlers learn that their connection is gone.
  EXPECT_TRUE(h2test::WaitFor([&] { return state_.hangActive == 0; }));

  // The bystander's stream is still flowing and new connections are served.
  size_t before = bystander.responses[held].body.size();
  ASSERT_TRUE(bystander.RunUntil([&] { return bystander.responses[held].body.size() > before; }));
  EXPECT_FALSE(bystander.goaway);
  Client fresh(server_->port());
  int32_t id = fresh.Submit("GET", "/small");
  ASSERT_TRUE(fresh.RunUntil([&] { return fresh.Done(id); }));
  EXPECT_EQ(fresh.responses[id].body, "hello, h2\n");
}

TEST_F(H2Test, IdleConnectionIsClosedWithGoaway) {
  opts_.idleTimeout = std::chrono::milliseconds(300);
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  // A stream that keeps flowing for longer than the idle time keeps its
  // connection.
  Client busy(server_->port());
  int32_t slow = busy.Submit("GET", "/slow");
  ASSERT_TRUE(busy.RunUntil([&] { return busy.responses[slow].body.size() >= 600 * 1024; }));
  EXPECT_FALSE(busy.goaway);
  busy.Reset(slow);

  Client c(server_->port());
  int32_t id = c.Submit("GET", "/small");
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
  ASSERT_TRUE(c.RunUntil([&] { return c.eof; }));
  EXPECT_TRUE(c.goaway);
  EXPECT_EQ(c.goawayCode, uint32_t(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c.responses[id].body, "hello, h2\n");
}

TEST_F(H2Test, FileDescriptorsReturnToStart) {
  ASSERT_TRUE(Quiet());
  int start = h2test::CountFds();
  {
    Client c(server_->port());
    int32_t slow = c.Submit("GET", "/slow");
    int32_t big = c.Submit("GET", "/big");
    ASSERT_TRUE(c.RunUntil([&] { return c.responses[slow].body.size() > 0; }));
    c.Reset(slow);
    ASSERT_TRUE(c.RunUntil([&] { return c.Done(big); }));
  }
  {
    Client c(server_->port());  // leaves mid-stream
    int32_t slow = c.Submit("GET", "/slow");
    ASSERT_TRUE(c.RunUntil([&] { return c.responses[slow].body.size() > 0; }));
  }
  {
    h2test::ClientOptions raw;
    raw.sendPreface = false;
    Client c(server_->port(), raw);
    c.WriteRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string(32, '\x01'));
    c.ReadUntilClosed();
  }
  if (HaveTool("curl")) h2test::Run("curl -sk --http2 -o /dev/null " + server_->url("/big"));
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(h2test::WaitFor([&] { return h2test::CountFds() == start; })) << h2test::CountFds() << " vs " << start;
}

}  // namespace

namespace {

// A client that opens and resets streams faster than the cap gets GOAWAY
// and loses the connection; an ordinary client with a few resets does not.
TEST_F(H2Test, RapidResetsEndTheConnection) {
  opts_.maxResetsPerSecond = 20;
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  Client polite(server_->port());
  // Each stream's HEADERS go out before its reset (an unsent stream is
  // dropped by the client library without a frame).
  auto openAndReset = [](Client& c) {
    int32_t s = c.Submit("GET", "/slow");
    c.Pump(1);
    c.Reset(s);
    c.Pump(1);
  };
  for (int i = 0; i < 5; ++i) openAndReset(polite);
  int32_t id = polite.Submit("GET", "/small");
  ASSERT_TRUE(polite.RunUntil([&] { return polite.Done(id); }));
  EXPECT_FALSE(polite.goaway);

  Client rude(server_->port());
  for (int i = 0; i < 200 && !rude.goaway && !rude.eof; ++i) openAndReset(rude);
  ASSERT_TRUE(rude.RunUntil([&] { return rude.eof; }));
  EXPECT_TRUE(rude.goaway);
  EXPECT_EQ(rude.goawayCode, uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
}

}  // namespace

namespace {

// ---- raw frames, for clients that break the rules ----

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = {}) {
  std::string f;
  uint32_t n = uint32_t(payload.size());
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  for (int s = 24; s >= 0; s -= 8) f += char((stream >> s) & 0xff);
  return f + payload;
}

std::string U32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A header field as a literal without indexing and without Huffman coding.
std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
}

std::string RequestBlock(const std::string& method, const std::string& path) {
  return Literal(":method", method) + Literal(":scheme", "https") + Literal(":authority", "localhost") +
         Literal(":path", path);
}

constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0);

struct Seen {
  std::optional<uint32_t> goaway;  // its error code
  int resets = 0;
  bool pingAck = false;
};

Seen Parse(const std::string& in) {
  Seen s;
  size_t i = 0;
  while (i + 9 <= in.size()) {
    size_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    if (i + 9 + n > in.size()) break;
    uint8_t type = uint8_t(in[i + 3]);
    const char* p = in.data() + i + 9;
    auto u32 = [](const char* q) {
      return (uint32_t(uint8_t(q[0])) << 24) | (uint32_t(uint8_t(q[1])) << 16) | (uint32_t(uint8_t(q[2])) << 8) |
             uint32_t(uint8_t(q[3]));
    };
    if (type == kGoaway && n >= 8) s.goaway = u32(p + 4);
    if (type == kRst) ++s.resets;
    if (type == kPing && (uint8_t(in[i + 4]) & kAck)) s.pingAck = true;
    i += 9 + n;
  }
  return s;
}

// Sends frames on a raw connection and reads until the server answers the
// PING that follows them, or ends the connection.
Seen Exchange(int port, const std::string& frames) {
  h2test::ClientOptions raw;
  raw.sendPreface = false;
  Client c(port, raw);
  if (!c.connected()) return {};
  c.WriteRaw(kPreface + frames + Frame(kPing, 0, 0, "probe..."));
  return Parse(c.ReadUntil([](const std::string& got) {
    Seen s = Parse(got);
    return s.goaway.has_value() || s.pingAck;
  }));
}

// Streams the server resets itself count against the same cap as the
// client's resets: here a WINDOW_UPDATE that overflows each stream's window
// makes the server answer RST_STREAM FLOW_CONTROL_ERROR.
TEST_F(H2Test, ServerResetsCountAgainstTheResetCap) {
  opts_.maxResetsPerSecond = 5;
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  std::string frames;
  for (uint32_t id = 1; id < 2 * 300; id += 2)
    frames += Frame(kHeaders, kEndStream | kEndHeaders, id, RequestBlock("GET", "/slow")) +
              Frame(kWindowUpdate, 0, id, U32(0x7fffffff));
  Seen s = Exchange(server_->port(), frames);
  ASSERT_TRUE(s.goaway.has_value()) << "resets seen: " << s.resets;
  EXPECT_EQ(*s.goaway, uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_LE(s.resets, 50);
}

// Frames that carry nothing are capped per second; a few are fine. (A
// WINDOW_UPDATE of zero is a connection error already.)
TEST_F(H2Test, FramesCarryingNothingAreCapped) {
  opts_.maxEmptyFramesPerSecond = 20;
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  const std::string open = Frame(kHeaders, kEndHeaders, 1, RequestBlock("POST", "/echo"));
  const struct {
    const char* what;
    std::string frame;
    std::optional<uint32_t> politeGoaway;
  } rows[] = {
      {"empty DATA", Frame(kData, 0, 1), std::nullopt},
      {"padding-only DATA", Frame(kData, 0x8, 1, std::string(1, '\x03') + std::string(3, '\0')), std::nullopt},
      {"PRIORITY", Frame(kPriority, 0, 1, U32(0) + std::string(1, '\x10')), std::nullopt},
      {"PRIORITY of an idle stream", Frame(kPriority, 0, 101, U32(0) + std::string(1, '\x10')), std::nullopt},
      {"zero WINDOW_UPDATE", Frame(kWindowUpdate, 0, 1, U32(0)), uint32_t(NGHTTP2_PROTOCOL_ERROR)},
  };
  for (const auto& row : rows) {
    std::string few, many;
    for (int i = 0; i < 5; ++i) few += row.frame;
    for (int i = 0; i < 2000; ++i) many += row.frame;
    Seen polite = Exchange(server_->port(), open + few);
    EXPECT_EQ(polite.goaway, row.politeGoaway) << row.what;
    if (!row.politeGoaway) {
      EXPECT_TRUE(polite.pingAck) << row.what;
      Seen rude = Exchange(server_->port(), open + many);
      EXPECT_EQ(rude.goaway, uint32_t(NGHTTP2_ENHANCE_YOUR_CALM)) << row.what;
    }
  }
}

// HEADERS may not open a stream below one already opened; trailers on a
// stream still open are fine.
TEST_F(H2Test, HeadersBelowAnOpenedStreamIdEndTheConnection) {
  const struct {
    const char* what;
    std::string frames;
    std::optional<uint32_t> goaway;
  } rows[] = {
      {"stream 3 after stream 5",
       Frame(kHeaders, kEndStream | kEndHeaders, 5, RequestBlock("GET", "/small")) +
           Frame(kHeaders, kEndStream | kEndHeaders, 3, RequestBlock("GET", "/small")),
       uint32_t(NGHTTP2_PROTOCOL_ERROR)},
      {"stream 5 reused",
       Frame(kHeaders, kEndStream | kEndHeaders, 5, RequestBlock("GET", "/small")) +
           Frame(kRst, 0, 5, U32(NGHTTP2_CANCEL)) +
           Frame(kHeaders, kEndStream | kEndHeaders, 5, RequestBlock("GET", "/small")),
       uint32_t(NGHTTP2_STREAM_CLOSED)},
      {"trailers of an open stream after a higher one",
       Frame(kHeaders, kEndHeaders, 1, RequestBlock("POST", "/echo")) +
           Frame(kHeaders, kEndStream | kEndHeaders, 3, RequestBlock("GET", "/small")) +
           Frame(kHeaders, kEndStream | kEndHeaders, 1, Literal("x-trailer", "1")),
       std::nullopt},
  };
  for (const auto& row : rows) {
    Seen s = Exchange(server_->port(), row.frames);
    EXPECT_EQ(s.goaway, row.goaway) << row.what;
    if (!row.goaway) {
      EXPECT_TRUE(s.pingAck) << row.what;
    }
  }
}

// A client that keeps a stream's window shut has the stream reset once
// nothing leaves for the send time-out: the handler's write fails, and the
// connection goes on serving.
TEST_F(H2Test, StreamWhoseWindowStaysShutIsReset) {
  opts_.sendTimeout = std::chrono::milliseconds(200);
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  h2test::ClientOptions co;
  co.autoWindow = false;
  Client c(server_->port(), co);
  int32_t id = c.Submit("GET", "/stall");
  c.stalled.insert(id);
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
  EXPECT_EQ(c.responses[id].errorCode, uint32_t(NGHTTP2_CANCEL));
  EXPECT_TRUE(h2test::WaitFor([&] { return state_.stallFailed == 1; }));
  int32_t next = c.Submit("GET", "/small");
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(next); }));
  EXPECT_EQ(c.responses[next].body, "hello, h2\n");
  EXPECT_FALSE(c.goaway);
}

// A request body that stops coming ends with its stream reset, and the
// handler reading it learns so.
TEST_F(H2Test, RequestBodyThatStopsIsReset) {
  opts_.bodyTimeout = std::chrono::milliseconds(200);
  server_ = std::make_unique<h2test::Server>(
      cert_, [this](Request& r, ResponseWriter& w) { return Handle(state_, r, w); }, opts_);
  Client c(server_->port());
  int32_t id = c.Submit("POST", "/hang", {}, nullptr, /*holdOpen=*/true);
  ASSERT_TRUE(c.RunUntil([&] { return c.Done(id); }));
  EXPECT_EQ(c.responses[id].errorCode, uint32_t(NGHTTP2_CANCEL));
  EXPECT_TRUE(h2test::WaitFor([&] { return state_.hangActive == 0 && state_.hangMax == 1; }));
}

}  // namespace
