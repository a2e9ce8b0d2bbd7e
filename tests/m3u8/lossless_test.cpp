// The line-by-line rewriter: which bytes are URIs (every other byte comes
// out as it went in), variables inside URIs, and that the output does not
// depend on how the text is cut into chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "m3u8/lossless.h"

namespace hls::m3u8 {
namespace {

// Marks every URI found: "<uri>", or "<tag/attr:uri>" for an attribute.
bool Mark(std::string_view uri, const URISite& site, std::string& out) {
  out += '<';
  // The tag is empty for a URI that stands on a line of its own. Naming the tag and attribute
  // otherwise lets the expected texts check the site as well as the URI.
  if (!site.tag.empty()) {
    out.append(site.tag);
    out += '/';
    out.append(site.attr);
    out += ':';
  }
  out.append(uri);
  out += '>';
  return true;
}

// The text fed in chunks of size step (0: whole).
std::string Rewrite(std::string_view in, size_t step, LosslessRewriter::QueryFn query = nullptr,
                    Error* err = nullptr, size_t maxLine = LosslessRewriter::kMaxLine) {
  LosslessRewriter rw(Mark, std::move(query), maxLine);
  std::string out;
  Error e;
  // A step of zero would never advance the loop. One more than the length passes the whole text in
  // a single Write and is nonzero even for empty input, where the loop does not run and Finish
  // alone is called.
  if (step == 0) step = in.size() + 1;
  // Writing stops at the first error, and Finish is then skipped so that the first error is the
  // one reported. Finish is needed otherwise, because a last line without a line feed can't be
  // known to be complete before it.
  for (size_t i = 0; i < in.size() && !e; i += step) e = rw.Write(in.substr(i, step), out);
  if (!e) e = rw.Finish(out);
  if (err) *err = e;
  return out;
}

struct Case {
  const char* name;
  std::string in, want;
};

const std::vector<Case>& Cases() {
  // Points that are easy to miss in the table: blanks around a URI stay outside the marks, both on
  // a segment line and inside quotes. NAME="URI=x" is a value, not an attribute. An empty URI, an
  // unterminated quote, X-COM-URI and an unknown tag's URI are left alone. In the variables case
  // {$dir} becomes v1 inside URIs but not in ID, while the imported {$host}, the empty {$} and the
  // unclosed {$dir stay as written.
  static const std::vector<Case> cases = {
      {"media: lines, keys, maps, endings as written",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n# a comment\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x01\r\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://id\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\r\n"
       "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"719@0\"\r\n#EXTINF:2.002,title, with comma\r\n"
       "#EXT-X-BYTERANGE:1000\r\n  seg 1.ts  \r\n\r\n#EXT-X-GAP\n#EXTINF:2.002,\nhttps://cdn/x.ts?a=1\n#EXT-X-ENDLIST",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n# a comment\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"<EXT-X-KEY/URI:k1>\",IV=0x01\r\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"<EXT-X-KEY/URI:skd://id>\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\r\n"
       "#EXT-X-MAP:URI=\"<EXT-X-MAP/URI:init.mp4>\",BYTERANGE=\"719@0\"\r\n#EXTINF:2.002,title, with comma\r\n"
       "#EXT-X-BYTERANGE:1000\r\n  <seg 1.ts>  \r\n\r\n#EXT-X-GAP\n#EXTINF:2.002,\n<https://cdn/x.ts?a=1>\n#EXT-X-ENDLIST"},
      {"low latency",
       "#EXTM3U\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n#EXT-X-PART-INF:PART-TARGET=0.5\n"
       "#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n#EXT-X-PART:DURATION=0.5,URI=\"p1.mp4\",INDEPENDENT=YES\n"
       "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p2.mp4\"\n#EXT-X-RENDITION-REPORT:URI=\"../a/i.m3u8\",LAST-MSN=9\n",
       "#EXTM3U\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n#EXT-X-PART-INF:PART-TARGET=0.5\n"
       "#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n#EXT-X-PART:DURATION=0.5,URI=\"<EXT-X-PART/URI:p1.mp4>\",INDEPENDENT=YES\n"
       "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"<EXT-X-PRELOAD-HINT/URI:p2.mp4>\"\n"
       "#EXT-X-RENDITION-REPORT:URI=\"<EXT-X-RENDITION-REPORT/URI:../a/i.m3u8>\",LAST-MSN=9\n"},
      {"master: every URI attribute",
       "#EXTM3U\n#EXT-X-CONTENT-STEERING:SERVER-URI=\"/steer\",PATHWAY-ID=\"A\"\n"
       "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"sk\"\n#EXT-X-SESSION-DATA:DATA-ID=\"d\",URI=\"d.json\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"URI=x\",URI=\"a.m3u8\"\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"c\"\n"
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"if.m3u8\"\n#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=1,URI=\"im.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\",STABLE-VARIANT-ID=\"v\"\nv.m3u8\n#EXT-X-UNKNOWN:URI=\"kept\"\n",
       "#EXTM3U\n#EXT-X-CONTENT-STEERING:SERVER-URI=\"<EXT-X-CONTENT-STEERING/SERVER-URI:/steer>\",PATHWAY-ID=\"A\"\n"
       "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"<EXT-X-SESSION-KEY/URI:sk>\"\n"
       "#EXT-X-SESSION-DATA:DATA-ID=\"d\",URI=\"<EXT-X-SESSION-DATA/URI:d.json>\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"URI=x\",URI=\"<EXT-X-MEDIA/URI:a.m3u8>\"\n"
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"c\"\n"
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"<EXT-X-I-FRAME-STREAM-INF/URI:if.m3u8>\"\n"
       "#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=1,URI=\"<EXT-X-IMAGE-STREAM-INF/URI:im.m3u8>\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\",STABLE-VARIANT-ID=\"v\"\n<v.m3u8>\n#EXT-X-UNKNOWN:URI=\"kept\"\n"},
      {"interstitials and date ranges",
       "#EXTM3U\n#EXT-X-DATERANGE:ID=\"pre\",CLASS=\"com.apple.hls.interstitial\",START-DATE=\"2026-01-01T00:00:00Z\","
       "CUE=\"PRE\",X-ASSET-URI=\"ad/pre.m3u8\",X-RESTRICT=\"SKIP,JUMP\"\n"
       "#EXT-X-DATERANGE:ID=\"mid\",CLASS=\"com.apple.hls.interstitial\",X-ASSET-LIST=\"list.json\",X-COM-URI=\"no\"\n"
       "#EXT-X-DATERANGE:ID=\"s\",SCTE35-OUT=0xFC30,END-ON-NEXT=YES,CLASS=\"c\"\n",
       "#EXTM3U\n#EXT-X-DATERANGE:ID=\"pre\",CLASS=\"com.apple.hls.interstitial\",START-DATE=\"2026-01-01T00:00:00Z\","
       "CUE=\"PRE\",X-ASSET-URI=\"<EXT-X-DATERANGE/X-ASSET-URI:ad/pre.m3u8>\",X-RESTRICT=\"SKIP,JUMP\"\n"
       "#EXT-X-DATERANGE:ID=\"mid\",CLASS=\"com.apple.hls.interstitial\","
       "X-ASSET-LIST=\"<EXT-X-DATERANGE/X-ASSET-LIST:list.json>\",X-COM-URI=\"no\"\n"
       "#EXT-X-DATERANGE:ID=\"s\",SCTE35-OUT=0xFC30,END-ON-NEXT=YES,CLASS=\"c\"\n"},
      {"attributes as the decoder reads them: unquoted, spaced, repeated",
       "#EXT-X-MAP:URI=init.mp4\n#EXT-X-KEY:METHOD=AES-128, URI=\" k \"\n#EXT-X-KEY:URI=\"\",METHOD=NONE\n"
       "#EXT-X-MAP:URI=\"a\",URI=\"b\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"unterminated\n",
       "#EXT-X-MAP:URI=<EXT-X-MAP/URI:init.mp4>\n#EXT-X-KEY:METHOD=AES-128, URI=\" <EXT-X-KEY/URI:k> \"\n"
       "#EXT-X-KEY:URI=\"\",METHOD=NONE\n#EXT-X-MAP:URI=\"<EXT-X-MAP/URI:a>\",URI=\"<EXT-X-MAP/URI:b>\"\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"unterminated\n"},
      {"IPTV lists, byte-order mark",
       "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://epg\"\n#EXTINF:-1 tvg-name=\"The Good, the Bad\",Film\n#EXTVLCOPT:http-user-agent=x\n"
       "#EXTGRP:Films\n#KODIPROP:inputstream=adaptive\nhttp://tv/1.m3u8\n",
       "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://epg\"\n#EXTINF:-1 tvg-name=\"The Good, the Bad\",Film\n#EXTVLCOPT:http-user-agent=x\n"
       "#EXTGRP:Films\n#KODIPROP:inputstream=adaptive\n<http://tv/1.m3u8>\n"},
      {"variables: substituted inside URIs only, imported ones left",
       "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"v1\"\n#EXT-X-DEFINE:IMPORT=\"host\"\n"
       "#EXT-X-MAP:URI=\"{$dir}/init.mp4\"\n#EXT-X-DATERANGE:ID=\"{$dir}\",X-ASSET-URI=\"{$dir}/{$host}/{$}x{$dir\"\n"
       "https://{$host}/{$dir}/s.ts\n",
       "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"v1\"\n#EXT-X-DEFINE:IMPORT=\"host\"\n"
       "#EXT-X-MAP:URI=\"<EXT-X-MAP/URI:v1/init.mp4>\"\n"
       "#EXT-X-DATERANGE:ID=\"{$dir}\",X-ASSET-URI=\"<EXT-X-DATERANGE/X-ASSET-URI:v1/{$host}/{$}x{$dir>\"\n"
       "<https://{$host}/v1/s.ts>\n"},
  };
  // The table is a static local, built on the first call and shared afterwards, so handing out a
  // reference is fine.
  return cases;
}

TEST(Lossless, OnlyURIsChangeWhateverTheChunks) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rewrite(c.in, 0), c.want);
    // Chunks of one to seven bytes cut the text inside line endings, the three-byte mark, tag
    // names, quoted values and variable references. The assertion ends the test at the first size
    // that differs, since further sizes would mostly repeat the same long output.
    for (size_t step = 1; step <= 7; ++step) ASSERT_EQ(Rewrite(c.in, step), c.want) << "chunks of " << step;
  }
}

