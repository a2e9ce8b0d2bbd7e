// What the relay does to bodies end to end: playlists rewritten through it
// (the codec, variables, the live window, ad filtering, the memo, memory
// bounds, the real-world corpus) and subtitles converted as they stream.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_test_util.h"
#include "net/transport.h"
#include "net/url.h"
#include "relay/exchange.h"
#include "relay_fixture.h"
#include "corpus.h"
#include "relay_case.h"

namespace hls::testing {
namespace {

const char* kMedia =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
    "#EXT-X-MAP:URI=\"../init.mp4\"\n"
    "#EXTINF:10.000,\nseg1.ts\n"
    "#EXTINF:10.000,\n../x.ts\n"
    "#EXTINF:10.000,\n/y.ts\n"
    "#EXTINF:10.000,\n//cdn.example/z.ts\n"
    "#EXTINF:10.000,\nhttp://abs.example/w.ts\n"
    "#EXTINF:10.000,\nq.ts?src=http://cdn/x\n"
    "#EXT-X-ENDLIST\n";

TEST_F(Relay, MediaPlaylistUrisPointThroughTheRelay) {
  up.Serve("/a/b/index.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, kMedia);
  auto r = Get(port(), Path("/a/b/index.m3u8"));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Type"), "application/x-mpegurl");
  std::vector<std::string> want = {
      up.base() + "/a/b/seg1.ts", up.base() + "/a/x.ts",        up.base() + "/y.ts",
      "http://cdn.example/z.ts",  "http://abs.example/w.ts",    up.base() + "/a/b/q.ts?src=http://cdn/x"};
  std::vector<std::string> got;
  for (const auto& l : Lines(r->body))
    if (!l.empty() && l[0] != '#') got.push_back(Unwrap(port(), l));
  EXPECT_EQ(got, want) << r->body;
  EXPECT_NE(r->body.find("URI=\"" + RelayBase(port())), std::string::npos);
  std::string key = r->body.substr(r->body.find("#EXT-X-KEY"));
  key = key.substr(key.find("URI=\"") + 5);
  EXPECT_EQ(Unwrap(port(), key.substr(0, key.find('"'))), up.base() + "/a/b/key.bin");
  std::string map = r->body.substr(r->body.find("#EXT-X-MAP"));
  map = map.substr(map.find("URI=\"") + 5);
  EXPECT_EQ(Unwrap(port(), map.substr(0, map.find('"'))), up.base() + "/a/init.mp4");

  // Following a relay URL fetches the right child through the relay.
  up.Serve("/a/b/seg1.ts", 200, {}, "SEG1");
  std::string first;
  for (const auto& l : Lines(r->body))
    if (!l.empty() && l[0] != '#') {
      first = l;
      break;
    }
  EXPECT_EQ(Get(port(), first.substr(first.find("/zelvo/")))->body, "SEG1");
}

TEST_F(Relay, BrokenEscapes) {
  std::string seg = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nbad%zz.ts\n#EXTINF:10,\ngood.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/s.m3u8", 200, {}, seg);
  auto r = Get(port(), Path("/s.m3u8"));
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\nbad%zz.ts\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(RelayBase(port())), std::string::npos);
  std::string key =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=AES-128,URI=\"k%zz\"\n#EXTINF:10,\ngood.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/k.m3u8", 200, {}, key);
  r = Get(port(), Path("/k.m3u8"));
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "");
}

// A segment whose URI does not resolve keeps its own key and map as
// written; the segments around it are rewritten.
TEST_F(Relay, UnresolvedSegmentKeepsItsKeyAndMap) {
  std::string pl =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ngood.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.key\"\n#EXT-X-MAP:URI=\"i2.mp4\"\n#EXTINF:10,\nbad%zz.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k3.key\"\n#EXTINF:10,\nalso-good.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/u.m3u8", 200, {}, pl);
  auto r = Get(port(), Path("/u.m3u8"));
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("URI=\"k2.key\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("URI=\"i2.mp4\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\nbad%zz.ts\n"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("URI=\"k3.key\""), std::string::npos) << r->body;
  std::vector<std::string> uris;
  for (const auto& l : Lines(r->body))
    if (!l.empty() && l[0] != '#' && l != "bad%zz.ts") uris.push_back(Unwrap(port(), l));
  EXPECT_EQ(uris, (std::vector<std::string>{up.base() + "/good.ts", up.base() + "/also-good.ts"})) << r->body;
}

