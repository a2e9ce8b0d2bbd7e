// Signed relay URLs: the signature itself, the URL segment, the key file,
// and a relay with a key refusing what is not signed while every URL it
// writes opens the next step of the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "http_test_util.h"
#include "net/url.h"
#include "relay/sign.h"
#include "relay_fixture.h"
#include "web/errors.h"

namespace hls::relay {
namespace {

// The known vectors below were computed with this key, so changing it means computing them again.
// The relay tests at the end use it for both the server and their own signer, which have to agree.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Whole seconds since the Unix epoch, the unit of the number after "e=" in a signed URL.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Made with: printf '%s' URL | openssl dgst -sha256 -hmac KEY -binary |
// openssl base64 -A | tr '+/' '-_' | tr -d '=' (with "\n1700000000" after
// the URL for the second).
TEST(URLSigner, KnownVectors) {
  URLSigner s(kKey);
  ASSERT_TRUE(s.ok());
  const std::string url = "https://cdn.example.com/live/master.m3u8";
  EXPECT_EQ(s.Sign(url, std::nullopt), "QyLPuVDforAw2Lyv2Hm6vD_JCkEi0WlWgbxoPtSfLXM");
  EXPECT_EQ(s.Sign(url, 1700000000), "EvPwBoqv5qqwkdI1ZdA0tZ7xF4JsLb7RuIJ2Q94DbqY");
  EXPECT_TRUE(s.Verify(url, 1700000000, "EvPwBoqv5qqwkdI1ZdA0tZ7xF4JsLb7RuIJ2Q94DbqY"));
  // The expiry is part of the signed text, so moving it by one second, or leaving it out as in the
  // next check, invalidates the signature.
  EXPECT_FALSE(s.Verify(url, 1700000001, "EvPwBoqv5qqwkdI1ZdA0tZ7xF4JsLb7RuIJ2Q94DbqY"));
  EXPECT_FALSE(s.Verify(url, std::nullopt, "EvPwBoqv5qqwkdI1ZdA0tZ7xF4JsLb7RuIJ2Q94DbqY"));
  EXPECT_FALSE(s.Verify(url + "x", std::nullopt, "QyLPuVDforAw2Lyv2Hm6vD_JCkEi0WlWgbxoPtSfLXM"));
  // One character short: 32 bytes of SHA-256 make 43 base64url characters without padding, and a
  // matching prefix of 42 is not enough.
  EXPECT_FALSE(s.Verify(url, std::nullopt, "QyLPuVDforAw2Lyv2Hm6vD_JCkEi0WlWgbxoPtSfLX"));
  EXPECT_FALSE(URLSigner("another key of 32 bytes, or so..").Verify(url, std::nullopt,
                                                                     "QyLPuVDforAw2Lyv2Hm6vD_JCkEi0WlWgbxoPtSfLXM"));
}

// Keys around SHA-256's 64-byte block (longer ones are hashed first), and the
// header field segment; made as above with the key "k" repeated. The URL
// here is shorter than a block; the long prefix case is in the next test.
TEST(URLSigner, KnownVectorsByKeyLength) {
  const std::string url = "https://cdn.example.com/live/master.m3u8";
  struct Row {
    size_t keyBytes;
    std::optional<int64_t> expiry;
    std::string fields, want;
  } rows[] = {
      {64, std::nullopt, "", "5lIjGrn2Pa-ZrqRWrcrU3T1I6BEvUJx95WBYpM21uK4"},
      {65, std::nullopt, "", "k2_Q3_Eazxdm0ygO2WTD_49uj-ujJkrsKFyoI31uncM"},
      {200, std::nullopt, "", "7tNBgBhxw_HE0puiNv8AJ9zlF9WWBhfgvpH6JTfaGTs"},
      {16, 1700000000, "Referer:x", "4bvTNnZil66jk22T2B-mkvU9qdNL3yJQh_zuI-2e5HA"},
  };
  for (const Row& r : rows) {
    URLSigner s(std::string(r.keyBytes, 'k'));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.Sign(url, r.expiry, r.fields), r.want) << r.keyBytes;
    // In a batch, with the text split anywhere between prefix and rest.
    for (size_t at : {size_t(0), size_t(7), url.size()}) {
      URLSigner::Batch batch(s, std::string_view(url).substr(0, at));
      char sig[URLSigner::kSigChars];
      ASSERT_TRUE(batch.SignInto(std::string_view(url).substr(at), r.expiry, r.fields, sig));
      EXPECT_EQ(std::string_view(sig, sizeof sig), r.want) << r.keyBytes << " split at " << at;
    }
  }
}

// A batch's prefix longer than a block (hashed once, then resumed) signs as
// the whole text does.
TEST(URLSigner, BatchPrefixAcrossBlocks) {
  URLSigner s(kKey);
  std::string dir = "https://cdn.example.com/" + std::string(150, 'd') + "/";
  URLSigner::Batch batch(s, dir);
  for (std::string name : {std::string("a.ts"), std::string(64, 'n') + ".ts", std::string(130, 'x')}) {
    char sig[URLSigner::kSigChars];
    ASSERT_TRUE(batch.SignInto(name, 1700000000, "Referer:x", sig));
    EXPECT_EQ(std::string_view(sig, sizeof sig), s.Sign(dir + name, 1700000000, "Referer:x")) << name;
  }
}

// The accepted form is "s=", the signature, optionally ",e=" and digits, then a slash and the
// rest, in that order and at the very start. The rest may be empty. An expiry of "-1" or "12a" is
// refused, and so is the 19-digit one, although it would fit an int64_t.
TEST(SplitSigned, Segments) {
  // Only the shape matters here: splitting checks length and alphabet, while whether the signature
  // is genuine is left to Verify.
  const std::string sig(URLSigner::kSigChars, 'A');
  struct Case {
    std::string in;
    bool ok;
    std::optional<int64_t> expiry;
    std::string rest;
  } cases[] = {
      {"s=" + sig + "/http://h/x", true, std::nullopt, "http://h/x"},
      {"s=" + sig + ",e=1700000000/http://h/x", true, 1700000000, "http://h/x"},
      {"s=" + sig + ",e=0/", true, 0, ""},
      {"s=" + sig, false, {}, {}},
      {"s=" + sig.substr(1) + "/http://h/x", false, {}, {}},
      {"s=" + sig + "A/http://h/x", false, {}, {}},
      {"s=" + sig.substr(1) + "=/http://h/x", false, {}, {}},
      {"s=" + sig + ",e=/x", false, {}, {}},
      {"s=" + sig + ",e=-1/x", false, {}, {}},
      {"s=" + sig + ",e=12a/x", false, {}, {}},
      {"s=" + sig + ",e=1234567890123456789/x", false, {}, {}},
      {"s=" + sig + ",x=1/x", false, {}, {}},
      {"e=1,s=" + sig + "/x", false, {}, {}},
      {"http://h/s=" + sig + "/x", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SignedSegment seg;
    std::string_view rest;
    ASSERT_EQ(SplitSigned(c.in, seg, rest), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(seg.sig, sig);
    // An expiry of 0 is a value of its own and must not be confused with a segment that has none.
    EXPECT_EQ(seg.expiry, c.expiry) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

// Whitespace is trimmed at both ends but kept inside the key. After trimming, 16 characters are
// accepted and 15 refused, and a 5000-byte file is refused as well.
TEST(LoadSignKey, TrimsAndRefuses) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("sign_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;  // written to the file
    std::string key;      // empty: refused
  } cases[] = {
      {"0123456789abcdef\n", "0123456789abcdef"},
      {" \t0123456789abcdef0123\r\n\n", "0123456789abcdef0123"},
      {"a b c d e f g h i j", "a b c d e f g h i j"},
      {"0123456789abcde\n", ""},
      {"   \n", ""},
      {std::string(5000, 'k'), ""},
  };
  for (const Case& c : cases) {
    auto p = dir / "key";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadSignKey reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content;
    std::string key;
    Error e = LoadSignKey(p.string(), key);
    if (c.key.empty()) {
      EXPECT_TRUE(e) << c.content;
      // Error texts tend to end up in logs, so a refusal must not quote even the first eight
      // characters of the file.
      EXPECT_EQ(e.Text().find(c.content.substr(0, 8)), std::string::npos) << "key shown: " << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(key, c.key);
    }
  }
  std::string key;
  Error e = LoadSignKey((dir / "missing").string(), key);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("missing"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The relay URL a player would ask for, as its request path decodes.
server::Request RequestFor(const std::string& relayURL) {
  server::Request r;
  r.method = "GET";
  r.host = "r:1";
  r.url.Scheme = "http";
  std::string_view target(relayURL);
  // Cuts a fixed length without comparing it, so callers must pass a URL that starts with exactly
  // this origin.
  target.remove_prefix(std::string_view("http://r:1").size());
  net::URL t;
  EXPECT_FALSE(net::ParseRequestURI(target, t)) << relayURL;
  r.url.Path = t.Path;
  r.url.RawPath = t.RawPath;
  r.url.RawQuery = t.RawQuery;
  return r;
}

// Whatever the URL looks like, the relay URL written for it resolves back to
// it with a valid signature, and the request for that URL writes children
// with the same expiry.
TEST(RelayURIModifier, EveryWrittenURLVerifies) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  cfg.Signer = std::make_shared<const URLSigner>(kKey);
  const char* urls[] = {
      "http://h/a.ts",
      "http://h/a b.ts",
      "http://h/p?q=a b&r=c+d",
      "http://h/a+b.ts?c=d%2Be",
      "http://h/%2Fenc%2F/x?y=%41",
      "http://h?x=1",
      "http://h",
      "http://h/caf%C3%A9.ts#frag ment",
      "https://user:p%40ss@h:8443/x;y=z/w",
      "http://[::1]:8080/a",
      "http://h/..%2F../x",
      "http://h/a?u=http://other/b?c=d",
  };
  // One round without an expiry and one ending ten minutes ahead, far enough not to run out during
  // the test.
  for (std::optional<int64_t> expiry : {std::optional<int64_t>(), std::optional<int64_t>(Now() + 600)}) {
    // The request being answered: a signed playlist URL.
    net::URL pl;
    ASSERT_FALSE(net::Parse("http://h/live/index.m3u8", pl));
    // Built by hand rather than with the functions under test: the signature covers SignedText of
    // the playlist URL and the expiry, while the URL itself follows in escaped form.
    std::string parentURL = "http://r:1/zelvo/proxy/s=" + cfg.Signer->Sign(SignedText(pl), expiry) +
                            (expiry ? ",e=" + std::to_string(*expiry) : "") + "/" + net::QueryEscape(pl.String());
    server::Request parent = RequestFor(parentURL);
    net::URL got;
    // Shows that the hand-made parent is valid before its children are judged; the modifiers
    // created next take their expiry from this request.
    ASSERT_FALSE(ResolveSigned(parent, parent.url.Path.substr(cfg.RoutePrefix.size()), cfg, got));
    URIModifier m = RelayURIModifier(parent, cfg);
    URIStringModifier sm = RelayURIStringModifier(parent, cfg);
    for (const char* raw : urls) {
      net::URL u;
      ASSERT_FALSE(net::Parse(raw, u)) << raw;
      // All three ways of writing a relay URL face the same checks. The string modifier gets
      // u.String(), where a space in the path is already "%20"; a raw space would be written as
      // "+", which path decoding leaves as a plus.
      for (const std::string& written : {m(u), sm(u.String()), RelayURL(parent, cfg, u)}) {
        ASSERT_EQ(written.rfind("http://r:1/zelvo/proxy/s=", 0), 0u) << written;
        EXPECT_EQ(written.find(' '), std::string::npos) << written;
        server::Request child = RequestFor(written);
        // A view into child.url.Path, so child has to stay alive and unchanged while wildcard and
        // rest are in use.
        std::string_view wildcard = child.url.Path;
        wildcard.remove_prefix(cfg.RoutePrefix.size());
        SignedSegment seg;
        std::string_view rest;
        ASSERT_TRUE(SplitSigned(wildcard, seg, rest)) << written;
        EXPECT_EQ(seg.expiry, expiry) << written;
        net::URL resolved;
        // Takes the wildcard with its "s=" segment still in front, not the rest that was split off
        // above.
        Error e = ResolveSigned(child, wildcard, cfg, resolved);
        EXPECT_FALSE(e) << raw << " -> " << written;
        // Compared with SignedText(u), the text the signature covers, and not with raw, because
        // the two can be spelled differently.
        EXPECT_EQ(resolved.String(), SignedText(u)) << raw;
      }
    }
  }
}

// With no signer in the config the signing variants must give exactly what the plain modifiers
// give, and AppendSignShape must add nothing to the string.
TEST(RelayURIModifier, WithoutSignerUnchanged) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  server::Request req = RequestFor("http://r:1/zelvo/proxy/http%3A%2F%2Fh%2Fx.m3u8");
  net::URL u;
  ASSERT_FALSE(net::Parse("http://h/a b.ts?q=1 2", u));
  EXPECT_EQ(RelayURIModifier(req, cfg)(u), MakeURIModifier(req, cfg.RoutePrefix)(u));
  EXPECT_EQ(RelayURL(req, cfg, u), MakeURIModifier(req, cfg.RoutePrefix)(u));
  EXPECT_EQ(RelayURIStringModifier(req, cfg)("http://h/a b"), MakeURIStringModifier(req, cfg.RoutePrefix)("http://h/a b"));
  std::string shape = "x";
  AppendSignShape(shape, req, cfg);
  EXPECT_EQ(shape, "x");
}

}  // namespace
}  // namespace hls::relay

namespace hls::testing {
namespace {

using relay::URLSigner;
using relay::Now;

class SignedRelay : public ::testing::Test {
 protected:
  // Static because it supplies the initializer of the relay member, before the fixture is fully
  // constructed.
  static relay::Options WithKey() {
    auto o = RelayServer::DefaultOptions();
    o.config.Signer = std::make_shared<const URLSigner>(relay::kKey);
    return o;
  }
  // Members are destroyed in reverse order, so the relay goes away before the upstream it fetches
  // from.
  Upstream up;
  RelayServer relay{WithKey()};
  URLSigner signer{relay::kKey};

  int port() const { return relay.port(); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The relay path for upstream with the signature of signedURL.
  std::string Signed(const std::string& upstream, std::optional<int64_t> expiry,
                     std::optional<std::string> signedURL = {}) const {
    // Signing signedURL while asking for upstream is how a test forges a URL. The text is signed
    // as given, without SignedText, so callers pass URLs that are already in normalised form.
    std::string path = "/zelvo/proxy/s=" + signer.Sign(signedURL.value_or(upstream), expiry);
    if (expiry) path += ",e=" + std::to_string(*expiry);
    return path + "/" + net::QueryEscape(upstream);
  }
  // Every URI of a playlist (lines and URI="..." attributes).
  static std::vector<std::string> URIs(const std::string& playlist) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(playlist)) {
      if (l.empty()) continue;
      if (l[0] != '#') {
        out.push_back(l);
        continue;
      }
      size_t at = l.find("URI=\"");
      // Takes the text between the quotes; the 5 is the length of the marker. For
      // #EXT-X-MAP:URI="init.mp4" the marker is at 11 and the closing quote at 24, which leaves 24
      // - 16 = 8 characters. Only the first such attribute of a line is read.
      if (at != std::string::npos) out.push_back(l.substr(at + 5, l.find('"', at + 5) - at - 5));
    }
    return out;
  }
};

TEST_F(SignedRelay, RefusesAllButValidSignatures) {
  up.Serve("/ok.ts", 200, {{"Content-Type", "video/mp2t"}}, "segment");
  const std::string u = up.base() + "/ok.ts";
  const int64_t now = Now();
  struct Case {
    const char* what;
    std::string path;
    int status;
  } cases[] = {
      {"unsigned", "/zelvo/proxy/" + u, 403},
      {"unsigned, escaped", "/zelvo/proxy/" + net::QueryEscape(u), 403},
      {"forged: signature of another URL", Signed(u, std::nullopt, up.base() + "/other.ts"), 403},
      {"forged: another key", "/zelvo/proxy/s=" + URLSigner("some other key 0123").Sign(u, std::nullopt) + "/" + u,
       403},
      {"forged: expiry moved on", [&] {
         // Overwrites the ten digits of the expiry but keeps the signature made for now + 10, so
         // the two no longer belong together.
         std::string p = Signed(u, now + 10);
         return p.replace(p.find(",e=") + 3, 10, std::to_string(now + 99999));
       }(), 403},
      {"forged: expiry dropped", "/zelvo/proxy/s=" + signer.Sign(u, now + 10) + "/" + u, 403},
      {"expired", Signed(u, now - 5), 403},
      {"malformed segment", "/zelvo/proxy/s=abc/" + u, 403},
      {"signed, not a relayable URL", Signed("ftp://h/x", std::nullopt), 403},
      {"valid", Signed(u, std::nullopt), 200},
      {"valid, unescaped upstream", "/zelvo/proxy/s=" + signer.Sign(u, std::nullopt) + "/" + u, 200},
      {"valid, with expiry", Signed(u, now + 60), 200},
      {"ping", "/zelvo/proxy/ping", 200},
  };
  // Four cases expect 200, but the relay answers the ping itself, so the upstream should see just
  // three requests.
  for (const Case& c : cases) {
    auto r = Get(port(), c.path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << c.path;
    // Refusals need this header too, or a player in a browser could not read their status.
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << c.what;
    if (c.status == 403) {
      // The same body for each kind of refusal, so the answer does not tell a bad signature from
      // an expired one.
      EXPECT_EQ(r->body, "Forbidden") << c.what;
    }
  }
  // Nothing refused reached the upstream.
  EXPECT_EQ(up.Seen().size(), 3u);
}

// A player starting from one signed master URL plays the whole stream:
// every URL in every rewritten playlist is signed with the expiry of the
// request that produced it and is answered.
// The signature does not cover a relay URL's query: with signing, a
// master's variables do not travel to its children, and variables a player
// puts in the query are not taken (they would make the relay sign URLs of
// the player's choosing).
TEST_F(SignedRelay, VariablesDoNotTravel) {
  up.Serve("/m.m3u8", 200, {},
           "#EXTM3U\n#EXT-X-DEFINE:NAME=\"d\",VALUE=\"v\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\n{$d}/index.m3u8\n");
  up.Serve("/c.m3u8", 200, {},
           "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n{$cdn}/s.ts\n#EXT-X-ENDLIST\n");
  auto r = Get(port(), Signed(up.base() + "/m.m3u8", std::nullopt));
  ASSERT_EQ(r->status, 200);
  std::vector<std::string> uris = URIs(r->body);
  ASSERT_EQ(uris.size(), 1u) << r->body;
  EXPECT_EQ(uris[0].find('?'), std::string::npos) << uris[0];
  EXPECT_NE(uris[0].find(net::QueryEscape(up.base() + "/v/index.m3u8")), std::string::npos) << uris[0];

  r = Get(port(), Signed(up.base() + "/c.m3u8", std::nullopt) + "?vars=cdn%3Dhttp%253A%252F%252Fevil.example");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("evil"), std::string::npos) << r->body;
}

// A player starting from one signed master URL plays the whole stream:
// every URL in every rewritten playlist is signed with the expiry of the
// request that produced it and is answered.
TEST_F(SignedRelay, WholeStreamFromOneSignedURL) {
  const std::string master =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"a\"\n"
      "v/index.m3u8\n";
  // Covers the places where a URI can stand: tag attributes, plain lines, a line with escapes and
  // a query, and an absolute URL.
  const std::string media =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin?t=a%20b\"\n"
      "#EXTINF:4,\nseg0.m4s\n#EXTINF:4,\nsub/seg%201.m4s?x=1&y=a+b\n#EXTINF:4,\n" +
      up.base() + "/v/abs.m4s\n#EXT-X-ENDLIST\n";
  const std::string audio = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na0.aac\n#EXT-X-ENDLIST\n";
  up.Serve("/master.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, master);
  up.Serve("/v/index.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, media);
  up.Serve("/audio/en.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, audio);
  for (const char* p : {"/v/init.mp4", "/v/key.bin", "/v/seg0.m4s", "/v/sub/seg%201.m4s", "/v/abs.m4s", "/audio/a0.aac"})
    up.Serve(p, 200, {{"Content-Type", "application/octet-stream"}}, std::string("body of ") + p);
  up.Serve("/moved.m3u8", 302, {{"Location", "/master.m3u8"}}, "");

  // Two different lifetimes show that the expiry is copied from the request and not computed anew
  // by the relay.
  for (std::optional<int64_t> expiry : {std::optional<int64_t>(), std::optional<int64_t>(Now() + 300),
                                        std::optional<int64_t>(Now() + 900)}) {
    const std::string mark = expiry ? ",e=" + std::to_string(*expiry) + "/" : "/";
    // The redirect's Location is signed alike.
    auto r = Get(port(), Signed(up.base() + "/moved.m3u8", expiry));
    ASSERT_EQ(r->status, 302);
    std::string loc = r->Get("Location");
    ASSERT_EQ(loc.rfind(Origin() + "/zelvo/proxy/s=", 0), 0u) << loc;
    EXPECT_NE(loc.find(mark), std::string::npos) << loc;
    // Holds paths without the origin, because Get is given the port separately. The walk starts at
    // the redirect's target and follows only URLs the relay wrote.
    std::vector<std::string> queue{loc.substr(Origin().size())};
    size_t playlists = 0, others = 0;
    std::set<std::string> done;
    while (!queue.empty()) {
      std::string target = queue.back();
      queue.pop_back();
      // A target reached twice is fetched once, which keeps the counts below exact and the loop
      // finite.
      if (!done.insert(target).second) continue;
      r = Get(port(), target);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << target;
      // The bodies served for media all begin with "body of ", so the first line is enough to tell
      // a playlist from a leaf.
      if (r->body.rfind("#EXTM3U", 0) != 0) {
        EXPECT_EQ(r->body.rfind("body of ", 0), 0u) << target;
        ++others;
        continue;
      }
      ++playlists;
      for (const std::string& uri : URIs(r->body)) {
        ASSERT_EQ(uri.rfind(Origin() + "/zelvo/proxy/s=", 0), 0u) << uri;
        // Children carry the expiry of the playlist's request, or none.
        if (expiry) {
          EXPECT_NE(uri.find(mark), std::string::npos) << uri;
        } else {
          EXPECT_EQ(uri.find(",e="), std::string::npos) << uri;
        }
        queue.push_back(uri.substr(Origin().size()));
      }
    }
    // Master, video and audio make three playlists. The six others are the init section, the key
    // and three segments of the video playlist, plus one audio segment.
    EXPECT_EQ(playlists, 3u);
    EXPECT_EQ(others, 6u);
  }
}

// A live playlist fetched again and again as its window slides, by players
// with two expiries: every segment URL is the one signed for its own name
// and expiry, whether the relay signed it anew or remembered it, and opens
// its segment.
TEST_F(SignedRelay, LiveRefreshSignsEachURLAsBefore) {
  auto version = [](int first) {
    std::string p = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = first; i < first + 6; ++i) p += "#EXTINF:4,\nseg_" + std::to_string(i) + ".ts?t=" + std::to_string(i % 3) + "\n";
    return p;
  };
  for (int i = 0; i < 9; ++i)
    up.Serve("/live/seg_" + std::to_string(i) + ".ts", 200, {{"Content-Type", "video/mp2t"}}, "body " + std::to_string(i));
  const int64_t expiries[] = {Now() + 300, Now() + 600};
  for (int first = 0; first < 4; ++first) {
    up.Serve("/live/index.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, version(first));
    for (int round = 0; round < 2; ++round) {
      for (int64_t expiry : expiries) {
        auto r = Get(port(), Signed(up.base() + "/live/index.m3u8", expiry));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        std::vector<std::string> uris = URIs(r->body);
        ASSERT_EQ(uris.size(), 6u) << r->body;
        for (int i = first; i < first + 6; ++i) {
          const std::string& uri = uris[size_t(i - first)];
          const std::string name = "seg_" + std::to_string(i) + ".ts?t=" + std::to_string(i % 3);
          EXPECT_EQ(uri, Origin() + Signed(up.base() + "/live/" + name, expiry)) << first << " " << round;
          auto seg = Get(port(), uri.substr(Origin().size()));
          ASSERT_TRUE(seg);
          EXPECT_EQ(seg->status, 200) << uri;
          EXPECT_EQ(seg->body, "body " + std::to_string(i)) << uri;
        }
      }
    }
  }
}

}  // namespace
}  // namespace hls::testing
