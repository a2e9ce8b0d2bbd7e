// Upstream URL resolution in both directions: the wildcard of a relay
// request becomes a validated upstream URL, and an upstream URL becomes the
// relay URL that fetches it.
#pragma once

#include <functional>
#include <string>
#include <string_view>


#include "base/error.h"
#include "net/url.h"
#include "relay/config.h"
#include "server/http.h"

namespace hls::relay {

// Resolves the wildcard to the upstream URL (repair, own prefix, parse,
// defaults, scheme/host checks, path). A refusal is the not-found error;
// a reference that does not parse gives the parser's error.
Error ResolveUpstream(const server::Request& req, std::string_view rawURL, const ProxyConfig& cfg, net::URL& out);

// Without a signer: with cfg.URLHeaders, a wildcard starting with a header
// field segment (relay/url_headers.h) is checked against that list (400,
// 414) and its rest resolved; any other wildcard is resolved as
// ResolveUpstream does.
Error ResolveWithFields(const server::Request& req, std::string_view wildcard, const ProxyConfig& cfg, net::URL& out);

// "https:/h/x" -> "https://h/x" at the very start (any case), nothing else.
std::string RepairURL(std::string_view raw);

// The scheme the player reached the relay under: "http" or "https" from
// the first value of X-Forwarded-Proto (any case, blanks around it), else
// that of the connection.
std::string SiteScheme(const server::Request& req);
std::string ProxyServerURL(const server::Request& req, std::string_view prefix);

using URIModifier = std::function<std::string(const net::URL&)>;
using URIStringModifier = std::function<std::string(std::string_view)>;
URIModifier MakeURIModifier(const server::Request& req, std::string_view prefix);
URIStringModifier MakeURIStringModifier(const server::Request& req, std::string_view prefix);

bool DetectContentTypeIsM3U8(std::string_view contentType);
bool DetectContentTypeIsSRT(std::string_view contentType);
// The extension of the last path segment (from its last "."), lower-cased.
std::string PathExt(std::string_view path);

// Registers the relay's media types in the process-wide extension table.
void RegisterMIME();

}  // namespace hls::relay
