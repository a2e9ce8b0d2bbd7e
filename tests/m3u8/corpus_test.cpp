// Real-world playlists: every one decodes and encodes, and the encoder's own
// output reads back to the same text, except where a decoding rule makes it
// drift (named below).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "m3u8/decode.h"
#include "corpus.h"

namespace hls::m3u8 {
namespace {

namespace fs = std::filesystem;

fs::path corpusDir() {
  return test::CorpusDir("m3u8");
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string encodeAgain(std::string_view text) {
  auto r = DecodeWith(text, false);
  return r.playlist ? r.playlist->String() : std::string();
}

// Drift rules:
// - A master playlist of nothing but tags the codec does not keep (session
//   data): it comes out as its header and version lines, which read back
//   as a media playlist without segments.
const std::map<std::string, std::string> kDrift = {
    {"master-rfc8216-8.8-session-data-only.m3u8", "a master of tags the codec does not keep"},
};

TEST(Corpus, DecodesEncodesAndReadsBack) {
  fs::path dir = corpusDir();
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".m3u8" && entry.path().extension() != ".m3u") continue;
    SCOPED_TRACE(name);
    ++files;
    std::string text = readFile(entry.path());
    auto r = DecodeWith(text, false);
    if (!r.playlist) {
      // Only texts without any playlist-specific line.
      EXPECT_EQ(r.err.Text(), "Can't detect playlist type");
      continue;
    }
    EXPECT_FALSE(r.err) << r.err.Text();
    std::string once = r.playlist->String();
    ASSERT_FALSE(once.empty());
    std::string twice = encodeAgain(once);
    if (kDrift.count(name)) {
      EXPECT_NE(twice, once) << "expected drift: " << kDrift.at(name);
    } else {
      EXPECT_EQ(twice, once);
    }
    // Strict mode must not crash either, whatever it decides.
    (void)DecodeWith(text, true);
  }
  EXPECT_GT(files, 0);
}

// Playlists that once drifted read back unchanged.
TEST(RoundTrip, FormerDrifts) {
  struct Case {
    const char* in;
    const char* line;  // found in the output of every pass
  } cases[] = {
      // A comma inside a quoted EXTINF attribute is not the title's comma.
      {"#EXTM3U\n#EXTINF:-1 group-title=\"a,b\",Title\nhttp://s/1\n", "#EXTINF:-1.000 group-title=\"a,b\",Title\n"},
      // A key first seen after the first segment applies from there on.
      {"#EXTM3U\n#EXTINF:4,\na\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\nb\n#EXT-X-ENDLIST\n",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\na\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4.000,\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string once = encodeAgain(c.in);
    EXPECT_NE(once.find(c.line), std::string::npos) << once;
    EXPECT_EQ(encodeAgain(once), once);
  }
}

TEST(Drift, MasterOfTagsNotKept) {
  std::string once = encodeAgain("#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"t\",VALUE=\"v\"\n");
  EXPECT_EQ(once, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(DecodeWith(once, false).kind, PlaylistKind::Media);
}

TEST(Drift, BackslashInIPTVAttribute) {
  // Attribute values are written with backslash escapes, which the decoder
  // does not undo.
  std::string in = "#EXTM3U\n#EXTINF:-1 tvg-logo=\"C:\\logo.png\",T\nu\n";
  std::string once = encodeAgain(in);
  EXPECT_NE(once.find("tvg-logo=\"C:\\\\logo.png\""), std::string::npos) << once;
  EXPECT_NE(encodeAgain(once), once);
}

// Things the corpus lacks, which must read back unchanged.
TEST(RoundTrip, OwnFixtures) {
  const char* fixtures[] = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-PROGRAM-DATE-TIME:2020-01-02T03:04:05.123+0100\n#EXTINF:6,\na\n"
      "#EXT-X-PROGRAM-DATE-TIME:2020-01-02T03:04:11-05\n#EXTINF:6,\nb\n",
      "#EXTM3U\n#WV-AUDIO-CHANNELS 2\n#WV-CYPHER-VERSION 1.0\n#WV-VIDEO-RESOLUTION 1280x720\n#EXTINF:1,\na\n",
      "#EXTM3U\n#EXT-X-CUE-OUT:30\n#EXTINF:10,\na\n#EXT-X-CUE-OUT-CONT:ElapsedTime=10,Duration=30,SCTE35=/D\n"
      "#EXTINF:10,\nb\n#EXT-X-CUE-IN\n#EXTINF:10,\nc\n#EXT-X-ENDLIST\n",
      "#EXTM3U\n#EXT-X-DATERANGE:ID=\"x\",START-DATE=\"2020-01-02T03:04:05Z\",PLANNED-DURATION=15,X-COM-A=\"1,2\"\n"
      "#EXTINF:1,\na\n",
      "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n",
  };
  for (const char* f : fixtures) {
    SCOPED_TRACE(f);
    std::string once = encodeAgain(f);
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(encodeAgain(once), once);
  }
}

}  // namespace
}  // namespace hls::m3u8
