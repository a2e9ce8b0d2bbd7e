// The exchange's plan: what the request decides before it goes upstream and
// what the upstream's head decides, each field once, as later steps read it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "relay/plan.h"
#include "relay/playlist_memo.h"
#include "relay/url_headers.h"

namespace hls::relay {
namespace {

server::Request MakeRequest(std::string method, std::string path, std::string query) {
  server::Request req;
  req.method = std::move(method);
  req.host = "relay.test";
  req.url.Path = "/zelvo/proxy/" + path;
  req.url.RawQuery = std::move(query);
  // The "?" is added only for a non-empty query, so a request without one has a target equal to
  // its path.
  req.target = req.url.Path + (req.url.RawQuery.empty() ? "" : "?" + req.url.RawQuery);
  return req;
}

// Names the same host that the tests write into the request path. Callers must pass one path to
// both, starting with a slash, or the request and the upstream URL would disagree about which
// resource is asked for.
net::URL Upstream(std::string path) {
  net::URL u;
  u.Scheme = "http";
  u.Host = "origin.test";
  u.Path = std::move(path);
  return u;
}

// Sets the three switches the plans depend on. Without memo the Memo pointer is left as
// ProxyConfig makes it. Copies of one config share the same memo, and no test here stores anything
// in it, so its presence is what counts, not its content.
ProxyConfig Config(bool memo, bool revalidate, bool splice) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  if (memo) cfg.Memo = std::make_shared<PlaylistMemo>(1 << 20);
  cfg.RevalidatePlaylists = revalidate;
  cfg.SpliceBodies = splice;
  return cfg;
}

// Runs PlanRequest alone, so each expectation must follow from the request, the config and the
// writer, with no status or upstream header known. Revalidation is expected when all its
// conditions meet: a memo, RevalidatePlaylists, GET, a playlist name, no Range from the player and
// rewriting left on. The rows after the first mostly take away one of these at a time.
TEST(Plan, RequestHalf) {
  struct Case {
    const char* name;
    ProxyConfig cfg;
    std::string method, path, query, range;
    // What the player's writer says about raw bodies. rawUpstream needs this and SpliceBodies
    // together; the last two rows each lack one of them.
    bool writerTakesRaw;
    bool rewriteURIs, revalidate, rawUpstream;
    std::string filterAd;
  };
  // Splicing is on here so that its row can show a playlist going raw: with the modifier off
  // nobody reads the text, and filterAd=1 in the query is expected to leave plan.filterAd empty.
  ProxyConfig noModify = Config(true, true, true);
  noModify.DisableModify = true;
  ProxyConfig noURIs = Config(true, true, false);
  noURIs.DisableURIModify = true;
  // Turns off the ad filter alone: its row still expects rewriteURIs to be true while filterAd=1
  // is ignored.
  ProxyConfig noAds = Config(false, false, false);
  noAds.DisableFilterAd = true;
  const Case cases[] = {
      {"playlist, memo revalidating", Config(true, true, false), "GET", "/live/index.m3u8", "", "", true, true, true, false, ""},
      {"playlist by .m3u", Config(true, true, false), "GET", "/list.m3u", "", "", true, true, true, false, ""},
      {"no memo", Config(false, true, false), "GET", "/live/index.m3u8", "", "", true, true, false, false, ""},
      {"memo without revalidation", Config(true, false, false), "GET", "/live/index.m3u8", "", "", true, true, false, false, ""},
      {"segment never revalidates", Config(true, true, true), "GET", "/live/seg1.ts", "", "", true, true, false, true, ""},
      {"playlist without its name", Config(true, true, false), "GET", "/live/index", "", "", true, true, false, false, ""},
      {"a range of its own", Config(true, true, false), "GET", "/live/index.m3u8", "", "bytes=0-", true, true, false, false, ""},
      {"HEAD", Config(true, true, false), "HEAD", "/live/index.m3u8", "", "", false, true, false, false, ""},
      {"uriModify=0", Config(true, true, false), "GET", "/live/index.m3u8", "uriModify=0", "", true, false, false, false, ""},
      {"-disableURIModify", noURIs, "GET", "/live/index.m3u8", "", "", true, false, false, false, ""},
      {"-disableModify", noModify, "GET", "/live/index.m3u8", "filterAd=1", "", true, false, false, true, ""},
      {"filterAd read once", Config(false, false, false), "GET", "/live/index.m3u8", "filterAd=2&uriModify=1", "", true, true, false, false, "2"},
      {"-disableFilterAd", noAds, "GET", "/live/index.m3u8", "filterAd=1", "", true, true, false, false, ""},
      {"splice, writer cannot", Config(false, false, true), "GET", "/seg.ts", "", "", false, true, false, false, ""},
      {"writer can, no splice", Config(false, false, false), "GET", "/seg.ts", "", "", true, true, false, false, ""},
  };
  for (const Case& c : cases) {
    server::Request req = MakeRequest(c.method, "http://origin.test" + c.path, c.query);
    // Set only when the row has one, so the other rows carry no Range header at all. Even
    // "bytes=0-", which covers the whole body, is expected to stop revalidation.
    if (!c.range.empty()) req.header.Set("Range", c.range);
    ExchangePlan plan = PlanRequest(req, Upstream(c.path), c.cfg, c.writerTakesRaw);
    EXPECT_EQ(plan.modify, !c.cfg.DisableModify) << c.name;
    EXPECT_EQ(plan.rewriteURIs, c.rewriteURIs) << c.name;
    EXPECT_EQ(plan.revalidate, c.revalidate) << c.name;
    // The memo key is there exactly when revalidation needs it before the
    // answer comes.
    EXPECT_EQ(!plan.memoKey.empty(), c.revalidate) << c.name;
    EXPECT_EQ(plan.rawUpstream, c.rawUpstream) << c.name;
    EXPECT_EQ(plan.filterAd, c.filterAd) << c.name;
  }
}

// Runs both halves in the order an exchange does: PlanRequest makes the plan, then PlanHead
// completes it from the status, headers and length. The expectations are therefore the sum of
// both, and a memo key may come from either half.
TEST(Plan, HeadHalf) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string type, encoding, range;
    // No value means the length is unknown, which is not the same as zero: a segment of unknown
    // length is not copied raw, and a gzip playlist of length 0 is not unpacked, while one of
    // unknown length is.
    std::optional<uint64_t> length;
    // Whether the relay holds a remembered playlist for a 304 to confirm. Without it the 304
    // answers the player's own condition and passes as is.
    bool remembered;
    BodyKind body;
    // whole206 marks a 206 that is handled as a complete playlist, so a segment with the same full
    // range keeps it false. memoKey is expected even for a 302 or 404 on /a.m3u8, because
    // revalidation needs the key before the status is known; for /a, known by its type alone, it
    // can come only from PlanHead.
    bool whole206, gunzip, rawCopy, memoKey;
  };
  const std::optional<uint64_t> kLen = 100, kNone;
  // For the ranges, "bytes 0-99/100" covers all 100 bytes and the playlist is rewritten, while
  // "bytes 0-49/100" covers 50 and must go through untouched, since a fragment cannot be rewritten
  // as a playlist.
  const Case cases[] = {
      {"segment", "GET", "/seg.ts", 200, "video/mp2t", "", "", kLen, false, BodyKind::kAsIs, false, false, true, false},
      {"segment without a length", "GET", "/seg.ts", 200, "video/mp2t", "", "", kNone, false, BodyKind::kAsIs, false, false, false, false},
      {"playlist by name", "GET", "/a.m3u8", 200, "text/plain", "", "", kLen, false, BodyKind::kPlaylist, false, false, false, true},
      {"playlist by type", "GET", "/a", 200, "application/vnd.apple.mpegurl", "", "", kLen, false, BodyKind::kPlaylist, false, false, false, true},
      {"gzip playlist", "GET", "/a.m3u8", 200, "", "gzip", "", kNone, false, BodyKind::kPlaylist, false, true, false, true},
      {"empty gzip playlist", "GET", "/a.m3u8", 200, "", "gzip", "", uint64_t(0), false, BodyKind::kPlaylist, false, false, false, true},
      {"playlist HEAD", "HEAD", "/a.m3u8", 200, "", "gzip", "", kLen, false, BodyKind::kPlaylist, false, true, false, false},
      {"subtitles", "GET", "/a.srt", 200, "", "", "", kLen, false, BodyKind::kSubtitles, false, false, false, false},
      {"plain text", "GET", "/a.txt", 200, "text/plain; charset=utf-8", "", "", kLen, false, BodyKind::kSniff, false, false, false, false},
      {"plain text HEAD", "HEAD", "/a.txt", 200, "text/plain", "", "", kLen, false, BodyKind::kAsIs, false, false, false, false},
      {"whole 206 playlist", "GET", "/a.m3u8", 206, "", "", "bytes 0-99/100", kLen, false, BodyKind::kPlaylist, true, false, false, true},
      {"whole 206 segment", "GET", "/seg.ts", 206, "", "", "bytes 0-99/100", kLen, false, BodyKind::kAsIs, false, false, true, false},
      {"part of a playlist", "GET", "/a.m3u8", 206, "", "", "bytes 0-49/100", kLen, false, BodyKind::kAsIs, false, false, true, true},
      {"304 confirming", "GET", "/a.m3u8", 304, "", "", "", kNone, true, BodyKind::kRemembered, false, false, false, true},
      {"304 of the player's own", "GET", "/a.m3u8", 304, "", "", "", kNone, false, BodyKind::kAsIs, false, false, false, true},
      {"redirect", "GET", "/a.m3u8", 302, "", "", "", kLen, false, BodyKind::kRedirect, false, false, true, true},
      {"error page", "GET", "/a.m3u8", 404, "text/html", "", "", kLen, false, BodyKind::kAsIs, false, false, true, true},
  };
  // Memo, revalidation and splicing are all on, so a false in a row comes from the request or the
  // answer and not from a switch.
  const ProxyConfig cfg = Config(true, true, true);
  for (const Case& c : cases) {
    server::Request req = MakeRequest(c.method, "http://origin.test" + c.path, "");
    net::Header h;
    if (!c.type.empty()) h.Set("Content-Type", c.type);
    if (!c.encoding.empty()) h.Set("Content-Encoding", c.encoding);
    if (!c.range.empty()) h.Set("Content-Range", c.range);
    ExchangePlan plan = PlanRequest(req, Upstream(c.path), cfg, c.method != "HEAD");
    PlanHead(plan, req, Upstream(c.path), cfg, c.status, h, c.length, c.remembered);
    // Compared as int so that a failure prints readable numbers for the enum.
    EXPECT_EQ(int(plan.body), int(c.body)) << c.name;
    EXPECT_EQ(plan.head, c.method == "HEAD") << c.name;
    EXPECT_EQ(plan.whole206, c.whole206) << c.name;
    EXPECT_EQ(plan.gunzip, c.gunzip) << c.name;
    EXPECT_EQ(plan.rawCopy, c.rawCopy) << c.name;
    EXPECT_EQ(!plan.memoKey.empty(), c.memoKey) << c.name;
  }
}

