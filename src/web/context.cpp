/*
 * Carries one request through the handlers and its answer back to the engine's writer. Reset must
 * come first, since it clears the route state that the lookup then fills in. Handlers answer
 * through NoContent, String or Blob, which settle the status code and pass it to Response.
 * Response lets one status out: its committed flag is shared by the write paths, and a later
 * status is only logged.
 */
#include "web/context.h"

#include "log/logger.h"
#include "web/application.h"
#include "web/errors.h"

namespace hls::web {

namespace asio = boost::asio;

const SessionOptions& DefaultSessionOptions() {
  static const SessionOptions opts;
  return opts;
}

namespace {

// A second status write changes nothing on the wire; say where it happened.
void WarnCommitted(const server::Request* req, log::Logger* logger) {
  std::string_view where = "-";
  if (req) where = !req->target.empty() ? std::string_view(req->target) : std::string_view(req->url.Path);
  if (logger) logger->Warnf("%v [%s]", "response already committed", where);
}

}  // namespace

asio::awaitable<void> Response::WriteHeader(int code) {
  if (committed_) {
    WarnCommitted(req_, logger_);
    co_return;
  }
  // Both fields are set before the wait, so a second call made while the head is still being sent
  // takes the warning branch above.
  status_ = code;
  committed_ = true;
  co_await w_->WriteHead(code);
}

bool Response::WriteNow(int code, std::string_view data, hls::Error& err) {
  // Once a status is committed the writer gets 0 in place of code, and status_ keeps the first
  // value.
  if (!w_->WriteNow(committed_ ? 0 : code, data, err)) return false;
  if (committed_) {
    WarnCommitted(req_, logger_);
  } else {
    status_ = code;
    committed_ = true;
  }
  if (!err) size_ += data.size();
  return true;
}

asio::awaitable<std::pair<size_t, hls::Error>> Response::Write(std::string_view data) {
  if (!committed_) co_await WriteHeader(status_ == 0 ? 200 : status_);
  hls::Error err = co_await w_->Write(data);
  if (err) co_return std::pair<size_t, hls::Error>{0, err};
  // Counts only writes that succeeded; after an error size_ stays as it was.
  size_ += data.size();
  co_return std::pair<size_t, hls::Error>{data.size(), hls::Error()};
}

Context::Context(web::Application* app, size_t maxParam) : pvalues(maxParam), app_(app) {}

void Context::Reset(server::Request* req, server::ResponseWriter* w) {
  request_.Reset(req);
  response_.Reset(w, req, &app_->Logger());
  path_.clear();
  pnames = nullptr;
  // Empties the strings but keeps their number, which the constructor fixed at maxParam.
  for (auto& v : pvalues) v.clear();
  handler = &NotFoundHandler();
  rid = -1;
  code = 0;
}

log::Logger& Context::Logger() { return app_->Logger(); }

bool Context::IsOptions() const { return net::EqualFold(request_.Method(), "OPTIONS"); }

std::string_view Context::Param(std::string_view name, std::string_view def) const {
  if (pnames) {
    // Bounded by both lists, as pvalues is sized per Context and pnames per matched node. The
    // first matching name decides, even when its value is empty.
    for (size_t i = 0; i < pnames->size() && i < pvalues.size(); ++i) {
      if ((*pnames)[i] == name) {
        if (pvalues[i].empty()) return def;
        return pvalues[i];
      }
    }
  }
  return def;
}

std::string_view Context::P(size_t i, std::string_view def) const {
  // Past the end the answer is empty, not def: with two values, P(2, "x") gives "".
  if (i >= pvalues.size()) return {};
  if (pvalues[i].empty()) return def;
  return pvalues[i];
}

asio::awaitable<hls::Error> Context::NoContent(int c) {
  // A nonzero argument wins and is remembered in code; otherwise an earlier code is used, and 200
  // if there is none.
  if (c != 0) code = c;
  if (code == 0) code = 200;
  co_await response_.WriteHeader(code);
  co_return hls::Error();
}

// Not a coroutine of its own: Blob's is the only frame a text answer needs.
asio::awaitable<hls::Error> Context::String(std::string_view s, int c) {
  static const net::Header::Field kTextPlain{"Content-Type", "text/plain; charset=utf-8"};
  // Has to precede Blob, which sends the head.
  response_.Header().Set(kTextPlain);
  return Blob(s, c);
}

// The coroutine frame holds only the view, so the bytes behind b must live until the answer has
// been awaited.
asio::awaitable<hls::Error> Context::Blob(std::string_view b, int c) {
  if (c != 0) code = c;
  if (code == 0) code = 200;
  // A writer that keeps a small answer for later takes it here, without
  // the frames of the two awaited calls below.
  hls::Error now;
  if (response_.WriteNow(code, b, now)) co_return now;
  co_await response_.WriteHeader(code);
  auto [n, err] = co_await response_.Write(b);
  (void)n;
  co_return err;
}

asio::awaitable<void> Context::Error(const hls::Error& err) {
  if (app_->httpErrorHandler) co_await app_->httpErrorHandler(err, *this);
}

}  // namespace hls::web
