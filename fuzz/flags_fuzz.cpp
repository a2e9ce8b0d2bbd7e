// Flag parser fuzz target: any argument list parses or fails with one of the
// stated messages, and never crashes.
// Build: see fuzz/run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t i = 0;
  // Splits the input at NUL bytes. Running up to and including the size keeps a trailing empty
  // argument: "a" followed by NUL gives "a" and "", and empty input gives one empty argument.
  while (i <= in.size()) {
    size_t j = in.find('\0', i);
    // Without a further NUL the rest is the last argument, and `i` then moves past the size, which
    // ends the loop.
    if (j == std::string::npos) j = in.size();
    args.push_back(in.substr(i, j - i));
    i = j + 1;
  }
  int64_t port = 0;
  double secs = 0;
  std::string text;
  bool flag = false;
  hls::flags::FlagSet fs("fuzz");
  fs.IntVar(&port, "port", 60999, "-port 60999");
  fs.Float64Var(&secs, "adFilter.minSecs", 15, "-adFilter.minSecs 15");
  fs.StringVar(&text, "routePrefix", "/zelvo/proxy/", "-routePrefix /");
  fs.BoolVar(&flag, "debug", false, "-debug true");
  hls::Error e = fs.Parse(args);
  // A help request is an accepted result, so its text is not checked against the prefixes.
  if (e && !e.Is(hls::flags::ErrHelp())) {
    std::string t = e.Text();
    static const char* kPrefixes[] = {"flag provided but not defined: -", "invalid value ", "invalid boolean value ",
                                      "bad flag syntax: ", "flag needs an argument: -"};
    bool known = false;
    // rfind from position 0 matches only at the start of the message.
    for (const char* p : kPrefixes) known |= t.rfind(p, 0) == 0;
    if (!known) std::abort();
  }
  (void)fs.Usage();
  return 0;
}
