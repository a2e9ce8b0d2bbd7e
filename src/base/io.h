// Minimal synchronous byte streams for pure (non-network) code: decoders,
// filters and converters read from a Reader and write to a Writer. The
// network side adapts its bodies to these or feeds push-style stages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::io {

// The end-of-stream sentinel; compare with err.Is(io::Eof()).
inline const Error& Eof() {
  static const Error eof("end of stream");
  return eof;
}

// A stream that stopped before its framing said it would end.
inline const Error& UnexpectedEof() {
  static const Error e("stream ended early");
  return e;
}

struct ReadResult {
  size_t n = 0;   // bytes placed in the buffer (may be > 0 together with err)
  Error err;      // empty, Eof(), or a read failure
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into p. Returns n == 0 only together with an error
  // (Eof() at the end) unless n was 0.
  virtual ReadResult Read(char* p, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Reads from a borrowed string view.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  ReadResult Read(char* p, size_t n) override {
    if (n == 0) return {};
    if (s_.empty()) return {0, Eof()};
    size_t k = std::min(n, s_.size());
    std::memcpy(p, s_.data(), k);
    s_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view s_;
};

// Appends to a borrowed string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Error Write(std::string_view d) override {
    out_.append(d);
    return {};
  }

 private:
  std::string& out_;
};

// Reads the whole stream into out; returns the first non-EOF error.
inline Error ReadAll(Reader& r, std::string& out, size_t chunk = 64 * 1024) {
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    ReadResult rr = r.Read(out.data() + old, chunk);
    out.resize(old + rr.n);
    if (rr.err) return rr.err.Is(Eof()) ? Error() : rr.err;
  }
}

}  // namespace hls::io
