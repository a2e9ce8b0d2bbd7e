// What the relay refuses to fetch: its own loops (Via entry, own listener
// under any spelling), hosts outside -upstream.allow and, with
// -upstream.denyPrivate, non-public addresses.
#include <gtest/gtest.h>

#include "http_test_util.h"
#include "net/url.h"
#include "relay/guard.h"
#include "relay_fixture.h"

namespace hls::testing {
namespace {

using relay::AllowList;

TEST(AllowList, EntriesParsedOrRefused) {
  struct Case {
    const char* list;
    bool ok;
  } const cases[] = {
      {"cdn.example.com", true},
      {" cdn.example.com , .Example.ORG,,", true},
      {"10.0.0.0/8,192.0.2.7,[2001:db8::1],fd00::/8", true},
      {"localhost", true},
      {"*.example.com", false},
      {"example..com", false},
      {"example.com:443", false},
      {"http://example.com", false},
      {"10.0.0.1/8", false},  // not the range's first address
      {"10.0.0.0/33", false},
      {"fd00::/129", false},
      {"ex ample.com", false},
      {".", false},
  };
  for (const Case& c : cases) {
    AllowList a;
    Error e = AllowList::Parse(c.list, a);
    EXPECT_EQ(!e, c.ok) << c.list << ": " << e.Text();
  }
}

TEST(AllowList, HostsMatchedAsWritten) {
  AllowList a;
  ASSERT_FALSE(AllowList::Parse("cdn.example.com, .media.example.org, 10.0.0.0/8, 192.0.2.7, fd00::/8", a));
  struct Case {
    const char* host;
    bool allowed;
  } const cases[] = {
      {"cdn.example.com", true},
      {"CDN.Example.COM", true},
      {"cdn.example.com.", true},
      {"a.cdn.example.com", false},  // a plain name is that host only
      {"example.com", false},
      {"xcdn.example.com", false},
      {"media.example.org", true},  // the suffix takes the domain itself
      {"a.media.example.org", true},
      {"a.b.MEDIA.example.org", true},
      {"evilmedia.example.org", false},
      {"media.example.org.evil.net", false},
      {"10.1.2.3", true},
      {"10.1", true},  // 10.0.0.1 as the resolver reads it
      {"0xa.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(a.Allows(c.host), c.allowed) << c.host;

  // A range never matches a name, whatever it resolves to.
  ASSERT_FALSE(AllowList::Parse("127.0.0.0/8", a));
  EXPECT_TRUE(a.Allows("127.0.0.1"));
  EXPECT_FALSE(a.Allows("localhost"));
}

TEST(AllowList, FlagCheckedAtStart) {
  relay::Options o;
  EXPECT_FALSE(relay::CheckFlags(o));
  o.upstreamAllow = ".example.com";
  EXPECT_FALSE(relay::CheckFlags(o));
  o.upstreamAllow = "*.example.com";
  EXPECT_EQ(relay::CheckFlags(o).Text(),
            "invalid value \"*.example.com\" for flag -upstream.allow: \"*.example.com\" is not a host name, a "
            ".domain suffix or an address range");
  o.upstreamAllow = " , ";
  EXPECT_EQ(relay::CheckFlags(o).Text(), "invalid value \" , \" for flag -upstream.allow: no entries");
}

TEST(Via, OwnEntryFound) {
  const std::string own = relay::ViaEntry();
  ASSERT_EQ(own.size(), std::string("1.1 hls-relay-").size() + 16);
  const std::string token = own.substr(4);
  struct Case {
    std::vector<std::string> values;
    bool loop;
  } const cases[] = {
      {{}, false},
      {{"1.1 proxy.example"}, false},
      {{own}, true},
      {{"1.0 fred, " + own + ", 1.1 p.example.net (Apache/1.1)"}, true},
      {{"1.0 fred", "HTTP/1.1 " + token + " (comment)"}, true},
      {{"1.1 " + token + "0"}, false},
      {{"1.1 hls-relay-0000000000000000"}, false},
      {{token}, false},  // no protocol: not an entry
  };
  for (const Case& c : cases) {
    net::Header h;
    for (const auto& v : c.values) h.Add("Via", v);
    EXPECT_EQ(relay::CarriesOwnVia(h), c.loop) << (c.values.empty() ? "" : c.values.front());
  }

  net::Header in, out;
  relay::AppendVia(in, out);
  EXPECT_EQ(out.Get("Via"), own);
  in.Add("Via", "1.0 a");
  in.Add("Via", "1.1 b ");
  out.Set("Via", "stale");
  relay::AppendVia(in, out);
  EXPECT_EQ(out.Values("Via"), std::vector<std::string>{"1.0 a, 1.1 b, " + own});
}

class Guard : public ::testing::Test {
 protected:
  Upstream up;
  void SetUp() override {
    up.Serve("/a.ts", 200, {{"Content-Type", "video/mp2t"}}, "segment");
  }
  std::string At(const std::string& host) const { return "http://" + host + ":" + std::to_string(up.port()) + "/a.ts"; }
};

TEST_F(Guard, ViaMarksRequestsAndStopsLoops) {
  RelayServer relay;
  auto r = Get(relay.port(), relay.Path(up.base() + "/a.ts"), {"Via: 1.0 cache.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(up.Last().All("Via"), std::vector<std::string>{"1.0 cache.example, " + relay::ViaEntry()});

  // A request this relay sent, come back through whatever path.
  size_t seen = up.Seen().size();
  r = Get(relay.port(), relay.Path(up.base() + "/a.ts"), {"Via: 1.1 other, " + relay::ViaEntry()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 508);
  EXPECT_EQ(r->reason, "Loop Detected");
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(up.Seen().size(), seen);

  // Without header forwarding the relay still passes the Via chain on.
  auto o = RelayServer::DefaultOptions();
  o.config.WithHeader = false;
  RelayServer bare(o);
  r = Get(bare.port(), bare.Path(up.base() + "/a.ts"), {"Via: 1.0 cache.example"});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(up.Last().Get("Via"), "1.0 cache.example, " + relay::ViaEntry());
}

TEST_F(Guard, OwnListenerRefusedUnderEverySpelling) {
  RelayServer relay;
  const std::string p = std::to_string(relay.port());
  // The Host the player names is another one, so no spelling is caught as
  // the relay's own host before the dial.
  for (const char* host : {"127.0.0.1", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "[::ffff:127.0.0.1]",
                           "[::ffff:7f00:1]", "0.0.0.0", "localhost", "LocalHost"}) {
    auto r = Get(relay.port(), relay.Path(std::string("http://") + host + ":" + p + "/zelvo/proxy/" + At("127.0.0.1")),
                 {"Host: relay.example"});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 508) << host;
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << host;
  }
  EXPECT_TRUE(up.Seen().empty());
  // Another port of the same address is somebody else.
  EXPECT_EQ(Get(relay.port(), relay.Path(At("127.1")), {"Host: relay.example"})->status, 200);
}

TEST_F(Guard, AllowListRefusesOtherHostsAndRedirectsToThem) {
  auto o = RelayServer::DefaultOptions();
  o.upstreamAllow = "localhost,192.0.2.0/24";
  RelayServer relay(o);
  EXPECT_EQ(Get(relay.port(), relay.Path(At("localhost")))->status, 200);
  EXPECT_EQ(Get(relay.port(), relay.Path(At("LOCALHOST")))->status, 200);
  // The same server under a name or literal not on the list.
  auto r = Get(relay.port(), relay.Path(At("127.0.0.1")));
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Get(relay.port(), relay.Path(At("localhost.localdomain")))->status, 403);
  // The relay passes redirects on as relay URLs: the target is judged when
  // the player follows it.
  up.Serve("/moved", 302, {{"Location", At("127.0.0.1")}}, "");
  r = Get(relay.port(), relay.Path("http://localhost:" + std::to_string(up.port()) + "/moved"));
  ASSERT_EQ(r->status, 302);
  std::string loc = r->Get("Location");
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(loc.rfind(base, 0), 0u) << loc;
  size_t seen = up.Seen().size();
  EXPECT_EQ(Get(relay.port(), loc.substr(base.size()))->status, 403);
  EXPECT_EQ(up.Seen().size(), seen);
}

TEST_F(Guard, DenyPrivateJudgesTheAddressConnectedTo) {
  auto o = RelayServer::DefaultOptions();
  o.denyPrivate = true;
  RelayServer deny(o);
  for (const char* host : {"localhost", "127.0.0.1", "127.1", "[::ffff:127.0.0.1]"}) {
    auto r = Get(deny.port(), deny.Path(At(host)));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << host;
  }
  // Literals are refused without a connection attempt (no time-out wait).
  for (const char* url : {"http://10.0.0.1/x.ts", "http://169.254.169.254/latest/meta-data/",
                          "http://[fd00::1]/x.ts", "http://100.64.0.1/x.ts"}) {
    EXPECT_EQ(Get(deny.port(), deny.Path(url))->status, 403) << url;
  }
  EXPECT_TRUE(up.Seen().empty());
  EXPECT_EQ(up.connections(), 0);

  // Without the flag the same name is served.
  RelayServer open;
  auto r = Get(open.port(), open.Path(At("localhost")));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "segment");
}

}  // namespace
}  // namespace hls::testing
