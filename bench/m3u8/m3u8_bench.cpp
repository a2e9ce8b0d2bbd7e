// Decode + encode throughput of the playlist codec, with heap allocations
// counted through a global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "m3u8/decode.h"

namespace {
// Constant-initialised, so the counter is ready even when other static objects allocate before
// main.
std::atomic<uint64_t> gAllocs{0};
}

// The counting operator new pairs with free(); GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // Relaxed order is enough, since only the total matters and no other data is published through
  // it.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, while operator new
  // must return a usable pointer for size 0 too. Asking for one byte keeps the two cases apart.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kSegments = 10000;
constexpr int kVariants = 50;

// A VOD media playlist: a key change every 500 segments, a program
// date-time on every segment, CDN-style segment URIs.
std::string mediaText() {
  std::string s =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:1000\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n";
  char line[256];
  for (int i = 0; i < kSegments; ++i) {
    // Gives 20 key tags, at segments 0, 500 and so on up to 9500. Segment 500 names key 1 and has
    // an IV ending in 01f4, the segment number in hex.
    if (i % 500 == 0) {
      std::snprintf(line, sizeof line,
                    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k/%d.key\",IV=0x%032x\n", i / 500,
                    i);
      s += line;
    }
    // Dates advance by a fixed 6 seconds and are not summed from the EXTINF durations. Segment
    // 9999 has sec = 59994, which prints as 2024-03-01T16:39:54.993+01:00, so the list stays
    // within one day.
    int sec = i * 6;
    std::snprintf(line, sizeof line, "#EXT-X-PROGRAM-DATE-TIME:2024-03-%02dT%02d:%02d:%02d.%03d+01:00\n",
                  1 + sec / 86400, (sec / 3600) % 24, (sec / 60) % 60, sec % 60, (i * 7) % 1000);
    s += line;
    std::snprintf(line, sizeof line, "#EXTINF:%s,\nhttps://cdn.example.com/v/1080p/seg_%06d.ts\n",
                  i % 7 == 6 ? "5.005" : "6.006", i);
    s += line;
  }
  s += "#EXT-X-ENDLIST\n";
  return s;
}

std::string masterText() {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  char line[512];
  // Four audio groups, aud0 to aud3, with only the first as default. The variants below pick
  // theirs with `v % 4`, so each AUDIO attribute names a group that exists; variant 49 uses aud1.
  for (int a = 0; a < 4; ++a) {
    std::snprintf(line, sizeof line,
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud%d\",NAME=\"Track %d\",LANGUAGE=\"en\",DEFAULT=%s,"
                  "AUTOSELECT=YES,CHANNELS=\"2\",URI=\"https://cdn.example.com/a/%d/index.m3u8\"\n",
                  a, a, a == 0 ? "YES" : "NO", a);
    s += line;
  }
  for (int v = 0; v < kVariants; ++v) {
    std::snprintf(line, sizeof line,
                  "#EXT-X-STREAM-INF:BANDWIDTH=%d,AVERAGE-BANDWIDTH=%d,CODECS=\"avc1.640028,mp4a.40.2\","
                  "RESOLUTION=1920x1080,FRAME-RATE=29.970,AUDIO=\"aud%d\",CLOSED-CAPTIONS=NONE\n"
                  "https://cdn.example.com/v/%d/index.m3u8?token=abcdef0123456789\n",
                  200000 + v * 100000, 180000 + v * 100000, v % 4, v);
    s += line;
  }
  return s;
}

// Times decoding plus encoding and takes the allocation count as a difference around those two
// calls, so allocations made elsewhere by the same thread are left out. `units` is the number of
// segments or variants in the text and scales the result: 20,000 allocations per pass over 10,000
// segments would show as 2.
void run(benchmark::State& state, const std::string& text, double units) {
  uint64_t allocs = 0;
  size_t outBytes = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    auto r = hls::m3u8::DecodeWith(text, false);
    if (!r.playlist) {
      // SkipWithError does not leave the loop by itself, so the break must follow before the
      // missing playlist is used.
      state.SkipWithError("decode failed");
      break;
    }
    auto& buf = r.playlist->Encode();
    outBytes = buf.Len();
    benchmark::DoNotOptimize(buf.Bytes().data());
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_KB"] = static_cast<double>(text.size()) / 1024;
  state.counters["output_KB"] = static_cast<double>(outBytes) / 1024;
  state.counters["allocs_per_unit"] = static_cast<double>(allocs) / static_cast<double>(state.iterations()) / units;
}

void BM_MediaDecodeEncode(benchmark::State& state) {
  static const std::string text = mediaText();
  run(state, text, kSegments);  // allocations per segment
}
BENCHMARK(BM_MediaDecodeEncode)->Unit(benchmark::kMillisecond);

void BM_MasterDecodeEncode(benchmark::State& state) {
  static const std::string text = masterText();
  run(state, text, kVariants);  // allocations per variant
}
BENCHMARK(BM_MasterDecodeEncode)->Unit(benchmark::kMicrosecond);

// The two halves separately, to see where time goes.
void BM_MediaDecodeOnly(benchmark::State& state) {
  static const std::string text = mediaText();
  for (auto _ : state) {
    // The result goes out of scope at the end of each pass, inside the timed loop, so the figure
    // includes releasing it as well as decoding.
    auto r = hls::m3u8::DecodeWith(text, false);
    benchmark::DoNotOptimize(r.playlist.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MediaDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_MediaEncodeOnly(benchmark::State& state) {
  static const std::string text = mediaText();
  // Decoded once, before the timed loop, and the same playlist object is encoded in each pass. The
  // ResetCache call is timed together with Encode.
  auto p = hls::m3u8::DecodeWith(text, false).Media();
  for (auto _ : state) {
    p->ResetCache();
    benchmark::DoNotOptimize(p->Encode().Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MediaEncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
