// Fuzz target for the ad segment filter over random playlists and options.
// Build and run (from the project root, outside the CMake build):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc fuzz/adfilter_fuzz.cpp src/adfilter/*.cpp -o /tmp/adfilter_fuzz && /tmp/adfilter_fuzz -max_total_time=600 /tmp/adfilter_corpus
//
// Checks, besides the sanitizers: reading the input in chunks of any size
// gives the same output as reading it whole, and a debug run (which never
// writes groups early) makes the same decisions as a normal run: its output
// without the "#AD:" lines is the normal output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "adfilter/adfilter.h"

using namespace hls;
using namespace hls::adfilter;

namespace {

class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string_view s, size_t chunk) : s_(s), chunk_(chunk) {}
  io::ReadResult Read(char* p, size_t n) override {
    if (pos_ >= s_.size()) return {0, io::Eof()};
    size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    // Now and then hand out the end of the stream with the last bytes.
    if (pos_ == s_.size() && (chunk_ & 1)) return {k, io::Eof()};
    return {k, {}};
  }

 private:
  std::string_view s_;
  size_t chunk_, pos_ = 0;
};

struct Outcome {
  std::string text;
  int removed = 0;
};

Outcome Filter(std::string_view in, const std::vector<CleanOption>& opts, const DocumentURL* doc, size_t chunk) {
  Outcome o;
  ChunkReader r(in, chunk);
  io::StringWriter w(o.text);
  CleanResult res = CleanIOx(doc, r, w, opts);
  if (res.err) std::abort();
  o.removed = res.removed;
  return o;
}

std::string WithoutMarks(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t nl = s.find('\n', i);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    if (s.compare(i, 4, "#AD:") != 0) out.append(s, i, end - i);
    i = end;
  }
  return out;
}

// Turns bytes into playlist lines made of the pieces that steer the filter,
// so most inputs reach the segment phase and cross group boundaries.
std::string Structured(const uint8_t* d, size_t n) {
  static const char* kNames[] = {"seg", "a", "ad_", "", "x/y/", "../p", "/abs/", "http://h/", "s.ts?u=http://c/",
                                 "./", "720p_"};
  static const char* kExt[] = {".ts", ".m3u8", "", ".", ".aac?x=1", "/"};
  std::string s = (n > 0 && (d[0] & 3) == 0) ? "junk\n#EXTM3U\n" : "#EXTM3U\n";
  const char* nl = (n > 0 && (d[0] & 4)) ? "\r\n" : "\n";
  uint64_t counter = n > 1 ? d[1] : 0;
  for (size_t i = 2; i + 1 < n; i += 2) {
    uint8_t op = d[i], arg = d[i + 1];
    char buf[128];
    switch (op % 12) {
      case 0:
      case 1:
      case 2:
        std::snprintf(buf, sizeof buf, "#EXTINF:%d.%d,t", arg % 40, arg % 7);
        s += buf;
        break;
      case 3:
      case 4:
      case 5: {
        uint64_t num = (arg & 0x80) ? arg % 9 : ++counter;
        if (arg % 23 == 0) num = UINT64_MAX - (arg & 1);
        std::snprintf(buf, sizeof buf, "%s%llu%s", kNames[arg % 11], static_cast<unsigned long long>(num),
                      kExt[(arg >> 4) % 6]);
        s += buf;
        break;
      }
      case 6:
        s += (arg & 1) ? "#EXT-X-DISCONTINUITY" : "#EXT-X-DISCONTINUITY-SEQUENCE:3";
        break;
      case 7:
        s += (arg & 1) ? "#EXT-X-ENDLIST" : "";
        break;
      case 8:
        s += (arg & 1) ? "#EXT-X-STREAM-INF:BANDWIDTH=1" : "#EXT-X-KEY:METHOD=NONE";
        break;
      case 9:
        s += (arg & 1) ? "#EXT-X-MEDIA:TYPE=AUDIO,URI='m.m3u8'" : "#EXT-X-MEDIA:URI=\"\",URI=\"../q.m3u8\"";
        break;
      case 10:
        s += (arg & 1) ? "#EXTINF:inf," : "#EXTINF:-5,";
        break;
      default:
        s += "#AD:x";
        break;
    }
    s += nl;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // Six bytes of settings, then the playlist.
  CleanOptions o;
  o.MinSegs = static_cast<int8_t>(data[0]) % 8;
  o.MaxSegs = data[1] % 24;
  o.MinSecs = data[2] % 40;
  o.MaxSecs = data[3] % 60;
  bool withDoc = data[4] & 1;
  bool withRewrite = data[4] & 2;
  bool structured = data[4] & 4;
  size_t chunk = 1 + data[5] % 97;
  if (data[4] & 8) chunk = 1 + data[5] * 331u;
  data += 6;
  size_t n = size - 6;

  std::string in = structured ? Structured(data, n) : std::string(reinterpret_cast<const char*>(data), n);
  if (in.size() > 3 * 65536 && (n & 1)) in.resize(3 * 65536);

  DocumentURL doc{"https", "cdn.example.com:8443", (n & 2) ? "/live/hd/index.m3u8" : ""};
  std::vector<CleanOption> opts{SetOptions(o)};
  if (withRewrite) opts.push_back(RewriteM3U8URI([](const std::string& u) { return "http://relay/p?u=" + u; }));
  const DocumentURL* d = withDoc ? &doc : nullptr;

  Outcome whole = Filter(in, opts, d, SIZE_MAX);
  Outcome split = Filter(in, opts, d, chunk);
  if (whole.text != split.text || whole.removed != split.removed) {
    std::fprintf(stderr, "chunk %zu changes the output\n", chunk);
    std::abort();
  }
  if (!whole.text.empty() && whole.text.back() != '\n') std::abort();

  std::ostringstream sink;
  std::vector<CleanOption> dbgOpts = opts;
  dbgOpts.push_back([](CleanConfig& c) { c.Debug = true; });
  dbgOpts.push_back(DebugOutput(&sink));
  Outcome dbg = Filter(in, dbgOpts, d, SIZE_MAX);
  if (dbg.removed != whole.removed) std::abort();
  if (in.find("#AD:") == std::string::npos && WithoutMarks(dbg.text) != whole.text) {
    std::fprintf(stderr, "debug run decided differently\n");
    std::abort();
  }
  return 0;
}
