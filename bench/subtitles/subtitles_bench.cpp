// Conversion throughput of a generated 10 MB SRT file with the markup real
// subtitles carry: mostly plain lines, italics, some bold/underline, font
// colours, voices and ampersands that need the HTML parser.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "subtitles/clean_tags.h"
#include "subtitles/converter.h"
#include "subtitles/reader.h"

namespace {

using namespace hls;

// Writes an SRT timestamp, with a comma before the milliseconds: 3723004 becomes 01:02:03,004.
std::string Time(long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

// Share of each kind of cue line, out of 20.
std::string Line(std::mt19937& rng) {
  static const std::vector<std::string> words = {"the", "night", "I", "was", "going", "home", "when", "you",
                                                 "called", "again", "and", "nobody", "answered", "door", "now"};
  std::string text;
  // Three to nine words, since the remainder is 0 to 6.
  int n = 3 + static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[rng() % words.size()];
  }
  // Of the 20 values, five give italics, one each gives bold, underline, an apostrophe line, a
  // font colour and an ampersand, and the other ten give plain text.
  switch (rng() % 20) {
    case 0: case 1: case 2: case 3: case 4:
      return "<i>" + text + "</i>";
    case 5:
      return "<b>" + text + "</b>";
    case 6:
      return "<u>" + text + "</u>";
    case 7:
      return "I don't think it's " + text + "!";
    case 8:
      return "<font color=\"#ffff00\">" + text + "</font>";
    case 9:
      return "Tom & Jerry: " + text;
    default:
      return text + (rng() % 2 ? "." : "?");
  }
}

const std::string& Srt() {
  static const std::string srt = [] {
    // A fixed seed, with raw generator output and no library distribution, gives the same file on
    // each run and platform, so results can be compared.
    std::mt19937 rng(7);
    std::string s;
    long t = 1000;
    // Cues start every 3 seconds and last 2.5, so they never overlap. About one in three has a
    // second line. The size is checked between cues, so the text ends with a whole cue, at or just
    // past 10,000,000 bytes.
    for (int index = 1; s.size() < 10 * 1000 * 1000; ++index) {
      s += std::to_string(index) + "\n" + Time(t) + " --> " + Time(t + 2500) + "\n";
      s += Line(rng);
      if (rng() % 3 == 0) s += "\n" + Line(rng);
      s += "\n\n";
      t += 3000;
    }
    return s;
  }();
  return srt;
}

void BM_PullReader(benchmark::State& state) {
  const std::string& srt = Srt();
  std::vector<char> buf(state.range(0));
  size_t out = 0;
  for (auto _ : state) {
    io::StringReader src(srt);
    subtitles::Reader reader(src);
    // Reset in each pass, so `out_bytes` reports the output of one conversion and not a running
    // sum.
    out = 0;
    for (;;) {
      io::ReadResult r = reader.Read(buf.data(), buf.size());
      // The count is added before the error is looked at, because a read may hand over its last
      // bytes together with the end of the stream.
      out += r.n;
      if (r.err) break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srt.size()));
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_PullReader)->Arg(32 * 1024)->Unit(benchmark::kMillisecond);

void BM_PushConverter(benchmark::State& state) {
  const std::string& srt = Srt();
  const size_t chunk = state.range(0);
  std::string out;
  for (auto _ : state) {
    subtitles::SrtConverter conv;
    for (size_t i = 0; i < srt.size(); i += chunk) {
      // The output is dropped after each chunk. Clearing the string usually keeps its capacity, so
      // later chunks seldom need to allocate.
      out.clear();
      if (conv.Feed(std::string_view(srt).substr(i, chunk), out)) break;
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    (void)conv.Finish(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srt.size()));
}
BENCHMARK(BM_PushConverter)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

// One cue through the HTML parser: the cost the shortcut avoids.
void BM_CleanTagsParsed(benchmark::State& state) {
  // Two lines with one font tag, parsed by a direct call to cleanTagsParsed so that the reader and
  // converter stay out of the measurement.
  const std::string cue = "<font color=\"#ffff00\">I was going home</font>\nwhen you called";
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)subtitles::cleanTagsParsed(cue, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cue.size()));
}
BENCHMARK(BM_CleanTagsParsed);

}  // namespace

BENCHMARK_MAIN();
