#include "subtitles/block.h"

#include "subtitles/clean_tags.h"

namespace hls::subtitles {

const Error& ErrInvalidLineFormat() {
  static const Error e("Invalid line format");
  return e;
}

const Error& ErrInvalidTimeLine() {
  static const Error e("Invalid time line");
  return e;
}

Error ConvertTimeToWebVtt(std::string_view line, std::string& out) {
  constexpr std::string_view kArrow = " --> ";
  const size_t mark = out.size();
  size_t pos = 0;
  for (;;) {
    size_t next = line.find(kArrow, pos);
    std::string_view part = line.substr(pos, next == std::string_view::npos ? next : next - pos);
    if (part.size() < 3) {
      out.resize(mark);
      return ErrInvalidTimeLine();
    }
    // Zero hours are left out: WebVTT times may start with the minutes.
    if (part.starts_with("00:")) part.remove_prefix(3);
    size_t run = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] != ',') continue;
      out.append(part.data() + run, i - run);
      out += '.';
      run = i + 1;
    }
    out.append(part.data() + run, part.size() - run);
    if (next == std::string_view::npos) return {};
    out += kArrow;
    pos = next + kArrow.size();
  }
}

Error SrtToWebVtt(std::string_view block, std::string& out) {
  // Blocks of CRLF files are brought to plain line feeds first.
  thread_local std::string normalized;
  if (block.find('\r') != std::string_view::npos) {
    normalized.clear();
    size_t run = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i) {
      if (block[i] != '\r' || block[i + 1] != '\n') continue;
      normalized.append(block.data() + run, i - run);
      run = i + 1;  // keep the '\n'
    }
    normalized.append(block.data() + run, block.size() - run);
    block = normalized;
  }

  size_t first = block.find('\n');
  if (first == std::string_view::npos) return ErrInvalidLineFormat();
  size_t second = block.find('\n', first + 1);
  if (second == std::string_view::npos) return ErrInvalidLineFormat();
  std::string_view time = block.substr(first + 1, second - first - 1);
  std::string_view cue = block.substr(second + 1);

  const size_t mark = out.size();
  if (Error e = ConvertTimeToWebVtt(time, out)) return e;
  out += '\n';
  // The line feeds that end the block stay outside the HTML round trip, so
  // that tags left open are closed before the blank line rather than in
  // front of the next cue, and a cue of nothing but white space (which the
  // parser drops) still ends with its blank line.
  size_t text = cue.size();
  while (text > 0 && cue[text - 1] == '\n') --text;
  if (Error e = cleanTags(cue.substr(0, text), out)) {
    out.resize(mark);
    return e;
  }
  out.append(cue.size() - text, '\n');
  return {};
}

}  // namespace hls::subtitles
