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
// - A comma inside a quoted EXTINF attribute: the title starts after the
//   first comma of the line, so it holds the rest of the quoted value; the
//   encoder writes the attribute again in front of it and the title grows
//   on every pass.
// - A key that first appears after the first segment: the decoder makes it
//   the default key (written in the header), and on reading the output back
//   that header key also applies to the first segment, which then writes
//   its own copy.
const std::map<std::string, std::string> kDrift = {
    {"iptv-indented-extgrp-extvlcopt-odd-names.m3u", "comma inside a quoted EXTINF attribute"},
    {"media-sample-aes-clear-encrypted-switching.m3u8", "first key after the first segment"},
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
      // After the first pass a key drift settles; a title drift keeps going.
    } else {
      EXPECT_EQ(twice, once);
    }
    // Strict mode must not crash either, whatever it decides.
    (void)DecodeWith(text, true);
  }
  EXPECT_GT(files, 0);
}

// The drift rules on small fixtures of their own.
TEST(Drift, CommaInsideQuotedExtinfAttribute) {
  std::string in = "#EXTM3U\n#EXTINF:-1 group-title=\"a,b\",Title\nhttp://s/1\n";
  std::string once = encodeAgain(in);
  EXPECT_NE(once.find("#EXTINF:-1.000 group-title=\"a,b\",b\",Title\n"), std::string::npos) << once;
  std::string twice = encodeAgain(once);
  EXPECT_NE(twice.find("#EXTINF:-1.000 group-title=\"a,b\",b\",b\",Title\n"), std::string::npos) << twice;
}

TEST(Drift, KeyAfterTheFirstSegment) {
  std::string in = "#EXTM3U\n#EXTINF:4,\na\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\nb\n#EXT-X-ENDLIST\n";
  std::string once = encodeAgain(in);
  std::string twice = encodeAgain(once);
  EXPECT_NE(once, twice);
  EXPECT_EQ(encodeAgain(twice), twice);  // settles after one pass
  EXPECT_NE(twice.find("#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4.000,\na\n"),
            std::string::npos);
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
