/*
 * Checks command-line flag handling: typed flags bound to plain variables, the accepted argument
 * forms, error texts, the usage listing, and the number and boolean conversions. The FlagSet tests
 * build a Fixture, call Parse, then read the bound members, Args for what was left over, or the
 * returned error. An Error is true when something failed, so EXPECT_FALSE around a parse call
 * means success. The ParseValues tests call the converters directly, with no flag set involved.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace hls::flags {
namespace {

// The relay's own kind of flag set: every type, defaults zero and not.
struct Fixture {
  FlagSet fs{"hls-relay"};
  int64_t port = 0, minSegs = 0;
  double minSecs = 0;
  std::string domain, prefix;
  bool debug = false, withHeader = false;
  Fixture() {
    // Declaring a flag stores its default at once: port goes from 0 to 60999 here, before any
    // Parse. The set keeps the member's address, so a Fixture is used where it was built and not
    // copied.
    fs.IntVar(&port, "port", 60999, "-port 60999");
    fs.IntVar(&minSegs, "adFilter.minSegs", 0, "-adFilter.minSegs 4");
    fs.Float64Var(&minSecs, "adFilter.minSecs", 15, "-adFilter.minSecs 15");
    fs.StringVar(&domain, "domain", "", "-domain https://example.com");
    fs.StringVar(&prefix, "routePrefix", "/zelvo/proxy/", "-routePrefix /");
    fs.BoolVar(&debug, "debug", false, "-debug true");
    fs.BoolVar(&withHeader, "withHeader", true, "-withHeader true");
  }
};

TEST(FlagSet, Defaults) {
  Fixture f;
  EXPECT_EQ(f.port, 60999);
  EXPECT_EQ(f.minSecs, 15);
  EXPECT_EQ(f.prefix, "/zelvo/proxy/");
  EXPECT_TRUE(f.withHeader);
  // Parsing an empty list succeeds and still marks the set as parsed.
  EXPECT_FALSE(f.fs.Parse({}));
  EXPECT_TRUE(f.fs.Parsed());
  EXPECT_TRUE(f.fs.Args().empty());
}

TEST(FlagSet, ValueForms) {
  Fixture f;
  // One dash or two mean the same, and a value may follow as the next argument or after "=". A
  // bare boolean becomes true, "-routePrefix=" replaces the default with an empty string, and 0x10
  // is read as hexadecimal, giving 16.
  ASSERT_FALSE(f.fs.Parse({"-port", "8080", "--domain=a,b", "-debug", "-withHeader=false", "-adFilter.minSecs",
                           "12.5", "-routePrefix=", "--adFilter.minSegs=0x10"}));
  EXPECT_EQ(f.port, 8080);
  EXPECT_EQ(f.domain, "a,b");
  EXPECT_TRUE(f.debug);
  EXPECT_FALSE(f.withHeader);
  EXPECT_EQ(f.minSecs, 12.5);
  EXPECT_EQ(f.prefix, "");
  EXPECT_EQ(f.minSegs, 16);
}

TEST(FlagSet, StopsAtNonFlagAndDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool debug;
  } cases[] = {
      {{"-debug", "x", "-port", "1"}, {"x", "-port", "1"}, true},
      {{"--", "-debug"}, {"-debug"}, false},
      {{"-", "-debug"}, {"-", "-debug"}, false},  // a lone dash is an argument
      {{"-debug", "false"}, {"false"}, true},     // booleans take no separate value
      {{"-port", "-5", "y"}, {"y"}, false},       // a value may look like a flag
  };
  // Each row gets a new Fixture, so debug cannot carry over from the row before. Parsing ends at
  // the first plain argument: after "x", "-port 1" stays in Args unparsed. "--" is swallowed while
  // "-" is kept, and "-port" takes "-5" as its value, leaving only "y".
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.debug, c.debug);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-version", "-nosuchflag"}, "flag provided but not defined: -version"},
      {{"-nosuchflag"}, "flag provided but not defined: -nosuchflag"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-adFilter.minSecs=1e400"}, "invalid value \"1e400\" for flag -adFilter.minSecs: value out of range"},
      {{"-adFilter.minSecs=x"}, "invalid value \"x\" for flag -adFilter.minSecs: parse error"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-domain"}, "flag needs an argument: -domain"},
      {{"-port", "1", "-h"}, "flag: help requested"},
  };
  // The first problem ends the parse, so "-version -nosuchflag" reports only -version. Help counts
  // as an error too, even after a valid "-port 1".
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args).Text(), c.err);
  }
  Fixture f;
  // Neither name is declared in the Fixture, so both fall to the built-in help request. The second
  // call also shows that a set can be parsed again after a failure.
  EXPECT_TRUE(f.fs.Parse({"-help"}).Is(ErrHelp()));
  EXPECT_TRUE(f.fs.Parse({"--h"}).Is(ErrHelp()));
}

TEST(FlagSet, OutputOnError) {
  Fixture f;
  std::ostringstream os;
  f.fs.SetOutput(&os);
  EXPECT_TRUE(f.fs.Parse({"-bogus"}));
  // A real mistake prints its message and then the usage; a help request prints the usage alone.
  EXPECT_EQ(os.str(), "flag provided but not defined: -bogus\n" + f.fs.Usage());
  os.str("");
  EXPECT_TRUE(f.fs.Parse({"-h"}));
  EXPECT_EQ(os.str(), f.fs.Usage());
}

TEST(FlagSet, UsageListing) {
  Fixture f;
  // Flags are listed by name, not in order of declaration, so adFilter.minSecs precedes port.
  // Zero, false and empty defaults are left out, string defaults are quoted, and booleans show no
  // type word.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of hls-relay:\n"
            "  -adFilter.minSecs float\n"
            "    \t-adFilter.minSecs 15 (default 15)\n"
            "  -adFilter.minSegs int\n"
            "    \t-adFilter.minSegs 4\n"
            "  -debug\n"
            "    \t-debug true\n"
            "  -domain string\n"
            "    \t-domain https://example.com\n"
            "  -port int\n"
            "    \t-port 60999 (default 60999)\n"
            "  -routePrefix string\n"
            "    \t-routePrefix / (default \"/zelvo/proxy/\")\n"
            "  -withHeader\n"
            "    \t-withHeader true (default true)\n");
}

TEST(ParseValues, Int64) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a success that forgot to store its result would show. A leading 0
    // means octal: 017 is 8 + 7 = 15, and 08 fails because 8 is no octal digit. On failure v is
    // not looked at.
    int64_t v = -1;
    Error e = ParseInt64(c.in, v);
    EXPECT_EQ(e.Text(), c.err) << c.in;
    if (!e) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(ParseValues, Float64) {
  struct Case {
    const char* in;
    double want;
    const char* err;
  } cases[] = {
      {"15", 15, ""},         {"12.5", 12.5, ""},     {".5", 0.5, ""},          {"1.", 1, ""},
      {"-2e3", -2000, ""},    {"0x1p-2", 0.25, ""},   {"1_0.5", 10.5, ""},      {"1e-400", 0, ""},
      {"inf", HUGE_VAL, ""},  {"-Infinity", -HUGE_VAL, ""},
      {"1e400", 0, "value out of range"},
      {"", 0, "parse error"}, {".", 0, "parse error"}, {"1e", 0, "parse error"}, {"0x1", 0, "parse error"},
      {" 1", 0, "parse error"}, {"1f", 0, "parse error"}, {"+nan", 0, "parse error"}, {"nan(1)", 0, "parse error"},
  };
  // A hexadecimal float needs its exponent: 0x1p-2 is 1/4, while 0x1 is an error. Range is treated
  // unevenly: 1e400 is refused, but 1e-400 quietly becomes 0.
  for (const Case& c : cases) {
    double v = -1;
    Error e = ParseFloat64(c.in, v);
    EXPECT_EQ(e.Text(), c.err) << c.in;
    if (!e) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  double v = 0;
  // NaN never equals itself, so it cannot be a row in the table above.
  EXPECT_FALSE(ParseFloat64("NaN", v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(ParseValues, BoolAndFormat) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starting from the opposite value proves that the call stored something.
    bool b = false;
    EXPECT_FALSE(ParseBool(t, b));
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(t, b));
    EXPECT_FALSE(b) << t;
  }
  bool b;
  EXPECT_TRUE(ParseBool("yes", b));
  EXPECT_TRUE(ParseBool("tRUE", b));

  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},         {15, "15"},          {12.5, "12.5"},       {-35, "-35"},
               {0.1, "0.1"},     {100000, "100000"},  {1e6, "1e+06"},       {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}};
  // Plain notation holds from 0.0001 to 100000 in these rows; 0.00001 and 1e6 switch to an
  // exponent of at least two digits. 1234567 keeps all seven digits, where a six-digit format
  // would round it.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace hls::flags
