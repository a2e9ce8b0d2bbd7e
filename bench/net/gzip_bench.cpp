// gunzip throughput of the push decoder on a playlist-like body.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "net/gzip.h"

namespace {

std::string Body() {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  // Grows until the text reaches 4 MiB. The multiplication and modulo scatter the sig values, for
  // example 2944 for segment 13, so the lines are not mere repeats.
  for (int i = 0; s.size() < (4u << 20); ++i)
    s += "#EXTINF:4.000,\nhttps://cdn.example.com/live/seg_" + std::to_string(i) + ".ts?sig=" +
         std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of the zlib
  // ones.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void BM_GzipDecode(benchmark::State& st) {
  const std::string body = Body(), gz = Gzip(body);
  for (auto _ : st) {
    hls::net::GzipDecoder d;
    size_t n = 0;
    // Feeds 16 KiB pieces, as a network read might; substr shortens the last one. Throughput below
    // counts decompressed bytes.
    for (size_t i = 0; i < gz.size(); i += 16384)
      (void)d.Feed(std::string_view(gz).substr(i, 16384), [&](std::string_view c) {
        n += c.size();
        return hls::Error();
      });
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_GzipDecode)->Unit(benchmark::kMillisecond);

}  // namespace