// A rewritten playlist is held whole, so it goes out framed by its length
// (head and body in one write), whether the origin sent a length, chunks or
// gzip.
TEST_F(Relay, RewrittenPlaylistFramedByItsLength) {
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < 2000; ++i) pl += "#EXTINF:4,\nseg_" + std::to_string(i) + ".ts\n";
  pl += "#EXT-X-ENDLIST\n";
  up.Serve("/long.m3u8", 200, {}, pl);
  up.Serve("/long-gz.m3u8", 200, {{"Content-Encoding", "gzip"}}, Gzip(pl));
  up.Handle("/long-chunked.m3u8", [pl](int fd, const SeenRequest&) {
    char len[16];
    snprintf(len, sizeof len, "%zx", pl.size());
    SendAll(fd, std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + len + "\r\n" + pl + "\r\n0\r\n\r\n");
    return true;
  });
  for (const char* p : {"/long.m3u8", "/long-gz.m3u8", "/long-chunked.m3u8"}) {
    auto r = Get(port(), Path(p));
    ASSERT_EQ(r->status, 200) << p;
    EXPECT_GT(r->body.size(), pl.size()) << p;
    EXPECT_FALSE(r->chunked) << p;
    EXPECT_TRUE(r->complete) << p;
    EXPECT_EQ(r->Get("Content-Length"), std::to_string(r->body.size())) << p;
  }
}

