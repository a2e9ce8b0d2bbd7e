// Lossless rewriting on the relay side: relay URLs are those the codec path
// writes, undoing the rewrite gives back the origin's bytes (real-world
// playlists), delivery directives reach the origin, and through the relay
// the playlist streams, is remembered, revalidated, filtered and signed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "corpus.h"
#include "http_test_util.h"
#include "relay/asset_list.h"
#include "relay/lossless.h"
#include "relay/playlist.h"
#include "relay/sign.h"
#include "relay_fixture.h"

namespace hls::relay {
namespace {

namespace fs = std::filesystem;

server::Request PlayerRequest(std::string_view path) {
  server::Request r;
  r.method = "GET";
  r.host = "relay.example";
  r.url.Scheme = "http";
  r.url.Path = std::string(path);
  return r;
}

// What one rewrite did: each URI as written and what it became.
struct Rewritten {
  std::string out;
  std::vector<std::pair<std::string, std::string>> sites;
  Error err;
};

Rewritten RewriteRecording(std::string_view text, const net::URL& playlist, const URIModifier& modifier) {
  Rewritten r;
  RelayURIWriter writer(playlist, modifier);
  r.err = m3u8::RewriteLossless(text, [&](std::string_view uri, const m3u8::URISite& site, std::string& out) {
    size_t mark = out.size();
    bool changed = writer(uri, out);
    r.sites.emplace_back(std::string(site.written), changed ? out.substr(mark) : std::string(site.written));
    return changed;
  }, r.out);
  return r;
}

// Every URI of a rewritten text, as the lossless scanner finds them.
std::vector<std::string> URIsOf(std::string_view text) {
  std::vector<std::string> out;
  std::string ignored;
  // Only the URIs are collected; the texts given hold no line over the cap.
  (void)m3u8::RewriteLossless(text, [&](std::string_view, const m3u8::URISite& site, std::string&) {
    out.emplace_back(site.written);
    return false;
  }, ignored);
  return out;
}

// Checks that undoing the rewrite gives back text, and that every relay URL
// the codec path writes for text is one the lossless rewrite wrote too.
void CheckFaithful(const std::string& text, const net::URL& playlist, const URIModifier& modifier,
                   std::string_view relayBase) {
  Rewritten rw = RewriteRecording(text, playlist, modifier);
  ASSERT_FALSE(rw.err) << rw.err.Text();
  size_t k = 0;
  std::string undone;
  ASSERT_FALSE(m3u8::RewriteLossless(rw.out, [&](std::string_view, const m3u8::URISite& site, std::string& out) {
    EXPECT_LT(k, rw.sites.size());
    if (k >= rw.sites.size()) return false;
    EXPECT_EQ(site.written, rw.sites[k].second);
    out += rw.sites[k++].first;
    return true;
  }, undone));
  EXPECT_EQ(k, rw.sites.size());
  EXPECT_EQ(undone, text);

  // The modes differ on variables (the codec hands a master's values to its
  // children in the relay URL's query; the lossless mode leaves unknown
  // references to the player), and the codec gives a dangling EXTINF (one
  // without a URI line) the playlist's own URL.
  if (text.find("{$") != std::string::npos) return;
  auto [codec, err] = Parse(text, playlist, modifier);
  if (err) return;
  std::set<std::string> lossless;
  for (const auto& s : rw.sites) lossless.insert(s.second);
  const std::string self = modifier(playlist);
  for (std::string uri : URIsOf(codec)) {
    // Without the codec's own query on relay URLs (a master's variables).
    uri = uri.substr(0, uri.find('?'));
    if (uri.starts_with(relayBase) && uri != self) {
      EXPECT_TRUE(lossless.count(uri)) << uri;
    }
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Edges of resolution, beside the real-world playlists.
const char* const kEdges[] = {
    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k?id=1\"\n#EXTINF:4,\nseg1.ts\n"
    "#EXTINF:4,\n../x.ts\n#EXTINF:4,\n/y.ts\n#EXTINF:4,\n//other.example/z.ts\n#EXTINF:4,\nhttps://cdn/a b.ts\n"
    "#EXTINF:4,\nseg.ts?src=http://cdn/x\n#EXTINF:4,\nbad%zzescape.ts\n#EXTINF:4,\nsp%20ace/%C3%A9.ts#frag\n"
    "#EXTINF:4,\nHTTP://UPPER/CASE.ts\n#EXTINF:4,\n./a/./b/../c.ts\n#EXT-X-ENDLIST\n",
    "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://asset\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv/720.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\ndata:text/plain,x\n",
};

TEST(LosslessRelay, UndoesToTheOriginAndAgreesWithTheCodec) {
  net::URL playlist;
  ASSERT_FALSE(net::Parse("https://origin.example/live/ch1/index.m3u8?token=abc", playlist));
  ProxyConfig plain;
  plain.RoutePrefix = "/zelvo/proxy/";
  ProxyConfig signedCfg = plain;
  signedCfg.Signer = std::make_shared<const URLSigner>("0123456789abcdef0123456789abcdef");
  const std::string base = "http://relay.example/zelvo/proxy/";
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* e : kEdges) texts.emplace_back("edge", e);
  fs::path dir = test::CorpusDir("m3u8");
  if (!dir.empty()) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      auto ext = entry.path().extension();
      if (ext == ".m3u8" || ext == ".m3u") texts.emplace_back(entry.path().filename().string(), ReadFile(entry.path()));
    }
  }
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    CheckFaithful(text, playlist, RelayURIModifier(PlayerRequest("/zelvo/proxy/x"), plain), base);
    CheckFaithful(text, playlist, RelayURIModifier(PlayerRequest("/zelvo/proxy/x"), signedCfg), base);
  }
  if (dir.empty()) GTEST_SKIP() << "no corpus: only the built-in playlists were checked";
}

