#include "subtitles/converter.h"

#include "subtitles/block.h"

namespace hls::subtitles {

Error SrtConverter::Fail(Error err, std::string& out, size_t mark) {
  out.resize(mark);
  err_ = err;
  done_ = true;
  return err;
}

Error SrtConverter::DrainWindow(std::string& out, size_t mark) {
  while (auto block = window_.Next())
    if (Error e = SrtToWebVtt(*block, out)) return Fail(e, out, mark);
  if (window_.overflowed()) return Fail(ErrBlockTooLong(), out, mark);
  if (window_.ended()) done_ = true;
  return {};
}

Error SrtConverter::Feed(std::string_view in, std::string& out) {
  if (err_) return err_;
  if (done_) return {};
  const size_t mark = out.size();
  if (!started_) {
    out += kWebVttHeader;
    started_ = true;
  }
  while (!done_ && !in.empty()) {
    if (window_.empty()) {
      // Nothing held back: cut the blocks straight from the input and keep
      // only its incomplete tail.
      for (;;) {
        NextBlock r = ScanBlock(in, false);
        if (r.state == BlockState::kBlock) {
          if (Error e = SrtToWebVtt(r.block, out)) return Fail(e, out, mark);
          in.remove_prefix(r.advance);
          continue;
        }
        if (r.state == BlockState::kTooLong) return Fail(ErrBlockTooLong(), out, mark);
        break;
      }
      window_.Append(in);  // fits: shorter than kMaxBlock
      break;
    }
    // Complete the held-back block from the input, then go on.
    in.remove_prefix(window_.Append(in));
    if (Error e = DrainWindow(out, mark)) return e;
  }
  return {};
}

Error SrtConverter::Finish(std::string& out) {
  if (err_) return err_;
  const size_t mark = out.size();
  if (!started_) {
    out += kWebVttHeader;
    started_ = true;
  }
  if (done_) return {};
  window_.SetEof();
  if (Error e = DrainWindow(out, mark)) return e;
  done_ = true;
  return {};
}

}  // namespace hls::subtitles