TEST_F(Relay, NonHttpKeysStayAsWritten) {
  std::string pl =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://abc\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:10,\na.ts\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://{$id}\"\n#EXTINF:10,\nb.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/f.m3u8", 200, {}, pl);
  auto r = Get(port(), Path("/f.m3u8"));
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("URI=\"skd://abc\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("URI=\"skd://{$id}\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(RelayBase(port())), std::string::npos) << r->body;
}

TEST_F(Relay, MasterPlaylistRenditionsAndVariants) {
  std::string master =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\",URI=\"subs/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000000,AUDIO=\"aud\",SUBTITLES=\"subs\"\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AUDIO=\"aud\"\n/high/index.m3u8\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframe.m3u8\"\n";
  up.Serve("/v/master.m3u8", 200, {{"Content-Type", "application/x-mpegURL"}}, master);
  auto r = Get(port(), Path("/v/master.m3u8"));
  ASSERT_EQ(r->status, 200);
  std::vector<std::string> uris;
  for (const auto& l : Lines(r->body)) {
    if (l.empty()) continue;
    size_t p = l.find("URI=\"");
    if (l[0] != '#') {
      uris.push_back(Unwrap(port(), l));
    } else if (p != std::string::npos) {
      std::string u = l.substr(p + 5);
      uris.push_back(Unwrap(port(), u.substr(0, u.find('"'))));
    }
  }
  for (const auto& u : uris) EXPECT_FALSE(u.empty()) << r->body;
  auto has = [&](const std::string& s) { return std::find(uris.begin(), uris.end(), s) != uris.end(); };
  EXPECT_TRUE(has(up.base() + "/v/audio/en.m3u8")) << r->body;
  EXPECT_TRUE(has(up.base() + "/v/subs/en.m3u8")) << r->body;
  EXPECT_TRUE(has(up.base() + "/v/low/index.m3u8")) << r->body;
  EXPECT_TRUE(has(up.base() + "/high/index.m3u8")) << r->body;
  EXPECT_TRUE(has(up.base() + "/v/iframe.m3u8")) << r->body;
}

TEST_F(Relay, PlaylistDetection) {
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/gz.m3u8", 200, {{"Content-Encoding", "gzip"}}, Gzip(pl));
  up.Handle("/gzchunked.m3u8", [pl](int fd, const SeenRequest&) {
    std::string z = Gzip(pl);
    char len[16];
    snprintf(len, sizeof len, "%zx", z.size());
    SendAll(fd, std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n") + len +
                    "\r\n" + z + "\r\n0\r\n\r\n");
    return true;
  });
  up.Serve("/live", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, pl);
  up.Serve("/live-charset", 200, {{"Content-Type", "application/vnd.apple.mpegurl; charset=utf-8"}}, pl);
  up.Serve("/plain", 200, {{"Content-Type", "text/plain; charset=utf-8"}}, pl);
  up.Serve("/plain-lower", 200, {{"Content-Type", "text/plain"}}, "#extm3u\ns.ts\n");
  up.Serve("/x.M3U8", 200, {{"Content-Type", "video/mp2t"}}, pl);
  up.Serve("/badgz.m3u8", 200, {{"Content-Encoding", "gzip"}}, "not gzip at all");

  for (const char* p : {"/gz.m3u8", "/gzchunked.m3u8", "/live", "/plain", "/x.M3U8"}) {
    auto r = Get(port(), Path(p));
    ASSERT_EQ(r->status, 200) << p;
    EXPECT_NE(r->body.find(RelayBase(port())), std::string::npos) << p << "\n" << r->body;
    EXPECT_EQ(r->Get("Content-Type"), "application/x-mpegurl") << p;
    EXPECT_FALSE(r->Has("Content-Encoding")) << p;
  }
  EXPECT_EQ(Get(port(), Path("/live-charset"))->body, pl);
  EXPECT_EQ(Get(port(), Path("/plain-lower"))->body, "#extm3u\ns.ts\n");
  EXPECT_EQ(Get(port(), Path("/badgz.m3u8"))->status, 502);
  // Plain text shorter than the playlist header passes as it came.
  for (std::string text : {"", "a", "abc", "#EXTM3"}) {
    up.Serve("/short", 200, {{"Content-Type", "text/plain"}}, text);
    auto r = Get(port(), Path("/short"));
    EXPECT_EQ(r->status, 200) << text;
    EXPECT_EQ(r->body, text);
    EXPECT_EQ(r->Get("Content-Type"), "text/plain") << text;
  }
}

TEST_F(Relay, QueryOptions) {
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns.ts\n#EXT-X-ENDLIST\n";
  up.Serve("/o.m3u8", 200, {{"Content-Encoding", "gzip"}}, Gzip(pl));
  auto r = Get(port(), Path("/o.m3u8?uriModify=0"));
  EXPECT_EQ(r->body, pl);
  EXPECT_FALSE(r->Has("Content-Encoding"));
  EXPECT_EQ(r->Get("Content-Type"), "application/x-mpegurl");
  r = Get(port(), Path("/o.m3u8?uriModify=00"));
  EXPECT_NE(r->body.find(RelayBase(port())), std::string::npos);

  std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nchild.m3u8?x=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nother\n";
  up.Serve("/m.m3u8", 200, {}, master);
  r = Get(port(), Path("/m.m3u8?filterAd=2&uriModify=0"));
  auto lines = Lines(r->body);
  std::string child = RelayBase(port()) + net::QueryEscape(up.base() + "/child.m3u8?x=1") + "?filterAd=2&uriModify=0";
  EXPECT_NE(std::find(lines.begin(), lines.end(), child), lines.end()) << r->body;
  EXPECT_NE(std::find(lines.begin(), lines.end(), up.base() + "/other"), lines.end()) << r->body;
  // filterAd=1 keeps rewritten relay URLs without options.
  r = Get(port(), Path("/m.m3u8?filterAd=1"));
  EXPECT_EQ(r->body.find("filterAd"), std::string::npos);
  EXPECT_NE(r->body.find(RelayBase(port())), std::string::npos);
  // filterAd=2 on a media playlist without rewriting: absolute upstream URLs.
  r = Get(port(), Path("/o.m3u8?filterAd=2&uriModify=0"));
  EXPECT_NE(r->body.find("\n" + up.base() + "/s.ts\n"), std::string::npos) << r->body;
  for (const char* v : {"3", "12", "true"}) {
    r = Get(port(), Path(std::string("/o.m3u8?uriModify=0&filterAd=") + v));
    EXPECT_EQ(r->body, pl) << v;
  }
}

std::string AdSplicedPlaylist(bool ended) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 25; ++i) s += "#EXTINF:4.000,\ncontent" + std::to_string(1000 + i) + ".ts\n";
  s += "#EXT-X-DISCONTINUITY\n";
  for (int i = 0; i < 5; ++i) s += "#EXTINF:4.000,\nadvert" + std::to_string(70 + i * 13) + ".ts\n";
  s += "#EXT-X-DISCONTINUITY\n";
  for (int i = 25; i < 50; ++i) s += "#EXTINF:4.000,\ncontent" + std::to_string(1000 + i) + ".ts\n";
  if (ended) s += "#EXT-X-ENDLIST\n";
  return s;
}

