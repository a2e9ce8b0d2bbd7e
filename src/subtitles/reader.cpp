#include "subtitles/reader.h"

#include <algorithm>
#include <cstring>

#include "subtitles/block.h"
#include "subtitles/converter.h"

namespace hls::subtitles {

std::optional<std::string_view> Reader::NextBlock() {
  // A source that keeps returning nothing without an error is given up on,
  // like one that fails.
  int idle = 0;
  for (;;) {
    if (auto block = window_.Next()) return block;
    if (window_.ended()) return std::nullopt;
    size_t room;
    char* p = window_.Room(room);
    io::ReadResult r = src_->Read(p, room);
    window_.Commit(std::min(r.n, room));
    if (r.err || (r.n == 0 && ++idle >= 100)) window_.SetEof();
  }
}

io::ReadResult Reader::Read(char* p, size_t n) {
  if (n == 0) return {};
  if (err_) return {0, err_};
  if (!started_) {
    out_.assign(kWebVttHeader);
    started_ = true;
  }
  while (out_.size() - pos_ < n) {
    std::optional<std::string_view> block = NextBlock();
    if (!block) {
      if (window_.overflowed()) {
        err_ = ErrBlockTooLong();
        out_.clear();
        pos_ = 0;
        return {0, err_};
      }
      break;
    }
    if (pos_ > 0) {  // what is left is shorter than n: cheap to move
      out_.erase(0, pos_);
      pos_ = 0;
    }
    if (Error e = SrtToWebVtt(*block, out_)) {
      err_ = e;
      out_.clear();
      pos_ = 0;
      return {0, e};
    }
  }
  size_t k = std::min(n, out_.size() - pos_);
  std::memcpy(p, out_.data() + pos_, k);
  pos_ += k;
  handed_ += static_cast<int64_t>(k);
  if (pos_ == out_.size()) {
    out_.clear();
    pos_ = 0;
  }
  if (k == 0) return {0, io::Eof()};
  return {k, {}};
}

}  // namespace hls::subtitles
