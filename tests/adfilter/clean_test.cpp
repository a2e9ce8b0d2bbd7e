// Filter runs over whole playlists: the splice shapes that decide what is an
// ad, the phases, the line reader, document URLs and debug output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adfilter/adfilter.h"
#include "corpus.h"

namespace hls::adfilter {
namespace {

// Builds playlist text: "seg" segments named prefix + zero-padded number.
class Playlist {
 public:
  Playlist() { text_ = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"; }
  Playlist& Line(std::string_view l) {
    text_.append(l);
    text_.push_back('\n');
    return *this;
  }
  Playlist& Segs(const char* prefix, int from, int to, double secs = 10) {
    for (int i = from; i <= to; ++i) {
      char b[128];
      std::snprintf(b, sizeof b, "#EXTINF:%g,\n%s%03d.ts\n", secs, prefix, i);
      text_ += b;
    }
    return *this;
  }
  Playlist& Marker() { return Line("#EXT-X-DISCONTINUITY"); }
  Playlist& End() { return Line("#EXT-X-ENDLIST"); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

struct RunOut {
  std::string text;
  std::string debug;
  int removed = 0;
  int removedSegments = 0;
};

// Hands out at most `chunk` bytes per read, and optionally fails after
// `failAfter` bytes.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string_view s, size_t chunk, size_t failAfter = SIZE_MAX)
      : s_(s), chunk_(chunk), failAfter_(failAfter) {}
  io::ReadResult Read(char* p, size_t n) override {
    if (pos_ >= failAfter_) return {0, Error("connection reset")};
    if (pos_ >= s_.size()) return {0, io::Eof()};
    size_t k = std::min({n, chunk_, s_.size() - pos_, failAfter_ - pos_});
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::string_view s_;
  size_t chunk_, failAfter_, pos_ = 0;
};

RunOut Filter(std::string_view in, std::vector<CleanOption> opts = {}, const DocumentURL* doc = nullptr,
           size_t chunk = SIZE_MAX, size_t failAfter = SIZE_MAX) {
  RunOut r;
  std::ostringstream dbg;
  opts.push_back(DebugOutput(&dbg));
  ChunkReader reader(in, chunk, failAfter);
  io::StringWriter w(r.text);
  CleanResult res = CleanIOx(doc, reader, w, opts);
  EXPECT_FALSE(res.err);
  r.removed = res.removed;
  r.removedSegments = res.removedSegments;
  r.debug = dbg.str();
  return r;
}

CleanOption Opt(std::function<void(CleanOptions&)> f) {
  CleanOptions o;
  f(o);
  return SetOptions(o);
}

const char* kHead = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";

struct SpliceCase {
  const char* name;
  std::string in;
  std::string want;
  int removed;
  std::vector<CleanOption> opts;
};

// The shapes that decide what is an ad.
TEST(CleanIOx, Splices) {
  std::vector<SpliceCase> cases;

  // 50 content segments, a 5-segment ad of 25 s, then the content resumes:
  // the ad goes together with its own closing marker.
  cases.push_back({"ad splice removed",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).Marker().Segs("seg", 51, 60).End().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("seg", 51, 60).End().str(), 1, {}});

  // Nothing after the ad proves it one: it stays.
  cases.push_back({"ad at the very end stays",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).End().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).End().str(), 0, {}});
  cases.push_back({"ad at the end without end list stays",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).Marker().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).Marker().str(), 0, {}});

