#include <boost/beast/http/status.hpp>

#include "server/http.h"

namespace hls::server {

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

}  // namespace hls::server
