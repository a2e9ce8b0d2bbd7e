// What the relay refuses to fetch, for a relay that faces the internet:
// requests that already went through this relay (a loop, found by its Via
// entry), upstreams outside the -upstream.allow list, and, through the
// transport's dial guard, its own listeners and (-upstream.denyPrivate)
// non-public addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/error.h"
#include "net/header.h"
#include "net/transport_guard.h"
#include "net/url.h"
#include "relay/config.h"
#include "server/http.h"

namespace hls::relay {

// This process's Via entry, "1.1 hls-relay-" and 16 random hex digits,
// made once per process.
const std::string& ViaEntry();
// True when one of the Via entries in h names this process.
bool CarriesOwnVia(const net::Header& h);
// Sets out's Via to the entries of in (the player's request) followed by
// this process's own.
void AppendVia(const net::Header& in, net::Header& out);

// The upstream hosts -upstream.allow lets through: host names, domain
// suffixes and address ranges.
class AllowList {
 public:
  // Comma-separated entries, blanks around them ignored:
  //   "cdn.example.com"  that host only
  //   ".example.com"     example.com and every name below it
  //   "10.1.0.0/16"      hosts written as an IP literal within the range
  //   "192.0.2.7", "::1" that address written as an IP literal (a /32 or /128)
  // An error names the first entry that is none of these.
  static Error Parse(std::string_view list, AllowList& out);

  // host as written in the URL (brackets and port removed). Names compare
  // case-insensitively, one trailing dot ignored; ranges match only a host
  // written as an IP literal (in any form the resolver reads as one, an
  // IPv4-mapped IPv6 literal as its IPv4 address), never a name resolving
  // into them.
  bool Allows(std::string_view host) const;
  bool empty() const { return names_.empty() && suffixes_.empty() && nets4_.empty() && nets6_.empty(); }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> suffixes_;  // with their leading "."
  std::vector<boost::asio::ip::network_v4> nets4_;
  std::vector<boost::asio::ip::network_v6> nets6_;
};

struct UpstreamGuard {
  std::unique_ptr<AllowList> allow;  // null: every host
  // Always set by Setup: the relay's own listeners are refused as upstreams.
  std::shared_ptr<net::DialGuard> dial;
};

// The checks before an exchange starts: 508 for a request that carries
// this relay's Via entry, 403 for an upstream host outside the allow list.
Error GuardRequest(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg);

// The answer for a transport error that is a dial guard refusal (508 for
// the relay's own listener, 403 for a non-public address), or an empty
// error for any other failure.
Error GuardRefusal(const Error& transportErr);

}  // namespace hls::relay
