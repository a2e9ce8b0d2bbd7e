// Stack capture and resolution through Boost.Stacktrace, with libbacktrace
// reading the line tables of the loaded objects inside this process.
#include "log/stack.h"

// One libbacktrace state for the whole process, made on first use: it keeps
// the parsed debug information, which is large, and is not safe for
// concurrent use, hence the lock in ResolveStack.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace hls::log {

__attribute__((noinline)) std::vector<void*> CaptureStack(int skip, int maxFrames) {
  if (skip < 0) skip = 0;
  if (maxFrames <= 0) return {};
  maxFrames = std::min(maxFrames, 256);
  // The constructor leaves out its own frames; one more is this function.
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip) + 1, static_cast<size_t>(maxFrames));
  std::vector<void*> frames;
  frames.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) frames.push_back(const_cast<void*>(f.address()));
  return frames;
}

std::vector<Frame> ResolveStack(const std::vector<void*>& frames) {
  static std::mutex mu;
  std::vector<Frame> resolved;
  try {
    std::lock_guard lk(mu);
    for (void* addr : frames) {
      auto pc = reinterpret_cast<uintptr_t>(addr);
      if (pc < 2) continue;
      // A return address points after the call; the call is one byte back.
      boost::stacktrace::frame f(reinterpret_cast<const void*>(pc - 1));
      Frame out;
      out.line = static_cast<int>(f.source_line());
      if (out.line <= 0) continue;
      out.file = f.source_file();
      if (out.file.empty()) continue;
      out.func = f.name();
      resolved.push_back(std::move(out));
    }
  } catch (...) {
    // Out of memory while resolving: report what we have.
  }
  return resolved;
}

}  // namespace hls::log
