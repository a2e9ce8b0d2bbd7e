// The transport's dial guard: address classes and this process's own
// listeners.

#include "net/transport_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace hls::net {
namespace {

namespace ip = boost::asio::ip;

// ::ffff:a.b.c.d -> a.b.c.d; anything else unchanged. A socket connecting
// to the mapped form reaches the IPv4 address.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool NonPublicV4(uint32_t x) {
  const uint8_t top = uint8_t(x >> 24);
  return top == 0                                // "this network", unspecified
         || top == 10                            // private
         || top == 127                           // loopback
         || (x & 0xffc00000u) == 0x64400000u     // 100.64/10 shared (carrier-grade NAT)
         || (x & 0xffff0000u) == 0xa9fe0000u     // 169.254/16 link-local
         || (x & 0xfff00000u) == 0xac100000u     // 172.16/12 private
         || (x & 0xffff0000u) == 0xc0a80000u;    // 192.168/16 private
}

uint32_t Embedded4(const ip::address_v6::bytes_type& b) {
  return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | uint32_t(b[15]);
}

bool AllZero(const ip::address_v6::bytes_type& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool NonPublicV6(const ip::address_v6& a) {
  const ip::address_v6::bytes_type b = a.to_bytes();
  if (AllZero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return NonPublicV4(Embedded4(b));  // mapped
  if (AllZero(b, 0, 12)) return true;  // ::, ::1 and the IPv4-compatible form (never public)
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (AllZero(b, 4, 12)) return NonPublicV4(Embedded4(b));  // NAT64 64:ff9b::/96
    if (b[4] == 0x00 && b[5] == 0x01) return true;             // local-use NAT64 64:ff9b:1::/48
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7 unique-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 site-local
  return false;
}

// Equal addresses, an IPv6 zone not counted.
bool SameAddress(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

// The addresses configured on this host's interfaces.
std::vector<ip::address> ReadInterfaceAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      out.emplace_back(ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// True when a is configured on one of this host's interfaces. The list is
// read at most once a second: a relay listening on the port its upstreams
// use (80, 443) asks on every dial.
bool IsInterfaceAddress(const ip::address& a) {
  static std::mutex mu;
  static std::vector<ip::address> addrs;
  static std::optional<std::chrono::steady_clock::time_point> readAt;
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!readAt || now - *readAt >= std::chrono::seconds(1)) {
    addrs = ReadInterfaceAddresses();
    readAt = now;
  }
  for (const ip::address& x : addrs)
    if (SameAddress(x, a)) return true;
  return false;
}

}  // namespace

const Error& ErrOwnListener() {
  static const Error e("address and port of this process's own listener");
  return e;
}

const Error& ErrNonPublicAddress() {
  static const Error e("address is not public");
  return e;
}

bool IsNonPublicAddress(const ip::address& a) {
  if (a.is_v4()) return NonPublicV4(a.to_v4().to_uint());
  return NonPublicV6(a.to_v6());
}

bool ParseHostAddress(std::string_view host, ip::address& out) {
  if (host.empty() || host.size() > 255) return false;
  std::string h(host);
  boost::system::error_code ec;
  if (host.find(':') != std::string_view::npos) {
    ip::address_v6 v6 = ip::make_address_v6(h, ec);
    if (ec) return false;
    out = v6;
    return true;
  }
  // The resolver reads numeric IPv4 hosts with inet_aton, which also takes
  // fewer than four parts and octal or hexadecimal numbers; it stops at
  // white space, which a host name cannot hold, so only number characters
  // are let through.
  for (char c : h) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != 'x' && c != 'X') return false;
  }
  in_addr ia{};
  if (::inet_aton(h.c_str(), &ia) == 0) return false;
  out = ip::address_v4(ntohl(ia.s_addr));
  return true;
}

void DialGuard::AddListener(const ip::address& a, uint16_t port) {
  std::lock_guard lk(mu_);
  listeners_.emplace_back(a, port);
}

bool DialGuard::IsOwnListener(const ip::address& a0, uint16_t port) const {
  const ip::address a = Unmapped(a0);
  bool wildcard = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& [l0, lport] : listeners_) {
      if (lport != port) continue;
      const ip::address l = Unmapped(l0);
      if (l.is_unspecified()) {
        wildcard = true;
        continue;
      }
      if (SameAddress(l, a)) return true;
      // Connecting to the unspecified address reaches the loopback one of
      // its family.
      if (a.is_unspecified() && l.is_loopback() && a.is_v4() == l.is_v4()) return true;
    }
  }
  if (!wildcard) return false;
  return a.is_loopback() || a.is_unspecified() || IsInterfaceAddress(a);
}

Error DialGuard::Check(const ip::address& a, uint16_t port) const {
  if (IsOwnListener(a, port)) return ErrOwnListener();
  if (denyNonPublic_ && IsNonPublicAddress(a)) return ErrNonPublicAddress();
  return Error();
}

}  // namespace hls::net
