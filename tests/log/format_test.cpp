/*
 * Checks how values become log text, either joined by Sprint or placed by the verbs of Sprintf.
 * Small local types stand for the ways a value can supply its text: a String method, a stream
 * operator, a method that throws, or a bare enum. Wrong formats and failing values must show up
 * inside the result rather than as exceptions, and a closing test feeds Sprintf random formats to
 * confirm this.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "log/level.h"

namespace hls::log {
namespace {

// Has no stream operator, so its text can come only from String().
struct Point {
  int x, y;
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

// The opposite case: no String(), so the text comes from the operator below, which
// argument-dependent lookup finds because it shares the namespace of the type.
struct Streamed {
  int v;
};
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "S" << s.v; }

// Its exception must be caught during formatting and its message placed in the output, so that one
// bad value can't break the caller that logs it.
struct Throwing {
  std::string String() const { throw std::runtime_error("no text"); }
};

// With neither a String() nor a stream operator it prints as its number. The uint8_t base matters:
// Green must come out as "2", not as the character with code 2.
enum class Color : uint8_t { Red = 1, Green = 2 };

// For "a", 1, 2, "b" just the pair 1 and 2 gets a blank, giving "a1 2b". An Error counts as a
// non-text here, hence "boom 1".
TEST(Sprint, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2, 3), "1 2 3");
  EXPECT_EQ(Sprint("x", std::string("y"), std::string_view("z")), "xyz");
  EXPECT_EQ(Sprint("n=", 5, "!"), "n=5!");
  EXPECT_EQ(Sprint(Error("boom"), 1), "boom 1");
  EXPECT_EQ(Sprint("fail: ", Error("boom")), "fail: boom");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("v=", Throwing{}), "v={text failed: no text}");
  EXPECT_EQ(Sprintf("[%s]", Throwing{}), "[{text failed: no text}]");
}

TEST(Sprint, DefaultTextForms) {
  EXPECT_EQ(Sprint(true, false), "true false");
  EXPECT_EQ(Sprint(-42), "-42");
  EXPECT_EQ(Sprint(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprint('c'), "c");
  // A uint8_t is treated as a number, although char, just above, prints as a character.
  EXPECT_EQ(Sprint(uint8_t{7}), "7");
  EXPECT_EQ(Sprint(Error()), "(no error)");
  EXPECT_EQ(Sprint(Error::Wrap("read", Error("end of stream"))), "read: end of stream");
  EXPECT_EQ(Sprint(std::runtime_error("bad thing")), "bad thing");
  EXPECT_EQ(Sprint(Point{1, 2}), "(1,2)");
  EXPECT_EQ(Sprint(Streamed{3}), "S3");
  EXPECT_EQ(Sprint(Color::Green), "2");
  EXPECT_EQ(Sprint(LevelWarn), "Warn");
  EXPECT_EQ(Sprint(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprint(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprint(nullptr), "(null)");
  EXPECT_EQ(Sprint(static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(Sprint(static_cast<int*>(nullptr)), "(null)");
  int x = 0;
  // The address differs between runs, so the check stops at its prefix.
  EXPECT_EQ(Sprint(&x).substr(0, 2), "0x");
}

// Infinity carries its sign even when positive, and NaN has none.
TEST(Sprint, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},        {0.1, "0.1"},        {100000, "100000"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"},
      {0, "0"},            {3, "3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprint(c.v), c.want) << c.want;
  // A float has to be shortened at its own precision. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Sprint(0.1f), "0.1");
}

TEST(Sprintf, Verbs) {
  struct Case {
    // The rows store finished results because the calls differ in the number and types of their
    // arguments.
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%v [%s]", Error("response already committed"), "/x"), "response already committed [/x]"},
      {Sprintf("%d items", 12), "12 items"},
      {Sprintf("%s", std::string("text")), "text"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%q", Error("x y")), "\"x y\""},
      {Sprintf("%T %T %T", 1, std::string("s"), "lit"), "int std::string const char*"},
      {Sprintf("%T", Error()), "hls::Error"},
      {Sprintf("%T", 1.5), "double"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s", 'z'), "z"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%d %d %v", uint64_t{7}, 'A', -1.5), "7 65 -1.5"},
      {Sprintf("%q", "caf\xC3\xA9\xff"), "\"caf\xC3\xA9\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Misuse is marked in braces at the spot where it occurs: a wrong verb shows verb, type and value,
// a missing argument shows its verb, and surplus arguments follow at the end.
TEST(Sprintf, MisuseIsShownNotThrown) {
  EXPECT_EQ(Sprintf("%d", "hi"), "{%d of const char*: hi}");
  EXPECT_EQ(Sprintf("%s", 5), "{%s of int: 5}");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 {%d: no argument}");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1{unused: const char* x}");
  EXPECT_EQ(Sprintf("50%", 1), "50{% without verb}{unused: int 1}");
  EXPECT_EQ(Sprintf("%z", 1), "{%z of int: 1}");
  EXPECT_EQ(Sprintf("%d", true), "{%d of bool: true}");
  EXPECT_EQ(Sprintf("%q", 65), "{%q of int: 65}");
  // No flags or widths: the character after "%" is the verb.
  EXPECT_EQ(Sprintf("%5d", 1), "{%5 of int: 1}d");
  // The verb is a whole UTF-8 character, so both bytes of C3 A9 stay together in the message.
  EXPECT_EQ(Sprintf("%\xC3\xA9", 1), "{%\xC3\xA9 of int: 1}");
  EXPECT_EQ(Sprintf("%d", nullptr), "{%d of (null)}");
  // Without arguments nothing is consumed; a lone "%" still shows as misuse
  // here (Logf keeps such a format unchanged instead).
  EXPECT_EQ(Sprintf("done 100%"), "done 100{% without verb}");
}

TEST(Sprintf, ErrorCodesShowTheirMessage) {
  // The message wording belongs to the standard library, so the expected text is built from the
  // same code.
  auto ec = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(Sprintf("read: %v", ec), "read: " + ec.message());
}

// Arbitrary formats over a mix of arguments: never a crash, never a hang,
// and every literal byte outside directives survives.
TEST(Sprintf, ArbitraryFormatsAreSafe) {
  // A fixed seed gives the same formats on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The repeated "%" makes directives frequent. The literal is split before "abc" because those
  // letters are hexadecimal digits and would otherwise be read as part of the \xa9 escape.
  const std::string alphabet = "%%%%%-+# 0123456789.*vsdqTxXobcUtfFeEgGpz[]\n\xff\xc3\xa9" "abc";
  Error err("e");
  int x = 7;
  for (int round = 0; round < 20000; ++round) {
    std::string f;
    // Lengths run from 0 to 23, so the empty format is covered too.
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) f += alphabet[rng() % alphabet.size()];
    std::string out = Sprintf(f, 42, -1.5, "str", err, 'c', true, &x, std::string("s2"), uint64_t{1} << 63, 2.5f);
    // A generous ceiling: output from so short a format gets near it only if something runs away,
    // such as digits being read as a width.
    EXPECT_LT(out.size(), 2000000u) << f;
    std::string bare = Sprintf(f);
    // With no "%" there is nothing to interpret, so the format must come back byte for byte.
    if (f.find('%') == std::string::npos) {
      EXPECT_EQ(bare, f);
    }
  }
}

}  // namespace
}  // namespace hls::log
