#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/playlist.h"
#include "relay/resolve.h"
#include "relay/sign.h"
#include "web/errors.h"

namespace hls::relay {
namespace {

// Leaves the request's URL empty, as for an origin-form request line; a test that needs an
// absolute one sets req.url.Scheme itself.
server::Request MakeRequest(std::string host, bool tls = false) {
  server::Request r;
  r.host = std::move(host);
  r.tls = tls;
  r.method = "GET";
  return r;
}

TEST(Repair, OnlyTheSchemeAtTheStart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https:/h/a.m3u8", "https://h/a.m3u8"}, {"HTTP:/h/x", "HTTP://h/x"},      {"http://h/x", "http://h/x"},
      {"https://h/x", "https://h/x"},          {"x/https:/h", "x/https:/h"},      {"http:/", "http:/"},
      {"Https:/h", "Https://h"},               {"ftp:/h/x", "ftp:/h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairURL(c.in), c.out) << c.in;
}

TEST(ResolveUpstream, AcceptsAndRefuses) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  server::Request req = MakeRequest("r:60999");
  struct Case {
    const char* wildcard;
    const char* want;  // empty: refused with not-found
  } cases[] = {
      {"https:/h/a.m3u8", "https://h/a.m3u8"},
      {"HTTP:/h/x", "http://h/x"},
      {"https://h", "https://h/"},
      {"https://h?x=1", "https://h/?x=1"},
      {"ftp://h/x", ""},
      {"h/a.m3u8", ""},
      {"http://r:60999/x", ""},
      {"http://r/x", "http://r/x"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
  };
  for (const auto& c : cases) {
    net::URL u;
    Error e = ResolveUpstream(req, c.wildcard, cfg, u);
    if (*c.want == 0) {
      EXPECT_TRUE(e.Is(web::ErrNotFound())) << c.wildcard;
    } else {
      ASSERT_FALSE(e) << c.wildcard << ": " << e.Text();
      EXPECT_EQ(u.String(), c.want) << c.wildcard;
    }
  }
}

TEST(ResolveUpstream, DefaultsAndParseErrors) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  cfg.DefaultScheme = "https";
  cfg.DefaultHost = "d";
  server::Request req = MakeRequest("r");
  net::URL u;
  ASSERT_FALSE(ResolveUpstream(req, "videos/a.m3u8", cfg, u));
  EXPECT_EQ(u.String(), "https://d/videos/a.m3u8");
  // "%zz" is not a hex escape. The parser's own error has to come through, distinct from the
  // not-found used for refusals.
  Error e = ResolveUpstream(req, "http://h/%zz", cfg, u);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Is(web::ErrNotFound()));
  EXPECT_NE(e.Text().find("invalid URL escape"), std::string::npos) << e.Text();
}

TEST(ResolveUpstream, OwnPrefixStrippedOnlyForAbsoluteRequestLines) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  server::Request req = MakeRequest("r");
  net::URL u;
  // Origin-form request: the own prefix starts with "://", nothing is
  // stripped, and the relay's own host is then refused.
  EXPECT_TRUE(ResolveUpstream(req, "http://r/zelvo/proxy/https://h/a.ts", cfg, u).Is(web::ErrNotFound()));
  req.url.Scheme = "http";
  ASSERT_FALSE(ResolveUpstream(req, "http://r/zelvo/proxy/https://h/a.ts", cfg, u));
  EXPECT_EQ(u.String(), "https://h/a.ts");
}

TEST(SiteScheme, ForwardedProtoThenTLSThenRequestLine) {
  server::Request req = MakeRequest("r");
  EXPECT_EQ(SiteScheme(req), "http");
  req.tls = true;
  EXPECT_EQ(SiteScheme(req), "https");
}

// Whatever the header holds ends up in front of every relay URL of the
// answer: only a plain http or https is taken from it.
TEST(SiteScheme, ForwardedProtoTakesOnlyHttpOrHttps) {
  const struct {
    const char* value;
    const char* onPlain;  // the scheme over a plain connection
    const char* onTLS;
  } cases[] = {
      {"https", "https", "https"},
      {"HTTPS", "https", "https"},
      {"http", "http", "http"},
      {"hTtP", "http", "http"},
      {"https, http", "https", "https"},
      {" http ,https", "http", "http"},
      {"\thttps\t", "https", "https"},
      {"https://evil.test/#", "http", "https"},
      {"javascript", "http", "https"},
      {"a b", "http", "https"},
      {"gopher, https", "http", "https"},
      {"httpss", "http", "https"},
      {"", "http", "https"},
      {",https", "http", "https"},
  };
  for (const auto& c : cases) {
    server::Request req = MakeRequest("r");
    req.header.Set("X-Forwarded-Proto", c.value);
    EXPECT_EQ(SiteScheme(req), c.onPlain) << '"' << c.value << '"';
    req.tls = true;
    EXPECT_EQ(SiteScheme(req), c.onTLS) << '"' << c.value << '"';
    EXPECT_EQ(ProxyServerURL(req, "/zelvo/proxy/"), std::string(c.onTLS) + "://r/zelvo/proxy/") << c.value;
  }
}

