// The framework layer: router decisions, middleware order, fault recovery,
// error answers and the committed state, served by the real engine.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine_thread.h"
#include "http_test_util.h"
#include "log/console.h"
#include "log/logger.h"
#include "web/application.h"
#include "server/engine.h"
#include "web/errors.h"
#include "web/middleware.h"

namespace hls::web {
namespace {

namespace asio = boost::asio;
using hls::testing::Get;
using hls::testing::Request;

// Captures every log line in sync mode.
class LogCapture {
 public:
  LogCapture() {
    auto t = std::make_unique<log::ConsoleTarget>();
    t->ColorMode = false;
    t->Writer = [this](std::string_view s) {
      // The writer can be called on the engine's thread while the test thread reads the text.
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(s);
    };
    log::Default().SetTarget(std::move(t));
    log::Default().Sync();
    log::Default().SetLevel("Debug");
  }
  // The writer holds this, so the target has to be replaced before mu_ and text_ are destroyed.
  ~LogCapture() {
    log::Default().SetTarget(std::make_unique<log::ConsoleTarget>());
    log::Default().Async();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // True once piece has been logged (within two seconds): an entry made
  // after the response went out may arrive after the client has it.
  bool Has(std::string_view piece) {
    // The text is never cleared, so an entry from an earlier request matches too; a piece must be
    // distinctive, for instance by its path.
    for (int i = 0; i < 200; ++i) {
      if (text().find(piece) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs the application on an engine in a thread of its own, on a free port. It keeps a reference,
// so the application must outlive it, and the tests add their routes before they construct it.
class Server {
 public:
  explicit Server(Application& app) : app_(app) {
    server::Config cfg;
    cfg.Address = "127.0.0.1:0";
    run_.Run(cfg, [this](server::Engine& e) { (void)app_.Run(e); });
  }
  int port() const { return run_.port(); }

 private:
  Application& app_;
  testing::EngineThread run_;
};

[[noreturn]] void Boom() { throw std::runtime_error("boom"); }

// The wildcard text picks the case. Up to the first write, an error or exception decides the
// answer; after it, the status and body already written stand and the problem shows only in the
// log.
TEST(Framework, RecoveryErrorsAndCommittedState) {
  // Declared first and so destroyed last: the capture is still in place while the server shuts
  // down.
  LogCapture logs;
  Application app;
  app.Pre(Recover());
  app.Route("GET,POST,OPTIONS", "/p/*", [](Context& c) -> asio::awaitable<hls::Error> {
    std::string w(c.Param("*"));
    if (w == "fault") Boom();
    if (w == "bad-upstream") co_return NewHTTPError(502, "bad upstream");
    if (w == "wrapped") co_return hls::Error::Wrap("outer", ErrNotFound());
    if (w == "late") {
      co_await c.String("written");
      co_return hls::Error("too late");
    }
    if (w == "twice") {
      co_await c.NoContent(201);
      co_await c.Response().WriteHeader(500);
      co_return hls::Error();
    }
    if (w == "string-after-status") {
      co_await c.NoContent(201);
      co_return co_await c.String("kept");
    }
    if (w == "big") co_return co_await c.String(std::string(5000, 'b'));  // past what a writer holds
    if (w == "fault-after-write") {
      co_await c.String("partial");
      Boom();
    }
    co_return co_await c.String("wild=" + w + " path=" + std::string(c.Path()));
  });
  Server s(app);

  auto r = Get(s.port(), "/p/fault");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  // Waits for the Debug entry before the snapshot, which is taken once and not retried; the Error
  // entry must be in it by then.
  ASSERT_TRUE(logs.Has("|Debug|orvo|[PANIC RECOVER] boom"));
  std::string text = logs.text();
  // The line feed right after the message shows that the frames follow on lines of their own.
  size_t at = text.find("|Error|orvo|[PANIC RECOVER] boom\n");
  // Has to stop the test, since substr would throw on npos.
  ASSERT_NE(at, std::string::npos) << text;
  // One file:line per frame, the throw site first.
  std::string frames = text.substr(at);
  EXPECT_NE(frames.find("web_test.cpp:"), std::string::npos) << frames;

  r = Get(s.port(), "/p/bad-upstream");
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "bad upstream");
  // The wrapped error answers 500: the error inside does not choose the status.
  EXPECT_EQ(Get(s.port(), "/p/wrapped")->status, 500);

  // The handler returns an error after its text went out, so the client sees a plain 200 and the
  // error is logged with the path.
  r = Get(s.port(), "/p/late");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "written");
  EXPECT_TRUE(logs.Has("|Debug|orvo|too late: /p/late"));

  // The second WriteHeader, with 500, changes nothing: 201 stays and a warning names the path.
  r = Get(s.port(), "/p/twice");
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(logs.Has("|Warn|orvo|response already committed [/p/twice]"));

  // A text answer after the status went out keeps that status and warns.
  r = Get(s.port(), "/p/string-after-status");
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "kept");
  EXPECT_TRUE(logs.Has("|Warn|orvo|response already committed [/p/string-after-status]"));
  r = Get(s.port(), "/p/big");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(5000, 'b'));
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");

  // Recovery cannot turn this into a 500 any more, as the text was written before the throw.
  r = Get(s.port(), "/p/fault-after-write");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "partial");

