// Throw-site stacks. A fault report lists the frames at the fault, starting
// at the routine that raised it, but by the time a catch block runs those
// frames are unwound. So every throw passes through here first: it records
// the stack of the exception as it is thrown and then hands the exception on
// to the C++ runtime. Recording is a plain unwind into fixed buffers (no
// allocation), so it also works while memory is exhausted.
//
// How throws get here depends on how the runtime is linked:
// - against the shared C++ runtime (the default), this file defines the
//   runtime's throw routine itself, which takes precedence process-wide, and
//   finds the runtime's own one with dlsym;
// - with the runtime linked in statically (HLS_THROW_WRAP), a second
//   definition would clash with the runtime's, so the linker redirects every
//   call to the throw routine, the runtime's own included, to the wrapper
//   below (--wrap=__cxa_throw), which calls the original under its
//   linker-given name.
#include <dlfcn.h>
#include <unistd.h>

#include <boost/stacktrace/safe_dump_to.hpp>

#include <atomic>
#include <cstdint>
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

// Whether two code addresses are the same return address. On 32-bit ARM a
// return address taken in Thumb code carries the instruction set in bit 0,
// while the unwinder reports it with that bit cleared; instructions are at
// least two bytes long everywhere, so bit 0 never tells two calls apart.
bool SameReturnAddress(const void* a, const void* b) {
  return (reinterpret_cast<uintptr_t>(a) | 1) == (reinterpret_cast<uintptr_t>(b) | 1);
}

// Records the stack into the slot, starting at the routine that called the
// throw routine (its return address is `from`).
void Record(ThrowSlot& slot, const void* obj, void* from) {
  void* buf[kThrowFrames + 4];
  // safe_dump_to writes a terminating null frame and counts it.
  size_t n = boost::stacktrace::safe_dump_to(0, buf, sizeof buf);
  n = n > 0 ? n - 1 : 0;
  size_t first = 0;
  while (first < n && first < 3 && !SameReturnAddress(buf[first], from)) ++first;
  if (first == n || !SameReturnAddress(buf[first], from)) first = n > 0 ? 1 : 0;
  size_t kept = n - first > kThrowFrames ? kThrowFrames : n - first;
  std::memcpy(slot.frames, buf + first, sizeof(void*) * kept);
  slot.n = static_cast<int>(kept);
  slot.obj = obj;
  Publish(obj, slot.frames, slot.n);
}

using ThrowFn = void (*)(void*, void*, void (*)(void*));

}  // namespace

}  // namespace hls::log

#if defined(HLS_THROW_WRAP)

// The runtime's throw routine under the name the linker gives the original.
extern "C" [[noreturn]] void __real___cxa_throw(void* obj, void* tinfo, void (*dest)(void*));

namespace hls::log {
namespace {
ThrowFn RealThrow() { return &__real___cxa_throw; }
}  // namespace
}  // namespace hls::log

#else

namespace hls::log {
namespace {
ThrowFn RealThrow() {
  static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}
}  // namespace
}  // namespace hls::log

#endif

namespace hls::log {
namespace {

// Records the throw on this thread (unless a throw while recording brought
// us back here) and returns the runtime's throw routine to hand it on to.
// Inlined, so that the frames Record skips are the same in either entry.
[[gnu::always_inline]] inline ThrowFn OnThrow(void* obj, void* from) {
  ThrowSlot& slot = tThrow;
  if (!slot.busy) {
    slot.busy = true;
    Record(slot, obj, from);
    slot.busy = false;
    gHookSeen.store(true, std::memory_order_relaxed);
  }
  return RealThrow();
}

}  // namespace
}  // namespace hls::log

// AddressSanitizer's own __cxa_throw interceptor unpoisons the stack frames
// that the exception is about to leave. Where its runtime is linked into the
// executable (clang), the definition below replaces that interceptor, so the
// unpoisoning is done here; calling it twice (gcc's shared runtime, whose
// interceptor we reach through RTLD_NEXT) does no harm.
extern "C" void __asan_handle_no_return() __attribute__((weak));

#if defined(HLS_THROW_WRAP)

extern "C" [[noreturn]] void __wrap___cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  hls::log::ThrowFn real = hls::log::OnThrow(obj, __builtin_return_address(0));
  if (__asan_handle_no_return) __asan_handle_no_return();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

#else

// The executable's definition wins over libstdc++'s because the executable
// comes first in symbol lookup; libstdc++'s own internal throws go through
// its PLT and land here too. The next definition is the runtime's own, or a
// sanitizer's interceptor that in turn calls the runtime's. The type_info
// parameter is spelled void* as in the runtime's own declaration.
extern "C" [[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  hls::log::ThrowFn real = hls::log::OnThrow(obj, __builtin_return_address(0));
  if (__asan_handle_no_return) __asan_handle_no_return();
  if (real == nullptr || real == &__cxa_throw) {
    static const char msg[] = "fatal: the C++ runtime's __cxa_throw was not found\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    std::abort();
  }
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

#endif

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
