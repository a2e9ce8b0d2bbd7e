/*
 * Checks how SRT input is cut into blocks and what ends the stream. SrtScanner is called directly
 * on small buffers, where a zero advance without a block means that it needs more data or has none
 * left. The other tests drive the whole conversion by pull and by push, and show that an oversized
 * block or a failing source ends the output without an error. The last one checks that reading
 * little output does not draw in the whole source.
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
  // The cut falls after the first "\n\n" or "\r\n\r\n", whichever is complete first. In
  // "a\n\r\n\r\n" the CRLF pair starts at offset 2 and ends at 6, so the advance is 6. Four line
  // feeds give a block of just two, not an empty result.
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
      // The block starts where the data starts and includes its blank line, so its length equals
      // the advance.
      EXPECT_EQ(*r.block, std::string_view(c.data).substr(0, c.advance));
    }
    EXPECT_FALSE(r.err);
  }
}

constexpr std::string_view kHead = "1\n00:00:01,000 --> 00:00:02,000\n";

std::string Block(size_t size) {
  // A valid block of exactly `size` bytes, blank line included.
  std::string b(kHead);
  // The size must be at least 34, the 32 bytes of kHead plus the blank line; a smaller one would
  // wrap the unsigned subtraction into a huge count.
  b.append(size - b.size() - 2, 'x');
  b += "\n\n";
  return b;
}

constexpr std::string_view kNext = "2\n00:00:03,000 --> 00:00:04,000\nnext\n\n";
constexpr std::string_view kNextOut = "00:03.000 --> 00:04.000\nnext\n\n";

TEST(BlockLimit, BlocksUpTo64KiBConvertLongerOnesEndTheStreamQuietly) {
  const std::string fits = Block(kMaxBlock) + std::string(kNext);
  // A valid block on each side of the long one shows that earlier output is kept and that nothing
  // after it is converted.
  const std::string tooLong = std::string(kNext) + Block(kMaxBlock + 1) + std::string(kNext);
  // A last block without a blank line must leave room for one.
  const std::string fitsAtEnd = Block(kMaxBlock).substr(0, kMaxBlock - 2) + "y";
  // fitsAtEnd is kMaxBlock - 1 bytes long. One more byte fills kMaxBlock with no blank line found,
  // and that last block is dropped.
  const std::string tooLongAtEnd = std::string(kNext) + fitsAtEnd + "y";
  const std::string fitsOut = "WEBVTT\n\n00:01.000 --> 00:02.000\n" +
                              std::string(kMaxBlock - kHead.size() - 2, 'x') + "\n\n" + std::string(kNextOut);
  struct Case {
    const std::string* src;
    std::string want;
  };
  const Case cases[] = {
      {&fits, fitsOut},
      {&tooLong, "WEBVTT\n\n" + std::string(kNextOut)},
      {&fitsAtEnd, "WEBVTT\n\n00:01.000 --> 00:02.000\n" + std::string(kMaxBlock - kHead.size() - 2, 'x') + "y"},
      {&tooLongAtEnd, "WEBVTT\n\n" + std::string(kNextOut)},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes build the large block up over many steps, while 1 MiB delivers it in
    // one, and the limit must fall at the same byte.
    for (size_t piece : {size_t{1000}, size_t{1} << 20}) {
      auto pulled = PullAll(*c.src, 4096, piece);
      EXPECT_FALSE(pulled.err);
      EXPECT_EQ(pulled.out, c.want) << "pull, source piece " << piece;
      auto pushed = PushAll(*c.src, piece);
      EXPECT_FALSE(pushed.err);
      EXPECT_EQ(pushed.out, c.want) << "push, chunk " << piece;
    }
  }
}

TEST(BlockLimit, PushStopsAndIgnoresLaterInput) {
  SrtConverter conv;
  std::string out;
  // kMaxBlock bytes without a blank line are enough to stop: the converter is done within this
  // call, without waiting for Finish and without an error.
  EXPECT_FALSE(conv.Feed(std::string(kMaxBlock, 'x'), out));
  EXPECT_TRUE(conv.done());
  EXPECT_FALSE(conv.Feed(kNext, out));
  EXPECT_FALSE(conv.Finish(out));
  EXPECT_EQ(out, "WEBVTT\n\n");
}

TEST(SourceFailure, EndsTheStreamLikeTheEndOfTheSource) {
  const std::string src = std::string(kNext) + "3\n00:00:05,000 --> 00:00:06,000\nlast";
  const std::string want = "WEBVTT\n\n" + std::string(kNextOut) + "00:05.000 --> 00:06.000\nlast";
  for (size_t piece : {size_t{5}, size_t{1} << 20}) {
    // The source delivers all its bytes and then fails instead of ending. The reader hides that
    // failure and still converts the last block, though it has no blank line.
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
  EXPECT_EQ(r.n, sizeof buf);
  // The source would give up to 1 MiB per read, so this bound holds only if the reader itself asks
  // for no more than one block's worth at a time.
  EXPECT_LE(source.consumed(), kMaxBlock);
  // Counts the bytes given to the caller, not those converted and still waiting in the reader.
  EXPECT_EQ(reader.handed_out(), 100);
}

}  // namespace
}  // namespace hls::subtitles