TEST(RelayURLs, BaseAndModifiers) {
  server::Request req = MakeRequest("r:60999");
  EXPECT_EQ(ProxyServerURL(req, "/zelvo/proxy/"), "http://r:60999/zelvo/proxy/");
  EXPECT_EQ(ProxyServerURL(req, "/"), "http://r:60999/");
  auto sm = MakeURIStringModifier(req, "/zelvo/proxy/");
  // The string modifier escapes the text it is given, so the space turns into "+". The URL
  // modifier below serialises the URL first: the space is then "%20", and escaping its percent
  // sign gives "%2520".
  EXPECT_EQ(sm("https://h/p/a b.ts?x=1&y=2"),
            "http://r:60999/zelvo/proxy/https%3A%2F%2Fh%2Fp%2Fa+b.ts%3Fx%3D1%26y%3D2");
  net::URL u;
  ASSERT_FALSE(net::Parse("https://h/p/a b.ts?x=1&y=2", u));
  EXPECT_EQ(MakeURIModifier(req, "/zelvo/proxy/")(u),
            "http://r:60999/zelvo/proxy/https%3A%2F%2Fh%2Fp%2Fa%2520b.ts%3Fx%3D1%26y%3D2");
}

// Relative references replace the last segment of the base path, so "../x.ts" against "/a/b.m3u8"
// drops "b.m3u8", then "a", and gives "/x.ts". An empty reference is the base itself.
TEST(ParseURI, ResolvesReferences) {
  net::URL base;
  ASSERT_FALSE(net::Parse("https://h/a/b.m3u8", base));
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"c.ts", "https://h/a/c.ts"},
      {"/c.ts", "https://h/c.ts"},
      {"//g/c.ts", "https://g/c.ts"},
      {"http://g/c.ts", "http://g/c.ts"},
      {"../x.ts", "https://h/x.ts"},
      {"", "https://h/a/b.m3u8"},
      // A full URL inside the query does not make the reference absolute.
      {"seg.ts?src=http://cdn/x", "https://h/a/seg.ts?src=http://cdn/x"},
      {"skd://key-id", "skd://key-id"},
  };
  for (const auto& c : cases) {
    net::URL u;
    ASSERT_FALSE(net::ParseURI(base, c.ref, u)) << c.ref;
    EXPECT_EQ(u.String(), c.want) << c.ref;
  }
  net::URL u;
  EXPECT_TRUE(net::ParseURI(base, "a%zz.ts", u));
}

// A parameter such as "; charset=utf-8" defeats the match, since the whole value is compared.
// PathExt lower-cases its result and ignores dots in directories, so "/a.b/live" has no extension.
TEST(ContentTypes, WholeValueIgnoringCase) {
  EXPECT_TRUE(DetectContentTypeIsM3U8("Application/X-MPEGURL"));
  EXPECT_TRUE(DetectContentTypeIsM3U8("application/vnd.apple.mpegurl"));
  EXPECT_TRUE(DetectContentTypeIsM3U8("audio/x-mpegurl"));
  EXPECT_FALSE(DetectContentTypeIsM3U8("application/x-mpegurl; charset=utf-8"));
  EXPECT_TRUE(DetectContentTypeIsSRT("application/x-subrip"));
  EXPECT_FALSE(DetectContentTypeIsSRT("text/plain"));
  EXPECT_EQ(PathExt("/a/b.M3U8"), ".m3u8");
  EXPECT_EQ(PathExt("/a.b/live"), "");
}

// The result both starts and ends with one slash, and the empty prefix gives "/" rather than "//".
TEST(RoutePrefix, Normalised) {
  EXPECT_EQ(NormalizeRoutePrefix(""), "/");
  EXPECT_EQ(NormalizeRoutePrefix("api"), "/api/");
  EXPECT_EQ(NormalizeRoutePrefix("/x"), "/x/");
  EXPECT_EQ(NormalizeRoutePrefix("x/"), "/x/");
  EXPECT_EQ(NormalizeRoutePrefix("/a/b"), "/a/b/");
}

}  // namespace
}  // namespace hls::relay

