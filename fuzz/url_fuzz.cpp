// URL parser fuzz target: no crash on any input, serialisation is stable
// (parse, String, parse again gives the same text), and resolving any
// reference against a playlist URL gives a URL that parses back.
// Build: clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc fuzz/url_fuzz.cpp src/net/url.cpp src/base/text.cpp -o /tmp/url_fuzz
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/url.h"

using hls::net::URL;

static void Check(bool ok, const char* what, std::string_view a, std::string_view b) {
  if (ok) return;
  std::fprintf(stderr, "%s\n  a=%s\n  b=%s\n", what, std::string(a).c_str(), std::string(b).c_str());
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static URL base = [] {
    URL b;
    (void)hls::net::Parse("https://h/a/b/c.m3u8?q=1", b);
    return b;
  }();

  URL u;
  if (!hls::net::Parse(in, u)) {
    std::string s = u.String();
    URL u2;
    hls::Error e = hls::net::Parse(s, u2);
    Check(!e, "serialised URL does not parse", in, s);
    Check(u2.String() == s, "serialisation not stable", s, u2.String());
    (void)u.RequestURI();
    (void)u.Hostname();
    (void)u.Port();

    URL r = base.ResolveReference(u);
    std::string rs = r.String();
    URL r2;
    Check(!hls::net::Parse(rs, r2), "resolved URL does not parse", in, rs);
  }
  (void)hls::net::ParseRequestURI(in, u);
  (void)hls::net::HasScheme(in);

  // A relay URL path carries the text form-escaped; decoding the path gives
  // it back, a space (written '+') coming back as '+'.
  std::string relayPath = "/" + hls::net::QueryEscape(in), want = "/" + std::string(in);
  for (char& c : want)
    if (c == ' ') c = '+';
  URL rp;
  Check(!hls::net::Parse(relayPath, rp) && rp.Path == want, "escaped path does not decode back", in, relayPath);
  (void)hls::net::QueryGet(in, "a");
  (void)hls::text::Quote(in);
  return 0;
}