// Names taken by the short path (a learnt head and a copy) come out as the
// full resolution writes them; the others take the full path.
TEST(LosslessRelay, ShortPathWritesWhatResolutionWrites) {
  net::URL playlist;
  ASSERT_FALSE(net::Parse("http://origin.example/live/ch%201/index.m3u8?t=1", playlist));
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  URIModifier m = RelayURIModifier(PlayerRequest("/zelvo/proxy/x"), cfg);
  const char* names[] = {"a.ts", "a/b.ts?x=1&y=2", "a//b.ts", "./a.ts", "a/./b.ts", "a/../b.ts", "..", ".",
                         "a.ts?", "a.ts?x/y", "a?b?c", "~x-y_z.ts", "a=b&c.ts", "a/", "a.ts?=&", "x.ts?a=%41"};
  for (const char* name : names) {
    RelayURIWriter w(playlist, m);
    std::string warm;
    ASSERT_TRUE(w("first.ts", warm));  // the short path is checked once, then taken
    net::URL u;
    ASSERT_FALSE(net::ParseURI(playlist, name, u)) << name;
    std::string got;
    ASSERT_TRUE(w(name, got)) << name;
    EXPECT_EQ(got, m(u)) << name;
  }
}

TEST(LosslessRelay, ReferencesTheRelayCannotFillStayForThePlayer) {
  net::URL playlist;
  ASSERT_FALSE(net::Parse("https://origin.example/live/index.m3u8?dir=v2", playlist));
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  std::string out;
  ASSERT_FALSE(RewriteLosslessText("#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-DEFINE:QUERYPARAM=\"dir\"\n"
                                   "{$dir}/a.ts\nhttps://{$cdn}/{$dir}/b.ts\n",
                                   playlist, RelayURIModifier(PlayerRequest("/zelvo/proxy/x"), cfg), out));
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"v2\"\n"
            "http://relay.example/zelvo/proxy/https%3A%2F%2Forigin.example%2Flive%2Fv2%2Fa.ts\n"
            "http://relay.example/zelvo/proxy/https%3A%2F%2F{$cdn}%2Fv2%2Fb.ts\n");
}