TEST(Lossless, KeptURIsStayAsWritten) {
  // A callback that declines leaves the URI as written, references and all.
  auto keepSkd = [](std::string_view uri, const URISite& site, std::string& out) {
    if (uri.starts_with("skd:")) {
      out += "junk that must not stay";
      return false;
    }
    // The written member of the site holds the URI before substitution, so the result shows
    // a{$i}.ts and not a7.ts, although the variable is defined. The uri argument is the
    // substituted form, as the marks in the table above show.
    out += "R(" + std::string(site.written) + ")";
    return true;
  };
  std::string out;
  ASSERT_FALSE(RewriteLossless("#EXT-X-DEFINE:NAME=\"i\",VALUE=\"7\"\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://{$i}\"\n"
                               "a{$i}.ts\n",
                               keepSkd, out));
  EXPECT_EQ(out, "#EXT-X-DEFINE:NAME=\"i\",VALUE=\"7\"\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://{$i}\"\nR(a{$i}.ts)\n");
}

TEST(Lossless, QueryParameterDefinitionsCarryTheirValue) {
  // The three outcomes of a lookup: a usable value, a value with a double quote, which a quoted
  // attribute can't hold, and no value at all.
  auto query = [](std::string_view name) -> std::optional<std::string> {
    if (name == "token") return "abc";
    if (name == "quote") return "a\"b";
    return std::nullopt;
  };
  const std::string in =
      "#EXT-X-DEFINE:QUERYPARAM=\"token\"\r\n#EXT-X-DEFINE:QUERYPARAM=\"quote\"\n#EXT-X-DEFINE:QUERYPARAM=\"none\"\n"
      "s.ts?t={$token}&q={$quote}\n";
  // Only token is usable, so its definition becomes a NAME and VALUE pair, its CRLF ending kept,
  // and {$token} turns into abc. The other two definitions stay as they were, and {$quote} in the
  // URI remains unresolved.
  const std::string want =
      "#EXT-X-DEFINE:NAME=\"token\",VALUE=\"abc\"\r\n#EXT-X-DEFINE:QUERYPARAM=\"quote\"\n#EXT-X-DEFINE:QUERYPARAM=\"none\"\n"
      "<s.ts?t=abc&q={$quote}>\n";
  // The small chunk sizes make sure that a definition split between writes is still recognised and
  // takes effect on the lines after it.
  for (size_t step : {0, 1, 5}) EXPECT_EQ(Rewrite(in, step, query), want) << step;
  // Without a lookup the definition stays as written.
  EXPECT_EQ(Rewrite("#EXT-X-DEFINE:QUERYPARAM=\"token\"\n", 0), "#EXT-X-DEFINE:QUERYPARAM=\"token\"\n");
}

