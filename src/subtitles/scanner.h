// Cutting SRT text into blocks. A block is everything up to and including
// the first blank line: index line, time line, cue text lines and the line
// feeds that end them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::subtitles {

// The largest block that is converted (blank line included; a last block
// without one must be shorter). A longer one fails the conversion with
// ErrBlockTooLong(): a subtitle cue of that size is not a subtitle, holding
// more would let one response pin any amount of memory, and ending the
// output quietly there would pass a cut file off as a whole one.
inline constexpr size_t kMaxBlock = 65536;

inline const Error& ErrBlockTooLong() {
  static const Error e("subtitle block longer than 65536 bytes");
  return e;
}

struct ScanResult {
  size_t advance = 0;                     // bytes to consume
  std::optional<std::string_view> block;  // none: more bytes are needed
  Error err;                              // always empty
};

// The split rule: the first "\n\n" or "\r\n\r\n" (whichever starts first)
// ends the block; at the end of the source the rest is the last block.
ScanResult SrtScanner(std::string_view data, bool atEof);

// What the unread bytes give once the block size limit is applied.
enum class BlockState { kBlock, kNeedMore, kEnd, kTooLong };
struct NextBlock {
  BlockState state = BlockState::kNeedMore;
  size_t advance = 0;
  std::string_view block;
};
NextBlock ScanBlock(std::string_view unread, bool atEof);

// The unread bytes of the source (never more than kMaxBlock) from which
// blocks are cut, shared by the pull Reader and the push SrtConverter so
// that both cut exactly the same blocks.
class BlockWindow {
 public:
  // The next block, valid until the window is changed; none when more bytes
  // are needed or the stream is over (ended()).
  std::optional<std::string_view> Next();
  // No more blocks will come: the source ended and all was cut, or a block
  // did not fit (overflowed()).
  bool ended() const { return ended_; }
  bool overflowed() const { return overflowed_; }
  bool empty() const { return start_ == end_; }

  // Free room behind the unread bytes (moved to the front first) for the
  // caller to read into, then Commit(n) the bytes written.
  char* Room(size_t& size);
  void Commit(size_t n) { end_ += n; }
  // Copies as much of in as fits; returns the count.
  size_t Append(std::string_view in);
  // The source has ended (or failed, which ends it the same way).
  void SetEof() { eof_ = true; }

 private:
  static constexpr size_t kInitialSize = 4096;
  void Compact();
  void Reserve(size_t want);

  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool ended_ = false;
  bool overflowed_ = false;
};

}  // namespace hls::subtitles
