// The HTTP/1.1 connection against hostile request heads: framing that two
// parsers could read differently, bad Host fields, "100 Continue" and
// reason phrases, over a real engine on loopback and raw sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <thread>

#include "engine_thread.h"
#include "http_test_util.h"
#include "server/engine.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using hls::testing::Connect;
using hls::testing::SendAll;

// The engine with a bare handler: "/status/N" answers N, "/early" answers
// without reading the body, "/head-first" sends its head and then reads the
// body, every other path reads the body and echoes it. Requests for
// "/hidden" are counted: they must never be answered.
class Server {
 public:
  Server() {
    Config cfg;
    cfg.Address = "127.0.0.1:0";
    run_.Start(cfg, [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      const std::string& p = req.url.Path;
      if (p == "/hidden") ++hidden;
      if (p == "/host") {
        co_await w.Write("host=" + req.host);
        co_return;
      }
      if (p.rfind("/status/", 0) == 0) {
        co_await w.WriteHead(std::stoi(p.substr(8)));
        co_return;
      }
      if (p == "/fields") {
        // Each "X-Answer: Name: value" becomes a field of the answer; with
        // "?stream" the head goes out before the body.
        for (const std::string& v : req.header.Values("X-Answer")) {
          size_t colon = v.find(':');
          w.header().Add(v.substr(0, colon), v.substr(colon + 2));
        }
        if (req.url.RawQuery == "stream") co_await w.Flush();
        co_await w.Write("fields");
        co_return;
      }
      if (p == "/early") {
        co_await w.Write("early");
        co_return;
      }
      if (p == "/head-first") {
        co_await w.WriteHead(200);
        co_await w.Flush();
      }
      std::string body;
      char buf[4096];
      for (;;) {
        io::ReadResult r = co_await req.body->Read(buf, sizeof buf);
        body.append(buf, r.n);
        if (r.err) break;
      }
      co_await w.Write("body=" + body);
    });
  }
  int port() const { return run_.port(); }
  std::atomic<int> hidden{0};

 private:
  testing::EngineThread run_;
};

struct Exchange {
  std::string answer;
  bool closed = false;  // the server ended the connection (not a reset or a time-out)
};

// Sends the bytes, then reads until the server closes the connection.
Exchange Raw(int port, const std::string& bytes) {
  Exchange x;
  int fd = Connect(port);
  if (fd < 0) return x;
  if (SendAll(fd, bytes)) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        x.answer.append(buf, size_t(n));
        continue;
      }
      x.closed = n == 0;
      break;
    }
  }
  ::close(fd);
  return x;
}

// Status codes of every response head in an answer.
std::vector<int> Statuses(const std::string& answer) {
  std::vector<int> out;
  for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1))
    out.push_back(std::atoi(answer.c_str() + at + 9));
  return out;
}

