#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hls::text {
namespace {

TEST(Quote, EscapesWhatDoesNotReadBack) {
  struct Case {
    // A std::string carries its length, which lets the "nul" row hold a zero byte in the middle.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},              // printable UTF-8 kept
      {"\xE4\xB8\x96\xE7\x95\x8C", "\"\xE4\xB8\x96\xE7\x95\x8C\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // the replacement character itself
      {"bad\xff", "\"bad\\xff\""},                   // invalid byte
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xE4\xB8", "\"\\xe4\\xb8\""},                // cut-off sequence
      {"\xE4\xB8x", "\"\\xe4\\xb8x\""},              // sequence broken by ASCII
      {"\xC2\x85", "\"\\u0085\""},                   // C1 control
      {"\xC2\xA0", "\"\\u00a0\""},                   // no-break space
      {"\xC2\xAD", "\"\\u00ad\""},                   // soft hyphen
      {"\xE2\x80\x8B", "\"\\u200b\""},               // zero-width space
      {"\xE2\x80\xA8", "\"\\u2028\""},               // line separator
      {"\xEF\xBB\xBF", "\"\\ufeff\""},               // byte order mark
      {"\xEE\x80\x80", "\"\\ue000\""},               // private use
      {"\xEF\xBF\xBE", "\"\\ufffe\""},               // noncharacter
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},       // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  std::string out = "x=";
  // Appends after the existing "x=" rather than replacing it.
  AppendQuoted(out, "1");
  EXPECT_EQ(out, "x=\"1\"");
}

// Bad input yields U+FFFD with width 1 and ok false, so a caller can step one byte and go on. For
// E2 82 AC the payload bits give 0x2000 + 0x80 + 0x2C = 0x20AC.
TEST(DecodeRune, WidthAndValidity) {
  struct Case {
    std::string in;
    char32_t r;
    size_t width;
    bool ok;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9z", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},
      {"\xED\xBF\xBF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.r, c.r) << c.in;
    EXPECT_EQ(r.width, c.width) << c.in;
    EXPECT_EQ(r.ok, c.ok) << c.in;
  }
  std::string enc;
  AppendRune(enc, 0x20AC);
  // A surrogate has no valid UTF-8 form, so U+FFFD (EF BF BD) is written in its place.
  AppendRune(enc, 0xD800);
  EXPECT_EQ(enc, "\xE2\x82\xAC\xEF\xBF\xBD");
}

// Comma lists as HTTP writes them: blanks around items, empty items kept
// (callers skip them), no folding of anything but ASCII letters.
TEST(ProtocolText, ListsBlanksAndCase) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> items;
  } cases[] = {
      {"a", {"a"}},
      {" a ,\tb\t", {"a", "b"}},
      {"a,,b,", {"a", "", "b"}},
      {", a", {"", "a"}},
      {"x; q=1 , y", {"x; q=1", "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view rest = c.in; !rest.empty();) got.push_back(NextListItem(rest));
    EXPECT_EQ(got, c.items) << c.in;
  }
  EXPECT_EQ(TrimBlank(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlank("\r\na\n"), "\r\na\n");
  EXPECT_EQ(Lower("GzIP-\xC3\x84Z"), "gzip-\xC3\x84z");
}

}  // namespace
}  // namespace hls::text
