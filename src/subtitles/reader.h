// SRT to WebVTT conversion as a byte stream: reading the Reader reads the
// SRT source, and only as many blocks are converted as the read asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "subtitles/scanner.h"

namespace hls::subtitles {

class Reader final : public io::Reader {
 public:
  // Reads from a source that outlives the Reader.
  explicit Reader(io::Reader& source) : src_(&source) {}
  // Reads from a source that the Reader owns and drops with itself.
  explicit Reader(std::unique_ptr<io::Reader> source) : owned_(std::move(source)), src_(owned_.get()) {}

  // Hands out the WebVTT text: "WEBVTT\n\n", then one converted block after
  // another. Returns Eof() once all is handed out. A conversion error comes
  // with 0 bytes (the converted bytes not yet handed out are dropped) and
  // is returned again by every later read; a block over kMaxBlock bytes is
  // such an error (ErrBlockTooLong()). A read error of the source ends the
  // stream as if the source had ended.
  io::ReadResult Read(char* p, size_t n) override;

  // Bytes handed out so far.
  int64_t handed_out() const { return handed_; }

 private:
  std::optional<std::string_view> NextBlock();

  std::unique_ptr<io::Reader> owned_;
  io::Reader* src_;
  BlockWindow window_;
  std::string out_;  // converted bytes; out_[pos_..] not handed out yet
  size_t pos_ = 0;
  int64_t handed_ = 0;
  bool started_ = false;
  Error err_;
};

}  // namespace hls::subtitles
