// Fuzz target for the SRT to WebVTT converter.
// Build (from the project root):
//   mkdir -p build-fuzz && clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc fuzz/subtitles_fuzz.cpp src/subtitles/*.cpp -lgumbo -o build-fuzz/subtitles_fuzz
// Run: build-fuzz/subtitles_fuzz -max_total_time=600 -max_len=8192
//
// Checks, for any input: no crash; the pull Reader (in small and large
// reads) and the push converter (whole, and in chunks) give the same bytes
// and the same error; errors are only the converter's own; the plain-text
// shortcut of cleanTags agrees with the HTML parser wherever it is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <algorithm>

#include "base/io.h"
#include "subtitles/clean_tags.h"
#include "subtitles/converter.h"
#include "subtitles/plain_text.h"
#include "subtitles/reader.h"

namespace {

using namespace hls;
using namespace hls::subtitles;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Result {
  std::string out;
  Error err;
};

Result Push(std::string_view src, size_t chunk) {
  SrtConverter conv;
  Result r;
  for (size_t i = 0; i < src.size() && !r.err; i += chunk) r.err = conv.Feed(src.substr(i, chunk), r.out);
  if (!r.err) r.err = conv.Finish(r.out);
  Check(conv.done());
  return r;
}

// A source that hands out its bytes in pieces of varying size.
class Pieces final : public io::Reader {
 public:
  Pieces(std::string_view s, uint8_t seed) : s_(s), seed_(seed | 1) {}
  io::ReadResult Read(char* p, size_t n) override {
    if (s_.empty()) return {0, io::Eof()};
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    size_t k = std::min({n, s_.size(), static_cast<size_t>(seed_ % 97 + 1)});
    std::copy_n(s_.data(), k, p);
    s_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view s_;
  uint8_t seed_;
};

Result Pull(std::string_view src, size_t readSize, uint8_t seed) {
  Pieces source(src, seed);
  Reader reader(source);
  Result r;
  static char buf[64 * 1024];  // fresh 64 KiB per run would dominate the run time
  readSize = std::min(readSize, sizeof buf);
  for (;;) {
    io::ReadResult rr = reader.Read(buf, readSize);
    r.out.append(buf, rr.n);
    if (rr.err) {
      if (!rr.err.Is(io::Eof())) r.err = rr.err;
      return r;
    }
  }
}

bool KnownError(const Error& e) {
  std::string t = e.Text();
  return t == "Invalid line format" || t == "Invalid time line" || t.starts_with("cleanTags-0: ") ||
         e.Is(ErrBlockTooLong());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::string src(reinterpret_cast<const char*>(data + 1), size - 1);
  // Now and then blow the input up past the block limit.
  if (control == 0xFF && !src.empty())
    while (src.size() < kMaxBlock + 100) src += src;

  Result whole = Push(src, src.size() + 1);
  if (whole.err) Check(KnownError(whole.err));
  else Check(std::string_view(whole.out).starts_with(kWebVttHeader));

  Result chunked = Push(src, (control & 0x3F) + 1);
  Check(chunked.err.Text() == whole.err.Text());
  if (!whole.err) Check(chunked.out == whole.out);

  for (size_t readSize : {static_cast<size_t>(control % 13 + 1), size_t{64 * 1024}}) {
    Result pulled = Pull(src, readSize, control);
    Check(pulled.err.Text() == whole.err.Text());
    if (!whole.err) Check(pulled.out == whole.out);
  }

  // The raw input as cue text: shortcut and parser must agree.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string fast, parsed;
  Error err = cleanTagsParsed(text, parsed);
  Check(!err);
  if (AppendPlainCueText(text, fast)) Check(fast == parsed);
  return 0;
}
