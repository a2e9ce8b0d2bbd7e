#include "subtitles/scanner.h"

#include <algorithm>
#include <cstring>

namespace hls::subtitles {

ScanResult SrtScanner(std::string_view data, bool atEof) {
  if (atEof && data.empty()) return {};
  const char* s = data.data();
  const size_t n = data.size();
  // Both endings hold a line feed in their first two bytes, so only the
  // line feeds need a closer look: at j a "\n\n" may start, at j-1 a
  // "\r\n\r\n". The latter starts earlier, and both cannot match at once.
  for (size_t j = 0; j < n;) {
    const void* hit = std::memchr(s + j, '\n', n - j);
    if (!hit) break;
    j = static_cast<const char*>(hit) - s;
    if (j >= 1 && s[j - 1] == '\r' && j + 2 < n && s[j + 1] == '\r' && s[j + 2] == '\n')
      return {j + 3, data.substr(0, j + 3), {}};
    if (j + 1 < n && s[j + 1] == '\n') return {j + 2, data.substr(0, j + 2), {}};
    ++j;
  }
  if (atEof) return {n, data, {}};
  return {};
}

NextBlock ScanBlock(std::string_view unread, bool atEof) {
  if (atEof && unread.empty()) return {BlockState::kEnd, 0, {}};
  // Only the first kMaxBlock bytes can hold a block. A full window without
  // a blank line is too long even when the source ends right behind it:
  // whether that end is already known depends on how the source was read,
  // and the result must not.
  std::string_view view = unread.substr(0, kMaxBlock);
  ScanResult r = SrtScanner(view, atEof && unread.size() < kMaxBlock);
  if (r.block) return {BlockState::kBlock, r.advance, *r.block};
  if (view.size() >= kMaxBlock) return {BlockState::kTooLong, 0, {}};
  return {BlockState::kNeedMore, 0, {}};
}

std::optional<std::string_view> BlockWindow::Next() {
  if (ended_) return std::nullopt;
  NextBlock r = ScanBlock(std::string_view(buf_.data() + start_, end_ - start_), eof_);
  switch (r.state) {
    case BlockState::kBlock:
      start_ += r.advance;
      return r.block;
    case BlockState::kNeedMore:
      return std::nullopt;
    case BlockState::kTooLong:
      overflowed_ = true;
      [[fallthrough]];
    default:
      ended_ = true;
      return std::nullopt;
  }
}

void BlockWindow::Compact() {
  if (start_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

// The buffer grows as blocks need it, up to kMaxBlock: most subtitle files
// never need more than a few KiB.
void BlockWindow::Reserve(size_t want) {
  want = std::min(want, kMaxBlock);
  if (buf_.size() >= want) return;
  buf_.resize(std::min(kMaxBlock, std::max({want, buf_.size() * 2, kInitialSize})));
}

char* BlockWindow::Room(size_t& size) {
  Compact();
  if (end_ == buf_.size()) Reserve(end_ + 1);
  size = buf_.size() - end_;
  return buf_.data() + end_;
}

size_t BlockWindow::Append(std::string_view in) {
  Compact();
  Reserve(end_ + in.size());
  size_t k = std::min(buf_.size() - end_, in.size());
  std::memcpy(buf_.data() + end_, in.data(), k);
  end_ += k;
  return k;
}

}  // namespace hls::subtitles