TEST_F(Relay, AdFilterOnRequest) {
  up.Serve("/ad.m3u8", 200, {}, AdSplicedPlaylist(true));
  auto r = Get(port(), Path("/ad.m3u8?filterAd=1"));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("advert"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("content1049"), std::string::npos);
  r = Get(port(), Path("/ad.m3u8"));
  EXPECT_NE(r->body.find("advert"), std::string::npos);
}

TEST(RelayAdFilter, DisableFlags) {
  Upstream up;
  up.Serve("/ad.m3u8", 200, {}, AdSplicedPlaylist(true));
  auto o = RelayServer::DefaultOptions();
  o.config.DisableFilterAd = true;
  o.config.DisableURIModify = true;
  RelayServer relay(o);
  auto r = Get(relay.port(), "/zelvo/proxy/" + up.base() + "/ad.m3u8?filterAd=1");
  EXPECT_EQ(r->body, AdSplicedPlaylist(true));
}

TEST_F(Relay, LiveWindow) {
  std::string live = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:100\n";
  for (int i = 0; i < 20; ++i) live += "#EXTINF:4.000,\ns" + std::to_string(i) + ".ts\n";
  up.Serve("/live.m3u8", 200, {}, live);
  up.Serve("/vod.m3u8", 200, {}, live + "#EXT-X-ENDLIST\n");
  auto count = [](const std::string& body) {
    int n = 0;
    for (const auto& l : Lines(body)) n += !l.empty() && l[0] != '#';
    return n;
  };
  std::string body = Get(port(), Path("/live.m3u8"))->body;
  EXPECT_EQ(count(body), 8);
  // The newest eight, with the sequence number of the first one shown.
  EXPECT_NE(body.find("#EXT-X-MEDIA-SEQUENCE:112\n"), std::string::npos) << body;
  EXPECT_NE(body.find(net::QueryEscape(up.base() + "/s19.ts")), std::string::npos) << body;
  EXPECT_EQ(body.find(net::QueryEscape(up.base() + "/s11.ts")), std::string::npos) << body;
  EXPECT_EQ(count(Get(port(), Path("/vod.m3u8"))->body), 20);

  // A key and a discontinuity set before the window still apply inside it.
  std::string rotated = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 12; ++i) {
    if (i == 2) rotated += "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n";
    if (i == 3) rotated += "#EXT-X-DISCONTINUITY\n";
    rotated += "#EXTINF:4.000,\nr" + std::to_string(i) + ".ts\n";
  }
  up.Serve("/rot.m3u8", 200, {}, rotated);
  body = Get(port(), Path("/rot.m3u8"))->body;
  EXPECT_EQ(count(body), 8);
  EXPECT_NE(body.find("#EXT-X-MEDIA-SEQUENCE:4\n"), std::string::npos) << body;
  EXPECT_NE(body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << body;
  size_t keyAt = body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + RelayBase(port()) + net::QueryEscape(up.base() + "/k2.bin"));
  EXPECT_NE(keyAt, std::string::npos) << body;
  EXPECT_LT(keyAt, body.find(net::QueryEscape(up.base() + "/r4.ts"))) << body;

  // fMP4: the init segment in effect at the window's start is announced
  // before its first segment, and a later change before its own.
  std::string fmp4 = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"i1.mp4\"\n";
  for (int i = 0; i < 12; ++i) {
    if (i == 2) fmp4 += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i2.mp4\"\n";
    if (i == 8) fmp4 += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i3.mp4\"\n";
    fmp4 += "#EXTINF:4.000,\nf" + std::to_string(i) + ".m4s\n";
  }
  up.Serve("/f.m3u8", 200, {}, fmp4);
  body = Get(port(), Path("/f.m3u8"))->body;
  auto mapAt = [&](const char* name) {
    return body.find("#EXT-X-MAP:URI=\"" + RelayBase(port()) + net::QueryEscape(up.base() + "/" + name) + "\"");
  };
  auto segAt = [&](const char* name) { return body.find(net::QueryEscape(up.base() + "/" + name)); };
  ASSERT_NE(mapAt("i2.mp4"), std::string::npos) << body;
  ASSERT_NE(mapAt("i3.mp4"), std::string::npos) << body;
  EXPECT_LT(mapAt("i2.mp4"), segAt("f4.m4s")) << body;
  EXPECT_LT(segAt("f7.m4s"), mapAt("i3.mp4")) << body;
  EXPECT_LT(mapAt("i3.mp4"), segAt("f8.m4s")) << body;
}

