// The relay's metrics, read back from the exposition served on the metrics
// listener, and the access log line.
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "net/transport.h"
#include "http_test_util.h"
#include "obs/trace.h"
#include "relay/metrics.h"
#include "relay/observe.h"
#include "relay_fixture.h"

namespace hls::testing {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// One scrape, parsed back: samples by their series text as written
// ("name{a=\"b\"}"). Any line that is not well-formed fails the test.
struct Scrape {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> type
  double operator[](const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? 0 : it->second;
  }
};

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suf : {"_bucket", "_sum", "_count"}) {
    std::string s = suf;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return {};
}

void ParseLine(const std::string& line, Scrape& out) {
  ASSERT_FALSE(line.empty());
  if (line[0] == '#') {
    std::istringstream in(line);
    std::string hash, what, name, rest;
    in >> hash >> what >> name;
    ASSERT_TRUE(what == "HELP" || what == "TYPE") << line;
    ASSERT_TRUE(!name.empty() && IsNameStart(name[0])) << line;
    for (char c : name) ASSERT_TRUE(IsNameChar(c)) << line;
    ASSERT_EQ(name.rfind("hls_relay_", 0), 0u) << line;
    std::getline(in, rest);
    ASSERT_FALSE(rest.empty()) << line;
    if (what == "TYPE") {
      std::string type = rest.substr(1);
      ASSERT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      ASSERT_EQ(out.types.count(name), 0u) << "family declared twice: " << line;
      out.types[name] = type;
    }
    return;
  }
  size_t i = 0;
  ASSERT_TRUE(IsNameStart(line[0])) << line;
  while (i < line.size() && IsNameChar(line[i])) ++i;
  std::string name = line.substr(0, i);
  std::string family = FamilyOf(name, out.types);
  ASSERT_FALSE(family.empty()) << "sample before its TYPE line: " << line;
  if (out.types[family] == "counter") {
    ASSERT_TRUE(name.size() > 6 && name.substr(name.size() - 6) == "_total") << line;
  }
  std::set<std::string> seen;
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      size_t k = i;
      ASSERT_TRUE(IsNameStart(line[i]) && line[i] != ':') << line;
      while (i < line.size() && IsNameChar(line[i])) ++i;
      ASSERT_TRUE(seen.insert(line.substr(k, i - k)).second) << "label twice: " << line;
      ASSERT_TRUE(i + 1 < line.size() && line[i] == '=' && line[i + 1] == '"') << line;
      i += 2;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\') {
          ASSERT_TRUE(i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"' || line[i + 1] == 'n')) << line;
          ++i;
        }
        ++i;
      }
      ASSERT_LT(i, line.size()) << line;
      ++i;  // closing quote
      if (i < line.size() && line[i] == ',') ++i;
    }
    ASSERT_LT(i, line.size()) << line;
    ++i;  // '}'
  }
  ASSERT_TRUE(i < line.size() && line[i] == ' ') << line;
  std::string series = line.substr(0, i);
  std::string value = line.substr(i + 1);
  double v = 0;
  if (value == "+Inf") {
    v = HUGE_VAL;
  } else {
    size_t used = 0;
    ASSERT_NO_THROW(v = std::stod(value, &used)) << line;
    ASSERT_EQ(used, value.size()) << line;
  }
  ASSERT_EQ(out.samples.count(series), 0u) << "series twice: " << line;
  out.samples[series] = v;
}

Scrape Read(int metricsPort) {
  Scrape s;
  auto r = Get(metricsPort, "/metrics");
  EXPECT_TRUE(r && r->status == 200);
  if (!r) return s;
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& b = r->body;
  EXPECT_TRUE(!b.empty() && b.back() == '\n');
  size_t i = 0;
  while (i < b.size()) {
    size_t j = b.find('\n', i);
    if (j == std::string::npos) j = b.size();
    ParseLine(b.substr(i, j - i), s);
    i = j + 1;
  }
  // Every histogram's buckets rise to +Inf, which equals its count.
  for (const auto& [fam, type] : s.types) {
    if (type != "histogram") continue;
    EXPECT_TRUE(s.samples.count(fam + "_count") || s.samples.count(fam + "_count{kind=\"segment\"}")) << fam;
  }
  return s;
}

