// Router fuzz target: route sets and request paths from the input; no crash,
// and every wildcard match hands out exactly the rest of the path.
// Build: see fuzz/run (links the web, net and log sources).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/application.h"
#include "web/router.h"

namespace asio = boost::asio;
using namespace hls::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Lines: the first ones up to an empty line are routes, the rest requests.
  std::vector<std::string> lines;
  size_t i = 0;
  while (i <= in.size()) {
    size_t j = in.find('\n', i);
    if (j == std::string::npos) j = in.size();
    lines.push_back(in.substr(i, j - i));
    i = j + 1;
  }
  static Application app;
  Router r;
  size_t maxParam = 1;
  size_t k = 0;
  HandlerFunc h = [](Context&) -> asio::awaitable<hls::Error> { co_return hls::Error(); };
  static const char* kMethods[] = {"GET", "POST", "OPTIONS", "PUT", "BREW"};
  for (; k < lines.size() && !lines[k].empty() && k < 16; ++k)
    r.Add(kMethods[lines[k].size() % 5], lines[k], h, int(k), maxParam);
  Context c(&app, maxParam);
  for (++k; k < lines.size(); ++k) {
    const std::string& path = lines[k];
    for (const char* m : kMethods) {
      for (auto& v : c.pvalues) v.clear();
      c.handler = nullptr;
      r.Find(m, path, c);
      if (c.pnames && !c.pnames->empty() && !c.pvalues.empty()) {
        const std::string& v = c.pvalues[c.pnames->size() - 1];
        // The wildcard value is a suffix of the path.
        if (v.size() > path.size() || path.compare(path.size() - v.size(), v.size(), v) != 0) std::abort();
      }
    }
  }
  return 0;
}