// Playlists whose meaning the relay keeps: which segments are encrypted
// and with which keys, every segment of a VOD playlist, a master of session
// data only.
TEST_F(Relay, PlaylistMeaningKept) {
  auto relayed = [&](const std::string& name) { return net::QueryEscape(up.base() + "/" + name); };
  std::string late = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < 14; ++i) {
    if (i == 12) {
      late += "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://fp\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
              "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"wv.bin\",KEYFORMAT=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"\n"
              "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/pr.bin\",KEYFORMAT=\"com.microsoft.playready\"\n";
    }
    late += "#EXTINF:4,\ns" + std::to_string(i) + ".ts\n";
  }
  up.Serve("/late.m3u8", 200, {}, late + "#EXT-X-ENDLIST\n");
  std::string body = Get(port(), Path("/late.m3u8"))->body;
  // Nothing before segment 12 is declared encrypted; the three keys stand
  // before it, in order, each fetched through the relay where it can be.
  size_t first = body.find("#EXT-X-KEY");
  EXPECT_GT(first, body.find(relayed("s11.ts"))) << body;
  size_t fp = body.find("URI=\"skd://fp\""), wv = body.find("URI=\"" + RelayBase(port()) + relayed("wv.bin") + "\"");
  size_t pr = body.find("URI=\"" + RelayBase(port()) + relayed("pr.bin") + "\"");
  EXPECT_LT(fp, wv) << body;
  EXPECT_LT(wv, pr) << body;
  EXPECT_LT(pr, body.find(relayed("s12.ts"))) << body;
  EXPECT_EQ(body.find("#EXT-X-KEY", pr), std::string::npos) << body;

  // VOD without its end tag: every segment, not a live window.
  std::string vod = "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < 20; ++i) vod += "#EXTINF:4,\nv" + std::to_string(i) + ".ts\n";
  up.Serve("/vod.m3u8", 200, {}, vod);
  body = Get(port(), Path("/vod.m3u8"))->body;
  EXPECT_NE(body.find(relayed("v0.ts")), std::string::npos) << body;
  EXPECT_NE(body.find(relayed("v19.ts")), std::string::npos) << body;

  up.Serve("/session.m3u8", 200, {}, "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"com.example.t\",VALUE=\"T\"\n");
  auto r = Get(port(), Path("/session.m3u8"));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "#EXTM3U\n#EXT-X-VERSION:3\n");
}

