// The transport's dial guard: address classes, literal spellings, this
// process's own listeners, and refusals on the address actually dialled.

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "net/transport_guard.h"
#include "transport_test_util.h"

namespace tt {
namespace {

using hls::net::DialGuard;
using hls::net::ErrNonPublicAddress;
using hls::net::ErrOwnListener;
using Awaitable = asio::awaitable<void>;

// make_address throws on text it cannot parse, so a mistyped table entry fails its test instead of
// comparing as some default address. It takes only full standard spellings, not short ones such as
// 127.1, which keeps it an independent reference for ParseHostAddress.
asio::ip::address A(const char* s) { return asio::ip::make_address(s); }

TEST(DialGuard, NonPublicAddresses) {
  struct Case {
    const char* addr;
    bool nonPublic;
  } const cases[] = {
      {"127.0.0.1", true},          {"127.255.0.9", true},        {"0.0.0.0", true},
      {"0.1.2.3", true},            {"10.20.30.40", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},     {"172.32.0.1", false},        {"172.15.255.255", false},
      {"192.168.1.1", true},        {"192.169.0.1", false},       {"169.254.169.254", true},
      {"100.64.0.1", true},         {"100.127.255.255", true},    {"100.128.0.1", false},
      {"8.8.8.8", false},           {"93.184.216.34", false},     {"::1", true},
      {"::", true},                 {"fe80::1", true},            {"febf::1", true},
      {"fec0::1", true},            {"fc00::1", true},            {"fdff:ffff::1", true},
      {"::ffff:127.0.0.1", true},   {"::ffff:10.0.0.1", true},    {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},    {"::127.0.0.1", true},        {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},  {"64:ff9b:1::1", true},       {"2001:db8::1", false},
      {"2606:4700::1111", false},   {"ff02::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hls::net::IsNonPublicAddress(A(c.addr)), c.nonPublic) << c.addr;
}

TEST(DialGuard, HostLiteralsInResolverForms) {
  struct Case {
    const char* host;
    const char* addr;  // nullptr: a name, not a literal
  } const cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"10.1", "10.0.0.1"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%1", "fe80::1"},
      {"localhost", nullptr},
      {"example.com", nullptr},
      {"abc", nullptr},
      {"1.2.3.4.example", nullptr},
      {"127.0.0.1 x", nullptr},
      {"256.0.0.1", nullptr},
      {"", nullptr},
      {"[::1]", nullptr},
  };
  for (const Case& c : cases) {
    asio::ip::address a;
    bool literal = hls::net::ParseHostAddress(c.host, a);
    EXPECT_EQ(literal, c.addr != nullptr) << c.host;
    // Both conditions are needed: if a name were wrongly taken for a literal, c.addr would be null
    // and must not reach A().
    if (literal && c.addr) {
      // Address equality in asio includes the scope id, so fe80::1%1 would differ from fe80::1
      // although the bytes agree.
      if (a.is_v6()) a = asio::ip::address_v6(a.to_v6().to_bytes());  // zone dropped for the comparison
      EXPECT_EQ(a, A(c.addr)) << c.host;
    }
  }
}

// An address of a non-loopback interface of this host, if there is one.
std::optional<asio::ip::address> InterfaceAddress() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free; past this point the loop has no early return, so
  // freeifaddrs is reached.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address> out;
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (!a.is_loopback()) out = a;
  }
  ::freeifaddrs(list);
  return out;
}

TEST(DialGuard, OwnListenerUnderEverySpelling) {
  DialGuard wild(false);
  wild.AddListener(asio::ip::address_v6::any(), 8080);  // every interface, dual-stack
  DialGuard lo(false);
  lo.AddListener(A("127.0.0.1"), 8080);
  struct Case {
    const char* addr;
    uint16_t port;
    bool ownWild, ownLo;
  } const cases[] = {
      {"127.0.0.1", 8080, true, true},    {"127.0.0.2", 8080, true, false},
      {"::1", 8080, true, false},         {"::ffff:127.0.0.1", 8080, true, true},
      {"0.0.0.0", 8080, true, true},      {"::", 8080, true, false},
      {"127.0.0.1", 8081, false, false},  {"8.8.8.8", 8080, false, false},
      {"10.255.255.254", 8080, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(wild.Check(A(c.addr), c.port)), c.ownWild) << c.addr << " " << c.port;
    EXPECT_EQ(bool(lo.Check(A(c.addr), c.port)), c.ownLo) << c.addr << " " << c.port;
    if (Error e = wild.Check(A(c.addr), c.port)) {
      EXPECT_TRUE(e.Is(ErrOwnListener()));
    }
  }
  // Any address of this host's interfaces reaches a wildcard listener.
  if (auto ifa = InterfaceAddress()) {
    EXPECT_TRUE(wild.Check(*ifa, 8080).Is(ErrOwnListener())) << ifa->to_string();
    EXPECT_FALSE(lo.Check(*ifa, 8080)) << ifa->to_string();
  }
  // Non-public addresses only when asked for.
  EXPECT_FALSE(lo.Check(A("10.0.0.1"), 80));
  // This guard has no listeners, which leaves the address class as its sole reason to refuse.
  DialGuard deny(true);
  EXPECT_TRUE(deny.Check(A("10.0.0.1"), 80).Is(ErrNonPublicAddress()));
  EXPECT_FALSE(deny.Check(A("8.8.8.8"), 80));
}

// Tests send requests through GetWith and read server.accepted() to tell a refusal made before
// connecting from one made after. Members are destroyed in reverse order, so the transport goes
// first and the io_context, which the server was built on, goes last.
class GuardedTransport : public ::testing::Test {
 protected:
  asio::io_context ioc;
  // The handler answers request after request on one connection, so the connection stays open for
  // reuse; it ends when no further request arrives or a write fails.
  Server server{ioc, [](Stream& s) -> Awaitable {
                  while (auto req = co_await ReadRequest(s)) {
                    if (!co_await s.Write(Response("ok"))) break;
                  }
                }};
  std::unique_ptr<hls::net::Transport> t = [] {
    hls::net::TransportOptions o;
    // A proxy variable in the environment of the test run would otherwise reroute these requests
    // away from the server.
    o.proxyFromEnvironment = false;
    return hls::net::MakeTransport(std::move(o));
  }();

