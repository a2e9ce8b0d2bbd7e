// What signed relay URLs cost a playlist rewrite: the 1,000-segment VOD
// playlist of bench/playlist rewritten with plain relay URLs and with signed
// ones, and one signature alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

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

// A request for the playlist through a relay with (or without) a key.
struct Setup {
  relay::ProxyConfig cfg;
  server::Request req;
  net::URL upstream;
  explicit Setup(bool sign) {
    cfg.RoutePrefix = "/zelvo/proxy/";
    (void)net::Parse("http://cdn.example.com/vod/index.m3u8", upstream);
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
  relay::URLSigner signer("0123456789abcdef0123456789abcdef");
  const std::string url = "http://cdn.example.com/vod/media/720p/segment_00042.ts?sig=0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(url, 4102444800));
}
BENCHMARK(BM_SignOne);

}  // namespace

BENCHMARK_MAIN();
