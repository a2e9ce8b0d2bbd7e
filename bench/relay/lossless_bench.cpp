// Lossless playlist rewriting against the codec path, on the 1,000-segment
// VOD playlist of bench/playlist: whole texts with plain and signed relay
// URLs, and the text fed in the 16 KiB pieces the body stage reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "playlist_setup.h"
#include "relay/lossless.h"
#include "relay/playlist.h"
#include "relay/sign.h"

namespace {

using namespace hls;
using bench::MediaText;
using bench::Setup;

const char* Label(int64_t sign) { return sign ? "signed" : "plain"; }

void BM_Codec(benchmark::State& state) {
  const std::string text = MediaText();
  Setup s(state.range(0) != 0);
  for (auto _ : state) {
    auto [out, err] = relay::Parse(text, s.upstream, relay::RelayURIModifier(s.req, s.cfg));
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(Label(state.range(0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Codec)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Lossless(benchmark::State& state) {
  const std::string text = MediaText();
  Setup s(state.range(0) != 0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (relay::RewriteLosslessText(text, s.upstream, relay::RelayURIModifier(s.req, s.cfg), out))
      state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(Label(state.range(0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Lossless)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LosslessPieces(benchmark::State& state) {
  const std::string text = MediaText();
  Setup s(false);
  constexpr size_t kPiece = 16 * 1024;
  std::string out;
  for (auto _ : state) {
    m3u8::LosslessRewriter rw = relay::MakeLosslessRewriter(s.upstream, relay::RelayURIModifier(s.req, s.cfg));
    for (size_t i = 0; i < text.size(); i += kPiece) {
      out.clear();
      (void)rw.Write(std::string_view(text).substr(i, kPiece), out);  // short lines only
      benchmark::DoNotOptimize(out);
    }
    (void)rw.Finish(out);  // the text ends with a line feed
  }
  state.SetLabel("16 KiB pieces");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LosslessPieces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
