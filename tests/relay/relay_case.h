// The relay end to end, shared by its test files: a relay started
// in-process in front of a scriptable upstream on 127.0.0.1, and how to read
// the relay URLs it writes.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "http_test_util.h"
#include "net/url.h"
#include "relay_fixture.h"

namespace hls::testing {

inline std::string RelayBase(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/zelvo/proxy/"; }


// The upstream URL carried by a relay URL, as the relay reads it back from
// the decoded request path, or "" when it is not one. Its only query may be
// the variables a master hands to its children.
inline std::string Unwrap(int relayPort, const std::string& line) {
  std::string base = RelayBase(relayPort);
  if (line.rfind(base, 0) != 0) return {};
  net::URL u;
  if (net::Parse(line, u) || (!u.RawQuery.empty() && !u.RawQuery.starts_with("vars=")) || !u.Fragment.empty())
    return {};
  constexpr std::string_view kPrefix = "/zelvo/proxy/";
  if (u.Path.rfind(kPrefix, 0) != 0) return {};
  return u.Path.substr(kPrefix.size());
}

class Relay : public ::testing::Test {
 protected:
  Upstream up;
  RelayServer relay;
  int port() const { return relay.port(); }
  std::string Path(const std::string& upstreamPath) const { return "/zelvo/proxy/" + up.base() + upstreamPath; }
};


}  // namespace hls::testing
