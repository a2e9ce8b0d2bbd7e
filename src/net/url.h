// URLs and URL references: parsing, serialisation, RFC 3986 resolution and
// the form escape of relay URLs. The scheme is lower-cased, the path is kept
// decoded with its escaped form remembered when it differs, bad percent
// escapes in the path, userinfo and fragment and bad hosts are errors.
//
// Why this is our own code and not a layer on Boost.URL (checked against
// Boost 1.81 by fuzz/url_diff_fuzz.cpp; on texts both accept the components
// agree, except that ours reads "///p" without a scheme as a path):
// - Playlists hold URIs that RFC 3986 refuses and players fetch anyway: raw
//   spaces and non-ASCII bytes in names, IPTV "|User-Agent=..." suffixes,
//   "{$var}" templates, '[' ']' outside a host, '#' inside a fragment, bad
//   escapes in a query. Ours accepts them and escapes them on output;
//   Boost.URL refuses the whole URI, which would leave it unrewritten.
// - The query is kept byte for byte (RawQuery), never checked or rewritten:
//   signed CDN URLs depend on it.
// - Resolution must give the RFC 3986 result byte for byte. Boost.URL 1.81
//   keeps ".." segments that climb above the root ("../../../g" against
//   "http://a/b/c/d" gives "http://a/../g"), turns an escaped "%2F" into a
//   path separator (another resource), decodes or re-cases other escapes
//   ("%41" to "A", "%b0" to "%B0"), takes "%2E" for a dot segment, keeps
//   the base's fragment for a reference "?", and writes a resolved path
//   starting with "//" so that it reads back as a host.
// - Boost.URL 1.81 takes "http://h:x/" as host "h" with the path "x/" (ours
//   refuses the bad port) and "http://1.2.3.4.example/" as host "1.2.3.4"
//   with the path ".example/". Ours also reads IPv6 zones ("[fe80::1%25en0]").
// Ours refuses what Boost.URL takes in two cases the relay never needs: an
// escaped ASCII byte in a host ("%41") and IPvFuture literals.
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
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;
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
// The same form encoding written into room the caller has made: the length
// of s once escaped, and the escape written at d (exactly that many bytes;
// the end is returned).
size_t QueryEscapedSize(std::string_view s);
char* WriteQueryEscaped(char* d, std::string_view s);

// First value of the query parameter key in a raw query ("a=1&b=2"), or
// empty text when it is absent. Pairs that do not decode are skipped.
std::string QueryGet(std::string_view rawQuery, std::string_view key);

}  // namespace hls::net
