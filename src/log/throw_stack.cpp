// Throw-site stacks. A fault report lists the frames at the fault, starting
// at the routine that raised it, but by the time a catch block runs those
// frames are unwound. So the C++ runtime's throw routine is interposed
// process-wide: it records the stack of every exception as it is thrown and
// then hands the exception on. Recording is a plain unwind into fixed
// buffers (no allocation), so it also works while memory is exhausted.
#include <dlfcn.h>
#include <unistd.h>

#include <boost/stacktrace/safe_dump_to.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "log/stack.h"

namespace hls::log {

namespace {

constexpr int kThrowFrames = 32;

// The stack of this thread's latest throw.
struct ThrowSlot {
  void* frames[kThrowFrames];
  int n;
  const void* obj;  // the thrown object
  bool busy;
};
thread_local ThrowSlot tThrow;

// The latest throws of the whole process, for a catch that runs on another
// thread than the throw (a coroutine resumed elsewhere). Writers never wait:
// a slot that is being read is skipped.
struct SharedSlot {
  std::atomic_flag busy;
  const void* obj;
  int n;
  void* frames[kThrowFrames];
};
constexpr unsigned kSharedSlots = 64;
SharedSlot gShared[kSharedSlots];
std::atomic<unsigned> gSharedNext{0};
std::atomic<bool> gHookSeen{false};

void Publish(const void* obj, void* const* frames, int n) {
  unsigned i = gSharedNext.fetch_add(1, std::memory_order_relaxed) % kSharedSlots;
  SharedSlot& s = gShared[i];
  if (s.busy.test_and_set(std::memory_order_acquire)) return;
  s.obj = obj;
  s.n = n;
  std::memcpy(s.frames, frames, sizeof(void*) * static_cast<size_t>(n));
  s.busy.clear(std::memory_order_release);
}

// Records the stack into the slot, starting at the routine that called the
// throw routine (its return address is `from`).
void Record(ThrowSlot& slot, const void* obj, void* from) {
  void* buf[kThrowFrames + 4];
  // safe_dump_to writes a terminating null frame and counts it.
  size_t n = boost::stacktrace::safe_dump_to(0, buf, sizeof buf);
  n = n > 0 ? n - 1 : 0;
  size_t first = 0;
  while (first < n && first < 3 && buf[first] != from) ++first;
  if (first == n || buf[first] != from) first = n > 0 ? 1 : 0;
  size_t kept = n - first > kThrowFrames ? kThrowFrames : n - first;
  std::memcpy(slot.frames, buf + first, sizeof(void*) * kept);
  slot.n = static_cast<int>(kept);
  slot.obj = obj;
  Publish(obj, slot.frames, slot.n);
}

using ThrowFn = void (*)(void*, void*, void (*)(void*));

ThrowFn RealThrow() {
  static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

}  // namespace hls::log

// AddressSanitizer's own __cxa_throw interceptor unpoisons the stack frames
// that the exception is about to leave. Where its runtime is linked into the
// executable (clang), the definition below replaces that interceptor, so the
// unpoisoning is done here; calling it twice (gcc's shared runtime, whose
// interceptor we reach through RTLD_NEXT) does no harm.
extern "C" void __asan_handle_no_return() __attribute__((weak));

// The executable's definition wins over libstdc++'s because the executable
// comes first in symbol lookup; libstdc++'s own internal throws go through
// its PLT and land here too. The next definition is the runtime's own, or a
// sanitizer's interceptor that in turn calls the runtime's. The type_info
// parameter is spelled void* as in the runtime's own declaration.
extern "C" [[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using namespace hls::log;
  ThrowSlot& slot = tThrow;
  if (!slot.busy) {
    slot.busy = true;
    Record(slot, obj, __builtin_return_address(0));
    slot.busy = false;
    gHookSeen.store(true, std::memory_order_relaxed);
  }
  if (__asan_handle_no_return) __asan_handle_no_return();
  ThrowFn real = RealThrow();
  if (real == nullptr || real == &__cxa_throw) {
    static const char msg[] = "fatal: the C++ runtime's __cxa_throw was not found\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    std::abort();
  }
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

namespace hls::log {

const std::vector<void*>& LastThrowStack() {
  thread_local std::vector<void*> last;
  const ThrowSlot& slot = tThrow;
  last.assign(slot.frames, slot.frames + slot.n);
  return last;
}

std::vector<void*> ThrowStackOf(const std::exception_ptr& e) {
  // libstdc++ and libc++ both keep the thrown object's address as the one
  // member of exception_ptr.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  if (!e) return {};
  const void* obj = nullptr;
  std::memcpy(&obj, static_cast<const void*>(&e), sizeof obj);
  const ThrowSlot& slot = tThrow;
  if (slot.obj == obj && slot.n > 0) return {slot.frames, slot.frames + slot.n};
  // Newest first: an address reused by a later exception must win.
  unsigned next = gSharedNext.load(std::memory_order_relaxed);
  for (unsigned k = 1; k <= kSharedSlots; ++k) {
    SharedSlot& s = gShared[(next - k) % kSharedSlots];
    if (s.busy.test_and_set(std::memory_order_acquire)) continue;
    std::vector<void*> frames;
    bool match = s.obj == obj;
    if (match) frames.assign(s.frames, s.frames + s.n);
    s.busy.clear(std::memory_order_release);
    if (match) return frames;
  }
  return {};
}

bool ThrowStacksAvailable() {
  static const bool ok = [] {
    try {
      throw 0;
    } catch (int) {
    }
    return gHookSeen.load(std::memory_order_relaxed) && RealThrow() != nullptr;
  }();
  return ok;
}

}  // namespace hls::log
