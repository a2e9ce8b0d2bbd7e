#include "net/cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hls::net {
namespace {

std::string Join(const std::vector<Cookie>& cs) {
  std::string s;
  for (const Cookie& c : cs) {
    if (!s.empty()) s += "|";
    s += c.name + "=" + c.value + (c.quoted ? "(q)" : "");
  }
  return s;
}

TEST(ReadCookies, Table) {
  struct Case {
    std::vector<std::string> lines;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a=1"}, "a=1"},
      {{"a=1; b=2", "SID=x;c=3"}, "a=1|b=2|SID=x|c=3"},  // order kept across lines
      {{"  a=1 ;; ; b=2  "}, "a=1|b=2"},
      {{"a"}, "a="},                        // no '=': empty value
      {{"a="}, "a="},
      {{"a=b=c"}, "a=b=c"},                 // split at the first '='
      {{"a=\"quoted\""}, "a=quoted(q)"},
      {{"a=\"\""}, "a=(q)"},
      {{"a=\""}, ""},                       // a lone quote is invalid
      {{"a=\"x"}, ""},
      {{"a=x y,z"}, "a=x y,z"},             // blanks and commas allowed inside
      {{"a=x\\y; b=1"}, "b=1"},             // backslash spoils the pair only
      {{"a=\x01; b=\x7f; c=ok"}, "c=ok"},
      {{"bad name=1; b@d=2; ok=3"}, "ok=3"},
      {{"=nameless; ok=1"}, "ok=1"},
      {{" name = v "}, "name= v"},          // the name is trimmed, the value keeps its blank
      {{"a=\xc3\xa9"}, ""},                 // non-ASCII values are refused
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(ReadCookies(c.lines)), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
}  // namespace hls::net
