// The framework's error values: HTTPError carries a status code, and a few
// values made once (not found, method not allowed, ...) are shared by every
// request and compared by identity.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http.h"

namespace hls::web {

struct HTTPErrorRep : Error::Rep {
  int Code = 0;
  // message is the HTTPError's Message; cause is its raw error.
};

// An HTTPError with code and message (the standard status text when empty).
Error NewHTTPError(int code, std::string message = {});
// Same, wrapping raw: its text is "message: raw".
Error NewHTTPErrorWithRaw(int code, std::string message, const Error& raw);

// The HTTPError record of err itself (not of an error it wraps), or nullptr.
inline const HTTPErrorRep* AsHTTPError(const Error& err) { return err.As<HTTPErrorRep>(); }

const Error& ErrNotFound();          // 404 "Not Found"
const Error& ErrMethodNotAllowed();  // 405 "Method Not Allowed"
const Error& ErrBadRequest();        // 400
const Error& ErrInternalServerError();  // 500

}  // namespace hls::web