  // 8 segments, 40 s: outside the time window, inside the segment window.
  std::string eight = Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 8, 5).Marker().Segs("seg", 51, 55).End().str();
  cases.push_back({"40 s, 8 segments removed", eight,
                   Playlist().Segs("seg", 1, 50).Marker().Segs("seg", 51, 55).End().str(), 1, {}});
  cases.push_back({"40 s, 8 segments kept with MaxSegs 6", eight, eight, 0,
                   {Opt([](CleanOptions& o) { o.MaxSegs = 6; })}});
  // With only the time window left, 30 s of ad in 8 segments is inside it.
  cases.push_back({"time window alone",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 8, 3.75).Marker().Segs("seg", 51, 55).End().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("seg", 51, 55).End().str(), 1,
                   {Opt([](CleanOptions& o) { o.MaxSegs = 6; })}});

  // Three candidates in a row: all written, an extra marker, then the rest
  // is copied as it is, the later ad included.
  {
    Playlist tail;
    std::string rest = Playlist().Segs("seg", 51, 60).Marker().Segs("y", 1, 5, 5).Marker().Segs("seg", 61, 62).End().str();
    rest = rest.substr(std::string(kHead).size());
    std::string in = Playlist().Segs("seg", 1, 50).Marker().Segs("a", 1, 5, 5).Marker().Segs("b", 1, 5, 5).Marker()
                         .Segs("c", 1, 5, 5).Marker().str() + rest;
    std::string want = Playlist().Segs("seg", 1, 50).Marker().Segs("a", 1, 5, 5).Marker().Segs("b", 1, 5, 5).Marker()
                           .Segs("c", 1, 5, 5).Marker().Marker().str() + rest;
    cases.push_back({"three candidates switch to pass-through", in, want, 0, {}});
  }
  // Two candidates in a row, then content: only the second is the ad.
  cases.push_back({"two candidates, the second removed",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("a", 1, 5, 5).Marker().Segs("b", 1, 5, 5).Marker()
                       .Segs("seg", 51, 90).End().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("a", 1, 5, 5).Marker().Segs("seg", 51, 90).End().str(), 1,
                   {}});

  // Names without digits: two unnumbered segments written break the
  // numbering, so a small content group is taken for an ad.
  {
    auto named = [](Playlist& p, const char* stem, int n, double secs) -> Playlist& {
      for (int i = 0; i < n; ++i) {
        char b[64];
        std::snprintf(b, sizeof b, "#EXTINF:%g,\n%s_%c.ts\n", secs, stem, 'a' + i % 26);
        p.Line(std::string(b, std::strlen(b) - 1));
      }
      return p;
    };
    Playlist in, want;
    named(in, "main", 25, 10).Marker();
    named(in, "mid", 5, 10).Marker();
    named(in, "tail", 25, 10).End();
    named(want, "main", 25, 10).Marker();
    named(want, "tail", 25, 10).End();
    cases.push_back({"names without digits break the numbering", in.str(), want.str(), 1, {}});
  }
  // The same shape, numbered: the middle group continues and stays.
  {
    std::string in = Playlist().Segs("s", 1, 25).Marker().Segs("s", 26, 30).Marker().Segs("s", 31, 55).End().str();
    cases.push_back({"numbered middle group continues", in, in, 0, {}});
  }

  // A pre-roll numbered in itself continues its own numbering and stays;
  // one whose first two files are not consecutive is held and removed.
  {
    std::string in = Playlist().Segs("pre", 1, 4, 5).Marker().Segs("seg", 1, 50).End().str();
    cases.push_back({"numbered pre-roll stays", in, in, 0, {}});
    std::string odd = Playlist().Line("#EXTINF:5,").Line("ad7.ts").Segs("pre", 1, 3, 5).Marker().Segs("seg", 1, 50).End().str();
    cases.push_back({"unnumbered pre-roll removed", odd, std::string(kHead) + Playlist().Segs("seg", 1, 50).End().str().substr(std::strlen(kHead)), 1, {}});
  }

  // With both segment bounds 0 the segment window always holds: any group
  // that breaks the numbering is a candidate, whatever its size.
  cases.push_back({"segment bounds 0",
                   Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 12, 5).Marker().Segs("seg", 51, 52).End().str(),
                   Playlist().Segs("seg", 1, 50).Marker().Segs("seg", 51, 52).End().str(), 1,
                   {Opt([](CleanOptions& o) {
                     o.MinSegs = 0;
                     o.MaxSegs = 0;
                   })}});

  // A held group whose last line is not the end list, in a playlist that
  // had one earlier, gets it appended.
  {
    std::string in = Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).End().Line("#EXT-X-DATERANGE:ID=\"i\"").str();
    cases.push_back({"end list appended after the held group", in, in + "#EXT-X-ENDLIST\n", 0, {}});
  }

  // Blank lines, lines before the header and markers before the first
  // segment are dropped; discontinuity sequence tags stay.
  cases.push_back({"blank and early lines dropped",
                   "garbage\n\n#EXTM3U\n\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXT-X-DISCONTINUITY\n#EXTINF:10,\n"
                   "#EXT-X-DISCONTINUITY\ns1.ts\n\n#EXTINF:10,\ns2.ts\n#EXT-X-ENDLIST",
                   "#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXTINF:10,\ns1.ts\n#EXTINF:10,\ns2.ts\n#EXT-X-ENDLIST\n",
                   0, {}});
  cases.push_back({"byte order mark: no header", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:10,\ns1.ts\n", "", 0, {}});
  cases.push_back({"empty input", "", "", 0, {}});
  cases.push_back({"header only", "#EXTM3U", "#EXTM3U\n", 0, {}});

  for (const SpliceCase& c : cases) {
    RunOut r = Filter(c.in, c.opts);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.removed, c.removed) << c.name;
    EXPECT_EQ(r.debug, "") << c.name;
    // The answer does not depend on how the input arrives.
    for (size_t chunk : {1, 7, 4096}) EXPECT_EQ(Filter(c.in, c.opts, nullptr, chunk).text, c.want) << c.name << " chunk " << chunk;
  }
}