  // Path decoding, "//" kept, the query left out of the wildcard.
  EXPECT_EQ(Get(s.port(), "/p/https://h//x/y.m3u8?x=1")->body, "wild=https://h//x/y.m3u8 path=/p/*");
  // Escapes are decoded before the handler sees them: %3A becomes ":" and %2F becomes "/".
  EXPECT_EQ(Get(s.port(), "/p/https%3A%2F%2Fhost%2Fv.m3u8")->body, "wild=https://host/v.m3u8 path=/p/*");
  // The exact route text goes through the exact-path table: no parameters.
  EXPECT_EQ(Get(s.port(), "/p/*")->body, "wild= path=/p/*");
  // The wildcard may be empty, but the slash before it is required, so "/p" alone is not found.
  EXPECT_EQ(Get(s.port(), "/p/")->body, "wild= path=/p/*");
  EXPECT_EQ(Get(s.port(), "/p")->status, 404);
  EXPECT_EQ(Get(s.port(), "/other")->status, 404);
  // The path is known but none of these is among GET, POST and OPTIONS, hence 405 and not 404.
  // HEAD is not served by the GET route, and "get" shows that method names are case-sensitive.
  for (const char* m : {"HEAD", "PUT", "DELETE", "PATCH", "TRACE", "get", "BREW"}) {
    r = Request(s.port(), m, "/p/x");
    EXPECT_EQ(r->status, 405) << m;
    if (std::string(m) == "HEAD") {
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_EQ(Request(s.port(), "HEAD", "/nothing")->status, 404);
}

TEST(Framework, MiddlewareOrder) {
  Application app;
  auto tag = [](std::string name) {
    return [name](HandlerFunc next) -> HandlerFunc {
      return [name, next](Context& c) -> asio::awaitable<hls::Error> {
        // Added before next is called, so the order of the values is the order in which the
        // middlewares were entered.
        c.Response().Header().Add("X-Order", name);
        co_return co_await next(c);
      };
    };
  };
  // The Pre middleware added last runs first, so A then B gives B, A. Those given to Route run
  // afterwards, in the order listed.
  app.Pre(tag("A"));
  app.Pre(tag("B"));
  app.Route("GET", "/x", [](Context& c) -> asio::awaitable<hls::Error> { co_return co_await c.String("ok"); },
            tag("cors"), tag("ping"));
  Server s(app);
  auto r = Get(s.port(), "/x");
  EXPECT_EQ(r->All("X-Order"), (std::vector<std::string>{"B", "A", "cors", "ping"}));
  // Routing failures never reach route middlewares.
  r = Get(s.port(), "/y");
  EXPECT_EQ(r->All("X-Order"), (std::vector<std::string>{"B", "A"}));
}

TEST(Router, RadixTreeWithBacktracking) {
  Application app;
  auto h = [](std::string name) {
    // The body names the chosen route and what its wildcard caught, so one comparison checks both.
    return [name](Context& c) -> asio::awaitable<hls::Error> {
      co_return co_await c.String(name + ":" + std::string(c.Param("*")));
    };
  };
  app.Route("GET", "/a/*", h("a"));
  app.Route("GET", "/a/b", h("ab"));
  app.Route("GET", "/a/bc/*", h("abc"));
  app.Route("POST", "/z", h("z"));
  Server s(app);
  EXPECT_EQ(Get(s.port(), "/a/b")->body, "ab:");
  EXPECT_EQ(Get(s.port(), "/a/bx")->body, "a:bx");
  EXPECT_EQ(Get(s.port(), "/a/bc/1/2")->body, "abc:1/2");
  EXPECT_EQ(Get(s.port(), "/a/")->body, "a:");
  // The path exists for POST only, so a GET is refused by method.
  EXPECT_EQ(Get(s.port(), "/z")->status, 405);
}

}  // namespace
}  // namespace hls::web