// The vars parameter is percent-decoded, "x%3D1" becoming "x=1", and takes part in the memo key.
// If two sets of variables shared a key, a rewrite made for one could be found for the other.
TEST(Plan, VariablesHandedDownShapeTheMemoKey) {
  const ProxyConfig cfg = Config(true, true, false);
  auto planFor = [&](std::string query) {
    server::Request req = MakeRequest("GET", "http://origin.test/a.m3u8", std::move(query));
    return PlanRequest(req, Upstream("/a.m3u8"), cfg, true);
  };
  ExchangePlan plain = planFor(""), a = planFor("vars=x%3D1"), b = planFor("vars=x%3D2");
  EXPECT_EQ(a.variables, "x=1");
  EXPECT_NE(plain.memoKey, a.memoKey);
  EXPECT_NE(a.memoKey, b.memoKey);
  // Nothing is rewritten: the variables are not read.
  EXPECT_EQ(planFor("vars=x%3D1&uriModify=0").variables, "");
}

// A lossless rewrite can stream unless the ad filter or header fields need the whole text first. A
// streamed rewrite asks for no memo key unless revalidation wants one, and uriModify=0 leaves
// nothing to stream.
TEST(Plan, LosslessRewriteStreamsUnlessTheWholeTextIsNeeded) {
  struct Case {
    const char* name;
    std::string query;
    bool fields, revalidate;
    bool streams, memoKey;
  };
  const Case cases[] = {
      {"plain", "", false, false, true, false},
      {"revalidating: the memo keeps the streamed rewrite", "", false, true, true, true},
      {"ad filter", "filterAd=1", false, false, false, true},
      {"ad filter, children", "filterAd=2", false, false, false, true},
      {"header fields", "", true, false, false, true},
      {"uriModify=0", "uriModify=0", false, false, false, false},
  };
  for (const Case& c : cases) {
    // The memo is present in all rows, so a missing key is the plan's choice and not the lack of a
    // memo.
    ProxyConfig cfg = Config(true, c.revalidate, false);
    cfg.LosslessPlaylists = true;
    // A list with no fields added is enough: its presence alone turns streaming off.
    if (c.fields) cfg.URLHeaders = std::make_shared<FieldAllowList>();
    server::Request req = MakeRequest("GET", "http://origin.test/a.m3u8", c.query);
    ExchangePlan plan = PlanRequest(req, Upstream("/a.m3u8"), cfg, true);
    // Checked before PlanHead, because streaming is already settled by the request half.
    EXPECT_EQ(plan.streamRewrite, c.streams) << c.name;
    // The header is empty, so the playlist is recognised by its name.
    PlanHead(plan, req, Upstream("/a.m3u8"), cfg, 200, net::Header(), uint64_t(100), false);
    EXPECT_EQ(int(plan.body), int(BodyKind::kPlaylist)) << c.name;
    // Only a playlist rewritten whole, or one revalidated, asks the memo.
    EXPECT_EQ(!plan.memoKey.empty(), c.memoKey) << c.name;
  }
}

