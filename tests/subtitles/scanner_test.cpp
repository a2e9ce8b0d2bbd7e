/*
 * Tests how SRT input is cut into blocks and what the limit on a block's length does to a
 * conversion. The first test calls SrtScanner directly on short texts. The others drive the pull
 * Reader and the push SrtConverter, mostly over the same sources in small and large pieces, since
 * the result must not depend on where the input is split. They also cover a failing source and how
 * far the Reader reads ahead.
 */
#include "subtitles/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "convert_util.h"

namespace hls::subtitles {
namespace {

using subtest::PullAll;
using subtest::PushAll;

TEST(SrtScanner, CutsAtTheFirstBlankLine) {
  struct Case {
    std::string data;
    bool atEof;
    size_t advance;
    bool hasBlock;
  };
  // The advance includes the blank line, so "a\n\nb" gives 3 and leaves "b" for the next call. An
  // advance of 0 without a block asks for more data, or at the end says that nothing is left.
  const Case cases[] = {
      {"a\n\nb", false, 3, true},
      {"a\r\n\r\nb", false, 5, true},
      {"a\r\n\n", false, 4, true},        // "\n\n" inside a CRLF pair
      {"a\n\r\n\r\n", false, 6, true},    // a lone LF then a CRLF blank line
      {"a\r\n\r", false, 0, false},       // maybe the start of "\r\n\r\n"
      {"a\r\n\r", true, 4, true},         // the rest at the end
      {"a\n", false, 0, false},
      {"abc", true, 3, true},
      {"", true, 0, false},
      {"", false, 0, false},
      {"\n\n\n\n", false, 2, true},
      {"a\r\r\n\r\n\r\nb", false, 6, true},
  };
  for (const Case& c : cases) {
    ScanResult r = SrtScanner(c.data, c.atEof);
    EXPECT_EQ(r.advance, c.advance) << ::testing::PrintToString(c.data);
    EXPECT_EQ(r.block.has_value(), c.hasBlock) << ::testing::PrintToString(c.data);
    if (r.block) {
      EXPECT_EQ(*r.block, std::string_view(c.data).substr(0, c.advance));
    }
    EXPECT_FALSE(r.err);
  }
}

constexpr std::string_view kHead = "1\n00:00:01,000 --> 00:00:02,000\n";

std::string Block(size_t size) {
  // A valid block of exactly `size` bytes, blank line included.
  std::string b(kHead);
  b.append(size - b.size() - 2, 'x');
  b += "\n\n";
  return b;
}

constexpr std::string_view kNext = "2\n00:00:03,000 --> 00:00:04,000\nnext\n\n";
constexpr std::string_view kNextOut = "00:03.000 --> 00:04.000\nnext\n\n";

TEST(BlockLimit, BlocksUpTo64KiBConvertLongerOnesFail) {
  const std::string fits = Block(kMaxBlock) + std::string(kNext);
  // The cue in front may come out before the error, the one behind the long block must not.
  const std::string tooLong = std::string(kNext) + Block(kMaxBlock + 1) + std::string(kNext);
  // A last block without a blank line must leave room for one.
  const std::string fitsAtEnd = Block(kMaxBlock).substr(0, kMaxBlock - 2) + "y";
  // fitsAtEnd is kMaxBlock - 1 bytes, so one more "y" makes a last block of exactly kMaxBlock.
  // That is refused without a blank line, though a block of the same length that ends in one
  // passes.
  const std::string tooLongAtEnd = std::string(kNext) + fitsAtEnd + "y";
  // One line far over the limit, as a hostile origin sends it.
  const std::string oneLine = std::string(kNext) + std::string(kHead) + std::string(4 * kMaxBlock, 'x');
  // The index line is dropped and the times are rewritten, but the text keeps the same count of
  // 'x' that Block put in.
  const std::string fitsOut = "WEBVTT\n\n00:01.000 --> 00:02.000\n" +
                              std::string(kMaxBlock - kHead.size() - 2, 'x') + "\n\n" + std::string(kNextOut);
  struct Case {
    const std::string* src;
    std::string want;  // the whole output, or what may come before the error
    bool fails;
  };
  const Case cases[] = {
      {&fits, fitsOut, false},
      {&tooLong, "WEBVTT\n\n" + std::string(kNextOut), true},
      {&fitsAtEnd, "WEBVTT\n\n00:01.000 --> 00:02.000\n" + std::string(kMaxBlock - kHead.size() - 2, 'x') + "y",
       false},
      {&tooLongAtEnd, "WEBVTT\n\n" + std::string(kNextOut), true},
      {&oneLine, "WEBVTT\n\n" + std::string(kNextOut), true},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes spread a long block over many reads, while 1 MiB holds any of these
    // sources whole.
    for (size_t piece : {size_t{1000}, size_t{1} << 20}) {
      // Pulled in small reads, the earlier cue has gone out before the
      // failing read; pushed, nothing of the failing call comes out.
      auto pulled = PullAll(*c.src, 16, piece);
      auto pushed = PushAll(*c.src, piece);
      if (c.fails) {
        EXPECT_TRUE(pulled.err.Is(ErrBlockTooLong())) << "pull, source piece " << piece << ": " << pulled.err.Text();
        EXPECT_TRUE(pushed.err.Is(ErrBlockTooLong())) << "push, chunk " << piece << ": " << pushed.err.Text();
        // Only a prefix is asked for, as the amount written before the failure varies with the
        // piece size.
        EXPECT_TRUE(std::string_view(c.want).starts_with(pulled.out)) << "pull, source piece " << piece;
        EXPECT_TRUE(std::string_view(c.want).starts_with(pushed.out)) << "push, chunk " << piece;
      } else {
        EXPECT_FALSE(pulled.err) << pulled.err.Text();
        EXPECT_EQ(pulled.out, c.want) << "pull, source piece " << piece;
        EXPECT_FALSE(pushed.err) << pushed.err.Text();
        EXPECT_EQ(pushed.out, c.want) << "push, chunk " << piece;
      }
    }
  }
}

TEST(BlockLimit, PushFailsAndKeepsFailing) {
  SrtConverter conv;
  std::string out;
  // With kMaxBlock bytes held and no blank line among them the block can no longer fit, so Feed
  // fails at once instead of buffering more.
  EXPECT_TRUE(conv.Feed(std::string(kMaxBlock, 'x'), out).Is(ErrBlockTooLong()));
  EXPECT_TRUE(conv.done());
  // The error sticks: even a valid block is refused afterwards and adds nothing to the output.
  EXPECT_TRUE(conv.Feed(kNext, out).Is(ErrBlockTooLong()));
  EXPECT_TRUE(conv.Finish(out).Is(ErrBlockTooLong()));
  EXPECT_EQ(out, "");
}

// The source's own error never reaches the caller. The unfinished last cue is converted as it
// would be at a normal end, and its output has no blank line because the input had none.
TEST(SourceFailure, EndsTheStreamLikeTheEndOfTheSource) {
  const std::string src = std::string(kNext) + "3\n00:00:05,000 --> 00:00:06,000\nlast";
  const std::string want = "WEBVTT\n\n" + std::string(kNextOut) + "00:05.000 --> 00:06.000\nlast";
  for (size_t piece : {size_t{5}, size_t{1} << 20}) {
    auto c = PullAll(src, 64, piece, Error("connection reset"));
    EXPECT_FALSE(c.err) << c.err.Text();
    EXPECT_EQ(c.out, want);
  }
}

TEST(Reader, ConvertsOnlyAsFastAsItIsRead) {
  std::string src;
  while (src.size() < 4 * kMaxBlock) src += kNext;
  subtest::PieceSource source(src, 1 << 20);
  Reader reader(source);
  char buf[100];
  io::ReadResult r = reader.Read(buf, sizeof buf);
  // The header is 8 bytes and each cue 30, so filling 100 bytes takes four cues: one Read joins
  // the output of several blocks.
  EXPECT_EQ(r.n, sizeof buf);
  // The source would give up to 1 MiB at once and holds at least four times kMaxBlock, so only the
  // Reader's own request size keeps this bound.
  EXPECT_LE(source.consumed(), kMaxBlock);
  EXPECT_EQ(reader.handed_out(), 100);
}

}  // namespace
}  // namespace hls::subtitles
