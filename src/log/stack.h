// Call stacks: capture (cheap, return addresses only) and resolution to
// source file and line (reads debug information; for fault reports and
// entries with call stacks only).
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace hls::log {

// Return addresses of the calling thread's stack, innermost first. skip
// leaves out that many frames above the caller of CaptureStack (0 = the
// caller itself is the first frame).
std::vector<void*> CaptureStack(int skip, int maxFrames);

struct Frame {
  std::string file;  // source file path as recorded in the debug info
  int line = 0;
  std::string func;  // demangled function name, may be empty
};

// Source locations of captured frames, innermost first. A frame whose code
// was inlined into its caller shows the location in the function it was
// inlined into. Frames without file and line (no debug info, unknown
// objects) are left out. Never throws on resolution failures; an empty
// result means nothing could be resolved.
std::vector<Frame> ResolveStack(const std::vector<void*>& frames);

// The stack of the most recent exception thrown on this thread, recorded at
// the throw (before unwinding), up to 32 frames, innermost (the throw site)
// first. Empty when nothing was thrown yet on this thread or when throw-site
// recording is not available in this build.
const std::vector<void*>& LastThrowStack();

// The stack recorded when the exception held by e was thrown, on whatever
// thread that was (the process keeps the last 64 throws). Use it where the
// catch may run on another thread than the throw, e.g. a coroutine resumed
// on another thread: catch (...) { auto st = ThrowStackOf(std::current_exception()); }
// Empty when the throw is no longer known. Exceptions are known by their
// address: one made with std::make_exception_ptr (never thrown) at the
// address of a recent thrown one that is gone gets that one's stack.
std::vector<void*> ThrowStackOf(const std::exception_ptr& e);

// True when exceptions thrown in this process are recorded (the throw hook
// is linked in and found the runtime's own throw routine).
bool ThrowStacksAvailable();

}  // namespace hls::log