// EXT-X-DEFINE: the player gets concrete relay URLs only. A master's
// variables travel with the relay URLs of its children, which import them.
TEST_F(Relay, VariablesBecomeConcreteRelayURLs) {
  const std::string host = up.base().substr(7);  // "127.0.0.1:<port>"
  up.Serve("/v/master.m3u8", 200, {},
           "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"hd\"\n#EXT-X-DEFINE:NAME=\"host\",VALUE=\"" + host + "\"\n"
           "#EXT-X-DEFINE:QUERYPARAM=\"tok\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"http://{$host}/v/{$dir}/audio.m3u8?tok={$tok}\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\n{$dir}/index.m3u8?tok={$tok}\n");
  up.Serve("/v/hd/index.m3u8", 200, {},
           "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"host\"\n#EXT-X-DEFINE:IMPORT=\"tok\"\n#EXT-X-TARGETDURATION:4\n"
           "#EXT-X-KEY:METHOD=AES-128,URI=\"http://{$host}/k?{$tok}\"\n#EXTINF:4,\nhttp://{$host}/s.ts?t={$tok}\n"
           "#EXT-X-ENDLIST\n");
  auto r = Get(port(), Path("/v/master.m3u8%3Ftok%3DT1"));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("{$"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("DEFINE"), std::string::npos) << r->body;
  std::string variant;
  for (const auto& l : Lines(r->body))
    if (!l.empty() && l[0] != '#') variant = l;
  ASSERT_EQ(variant.rfind(RelayBase(port()) + net::QueryEscape(up.base() + "/v/hd/index.m3u8?tok=T1") + "?vars=", 0), 0u)
      << r->body;
  EXPECT_NE(r->body.find("URI=\"" + RelayBase(port()) + net::QueryEscape(up.base() + "/v/hd/audio.m3u8?tok=T1") + "?vars="),
            std::string::npos)
      << r->body;

  r = Get(port(), variant.substr(variant.find("/zelvo/")));
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("URI=\"" + RelayBase(port()) + net::QueryEscape(up.base() + "/k?T1") + "\""), std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\n" + RelayBase(port()) + net::QueryEscape(up.base() + "/s.ts?t=T1") + "\n"), std::string::npos)
      << r->body;
  // The upstream saw concrete URLs only.
  for (const auto& seen : up.Seen()) EXPECT_EQ(seen.target.find('{'), std::string::npos) << seen.target;
}

TEST_F(Relay, SubtitlesBecomeWebVtt) {
  std::string srt = "1\n00:00:01,000 --> 00:00:04,000\nHello\n\n";
  std::string vtt = "WEBVTT\n\n00:01.000 --> 00:04.000\nHello\n\n";
  up.Serve("/s.srt", 200, {{"Content-Type", "text/plain"}}, srt);
  up.Serve("/sub", 200, {{"Content-Type", "application/x-subrip"}}, srt);
  up.Serve("/gz.srt", 200, {{"Content-Encoding", "gzip"}}, Gzip(srt));
  for (const char* p : {"/s.srt", "/sub", "/gz.srt"}) {
    auto r = Get(port(), Path(p));
    ASSERT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->Get("Content-Type"), "text/vtt") << p;
    EXPECT_EQ(r->body, vtt) << p;
    EXPECT_FALSE(r->Has("Content-Encoding"));
  }
}

// A conversion that fails on the very first bytes still answers with its
// head, then ends the body short.
TEST_F(Relay, SubtitlesFailingAtOnceStillSendTheHead) {
  up.Serve("/bad.srt", 200, {}, "x\n\ny\n\n");
  auto r = Get(port(), Path("/bad.srt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Type"), "text/vtt");
  EXPECT_FALSE(r->complete);
}