TEST(CleanIOx, RealShapedSplice) {
  // CRLF line ends, keys, program date-times, a blank line; the ad comes
  // from another host with its own key and date-time.
  const char* in =
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:11\r\n"
      "#EXT-X-MEDIA-SEQUENCE:1000\r\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k?id=1\",IV=0x00000000000000000000000000000001\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T10:00:00.000Z\r\n"
      "#EXTINF:10.010,\r\n"
      "media_1000.ts\r\n"
      "#EXTINF:10.010,\r\n"
      "media_1001.ts\r\n"
      "#EXTINF:10.010,\r\n"
      "media_1002.ts\r\n"
      "\r\n"
      "#EXTINF:7.341,\r\n"
      "media_1003.ts\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXT-X-KEY:METHOD=NONE\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T10:00:37.371Z\r\n"
      "#EXTINF:6.006,\r\n"
      "https://ads.example.net/c/7f3a/seg_0.ts\r\n"
      "#EXTINF:6.006,\r\n"
      "https://ads.example.net/c/7f3a/seg_1.ts\r\n"
      "#EXTINF:6.006,\r\n"
      "https://ads.example.net/c/7f3a/seg_2.ts\r\n"
      "#EXTINF:6.006,\r\n"
      "https://ads.example.net/c/7f3a/seg_3.ts\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k?id=1\",IV=0x00000000000000000000000000000005\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T10:01:01.395Z\r\n"
      "#EXTINF:10.010,\r\n"
      "media_1004.ts\r\n"
      "#EXTINF:10.010,\r\n"
      "media_1005.ts\r\n"
      "#EXT-X-ENDLIST\r\n";
  const char* want =
      "#EXTM3U\n"
      "#EXT-X-VERSION:3\n"
      "#EXT-X-TARGETDURATION:11\n"
      "#EXT-X-MEDIA-SEQUENCE:1000\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k?id=1\",IV=0x00000000000000000000000000000001\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T10:00:00.000Z\n"
      "#EXTINF:10.010,\n"
      "media_1000.ts\n"
      "#EXTINF:10.010,\n"
      "media_1001.ts\n"
      "#EXTINF:10.010,\n"
      "media_1002.ts\n"
      "#EXTINF:7.341,\n"
      "media_1003.ts\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k?id=1\",IV=0x00000000000000000000000000000005\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T10:01:01.395Z\n"
      "#EXTINF:10.010,\n"
      "media_1004.ts\n"
      "#EXTINF:10.010,\n"
      "media_1005.ts\n"
      "#EXT-X-ENDLIST\n";
  ADRanges ranges;
  CleanOption receiver = [&ranges](CleanConfig& c) { c.ADRangeReceiver = &ranges; };
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{5}}) {
    ranges.clear();
    RunOut r = Filter(in, {receiver}, nullptr, chunk);
    EXPECT_EQ(r.text, want);
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(r.removedSegments, 4);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_DOUBLE_EQ(ranges[0].first, 37.371);
    EXPECT_DOUBLE_EQ(ranges[0].second, 37.371 + 4 * 6.006);
  }
}

