// Which addresses the upstream transport may connect to: never a listener
// of this very process (a relay fetching from itself loops), and, when
// asked, only public addresses. The checks run on each address a host
// resolved to, right before connecting to it, and again when a pooled
// connection is taken: a name that resolves differently between a check
// and the connection (DNS rebinding) gains nothing, and no second lookup
// runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace hls::net {

// The refusals; the transport's error wraps one of them (find it with Is).
const Error& ErrOwnListener();       // the address and port of one of this process's listeners
const Error& ErrNonPublicAddress();  // loopback, private, link-local, ... (see IsNonPublicAddress)

// True for loopback (127/8, ::1), unspecified and "this network" (0/8,
// ::), private (10/8, 172.16/12, 192.168/16), shared address space
// (100.64/10), link-local (169.254/16, fe80::/10), unique-local
// (fc00::/7), site-local (fec0::/10) and local-use NAT64 (64:ff9b:1::/48).
// An IPv4 address inside IPv6 (mapped ::ffff:0:0/96, compatible ::/96,
// NAT64 64:ff9b::/96) is judged as that IPv4 address.
bool IsNonPublicAddress(const boost::asio::ip::address& a);

// The address host (a URL's host name, brackets removed) is written as, in
// any form the system resolver takes as a literal without asking DNS:
// "127.0.0.1", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "::1",
// "::ffff:127.0.0.1", "fe80::1%eth0". False for a name.
bool ParseHostAddress(std::string_view host, boost::asio::ip::address& out);

class DialGuard {
 public:
  explicit DialGuard(bool denyNonPublic) : denyNonPublic_(denyNonPublic) {}

  // Records a listener of this process; an unspecified address means every
  // interface. Safe to call while other threads check.
  void AddListener(const boost::asio::ip::address& a, uint16_t port);

  // Empty when a connection to a:port is allowed, otherwise ErrOwnListener()
  // or ErrNonPublicAddress(). Own listeners are matched on the port first:
  // the interface list is read only for a port that matches.
  Error Check(const boost::asio::ip::address& a, uint16_t port) const;

  bool denyNonPublic() const { return denyNonPublic_; }

 private:
  bool IsOwnListener(const boost::asio::ip::address& a, uint16_t port) const;

  const bool denyNonPublic_;
  mutable std::mutex mu_;
  std::vector<std::pair<boost::asio::ip::address, uint16_t>> listeners_;
};

}  // namespace hls::net