  // Await the result in the same expression that builds url: the coroutine starts only when
  // awaited and holds url by reference, so a temporary from At() must still be alive then.
  asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> GetWith(
      std::shared_ptr<const DialGuard> guard, const std::string& url) {
    ClientRequest req = MakeRequest("GET", url);
    req.guard = std::move(guard);
    co_return co_await t->RoundTrip(std::move(req));
  }
  // The port is appended after a colon, so IPv6 hosts have to come with their brackets.
  std::string At(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server.port()) + "/x";
  }
};

TEST_F(GuardedTransport, LoopbackByNameRefusedOnlyWhenDenied) {
  auto deny = std::make_shared<DialGuard>(true);
  auto open = std::make_shared<DialGuard>(false);
  RunAsync(ioc, [&]() -> Awaitable {
    // "localhost" goes through the resolver: the refusal judges the
    // addresses it gave, and nothing is sent.
    for (const char* host : {"localhost", "127.0.0.1", "127.1", "[::ffff:127.0.0.1]"}) {
      auto [err, resp] = co_await GetWith(deny, At(host));
      EXPECT_TRUE(err.Is(ErrNonPublicAddress())) << host << ": " << err.Text();
      EXPECT_FALSE(resp);
    }
    EXPECT_EQ(server.accepted(), 0);
    // The same name succeeds with the open guard, which shows that the refusals above came from
    // the guard and not from resolving or connecting.
    auto [err, resp] = co_await GetWith(open, At("localhost"));
    EXPECT_FALSE(err) << err.Text();
    if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "ok");
    }
  });
}

TEST_F(GuardedTransport, OwnListenerRefusedInAnySpelling) {
  // The test server stands in for this process's own listener.
  auto own = std::make_shared<DialGuard>(false);
  // Just one spelling is registered, with the port the server got at run time; each host below has
  // to be reduced to an address before it can match.
  own->AddListener(A("127.0.0.1"), server.port());
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* host : {"127.0.0.1", "localhost", "127.1", "0x7f.0.0.1", "2130706433", "[::ffff:127.0.0.1]",
                             "0.0.0.0"}) {
      auto [err, resp] = co_await GetWith(own, At(host));
      EXPECT_TRUE(err.Is(ErrOwnListener())) << host << ": " << err.Text();
    }
    EXPECT_EQ(server.accepted(), 0);
  });
}

TEST_F(GuardedTransport, PooledConnectionJudgedAgain) {
  auto deny = std::make_shared<DialGuard>(true);
  RunAsync(ioc, [&]() -> Awaitable {
    {
      // With no guard the request goes through and leaves a connection that the next request could
      // reuse.
      auto [err, resp] = co_await GetWith(nullptr, At("127.0.0.1"));
      EXPECT_FALSE(err) << err.Text();
      if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "ok");
    }
    }
    // The idle connection to the same origin is not handed to a request
    // whose guard refuses its address.
    auto [err, resp] = co_await GetWith(deny, At("127.0.0.1"));
    EXPECT_TRUE(err.Is(ErrNonPublicAddress())) << err.Text();
    // Still one connection: the refused request did not dial a new one either.
    EXPECT_EQ(server.accepted(), 1);
    t->CloseIdleConnections();
  });
}

TEST_F(GuardedTransport, ThroughAProxyALiteralOriginIsJudged) {
  // The test server plays the forward proxy: a refused origin never
  // reaches it; a name is the proxy's to resolve and passes.
  hls::net::TransportOptions o;
  o.proxy = hls::net::ProxySettings{};
  o.proxy->httpProxy = "http://127.0.0.1:" + std::to_string(server.port());
  // This replaces the fixture's direct transport; GetWith uses whatever t holds when it runs.
  t = hls::net::MakeTransport(std::move(o));
  auto deny = std::make_shared<DialGuard>(true);
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* url : {"http://10.0.0.1/x", "http://169.254.169.254/latest", "http://[fd00::1]:8080/x"}) {
      auto [err, resp] = co_await GetWith(deny, url);
      EXPECT_TRUE(err.Is(ErrNonPublicAddress())) << url << ": " << err.Text();
    }
    EXPECT_EQ(server.accepted(), 0);
    auto [err, resp] = co_await GetWith(deny, "http://origin.example/x");
    EXPECT_FALSE(err) << err.Text();
    if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "ok");
    }
    EXPECT_EQ(server.accepted(), 1);
    t->CloseIdleConnections();
  });
}

}  // namespace
}  // namespace tt
