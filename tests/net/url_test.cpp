/*
 * Pins down how URLs are parsed, resolved against a base and written back. Text mostly enters
 * through MustParse, and the tests then compare fields, String or the result of ResolveReference.
 * Path holds the decoded path, and RawPath holds the original spelling when escaping Path by
 * default would not reproduce it; that pair is what lets an escaped slash survive a round trip.
 * Malformed input goes to Parse directly so that the exact error text can be compared.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hls::net {
namespace {

URL MustParse(std::string_view s) {
  URL u;
  // A failure is recorded but does not stop the test; u is returned as Parse left it, so the
  // caller's comparisons may fail too.
  Error e = Parse(s, u);
  EXPECT_FALSE(e) << s << ": " << e.Text();
  return u;
}

// RFC 3986 section 5.4: normal and abnormal examples against one base.
TEST(URLResolve, RFC3986Examples) {
  // The base path is /b/c/d;p. A relative path replaces the last segment, ";p" included, so g
  // lands in /b/c/.
  const URL base = MustParse("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      // 5.4.1 normal
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // 5.4.2 abnormal
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict parsers keep the scheme
  };
  for (const Case& c : cases) {
    URL ref = MustParse(c.ref);
    // Dot segments are removed after the merge: "g;x=1/../y" becomes /b/c/g;x=1/../y and then
    // /b/c/y. Dots in a query or fragment are left alone, and surplus ".." segments stop at the
    // root.
    EXPECT_EQ(base.ResolveReference(ref).String(), c.want) << "ref " << c.ref;
  }
}

TEST(URLResolve, PlaylistReferences) {
  // The token belongs to the base alone: a reference with its own path drops it, and only the
  // empty one keeps it.
  const URL base = MustParse("https://h/a/b.m3u8?token=1");
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"c.ts", "https://h/a/c.ts"},
      {"/c.ts", "https://h/c.ts"},
      {"//g/c.ts", "https://g/c.ts"},
      {"http://g/c.ts", "http://g/c.ts"},
      {"http://g/x/../c.ts", "http://g/c.ts"},
      {"seg%20one.ts?x=a%2Fb", "https://h/a/seg%20one.ts?x=a%2Fb"},
      {"a%2Fb.ts", "https://h/a/a%2Fb.ts"},  // escaped slash survives
      {"", "https://h/a/b.m3u8?token=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.ResolveReference(MustParse(c.ref)).String(), c.want) << "ref " << c.ref;
  }
}

// URIs met in real playlists and redirects where a strict RFC 3986 parser
// (Boost.URL 1.81) refuses the text or resolves it to other bytes. The
// relay must take them and write them back as below.
TEST(URLParse, WhatPlaylistsHoldAndStrictParsersRefuse) {
  struct Case {
    const char* base;  // nullptr: the reference is parsed and written alone
    const char* ref;
    const char* want;
  } cases[] = {
      // Bytes RFC 3986 never allows raw: accepted, escaped on output.
      {nullptr, "180724_VLOG v3_00001.ts", "180724_VLOG%20v3_00001.ts"},
      {nullptr, "sample\xE3\x80\x80_240p.ts", "sample%E3%80%80_240p.ts"},
      {nullptr, "{$mvpVariable}.mp4", "%7B$mvpVariable%7D.mp4"},
      {nullptr, "http://h:8080/d/v.mp4|User-Agent=Mozilla/5.0 (X)",
       "http://h:8080/d/v.mp4%7CUser-Agent=Mozilla/5.0%20%28X%29"},
      // Kept as written: brackets in a path, a query with bad escapes and spaces.
      {nullptr, "http://h/a[1].ts", "http://h/a[1].ts"},
      {nullptr, "x.ts?sig=%zz&s=a b", "x.ts?sig=%zz&s=a b"},
      {nullptr, "http://h/x#a#b", "http://h/x#a%23b"},
      {nullptr, "%2A", "%2A"},  // not the asterisk-form "*"
      // Resolution: escapes stay as written, ".." stops at the root.
      {"https://h/a/b.m3u8", "a%2Fb.ts", "https://h/a/a%2Fb.ts"},
      {"https://h/a/b.m3u8", "%41%b0.ts", "https://h/a/%41%b0.ts"},
      {"https://h/a/b.m3u8", "p%40q.ts", "https://h/a/p%40q.ts"},
      {"https://h/a/b.m3u8", "../../../s.ts", "https://h/s.ts"},
      {"https://h/a/b.m3u8", "%2E%2E/s.ts", "https://h/a/%2E%2E/s.ts"},
      {"https://h/a/b.m3u8#t", "?", "https://h/a/b.m3u8?"},
      {"https://h/a/b.m3u8", "seg 1.ts?t=a b", "https://h/a/seg%201.ts?t=a b"},
      {"http:/a", "c:/.//x", "c:////x"},  // never read back as host "x"
      {"http://a", "..../..//?g", "http://a//?g"},  // an empty segment kept first
      {"http://a//b/c", "../.", "http://a//"},
      {"http://a//b/c", "../../.", "http://a/"},
  };
  for (const Case& c : cases) {
    URL ref = MustParse(c.ref);
    // An empty segment counts as a segment. From the path //b/c, "../." merges to //b/../. and
    // gives //, while one more ".." removes the empty segment too and gives /. Escaped dots such
    // as %2E%2E are not treated as "..".
    std::string got = c.base ? MustParse(c.base).ResolveReference(ref).String() : ref.String();
    EXPECT_EQ(got, c.want) << (c.base ? c.base : "") << " + " << c.ref;
  }
  // A port that is not a number is refused, not read as a path.
  URL u;
  EXPECT_EQ(Parse("http://h:x/", u).Text(), "parse \"http://h:x/\": invalid port \":x\" after host");
}

TEST(URLParse, Fields) {
  struct Case {
    const char* in;
    URL want;
  };
  // Builds the expected value, with trailing fields defaulting to empty. User, ForceQuery and
  // OmitHost are not set here, nor compared below.
  auto mk = [](std::string scheme, std::string host, std::string path, std::string rawPath = "",
               std::string rawQuery = "", std::string frag = "") {
    URL u;
    u.Scheme = std::move(scheme);
    u.Host = std::move(host);
    u.Path = std::move(path);
    u.RawPath = std::move(rawPath);
    u.RawQuery = std::move(rawQuery);
    u.Fragment = std::move(frag);
    return u;
  };
  // RawPath is expected only where it carries information. "/a b" escapes back to /a%20b, so
  // nothing is stored; "/file one&two" would come back with a plain &, so the spelling with %26 is
  // kept. The scheme is lowered, but the host keeps its case.
  std::vector<Case> cases = {
      {"http://www.example.com", mk("http", "www.example.com", "")},
      {"HTTP://Example.COM/A", mk("http", "Example.COM", "/A")},
      {"http://h/file%20one%26two", mk("http", "h", "/file one&two", "/file%20one%26two")},
      {"http://h/a%2fb", mk("http", "h", "/a/b", "/a%2fb")},
      {"http://h/a%20b", mk("http", "h", "/a b")},  // default escaping: no RawPath
      {"http://h/p?q=1&r=%zz", mk("http", "h", "/p", "", "q=1&r=%zz")},  // query kept raw
      {"http://h/p#frag%20x", mk("http", "h", "/p", "", "", "frag x")},
      {"http://[::1]:8080/x", mk("http", "[::1]:8080", "/x")},
      {"http://[fe80::1%25en0]/", mk("http", "[fe80::1%en0]", "/")},
      {"http://h:/x", mk("http", "h:", "/x")},
      {"//h/x", mk("", "h", "/x")},
      {"a/b", mk("", "", "a/b")},
      {"/a/b", mk("", "", "/a/b")},
      {"http://h/%E6%97%A5", mk("http", "h", "/\xE6\x97\xA5")},
  };
  for (const Case& c : cases) {
    URL u = MustParse(c.in);
    EXPECT_EQ(u.Scheme, c.want.Scheme) << c.in;
    EXPECT_EQ(u.Host, c.want.Host) << c.in;
    EXPECT_EQ(u.Path, c.want.Path) << c.in;
    EXPECT_EQ(u.RawPath, c.want.RawPath) << c.in;
    EXPECT_EQ(u.RawQuery, c.want.RawQuery) << c.in;
    EXPECT_EQ(u.Fragment, c.want.Fragment) << c.in;
  }
}

TEST(URLParse, UserinfoOpaqueAndForceQuery) {
  URL u = MustParse("https://us%40er:p%3Ass@h:443/x?");
  // Fatal on failure, because the next lines dereference User.
  ASSERT_TRUE(u.User);
  EXPECT_EQ(u.User->username, "us@er");
  EXPECT_EQ(u.User->password, "p:ss");
  EXPECT_TRUE(u.User->passwordSet);
  // A bare "?" leaves RawQuery empty, so this flag is what lets String write it back.
  EXPECT_TRUE(u.ForceQuery);
  // The @ and : inside the name and password must be escaped again; written plainly, they would
  // read as separators.
  EXPECT_EQ(u.String(), "https://us%40er:p%3Ass@h:443/x?");
  EXPECT_EQ(u.Hostname(), "h");
  EXPECT_EQ(u.Port(), "443");

  URL m = MustParse("mailto:someone@example.com");
  EXPECT_EQ(m.Scheme, "mailto");
  // No slash follows the scheme, so the rest is kept whole in Opaque instead of being split into
  // host and path.
  EXPECT_EQ(m.Opaque, "someone@example.com");
  EXPECT_EQ(m.String(), "mailto:someone@example.com");

  URL f = MustParse("file:///etc/hosts");
  EXPECT_EQ(f.Host, "");
  EXPECT_EQ(f.Path, "/etc/hosts");
  EXPECT_EQ(f.String(), "file:///etc/hosts");

  URL o = MustParse("http:/x");
  EXPECT_TRUE(o.OmitHost);
  EXPECT_EQ(o.String(), "http:/x");
}

TEST(URLParse, HostnameAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://h", "h", ""},
      {"http://h:80", "h", "80"},
      {"http://[::1]:80", "::1", "80"},
      {"http://[::1]", "::1", ""},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"http://h:", "h", ""},
      {"http://1.2.3.4.example:81/", "1.2.3.4.example", "81"},  // a name, not an address
  };
  for (const Case& c : cases) {
    // Brackets are stripped from the host, and the colons inside them do not start a port. "h:"
    // and "h" both give an empty port, although Host itself keeps the colon.
    URL u = MustParse(c.in);
    EXPECT_EQ(u.Hostname(), c.host) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
  }
}

TEST(URLParse, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://[::1]:x/", "parse \"http://[::1]:x/\": invalid port \":x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h h/", "parse \"http://h h/\": invalid character \" \" in host name"},
      {"http://h{/", "parse \"http://h{/\": invalid character \"{\" in host name"},
      {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://[zz]/", "parse \"http://[zz]/\": invalid IPv6 host \"zz\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", ""},  // a scheme with an opaque part is fine
      {"ab:c", ""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://a b@h/", "parse \"http://a b@h/\": net/url: invalid userinfo"},
  };
  for (const Case& c : cases) {
    URL u;
    Error e = Parse(c.in, u);
    // Success has empty text, so the rows with an empty err expect the parse to work. Messages
    // quote the input with control characters escaped, which is why the newline case expects a
    // backslash and an n.
    EXPECT_EQ(e.Text(), c.err) << c.in;
  }
}

TEST(URLString, RoundTrips) {
  const char* same[] = {
      "http://h/a%2Fb?x=1#f",
      "http://h/a%2fb",
      "https://user:pass@h:8443/p/q;r?s=t&u=%20#frag",
      "http://[::1]:80/",
      "http://[fe80::1%25en0]/",
      "mailto:a@b",
      "/rel/path?q",
      "rel",
      "?only=query",
      "#only-frag",
      "//h/x",
      "http://h/a%20b",
      "http://h/~user/(x)!*'",
      "https://h/p/a+b.ts?x=1&y=2",
      "http://h?",
      "http://h/x#a%20b",
      "*",
      "",
  };
  // Raw parentheses come back unchanged here, though a path that also holds a space needing an
  // escape gets them as %28 and %29, as in WhatPlaylistsHoldAndStrictParsersRefuse.
  for (const char* s : same) EXPECT_EQ(MustParse(s).String(), s);

  struct Case {
    const char* in;
    const char* out;
  } changed[] = {
      {"HTTP://h/x", "http://h/x"},
      {"http://h/a b", "http://h/a%20b"},  // lenient input, standard output
      {"http://h/%41", "http://h/%41"},     // RawPath kept as given
      {"http://h/x#%41", "http://h/x#%41"},
  };
  for (const Case& c : changed) EXPECT_EQ(MustParse(c.in).String(), c.out) << c.in;
}

TEST(URLString, BuiltFromFields) {
  URL u;
  u.Path = "a:b/c";
  EXPECT_EQ(u.String(), "./a:b/c");  // would read as a scheme otherwise
  // A "?" inside Path is data, so it is escaped; left plain, it would start a query when read
  // back.
  u.Path = "a b?c";
  EXPECT_EQ(u.String(), "a%20b%3Fc");
  u.Scheme = "https";
  u.Host = "h";
  // Path has no leading slash, so String must put one after the host, or the two would run
  // together as "hp".
  u.Path = "p/x y.ts";
  EXPECT_EQ(u.String(), "https://h/p/x%20y.ts");
  u.Path = "/p";
  // %70 decodes to p, so this spelling matches Path and is used. RawPath counts only while it
  // decodes to Path, so code that changes Path alone does not get the old path written out.
  u.RawPath = "/%70";  // consistent with Path: kept
  EXPECT_EQ(u.EscapedPath(), "/%70");
  u.RawPath = "/other";  // stale: ignored
  EXPECT_EQ(u.EscapedPath(), "/p");
  // Host holds the zone with a plain %, which String must write as %25.
  u.Host = "[fe80::1%en0]:80";
  EXPECT_EQ(u.String(), "https://[fe80::1%25en0]:80/p");

  // A path starting with "//" must not turn into a host when read back.
  URL noHost;
  noHost.Path = "//x/y";
  EXPECT_EQ(noHost.String(), "/.//x/y");
  URL r = MustParse("http:/a").ResolveReference(MustParse("c:/.//x"));
  EXPECT_EQ(r.Path, "//x");
  // The result is "c:", then "//" with an empty host, then the path //x. Reading it back finds
  // nothing between the second and third slash, so the host is empty and the path is //x again.
  EXPECT_EQ(r.String(), "c:////x");
  EXPECT_EQ(MustParse(r.String()).Path, "//x");
}

TEST(URLString, RequestURI) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h", "/"},
      {"http://h?a=1", "/?a=1"},
      {"http://h/a%20b?x#frag", "/a%20b?x"},
      {"http://h/p?", "/p?"},
      {"http://h/a%2Fb", "/a%2Fb"},
  };
  // Scheme, host and fragment are dropped, an empty path becomes "/", and a bare "?" is kept.
  for (const Case& c : cases) EXPECT_EQ(MustParse(c.in).RequestURI(), c.want) << c.in;
}

TEST(URLParseRequestURI, Forms) {
  URL u;
  ASSERT_FALSE(ParseRequestURI("/p/x?y=1#notfrag", u));
  EXPECT_EQ(u.Path, "/p/x");
  // No fragment is split off here, so "#" stays in the query.
  EXPECT_EQ(u.RawQuery, "y=1#notfrag");
  ASSERT_FALSE(ParseRequestURI("http://h/x", u));
  EXPECT_EQ(u.Host, "h");
  ASSERT_FALSE(ParseRequestURI("//x/y", u));  // a path, not a host, in a request line
  // u still held host "h" from the call before, so the parse must clear old fields as well as set
  // new ones.
  EXPECT_EQ(u.Host, "");
  EXPECT_EQ(u.Path, "//x/y");
  EXPECT_EQ(ParseRequestURI("rel", u).Text(), "parse \"rel\": invalid URI for request");
  EXPECT_EQ(ParseRequestURI("", u).Text(), "parse \"\": empty url");
}

TEST(URLHasScheme, Cases) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"http://h", true}, {"a+b-c.d:x", true}, {"h:", true},      {"1a:x", false},
      {"/a:b", false},    {"a/b:c", false},    {"a?b:c", false},  {"a#b:c", false},
      {"", false},        {":x", false},       {"ab", false},     {"a_b:c", false},
  };
  // A scheme starts with a letter and runs through letters, digits, "+", "-" and "." to a colon.
  // Any other character first ends the search, so "a/b:c" has none; nothing needs to follow the
  // colon.
  for (const Case& c : cases) EXPECT_EQ(HasScheme(c.in), c.want) << c.in;
}

TEST(URLEscape, QueryEscape) {
  EXPECT_EQ(QueryEscape("https://h/p/a b.ts?x=1&y=2"), "https%3A%2F%2Fh%2Fp%2Fa+b.ts%3Fx%3D1%26y%3D2");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // A literal + becomes %2B, which keeps it apart from the + that stands for a space.
  EXPECT_EQ(QueryEscape("%+#!*'()"), "%25%2B%23%21%2A%27%28%29");
  // The explicit length is needed because the zero byte would end a plain literal.
  EXPECT_EQ(QueryEscape(std::string("\x00\xff", 2)), "%00%FF");
  std::string out = "base/";
  // Only the added text is escaped; the slash already in out stays.
  AppendQueryEscape(out, "a b");
  EXPECT_EQ(out, "base/a+b");
}

TEST(URLQueryGet, FirstValidValue) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"filterAd=true", "filterAd", "true"},
      {"x=a+b%21", "x", "a b!"},
      {"x%20y=1", "x y", "1"},
      {"a;b=1&a=2", "a", "2"},  // ';' spoils the whole pair
      {"a=%zz&a=ok", "a", "ok"},
      {"a", "a", ""},
      {"&&a=&b=1", "b", "1"},
      {"ab=1", "a", ""},
      {"", "a", ""},
  };
  // A pair that cannot be decoded is skipped and the search goes on, so "a=%zz&a=ok" gives ok.
  // Keys must match whole, so "ab=1" does not answer for a. An empty result does not tell a
  // missing key from one with no value.
  for (const Case& c : cases) EXPECT_EQ(QueryGet(c.query, c.key), c.want) << c.query;
}

}  // namespace
}  // namespace hls::net
