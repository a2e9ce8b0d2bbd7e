// The lossless rewrite as a body stage: the playlist is rewritten as it
// streams, one source read per call at most.
#include <cstring>

#include "relay/lossless.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

constexpr size_t kChunk = 16 * 1024;

class Lossless final : public Body {
 public:
  Lossless(std::unique_ptr<Body> src, m3u8::LosslessRewriter rw)
      : src_(std::move(src)), rw_(std::move(rw)), in_(new char[kChunk]) {}

  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    for (;;) {
      if (off_ < out_.size()) {
        size_t k = std::min(n, out_.size() - off_);
        std::memcpy(p, out_.data() + off_, k);
        off_ += k;
        if (off_ == out_.size()) {
          out_.clear();
          off_ = 0;
        }
        co_return io::ReadResult{k, Error()};
      }
      if (err_) co_return io::ReadResult{0, err_};
      if (done_) co_return io::ReadResult{0, io::Eof()};
      io::ReadResult r = co_await src_->Read(in_.get(), kChunk);
      if (r.n > 0) {
        if (Error e = rw_.Write(std::string_view(in_.get(), r.n), out_)) {
          err_ = e;
          continue;
        }
      }
      if (r.err) {
        done_ = true;
        if (!r.err.Is(io::Eof())) err_ = r.err;
        else if (Error e = rw_.Finish(out_)) err_ = e;
      }
    }
  }
  bool Ready() const override { return off_ < out_.size() || err_ || done_ || src_->Ready(); }

 private:
  std::unique_ptr<Body> src_;
  m3u8::LosslessRewriter rw_;
  std::unique_ptr<char[]> in_;
  std::string out_;
  size_t off_ = 0;
  bool done_ = false;
  Error err_;
};

}  // namespace

std::unique_ptr<Body> LosslessBody(std::unique_ptr<Body> src, m3u8::LosslessRewriter rewriter) {
  return std::make_unique<Lossless>(std::move(src), std::move(rewriter));
}

}  // namespace hls::relay