TEST(CleanIOx, LineReader) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::string longComment(65535, 'c');
  longComment[0] = '#';
  std::string tooLong(65536, 'c');
  tooLong[0] = '#';
  std::vector<Case> cases = {
      {"one carriage return removed", "#EXTM3U\r\r\n#X\r\n", "#EXTM3U\r\n#X\n"},
      {"lone carriage returns stay inside", "#EXTM3U\n#A\rB\n", "#EXTM3U\n#A\rB\n"},
      {"last line needs no line feed", "#EXTM3U\n#X", "#EXTM3U\n#X\n"},
      {"last line with carriage return only", "#EXTM3U\n#X\r", "#EXTM3U\n#X\n"},
      {"65535 bytes plus line feed fit", "#EXTM3U\n" + longComment + "\n#Y\n", "#EXTM3U\n" + longComment + "\n#Y\n"},
      {"65535 bytes at the end fit", "#EXTM3U\n" + longComment, "#EXTM3U\n" + longComment + "\n"},
      {"65536 bytes end the reading", "#EXTM3U\n#A\n" + tooLong + "\n#B\n", "#EXTM3U\n#A\n"},
      {"65536 bytes at the end too", "#EXTM3U\n#A\n" + tooLong, "#EXTM3U\n#A\n"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}, size_t{65536}, size_t{65537}}) {
      EXPECT_EQ(Filter(c.in, {}, nullptr, chunk).text, c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST(CleanIOx, EarlyEndStillClosesGroups) {
  // A read error or an over-long line ends the input where it happens; the
  // open group is judged and the held ad stays, as at a normal end.
  std::string head = Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).Marker().Segs("seg", 51, 52).str();
  std::string in = head + "#EXTINF:10,\nseg053.ts\n";
  std::string cut = head + "#EXTINF:10,\nseg0";  // partial last line delivered
  RunOut err = Filter(in, {}, nullptr, 100, cut.size());
  EXPECT_EQ(err.text, Playlist().Segs("seg", 1, 50).Marker().Segs("seg", 51, 52).str() + "#EXTINF:10,\nseg0\n");
  EXPECT_EQ(err.removed, 1);

  std::string beforeAd = Playlist().Segs("seg", 1, 50).Marker().Segs("x", 1, 5, 5).Marker().str();
  RunOut longLine = Filter(beforeAd + "#" + std::string(70000, 'z') + "\n" + "#EXTINF:10,\nseg051.ts\n");
  EXPECT_EQ(longLine.text, beforeAd);  // the ad stays: no content came after it
  EXPECT_EQ(longLine.removed, 0);
}

TEST(CleanIOx, DebugMarksInsteadOfDropping) {
  std::string in =
      "garbage\n"
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:10\n"
      "\n"
      "#EXTINF:10,\nseg1.ts\n#EXTINF:10,\nseg2.ts\n#EXT-X-DISCONTINUITY\n"
      "#EXTINF:5,\nad1.ts\n#EXTINF:5,\nad2.ts\n#EXTINF:5,\nad3.ts\n#EXTINF:2.5,\nad4.ts\n#EXT-X-DISCONTINUITY\n"
      "#EXTINF:10,\nseg3.ts\n#EXT-X-ENDLIST\n";
  RunOut r = Filter(in, {Opt([](CleanOptions& o) { o.Debug = true; })});
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.text,
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n"
            "#EXTINF:10,\nseg1.ts\n#EXTINF:10,\nseg2.ts\n#EXT-X-DISCONTINUITY\n"
            "#AD:#EXTINF:5,\n#AD:ad1.ts\n#AD:#EXTINF:5,\n#AD:ad2.ts\n#AD:#EXTINF:5,\n#AD:ad3.ts\n"
            "#AD:#EXTINF:2.5,\n#AD:ad4.ts\n#AD:#EXT-X-DISCONTINUITY\n"
            "#EXTINF:10,\nseg3.ts\n#EXT-X-ENDLIST\n");
  // 21 lines read when the last group closes, 3 of them in it: the held
  // lines are numbered from 18.
  EXPECT_EQ(r.debug,
            "[RES] seg1.ts\n"
            "[SEEK-TIME] 20 [SEEK-SEGS] 2\n"
            "[SEEK-TIME] 17.5 [SEEK-SEGS] 4\n"
            "[SEEK-TIME] 10 [SEEK-SEGS] 1\n"
            "[SKIP-AD] 18 : #EXTINF:5,\n"
            "[SKIP-AD] 19 : ad1.ts\n"
            "[SKIP-AD] 20 : #EXTINF:5,\n"
            "[SKIP-AD] 21 : ad2.ts\n"
            "[SKIP-AD] 22 : #EXTINF:5,\n"
            "[SKIP-AD] 23 : ad3.ts\n"
            "[SKIP-AD] 24 : #EXTINF:2.5,\n"
            "[SKIP-AD] 25 : ad4.ts\n"
            "[SKIP-AD] 26 : #EXT-X-DISCONTINUITY\n");
}