// A cue too long to be one fails the conversion where it starts: the
// earlier cues have gone out, and the answer ends without its last chunk so
// the player can tell it was cut.
TEST_F(Relay, SubtitlesCutAtAnOversizedCue) {
  const std::string first = "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n";
  const std::string huge = "2\n00:00:03,000 --> 00:00:04,000\n" + std::string(70000, 'x') + "\n\n";
  const std::string last = "3\n00:00:05,000 --> 00:00:06,000\nlast\n\n";
  up.Serve("/long.srt", 200, {}, first + huge + last);
  up.Serve("/long_gz.srt", 200, {{"Content-Encoding", "gzip"}}, Gzip(first + huge + last));
  for (const char* p : {"/long.srt", "/long_gz.srt"}) {
    auto r = Get(port(), Path(p));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->Get("Content-Type"), "text/vtt") << p;
    EXPECT_EQ(r->body, "WEBVTT\n\n00:01.000 --> 00:02.000\nfirst\n\n") << p;
    EXPECT_FALSE(r->complete) << p;
  }
  // The relay carries on as before.
  up.Serve("/short.srt", 200, {}, first);
  auto r = Get(port(), Path("/short.srt"));
  EXPECT_TRUE(r && r->complete);
}

// The player gets the head as soon as the upstream's head is in, even when
// the upstream holds its body back.


// Every real-world playlist either comes back with each URI line pointing
// through the relay at an absolute upstream URL, or is answered 502 when the
// codec cannot tell what kind of playlist it is. The relay never falls over.
TEST_F(Relay, CorpusPlaylistsThroughTheRelay) {
  std::string dir = test::CorpusDir("m3u8").string();
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.ends_with(".m3u8") || n.ends_with(".m3u"))) files.push_back(n);
    }
    closedir(d);
  }
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  int rewritten = 0, refused = 0;
  for (const auto& f : files) {
    std::ifstream in(dir + "/" + f, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = "/corpus/" + f;
    up.Serve(path, 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, body);
    auto r = Get(port(), Path(path));
    ASSERT_TRUE(r) << f;
    if (r->status == 502) {
      ++refused;
      continue;
    }
    ASSERT_EQ(r->status, 200) << f;
    ++rewritten;
    for (const auto& l : Lines(r->body)) {
      if (l.empty() || l[0] == '#') continue;
      std::string u = Unwrap(port(), l);
      if (u.empty()) {
        // Kept as written: a URI that does not parse or has another scheme.
        net::URL parsed;
        bool unparsable = static_cast<bool>(net::Parse(l, parsed));
        EXPECT_TRUE(unparsable || (net::HasScheme(l) && parsed.Scheme != "http" && parsed.Scheme != "https"))
            << f << ": " << l;
        continue;
      }
      net::URL parsed;
      EXPECT_FALSE(net::Parse(u, parsed)) << f << ": " << u;
      EXPECT_TRUE(parsed.Scheme == "http" || parsed.Scheme == "https") << f << ": " << u;
    }
  }
  EXPECT_GT(rewritten, 50);
  EXPECT_LT(refused, 10);
  EXPECT_EQ(Get(port(), "/zelvo/proxy/ping")->body, "pong");
}