TEST(LosslessRelay, AssetListURIsPointThroughTheRelay) {
  net::URL list;
  ASSERT_FALSE(net::Parse("https://ads.example/breaks/mid.json?b=1", list));
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  const std::string r = "http://relay.example/zelvo/proxy/";
  struct Row {
    const char* in;
    std::string want;
  };
  const Row rows[] = {
      {R"({"ASSETS": [{"URI": "a/1.m3u8", "DURATION": 15.0}, {"DURATION":5,"URI":"https:\/\/cdn.example\/2.m3u8"}]})",
       R"({"ASSETS": [{"URI": ")" + r + R"(https%3A%2F%2Fads.example%2Fbreaks%2Fa%2F1.m3u8", "DURATION": 15.0}, {"DURATION":5,"URI":")" +
           r + R"(https%3A%2F%2Fcdn.example%2F2.m3u8"}]})"},
      // Names and values elsewhere stay; a "URI" that is a value, not a name, too.
      {R"({"ASSETS":[{"X-URI":"x.m3u8","NOTE":"URI","URI" : "a.m3u8"}],"URI-LIST":["b"]})",
       R"({"ASSETS":[{"X-URI":"x.m3u8","NOTE":"URI","URI" : ")" + r +
           R"(https%3A%2F%2Fads.example%2Fbreaks%2Fa.m3u8"}],"URI-LIST":["b"]})"},
      // Kept as written: other schemes, bad escapes, a value that is no string, broken text.
      {R"({"ASSETS":[{"URI":"skd://k"},{"URI":"bad\q"},{"URI":7},{"URI":""},{"URI":"c.m3u8)",
       R"({"ASSETS":[{"URI":"skd://k"},{"URI":"bad\q"},{"URI":7},{"URI":""},{"URI":"c.m3u8)"},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(LooksLikeAssetList(row.in));
    RelayURIWriter w(list, RelayURIModifier(PlayerRequest("/zelvo/proxy/x"), cfg));
    EXPECT_EQ(RewriteAssetList(row.in, w), row.want) << row.in;
  }
  EXPECT_FALSE(LooksLikeAssetList(R"({"PATHWAY-PRIORITY":["a"]})"));
}

TEST(LosslessRelay, DeliveryDirectivesReachTheUpstream) {
  struct Row {
    const char* player;
    const char* upstream;
    const char* want;
  };
  const Row rows[] = {
      {"_HLS_msn=12&_HLS_part=3", "", "_HLS_msn=12&_HLS_part=3"},
      {"filterAd=1&_HLS_msn=12&uriModify=1&_HLS_skip=YES", "a=1", "a=1&_HLS_msn=12&_HLS_skip=YES"},
      {"_HLS_msn=13", "_HLS_msn=2&b=2", "b=2&_HLS_msn=13"},
      {"filterAd=1", "a=1", "a=1"},
      {"", "", ""},
      {"_HLS_push=1&x_HLS_msn=1", "", "_HLS_push=1"},
  };
  for (const Row& r : rows) {
    net::URL u;
    ASSERT_FALSE(net::Parse(std::string("http://o/live.m3u8") + (*r.upstream ? "?" : "") + r.upstream, u));
    ForwardDeliveryDirectives(r.player, u);
    EXPECT_EQ(u.RawQuery, r.want) << r.player;
  }
}

}  // namespace
}  // namespace hls::relay

