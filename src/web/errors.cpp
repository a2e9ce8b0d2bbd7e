#include "web/errors.h"

#include <memory>

#include <boost/beast/http/status.hpp>

namespace hls::web {

std::string_view StatusText(int code) {
  namespace http = boost::beast::http;
  if (code >= 100 && code <= 999) {
    auto st = http::int_to_status(unsigned(code));
    if (st != http::status::unknown) return http::obsolete_reason(st);
  }
  // Registered codes the parser library's table leaves out.
  switch (code) {
    case 418: return "I'm a teapot";
    case 425: return "Too Early";
    default: return {};
  }
}

Error NewHTTPErrorWithRaw(int code, std::string message, const Error& raw) {
  auto r = std::make_shared<HTTPErrorRep>();
  r->Code = code;
  r->message = message.empty() ? std::string(StatusText(code)) : std::move(message);
  r->cause = raw.rep();
  return Error(std::shared_ptr<const Error::Rep>(std::move(r)));
}

Error NewHTTPError(int code, std::string message) { return NewHTTPErrorWithRaw(code, std::move(message), Error()); }

const Error& ErrNotFound() {
  static const Error e = NewHTTPError(404);
  return e;
}
const Error& ErrMethodNotAllowed() {
  static const Error e = NewHTTPError(405);
  return e;
}
const Error& ErrBadRequest() {
  static const Error e = NewHTTPError(400);
  return e;
}
const Error& ErrInternalServerError() {
  static const Error e = NewHTTPError(500);
  return e;
}

}  // namespace hls::web