std::string Req(const std::string& method, const std::string& cls, const std::string& kind) {
  return "hls_relay_requests_total{method=\"" + method + "\",class=\"" + cls + "\",kind=\"" + kind + "\"}";
}

std::string AdSplicedPlaylist() {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 25; ++i) s += "#EXTINF:4.000,\ncontent" + std::to_string(1000 + i) + ".ts\n";
  s += "#EXT-X-DISCONTINUITY\n";
  for (int i = 0; i < 5; ++i) s += "#EXTINF:4.000,\nadvert" + std::to_string(70 + i * 13) + ".ts\n";
  s += "#EXT-X-DISCONTINUITY\n";
  for (int i = 25; i < 50; ++i) s += "#EXTINF:4.000,\ncontent" + std::to_string(1000 + i) + ".ts\n";
  s += "#EXT-X-ENDLIST\n";
  return s;
}

class Observe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error err;
    metrics_ = relay::MetricsServer::Start("127.0.0.1:0", err).release();
    ASSERT_NE(metrics_, nullptr) << err.Text();
  }
  static void TearDownTestSuite() {
    delete metrics_;
    metrics_ = nullptr;
  }
  static relay::Options Opts() {
    relay::Options o = RelayServer::DefaultOptions();
    o.metricsAddr = "127.0.0.1:0";  // turns counting on; the listener is the suite's
    return o;
  }
  int mport() const { return metrics_->port(); }
  std::string Path(const std::string& p) const { return "/zelvo/proxy/" + up.base() + p; }

  static relay::MetricsServer* metrics_;
  Upstream up;
  RelayServer relay{Opts()};
};
relay::MetricsServer* Observe::metrics_ = nullptr;

