// The application: pre-routing middleware, routes, the router and the HTTP
// error handler. Engines hand every request to ServeHTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/context.h"
#include "web/router.h"

namespace hls::server {
class Engine;
}

namespace hls::web {

using HTTPErrorHandler = std::function<boost::asio::awaitable<void>(const hls::Error&, Context&)>;

class Application {
 public:
  Application();
  ~Application();

  // Middlewares of a later call run outside those of an earlier one.
  template <class... M>
  void Pre(M... m) {
    std::vector<MiddlewareFunc> v{ToMiddleware(std::move(m))...};
    premiddleware.insert(premiddleware.begin(), v.begin(), v.end());
  }
  // One Route per method of the list (split at every run of non A-Z bytes).
  template <class H, class... M>
  std::vector<Route> Route(std::string_view methods, std::string_view path, H h, M... m) {
    return addRoute(methods, path, ToHandler(std::move(h)), {ToMiddleware(std::move(m))...});
  }
  // Builds the router and serves on engine until it fails.
  hls::Error Run(server::Engine& engine);
  // Builds the router without serving (tests and Run).
  void Build();

  // The engine's entry: one call per request.
  boost::asio::awaitable<void> ServeHTTP(server::Request& req, server::ResponseWriter& w);

  bool Debug() const { return debug; }
  log::Logger& Logger() { return *logger; }

  std::string prefix;
  std::vector<MiddlewareFunc> premiddleware;
  std::vector<MiddlewareFunc> middleware;
  Router router;
  size_t maxParam = 0;
  HTTPErrorHandler httpErrorHandler;
  bool debug = false;
  log::Logger* logger;

 private:
  std::vector<web::Route> addRoute(std::string_view methods, std::string_view path, HandlerFunc h,
                                   std::vector<MiddlewareFunc> m);
  // The routed handler inside the post-routing middlewares.
  boost::asio::awaitable<hls::Error> routeWrapped(Context& c);
  Context* acquire();
  void release(Context* c);

  // Spare contexts, one list per serving thread: a request takes and gives
  // back its context on its event loop's own thread, so no lock is taken
  // and no list is shared between cores.
  using Spares = std::vector<std::unique_ptr<Context>>;
  Spares& spares();  // this thread's list, made on its first request

  HandlerFunc chain_;  // pre-routing middlewares around the routing step
  const uint64_t id_;  // never reused, unlike the address
  std::mutex sparesMu_;  // guards allSpares_ (not the lists in it)
  std::vector<std::unique_ptr<Spares>> allSpares_;
};

// The process-wide default application.
Application& DefaultApplication();

// Answers err: status and plain-text body when nothing was written yet.
boost::asio::awaitable<void> DefaultHTTPErrorHandler(Application& app, const hls::Error& err, Context& c);

}  // namespace hls::web
