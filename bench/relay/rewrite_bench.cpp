// What signed relay URLs cost a playlist rewrite: the 1,000-segment VOD
// playlist of bench/playlist rewritten with plain relay URLs and with signed
// ones, and one signature alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "playlist_setup.h"
#include "relay/playlist.h"
#include "relay/sign.h"

namespace {

using namespace hls;
using bench::MediaText;
using bench::Setup;

void BM_Rewrite(benchmark::State& state) {
  const std::string text = MediaText();
  Setup s(state.range(0) != 0);
  for (auto _ : state) {
    // As the relay asks for it.
    std::optional<relay::RelaySigning> signing = relay::RelaySigningOf(s.req, s.cfg);
    auto [out, err] =
        relay::Parse(text, s.upstream, relay::RelayURIModifier(s.req, s.cfg), {}, signing ? &*signing : nullptr);
    if (err) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) ? "signed" : "plain");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Rewrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SignOne(benchmark::State& state) {
  // The signer is constructed before timing starts, so only the Sign call is measured.
  relay::URLSigner signer("0123456789abcdef0123456789abcdef");
  const std::string url = "http://cdn.example.com/vod/media/720p/segment_00042.ts?sig=0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(url, 4102444800));
}
BENCHMARK(BM_SignOne);

}  // namespace

BENCHMARK_MAIN();