TEST_F(Observe, CountersMoveByMethodClassAndKind) {
  std::string seg(100 * 1024, 'x');
  up.Serve("/v/a.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, "#EXTM3U\n#EXTINF:4,\ns1.ts\n");
  up.Serve("/v/s1.ts", 200, {{"Content-Type", "video/mp2t"}}, seg);
  up.Serve("/v/a.srt", 200, {}, "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
  up.Serve("/v/ad.m3u8", 200, {}, AdSplicedPlaylist());
  up.Serve("/v/bad.m3u8", 200, {}, "#EXTM3U\n");  // neither a media nor a master playlist
  up.Handle("/v/close.ts", [](int, const SeenRequest&) { return false; });
  up.Handle("/v/badstatus.ts", [](int fd, const SeenRequest&) { return SendAll(fd, "HTTP/1.1 abc\r\n\r\n") && false; });

  Scrape before = Read(mport());
  ASSERT_FALSE(HasFailure());
  int p = relay.port();
  EXPECT_EQ(Get(p, Path("/v/a.m3u8"))->status, 200);
  EXPECT_EQ(Get(p, Path("/v/s1.ts"))->body.size(), seg.size());
  EXPECT_EQ(Request(p, "HEAD", Path("/v/s1.ts"))->status, 200);
  EXPECT_EQ(Get(p, Path("/v/a.srt"))->Get("Content-Type"), "text/vtt");
  EXPECT_EQ(Get(p, Path("/v/ad.m3u8?filterAd=1"))->body.find("advert"), std::string::npos);
  EXPECT_EQ(Get(p, "/zelvo/proxy/ping")->body, "pong");
  EXPECT_EQ(Request(p, "OPTIONS", Path("/v/s1.ts"),
                    {"Origin: https://player.example", "Access-Control-Request-Method: GET"})
                ->status / 100,
            2);
  EXPECT_EQ(Get(p, "/zelvo/proxy/")->status, 404);
  EXPECT_EQ(Get(p, "/zelvo/proxy/http://127.0.0.1:1/x.ts")->status, 502);
  EXPECT_EQ(Get(p, Path("/v/close.ts"))->status, 502);
  EXPECT_EQ(Get(p, Path("/v/badstatus.ts"))->status, 502);
  auto bad = Get(p, Path("/v/bad.m3u8"));
  Scrape after = Read(mport());
  ASSERT_FALSE(HasFailure());
  auto d = [&](const std::string& s) { return after[s] - before[s]; };

  EXPECT_EQ(d(Req("GET", "2xx", "playlist")), 2);  // a.m3u8 and ad.m3u8
  EXPECT_EQ(d(Req("GET", "2xx", "segment")), 1);
  EXPECT_EQ(d(Req("HEAD", "2xx", "segment")), 1);
  EXPECT_EQ(d(Req("GET", "2xx", "subtitle")), 1);
  EXPECT_EQ(d(Req("GET", "2xx", "ping")), 1);
  EXPECT_EQ(d(Req("OPTIONS", "2xx", "preflight")), 1);
  EXPECT_EQ(d(Req("GET", "4xx", "other")), 1);
  EXPECT_EQ(d(Req("GET", "5xx", "segment")), 3);

  EXPECT_EQ(d("hls_relay_upstream_failures_total{cause=\"connect\"}"), 1);
  EXPECT_EQ(d("hls_relay_upstream_failures_total{cause=\"reset\"}"), 1);
  EXPECT_EQ(d("hls_relay_upstream_failures_total{cause=\"bad_answer\"}"), 1);
  if (bad && bad->status == 502) {
    EXPECT_EQ(d(Req("GET", "5xx", "playlist")), 1);
    EXPECT_EQ(d("hls_relay_upstream_failures_total{cause=\"playlist_parse\"}"), 1);
  } else {
    ADD_FAILURE() << "the broken playlist was relayed: " << (bad ? bad->body : "no answer");
  }
  EXPECT_EQ(d("hls_relay_ad_groups_removed_total"), 1);
  EXPECT_EQ(d("hls_relay_ad_segments_removed_total"), 5);

  EXPECT_GE(d("hls_relay_player_bytes_total{kind=\"segment\"}"), double(seg.size()));
  EXPECT_GT(d("hls_relay_player_bytes_total{kind=\"playlist\"}"), 0);
  EXPECT_EQ(d("hls_relay_player_bytes_total{kind=\"ping\"}"), 4);
  EXPECT_GE(d("hls_relay_upstream_bytes_total"), double(seg.size()));
  // Upstream heads: every exchange that got one (not the refused
  // connection, the closed one or the malformed status line).
  EXPECT_EQ(d("hls_relay_upstream_head_seconds_count"), 6);
  EXPECT_EQ(d("hls_relay_upstream_head_seconds_bucket{le=\"+Inf\"}"), 6);
  EXPECT_EQ(d("hls_relay_request_duration_seconds_count{kind=\"segment\"}"), 5);
  EXPECT_EQ(d("hls_relay_playlist_rewrite_seconds_count"), 2);  // not the broken one
  EXPECT_EQ(after["hls_relay_exchanges_in_flight"], 0);
  EXPECT_EQ(after["hls_relay_build_info{version=\"v1.1.0\"}"], 1);
  EXPECT_GT(after["hls_relay_resident_memory_bytes"], 0);
  EXPECT_GT(after["hls_relay_open_fds"], 0);
  EXPECT_GT(after["hls_relay_uptime_seconds"], 0);
}

TEST_F(Observe, GaugesWhileConnectionsAndExchangesAreOpen) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/stall.ts", [release, arrived](int fd, const SeenRequest&) {
    *arrived = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return SendAll(fd, Upstream::Response(200, {}, "ok")) && false;
  });
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET " + Path("/stall.ts") + " HTTP/1.1\r\nHost: relay\r\n\r\n"));
  while (!*arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Scrape s = Read(mport());
  EXPECT_GE(s["hls_relay_open_connections{protocol=\"http1\"}"], 1);
  EXPECT_GE(s["hls_relay_exchanges_in_flight"], 1);
  EXPECT_EQ(s["hls_relay_open_connections{protocol=\"h2\"}"], 0);
  *release = true;
  auto r = ReadResponse(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  ::close(fd);
}

TEST_F(Observe, PlayerLeavingEarlyIsCounted) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/slow.ts", [release, arrived](int fd, const SeenRequest&) {
    *arrived = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)fd;
    return false;
  });
  double before = Read(mport())["hls_relay_players_left_early_total"];
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET " + Path("/slow.ts") + " HTTP/1.1\r\nHost: relay\r\n\r\n"));
  while (!*arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(fd);
  // The relay notices the player gone and cancels the exchange; wait for it.
  double now = before;
  for (int i = 0; i < 1000 && now == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Read(mport())["hls_relay_players_left_early_total"];
  }
  *release = true;
  EXPECT_EQ(now - before, 1);
}