TEST(Lossless, LinesLongerThanTheCapFail) {
  // One byte more than the cap of 100 that the calls below pass in.
  const std::string longURI(101, 'a');
  struct Row {
    std::string in;
    bool fails;
  };
  // The 99 letters and the carriage return make exactly 100 bytes, which still fits, so in the
  // third row it is the comment of 101 bytes that fails. The last row has the same start and a
  // comment of exactly 100 bytes, and passes. Comments count like URI lines, though nothing in
  // them is rewritten.
  const Row rows[] = {
      {"#EXTM3U\n" + longURI + "\n", true},
      {"#EXTM3U\n" + longURI, true},  // the last line, without an ending
      {"#EXTM3U\n" + std::string(99, 'b') + "\r\n" + std::string(101, '#') + "\n", true},
      {"#EXTM3U\n" + std::string(99, 'b') + "\r\n" + std::string(100, '#'), false},
  };
  for (const Row& r : rows) {
    // The limit must hold however the line arrives: whole, byte by byte, or in pieces of 64, where
    // neither piece of a 101-byte line exceeds the cap by itself.
    for (size_t step : {0, 1, 3, 64}) {
      Error err;
      std::string out = Rewrite(r.in, step, nullptr, &err, 100);
      EXPECT_EQ(bool(err), r.fails) << r.in.size() << " in chunks of " << step;
      if (r.fails) {
        EXPECT_TRUE(err.Is(LosslessRewriter::ErrLineTooLong()));
      }
    }
  }
  // The cap counts a line's bytes without its line feed; what is held
  // between chunks stays within it.
  LosslessRewriter rw(Mark, nullptr, 100);
  std::string out;
  // A hundred single bytes without a line feed are accepted and have to be held, since the line
  // isn't complete yet. The next byte would make 101 and must be refused at once, without waiting
  // for the end of the line.
  for (int i = 0; i < 100 && !rw.Write("x", out); ++i) EXPECT_LE(rw.held(), 100u);
  EXPECT_TRUE(rw.Write("x", out).Is(LosslessRewriter::ErrLineTooLong()));
}

}  // namespace
}  // namespace hls::m3u8
