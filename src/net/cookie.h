// Request cookies as a server reads them from "Cookie" headers.
#pragma once

#include <string>
#include <vector>

namespace hls::net {

struct Cookie {
  std::string name;
  std::string value;   // without surrounding double quotes
  bool quoted = false; // the value was written in double quotes
};

// Parses every "Cookie" header value in order: pairs are split at ';' and
// trimmed, empty parts are skipped, name and value split at the first '='
// (a part without '=' is a name with an empty value). A pair is skipped when
// its name is not a token or its value (after removing one pair of
// surrounding quotes) holds a control byte, DEL, '"', ';' or '\\'.
std::vector<Cookie> ReadCookies(const std::vector<std::string>& cookieHeaderValues);

}  // namespace hls::net
