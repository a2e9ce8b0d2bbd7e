#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hls::log {

namespace {

void WriteAll(int fd, std::string_view s) {
  // Writers of one descriptor take turns, so that lines written from
  // several threads never mix even when a write is cut short.
  static std::mutex turns[3];
  std::lock_guard lk(turns[fd == 1 ? 1 : fd == 2 ? 2 : 0]);
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors on the console are ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines of a batch are written together once they reach this size.
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

bool DetectColor(bool stdoutIsTerminal) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

bool ColorAllowed() {
  static const bool allowed = DetectColor(::isatty(1) == 1);
  return allowed;
}

WriteFunc StdoutWriter() {
  return [](std::string_view s) { WriteAll(1, s); };
}

WriteFunc StderrWriter() {
  return [](std::string_view s) { WriteAll(2, s); };
}

ConsoleTarget::ConsoleTarget() : ColorMode(ColorAllowed()), Writer(StdoutWriter()) {}

hls::Error ConsoleTarget::Open(const WriteFunc&) {
  if (!Writer) return hls::Error("ConsoleTarget.Writer cannot be nil");
  colored_ = ColorMode;
  wholeLine_ = ColorType != 0;
  buf_.clear();
  return {};
}

void AppendConsoleTag(std::string& out, log::Level level) {
  if (int color = level.Color()) {
    out += "\x1b[";
    out += std::to_string(color);
    out += 'm';
    out += level.Tag();
    out += "\x1b[0m";
  } else {
    out += level.Tag();
  }
}

void ConsoleTarget::Process(const Entry& e) {
  if (!Filter.Allow(e)) return;
  int color = e.Level.Color();
  if (colored_ && !wholeLine_) {
    AppendConsoleTag(buf_, e.Level);
    buf_ += e.FormattedMessage;
  } else if (colored_ && color) {
    buf_ += "\x1b[";
    buf_ += std::to_string(color);
    buf_ += 'm';
    buf_ += e.FormattedMessage;
    buf_ += "\x1b[0m";
  } else {
    buf_ += e.FormattedMessage;
  }
  buf_ += '\n';
  if (buf_.size() >= kFlushAt) Flush();
}

void ConsoleTarget::Flush() {
  if (buf_.empty()) return;
  if (Writer) Writer(buf_);
  buf_.clear();
  // Keep the buffer from holding on to a burst's worth of memory.
  if (buf_.capacity() > 4 * kFlushAt) buf_.shrink_to_fit();
}

void ConsoleTarget::Close() { Flush(); }

}  // namespace hls::log