TEST_F(Observe, MetricsStayOffThePublicPort) {
  EXPECT_EQ(Get(relay.port(), "/metrics")->status, 404);
  EXPECT_EQ(Get(mport(), "/zelvo/proxy/ping")->status, 404);
}

TEST(UpstreamCause, FromTransportErrors) {
  struct Case {
    Error err;
    obs::Cause want;
  } cases[] = {
      {Error("connecting to 127.0.0.1:1: connection refused"), obs::Cause::kConnect},
      {Error("connecting to nowhere.invalid: no such host"), obs::Cause::kConnect},
      {Error("connecting to 10.0.0.1:80: timed out"), obs::Cause::kConnect},
      {Error::Wrap("forward proxy", Error("connecting to 10.0.0.2:3128: connection refused")), obs::Cause::kConnect},
      {Error("TLS: upstream certificate refused: certificate signed by an unknown authority"), obs::Cause::kTLS},
      {Error("TLS handshake timed out"), obs::Cause::kTLS},
      {Error("read 127.0.0.1:5->127.0.0.1:6: timed out"), obs::Cause::kTimeout},
      {io::UnexpectedEof(), obs::Cause::kReset},
      {net::ErrClosedBeforeAnswer(), obs::Cause::kReset},
      {Error("read 1->2: connection reset by peer"), obs::Cause::kReset},
      {Error("upstream answer: malformed head: bad status"), obs::Cause::kBadAnswer},
      {Error("upstream answered with status 999"), obs::Cause::kBadAnswer},
  };
  for (const Case& c : cases) EXPECT_EQ(int(relay::ClassifyUpstreamError(c.err)), int(c.want)) << c.err.Text();
}

TEST(AccessLine, FieldsAndEscapes) {
  relay::AccessRecord r;
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));  // 2026-01-02T03:04:05.678Z
  r.client = "[::1]:5000";
  r.method = "GET";
  r.upstreamHost = "cdn.example.com";
  r.upstreamPath = "/a%20b/x.ts";
  r.status = 206;
  r.bytes = 1234;
  r.seconds = 0.0125;
  r.kind = "segment";
  EXPECT_EQ(relay::FormatAccessLine(r),
            "time=2026-01-02T03:04:05.678Z client=[::1]:5000 method=GET proto=HTTP/1.1 upstream=cdn.example.com "
            "path=/a%20b/x.ts status=206 bytes=1234 duration=0.012500 kind=segment left_early=false");
  // Fields that could break the line up, and empty ones.
  r.method = "G T\n\"";
  r.upstreamHost = "";
  r.upstreamPath = "";
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.leftEarly = true;
  std::string line = relay::FormatAccessLine(r);
  EXPECT_NE(line.find(" method=G%20T%0A%22 proto=HTTP/2.0 upstream=- path=- "), std::string::npos) << line;
  EXPECT_NE(line.find(" left_early=true"), std::string::npos) << line;
  // IPv4 players on the dual-stack socket show their IPv4 address.
  r.client = "[::ffff:10.1.2.3]:4444";
  EXPECT_NE(relay::FormatAccessLine(r).find(" client=10.1.2.3:4444 "), std::string::npos);
  r.client = "[::ffff:a:b]:4444";
  EXPECT_NE(relay::FormatAccessLine(r).find(" client=[::ffff:a:b]:4444 "), std::string::npos);
  // The widest line: every field escaped whole, every number at its longest;
  // appended after text already in the string.
  const std::string wide(300, '\x01');
  r.client = r.method = r.upstreamHost = r.upstreamPath = wide;
  r.protoMajor = r.protoMinor = r.status = INT_MIN;
  r.bytes = UINT64_MAX;
  r.seconds = 1e13;
  r.leftEarly = false;
  std::string out = "x";
  relay::AppendAccessLine(out, r);
  EXPECT_EQ(out.size(), 1 + 203 + 4 * 900) << out.substr(0, 80);
  EXPECT_EQ(out.substr(out.size() - 17), " left_early=false");
}

}  // namespace
}  // namespace hls::testing