namespace hls::testing {
namespace {

relay::Options Lossless() {
  auto o = RelayServer::DefaultOptions();
  o.config.LosslessPlaylists = true;
  return o;
}

// A blocking playlist reload: the origin sends the head and the parts it
// has, holds the rest until the test publishes the next part, and the
// player has the first parts, rewritten, before that.
TEST(LosslessRelayServer, StreamsAsTheOriginSendsAndForwardsDirectives) {
  Upstream up;
  std::promise<void> publish;
  std::shared_future<void> published = publish.get_future().share();
  const std::string first = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES\n"
                            "#EXT-X-PART-INF:PART-TARGET=0.5\n#EXT-X-PART:DURATION=0.5,URI=\"p1.mp4\"\n";
  const std::string rest = "#EXT-X-PART:DURATION=0.5,URI=\"p2.mp4\"\n#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p3.mp4\"\n";
  up.Handle("/live/index.m3u8", [&](int fd, const SeenRequest&) {
    SendAll(fd, Upstream::Response(200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, first, false));
    published.wait();
    SendAll(fd, rest);
    return false;  // the body ends with the connection
  });
  RelayServer relay(Lossless());
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  timeval guard{60, 0};  // only so that a relay that never streams fails instead of hanging
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port()) + "/zelvo/proxy/";
  ASSERT_TRUE(SendAll(fd, "GET /zelvo/proxy/" + up.base() + "/live/index.m3u8?_HLS_msn=5&_HLS_part=1 HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n\r\n"));
  const std::string p1 = base + net::QueryEscape(up.base() + "/live/p1.mp4");
  std::string got;
  char buf[4096];
  while (got.find(p1) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got.find("p2.mp4"), std::string::npos);
  publish.set_value();
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (got.find("0\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  EXPECT_NE(got.find("Content-Type: application/x-mpegurl"), std::string::npos) << got;
  for (const char* part : {"p2.mp4", "p3.mp4"})
    EXPECT_NE(got.find(base + net::QueryEscape(up.base() + "/live/" + part)), std::string::npos) << part;
  EXPECT_EQ(up.Last().target, "/live/index.m3u8?_HLS_msn=5&_HLS_part=1");
}

// A playlist larger than anything the relay reads whole passes, rewritten,
// as it streams: nothing of it is held beyond the line being read.
TEST(LosslessRelayServer, PlaylistsLargerThanTheReadCapStream) {
  Upstream up;
  const size_t lines = relay::kMaxPlaylistBytes / 16 + 1000;  // lines of 16 to 22 bytes
  up.Handle("/big.m3u8", [&](int fd, const SeenRequest&) {
    if (!SendAll(fd, Upstream::Response(200, {}, "#EXTM3U\n", false))) return false;
    std::string chunk;
    for (size_t i = 0; i < lines; ++i) {
      chunk += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
      if (chunk.size() > 60000 || i + 1 == lines) {
        if (!SendAll(fd, chunk)) return false;
        chunk.clear();
      }
    }
    return false;
  });
  RelayServer relay(Lossless());
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /zelvo/proxy/" + up.base() + "/big.m3u8 HTTP/1.1\r\nHost: relay.example\r\n\r\n"));
  // The chunked body is decoded as it comes; only counts and a tail are kept.
  size_t total = 0, relayURLs = 0;
  std::string raw, tail;
  const std::string mark = "\nhttp://relay.example/zelvo/proxy/";
  bool inHead = true, end = false;
  size_t chunkLeft = 0;
  char buf[65536];
  while (!end) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
    if (inHead) {
      size_t h = raw.find("\r\n\r\n");
      if (h == std::string::npos) continue;
      ASSERT_NE(raw.substr(0, h).find("Transfer-Encoding: chunked"), std::string::npos) << raw.substr(0, h);
      raw.erase(0, h + 4);
      inHead = false;
    }
    size_t pos = 0;
    for (;;) {
      if (chunkLeft == 0) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        if (eol == pos) {  // the line ending after a chunk's data
          pos += 2;
          continue;
        }
        chunkLeft = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (chunkLeft == 0) {
          end = true;
          break;
        }
      }
      size_t take = std::min(chunkLeft, raw.size() - pos);
      if (take == 0) break;
      tail.append(raw, pos, take);
      total += take;
      chunkLeft -= take;
      pos += take;
      for (size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark, at + 1)) ++relayURLs;
      tail.erase(0, tail.size() > mark.size() ? tail.size() - mark.size() + 1 : 0);
    }
    raw.erase(0, pos);
  }
  close(fd);
  EXPECT_GT(total, relay::kMaxPlaylistBytes);
  EXPECT_EQ(relayURLs, lines);
}