// Converted subtitles reach the player while the upstream is still sending.
TEST_F(Relay, SubtitlesStreamBeforeTheUpstreamEnds) {
  std::string blocks;
  for (int i = 1; i <= 200; ++i) blocks += std::to_string(i) + "\n00:00:01,000 --> 00:00:02,000\nline " + std::to_string(i) + "\n\n";
  // Shared with the upstream's connection thread, which may outlive the test body.
  auto release = std::make_shared<std::atomic<bool>>(false);
  up.Handle("/slow.srt", [blocks, release](int fd, const SeenRequest&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-subrip\r\nTransfer-Encoding: chunked\r\n\r\n");
    char len[16];
    snprintf(len, sizeof len, "%zx\r\n", blocks.size());
    SendAll(fd, len + blocks + "\r\n");
    for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SendAll(fd, "0\r\n\r\n");
    return false;
  });
  int fd = Connect(port());
  SendAll(fd, "GET " + Path("/slow.srt") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[65536];
  std::string got;
  while (got.find("line 100") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_FALSE(release->load());  // the upstream has not finished yet
  EXPECT_NE(got.find("WEBVTT\n\n00:01.000 --> 00:02.000\nline 1\n"), std::string::npos);
  *release = true;
  ::close(fd);
}



// Players of one playlist share a remembered rewrite, but only when
// everything that shapes it is the same: the Host they reached the relay
// under, the scheme, and the upstream body itself.
TEST_F(Relay, RememberedRewritesAreExact) {
  auto version = std::make_shared<std::atomic<int>>(1);
  up.Handle("/m.m3u8", [version](int fd, const SeenRequest&) {
    std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(version->load()) +
                     "\n#EXTINF:4,\na.ts\n";
    return SendAll(fd, Upstream::Response(200, {}, pl));
  });
  auto get = [&](const char* host, const char* proto = nullptr) {
    std::vector<std::string> h{std::string("Host: ") + host};
    if (proto) h.push_back(std::string("X-Forwarded-Proto: ") + proto);
    return Get(port(), Path("/m.m3u8"), h)->body;
  };
  std::string a = get("a.example"), b = get("b.example"), s = get("a.example", "https");
  EXPECT_NE(a.find("http://a.example/zelvo/proxy/"), std::string::npos) << a;
  EXPECT_NE(b.find("http://b.example/zelvo/proxy/"), std::string::npos) << b;
  EXPECT_NE(s.find("https://a.example/zelvo/proxy/"), std::string::npos) << s;
  EXPECT_EQ(get("a.example"), a);
  *version = 2;
  std::string a2 = get("a.example");
  EXPECT_NE(a2.find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos) << a2;
}



// A playlist of at least size bytes.
std::string PaddedPlaylist(size_t size) {
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  while (pl.size() + 16 < size) pl += "#EXT-X-PADDING-FOR-THE-MEMORY-TESTS\n";
  return pl + "#EXTINF:4,\na.ts\n";
}

// Playlists read into memory are bounded one by one and all together: a
// playlist over either bound is answered 502, and what a request held comes
// back once it is answered, so later ones are served again.
TEST(RelayPlaylistMemory, CapAndBudget) {
  constexpr size_t MiB = 1 << 20;
  Upstream up;
  auto o = RelayServer::DefaultOptions();
  o.playlistMaxMiB = 3;
  o.playlistMemoryMiB = 2;
  RelayServer relay(o);
  up.Serve("/small.m3u8", 200, {}, PaddedPlaylist(100 << 10));
  up.Serve("/over_budget.m3u8", 200, {}, PaddedPlaylist(2 * MiB + 1));
  // Inflating to more than the budget, from a few KiB on the wire.
  up.Serve("/gz_over_budget.m3u8", 200, {{"Content-Encoding", "gzip"}}, Gzip(PaddedPlaylist(5 * MiB / 2)));
  up.Serve("/over_cap.m3u8", 200, {}, PaddedPlaylist(3 * MiB + 1));
  // Within the budget as text, but not once decoded: one segment every 13
  // bytes.
  std::string segments = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  while (segments.size() < MiB / 2) segments += "#EXTINF:1,\nx\n";
  up.Serve("/many_lines.m3u8", 200, {}, segments);
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/small.m3u8", 200},          {"/over_budget.m3u8", 502}, {"/small.m3u8", 200},
      {"/gz_over_budget.m3u8", 502}, {"/small.m3u8", 200},       {"/over_cap.m3u8", 502},
      {"/small.m3u8", 200},          {"/many_lines.m3u8", 502},  {"/small.m3u8", 200},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto r = Get(relay.port(), "/zelvo/proxy/" + up.base() + c.path);
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, c.status) << c.path << ", round " << round;
      if (c.status == 200) {
        EXPECT_NE(r->body.find("/zelvo/proxy/"), std::string::npos) << c.path;
      }
    }
  }
  // Without a budget only the cap is left.
  o.playlistMemoryMiB = 0;
  RelayServer unbounded(o);
  EXPECT_EQ(Get(unbounded.port(), "/zelvo/proxy/" + up.base() + "/over_budget.m3u8")->status, 200);
  EXPECT_EQ(Get(unbounded.port(), "/zelvo/proxy/" + up.base() + "/many_lines.m3u8")->status, 200);
  EXPECT_EQ(Get(unbounded.port(), "/zelvo/proxy/" + up.base() + "/over_cap.m3u8")->status, 502);
}

}  // namespace
}  // namespace hls::testing
