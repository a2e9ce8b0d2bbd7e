// Header fields carried by relay URLs: the segment's codec and its limits,
// the allow list, and relays (with and without a key) that send the fields
// upstream for the whole stream and refuse every URL they must refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "corpus.h"
#include "http_test_util.h"
#include "net/url.h"
#include "relay/channel_list.h"
#include "relay/sign.h"
#include "relay/url_command.h"
#include "relay/url_headers.h"
#include "relay_fixture.h"
#include "web/errors.h"

namespace hls::relay {
namespace {

// base64url without padding, written independently of the code under test.
std::string B64(std::string_view in) {
  // Positions 62 and 63 hold '-' and '_', the two characters in which base64url differs from the
  // standard alphabet. The string's order is the encoding itself, since a[n] is the character for
  // the six-bit value n.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // acc is never masked: older bits shift out at the top of the 32-bit word. At most 5 bits are
  // left over before a byte is added, so no more than 13 low bits still matter.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    // Takes six bits at a time from the high end of the pending bits. For "a" (0x61, 01100001) the
    // first six give 24, 'Y', and two bits stay pending.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left over are filled up with zeros on the right and no '=' follows. The
  // pending 01 of "a" becomes 010000, 16, so the result is "YQ". An input whose length is a
  // multiple of 3 leaves nothing here.
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

TEST(URLFields, KnownEncoding) {
  // printf 'Referer: https://site.example/\nUser-Agent: Player/1.0' | base64 -w0 | tr '+/' '-_' | tr -d '='
  URLFields f{{"Referer", "https://site.example/"}, {"User-Agent", "Player/1.0"}};
  // Pins the wire form to a literal made outside this program: "Name: value" lines joined by a
  // single line feed, with none after the last. An encoder and decoder that changed together would
  // still pass the round trip but fail here.
  EXPECT_EQ(EncodeFields(f), "UmVmZXJlcjogaHR0cHM6Ly9zaXRlLmV4YW1wbGUvClVzZXItQWdlbnQ6IFBsYXllci8xLjA");
  // Names are written canonically, whatever the case given.
  EXPECT_EQ(EncodeFields({{"user-agent", "x"}}), B64("User-Agent: x"));
}

TEST(URLFields, RoundTrip) {
  // Names are given in canonical case because encoding rewrites them to it, and the comparison
  // below is with the original list. The values hold characters that could upset a parser: quotes,
  // separators, '=', a tab, UTF-8 bytes and an empty value.
  const URLFields cases[] = {
      {{"Referer", "https://a.example/p?q=1&r=2"}},
      {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) \"quoted\" ; , = |"}, {"Origin", "https://a.example"}},
      {{"X-Empty", ""}},
      {{"Cookie", "a=1; b=2"}, {"X-Tab", "a\tb"}, {"X-Utf8", "caf\xC3\xA9"}},
      {{"A", "1"}, {"B", "22"}, {"C", "333"}},  // every length modulo 3
  };
  for (const URLFields& f : cases) {
    URLFields back;
    std::string enc = EncodeFields(f);
    // The fatal check ends the test at the first undecodable case, so back is compared only after
    // a successful decode.
    ASSERT_EQ(DecodeFields(enc, back), FieldsFault::kNone) << enc;
    EXPECT_EQ(back, f) << enc;
  }
}

TEST(URLFields, DecodeRefusals) {
  std::string many;
  // The bound is inclusive, so this builds kMaxFields + 1 lines, one more than allowed. The names
  // differ by their number, which keeps the duplicate-name rule from being what refuses them.
  for (size_t i = 0; i <= kMaxFields; ++i) many += "X-F" + std::to_string(i) + ": v\n";
  // Two rows fix an order of precedence and a boundary. "Host: a" followed by a bad line counts as
  // malformed, so the syntax of all lines outranks the settable check. The longest allowed row
  // undoes the 4/3 growth of base64: a limit of 400 characters would give 300 bytes, 9 for
  // "Referer: " and 291 of value, which encode to 400 again.
  struct Case {
    const char* what;
    std::string encoded;
    FieldsFault want;
    size_t fields = 0;  // when accepted
  } cases[] = {
      {"two fields", B64("Referer: a\nUser-Agent: b"), FieldsFault::kNone, 2},
      {"a final line feed", B64("Referer: a\n"), FieldsFault::kNone, 1},
      {"no blank after the colon", B64("Referer:a"), FieldsFault::kNone, 1},
      {"empty", "", FieldsFault::kMalformed},
      {"padding", B64("Referer: ab") + "=", FieldsFault::kMalformed},
      {"standard alphabet", "UmVm+XJl", FieldsFault::kMalformed},
      {"impossible length", "UmVmZ", FieldsFault::kMalformed},
      {"escaped byte", "UmVm%20", FieldsFault::kMalformed},
      {"no colon", B64("Referer a"), FieldsFault::kMalformed},
      {"empty name", B64(": a"), FieldsFault::kMalformed},
      {"blank in name", B64("Refe rer: a"), FieldsFault::kMalformed},
      {"blank before colon", B64("Referer : a"), FieldsFault::kMalformed},
      {"CR in value", B64("Referer: a\rInjected: b"), FieldsFault::kMalformed},
      {"CRLF lines", B64("Referer: a\r\nUser-Agent: b"), FieldsFault::kMalformed},
      {"NUL in value", B64(std::string("Referer: a\0b", 12)), FieldsFault::kMalformed},
      {"other control byte", B64("Referer: a\x01"), FieldsFault::kMalformed},
      {"DEL", B64("Referer: a\x7f"), FieldsFault::kMalformed},
      {"trailing blank", B64("Referer: a "), FieldsFault::kMalformed},
      {"empty line inside", B64("Referer: a\n\nUser-Agent: b"), FieldsFault::kMalformed},
      {"name twice, any case", B64("Referer: a\nreferer: b"), FieldsFault::kMalformed},
      {"Host", B64("Host: other.example"), FieldsFault::kNotSettable},
      {"content-length", B64("Referer: a\ncontent-length: 5"), FieldsFault::kNotSettable},
      {"Transfer-Encoding", B64("Transfer-Encoding: chunked"), FieldsFault::kNotSettable},
      {"Connection", B64("Connection: close"), FieldsFault::kNotSettable},
      {"Upgrade", B64("Upgrade: h2c"), FieldsFault::kNotSettable},
      {"TE", B64("TE: trailers"), FieldsFault::kNotSettable},
      {"Via", B64("Via: 1.1 x"), FieldsFault::kNotSettable},
      {"X-Forwarded-For", B64("X-Forwarded-For: 10.0.0.1"), FieldsFault::kNotSettable},
      {"Proxy-Authorization", B64("Proxy-Authorization: Basic x"), FieldsFault::kNotSettable},
      {"not settable, then malformed", B64("Host: a\nbad line"), FieldsFault::kMalformed},
      {"too many fields", B64(many), FieldsFault::kTooLarge},
      {"too long", B64("Referer: " + std::string(kMaxFieldsChars, 'a')), FieldsFault::kTooLarge},
      {"longest allowed", B64("Referer: " + std::string(kMaxFieldsChars / 4 * 3 - 9, 'a')), FieldsFault::kNone, 1},
  };
  for (const Case& c : cases) {
    URLFields out;
    EXPECT_EQ(DecodeFields(c.encoded, out), c.want) << c.what;
    // A refused segment must leave out empty, even when some of its lines were good, as in
    // "Referer: a" followed by a content-length line. A caller thus never holds half a set of
    // fields.
    EXPECT_EQ(out.size(), c.want == FieldsFault::kNone ? c.fields : 0u) << c.what;
  }
}

TEST(URLFields, Refusals) {
  // The size limit answers 414, the HTTP status for a URI that is too long, because the fields
  // travel in the URL. The other faults are plain bad requests.
  struct Case {
    FieldsFault fault;
    int status;
  } cases[] = {{FieldsFault::kMalformed, 400},
               {FieldsFault::kNotSettable, 400},
               {FieldsFault::kNotAllowed, 400},
               {FieldsFault::kTooLarge, 414}};
  for (const Case& c : cases) {
    Error e = FieldsRefusal(c.fault);
    const web::HTTPErrorRep* h = web::AsHTTPError(e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Code, c.status);
  }
  // An Error tests true when it holds a failure, so kNone has to map to an empty Error.
  EXPECT_FALSE(FieldsRefusal(FieldsFault::kNone));
}

TEST(FieldAllowList, Parse) {
  // Names match without regard to case, and blanks around them and empty items are dropped. A flag
  // that names nothing is an error, as is a single bad or never settable name among good ones:
  // "Referer,Host" fails as a whole.
  struct Case {
    const char* flag;
    bool ok;
    std::vector<const char*> allowed, refused;
  } cases[] = {
      {"Referer,Origin,User-Agent", true, {"referer", "ORIGIN", "User-Agent"}, {"Cookie", "Host"}},
      {" referer , user-agent ,", true, {"Referer", "User-Agent"}, {"Origin"}},
      {"", false, {}, {}},
      {" , ,", false, {}, {}},
      {"Referer,Host", false, {}, {}},
      {"Referer,X-Forwarded-For", false, {}, {}},
      {"Bad Name", false, {}, {}},
      {"Referer:", false, {}, {}},
  };
  for (const Case& c : cases) {
    FieldAllowList a;
    Error e = FieldAllowList::Parse(c.flag, a);
    // An empty Error means success, hence the negation. The failing rows have no names to look up,
    // so the contents of a list after a failed Parse are not relied on.
    EXPECT_EQ(!e, c.ok) << c.flag;
    for (const char* n : c.allowed) EXPECT_TRUE(a.Allows(n)) << c.flag << " " << n;
    for (const char* n : c.refused) EXPECT_FALSE(a.Allows(n)) << c.flag << " " << n;
  }
  FieldAllowList a;
  ASSERT_FALSE(FieldAllowList::Parse("Referer", a));
  URLFields out;
  EXPECT_EQ(CheckFields(B64("Referer: a"), &a, out), FieldsFault::kNone);
  // One field outside the list refuses the whole set; the permitted Referer is not passed on by
  // itself.
  EXPECT_EQ(CheckFields(B64("Referer: a\nUser-Agent: b"), &a, out), FieldsFault::kNotAllowed);
  // out is reused from the accepted call above, so it must come back empty whatever that call put
  // in it.
  EXPECT_TRUE(out.empty());
  // A null list means no allow list is in force, and User-Agent passes although the list above
  // would refuse it.
  EXPECT_EQ(CheckFields(B64("User-Agent: b"), nullptr, out), FieldsFault::kNone);
}

TEST(URLFields, SplitAndMerge) {
  std::string_view enc, rest;
  // The segment ends at the first slash after "h=", and the rest keeps its own slashes untouched.
  ASSERT_TRUE(SplitFieldsSegment("h=abc/https://h/x", enc, rest));
  EXPECT_EQ(enc, "abc");
  EXPECT_EQ(rest, "https://h/x");
  // An empty segment still splits, so it is left to the decoder, which refuses empty text as
  // malformed, instead of being taken for part of the upstream URL.
  ASSERT_TRUE(SplitFieldsSegment("h=/x", enc, rest));
  EXPECT_EQ(enc, "");
  // These three do not split: no slash ends the segment, "h=" stands inside the upstream URL, or a
  // signature comes first. In signed URLs the "s=" segment has to be taken off before the fields
  // can be split.
  EXPECT_FALSE(SplitFieldsSegment("h=abc", enc, rest));
  EXPECT_FALSE(SplitFieldsSegment("https://h/h=abc/x", enc, rest));
  EXPECT_FALSE(SplitFieldsSegment("s=abc/h=x/y", enc, rest));

  // The second list wins and names compare without case. An overridden field keeps its place and
  // the spelling of the first list, so "user-agent: c" replaces b under User-Agent; a new name
  // such as Origin goes to the end. Order matters because it shows in the encoded segment.
  URLFields m = MergeFields({{"Referer", "a"}, {"User-Agent", "b"}}, {{"user-agent", "c"}, {"Origin", "d"}});
  EXPECT_EQ(m, (URLFields{{"Referer", "a"}, {"User-Agent", "c"}, {"Origin", "d"}}));
}

// Builds just enough of a request for the resolver and the URL writer. The host "r:1" is what
// written URLs start with. Scheme stays unset, so tests that resolve a signed or command-made URL
// set it themselves.
server::Request RequestAt(const std::string& path) {
  server::Request r;
  r.method = "GET";
  r.host = "r:1";
  net::URL t;
  // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns a Request.
  EXPECT_FALSE(net::ParseRequestURI(path, t)) << path;
  r.url.Path = t.Path;
  r.url.RawPath = t.RawPath;
  return r;
}

// A channel list with the three conventions, a BOM, CRLF lines and
// indentation: channel URLs carry their own fields over the list's, the
// lines read are dropped and every other line stays byte for byte.
TEST(ChannelList, ConventionsBecomeFields) {
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  // The list is filled through this mutable pointer before it is handed to the configuration that
  // the writer and rewriter use.
  auto allow = std::make_shared<FieldAllowList>();
  ASSERT_FALSE(FieldAllowList::Parse("Referer,User-Agent,Origin", *allow));
  cfg.URLHeaders = allow;
  // Each channel tries another source of fields: A player options, B the two property lines, C a
  // suffix after '|', D a scheme that is not relayed, and E nothing at all, which shows that
  // fields do not run over from the channels before it.
  const std::string list =
      "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://e/epg.xml\"\r\n"
      "#EXTINF:-1 tvg-id=\"a\",Channel A\r\n"
      "#EXTVLCOPT:http-user-agent=\"Agent A/1.0\"\r\n"
      "#EXTVLCOPT:http-referrer=http://site-a.example/\r\n"
      "#EXTVLCOPT:network-caching=1000\r\n"
      "http://cdn-a.example/a.m3u8\r\n"
      "#EXTINF:-1,Channel B\r\n"
      "#KODIPROP:inputstream=inputstream.adaptive\r\n"
      "#KODIPROP:inputstream.adaptive.manifest_headers=Referer=http%3A%2F%2Fm.example%2F&User-Agent=M\r\n"
      "#KODIPROP:inputstream.adaptive.stream_headers=user-agent=Agent%20B&Host=evil&Cookie=c%3D1\r\n"
      "   https://cdn-b.example/b.m3u8\r\n"
      "#EXTINF:-1,Channel C\r\n"
      "#EXTVLCOPT:http-user-agent=Overridden\r\n"
      "c/c.m3u8|User-Agent=Agent C (X; Y)&Referer=http://site-c.example/p?x=1\r\n"
      "#EXTINF:-1,Channel D\r\n"
      "rtmp://cdn-d.example/live|User-Agent=D\r\n"
      "#EXTINF:-1,Channel E\r\n"
      "http://cdn-e.example/e.m3u8\r\n";
  ASSERT_TRUE(IsChannelListWithFields(list));
  net::URL listURL;
  ASSERT_FALSE(net::Parse("http://lists.example/tv/list.m3u", listURL));
  // The list itself was asked for with an Origin field: every channel inherits it.
  server::Request req = RequestAt("/zelvo/proxy/h=" + B64("Origin: https://app.example") + "/x");
  RelayURLWriter w(req, cfg);
  auto [out, err] = RewriteChannelList(list, listURL, w, cfg);
  ASSERT_FALSE(err);
  const std::string base = "http://r:1/zelvo/proxy/";
  // The expected lines end in CR because the text is split at LF only and the list uses CRLF. The
  // channel URL is escaped whole, so its own slashes and query cannot be mistaken for parts of the
  // relay path.
  auto relayLine = [&](const URLFields& f, const std::string& url) {
    return base + "h=" + EncodeFields(f) + "/" + net::QueryEscape(url) + "\r";
  };
  // The inherited Origin comes first in each set. For B, stream_headers replaces the User-Agent M
  // of manifest_headers, percent escapes are decoded, and Host and Cookie are dropped without
  // losing the channel. For C, the suffix beats the option line, its Referer keeps the later '=',
  // and the relative URL resolves against the list's directory.
  std::vector<std::string> want = {
      "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://e/epg.xml\"\r",
      "#EXTINF:-1 tvg-id=\"a\",Channel A\r",
      "#EXTVLCOPT:network-caching=1000\r",
      relayLine({{"Origin", "https://app.example"}, {"User-Agent", "Agent A/1.0"}, {"Referer", "http://site-a.example/"}},
                "http://cdn-a.example/a.m3u8"),
      "#EXTINF:-1,Channel B\r",
      "#KODIPROP:inputstream=inputstream.adaptive\r",
      "   " + relayLine({{"Origin", "https://app.example"}, {"Referer", "http://m.example/"}, {"User-Agent", "Agent B"}},
                      "https://cdn-b.example/b.m3u8"),
      "#EXTINF:-1,Channel C\r",
      relayLine({{"Origin", "https://app.example"},
                 {"User-Agent", "Agent C (X; Y)"},
                 {"Referer", "http://site-c.example/p?x=1"}},
                "http://lists.example/tv/c/c.m3u8"),
      "#EXTINF:-1,Channel D\r",
      "rtmp://cdn-d.example/live|User-Agent=D\r",
      "#EXTINF:-1,Channel E\r",
      relayLine({{"Origin", "https://app.example"}}, "http://cdn-e.example/e.m3u8"),
  };
  std::vector<std::string> got = hls::testing::Lines(out);
  // Sizes are checked fatally first, since the loop below indexes got by the positions of want.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;

  // HLS playlists and lists that name no headers are not channel lists here.
  EXPECT_FALSE(IsChannelListWithFields("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts|x=1\n"));
  EXPECT_FALSE(IsChannelListWithFields("#EXTM3U\n#EXTINF:-1,A\nhttp://a/a.m3u8\n"));
  // Names a header but does not start with #EXTM3U, which is enough to leave the text alone.
  EXPECT_FALSE(IsChannelListWithFields("#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=x\nhttp://a/a.m3u8\n"));
}

// Every channel list of the corpus that names headers: every line but the
// header lines is kept, in order, and every http(s) channel URL becomes a
// relay URL whose fields decode.
TEST(ChannelList, Corpus) {
  std::filesystem::path dir = test::CorpusDir("m3u8");
  if (dir.empty()) GTEST_SKIP() << "no corpus (HLS_CORPUS_DIR)";
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  auto allow = std::make_shared<FieldAllowList>();
  ASSERT_FALSE(FieldAllowList::Parse("Referer,User-Agent", *allow));
  cfg.URLHeaders = allow;
  server::Request req = RequestAt("/zelvo/proxy/x");
  RelayURLWriter w(req, cfg);
  net::URL listURL;
  ASSERT_FALSE(net::Parse("http://lists.example/list.m3u", listURL));
  // Counts of what was really exercised. Without them a corpus lacking suitable lists would pass
  // while checking nothing.
  size_t lists = 0, carried = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    // Binary mode keeps CR bytes as they are in the file, and the extra parentheses stop the line
    // from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!IsChannelListWithFields(text)) continue;
    ++lists;
    auto [out, err] = RewriteChannelList(text, listURL, w, cfg);
    ASSERT_FALSE(err) << e.path();
    std::vector<std::string> in = hls::testing::Lines(text), got = hls::testing::Lines(out);
    // j walks the output while the outer loop walks the input. It moves only for lines that must
    // survive, so a line dropped or added by mistake shows up as a mismatch or in the final count.
    size_t j = 0;
    for (const std::string& line : in) {
      std::string_view t = line;
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      // rfind with position 0 is a prefix test. These four prefixes are the lines the rewriter
      // consumes, so they have no counterpart in the output.
      if (t.rfind("#EXTVLCOPT:http-user-agent=", 0) == 0 || t.rfind("#EXTVLCOPT:http-referrer=", 0) == 0 ||
          t.rfind("#KODIPROP:inputstream.adaptive.stream_headers=", 0) == 0 ||
          t.rfind("#KODIPROP:inputstream.adaptive.manifest_headers=", 0) == 0)
        continue;
      ASSERT_LT(j, got.size()) << e.path();
      const std::string& g = got[j++];
      // A line without the relay's address was not rewritten and must equal its input exactly,
      // which covers comments, blank lines and channels of other schemes.
      if (g.find("http://r:1/zelvo/proxy/") == std::string::npos) {
        EXPECT_EQ(g, line) << e.path();
        continue;
      }
      // 13 is the length of "/zelvo/proxy/", so rest starts right after the route prefix, where a
      // fields segment would stand. It is a view into g, which outlives it.
      std::string_view rest = std::string_view(g).substr(g.find("/zelvo/proxy/") + 13);
      std::string_view enc, after;
      if (SplitFieldsSegment(rest, enc, after)) {
        URLFields fields;
        EXPECT_EQ(CheckFields(enc, allow.get(), fields), FieldsFault::kNone) << g;
        ++carried;
      }
      EXPECT_EQ(after.find('|'), std::string_view::npos) << g;
    }
    // Output lines left over here would be ones the rewriter invented.
    EXPECT_EQ(j, got.size()) << e.path();
  }
  if (lists == 0) GTEST_SKIP() << "no channel list with headers in " << dir;
  EXPECT_GT(carried, 0u);
}

