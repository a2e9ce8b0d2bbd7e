// Handler shapes, the request and response wrappers and the request Context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "server/http.h"

namespace hls::log {
class Logger;
}

namespace hls::web {

class Application;
class Context;

// A handler answers one request; a middleware wraps a handler in another.
using HandlerFunc = std::function<boost::asio::awaitable<hls::Error>(Context&)>;
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc)>;

// Registration accepts functions of the two shapes and objects that offer
// Handle(); anything else does not compile ("unknown handler type").
template <class H>
HandlerFunc ToHandler(H h) {
  if constexpr (std::is_invocable_r_v<boost::asio::awaitable<hls::Error>, H&, Context&>) {
    return HandlerFunc(std::move(h));
  } else if constexpr (requires(H& x, Context& c) { x.Handle(c); }) {
    return [h = std::move(h)](Context& c) mutable { return h.Handle(c); };
  } else {
    static_assert(sizeof(H) == 0, "unknown handler type");
  }
}

template <class M>
MiddlewareFunc ToMiddleware(M m) {
  if constexpr (std::is_invocable_v<M&, HandlerFunc>) {
    return [m = std::move(m)](HandlerFunc next) mutable { return ToHandler(m(std::move(next))); };
  } else if constexpr (requires(M& x, HandlerFunc f) { x.Handle(f); }) {
    return [m = std::move(m)](HandlerFunc next) mutable { return ToHandler(m.Handle(std::move(next))); };
  } else {
    static_assert(sizeof(M) == 0, "unknown middleware type");
  }
}

// The request wrapper: a read view of the engine's request.
class RequestWrapper {
 public:
  void Reset(server::Request* r) { req_ = r; }
  server::Request& StdRequest() const { return *req_; }
  std::string_view Method() const { return req_->method; }
  std::string_view Host() const { return req_->host; }
  std::string_view URI() const { return req_->target; }
  net::Header& Header() const { return req_->header; }
  const net::URL& URL() const { return req_->url; }
  // Largest body that form parsing would read (the relay parses no forms).
  int64_t MaxSize() const { return maxSize_; }
  void SetMaxSize(int64_t n) { maxSize_ = n; }

 private:
  server::Request* req_ = nullptr;
  int64_t maxSize_ = 32 << 20;
};

// The response wrapper: records the status, tracks the committed state and
// the body size, and warns about a second status write.
class Response {
 public:
  void Reset(server::ResponseWriter* w, const server::Request* req, log::Logger* logger) {
    w_ = w;
    req_ = req;
    logger_ = logger;
    status_ = 200;
    size_ = 0;
    committed_ = false;
  }
  net::Header& Header() { return w_->header(); }
  boost::asio::awaitable<void> WriteHeader(int code);
  // A small whole answer without a wait (see ResponseWriter::WriteNow):
  // WriteHeader(code), then Write(data). False when nothing was done and
  // the caller must make those two calls.
  bool WriteNow(int code, std::string_view data, hls::Error& err);
  // Commits with the recorded status first if needed; returns the count written.
  boost::asio::awaitable<std::pair<size_t, hls::Error>> Write(std::string_view data);
  boost::asio::awaitable<hls::Error> Flush() { return w_->Flush(); }
  // Also true when a handler wrote through the engine's writer directly.
  bool Committed() const { return committed_ || (w_ && w_->headWritten()); }
  int Status() const { return status_; }
  uint64_t Size() const { return size_; }
  server::ResponseWriter& StdResponseWriter() { return *w_; }

 private:
  server::ResponseWriter* w_ = nullptr;
  const server::Request* req_ = nullptr;
  log::Logger* logger_ = nullptr;
  int status_ = 200;
  uint64_t size_ = 0;
  bool committed_ = false;
};

struct SessionOptions {
  std::string Engine = "cookie";
  std::string Name = "SID";
};
const SessionOptions& DefaultSessionOptions();

class Context {
 public:
  explicit Context(web::Application* app, size_t maxParam);

  void Reset(server::Request* req, server::ResponseWriter* w);

  RequestWrapper& Request() { return request_; }
  web::Response& Response() { return response_; }
  web::Application& Application() { return *app_; }
  log::Logger& Logger();
  const web::SessionOptions& SessionOptions() const { return DefaultSessionOptions(); }

  bool IsOptions() const;
  std::string_view Path() const { return path_; }
  void SetPath(std::string_view p) { path_.assign(p); }
  // The value of the first parameter named name (or def when empty).
  std::string_view Param(std::string_view name, std::string_view def = {}) const;
  // The value at position i, whatever its name (or def when empty).
  std::string_view P(size_t i, std::string_view def = {}) const;

  boost::asio::awaitable<hls::Error> NoContent(int code = 0);
  boost::asio::awaitable<hls::Error> String(std::string_view s, int code = 0);
  boost::asio::awaitable<hls::Error> Blob(std::string_view b, int code = 0);
  // Hands err to the application's HTTP error handler.
  boost::asio::awaitable<void> Error(const hls::Error& err);

  // Router state.
  const HandlerFunc* handler = nullptr;  // owned by the router or static
  int rid = -1;
  const std::vector<std::string>* pnames = nullptr;  // names of the matched node
  std::vector<std::string> pvalues;
  int code = 0;

 private:
  web::Application* app_;
  RequestWrapper request_;
  web::Response response_;
  std::string path_;
};

}  // namespace hls::web
