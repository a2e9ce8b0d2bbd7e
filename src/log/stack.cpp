// Stack capture with backtrace(), resolution with addr2line, and the
// throw-site hook that records the stack of every exception as it is thrown
// (by the time a catch block runs, the throwing frames are gone).
#include "log/stack.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

extern char** environ;

namespace hls::log {

namespace {

constexpr int kThrowFrames = 32;

// Plain thread-local storage without constructors: the hook below writes it
// on every throw, also while memory is exhausted.
struct ThrowSlot {
  void* frames[kThrowFrames + 2];
  int n;
  int from;         // index of the throw site
  const void* obj;  // the thrown object
  bool busy;
};

// The most recent throws of the whole process, for a catch that runs on
// another thread than the throw (a coroutine resumed elsewhere). Writers
// never wait: a slot that is being read is skipped.
struct SharedSlot {
  std::atomic_flag busy;
  const void* obj;
  int n;
  void* frames[kThrowFrames];
};
constexpr unsigned kSharedSlots = 64;
SharedSlot gShared[kSharedSlots];
std::atomic<unsigned> gSharedNext{0};

void Publish(const void* obj, void* const* frames, int n) {
  unsigned i = gSharedNext.fetch_add(1, std::memory_order_relaxed) % kSharedSlots;
  SharedSlot& s = gShared[i];
  if (s.busy.test_and_set(std::memory_order_acquire)) return;
  s.obj = obj;
  s.n = n;
  for (int k = 0; k < n; ++k) s.frames[k] = frames[k];
  s.busy.clear(std::memory_order_release);
}

// backtrace() lists the frames from its caller outwards, but a sanitizer's
// backtrace interceptor adds its own frame in front. The caller's return
// address tells where the frames of interest begin.
inline int FirstCallerFrame(void* const* frames, int n, void* returnAddress) {
  for (int k = 0; k < n && k < 4; ++k)
    if (frames[k] == returnAddress) return k;
  return n > 0 ? 1 : 0;
}
thread_local ThrowSlot tThrow;

// The tinfo parameter is a std::type_info*; GCC declares the routine with
// void* internally, so the definition below uses that spelling.
using ThrowFn = void (*)(void*, void*, void (*)(void*));

ThrowFn RealThrow() {
  static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

std::atomic<bool> gHookSeen{false};

}  // namespace

}  // namespace hls::log

// AddressSanitizer's own __cxa_throw interceptor unpoisons the stack frames
// that the exception is about to leave. Where its runtime is linked into the
// executable (clang), the definition below replaces that interceptor, so the
// unpoisoning is done here; calling it twice (gcc's shared runtime, whose
// interceptor we reach through RTLD_NEXT) does no harm.
extern "C" void __asan_handle_no_return() __attribute__((weak));

// Interposes the C++ runtime's throw routine: records a backtrace, then hands
// the exception to the next definition (the runtime's own, or a sanitizer's
// interceptor that in turn calls the runtime's). The executable's definition
// wins over libstdc++'s because the executable comes first in symbol lookup;
// libstdc++'s own internal throws go through its PLT and land here too.
extern "C" [[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using namespace hls::log;
  ThrowSlot& slot = tThrow;
  if (!slot.busy) {
    slot.busy = true;
    slot.n = backtrace(slot.frames, kThrowFrames + 2);
    slot.from = FirstCallerFrame(slot.frames, slot.n, __builtin_return_address(0));
    slot.obj = obj;
    int kept = slot.n - slot.from;
    Publish(obj, slot.frames + slot.from, kept < 0 ? 0 : kept > kThrowFrames ? kThrowFrames : kept);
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

namespace {

// The path under which addr2line can open this executable, also after the
// file has been replaced or deleted on disk (frames of the main program have
// a link map entry with an empty name).
std::string SelfExe() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/proc/%d/exe", static_cast<int>(::getpid()));
  return buf;
}

// Runs argv (argv[0] looked up in PATH) and returns its standard output.
// Gives up after 30 seconds (large sanitizer builds on a busy machine take
// a while); never raises signals in this process.
bool RunCapture(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Default signal dispositions in the child, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool done = false, timedOut = false;
  char buf[8192];
  while (!done) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs > 30000) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(30000 - elapsedMs));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (out.size() < (8u << 20)) out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      done = true;
    }
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timedOut;
}

void ParseLocation(std::string_view text, Frame& f) {
  // "func at /path/file.cpp:12 (discriminator 3)" or "?? ??:0"
  size_t at = text.rfind(" at ");
  std::string_view func = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
  std::string_view loc = at == std::string_view::npos ? text : text.substr(at + 4);
  if (size_t d = loc.find(" (discriminator"); d != std::string_view::npos) loc = loc.substr(0, d);
  while (!loc.empty() && (loc.back() == ' ' || loc.back() == '\r')) loc.remove_suffix(1);
  size_t colon = loc.rfind(':');
  if (colon == std::string_view::npos) return;
  std::string_view file = loc.substr(0, colon);
  int line = 0;
  std::string_view num = loc.substr(colon + 1);
  std::from_chars(num.data(), num.data() + num.size(), line);
  if (file.empty() || file == "??" || line <= 0) return;
  f.file = std::string(file);
  f.line = line;
  if (func != "??") f.func = std::string(func);
}

// Resolves offsets inside one object file; result[k] belongs to offsets[k].
std::vector<std::vector<Frame>> ResolveInObject(const std::string& path,
                                                const std::vector<uintptr_t>& offsets) {
  std::vector<std::vector<Frame>> result(offsets.size());
  std::vector<std::string> args = {"addr2line", "-e", path, "-a", "-f", "-i", "-p", "-C"};
  for (uintptr_t off : offsets) {
    char b[32] = "0x";
    auto r = std::to_chars(b + 2, b + sizeof b, off, 16);
    args.emplace_back(b, r.ptr);
  }
  std::string out;
  if (!RunCapture(args, out)) return result;
  int current = -1;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    std::string_view rest;
    if (line.starts_with("0x")) {
      ++current;
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) continue;
      rest = line.substr(colon + 2);
    } else if (line.starts_with(" (inlined by) ")) {
      rest = line.substr(14);
    } else {
      continue;
    }
    if (current < 0 || static_cast<size_t>(current) >= result.size()) continue;
    Frame f;
    ParseLocation(rest, f);
    if (f.line > 0) result[static_cast<size_t>(current)].push_back(std::move(f));
  }
  return result;
}