// With a key, each channel URL is signed over its own fields and the
// list's expiry, and resolves back to the channel's upstream URL.
TEST(ChannelList, SignedChannelURLsVerify) {
  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  cfg.Signer = std::make_shared<const URLSigner>(kKey);
  net::URL listURL;
  ASSERT_FALSE(net::Parse("http://lists.example/list.m3u", listURL));
  const int64_t exp = 4102444800;
  // The list's own URL is signed without fields, so whatever the channel URLs carry later can come
  // only from the list's text. The expiry is both signed and written in the path.
  std::string parent = "/zelvo/proxy/s=" + cfg.Signer->Sign(SignedText(listURL), exp) + ",e=4102444800/" +
                       net::QueryEscape(listURL.String());
  server::Request req = RequestAt(parent);
  req.url.Scheme = "http";
  net::URL got;
  // Shows that the parent request is valid before anything is derived from it; otherwise a failure
  // further down could come from a bad parent.
  ASSERT_FALSE(ResolveSigned(req, req.url.Path.substr(cfg.RoutePrefix.size()), cfg, got));
  const std::string list =
      "#EXTM3U\n#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=Agent A\nhttp://a.example/a.m3u8\n"
      "#EXTINF:-1,B\nhttp://b.example/b b.m3u8|Referer=http://r.example/\n#EXTINF:-1,C\nhttp://c.example/c.m3u8\n";
  ASSERT_TRUE(IsChannelListWithFields(list));
  auto [out, err] = RewriteChannelList(list, listURL, RelayURLWriter(req, cfg), cfg);
  ASSERT_FALSE(err);
  // Expected upstream URLs and fields in list order. The blank in "b b.m3u8" comes back as %20,
  // and C, which names no headers, resolves with an empty set. No allow list is configured here:
  // with a key, fields are carried all the same.
  const std::pair<const char*, URLFields> want[] = {
      {"http://a.example/a.m3u8", {{"User-Agent", "Agent A"}}},
      {"http://b.example/b%20b.m3u8", {{"Referer", "http://r.example/"}}},
      {"http://c.example/c.m3u8", {}},
  };
  size_t i = 0;
  for (const std::string& line : hls::testing::Lines(out)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(i, std::size(want));
    ASSERT_EQ(line.rfind("http://r:1/zelvo/proxy/s=", 0), 0u) << line;
    // Cuts off scheme and host, leaving the path a player would send, which is then parsed as a
    // new request.
    server::Request child = RequestAt(line.substr(std::string_view("http://r:1").size()));
    child.url.Scheme = "http";
    // A view into child's path, so child has to stay alive and unchanged until the resolve below
    // is done.
    std::string_view wildcard = std::string_view(child.url.Path).substr(cfg.RoutePrefix.size());
    net::URL resolved;
    EXPECT_FALSE(ResolveSigned(child, wildcard, cfg, resolved)) << line;
    EXPECT_EQ(resolved.String(), want[i].first);
    EXPECT_EQ(RequestFields(child, cfg), want[i].second) << line;
    // The list's expiry is passed on unchanged, so a channel URL does not outlast the list it came
    // from.
    EXPECT_NE(line.find(",e=4102444800/"), std::string::npos) << line;
    ++i;
  }
  // Catches missing channels; the check inside the loop catches only surplus ones.
  EXPECT_EQ(i, std::size(want));
}