TEST(CleanIOx, MasterWithDocumentURL) {
  DocumentURL doc{"https", "cdn.example.com", "/vod/master.m3u8?token=abc"};
  std::string in =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI='audio/en.m3u8'\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"none\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\n"
      "chunk.m3u8?x=1\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000\n"
      "../hi/stream\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3000\n"
      "http://other.example.com/v.m3u8\n";
  std::vector<std::string> seen;
  auto rewrite = RewriteM3U8URI([&seen](const std::string& u) {
    seen.push_back(u);
    return "http://relay:60999/p/?u=" + u + "&filterAd=2";
  });
  RunOut r = Filter(in, {AutoFetchChild(false), rewrite, Opt([](CleanOptions& o) { o.Debug = true; })}, &doc);
  EXPECT_EQ(r.text,
            "#EXTM3U\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"https://cdn.example.com/vod/audio/en.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"none\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\n"
            "http://relay:60999/p/?u=https://cdn.example.com/vod/chunk.m3u8?x=1&filterAd=2\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000\n"
            "https://cdn.example.com/hi/stream\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3000\n"
            "http://relay:60999/p/?u=http://other.example.com/v.m3u8&filterAd=2\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"https://cdn.example.com/vod/chunk.m3u8?x=1", "http://other.example.com/v.m3u8"}));
  EXPECT_EQ(r.debug,
            "[RES] chunk.m3u8?x=1\n"
            "[docURL] https://cdn.example.com/vod/chunk.m3u8?x=1\n"
            "[RES] ../hi/stream\n"
            "[docURL] https://cdn.example.com/hi/stream\n"
            "[RES] http://other.example.com/v.m3u8\n"
            "[docURL] http://other.example.com/v.m3u8\n");
  EXPECT_EQ(r.removed, 0);

  // Without a document URL the master playlist passes unchanged.
  RunOut plain = Filter(in, {rewrite});
  EXPECT_EQ(plain.text, in);
}

TEST(CleanIOx, MediaWithDocumentURL) {
  DocumentURL doc{"http", "origin:8080", "/live/a/index.m3u8"};
  std::string in =
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"early.m3u8\"\n"
      "#EXTINF:10,\nseg1.ts?src=http://cdn/x\n"
      "#EXTINF:10,\n../b/seg2.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"late.m3u8\"\n"
      "#EXTINF:10,\nhttps://cdn.example.com/seg3.ts\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXTINF:5,\nad1.ts\n#EXTINF:5,\nad2.ts\n#EXTINF:5,\nad3.ts\n#EXTINF:5,\nad4.ts\n"
      "#EXT-X-ENDLIST\n";
  // Windows nothing falls into: only the URIs change.
  RunOut r = Filter(in, {Opt([](CleanOptions& o) { o.MinSegs = o.MaxSegs = 100; o.MinSecs = o.MaxSecs = 1000; })}, &doc);
  EXPECT_EQ(r.text,
            "#EXTM3U\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"  // tag URIs other than renditions stay
            "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"http://origin:8080/live/a/early.m3u8\"\n"
            "#EXTINF:10,\nhttp://origin:8080/live/a/seg1.ts?src=http://cdn/x\n"
            "#EXTINF:10,\nhttp://origin:8080/live/b/seg2.ts\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"late.m3u8\"\n"  // segment phase: untouched
            "#EXTINF:10,\nhttps://cdn.example.com/seg3.ts\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXTINF:5,\nhttp://origin:8080/live/a/ad1.ts\n#EXTINF:5,\nhttp://origin:8080/live/a/ad2.ts\n"
            "#EXTINF:5,\nhttp://origin:8080/live/a/ad3.ts\n#EXTINF:5,\nhttp://origin:8080/live/a/ad4.ts\n"
            "#EXT-X-ENDLIST\n");

  // Debug marks show removed segments in absolute form.
  std::string spliced = Playlist().Segs("seg", 1, 5).Marker().Segs("x", 1, 4, 5).Marker().Segs("seg", 6, 6).End().str();
  RunOut d = Filter(spliced, {Opt([](CleanOptions& o) { o.Debug = true; })}, &doc);
  EXPECT_NE(d.text.find("#AD:http://origin:8080/live/a/x001.ts\n"), std::string::npos) << d.text;
  EXPECT_NE(d.debug.find(" : http://origin:8080/live/a/x001.ts\n"), std::string::npos) << d.debug;
}

// Debug mode must make exactly the same decisions as a normal run: its
// output with the "#AD:" lines taken out is the normal output.
std::string WithoutMarks(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    if (s.compare(i, 4, "#AD:") != 0) out.append(s, i, end - i);
    i = end;
  }
  return out;
}

TEST(CleanIOx, CorpusChunkingAndDebugAgree) {
  std::filesystem::path dir = test::CorpusDir("m3u8");
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  DocumentURL doc{"https", "example.com", "/a/b/index.m3u8"};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".md") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ++files;
    for (const DocumentURL* d : std::vector<const DocumentURL*>{nullptr, &doc}) {
      RunOut whole = Filter(in, {}, d);
      for (size_t chunk : {1, 2, 13, 1000}) {
        EXPECT_EQ(Filter(in, {}, d, chunk).text, whole.text) << entry.path() << " chunk " << chunk;
      }
      RunOut dbg = Filter(in, {Opt([](CleanOptions& o) { o.Debug = true; })}, d);
      EXPECT_EQ(dbg.removed, whole.removed) << entry.path();
      if (in.find("#AD:") == std::string::npos) {
        EXPECT_EQ(WithoutMarks(dbg.text), whole.text) << entry.path();
      }
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
}  // namespace hls::adfilter