// Asks to close, so that a connection that (rightly) answers it then ends.
const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(Framing, RefusedOnceAndClosed) {
  Server s;
  // A second request hides where a parser that reads the framing another way
  // would find it.
  std::string smuggled = "0\r\n\r\n" + kHidden;
  auto post = [&](const std::string& fields) { return "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n"; };
  struct Case {
    std::string what;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"coding gzip", post("Transfer-Encoding: gzip\r\n") + smuggled, 501},
      {"coding identity", post("Transfer-Encoding: identity\r\n") + smuggled, 501},
      {"coding xchunked", post("Transfer-Encoding: xchunked\r\n") + smuggled, 501},
      {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + smuggled, 501},
      {"gzip before chunked, two lines", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + smuggled,
       501},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + smuggled, 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + smuggled, 400},
      {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + smuggled, 400},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n") + smuggled, 400},
      {"empty coding", post("Transfer-Encoding: \r\n") + smuggled, 400},
      {"Content-Length and chunked",
       post("Content-Length: " + std::to_string(smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n") + smuggled,
       400},
      {"coding then Content-Length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + smuggled, 400},
      {"chunked on HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"two Content-Length", post("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!" + kHidden, 400},
      {"a Content-Length list", post("Content-Length: 5, 6\r\n") + "hello!" + kHidden, 400},
      {"a signed Content-Length", post("Content-Length: +5\r\n") + "hello" + kHidden, 400},
  };
  for (const Case& c : cases) {
    Exchange x = Raw(s.port(), c.request);
    EXPECT_EQ(Statuses(x.answer), std::vector<int>{c.want}) << c.what << ": " << x.answer;
    EXPECT_TRUE(x.closed) << c.what;
    EXPECT_NE(x.answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
  EXPECT_EQ(s.hidden.load(), 0);

  // Framing that is read one way only keeps the connection: both answered.
  Exchange x = Raw(s.port(), post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n" + smuggled);
  EXPECT_EQ(Statuses(x.answer), (std::vector<int>{200, 200})) << x.answer;
  EXPECT_NE(x.answer.find("body=abc"), std::string::npos) << x.answer;
  x = Raw(s.port(), post("Content-Length: 3, 3\r\n") + "abc" + kHidden);
  EXPECT_EQ(Statuses(x.answer), (std::vector<int>{200, 200})) << x.answer;
  EXPECT_EQ(s.hidden.load(), 2);
}

// The fields that frame an answer are the connection's own: what a handler
// sets of them never reaches the wire beside (or instead of) the writer's.
TEST(Framing, HandlerFramingFieldsGiveWayToTheWriters) {
  Server s;
  struct Case {
    std::string what;
    std::string head;        // request line and fields
    std::string connection;  // the one Connection field wanted ("": none)
    bool chunked;            // one "Transfer-Encoding: chunked", else none
    bool kept;               // the connection serves the next request
  };
  const std::string get = "GET /fields HTTP/1.1\r\nHost: a\r\n";
  const std::string stream = "GET /fields?stream HTTP/1.1\r\nHost: a\r\n";
  const Case cases[] = {
      {"Connection: close", get + "X-Answer: Connection: close\r\n", "", false, true},
      {"lower-case connection", get + "X-Answer: connection: close\r\n", "", false, true},
      {"Keep-Alive", get + "X-Answer: Keep-Alive: timeout=5\r\n", "", false, true},
      {"Transfer-Encoding on a small answer", get + "X-Answer: Transfer-Encoding: chunked\r\n", "", false, true},
      {"Transfer-Encoding on a streamed answer", stream + "X-Answer: Transfer-Encoding: gzip\r\n", "", true, true},
      {"chunked twice", stream + "X-Answer: Transfer-Encoding: chunked\r\n", "", true, true},
      {"keep-alive on a closing request", get + "Connection: close\r\nX-Answer: Connection: keep-alive\r\n",
       "close", false, false},
      {"close on HTTP/1.0 keep-alive",
       "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\nX-Answer: Connection: close\r\n", "keep-alive", false,
       true},
  };
  auto count = [](const std::string& head, const std::string& line) {
    size_t n = 0;
    for (size_t at = head.find(line); at != std::string::npos; at = head.find(line, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    Exchange x = Raw(s.port(), c.head + "\r\n" + kHidden);
    std::string head = x.answer.substr(0, x.answer.find("\r\n\r\n") + 2);
    for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(count(head, "\r\nconnection:"), c.connection.empty() ? 0u : 1u) << c.what << ": " << head;
    if (!c.connection.empty()) {
      EXPECT_EQ(count(head, "\r\nconnection: " + c.connection + "\r\n"), 1u) << c.what;
    }
    EXPECT_EQ(count(head, "\r\nkeep-alive:"), 0u) << c.what << ": " << head;
    EXPECT_EQ(count(head, "\r\ntransfer-encoding:"), c.chunked ? 1u : 0u) << c.what << ": " << head;
    EXPECT_EQ(count(head, "\r\ntransfer-encoding: chunked\r\n"), c.chunked ? 1u : 0u) << c.what;
    EXPECT_EQ(count(head, "\r\ncontent-length:"), c.chunked ? 0u : 1u) << c.what << ": " << head;
    EXPECT_NE(x.answer.find("fields"), std::string::npos) << c.what;
    EXPECT_EQ(Statuses(x.answer).size(), c.kept ? 2u : 1u) << c.what << ": " << x.answer;
    EXPECT_TRUE(x.closed) << c.what;
  }
}

TEST(Framing, HostMustBeOneValidAuthority) {
  Server s;
  struct Case {
    std::string head;  // request line and fields
    int want;
  };
  const Case cases[] = {
      {"GET /p HTTP/1.1\r\nHost: a b\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: a/b\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: a\x01" "b\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: user@a\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: a:80x\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: a%zz\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: [zz]:80\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: [::1\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: \r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: a\r\nHost: a\r\n", 400},
      {"GET /p HTTP/1.1\r\n", 400},
      {"GET /p HTTP/1.0\r\nHost: a b\r\n", 400},
      {"GET http://a%20b/p HTTP/1.1\r\nHost: a\r\n", 400},
      {"GET /p HTTP/1.1\r\nHost: example.com:8080\r\n", 200},
      {"GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      {"GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n", 200},
      {"GET /p HTTP/1.1\r\nHost: [v1.x]\r\n", 200},
      {"GET /p HTTP/1.1\r\nHost: ex%41mple.com:\r\n", 200},
      {"GET /p HTTP/1.0\r\n", 200},
  };
  for (const Case& c : cases) {
    Exchange x = Raw(s.port(), c.head + "\r\n" + kHidden);
    std::vector<int> want{c.want};
    if (c.want == 200 && c.head.find("HTTP/1.1") != std::string::npos) want.push_back(200);  // the next one too
    EXPECT_EQ(Statuses(x.answer), want) << c.head << x.answer;
    EXPECT_TRUE(x.closed) << c.head;
  }
}

TEST(Framing, HostOfTheRequest) {
  Server s;
  const std::pair<std::string, std::string> cases[] = {
      {"GET /host HTTP/1.1\r\nHost: example.com:8080\r\n", "host=example.com:8080"},
      {"GET http://[::1]:81/host HTTP/1.1\r\nHost: other\r\n", "host=[::1]:81"},
      // HTTP/1.0 may name no host: the address the player reached stands in.
      {"GET /host HTTP/1.0\r\n", "host=127.0.0.1:" + std::to_string(s.port())},
  };
  for (const auto& [head, want] : cases) {
    Exchange x = Raw(s.port(), head + "Connection: close\r\n\r\n");
    EXPECT_TRUE(x.answer.ends_with("\r\n\r\n" + want)) << head << x.answer;
  }
}

TEST(Framing, ContinueNeverFollowsTheFinalResponse) {
  Server s;
  const std::string expect = "Host: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  // The handler answers without reading: no interim answer, before or after,
  // and the connection ends since the body may or may not follow.
  Exchange x = Raw(s.port(), "POST /early HTTP/1.1\r\n" + expect);
  EXPECT_EQ(Statuses(x.answer), std::vector<int>{200}) << x.answer;
  EXPECT_NE(x.answer.find("\r\nConnection: close\r\n"), std::string::npos) << x.answer;
  EXPECT_TRUE(x.closed);

  // The handler sends its head and then reads: the body comes without "100".
  int fd = Connect(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /head-first HTTP/1.1\r\n" + expect));
  auto head = hls::testing::ReadResponse(fd, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(SendAll(fd, "hello"));
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) rest.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(rest.find("100 Continue"), std::string::npos) << rest;
  EXPECT_NE(rest.find("body=hello"), std::string::npos) << rest;

  // A handler that reads first gets "100 Continue" sent for it.
  fd = Connect(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /read HTTP/1.1\r\n" + expect));
  auto interim = hls::testing::ReadResponse(fd);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(SendAll(fd, "hello"));
  auto final = hls::testing::ReadResponse(fd);
  ::close(fd);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "body=hello");
}

TEST(Framing, StandardReasonPhrases) {
  Server s;
  const std::pair<int, const char*> cases[] = {
      {207, "Multi-Status"}, {413, "Payload Too Large"}, {425, "Too Early"}, {508, "Loop Detected"},
      {299, "status code"},  // a valid code without a registered phrase
  };
  for (const auto& [code, phrase] : cases) {
    auto r = hls::testing::Get(s.port(), "/status/" + std::to_string(code));
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->reason, phrase);
  }
}

}  // namespace
}  // namespace hls::server
