/*
 * Pins how cue text is cleaned, first through cleanTags on fixed inputs and then through the
 * shortcut AppendPlainCueText. The shortcut returns false for text it will not handle, and
 * cleanTagsParsed is the slower reference for the text it does take. The later tests run both on
 * the same input and compare bytes, first code point by code point and then on random mixtures of
 * tags and text. They also count how often the shortcut was taken, since a shortcut that refused
 * everything would pass the comparison without testing anything.
 */
#include "subtitles/clean_tags.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "subtitles/plain_text.h"

namespace hls::subtitles {
namespace {

// An error is reported without stopping the test, so the caller still compares whatever was
// written and the remaining rows still run.
std::string Clean(std::string_view text) {
  std::string out;
  Error err = cleanTags(text, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(CleanTags, Table) {
  struct Case {
    // std::string rather than a C string, because one row holds an embedded NUL and needs its
    // explicit length of 3.
    std::string in, want;
  };
  // In these rows i, b, u, c, v, lang, ruby and rt keep their names while other elements inside
  // the cue become b. A class suffix belongs to the name, so v.loud turns into b too. Attributes
  // survive on v and lang but are dropped from i and u. Elements the parser inserts count as well:
  // table, tr and td gain a tbody, which gives four nested b.
  const Case cases[] = {
      {"Hello", "Hello"},
      {"", ""},
      {"  \t\nHello ", "Hello "},  // the parser drops leading white space only
      {"<font color=\"#ff0\">word</font>", "<b>word</b>"},
      {"<i class=\"x\">a</i> <B>b</B> <u style=x>c</u>", "<i>a</i> <b>b</b> <u>c</u>"},
      {"<v Bob>Hi</v>", "<v bob=\"\">Hi</v>"},
      {"<v.loud Bob>Hi</v>", "<b>Hi</b>"},
      {"<c>x</c> <C.yellow>y", "<c>x</c> <b>y</b>"},
      {"<lang en>x</lang>", "<lang en=\"\">x</lang>"},
      {"<ruby>漢<rt>kan</rt></ruby>", "<ruby>漢<rt>kan</rt></ruby>"},
      {"<s>x</s><span id=1>y</span>", "<b>x</b><b>y</b>"},
      {"a<br>b", "a<b></b>b"},
      {"<i>text", "<i>text</i>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},  // the parser's repair of misnested tags
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"Don't say \"no\"", "Don&#39;t say &#34;no&#34;"},
      {"2<3,5>1", "2&lt;3,5&gt;1"},
      {"&lt;i&gt; &amp;amp; &eacute;", "&lt;i&gt; &amp;amp; é"},
      {"a\rb\r\nc", "a\nb\nc"},
      // The parser turns CR into LF before anything else, so "&#13;" does not appear.
      {"<v a=\"x&amp;'&quot;<>&#13;\">t</v>", "<v a=\"x&amp;&#39;&#34;&lt;&gt;&#13;\">t</v>"},
      {"x<!-- note -->", "x<!-- note -->"},
      // A comment before any content stays outside the document, so the
      // document's frame is not stripped in front.
      {"<!-- note -->x", "<!-- note --><html><head></head><body>x"},
      {"<body class=top>x", "<html><head></head><body class=\"top\">x"},
      {std::string("a\0b", 3), "ab"},
      {"<!-- a --><!DOCTYPE html PUBLIC \"p\" 's\"'>x", "<!-- a --><!DOCTYPE html PUBLIC \"p\" 's\"'><html><head></head><body>x"},
      {"<svg><v xlink:href=x xmlns:xlink=y xmlns=z>t</v></svg>", "<b><v xlink:href=\"x\" xmlns:xlink=\"y\" xmlns=\"z\">t</v></b>"},
      {"<ruby>a<rp>(</rp><rt>b</rt></ruby>", "<ruby>a<b>(</b><rt>b</rt></ruby>"},
      {"<table><tr><td>a</td></tr></table>b", "<b><b><b><b>a</b></b></b></b>b"},
      {"<pre>\n\nx</pre>", "<b>\nx</b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(CleanTags, DeepNestingIsWrittenWithoutRecursion) {
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "<span>";
  std::string out = Clean(in);
  // Each unclosed span comes out as "<b></b>", 3 + 4 = 7 bytes, so 20000 levels give 140000 bytes.
  // One stack frame per level could overflow the stack here.
  EXPECT_EQ(out.size(), 20000u * 7);
}

// Only the decision to take or refuse a text is checked here; the bytes written for taken text are
// compared with the parser's in the tests below.
TEST(PlainShortcut, TakesCommonCuesOnly) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"plain words", true},
      {"  Don't \"quote\" > me", true},
      {"<i>x</i> <B>y</B> <u>z", true},
      {"<font color=\"#ff0\">x</font>", true},
      {"<FONT color=red face='Arial'><i>x</i></FONT>", true},
      {"é 漢字", true},
      {"<b><i>x</b></i>", false},  // misnested: the parser repairs it
      {"</i>x", false},
      {"a & b", false},
      {"<v Bob>x", false},
      {"<font color=\"x\"size=3>x", false},
      {"a\x01b", false},
      {"a\rb", false},
      {"a\xFF" "b", false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendPlainCueText(c.text, out), c.taken) << ::testing::PrintToString(c.text);
    // A refusal must leave nothing behind, even when the text starts well, as in "a & b".
    // Otherwise a fallback appending to the same string would repeat the start of the cue.
    if (!c.taken) {
      EXPECT_EQ(out, "");
    }
  }
}

// The shortcut must give exactly the parser's bytes wherever it is taken.
void ExpectShortcutMatchesParser(std::string_view text, int& taken) {
  std::string fast, parsed;
  bool shortcut = AppendPlainCueText(text, fast);
  // The parser runs even when the shortcut refuses, so each input also checks that cleanTagsParsed
  // reports no error.
  Error err = cleanTagsParsed(text, parsed);
  // A fatal assertion returns from this helper only; the calling loop goes on to its next text.
  ASSERT_FALSE(err);
  if (!shortcut) return;
  ++taken;
  EXPECT_EQ(fast, parsed) << ::testing::PrintToString(std::string(text));
}

// Encodes one code point in one to four bytes, with shifts binding tighter than the masks and ors.
// U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Nothing rejects surrogates or values past
// U+10FFFF, so callers must pass neither.
std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(PlainShortcut, MatchesTheParserCharacterByCharacter) {
  // Every code point where the parser treats characters specially: ASCII
  // and C1 controls, the noncharacters, the ends of every plane, plus a
  // sample of the rest, each at the start and inside the text.
  std::vector<uint32_t> cps;
  // Starts at 1; NUL is left to the generated cues, which have a piece for it.
  for (uint32_t cp = 1; cp < 0x800; ++cp) cps.push_back(cp);
  for (uint32_t cp = 0xFDC0; cp < 0x10000; ++cp) cps.push_back(cp);
  // Takes four code points on each side of a plane boundary, for example U+FFFC to U+10003, which
  // covers the two noncharacters that end the lower plane.
  for (uint32_t plane = 0x10000; plane <= 0x100000; plane += 0x10000)
    for (uint32_t cp = plane - 4; cp < plane + 4; ++cp) cps.push_back(cp);
  for (uint32_t cp = 0x10FFF0; cp <= 0x10FFFF; ++cp) cps.push_back(cp);
  // The two sampling loops leave out 0xD800 to 0xDFFF, since surrogates have no valid UTF-8 form.
  // They appear below as malformed bytes instead.
  for (uint32_t cp = 0x800; cp < 0xD800; cp += 97) cps.push_back(cp);
  for (uint32_t cp = 0xE000; cp < 0x10FFFF; cp += 4099) cps.push_back(cp);
  int taken = 0;
  for (uint32_t cp : cps) {
    // Both positions matter because leading white space is dropped while the same character after
    // an "x" is kept.
    ExpectShortcutMatchesParser(Utf8(cp) + "x", taken);
    ExpectShortcutMatchesParser("x" + Utf8(cp) + "x", taken);
  }
  // Malformed UTF-8: stray continuation bytes, overlong forms, surrogates,
  // truncated sequences, values past U+10FFFF.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98", "\xFF", "\xC3"}) {
    // A truncated sequence can be cut off by another character or by the end of the text, so each
    // bad string is tried both ways.
    ExpectShortcutMatchesParser(std::string("a") + bad + "b", taken);
    ExpectShortcutMatchesParser(std::string("a") + bad, taken);
  }
  EXPECT_GT(taken, 1000);
}

TEST(PlainShortcut, MatchesTheParserOnGeneratedCues) {
  const std::vector<std::string> pieces = {
      "word", "Hello", " ", "  ", "\n", "\t", "\f", "\r", "\v", "'", "\"", ">", "<", "&", "&amp;", "&lt", "é",
      "漢字", "\xC2\x85", "\xEF\xBF\xBE", "\xFF", std::string(1, '\0'), "\x01", "<i>", "</i>", "<b>", "</b>",
      "<u>", "</u>", "<I>", "</B>", "<U>", "</ i>", "<i >", "<font color=\"red\">", "</font>", "<v Bob>",
      "<br>", "<!--c-->", "<p>", "<table>", "<s>", "</x>", "<", "</", "<i", "i>", "<b/>", "<FONT>", "</Font>",
      "<font  color=#ff0 size='3'  >", "<font face=\"a>b<i>\">", "<font color=\"&amp;\">", "<font x>",
      "<font color=red/>", "<font color=>", "<font color=\"x", "</font >", "<fonts>", "<font\ncolor=red>"};
  // These are positions in pieces, as is the 23 below, which selects "<i>" to "<u>". Inserting a
  // piece earlier in the list means shifting them all, or the texts lose their lean towards input
  // the shortcut takes.
  const size_t kFontPieces[] = {34, 35, 48, 49, 50};  // the plain <font> forms
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int taken = 0;
  for (int n = 0; n < 30000; ++n) {
    std::string text;
    // Gives 0 to 11 pieces, so the empty text is among the cases.
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      // Lean towards the pieces the shortcut handles so it gets exercised.
      size_t i = rng() % 4 ? rng() % 5 + (rng() % 2 ? 0 : 23) : rng() % pieces.size();
      if (rng() % 8 == 0) i = kFontPieces[rng() % std::size(kFontPieces)];
      text += pieces[i];
    }
    ExpectShortcutMatchesParser(text, taken);
  }
  // Guards the mix of pieces: if too few of the 30000 texts took the shortcut, the comparison
  // above would have checked little.
  EXPECT_GT(taken, 5000);
}

}  // namespace
}  // namespace hls::subtitles
