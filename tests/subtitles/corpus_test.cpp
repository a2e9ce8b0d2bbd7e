// Real-world SRT files, odd encodings and malformed ones included: each
// converts or stops with one of the converter's own errors, and the pull
// and push ways give the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>

#include "convert_util.h"
#include "corpus.h"

namespace hls::subtitles {
namespace {

namespace fs = std::filesystem;

// Runs each .srt file of a corpus directory through the converter and takes one pull with large
// reads as the reference for smaller pulls and pushes. Both tests skip when their files are
// absent. One known file is also checked for its opening bytes and its number of cues.
fs::path CorpusDir() {
  return test::CorpusDir("srt");
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The third error is matched by its prefix alone, so any detail after it is accepted.
bool IsConverterError(const Error& err) {
  std::string t = err.Text();
  return t == "Invalid line format" || t == "Invalid time line" || t.starts_with("cleanTags-0: ");
}

TEST(Corpus, EveryFileConvertsOrStopsCleanly) {
  fs::path dir = CorpusDir();
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".srt") continue;
    ++files;
    std::string src = ReadFile(entry.path());
    std::string name = entry.path().filename().string();
    auto whole = subtest::PullAll(src, 64 * 1024);
    EXPECT_TRUE(whole.out.starts_with("WEBVTT\n\n") || (whole.err && whole.out.empty())) << name;
    if (whole.err) {
      EXPECT_TRUE(IsConverterError(whole.err)) << name << ": " << whole.err.Text();
    }
    // Seven bytes cut through time lines, line ends and multi-byte characters. For the pull this
    // is the size of the caller's reads, for the push the size of each chunk fed.
    for (size_t n : {size_t{7}, size_t{4096}}) {
      auto pulled = subtest::PullAll(src, n);
      auto pushed = subtest::PushAll(src, n);
      EXPECT_EQ(pulled.err.Text(), whole.err.Text()) << name;
      EXPECT_EQ(pushed.err.Text(), whole.err.Text()) << name;
      // After an error only the error texts are compared, because how much output came before it
      // depends on the piece size.
      if (!whole.err) {
        EXPECT_EQ(pulled.out, whole.out) << name;
        EXPECT_EQ(pushed.out, whole.out) << name;
      }
    }
    std::cout << name << ": " << src.size() << " -> " << whole.out.size() << " bytes"
              << (whole.err ? ", " + whole.err.Text() : std::string()) << "\n";
  }
  // A directory that exists but holds no .srt file fails here instead of passing with nothing
  // checked.
  EXPECT_GT(files, 0);
}

TEST(Corpus, KnownFiles) {
  fs::path dir = CorpusDir();
  fs::path longFile = dir / "long-utf8-index-from-zero.srt";
  if (!fs::exists(longFile)) GTEST_SKIP() << "no corpus at " << dir;
  auto c = subtest::PullAll(ReadFile(longFile), 64 * 1024);
  ASSERT_FALSE(c.err) << c.err.Text();
  EXPECT_TRUE(c.out.starts_with("WEBVTT\n\n00:01.000 --> 00:04.000\nDownloaded From www.AllSubs.org\n\n"));
  size_t cues = 0;
  // Stepping p by one moves past the match just found; without it find would return the same place
  // forever.
  for (size_t p = 0; (p = c.out.find(" --> ", p)) != std::string::npos; ++p) ++cues;
  EXPECT_EQ(cues, 1332u);
}

}  // namespace
}  // namespace hls::subtitles
