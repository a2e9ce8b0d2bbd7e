#include "relay/guard.h"

#include <random>

#include "web/errors.h"
#include "log/stdlog.h"
#include "base/text.h"

namespace hls::relay {

namespace ip = boost::asio::ip;

namespace {

// The received-by part of this process's Via entry.
const std::string& OwnToken() {
  // Built on first use and then fixed, since a request that loops back is recognised only by an
  // identical token.
  static const std::string token = [] {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string t = "hls-relay-";
    for (int i = 0; i < 4; ++i) {
      // Only the low 16 bits of each draw are used: four draws of four hex digits make 16.
      uint32_t v = rd();
      for (int j = 0; j < 4; ++j, v >>= 4) t.push_back(kHex[v & 15]);
    }
    return t;
  }();
  return token;
}

// Letters, digits, "-", "_" and inner dots: what a host name entry holds.
bool IsHostName(std::string_view s) {
  // Expects lower-cased input: an upper-case letter is rejected like any other foreign character.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Logs a refusal with what was asked for.
void LogRefusal(const server::Request& req, std::string_view why) {
  std::string line = "relay: refused ";
  line += req.remoteAddr;
  line += ": ";
  line += why;
  log::StdLog(line);
}

}  // namespace

const std::string& ViaEntry() {
  static const std::string entry = "1.1 " + OwnToken();
  return entry;
}

bool CarriesOwnVia(const net::Header& h) {
  const std::string& token = OwnToken();
  for (const std::string& v : h.Values("Via")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::string_view entry = text::NextListItem(rest);
      // "protocol received-by [comment]"
      size_t sp = entry.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string_view by = text::TrimBlank(entry.substr(sp + 1));
      by = by.substr(0, by.find_first_of(" \t"));
      if (net::EqualFold(by, token)) return true;
    }
  }
  return false;
}

void AppendVia(const net::Header& in, net::Header& out) {
  std::string via;
  for (const std::string& v : in.Values("Via")) {
    std::string_view t = text::TrimBlank(v);
    if (t.empty()) continue;
    via.append(t);
    via += ", ";
  }
  via += ViaEntry();
  out.Set("Via", std::move(via));
}

Error AllowList::Parse(std::string_view list, AllowList& out) {
  out = AllowList();
  while (!list.empty()) {
    std::string e = text::Lower(text::NextListItem(list));
    if (e.empty()) continue;
    boost::system::error_code ec;
    if (size_t slash = e.find('/'); slash != std::string::npos) {
      // A range: its address must be the network's first one.
      if (e.find(':') != std::string::npos) {
        ip::network_v6 n = ip::make_network_v6(e, ec);
        if (!ec && n.canonical() == n) {
          out.nets6_.push_back(n);
          continue;
        }
      } else {
        ip::network_v4 n = ip::make_network_v4(e, ec);
        if (!ec && n.canonical() == n) {
          out.nets4_.push_back(n);
          continue;
        }
      }
      return Error("\"" + e + "\" is not an address range in canonical form (such as 10.0.0.0/8 or fd00::/8)");
    }
    std::string_view bare = e;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    ip::address a = ip::make_address(std::string(bare), ec);
    if (!ec) {
      a = Unmapped(a);
      if (a.is_v4()) {
        out.nets4_.emplace_back(a.to_v4(), 32);
      } else {
        out.nets6_.emplace_back(a.to_v6(), 128);
      }
      continue;
    }
    if (e.front() == '.' && IsHostName(std::string_view(e).substr(1))) {
      out.suffixes_.push_back(std::move(e));
      continue;
    }
    if (IsHostName(e)) {
      out.names_.push_back(std::move(e));
      continue;
    }
    return Error("\"" + e + "\" is not a host name, a .domain suffix or an address range");
  }
  return Error();
}

bool AllowList::Allows(std::string_view host0) const {
  ip::address a;
  if (net::ParseHostAddress(host0, a)) {
    a = Unmapped(a);
    if (a.is_v4()) {
      for (const ip::network_v4& n : nets4_)
        if ((a.to_v4().to_uint() & n.netmask().to_uint()) == n.address().to_uint()) return true;
      return false;
    }
    const ip::address_v6 v6(a.to_v6().to_bytes());  // the zone plays no part
    for (const ip::network_v6& n : nets6_)
      if (ip::make_network_v6(v6, n.prefix_length()).canonical() == n) return true;
    return false;
  }
  std::string host = text::Lower(host0);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  for (const std::string& n : names_)
    if (host == n) return true;
  for (const std::string& s : suffixes_) {
    // ".example.com" takes "a.example.com" and "example.com" itself.
    if (host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0) return true;
    if (host.size() + 1 == s.size() && s.compare(1, host.size(), host) == 0) return true;
  }
  return false;
}

Error GuardRequest(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg) {
  if (CarriesOwnVia(req.header)) {
    LogRefusal(req, "the request already went through this relay (its own Via entry): " + upstream.Host);
    return web::NewHTTPError(508);
  }
  // A null list lets every host through, but a list without entries refuses every host.
  if (cfg.Guard && cfg.Guard->allow && !cfg.Guard->allow->Allows(upstream.Hostname())) {
    LogRefusal(req, "upstream host not in -upstream.allow: " + upstream.Hostname());
    return web::NewHTTPError(403);
  }
  return Error();
}

Error GuardRefusal(const Error& err) {
  if (err.Is(net::ErrOwnListener())) {
    log::StdLog("relay: refused an upstream that is this relay itself: " + err.Text());
    return web::NewHTTPErrorWithRaw(508, {}, err);
  }
  if (err.Is(net::ErrNonPublicAddress())) {
    log::StdLog("relay: refused a non-public upstream address (-upstream.denyPrivate): " + err.Text());
    return web::NewHTTPErrorWithRaw(403, {}, err);
  }
  // The empty error sends the caller on to its ordinary 502 answer.
  return Error();
}

}  // namespace hls::relay
