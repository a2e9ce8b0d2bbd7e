// Filter throughput on one core over a spliced 10,000-segment playlist, and
// the resident memory of a 100 MB playlist streamed through the filter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "adfilter/adfilter.h"

namespace {

using namespace hls;
using namespace hls::adfilter;

// Content in groups of `contentSegs` numbered segments with a 5-segment ad
// spliced between groups, until `segments` segments are written.
std::string SplicedPlaylist(int segments, int contentSegs, bool crlf) {
  const char* nl = crlf ? "\r\n" : "\n";
  std::string s = std::string("#EXTM3U") + nl + "#EXT-X-VERSION:3" + nl + "#EXT-X-TARGETDURATION:10" + nl +
                  "#EXT-X-MEDIA-SEQUENCE:0" + nl + "#EXT-X-PLAYLIST-TYPE:VOD" + nl;
  char line[160];
  int seg = 0, written = 0, ad = 0;
  // A round writes one content group and one 5-segment ad. With 10,000 and 60, 153 rounds of 65
  // reach 9,945, then 55 content segments finish the list, leaving 153 ads or 765 ad segments.
  // With 25 per group there are 333 ads.
  while (written < segments) {
    for (int i = 0; i < contentSegs && written < segments; ++i, ++written) {
      // `seg` is not reset between groups, so the content numbering runs on across each ad, while
      // ad names restart at 0 under a new creative number.
      std::snprintf(line, sizeof line, "#EXTINF:10.010,%shttps://cdn.example.com/vod/1080p/segment_%06d.ts%s", nl, ++seg, nl);
      s += line;
    }
    // An ad is left out if it would reach or pass the total, so the playlist ends in content.
    // Other arguments may therefore give up to five segments fewer than asked for.
    if (written + 5 >= segments) break;
    s += std::string("#EXT-X-DISCONTINUITY") + nl;
    for (int i = 0; i < 5; ++i, ++written) {
      std::snprintf(line, sizeof line, "#EXTINF:6.006,%shttps://ads.example.net/creative/%d/seg_%d.ts%s", nl, ad, i, nl);
      s += line;
    }
    ++ad;
    s += std::string("#EXT-X-DISCONTINUITY") + nl;
  }
  s += std::string("#EXT-X-ENDLIST") + nl;
  return s;
}

// Drops the output but reports success, so the filter runs to the end without any cost for storing
// text. The byte count gives the benchmark a result to keep alive.
class NullWriter final : public io::Writer {
 public:
  Error Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  size_t bytes = 0;
};

// The reader is used up by a pass, so each iteration builds a new reader and writer over the same
// text. `removed` is overwritten, not summed, and so reports the count for one pass. Throughput is
// measured on input bytes, whatever the filter drops.
void RunFilter(benchmark::State& state, const std::string& in, const DocumentURL* doc) {
  int removed = 0;
  for (auto _ : state) {
    io::StringReader r(in);
    NullWriter w;
    removed = CleanIOx(doc, r, w, {}).removed;
    benchmark::DoNotOptimize(w.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["input_KiB"] = static_cast<double>(in.size()) / 1024;
  state.counters["removed"] = removed;
}

void BM_Spliced10k(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while it looks for a
  // suitable iteration count; the text is then built once.
  static const std::string in = SplicedPlaylist(10000, 60, false);
  RunFilter(state, in, nullptr);
}
BENCHMARK(BM_Spliced10k);

void BM_Spliced10kCRLF(benchmark::State& state) {
  static const std::string in = SplicedPlaylist(10000, 60, true);
  RunFilter(state, in, nullptr);
}
BENCHMARK(BM_Spliced10kCRLF);

// Every ad group held and dropped: short content groups, many decisions.
void BM_Spliced10kDense(benchmark::State& state) {
  static const std::string in = SplicedPlaylist(10000, 25, false);
  RunFilter(state, in, nullptr);
}
BENCHMARK(BM_Spliced10kDense);

// Relative segment names resolved against the playlist's URL.
void BM_Spliced10kDocumentURL(benchmark::State& state) {
  static const std::string in = [] {
    std::string s = SplicedPlaylist(10000, 60, false), out;
    // Make the URIs relative so every one is resolved.
    const std::string host = "https://cdn.example.com/vod/1080p/";
    // Works line by line: a line that starts with the 34-character prefix is copied without it,
    // others are copied whole, so ad URIs on their own host stay absolute. Each line must end in a
    // newline, which SplicedPlaylist ensures, because `nl + 1` is where the next line starts.
    for (size_t i = 0; i < s.size();) {
      size_t at = s.compare(i, host.size(), host) == 0 ? host.size() : 0;
      size_t nl = s.find('\n', i);
      out.append(s, i + at, nl + 1 - i - at);
      i = nl + 1;
    }
    return out;
  }();
  static const DocumentURL doc{"https", "cdn.example.com", "/vod/1080p/index.m3u8"};
  RunFilter(state, in, &doc);
}
BENCHMARK(BM_Spliced10kDocumentURL);

// A 100 MB playlist generated while it is read: throughput and peak RSS.
class Generator final : public io::Reader {
 public:
  explicit Generator(size_t total) : total_(total) { pending_ = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n"; }
  io::ReadResult Read(char* p, size_t n) override {
    if (pos_ == pending_.size()) {
      // The total is checked only between blocks, so the stream never stops in the middle of a
      // line. It can overshoot by less than one block, which is why the caller adds up produced()
      // and not the requested size.
      if (produced_ >= total_) return {0, io::Eof()};
      pending_ = SplicedBlock();
      pos_ = 0;
    }
    size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(p, pending_.data() + pos_, k);
    pos_ += k;
    produced_ += k;
    return {k, {}};
  }
  size_t produced() const { return produced_; }

 private:
  // One block is 60 content segments and a 5-segment ad between discontinuity tags, 3,887 bytes in
  // all. `seg_` lives in the object, so content numbers keep rising from block to block, and
  // memory holds one block at a time, not the whole playlist.
  std::string SplicedBlock() {
    std::string s;
    char line[128];
    for (int i = 0; i < 60; ++i) {
      int len = std::snprintf(line, sizeof line, "#EXTINF:10.010,\nhttps://cdn.example.com/vod/seg_%08d.ts\n", ++seg_);
      s.append(line, static_cast<size_t>(len));
    }
    s += "#EXT-X-DISCONTINUITY\n";
    for (int i = 0; i < 5; ++i) {
      int len = std::snprintf(line, sizeof line, "#EXTINF:6.006,\nhttps://ads.example.net/c/ad_%d.ts\n", i);
      s.append(line, static_cast<size_t>(len));
    }
    s += "#EXT-X-DISCONTINUITY\n";
    return s;
  }
  size_t total_;
  std::string pending_;
  size_t pos_ = 0, produced_ = 0;
  int seg_ = 0;
};

void BM_Stream100MB(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is the peak of the whole process and never falls. The growth counter therefore shows
  // only what this run adds above the peak of earlier benchmarks, and can be 0 if one of them used
  // more.
  long before = u.ru_maxrss;
  size_t bytes = 0;
  for (auto _ : state) {
    Generator g(100u << 20);
    NullWriter w;
    CleanIOx(nullptr, g, w, {});
    bytes += g.produced();
  }
  getrusage(RUSAGE_SELF, &u);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_rss_KiB"] = static_cast<double>(u.ru_maxrss);
  state.counters["rss_growth_KiB"] = static_cast<double>(u.ru_maxrss - before);
}
BENCHMARK(BM_Stream100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
