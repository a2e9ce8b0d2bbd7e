// The filter's building blocks: segment numbers, absolute forms, the
// rendition URI rule, durations, seconds in debug lines and the options.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "adfilter/config.h"
#include "adfilter/resolve.h"
#include "adfilter/seconds.h"
#include "adfilter/segment_number.h"

namespace hls::adfilter {
namespace {

// Each table test loops over literal rows, calls one function per row and compares the result
// exactly. The checks are mostly EXPECT with the input streamed in, so a bad row names itself and
// the rows after it still run. Rows share nothing that changes: where a function writes through an
// output string, that string is made anew inside the loop. The options test works differently: it
// applies a chain of setters to a single config, so there the order of the calls is part of what
// is checked.
TEST(SegmentNumber, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* line;
    uint64_t want;
  } cases[] = {
      {"seg_00123.ts", 123},
      {"a/b/720p_15.ts?k=v", 15},
      {"https://cdn.example.com/v/seg7.ts", 7},
      {"index.m3u8", 0},
      {".ts", 0},
      {"a/.ts", 0},
      {"noext", 0},
      {"", 0},
      {"///", 0},
      {"seg12.ts/", 12},       // trailing slashes ignored
      {"seg12.ts//", 12},
      {"12.5.ts", 5},          // digits before the last dot
      {"x.1.ts", 1},
      {"seg.ts", 0},
      {"seg9a.ts", 0},         // digits must end the name
      {"part18446744073709551615.ts", kMax},
      {"part18446744073709551616.ts", kMax},  // saturates
      {"part99999999999999999999999.ts", kMax},
      {"part0000000000000000000000000042.ts", 42},
      {"seg1.ts?src=http://cdn/x", 0},  // the query's last element is "x"
      {"seg5.ts?v=2.1", 2},             // last dot is in the query
  };
  // "a/b/720p_15.ts?k=v" goes in three steps: the last path element is "720p_15.ts?k=v", cutting
  // it at its last dot leaves "720p_15", and the digits at the end give 15. The result 0 also
  // stands for "no number", so a caller can't tell a missing number from a real zero.
  for (const Case& c : cases) EXPECT_EQ(SegmentNumber(c.line), c.want) << c.line;
}

// A colon makes a scheme only when a letter, then letters, digits, '+', '-' or '.', stand before
// it. A slash, space or '#' ahead of the colon rules it out, and no "//" is needed after it, as
// the data: row shows.
TEST(HasScheme, Table) {
  struct Case {
    const char* ref;
    bool want;
  } cases[] = {
      {"http://a/b", true},   {"skd://key", true},     {"data:text/plain,x", true},
      {"a+b-c.d:x", true},    {"seg.ts", false},       {"seg.ts?src=http://cdn/x", false},
      {"/p://x", false},      {"1http://x", false},    {"", false},
      {":x", false},          {"a b:c", false},        {"x#y:z", false},
      {"dir/a:b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasScheme(c.ref), c.want) << c.ref;
}

TEST(Absolute, Table) {
  // The port belongs to the host and must survive into the results. The last path element is
  // dropped before joining, so relative references start from /live/hd/.
  DocumentURL doc{"https", "cdn.example.com:8443", "/live/hd/index.m3u8"};
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"seg1.ts", "https://cdn.example.com:8443/live/hd/seg1.ts"},
      {"http://other/x.ts", "http://other/x.ts"},
      {"skd://key-id", "skd://key-id"},
      {"/abs/seg.ts", "https://cdn.example.com:8443/abs/seg.ts"},
      {"/abs/../x//y.ts", "https://cdn.example.com:8443/abs/../x//y.ts"},  // rooted: taken as written
      {"./seg.ts", "https://cdn.example.com:8443/live/hd/seg.ts"},
      {"././seg.ts", "https://cdn.example.com:8443/live/hd/seg.ts"},
      {"../seg.ts", "https://cdn.example.com:8443/live/seg.ts"},
      {"../../../../seg.ts", "https://cdn.example.com:8443/seg.ts"},  // root stays root
      {"a//b/./c/../seg.ts", "https://cdn.example.com:8443/live/hd/a/b/seg.ts"},
      {"sub/", "https://cdn.example.com:8443/live/hd/sub"},
      // A "://" inside the query does not make a reference absolute, and the
      // query is kept byte for byte.
      {"seg.ts?src=http://cdn/x", "https://cdn.example.com:8443/live/hd/seg.ts?src=http://cdn/x"},
      {"seg.ts?a=../b//c", "https://cdn.example.com:8443/live/hd/seg.ts?a=../b//c"},
      {"../seg.ts#t=1/2", "https://cdn.example.com:8443/live/seg.ts#t=1/2"},
  };
  // Only the part before '?' or '#' is cleaned: "a//b/./c/../seg.ts" loses the empty and "."
  // elements, then ".." removes "c", leaving a/b/seg.ts. Cleaning also takes the trailing slash
  // off "sub/".
  for (const Case& c : cases) EXPECT_EQ(Absolute(doc, c.uri), c.want) << c.uri;
}

TEST(Absolute, NetworkPathTakesSchemeOnly) {
  DocumentURL doc{"https", "origin", "/a/b.m3u8"};
  EXPECT_EQ(Absolute(doc, "//cdn2.example.com/a.ts"), "https://cdn2.example.com/a.ts");
}

// The document's own path is cleaned too: /a//b/./c/x.m3u8 gives the directory /a/b/c. A path
// ending in a slash is all directory, so /a/b/ keeps "b".
TEST(Absolute, DocumentPaths) {
  struct Case {
    const char* path;
    const char* uri;
    const char* want;
  } cases[] = {
      {"", "seg.ts", "http://h/seg.ts"},  // no path: the root
      {"/", "seg.ts", "http://h/seg.ts"},
      {"/index.m3u8", "../seg.ts", "http://h/seg.ts"},
      {"/a//b/./c/x.m3u8", "seg.ts", "http://h/a/b/c/seg.ts"},
      {"/a/b/", "seg.ts", "http://h/a/b/seg.ts"},
      {"/a/b/../x.m3u8", "seg.ts", "http://h/a/seg.ts"},
  };
  for (const Case& c : cases) {
    DocumentURL doc{"http", "h", c.path};
    EXPECT_EQ(Absolute(doc, c.uri), c.want) << c.path << " + " << c.uri;
  }
}

// Only the quoted URI value is replaced; the attributes around it stay as they are. Either quote
// character may open or close the value, even a mismatched pair, and the output has double quotes.
// An absolute URI still counts as a match, though its text doesn't change.
TEST(ResolveMediaLine, Table) {
  DocumentURL doc{"http", "h", "/m/master.m3u8"};
  struct Case {
    const char* line;
    const char* want;  // nullptr: no match, line unchanged
  } cases[] = {
      {R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",URI="en/audio.m3u8",NAME="en")",
       R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",URI="http://h/m/en/audio.m3u8",NAME="en")"},
      {R"(#EXT-X-MEDIA:URI='a.m3u8',X=1)", R"(#EXT-X-MEDIA:URI="http://h/m/a.m3u8",X=1)"},
      {R"(#EXT-X-MEDIA:URI="a.m3u8')", R"(#EXT-X-MEDIA:URI="http://h/m/a.m3u8")"},
      {R"(#EXT-X-MEDIA:URI="http://x/a.m3u8")", R"(#EXT-X-MEDIA:URI="http://x/a.m3u8")"},
      // An empty value does not match; the search goes on to the next one.
      {R"(#EXT-X-MEDIA:URI="",URI="b.m3u8")", R"(#EXT-X-MEDIA:URI="",URI="http://h/m/b.m3u8")"},
      {R"(#EXT-X-MEDIA:TYPE=SUBTITLES,NAME="x")", nullptr},
      {R"(#EXT-X-MEDIA:URI=a.m3u8)", nullptr},
      {R"(#EXT-X-MEDIA:URI="unterminated)", nullptr},
      {R"(#EXT-X-STREAM-INF:URI="a.m3u8")", nullptr},
  };
  for (const Case& c : cases) {
    // The marker text shows that a miss leaves the output string alone; an empty start value could
    // not tell that from a cleared string.
    std::string out = "untouched";
    bool hit = ResolveMediaLine(doc, c.line, out);
    if (c.want) {
      EXPECT_TRUE(hit) << c.line;
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_FALSE(hit) << c.line;
      EXPECT_EQ(out, "untouched");
    }
  }
}

// The text before the first comma is trimmed of blanks and must be a number as a whole, so "5s"
// gives 0, not 5. Out-of-range values such as 1e400 also give 0. Hex needs a binary exponent:
// 0x1p4 is 1 * 2^4 = 16, while 0x10 is refused.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"10,", 10},         {"9.009,title", 9.009}, {" 4.5 ,x", 4.5},  {"\t6\t", 6},
      {"+2.5,", 2.5},      {"-1,", -1},            {"abc,", 0},       {"", 0},
      {",10", 0},          {"5s,", 0},             {"1e400,", 0},     {"0x1p4,", 16},
      {"0x10,", 0},        {"1e1,", 10},           {".5,", 0.5},      {"+-3,", 0},
      {"1_0,", 0},         {"nan(1),", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  // Spelled-out infinities and NaN are accepted, so callers must expect values that aren't finite.
  // They stay out of the table because NaN never compares equal, even to itself.
  EXPECT_TRUE(std::isinf(ParseDuration("inf,")));
  EXPECT_TRUE(std::isinf(ParseDuration("-Infinity")));
  EXPECT_TRUE(std::isnan(ParseDuration("NaN,")));
}

// The output has the fewest digits that read back as the same double, which is why 0.1 + 0.2 needs
// seventeen. The exponent form starts at 1e6 and below 0.0001: 999999 is plain, 1000000 becomes
// 1e+06.
TEST(AppendSeconds, ShortestRoundTrip) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},        {25, "25"},          {12.5, "12.5"},       {0.1 + 0.2, "0.30000000000000004"},
      {999999, "999999"}, {1e6, "1e+06"},   {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00005, "5e-05"}, {-3.25, "-3.25"}, {1e21, "1e+21"},       {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    std::string s;
    AppendSeconds(c.v, s);
    EXPECT_EQ(s, c.want) << c.v;
  }
}

TEST(Options, DefaultsAndOrder) {
  const CleanConfig& d = DefaultConfig();
  EXPECT_EQ(d.MinSegs, 4);
  EXPECT_EQ(d.MaxSegs, 20);
  EXPECT_EQ(d.MinSecs, 15);
  EXPECT_EQ(d.MaxSecs, 35);
  EXPECT_FALSE(d.Debug);
  EXPECT_TRUE(d.AutoFetchChild);
  EXPECT_TRUE(d.Equals.empty());
  EXPECT_FALSE(d.rewriteM3U8URI);

  CleanOptions o;
  o.MaxSegs = 6;
  o.Debug = true;
  o.Equals.push_back({5, 30});
  // A copy, so that the setters below change this config and not the defaults that d refers to.
  CleanConfig c = DefaultConfig();
  SetOptions(o)(c);
  EXPECT_EQ(c.MinSegs, 4);  // absent: unchanged
  EXPECT_EQ(c.MaxSegs, 6);
  EXPECT_EQ(c.MinSecs, 15);
  EXPECT_TRUE(c.Debug);
  EXPECT_TRUE(c.AutoFetchChild);
  EXPECT_TRUE(c.Equals.empty());  // never copied

  // Filled by position: the four limits, Equals, Debug, AutoFetchChild. Debug is an explicit false
  // here and must clear the true set earlier, so "set to false" has to differ from "absent".
  CleanOptions all{1, 2, 3.5, 4.5, {}, false, true};
  AutoFetchChild(false)(c);
  SetOptions(all)(c);  // a later option overrides an earlier one
  EXPECT_EQ(c.MinSegs, 1);
  EXPECT_EQ(c.MaxSegs, 2);
  EXPECT_EQ(c.MinSecs, 3.5);
  EXPECT_EQ(c.MaxSecs, 4.5);
  EXPECT_FALSE(c.Debug);
  EXPECT_TRUE(c.AutoFetchChild);

  RewriteM3U8URI([](const std::string& s) { return s + "!"; })(c);
  // ASSERT rather than EXPECT, so that the next line never calls an unset callback.
  ASSERT_TRUE(c.rewriteM3U8URI);
  EXPECT_EQ(c.rewriteM3U8URI("x"), "x!");
}

}  // namespace
}  // namespace hls::adfilter
