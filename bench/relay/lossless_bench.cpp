// Lossless playlist rewriting against the codec path, on the 1,000-segment
// VOD playlist of bench/playlist: whole texts with plain and signed relay
// URLs, and the text fed in the 16 KiB pieces the body stage reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "relay/lossless.h"
#include "relay/playlist.h"
#include "relay/sign.h"

namespace {

using namespace hls;

std::string MediaText() {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  char line[160];
  for (unsigned i = 0; i < 1000; ++i) {
    std::snprintf(line, sizeof line, "#EXTINF:6.006000,\nmedia/720p/segment_%05u.ts?sig=%032x\n", i,
                  unsigned(i * 2654435761u));
    s += line;
  }
  return s + "#EXT-X-ENDLIST\n";
}

struct Setup {
  relay::ProxyConfig cfg;
  server::Request req;
  net::URL upstream;
  explicit Setup(bool sign) {
    cfg.RoutePrefix = "/zelvo/proxy/";
    (void)net::Parse("http://cdn.example.com/vod/index.m3u8", upstream);  // a fixed, valid URL
    req.method = "GET";
    req.host = "relay.example.com";
    req.url.Scheme = "http";
    req.url.Path = cfg.RoutePrefix;
    if (sign) {
      cfg.Signer = std::make_shared<const relay::URLSigner>("0123456789abcdef0123456789abcdef");
      const int64_t expiry = 4102444800;
      req.url.Path += "s=" + cfg.Signer->Sign(relay::SignedText(upstream), expiry) + ",e=" +
                      std::to_string(expiry) + "/";
    }
    req.url.Path += upstream.String();
  }
};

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
