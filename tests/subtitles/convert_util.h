// Drivers shared by the subtitle tests: the whole conversion through the
// pull Reader and through the push SrtConverter, in chosen piece sizes.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "subtitles/converter.h"
#include "subtitles/reader.h"

namespace hls::subtitles::subtest {

// A source that hands out at most `piece` bytes per read, then optionally
// fails instead of ending.
class PieceSource final : public io::Reader {
 public:
  PieceSource(std::string_view data, size_t piece, Error fail = {})
      : data_(data), piece_(piece), fail_(std::move(fail)) {}
  io::ReadResult Read(char* p, size_t n) override {
    if (n == 0) return {};
    if (data_.empty()) return {0, fail_ ? fail_ : io::Eof()};
    size_t k = std::min({n, piece_, data_.size()});
    std::copy_n(data_.data(), k, p);
    data_.remove_prefix(k);
    consumed_ += k;
    return {k, {}};
  }
  size_t consumed() const { return consumed_; }

 private:
  std::string_view data_;
  size_t piece_;
  Error fail_;
  size_t consumed_ = 0;
};

struct Converted {
  std::string out;
  Error err;
};

// Reads the Reader dry with reads of readSize bytes.
inline Converted PullAll(std::string_view src, size_t readSize, size_t sourcePiece = 1 << 20,
                         Error sourceFail = {}) {
  PieceSource source(src, sourcePiece, sourceFail);
  Reader reader(source);
  Converted c;
  std::vector<char> buf(readSize);
  for (;;) {
    io::ReadResult r = reader.Read(buf.data(), buf.size());
    c.out.append(buf.data(), r.n);
    if (r.err) {
      if (!r.err.Is(io::Eof())) c.err = r.err;
      return c;
    }
  }
}

// Feeds the converter in pieces of `chunk` bytes, then finishes it.
inline Converted PushAll(std::string_view src, size_t chunk) {
  SrtConverter conv;
  Converted c;
  for (size_t i = 0; i < src.size(); i += chunk) {
    if ((c.err = conv.Feed(src.substr(i, chunk), c.out))) return c;
  }
  c.err = conv.Finish(c.out);
  return c;
}

}  // namespace hls::subtitles::subtest