TEST(Plan, AssetListsOnlyWhenLossless) {
  struct Case {
    const char* name;
    bool lossless;
    std::string method, path, type;
    int status;
    BodyKind body, sniffed;  // sniffed: after non-playlist first bytes, for kSniff
  };
  // A declared type outweighs the name: /assets.json sent as text/plain is first sniffed, and the
  // name decides only once the bytes prove not to be a playlist. The 206 row stays as is although
  // its range is complete, unlike a playlist.
  const Case cases[] = {
      {"JSON by name", true, "GET", "/assets.json", "", 200, BodyKind::kAssetList, BodyKind::kAsIs},
      {"JSON by type", true, "GET", "/assets", "application/json; charset=utf-8", 200, BodyKind::kAssetList, BodyKind::kAsIs},
      {"plain text by a JSON name", true, "GET", "/assets.json", "text/plain", 200, BodyKind::kSniff, BodyKind::kAssetList},
      {"without lossless", false, "GET", "/assets.json", "application/json", 200, BodyKind::kAsIs, BodyKind::kAsIs},
      {"HEAD", true, "HEAD", "/assets.json", "application/json", 200, BodyKind::kAsIs, BodyKind::kAsIs},
      {"a 206", true, "GET", "/assets.json", "application/json", 206, BodyKind::kAsIs, BodyKind::kAsIs},
      {"a segment", true, "GET", "/seg.ts", "video/mp2t", 200, BodyKind::kAsIs, BodyKind::kAsIs},
  };
  for (const Case& c : cases) {
    ProxyConfig cfg = Config(false, false, true);
    cfg.LosslessPlaylists = c.lossless;
    server::Request req = MakeRequest(c.method, "http://origin.test" + c.path, "");
    net::Header h;
    if (!c.type.empty()) h.Set("Content-Type", c.type);
    if (c.status == 206) h.Set("Content-Range", "bytes 0-99/100");
    ExchangePlan plan = PlanRequest(req, Upstream(c.path), cfg, c.method != "HEAD");
    PlanHead(plan, req, Upstream(c.path), cfg, c.status, h, uint64_t(100), false);
    EXPECT_EQ(int(plan.body), int(c.body)) << c.name;
    // Splicing is on and the length known, so an as-is body for a GET can move raw; a body to be
    // rewritten or sniffed cannot.
    EXPECT_EQ(plan.rawCopy, c.body == BodyKind::kAsIs && c.method != "HEAD") << c.name;
    // PlanSniffed applies to a plan still waiting for its first bytes; for the other rows the
    // sniffed column is not read.
    if (plan.body != BodyKind::kSniff) continue;
    PlanSniffed(plan, "{\"ASSE", req, Upstream(c.path), cfg);
    EXPECT_EQ(int(plan.body), int(c.sniffed)) << c.name;
  }
}