std::mutex gCacheMu;
std::unordered_map<void*, std::vector<Frame>> gCache;

}  // namespace

__attribute__((noinline)) std::vector<void*> CaptureStack(int skip, int maxFrames) {
  if (skip < 0) skip = 0;
  if (maxFrames <= 0) return {};
  if (maxFrames > 256) maxFrames = 256;
  void* buf[300];
  int n = backtrace(buf, std::min(skip + maxFrames + 3, 300));
  int from = FirstCallerFrame(buf, n, __builtin_return_address(0)) + skip;
  std::vector<void*> frames;
  for (int k = from; k < n && k < from + maxFrames; ++k) frames.push_back(buf[k]);
  return frames;
}

std::vector<Frame> ResolveStack(const std::vector<void*>& frames) {
  std::vector<Frame> resolved;
  try {
    // Copies of what is known already; the cache may be cleared meanwhile.
    std::unordered_map<void*, std::vector<Frame>> known;
    {
      std::lock_guard lk(gCacheMu);
      for (void* f : frames)
        if (auto it = gCache.find(f); it != gCache.end()) known.emplace(f, it->second);
    }
    // Group the unknown addresses by object file: one addr2line run each.
    std::map<std::string, std::pair<std::vector<uintptr_t>, std::vector<void*>>> byObject;
    std::vector<void*> fresh;
    for (void* f : frames) {
      if (known.count(f)) continue;
      known[f];
      fresh.push_back(f);
      Dl_info info;
      link_map* lm = nullptr;
      if (dladdr1(f, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || !lm) continue;
      std::string path = (lm->l_name && lm->l_name[0]) ? std::string(lm->l_name) : SelfExe();
      if (path.empty() || ::access(path.c_str(), R_OK) != 0) continue;
      // Return addresses point after the call; step back into it. The link
      // map's l_addr is the load bias, so this is the address in the file.
      uintptr_t off = reinterpret_cast<uintptr_t>(f) - 1 - lm->l_addr;
      auto& group = byObject[path];
      group.first.push_back(off);
      group.second.push_back(f);
    }
    for (auto& [path, group] : byObject) {
      auto res = ResolveInObject(path, group.first);
      for (size_t k = 0; k < res.size(); ++k) known[group.second[k]] = std::move(res[k]);
    }
    if (!fresh.empty()) {
      std::lock_guard lk(gCacheMu);
      if (gCache.size() > 8192) gCache.clear();
      for (void* f : fresh) gCache.emplace(f, known[f]);
    }
    for (void* f : frames) {
      const auto& fr = known[f];
      resolved.insert(resolved.end(), fr.begin(), fr.end());
    }
  } catch (...) {
    // Out of memory while resolving: report what we have.
  }
  return resolved;
}

const std::vector<void*>& LastThrowStack() {
  thread_local std::vector<void*> last;
  const ThrowSlot& slot = tThrow;
  last.clear();
  for (int k = slot.from; k < slot.n && k < slot.from + kThrowFrames; ++k) last.push_back(slot.frames[k]);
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
  if (slot.obj == obj && slot.n > 0) {
    std::vector<void*> frames;
    for (int k = slot.from; k < slot.n && k < slot.from + kThrowFrames; ++k) frames.push_back(slot.frames[k]);
    return frames;
  }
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
