// URLs and URL references: parsing, serialisation, RFC 3986 resolution and
// the escapes used on request paths and query components. The behaviour is
// that of a conventional strict URL parser: the scheme is lower-cased, the
// path is kept decoded with its escaped form remembered when it differs,
// bad percent escapes and bad hosts are errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::net {

struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  std::string String() const;  // escaped "user[:pass]"
};

struct URL {
  std::string Scheme;       // lower case
  std::string Opaque;       // "mailto:x" style remainder
  std::optional<Userinfo> User;
  std::string Host;         // "host", "host:port", "[::1]:80"
  std::string Path;         // decoded
  std::string RawPath;      // escaped form, only when it differs from the default escaping of Path
  bool OmitHost = false;
  bool ForceQuery = false;  // trailing "?" with an empty query
  std::string RawQuery;     // without "?"
  std::string Fragment;     // decoded
  std::string RawFragment;

  // Standard serialisation (a space in the path becomes %20).
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // RFC 3986 section 5.2 resolution of ref against this URL, dot segments removed.
  URL ResolveReference(const URL& ref) const;
};

// Parses a URL reference (absolute or relative). On failure the error text
// reads like: parse "%zz": invalid URL escape "%zz".
Error Parse(std::string_view raw, URL& out);
// Parses a request target (origin-form "/p?q" or absolute-form), no fragment.
Error ParseRequestURI(std::string_view raw, URL& out);

// True when s is an RFC 3986 authority without userinfo, as a Host header or
// an HTTP/2 ":authority" must be: host [":" port], the host a non-empty
// reg-name (which covers IPv4 addresses) or a bracketed IPv6 or IPvFuture
// literal, the port only digits.
bool ValidHostPort(std::string_view s);

// True when ref starts with a URI scheme: a letter, then letters, digits,
// '+', '-' or '.', then ':' before any '/', '?' or '#'.
bool HasScheme(std::string_view ref);
// The reference as an absolute URL: parsed alone when it carries a scheme of
// its own, otherwise resolved against base. A relative reference whose query
// holds a full URL ("seg.ts?src=http://cdn/x") is still relative.
Error ParseURI(const URL& base, std::string_view ref, URL& out);

// Form encoding of one query component: letters, digits and "-_.~" kept,
// space as '+', every other byte as %XX (upper case).
std::string QueryEscape(std::string_view s);
void AppendQueryEscape(std::string& out, std::string_view s);
// Inverse of QueryEscape ('+' becomes a space).
Error QueryUnescape(std::string_view s, std::string& out);
// Decodes %XX in a path; '+' stays '+'.
Error PathUnescape(std::string_view s, std::string& out);
// Escapes a path segment string the way String() writes Path.
std::string PathEscape(std::string_view s);

// First value of the query parameter key in a raw query ("a=1&b=2"), or
// empty text when it is absent. Pairs that do not decode are skipped.
std::string QueryGet(std::string_view rawQuery, std::string_view key);

}  // namespace hls::net