std::string LLPlaylist(int msn) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(msn) +
                  "\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.5\r\n# origin build 7\n";
  for (int i = msn; i < msn + 30; ++i) s += "#EXTINF:4.004,\nseg" + std::to_string(i) + ".ts\n";
  return s + "#EXT-X-PART:DURATION=0.5,URI=\"part" + std::to_string(msn + 30) + ".0.ts\"\n";
}

// Everything that works on whole texts works in this mode too: the memo
// (one rewrite per version, kept apart from the codec's), revalidation,
// the ad filter and signed URLs.
TEST(LosslessRelayServer, MemoRevalidationFilterAndSigning) {
  Upstream up;
  std::mutex mu;
  std::string body = LLPlaylist(100);
  int notModified = 0;
  up.Handle("/live/index.m3u8", [&](int fd, const SeenRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    if (req.Get("If-None-Match") == "\"v1\"") {
      ++notModified;
      return SendAll(fd, Upstream::Response(304, {{"ETag", "\"v1\""}}, "", false));
    }
    return SendAll(fd, Upstream::Response(200, {{"ETag", "\"v1\""}, {"Content-Type", "application/x-mpegurl"}}, body));
  });
  auto streamed = Lossless();
  RelayServer plainRelay(streamed);
  auto remembering = Lossless();
  remembering.playlistMemoMiB = 4;
  remembering.playlistRevalidate = true;
  RelayServer memoRelay(remembering);
  const std::string path = "/zelvo/proxy/" + up.base() + "/live/index.m3u8";
  const std::vector<std::string> host{"Host: relay.example"};
  auto want = Get(plainRelay.port(), path, host);
  ASSERT_TRUE(want && want->status == 200);
  EXPECT_NE(want->body.find("# origin build 7\n#EXTINF:4.004,\n"), std::string::npos) << want->body;
  EXPECT_NE(want->body.find("PART-HOLD-BACK=1.5\r\n"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    auto r = Get(memoRelay.port(), path, host);
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->body, want->body) << i;
  }
  EXPECT_EQ(notModified, 2);

  // The ad filter reads the lossless rewrite: what it keeps is as written.
  auto filtered = Get(plainRelay.port(), path + "?filterAd=1", host);
  ASSERT_TRUE(filtered && filtered->status == 200);
  EXPECT_NE(filtered->body.find("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES"), std::string::npos) << filtered->body;

  // Signed: the relay URLs written are those the codec path signs.
  auto signing = Lossless();
  signing.config.Signer = std::make_shared<const relay::URLSigner>("0123456789abcdef0123456789abcdef");
  RelayServer signedRelay(signing);
  net::URL u;
  ASSERT_FALSE(net::Parse(up.base() + "/live/index.m3u8", u));
  const std::string signedPath =
      "/zelvo/proxy/s=" + signing.config.Signer->Sign(relay::SignedText(u), std::nullopt) + "/" +
      net::QueryEscape(up.base() + "/live/index.m3u8");
  auto s = Get(signedRelay.port(), signedPath, host);
  ASSERT_TRUE(s && s->status == 200);
  server::Request req;
  req.method = "GET";
  req.host = "relay.example";
  req.url.Scheme = "http";
  req.url.Path = signedPath;
  net::URL seg;
  ASSERT_FALSE(net::Parse(up.base() + "/live/seg100.ts", seg));
  const std::string segURL = relay::RelayURIModifier(req, signing.config)(seg);
  EXPECT_NE(s->body.find("\n" + segURL + "\n"), std::string::npos) << s->body;
  // ...and they open.
  auto segPath = segURL.substr(std::string("http://relay.example").size());
  up.Serve("/live/seg100.ts", 200, {{"Content-Type", "video/mp2t"}}, "TS");
  auto sr = Get(signedRelay.port(), segPath, host);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->status, 200);
  EXPECT_EQ(sr->body, "TS");
}

}  // namespace
}  // namespace hls::testing
