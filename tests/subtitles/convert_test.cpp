// Whole conversions, each through the pull Reader in several read sizes and
// through the push converter in several chunk sizes: all must agree.
#include <gtest/gtest.h>

#include <string>

#include "convert_util.h"
#include "subtitles/block.h"

namespace hls::subtitles {
namespace {

using subtest::Converted;
using subtest::PullAll;
using subtest::PushAll;

// One-byte reads force converted text to be carried over between calls, while the largest size can
// take a whole short conversion at once.
constexpr size_t kReadSizes[] = {1, 7, 64 * 1024};
// The small sizes split blank lines, CRLF pairs and the " --> " arrow at different places, so a
// separator recognised only within one chunk would show up as a difference.
constexpr size_t kChunkSizes[] = {1, 2, 3, 5, 13, 64 * 1024};

struct Case {
  const char* name;
  std::string src;
  std::string want;  // the whole output, or what precedes the error
  std::string err;   // expected error text, empty for none
};

// Checks every way of driving the conversion. On error, the bytes handed
// out before it must be a prefix of `want`.
void CheckAllWays(const Case& c) {
  // The error text must match however the conversion is driven, but the output must match exactly
  // only on success. How much is handed out before an error depends on the piece size: a large
  // read can meet the bad block before returning the good ones, so even an empty output is a valid
  // prefix.
  auto check = [&](const Converted& got, const std::string& how) {
    EXPECT_EQ(got.err.Text(), c.err) << c.name << " " << how;
    if (c.err.empty())
      EXPECT_EQ(got.out, c.want) << c.name << " " << how;
    else
      EXPECT_TRUE(c.want.starts_with(got.out)) << c.name << " " << how << ": " << got.out;
  };
  for (size_t n : kReadSizes) check(PullAll(c.src, n), "pull " + std::to_string(n));
  // Here the source is slow rather than the caller: it gives 1 or 3 bytes at a time, while each
  // read offers room for 64 KiB.
  for (size_t n : {size_t{1}, size_t{3}}) check(PullAll(c.src, 64 * 1024, n), "source pieces " + std::to_string(n));
  for (size_t n : kChunkSizes) check(PushAll(c.src, n), "push " + std::to_string(n));
}

TEST(Convert, Table) {
  // A block is an index line, a time line and the text, and the index is dropped whatever it
  // holds. After a double blank line the next block starts with an empty line, which is taken as
  // the index. "2" then stands as the time line and fails for being under three bytes, whereas
  // "100" passes and the real time line becomes cue text, with its arrow escaped to "--&gt;".
  const Case cases[] = {
      {"single block", "1\n00:00:01,000 --> 00:00:04,000\nHello\n\n",
       "WEBVTT\n\n00:01.000 --> 00:04.000\nHello\n\n", ""},
      {"hours kept", "7\n01:02:03,400 --> 01:02:05,000\nLate\n\n",
       "WEBVTT\n\n01:02:03.400 --> 01:02:05.000\nLate\n\n", ""},
      {"only zero hours dropped", "1\n00:59:59,999 --> 01:00:00,000\nx\n\n",
       "WEBVTT\n\n59:59.999 --> 01:00:00.000\nx\n\n", ""},
      {"empty source", "", "WEBVTT\n\n", ""},
      {"CRLF blocks",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nOne\r\nline two\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\n\r\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nOne\nline two\n\n00:03.000 --> 00:04.000\nTwo\n\n", ""},
      {"multi-line cue and settings",
       "1\n00:00:01,000 --> 00:00:02,000 X1:100 align:start,x\nA\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000 X1:100 align:start.x\nA\nB\n\n", ""},
      {"double blank line shifts the index into the time line",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n", "Invalid time line"},
      {"double blank line with a long index passes oddly",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n100\n00:00:03,000 --> 00:00:04,000\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n100\n00:00:03,000 --&gt; 00:00:04,000\nB\n\n", ""},
      {"font, i, b, u and voice tags",
       "1\n00:00:01,000 --> 00:00:02,000\n<font color=\"#ff0\">word</font> <i class=\"x\">i</i> <b>b</b> <u>u</u>\n"
       "<v Bob>Hi</v>\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<b>word</b> <i>i</i> <b>b</b> <u>u</u>\n<v bob=\"\">Hi</v>\n\n", ""},
      {"ampersand and apostrophe", "1\n00:00:01,000 --> 00:00:02,000\nTom & Jerry's\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nTom &amp; Jerry&#39;s\n\n", ""},
      {"missing final blank line", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n00:03.000 --> 00:04.000\nB", ""},
      {"final single line feed", "1\n00:00:01,000 --> 00:00:02,000\nA\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n", ""},
      // Cues of nothing but white space keep their blank line, so the next
      // time line does not become part of them.
      {"empty cue", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n\n00:03.000 --> 00:04.000\nB\n\n", ""},
      {"white-space-only cue", "1\n00:00:01,000 --> 00:00:02,000\n \t \n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n\n\n00:03.000 --> 00:04.000\nB\n\n", ""},
      {"white-space-only CRLF cue",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\n  \r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n\r\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n\n\n00:03.000 --> 00:04.000\nB\n\n", ""},
      // A tag left open is closed before the blank line, not in front of
      // the next cue's time line.
      {"unclosed tag", "1\n00:00:01,000 --> 00:00:02,000\n<i>text\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<i>text</i>\n\n00:03.000 --> 00:04.000\nB\n\n", ""},
      {"trailing index and time only", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n", "Invalid line format"},
      {"index and time with a line feed: an empty last cue",
       "1\n00:00:01,000 --> 00:00:02,000\n", "WEBVTT\n\n00:01.000 --> 00:02.000\n", ""},
      {"single line", "garbage", "WEBVTT\n\n", "Invalid line format"},
      {"short time piece", "1\n00:00:01,000 --> 2\nA\n\n", "WEBVTT\n\n", "Invalid time line"},
      {"line without arrow passes", "1\nabc\nA\n\n", "WEBVTT\n\nabc\nA\n\n", ""},
      {"error after good blocks",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\nx\nB\n\n3\n00:00:05,000 --> 00:00:06,000\nC\n\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n", "Invalid time line"},
  };
  for (const Case& c : cases) CheckAllWays(c);
}

TEST(ConvertTime, Table) {
  struct TimeCase {
    std::string in, want;
    bool ok;
  };
  // The line is split at " --> " and each piece needs at least three bytes, so "ab" fails and
  // "abc" passes. One leading "00:" is then removed from a piece: "00:00:01" becomes "00:01", not
  // "01", and "01:02:03,400" keeps its hours.
  const TimeCase cases[] = {
      {"00:00:01,000 --> 00:00:04,000", "00:01.000 --> 00:04.000", true},
      {"01:02:03,400 --> 00:00:04,000", "01:02:03.400 --> 00:04.000", true},
      {"00:01,000 --> 00:02,000", "01,000 --> 02,000", true},  // no hours: the minutes go
      {"00:00:01 --> 00:00:10", "00:01 --> 00:10", true},
      {"abc", "abc", true},
      {"ab", "", false},
      {"00:00:01,000 --> ", "", false},
      {" --> 00:00:01,000", "", false},
      {"a --> b --> ccc", "", false},
      {"aaa --> bbb --> 00:ccc", "aaa --> bbb --> ccc", true},
  };
  for (const TimeCase& c : cases) {
    // The starting text shows that the function appends rather than overwrites, and that a failure
    // leaves no part of the line behind. In "00:00:01,000 --> " the first piece is good, yet
    // nothing of it may remain.
    std::string out = "keep";
    Error err = ConvertTimeToWebVtt(c.in, out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.in;
      std::string want = c.want;
      // Lets a row keep the comma of its input: "01,000 --> 02,000" is compared as "01.000 -->
      // 02.000".
      for (char& ch : want) if (ch == ',') ch = '.';
      EXPECT_EQ(out, "keep" + want) << c.in;
    } else {
      EXPECT_TRUE(err.Is(ErrInvalidTimeLine())) << c.in;
      EXPECT_EQ(out, "keep") << c.in;
    }
  }
}

TEST(Convert, FailedReadDropsItsBlocksAndTheErrorSticks) {
  const std::string src =
      "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\nx\nB\n\n3\n00:00:05,000 --> 00:00:06,000\nC\n\n";
  // One large read meets the bad block: nothing of it is handed out.
  subtest::PieceSource source(src, 1 << 20);
  Reader reader(source);
  char buf[4096];
  io::ReadResult r = reader.Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "Invalid time line");
  // The third block is valid, but the reader must not resume there: once failed, it repeats the
  // same error and hands out no bytes.
  r = reader.Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "Invalid time line");

  SrtConverter conv;
  std::string out = "before";
  EXPECT_EQ(conv.Feed(src, out).Text(), "Invalid time line");
  // The failed call adds nothing at all, neither the header nor the good first block that came
  // before the bad one in the same input.
  EXPECT_EQ(out, "before");
  // An error also counts as done, and later calls to Feed or Finish return that first error
  // without touching the output.
  EXPECT_TRUE(conv.done());
  EXPECT_EQ(conv.Feed("more", out).Text(), "Invalid time line");
  EXPECT_EQ(conv.Finish(out).Text(), "Invalid time line");
  EXPECT_EQ(out, "before");
}

TEST(Convert, ZeroByteReadIsNotTheEnd) {
  subtest::PieceSource source("1\n00:00:01,000 --> 00:00:02,000\nA\n\n", 1 << 20);
  Reader reader(source);
  char buf[64];
  // A read with no room returns no bytes and no error. Were it taken for the end of the stream,
  // the next read would lose the whole conversion.
  io::ReadResult r = reader.Read(buf, 0);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  // The full result is 35 bytes, so one read into the 64-byte buffer can hold it all.
  r = reader.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n");
}

TEST(Convert, PushOutputStartsWithTheFirstFeed) {
  SrtConverter conv;
  std::string out;
  // The chunk ends inside the time line, so no block is complete yet, but the header is written
  // all the same.
  EXPECT_FALSE(conv.Feed("1\n00:00:01,000 --> 00:0", out));
  EXPECT_EQ(out, "WEBVTT\n\n");
  EXPECT_FALSE(conv.Feed("0:02,000\nA\n\n", out));
  EXPECT_EQ(out, "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n");
  // A complete last block does not finish the converter, since more input may follow; only Finish
  // marks the end here.
  EXPECT_FALSE(conv.done());
  EXPECT_FALSE(conv.Finish(out));
  EXPECT_TRUE(conv.done());
  // A second Finish succeeds and appends nothing, so the header and the cue are not repeated.
  EXPECT_FALSE(conv.Finish(out));
  EXPECT_EQ(out, "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n\n");

  // With no Feed before it, Finish has to write the header itself, which makes an empty source a
  // valid file without cues.
  SrtConverter empty;
  std::string only;
  EXPECT_FALSE(empty.Finish(only));
  EXPECT_EQ(only, "WEBVTT\n\n");
}

}  // namespace
}  // namespace hls::subtitles
