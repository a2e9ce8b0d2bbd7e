// The lossless rewrite as a body stage: the playlist is rewritten as it
// streams, one source read per call at most.
#include <cstring>

#include "relay/lossless.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Text goes from src_ through rw_ into out_, and from there to the caller; off_ marks how much of
// out_ has been handed on. src_ is read only once out_ is drained, so out_ holds at most what one
// read and Finish produce.
class Lossless final : public Body {
 public:
  Lossless(std::unique_ptr<Body> src, m3u8::LosslessRewriter rw, LosslessKeep keep)
      : src_(std::move(src)), rw_(std::move(rw)), keep_(std::move(keep)), in_(new char[kChunk]) {}

  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    for (;;) {
      if (off_ < out_.size()) {
        // With 10000 bytes waiting and n at 4096, three calls return 4096, 4096 and 1808.
        size_t k = std::min(n, out_.size() - off_);
        std::memcpy(p, out_.data() + off_, k);
        off_ += k;
        if (off_ == out_.size()) {
          out_.clear();
          off_ = 0;
        }
        co_return io::ReadResult{k, Error()};
      }
      // Tested after out_ is drained, so text rewritten before a failure still reaches the caller
      // ahead of the error.
      if (err_) co_return io::ReadResult{0, err_};
      if (done_) co_return io::ReadResult{0, io::Eof()};
      io::ReadResult r = co_await src_->Read(in_.get(), kChunk);
      const size_t mark = out_.size();
      if (r.n > 0) {
        std::string_view chunk(in_.get(), r.n);
        if (Error e = rw_.Write(chunk, out_)) {
          err_ = e;
          keep_ = nullptr;
          continue;
        }
        Record(keptIn_, chunk);
      }
      // A read may bring bytes and an error together, so the bytes are rewritten first; Finish
      // runs only at a regular end.
      if (r.err) {
        done_ = true;
        if (!r.err.Is(io::Eof())) err_ = r.err;
        else if (Error e = rw_.Finish(out_)) err_ = e;
      }
      Record(keptOut_, std::string_view(out_).substr(mark));
      if (done_ && !err_ && keep_) keep_(std::move(keptIn_), std::move(keptOut_));
    }
  }
  bool Ready() const override { return off_ < out_.size() || err_ || done_ || src_->Ready(); }

 private:
  // Once either text would pass the limit both are freed, and the null keep_ stops later recording
  // and the final call.
  void Record(std::string& kept, std::string_view more) {
    if (!keep_) return;
    if (kept.size() + more.size() > kMaxPlaylistBytes) {
      keep_ = nullptr;
      keptIn_ = std::string();
      keptOut_ = std::string();
      return;
    }
    kept.append(more);
  }

  std::unique_ptr<Body> src_;
  m3u8::LosslessRewriter rw_;
  LosslessKeep keep_;
  std::string keptIn_, keptOut_;
  std::unique_ptr<char[]> in_;
  std::string out_;
  size_t off_ = 0;
  bool done_ = false;
  Error err_;
};

}  // namespace

std::unique_ptr<Body> LosslessBody(std::unique_ptr<Body> src, m3u8::LosslessRewriter rewriter, LosslessKeep keep) {
  return std::make_unique<Lossless>(std::move(src), std::move(rewriter), std::move(keep));
}

}  // namespace hls::relay