namespace hls::relay {
namespace {

// Every segment URI of a rewritten playlist is the relay URL of its fully
// resolved upstream URL, whatever the playlist's own URL looks like, signed
// or not (plain names take a shortcut; this holds it to the full resolution).
TEST(PlaylistRewrite, SegmentURIsMatchFullResolution) {
  const std::string manySlashes = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o.ts?p=1&q=2";
  const std::string longName = std::string(300, 'n') + "/x.ts?s=" + std::string(40, 'f');
  // Names checked sixteen bytes at a time: bytes next to the letter and
  // digit ranges, and bytes from 0x80 up, inside the second sixteen.
  const std::string p16 = "abcdefghijklmnop";
  std::vector<std::string> wide = {p16, p16 + "q.ts", p16 + "/" + p16 + "/" + p16 + ".ts?" + p16 + "=" + p16 + "&z=0",
                                   p16 + "/:" + p16, p16 + "?a=b?c" + p16, p16 + "?" + p16 + "/x" + p16,
                                   "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-._~0123456789.ts"};
  for (const char* odd : {"@", "[", "`", "{", "/", "\x80", "\xc3\xa9", "\xff", "%41", "/../", "//", "/./", " "})
    wide.push_back(p16 + odd + p16 + ".ts");
  std::vector<std::string> refs = {"seg_001.ts", "720p/seg-2.ts", "a~b.c_d-e.ts", "./seg.ts",   "../up.ts",
                              "x/../y.ts",  "a//b.ts",       "seg%201.ts",   "seg.ts?t=1", "s p.ts",
                              "/root.ts",   "//cdn/n.ts",    "https://o/x.ts", "dir/",     "seg_003.ts",
                              "s.ts?sig=0af&e=9", "s.ts?",   "s.ts?a=%41",   "s.ts?x#f",   "?only=1",
                              "s.ts#frag",  "a/./b.ts",      "a/..",         "s.ts?a/b?c", manySlashes,
                              longName,     "."};
  refs.insert(refs.end(), wide.begin(), wide.end());
  // Pieces between the escaped bytes of every length from 1 to 34 (short
  // pieces are copied in fixed-size moves).
  for (size_t n = 1; n <= 34; ++n) {
    std::string a, b;
    for (size_t i = 0; i < n; ++i) a.push_back(char('a' + (i * 7 + n) % 26)), b.push_back(char('0' + (i + n) % 10));
    refs.push_back(a + "/" + b + ".ts?" + a + "=" + b);
  }
  // One byte that needs escaping (or is not allowed) at every position of
  // the first three blocks of sixteen, and names ending at every offset of
  // a block after it.
  for (size_t at = 1; at < 48; ++at) {
    for (char c : {'/', '=', '@'}) {
      std::string name(48, 'x');
      name[at] = c;
      if (c == '=') name[0] = 'q', name.insert(0, "s.ts?");
      refs.push_back(name);
    }
  }
  for (size_t len = 14; len <= 36; ++len) refs.push_back("d/" + std::string(len - 5, 'v') + "?a=b");
  const char* const bases[] = {"http://h/live/p.m3u8", "https://u:p@h:8443/a/../b/p.m3u8?tok=1",
                               "http://h/a%20b/p.m3u8", "http://h", "http://h/p.m3u8", "http://h/a%2Fb/p.m3u8",
                               "http://h/a b/c+d/p.m3u8"};
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  const std::string sig(43, 'A');
  // The request answered: unsigned, then signed without and with an expiry,
  // and with header fields the signature covers.
  for (const char* seg : {"", "s=", "s=,e=4102444800", "s=,e=4102444800/h=YWJj"}) {
    server::Request req = MakeRequest("r:60999");
    cfg.Signer.reset();
    if (*seg) {
      cfg.Signer = std::make_shared<const URLSigner>("0123456789abcdef0123456789abcdef");
      std::string s = seg;
      req.url.Path = cfg.RoutePrefix + s.substr(0, 2) + sig + s.substr(2) + "/http%3A%2F%2Fh%2Fp.m3u8";
    }
    std::optional<RelaySigning> signing = RelaySigningOf(req, cfg);
    ASSERT_EQ(signing.has_value(), *seg != '\0');
    URIModifier modifier = RelayURIModifier(req, cfg);
    for (const char* b : bases) {
      net::URL base;
      ASSERT_FALSE(net::Parse(b, base)) << b;
      std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
      for (const std::string& r : refs) text += "#EXTINF:4,\n" + r + "\n";
      text += "#EXT-X-ENDLIST\n";
      auto [out, err] = Parse(text, base, modifier, {}, signing ? &*signing : nullptr);
      ASSERT_FALSE(err) << b << ": " << err.Text();
      size_t at = 0;
      for (const std::string& r : refs) {
        net::URL u;
        ASSERT_FALSE(net::ParseURI(base, r, u)) << r;
        std::string want = "\n" + modifier(u) + "\n";
        size_t found = out.find(want, at);
        EXPECT_NE(found, std::string::npos) << "request " << seg << ", base " << b << ", ref " << r << "\n" << out;
        if (found != std::string::npos) at = found + 1;
      }
    }
  }
}

}  // namespace
}  // namespace hls::relay
