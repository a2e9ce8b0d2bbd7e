#include "web/application.h"

#include <atomic>
#include <utility>

#include "log/logger.h"
#include "server/engine.h"
#include "web/errors.h"

namespace hls::web {

namespace asio = boost::asio;

namespace {

std::atomic<uint64_t> lastApplicationId{0};

// The spare lists this thread has used, by application id. An entry of an
// application that is gone is never matched again.
thread_local std::vector<std::pair<uint64_t, void*>> threadSpares;

}  // namespace

Application::Application() : logger(&log::Default().GetLogger("orvo")), id_(++lastApplicationId) {
  httpErrorHandler = [this](const hls::Error& err, Context& c) { return DefaultHTTPErrorHandler(*this, err, c); };
}

Application::~Application() = default;

Application& DefaultApplication() {
  static Application app;
  return app;
}

std::vector<Route> Application::addRoute(std::string_view methods, std::string_view path, HandlerFunc h,
                                         std::vector<MiddlewareFunc> m) {
  std::vector<web::Route> made;
  size_t i = 0;
  // "GET,POST" gives two routes: i=0, j=3 cuts GET, the comma is skipped, then i=4, j=8 cuts POST.
  // Lower-case letters count as separators, so "get" gives none.
  while (i < methods.size()) {
    while (i < methods.size() && !(methods[i] >= 'A' && methods[i] <= 'Z')) ++i;
    size_t j = i;
    while (j < methods.size() && methods[j] >= 'A' && methods[j] <= 'Z') ++j;
    if (j > i) {
      web::Route r;
      r.Method.assign(methods.substr(i, j - i));
      r.Path = prefix + std::string(path);
      r.handler = h;
      r.middlewares = m;
      // The router keeps its own copy; changing a returned Route does not change the registered
      // one.
      router.routes.push_back(r);
      made.push_back(std::move(r));
    }
    i = j;
  }
  return made;
}

void Application::Build() {
  for (size_t i = 0; i < router.routes.size(); ++i) {
    web::Route& r = router.routes[i];
    // Route middlewares wrap the handler; the first listed is the outermost.
    HandlerFunc h = r.handler;
    for (auto it = r.middlewares.rbegin(); it != r.middlewares.rend(); ++it) h = (*it)(std::move(h));
    r.Handler = h;
    if (r.Name.empty()) r.Name = r.Method + " " + r.Path;
    router.Add(r.Method, r.Path, h, int(i), maxParam);
    router.nroute[r.Name].push_back(int(i));
  }
  // The routing step, wrapped by the post-routing list and then by the
  // pre-routing list (first listed outermost). Assembled once: the chain is
  // the same for every request. Without post-routing middlewares the step
  // hands back the route's own awaitable rather than awaiting it in a
  // coroutine of its own.
  HandlerFunc routing = [this](Context& c) -> asio::awaitable<hls::Error> {
    router.Find(c.Request().Method(), c.Request().URL().Path, c);
    if (middleware.empty()) return (*c.handler)(c);
    return routeWrapped(c);
  };
  for (auto it = premiddleware.rbegin(); it != premiddleware.rend(); ++it) routing = (*it)(std::move(routing));
  chain_ = std::move(routing);
}

asio::awaitable<hls::Error> Application::routeWrapped(Context& c) {
  // The wrapped chain lives in this frame while it runs.
  HandlerFunc h = *c.handler;
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  co_return co_await h(c);
}

hls::Error Application::Run(server::Engine& engine) {
  Build();
  engine.SetHandler([this](server::Request& req, server::ResponseWriter& w) { return ServeHTTP(req, w); });
  engine.SetLogger(logger);
  if (debug) logger->Debug("running in debug mode");
  hls::Error err = engine.Start();
  if (err) {
    std::string line = err.Text();
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return err;
}

Application::Spares& Application::spares() {
  for (auto& [id, list] : threadSpares) {
    if (id == id_) return *static_cast<Spares*>(list);
  }
  Spares* list;
  {
    std::lock_guard<std::mutex> lock(sparesMu_);
    // Each list has its own allocation, so the pointer kept in threadSpares stays valid when
    // allSpares_ grows.
    list = allSpares_.emplace_back(std::make_unique<Spares>()).get();
  }
  threadSpares.emplace_back(id_, list);
  return *list;
}

Context* Application::acquire() {
  Spares& list = spares();
  if (!list.empty()) {
    // Ownership passes to the caller as a raw pointer until release() puts it back in a list.
    Context* c = list.back().release();
    list.pop_back();
    return c;
  }
  return new Context(this, maxParam);
}

void Application::release(Context* c) { spares().emplace_back(c); }

asio::awaitable<void> Application::ServeHTTP(server::Request& req, server::ResponseWriter& w) {
  struct Lease {
    Application* app;
    Context* c;
    ~Lease() { app->release(c); }
    Context* operator->() const { return c; }
    Context& operator*() const { return *c; }
  } c{this, acquire()};
  c->Reset(&req, &w);
  // Faults are caught by the recovery middleware (installed with Pre);
  // without it they reach the server's connection boundary.
  hls::Error err = co_await chain_(*c);
  if (err) co_await c->Error(err);
}

asio::awaitable<void> DefaultHTTPErrorHandler(Application& app, const hls::Error& err, Context& c) {
  int code = 500;
  std::string msg = "Internal Server Error";
  if (const HTTPErrorRep* he = AsHTTPError(err)) {
    code = he->Code;
    msg = he->message;
  }
  // Debug mode replaces only the message; the status code stays.
  if (app.Debug()) msg = err.Text();
  // Once the response is committed, the error can only be logged.
  if (!c.Response().Committed()) {
    if (c.Request().Method() == "HEAD") {
      co_await c.NoContent(code);
    } else if (code < 1) {
      co_await c.String(msg);
    } else {
      co_await c.String(msg, code);
    }
  }
  if (app.Logger().IsEnabled(log::LevelDebug)) {
    std::string line = err.Text();
    line += ": ";
    line += c.Request().URL().String();
    app.Logger().Debug(line);
  }
}

}  // namespace hls::web
