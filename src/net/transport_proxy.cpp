// Forward proxy selection: the proxy URL for a request URL, from explicit
// settings or from HTTP_PROXY / HTTPS_PROXY / NO_PROXY.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "net/transport.h"
#include "base/text.h"

namespace hls::net {
namespace {


// First non-empty variable of the two.
std::string EnvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so an empty HTTP_PROXY still lets
    // http_proxy be used.
    if (v && *v) return v;
  }
  return {};
}

namespace ip = boost::asio::ip;

// The address written in s; an IPv4-mapped IPv6 address counts as IPv4.
// Not an address (nullopt): names, and IPv6 addresses with a zone, which
// are compared as names.
std::optional<ip::address> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  if (a.is_v6()) {
    if (a.to_v6().scope_id() != 0) return std::nullopt;
    if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// "a.b.c.d/n" or "v6/n".
std::optional<std::variant<ip::network_v4, ip::network_v6>> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  std::optional<ip::address> net = ParseIP(s.substr(0, slash));
  // Needs a slash in s: the caller tests for one first.
  std::string_view b = s.substr(slash + 1);
  unsigned bits = 0;
  if (!net || b.empty() || b.size() > 3) return std::nullopt;
  auto r = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (r.ec != std::errc() || r.ptr != b.data() + b.size()) return std::nullopt;
  if (net->is_v4()) {
    if (bits > 32) return std::nullopt;
    return ip::make_network_v4(net->to_v4(), static_cast<unsigned short>(bits));
  }
  if (bits > 128) return std::nullopt;
  return ip::make_network_v6(net->to_v6(), static_cast<unsigned short>(bits));
}

// Whether the address lies in the network: the address with the network's
// prefix length has the same network part.
bool InNetwork(const std::variant<ip::network_v4, ip::network_v6>& net, const ip::address& a) {
  if (const auto* n4 = std::get_if<ip::network_v4>(&net))
    return a.is_v4() && ip::make_network_v4(a.to_v4(), n4->prefix_length()).network() == n4->network();
  const auto& n6 = std::get<ip::network_v6>(net);
  return a.is_v6() && ip::make_network_v6(a.to_v6(), n6.prefix_length()).network() == n6.network();
}

// "host:port", "[v6]:port", "host" -> host and port (brackets removed).
void SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      host = std::string(s);
      return;
    }
    // For "[::1]:8080" close is 4, so the host is "::1" and the port starts at index 6.
    host = std::string(s.substr(1, close - 1));
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
    return;
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
  } else {
    host = std::string(s);
  }
}

// One NO_PROXY entry.
struct Matcher {
  // Says which fields count: addr and port for kIP, net alone for kCIDR, domain, matchHost and
  // port for kDomain.
  enum Kind { kIP, kCIDR, kDomain } kind;
  ip::address addr;
  std::variant<ip::network_v4, ip::network_v6> net;
  std::string domain;  // with a leading "."
  bool matchHost = false;  // the domain itself matches too, not only subdomains
  std::string port;
};

// Turns the list into matchers, lower-cased to suit the lower-cased host in UseProxy. A lone "*"
// sets all and ends the parse; the caller must test all before it looks at the matchers.
std::vector<Matcher> ParseNoProxy(std::string_view list, bool& all) {
  std::vector<Matcher> out;
  all = false;
  while (!list.empty()) {
    std::string p = text::Lower(text::NextListItem(list));
    if (p.empty()) continue;
    if (p == "*") {
      all = true;
      return out;
    }
    // An entry with a slash is a network or nothing: a malformed one is dropped, not tried as a
    // name.
    if (p.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(p)) out.push_back(Matcher{Matcher::kCIDR, {}, *net, {}, false, {}});
      continue;
    }
    std::string host, port;
    SplitHostPort(p, host, port);
    if (auto a = ParseIP(host)) {
      out.push_back(Matcher{Matcher::kIP, *a, {}, {}, false, port});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains only; plain "example.com"
    // gets its dot below and matches itself as well.
    if (host.size() > 1 && host[0] == '*' && host[1] == '.') host.erase(0, 1);
    Matcher m{Matcher::kDomain, {}, {}, {}, false, port};
    if (host[0] != '.') {
      m.matchHost = true;
      host.insert(host.begin(), '.');
    }
    m.domain = std::move(host);
    out.push_back(std::move(m));
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// False means connect directly. The first matching entry decides, and entries can only exclude a
// host, so their order does not matter.
bool UseProxy(const ProxySettings& s, const std::string& hostIn, const std::string& port) {
  std::string host = text::Lower(hostIn);
  std::optional<ip::address> addr = ParseIP(host);
  if (s.bypassLoopback && (host == "localhost" || (addr && addr->is_loopback()))) return false;
  bool all = false;
  std::vector<Matcher> ms = ParseNoProxy(s.noProxy, all);
  if (all) return false;
  for (const Matcher& m : ms) {
    // An entry without a port covers every port.
    bool portOK = m.port.empty() || m.port == port;
    switch (m.kind) {
      case Matcher::kIP:
        if (addr && *addr == m.addr && portOK) return false;
        break;
      case Matcher::kCIDR:
        if (addr && InNetwork(m.net, *addr)) return false;
        break;
      case Matcher::kDomain:
        // The leading dot in domain keeps "notexample.com" from matching "example.com"; the exact
        // comparison skips that dot.
        if ((EndsWith(host, m.domain) || (m.matchHost && host == std::string_view(m.domain).substr(1))) && portOK)
          return false;
        break;
    }
  }
  return true;
}

Error ParseProxy(const std::string& raw, URL& out) {
  Error err = Parse(raw, out);
  if (err || out.Scheme.empty() || out.Host.empty()) {
    // A bare "host:port" means an http proxy.
    URL alt;
    if (!Parse("http://" + raw, alt) && !alt.Host.empty()) {
      out = std::move(alt);
      err = Error();
    } else if (!err) {
      err = Error("missing host");
    }
  }
  if (err) return Error::Wrap("invalid proxy address \"" + raw + "\"", err);
  if (out.Scheme != "http") return Error("unsupported proxy scheme \"" + out.Scheme + "\"");
  return Error();
}

}  // namespace

ProxySettings ProxySettingsFromEnvironment() {
  ProxySettings s;
  s.httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
  s.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
  s.noProxy = EnvAny("NO_PROXY", "no_proxy");
  // CGI passes request headers as HTTP_ variables, so a client's Proxy header would appear as
  // HTTP_PROXY. REQUEST_METHOD tells that the process runs under CGI.
  const char* cgi = std::getenv("REQUEST_METHOD");
  s.cgi = cgi && *cgi;
  return s;
}

// No error with proxy empty means a direct connection; proxy is set only on success.
Error ProxyForURL(const ProxySettings& s, const URL& u, std::optional<URL>& proxy) {
  proxy.reset();
  const std::string* raw = nullptr;
  if (u.Scheme == "https") {
    raw = &s.httpsProxy;
  } else if (u.Scheme == "http") {
    raw = &s.httpProxy;
    // Comes before the NO_PROXY test, so under CGI even an excluded http host gets this error.
    if (!raw->empty() && s.cgi) {
      return Error("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!raw || raw->empty()) return Error();
  // Hostname() strips the brackets of an IPv6 host, which lets UseProxy read it as an address.
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  if (!UseProxy(s, host, port)) return Error();
  URL p;
  // The proxy address is parsed only once it is needed, so a bad one does not fail requests that
  // go direct.
  if (Error err = ParseProxy(*raw, p)) return err;
  proxy = std::move(p);
  return Error();
}

}  // namespace hls::net
