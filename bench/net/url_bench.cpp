// URL work done for every URI of every relayed playlist: parse the
// reference, resolve it against the playlist URL, serialise it and escape
// it into the relay URL.
#include <benchmark/benchmark.h>

#include "net/url.h"

namespace {

using hls::net::URL;

constexpr const char* kPlaylist = "https://cdn.example.com/live/event/1080p/index.m3u8?token=abc123&exp=1700000000";
constexpr const char* kSegment = "../1080p/segment_000123.ts?sig=Zm9vYmFy";

void BM_Parse(benchmark::State& st) {
  URL u;
  for (auto _ : st) {
    benchmark::DoNotOptimize(hls::net::Parse(kPlaylist, u));
    benchmark::DoNotOptimize(u.Path.data());
  }
}
BENCHMARK(BM_Parse);

void BM_String(benchmark::State& st) {
  URL u;
  (void)hls::net::Parse(kPlaylist, u);
  for (auto _ : st) benchmark::DoNotOptimize(u.String());
}
BENCHMARK(BM_String);

void BM_ResolveReference(benchmark::State& st) {
  URL base, ref;
  (void)hls::net::Parse(kPlaylist, base);
  (void)hls::net::Parse(kSegment, ref);
  for (auto _ : st) benchmark::DoNotOptimize(base.ResolveReference(ref));
}
BENCHMARK(BM_ResolveReference);

void BM_QueryEscape(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.assign("http://relay:60999/zelvo/proxy/");
    hls::net::AppendQueryEscape(out, kPlaylist);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QueryEscape);

// The whole per-URI path: parse, resolve, serialise, escape.
void BM_RewriteOneURI(benchmark::State& st) {
  URL base, ref;
  (void)hls::net::Parse(kPlaylist, base);
  std::string out;
  for (auto _ : st) {
    (void)hls::net::Parse(kSegment, ref);
    URL abs = base.ResolveReference(ref);
    out.assign("http://relay:60999/zelvo/proxy/");
    hls::net::AppendQueryEscape(out, abs.String());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RewriteOneURI);

}  // namespace
