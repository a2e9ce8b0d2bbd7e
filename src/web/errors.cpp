/*
 * Builds errors that carry an HTTP status; NewHTTPErrorWithRaw does the work, and four common
 * errors are built through it on first use and then shared.
 */
#include "web/errors.h"

#include <memory>

#include <boost/beast/http/status.hpp>

namespace hls::web {

Error NewHTTPErrorWithRaw(int code, std::string message, const Error& raw) {
  auto r = std::make_shared<HTTPErrorRep>();
  r->Code = code;
  r->message = message.empty() ? std::string(server::StatusText(code)) : std::move(message);
  r->cause = raw.rep();
  return Error(std::shared_ptr<const Error::Rep>(std::move(r)));
}

Error NewHTTPError(int code, std::string message) { return NewHTTPErrorWithRaw(code, std::move(message), Error()); }

const Error& ErrNotFound() {
  // Initialisation of a local static runs once even when threads race here, so later callers get
  // this same object.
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