TEST(URLCommand, PrintsURLsTheRelayAccepts) {
  // The process id in the name keeps test processes that run at the same time from sharing or
  // deleting each other's key file.
  auto dir = std::filesystem::temp_directory_path() / ("url_command_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string keyFile = (dir / "relay.key").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(keyFile) << "0123456789abcdef0123456789abcdef\n";
  auto run = [](std::vector<std::string> args, std::string& out, std::string& err) {
    std::ostringstream o, e;
    int rc = RunURLCommand(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
  };
  const std::string up = "https://cdn.example/live/a b.m3u8?t=1";
  // Usage errors and an unreadable key file both exit with 2. The marker "never-shown" sits in the
  // values of the refused fields, so the loop below can look for it in the error text.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {"no base", {up}, 2},
      {"no URL", {"-base", "http://r:1/zelvo/proxy/"}, 2},
      {"relative URL", {"-base", "http://r:1/zelvo/proxy/", "/live/a.m3u8"}, 2},
      {"not a field", {"-base", "http://r:1/zelvo/proxy/", up, "Referer never-shown"}, 2},
      {"a control byte", {"-base", "http://r:1/zelvo/proxy/", up, "Referer: a\nHost: never-shown"}, 2},
      {"never settable", {"-base", "http://r:1/zelvo/proxy/", up, "Host: never-shown"}, 2},
      {"expiry without key", {"-base", "http://r:1/zelvo/proxy/", "-ttl", "60", up, "Referer: x"}, 2},
      {"both expiries", {"-base", "http://r:1/zelvo/proxy/", "-signKeyFile", keyFile, "-ttl", "6", "-expires", "9", up}, 2},
      {"missing key file", {"-base", "http://r:1/zelvo/proxy/", "-signKeyFile", keyFile + ".none", up}, 2},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.args, out, err), c.rc) << c.what;
    // Standard output stays empty on failure, so a script that captures it cannot take an error
    // message for a URL.
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_EQ(err.find("never-shown"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(err.find("0123456789abcdef"), std::string::npos) << c.what << ": " << err;
  }

  ProxyConfig cfg;
  cfg.RoutePrefix = "/zelvo/proxy/";
  auto allow = std::make_shared<FieldAllowList>();
  ASSERT_FALSE(FieldAllowList::Parse("Referer,User-Agent", *allow));
  const URLFields fields{{"Referer", "https://site.example/"}, {"User-Agent", "Agent (x; y)"}};
  for (bool signedURL : {false, true}) {
    // The base has no final slash here, unlike in the refusals above and in RoutePrefix, so the
    // command has to supply it.
    std::vector<std::string> args{"-base", "http://r:1/zelvo/proxy"};
    if (signedURL) args.insert(args.end(), {"-signKeyFile", keyFile, "-expires", "4102444800"});
    // The fields are given loosely, with a lower-case name and with no blank after the colon, and
    // still have to decode to the canonical set in fields.
    args.insert(args.end(), {up, "referer: https://site.example/", "User-Agent:Agent (x; y)"});
    std::string out, err;
    ASSERT_EQ(run(args, out, err), 0) << err;
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    out.pop_back();
    // A fresh copy for each round, so the unsigned round's allow list is not set in the signed
    // one. Each URL is thus accepted on the strength of the key alone or the list alone.
    ProxyConfig c = cfg;
    if (signedURL) {
      ASSERT_FALSE(LoadSigner(keyFile, c.Signer));
    } else {
      c.URLHeaders = allow;
    }
    server::Request req = RequestAt(out.substr(std::string_view("http://r:1").size()));
    req.url.Scheme = "http";
    std::string_view wildcard = std::string_view(req.url.Path).substr(cfg.RoutePrefix.size());
    net::URL resolved;
    // The resolver has to match how the URL was made: the signed one checks the "s=" segment, the
    // other expects the path to begin with the fields.
    Error e = signedURL ? ResolveSigned(req, wildcard, c, resolved) : ResolveWithFields(req, wildcard, c, resolved);
    EXPECT_FALSE(e) << out << ": " << e.Text();
    EXPECT_EQ(resolved.String(), "https://cdn.example/live/a%20b.m3u8?t=1");
    EXPECT_EQ(RequestFields(req, c), fields) << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hls::relay

namespace hls::testing {
namespace {

using relay::B64;
using relay::EncodeFields;
using relay::URLFields;
using relay::URLSigner;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
// Both values contain "never-shown" as well as characters that need care in a URL or a header,
// such as parentheses, a slash, '?' and '='. The origin compares them exactly, so any change on
// the way turns into a 403.
constexpr const char* kSecretUA = "Secret-Agent/7 (value-never-shown)";
constexpr const char* kSecretRef = "https://site.example/watch?token=never-shown";

// An origin that answers 403 unless Referer and User-Agent are the ones the
// stream needs, on every path (playlist, key, segments, redirect).
void ServeGuardedStream(Upstream& up) {
  // Names four further resources (map, key and two segments) by relative URI. Together with the
  // playlist that makes five answers, the number the walk is checked against.
  const std::string media =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
      "#EXTINF:4,\nseg0.m4s\n#EXTINF:4,\nseg1.m4s\n#EXT-X-ENDLIST\n";
  auto guarded = [&up](std::string path, int status, std::vector<std::pair<std::string, std::string>> head,
                       std::string body) {
    // The handler copies path, status, head and body, because it runs for later requests, when
    // guarded and its parameters are gone.
    up.Handle(path, [=](int fd, const SeenRequest& r) {
      bool ok = r.Get("Referer") == kSecretRef && r.Get("User-Agent") == kSecretUA;
      std::string resp = ok ? Upstream::Response(status, head, body) : Upstream::Response(403, {}, "no");
      return SendAll(fd, resp);
    });
  };
  guarded("/s/index.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, media);
  for (const char* p : {"/s/init.mp4", "/s/key.bin", "/s/seg0.m4s", "/s/seg1.m4s"})
    guarded(p, 200, {{"Content-Type", "application/octet-stream"}}, std::string("body of ") + p);
  // The redirect is guarded too, so the fields must already be sent on the first request and again
  // on the one for its target.
  guarded("/moved.m3u8", 302, {{"Location", "/s/index.m3u8"}}, "");
}

// Follows every URI of every playlist from start; returns the number of
// answers, failing on any that is not 200.
size_t WalkStream(int port, const std::string& origin, const std::string& start, const std::string& mustHave) {
  // Works as a stack, so the last URI found is fetched first. The order does not matter, because
  // done makes sure that each target is asked for once and that the walk ends.
  std::vector<std::string> queue{start};
  std::set<std::string> done;
  size_t answers = 0;
  while (!queue.empty()) {
    std::string target = queue.back();
    queue.pop_back();
    if (!done.insert(target).second) continue;
    // Sends a player's own User-Agent and Referer on purpose. If the relay let them through, the
    // guarded origin would answer 403.
    auto r = Get(port, target, {"User-Agent: the-players-own", "Referer: https://player.example/"});
    EXPECT_TRUE(r);
    // Returns by hand because fatal assertions cannot be used in a function that returns a value.
    // The short count then fails the caller's comparison as well.
    if (!r) return answers;
    ++answers;
    // A redirect counts as an answer, so starting at one gives one more than starting at the
    // playlist. Its Location must lead back through the relay and carry mustHave, or the player
    // would leave the relay or lose the fields.
    if (r->status == 302) {
      std::string loc = r->Get("Location");
      EXPECT_NE(loc.find(mustHave), std::string::npos) << loc;
      queue.push_back(loc.substr(origin.size()));
      continue;
    }
    EXPECT_EQ(r->status, 200) << target;
    // Only playlists are searched for URIs; a segment or key body ends this branch of the walk.
    if (r->body.rfind("#EXTM3U", 0) != 0) continue;
    for (const std::string& l : Lines(r->body)) {
      std::string uri = l;
      if (l.empty()) continue;
      if (l[0] == '#') {
        size_t at = l.find("URI=\"");
        if (at == std::string::npos) continue;
        // Skips the five characters of URI=" and takes everything up to the closing quote. In
        // #EXT-X-MAP:URI="init.mp4" the match is at 11 and the quote at 24, so the length is 24 -
        // 11 - 5 = 8.
        uri = l.substr(at + 5, l.find('"', at + 5) - at - 5);
      }
      EXPECT_EQ(uri.rfind(origin + "/zelvo/proxy/", 0), 0u) << uri;
      EXPECT_NE(uri.find(mustHave), std::string::npos) << uri;
      queue.push_back(uri.substr(origin.size()));
    }
  }
  return answers;
}

const URLFields kStreamFields{{"Referer", kSecretRef}, {"User-Agent", kSecretUA}};

class FieldsRelay : public ::testing::Test {
 protected:
  // Static, because it runs in relay's member initializer to provide the options the server is
  // started with.
  static relay::Options WithAllowList() {
    auto o = RelayServer::DefaultOptions();
    o.urlHeaders = "Referer,User-Agent,Origin";
    return o;
  }
  // Declared before relay, so it is constructed first and destroyed last: the origin outlives the
  // server that fetches from it.
  Upstream up;
  RelayServer relay{WithAllowList()};
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(relay.port()); }
};

TEST_F(FieldsRelay, WholeStreamFetchedWithTheFields) {
  ServeGuardedStream(up);
  const std::string enc = EncodeFields(kStreamFields);
  for (const char* start : {"/moved.m3u8", "/s/index.m3u8"}) {
    std::string path = "/zelvo/proxy/h=" + enc + "/" + net::QueryEscape(up.base() + start);
    // The second character tells the starts apart: "/moved.m3u8" gives the redirect, the playlist
    // and four resources, 6 answers, and "/s/index.m3u8" gives 5. The segment is compared as
    // encoded text, so rewritten URLs must repeat it exactly.
    EXPECT_EQ(WalkStream(relay.port(), Origin(), path, "/h=" + enc + "/"), start[1] == 'm' ? 6u : 5u) << start;
  }
  // Every request reached the origin with the stream's fields, none with
  // the player's own.
  for (const SeenRequest& s : up.Seen()) {
    EXPECT_EQ(s.Get("User-Agent"), kSecretUA) << s.target;
    // Exactly one User-Agent arrives, so the carried field replaces the player's instead of being
    // sent next to it.
    EXPECT_EQ(s.All("User-Agent").size(), 1u) << s.target;
    EXPECT_EQ(s.Get("Referer"), kSecretRef) << s.target;
  }
  // Without the fields the origin refuses, as it would refuse the player.
  auto r = Get(relay.port(), "/zelvo/proxy/" + net::QueryEscape(up.base() + "/s/index.m3u8"));
  EXPECT_EQ(r->status, 403);
}

// Players of one playlist with other fields (or none) get rewrites of their
// own: the memo never hands one player's fields to another.
TEST_F(FieldsRelay, RewritesNotSharedAcrossFieldSets) {
  up.Serve("/open.m3u8", 200, {{"Content-Type", "application/vnd.apple.mpegurl"}},
           "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n");
  const std::string u = net::QueryEscape(up.base() + "/open.m3u8");
  // The second round asks again for all three variants once each has been served, which is when a
  // rewrite remembered under too narrow a key would return another variant's URLs.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& seg : {"h=" + B64("Referer: one") + "/", "h=" + B64("Referer: two") + "/",
                                   std::string()}) {
      auto r = Get(relay.port(), "/zelvo/proxy/" + seg + u);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      std::string want = Origin() + "/zelvo/proxy/" + seg + net::QueryEscape(up.base() + "/a.ts");
      // The line feeds on both sides make this match a whole line. Without them a URL with
      // something added at its end would pass too.
      EXPECT_NE(r->body.find("\n" + want + "\n"), std::string::npos) << seg << "\n" << r->body;
    }
  }
}

TEST_F(FieldsRelay, Refusals) {
  up.Serve("/a.ts", 200, {{"Content-Type", "video/mp2t"}}, "segment");
  const std::string u = net::QueryEscape(up.base() + "/a.ts");
  struct Case {
    const char* what;
    std::string fields;  // the raw list, encoded below unless it starts with "!"
    int status;
  } cases[] = {
      {"allowed", "Referer: https://a.example/\nUser-Agent: A", 200},
      {"not in the list", "Cookie: session=never-shown", 400},
      {"never settable", "Host: evil.example", 400},
      {"X-Forwarded-For", "X-Forwarded-For: 10.9.9.9", 400},
      {"CR in a value", "Referer: a\rX-Injected: never-shown", 400},
      {"not base64url", "!Referer: never-shown", 400},
      {"empty", "!", 400},
      {"too large", "Referer: " + std::string(relay::kMaxFieldsChars, 'x'), 414},
  };
  size_t reached = 0;
  for (const Case& c : cases) {
    // After "!" the rest goes into the path without base64, which is the only way to send text
    // outside the alphabet. A lone "!" gives the empty segment "h=/".
    std::string enc = c.fields.rfind("!", 0) == 0 ? net::QueryEscape(c.fields.substr(1)) : B64(c.fields);
    auto r = Get(relay.port(), "/zelvo/proxy/h=" + enc + "/" + u);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // Expected on refusals as well: without this header a browser keeps the response, including
    // its status, from a script of another origin.
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*") << c.what;
    // No value shows up in what the player reads.
    EXPECT_EQ(r->body.find("never-shown"), std::string::npos) << c.what << ": " << r->body;
    if (c.status == 200) ++reached;
  }
  // Compares what the origin saw with the accepted cases, so a request that was refused but had
  // already been sent upstream would be noticed.
  EXPECT_EQ(up.Seen().size(), reached);
}

// Without a key or a list the segment means nothing special: the path is
// resolved exactly as before (here: no scheme, so not found).
TEST(FieldsOff, PathResolvedAsBefore) {
  Upstream up;
  up.Serve("/a.ts", 200, {{"Content-Type", "video/mp2t"}}, "segment");
  // Started with the default options, unlike the fixtures, which add an allow list or a key.
  RelayServer relay;
  auto r = Get(relay.port(), "/zelvo/proxy/h=" + B64("Referer: a") + "/" + net::QueryEscape(up.base() + "/a.ts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(up.Seen().empty());
}

// The counterpart of FieldsRelay with a key in place of an allow list. The test's own signer uses
// the same key as the relay, so it can make valid URLs as well as ones whose signature covers
// something else.
class SignedFieldsRelay : public ::testing::Test {
 protected:
  static relay::Options WithKey() {
    auto o = RelayServer::DefaultOptions();
    o.config.Signer = std::make_shared<const URLSigner>(kKey);
    return o;
  }
  Upstream up;
  RelayServer relay{WithKey()};
  URLSigner signer{kKey};
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(relay.port()); }
  // Keeps apart the fields written in the path (enc) and those the signature covers (signedEnc).
  // Equal values give a valid URL, different ones a URL changed after signing. The layout is
  // s=<signature>,e=<expiry>/h=<fields>/<escaped URL>, and ",e=" is left out when there is no
  // expiry.
  std::string Signed(const std::string& url, const std::string& enc, std::optional<int64_t> expiry,
                     const std::string& signedEnc) const {
    std::string p = "/zelvo/proxy/s=" + signer.Sign(url, expiry, signedEnc);
    if (expiry) p += ",e=" + std::to_string(*expiry);
    return p + "/h=" + enc + "/" + net::QueryEscape(url);
  }
};

TEST_F(SignedFieldsRelay, FieldsCoveredByTheSignature) {
  ServeGuardedStream(up);
  const std::string url = up.base() + "/moved.m3u8";
  const std::string enc = EncodeFields(kStreamFields);
  const std::string other = EncodeFields({{"Referer", kSecretRef}, {"User-Agent", "Forged/1"}});
  const int64_t exp = 4102444800;  // 2100-01-01
  // The status tells which check failed. Altered, added, dropped or misplaced fields break the
  // signature and give 403. The last two rows are signed correctly and still get 400, so a valid
  // signature does not lift the rules on which fields may be set and how they are written.
  struct Case {
    const char* what;
    std::string path;
    int status;
  } cases[] = {
      {"fields altered", Signed(url, other, exp, enc), 403},
      {"fields added to a URL signed without", Signed(url, enc, exp, ""), 403},
      {"fields dropped", "/zelvo/proxy/s=" + signer.Sign(url, exp, enc) + ",e=4102444800/" + net::QueryEscape(url), 403},
      {"fields before the signature", "/zelvo/proxy/h=" + enc + "/s=" + signer.Sign(url, exp, enc) +
                                          ",e=4102444800/" + net::QueryEscape(url), 403},
      {"signed, never settable", Signed(url, B64("Via: 1.0 x"), exp, B64("Via: 1.0 x")), 400},
      {"signed, malformed", Signed(url, B64("Referer"), exp, B64("Referer")), 400},
  };
  for (const Case& c : cases) {
    auto r = Get(relay.port(), c.path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  // Checked before the valid walk below, which does reach the origin. None of the refused URLs may
  // have caused a fetch.
  EXPECT_TRUE(up.Seen().empty());
  // The valid URL opens the whole stream; each written URL is signed over
  // the same fields, with the same expiry.
  EXPECT_EQ(WalkStream(relay.port(), Origin(), Signed(url, enc, exp, enc), ",e=4102444800/h=" + enc + "/"), 6u);
  for (const SeenRequest& s : up.Seen()) EXPECT_EQ(s.Get("User-Agent"), kSecretUA) << s.target;
}

}  // namespace
}  // namespace hls::testing
