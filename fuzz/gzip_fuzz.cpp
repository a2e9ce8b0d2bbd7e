// gzip decoder fuzz target: any input, split anywhere, gives the same output
// and the same error as the whole input, through both the push decoder and
// the pull reader; and zlib's own compression of the input decodes back to it.
// Build: clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc fuzz/gzip_fuzz.cpp src/net/gzip.cpp -lz -o /tmp/gzip_fuzz
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/gzip.h"

namespace {

const hls::Error& TooMuch() {
  static const hls::Error e("output limit");
  return e;
}

struct Result {
  std::string out;
  std::string err;
};

Result Push(std::string_view in, size_t step) {
  hls::net::GzipDecoder d;
  Result r;
  auto sink = [&](std::string_view c) {
    if (c.size() > hls::net::kGzipChunk) std::abort();
    r.out.append(c);
    return r.out.size() > (1u << 20) ? TooMuch() : hls::Error();
  };
  hls::Error e;
  for (size_t i = 0; i < in.size() && !e; i += step) e = d.Feed(in.substr(i, step), sink);
  if (!e) e = d.Finish();
  r.err = e.Text();
  return r;
}

class Trickle final : public hls::io::Reader {
 public:
  Trickle(std::string_view s, size_t step) : s_(s), step_(step) {}
  hls::io::ReadResult Read(char* p, size_t n) override {
    if (s_.empty()) return {0, hls::io::Eof()};
    size_t k = std::min({n, step_, s_.size()});
    std::memcpy(p, s_.data(), k);
    s_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view s_;
  size_t step_;
};

Result Pull(std::string_view in, size_t step) {
  Trickle src(in, step);
  hls::net::GzipReader g(src);
  Result r;
  hls::Error e = g.Init();
  char buf[777];
  while (!e) {
    hls::io::ReadResult rr = g.Read(buf, sizeof buf);
    if (rr.n == 0 && !rr.err) std::abort();  // a reader must not stall
    r.out.append(buf, rr.n);
    if (rr.err) {
      if (!rr.err.Is(hls::io::Eof())) e = rr.err;
      break;
    }
    if (r.out.size() > (1u << 20)) e = TooMuch();
  }
  r.err = e.Text();
  return r;
}

void Same(const Result& a, const Result& b, const char* what) {
  // Past the output limit the cut point differs; only compare below it.
  if (a.err == "output limit" || b.err == "output limit") return;
  if (a.out != b.out || a.err != b.err) {
    std::fprintf(stderr, "%s: err %s vs %s, out %zu vs %zu bytes\n", what, a.err.c_str(), b.err.c_str(),
                 a.out.size(), b.out.size());
    std::abort();
  }
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Result whole = Push(in, in.size() + 1);
  Same(whole, Push(in, step), "push split");
  Same(whole, Pull(in, step), "pull");

  std::string gz = Gzip(in);
  Result rt = Push(gz, step);
  if (!rt.err.empty() || rt.out != in) {
    std::fprintf(stderr, "round trip failed: %s\n", rt.err.c_str());
    std::abort();
  }
  return 0;
}
