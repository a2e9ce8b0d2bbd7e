// Forward proxy selection: the proxy URL for a request URL, from explicit
// settings or from HTTP_PROXY / HTTPS_PROXY / NO_PROXY.

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/transport.h"

namespace hls::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// First non-empty variable of the two.
std::string EnvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct IP {
  int family = 0;  // AF_INET or AF_INET6, 0 when not an address
  std::array<unsigned char, 16> b{};
  size_t len() const { return family == AF_INET ? 4 : 16; }
};

IP ParseIP(std::string_view s) {
  IP ip;
  std::string z(s);
  if (inet_pton(AF_INET, z.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, z.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b.data(), mapped, 12) == 0) {
      std::memmove(ip.b.data(), ip.b.data() + 12, 4);
      ip.family = AF_INET;
    }
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.b[0] == 127;
  if (ip.family == AF_INET6) {
    for (int i = 0; i < 15; ++i)
      if (ip.b[i] != 0) return false;
    return ip.b[15] == 1;
  }
  return false;
}

bool PrefixMatch(const IP& net, const IP& ip, int bits) {
  if (net.family != ip.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(net.b.data(), ip.b.data(), size_t(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.b[size_t(full)] & mask) == (ip.b[size_t(full)] & mask);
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
  enum Kind { kIP, kCIDR, kDomain } kind;
  IP ip;
  int bits = 0;
  std::string domain;  // with a leading "."
  bool matchHost = false;  // the domain itself matches too, not only subdomains
  std::string port;
};

std::vector<Matcher> ParseNoProxy(std::string_view list, bool& all) {
  std::vector<Matcher> out;
  all = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      all = true;
      return out;
    }
    size_t slash = p.find('/');
    if (slash != std::string::npos) {
      IP net = ParseIP(std::string_view(p).substr(0, slash));
      std::string_view b = std::string_view(p).substr(slash + 1);
      int bits = 0;
      bool ok = net.family != 0 && !b.empty() && b.size() <= 3;
      for (char c : b) {
        if (c < '0' || c > '9') ok = false;
        else bits = bits * 10 + (c - '0');
      }
      if (ok && bits <= int(net.len() * 8)) {
        Matcher m{Matcher::kCIDR, net, bits, {}, false, {}};
        out.push_back(std::move(m));
      }
      continue;
    }
    std::string host, port;
    SplitHostPort(p, host, port);
    if (IP ip = ParseIP(host); ip.family != 0) {
      out.push_back(Matcher{Matcher::kIP, ip, 0, {}, false, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.size() > 1 && host[0] == '*' && host[1] == '.') host.erase(0, 1);
    Matcher m{Matcher::kDomain, {}, 0, {}, false, port};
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

bool UseProxy(const ProxySettings& s, const std::string& hostIn, const std::string& port) {
  std::string host = Lower(hostIn);
  IP ip = ParseIP(host);
  if (s.bypassLoopback && (host == "localhost" || IsLoopback(ip))) return false;
  bool all = false;
  std::vector<Matcher> ms = ParseNoProxy(s.noProxy, all);
  if (all) return false;
  for (const Matcher& m : ms) {
    bool portOK = m.port.empty() || m.port == port;
    switch (m.kind) {
      case Matcher::kIP:
        if (ip.family != 0 && ip.family == m.ip.family && std::memcmp(ip.b.data(), m.ip.b.data(), ip.len()) == 0 &&
            portOK)
          return false;
        break;
      case Matcher::kCIDR:
        if (ip.family != 0 && PrefixMatch(m.ip, ip, m.bits)) return false;
        break;
      case Matcher::kDomain:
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
  const char* cgi = std::getenv("REQUEST_METHOD");
  s.cgi = cgi && *cgi;
  return s;
}

Error ProxyForURL(const ProxySettings& s, const URL& u, std::optional<URL>& proxy) {
  proxy.reset();
  const std::string* raw = nullptr;
  if (u.Scheme == "https") {
    raw = &s.httpsProxy;
  } else if (u.Scheme == "http") {
    raw = &s.httpProxy;
    if (!raw->empty() && s.cgi) {
      return Error("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!raw || raw->empty()) return Error();
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  if (!UseProxy(s, host, port)) return Error();
  URL p;
  if (Error err = ParseProxy(*raw, p)) return err;
  proxy = std::move(p);
  return Error();
}

}  // namespace hls::net