// Uses a gzip playlist with memo, revalidation and splicing on, so everything that could trigger
// work is there, and DisableModify must still win: the compressed bytes pass unread.
TEST(Plan, NothingChosenWithoutTheModifier) {
  ProxyConfig cfg = Config(true, true, true);
  cfg.DisableModify = true;
  server::Request req = MakeRequest("GET", "http://origin.test/a.m3u8", "");
  ExchangePlan plan = PlanRequest(req, Upstream("/a.m3u8"), cfg, true);
  net::Header h;
  h.Set("Content-Encoding", "gzip");
  PlanHead(plan, req, Upstream("/a.m3u8"), cfg, 200, h, uint64_t(100), false);
  EXPECT_EQ(int(plan.body), int(BodyKind::kAsIs));
  EXPECT_FALSE(plan.gunzip);
  EXPECT_TRUE(plan.rawCopy);
  EXPECT_TRUE(plan.memoKey.empty());
}

TEST(Plan, FirstBytesSettleAPlainTextAnswer) {
  struct Case {
    const char* first;
    int status;
    BodyKind body;
    bool whole206;
  };
  // The match is exact and case-sensitive: "#EXTM3u" is not a playlist. For the 206 rows the
  // complete range counts only once the bytes prove a playlist, so "1\n00:00" leaves whole206
  // false.
  const Case cases[] = {
      {"#EXTM3U", 200, BodyKind::kPlaylist, false},
      {"#EXTM3U", 206, BodyKind::kPlaylist, true},
      {"#EXTM3u", 200, BodyKind::kAsIs, false},
      {"1\n00:00", 206, BodyKind::kAsIs, false},
  };
  // Revalidation is off, so a memo key found at the end was made after the request half.
  const ProxyConfig cfg = Config(true, false, true);
  for (const Case& c : cases) {
    server::Request req = MakeRequest("GET", "http://origin.test/a.txt", "");
    net::Header h;
    h.Set("Content-Type", "text/plain");
    if (c.status == 206) h.Set("Content-Range", "bytes 0-99/100");
    ExchangePlan plan = PlanRequest(req, Upstream("/a.txt"), cfg, true);
    PlanHead(plan, req, Upstream("/a.txt"), cfg, c.status, h, uint64_t(100), false);
    // Stops the test here on failure, since PlanSniffed below relies on a plan left at kSniff.
    ASSERT_EQ(int(plan.body), int(BodyKind::kSniff)) << c.first;
    PlanSniffed(plan, c.first, req, Upstream("/a.txt"), cfg);
    EXPECT_EQ(int(plan.body), int(c.body)) << c.first;
    EXPECT_EQ(plan.whole206, c.whole206) << c.first;
    // The first bytes are held in memory now: the body is no longer the
    // upstream's to move raw.
    EXPECT_FALSE(plan.rawCopy) << c.first;
    // A sniffed playlist is rewritten through the memo like any other.
    EXPECT_EQ(!plan.memoKey.empty(), c.body == BodyKind::kPlaylist) << c.first;
  }
}

}  // namespace
}  // namespace hls::relay
