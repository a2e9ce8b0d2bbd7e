/*
 * Builds log entries, queues them and has one background thread write them to the targets. Loggers
 * made for different categories share one Core, which holds the queue, targets, level and
 * settings, while each keeps its own category, formatter and emoji flag. Emit formats an entry on
 * the calling thread and pushes it; Core::Run pops entries in batches, gives them to every target
 * and then flushes. Setters that touch the targets or the queue mode close the core, change it and
 * reopen it if it was open, all under the exclusive lock, while a ReadGuard holds that lock
 * shared.
 */
#include "log/logger.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "log/batched.h"
#include "log/console.h"
#include "log/queue.h"
#include "log/stack.h"

namespace hls::log {

namespace {

// The directory of the logger's sources; frames from there never appear in
// call stacks.
std::string OwnSourceDir() {
  // For "src/log/logger.cpp" this gives "src/log/"; keeping the slash stops a directory such as
  // "src/logic" from matching. A path without a slash gives an empty string, which TakeCallStack
  // takes as no filter.
  std::string_view f = __FILE__;
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(f.substr(0, slash + 1));
}

}  // namespace

namespace detail {

// State shared by a logger and the loggers it hands out through GetLogger. The exclusive lock
// covers opening, closing and changes to the plain fields; the atomics can be read without it.
struct Core : CoreFlags {
  std::shared_mutex lock;
  std::atomic<int> fatalAction{ActionPanic};
  std::atomic<unsigned> callStackLevels{0};  // bit per level with settings
  bool syncMode = false;
  WriteFunc errorWriter = StderrWriter();
  int bufferSize = 1024;
  std::map<int, CallStack> callStacks;
  std::vector<std::unique_ptr<Target>> targets;
  // Read once when the Core is made, so a forked child that goes on using it still shows its
  // parent's number.
  int pid = static_cast<int>(::getpid());
  EntryQueue queue;
  std::thread writer;

  // Joins the writer before the members go: destroying a std::thread that is still joinable ends
  // the process.
  ~Core() { Close(); }

  // Both under the lock held for writing.
  hls::Error OpenLocked() {
    // Opening an open core is a successful no-op; it neither resets the queue nor starts a second
    // writer.
    if (open.load()) return {};
    if (!errorWriter) return hls::Error("Logger.ErrorWriter must be set");
    if (!syncMode && bufferSize < 0) return hls::Error("Logger.BufferSize must be no less than 0");
    // Done before the writer thread starts, so nothing is popping while the queue is set up. Both
    // modes use the writer thread; only the arguments here differ.
    queue.Reset(syncMode ? 0 : static_cast<size_t>(bufferSize), syncMode);
    std::vector<std::unique_ptr<Target>> kept;
    for (auto& t : targets) {
      hls::Error err = t->Open(errorWriter);
      if (err) {
        errorWriter(Sprintf("Failed to open target: %v\n", err));
        continue;
      }
      kept.push_back(std::move(t));
    }
    // A target that failed to open is destroyed here, so a later reopen does not try it again.
    targets = std::move(kept);
    try {
      writer = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
      return hls::Error(std::string("cannot start the log writer: ") + e.what());
    }
    open.store(true);
    return {};
  }

  void CloseLocked() {
    if (!open.load()) return;
    // The flag drops before the queue begins to close, and targets are closed only after the join,
    // so that Run has finished its last Process and Flush by then.
    open.store(false);
    queue.BeginClose();
    if (writer.joinable()) {
      // Closing from a target on the writer thread cannot wait for itself.
      if (std::this_thread::get_id() == writer.get_id()) writer.detach();
      else writer.join();
    }
    for (auto& t : targets) t->Close();
  }

  void Close() {
    std::unique_lock lk(lock);
    CloseLocked();
  }

  void Run() {
    tOnLogWriter = true;
    std::vector<Entry> batch;
    batch.reserve(64);
    // The loop reads targets without taking the lock. That is why SetTarget and AddTarget go
    // through CloseLocked before they change the vector.
    while (queue.PopAll(batch)) {
      for (const Entry& e : batch) {
        for (auto& t : targets) {
          try {
            t->Process(e);
          } catch (...) {
            // A failing output must not stop the others or the writer.
          }
        }
      }
      // One flush per batch rather than per entry lets a buffering target such as ConsoleTarget
      // join many lines into one write.
      for (auto& t : targets) {
        try {
          t->Flush();
        } catch (...) {
        }
      }
      // Comes after the flush, so entries count as written only once the targets have had the
      // chance to put them out, and before clear(), which would turn the count into 0.
      queue.MarkWritten(batch.size());
      batch.clear();
    }
  }
};

}  // namespace detail

// An entry must pass both the level and the category test. A non-empty Levels list replaces
// MaxLevel: with Levels holding only Debug, an Info entry is refused even though it is more
// severe. An empty Categories list accepts any category.
bool Filter::Allow(const Entry& e) const {
  if (!Levels.empty()) {
    bool found = false;
    for (auto l : Levels) found = found || l == e.Level;
    if (!found) return false;
  } else if (e.Level.Int() > MaxLevel.Int()) {
    return false;
  }
  if (Categories.empty()) return true;
  for (const auto& c : Categories) {
    // A trailing star matches by prefix: "net*" accepts "net" and "network", and "*" alone accepts
    // everything. A star elsewhere in the pattern is compared literally.
    if (!c.empty() && c.back() == '*') {
      if (std::string_view(e.Category).starts_with(std::string_view(c).substr(0, c.size() - 1))) return true;
    } else if (c == e.Category) {
      return true;
    }
  }
  return false;
}

// A 32-bit build gets a 64-bit time_t from the build flags; a log time must
// not wrap in 2038.
static_assert(sizeof(std::time_t) >= 8, "std::time_t is 32-bit: build with -D_TIME_BITS=64");

namespace {

// Appends "42|YYYY-MM-DD hh:mm:ss|Info|app|" for process 42, in local time, with the emoji
// directly before the number when it is on.
void AppendPrefix(std::string& s, const Logger& logger, log::Level level, std::chrono::system_clock::time_point time,
                  std::string_view category) {
  // The date part changes once a second; keep the last one per thread.
  struct TimeCache {
    std::time_t sec = -1;
    char text[32] = {};
    size_t len = 0;
  };
  thread_local TimeCache cache;
  std::time_t sec = std::chrono::system_clock::to_time_t(time);
  if (sec != cache.sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    int n = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? static_cast<size_t>(n) : 0;
    cache.sec = sec;
  }
  if (logger.Emoji()) {
    static constexpr std::string_view kEmoji[] = {"💀", "❌", "⚠️", "✅", "💬", "⏳", "🐛"};
    // The table has one entry for each of the levels 0 to 6, so Known() also keeps the index in
    // range.
    if (level.Known()) s += kEmoji[level.Int()];
  }
  char pid[16];
  // A 32-bit int needs at most 11 characters with its sign, so to_chars cannot run out of the 16.
  s.append(pid, std::to_chars(pid, pid + sizeof pid, logger.Pid()).ptr);
  s += '|';
  s.append(cache.text, cache.len);
  s += '|';
  s += level.String();
  s += '|';
  s += category;
  s += '|';
}

}  // namespace

// Lets a line be built without an Entry and still start exactly as NormalFormatter would start it.
void AppendLinePrefix(std::string& s, const Logger& logger, log::Level level,
                      std::chrono::system_clock::time_point time) {
  AppendPrefix(s, logger, level, time, logger.Category());
}

std::string NormalFormatter(const Logger& logger, const Entry& e) {
  std::string s;
  // With a four-digit year the fixed parts without emoji take at most 11 + 19 + 8 + 4 = 42
  // characters (number, time, longest level name, bars), so 48 normally avoids a second
  // allocation.
  s.reserve(48 + e.Category.size() + e.Message.size() + e.CallStack.size());
  AppendPrefix(s, logger, e.Level, e.Time, e.Category);
  s += e.Message;
  // Needs no separator, because TakeCallStack starts each frame with a line feed.
  s += e.CallStack;
  return s;
}

Logger::Logger() : Logger("app") {}

// Makes a Core of its own, so its level, targets and queue are independent of other loggers.
// flags_ points into that Core and stays valid because core_ keeps it alive.
Logger::Logger(std::string category)
    : core_(std::make_shared<detail::Core>()),
      flags_(core_.get()),
      category_(std::move(category)),
      formatter_(NormalFormatter) {}

Logger::Logger(std::shared_ptr<detail::Core> core, std::string category, Formatter f, bool emoji)
    : core_(std::move(core)),
      flags_(core_.get()),
      category_(std::move(category)),
      formatter_(std::move(f)),
      emoji_(emoji) {}

Logger::~Logger() = default;

// While the guard lives, nobody can open, close or reconfigure the core, since that takes the lock
// exclusively; ok therefore stays true to the state until the destructor releases the lock.
Logger::ReadGuard::ReadGuard(const Logger& l) : logger(l) {
  logger.core_->lock.lock_shared();
  ok = logger.core_->open.load();
}

Logger::ReadGuard::~ReadGuard() { logger.core_->lock.unlock_shared(); }

std::string Logger::TakeCallStack(log::Level level) const {
  CallStack settings;
  // The bit test avoids the lock and the map lookup for levels without settings. The settings are
  // copied, so the slow stack walk below runs after this lock is released.
  if (core_->callStackLevels.load() & (1u << level.Int())) {
    std::shared_lock lk(core_->lock);
    auto it = core_->callStacks.find(level.Int());
    if (it != core_->callStacks.end()) settings = it->second;
  }
  int depth = 5, skip = 3;
  // A Depth below 1 keeps the defaults for both depth and skip, but the Filters of the settings
  // still apply.
  if (settings.Depth >= 1) {
    depth = settings.Depth;
    skip = settings.Skip < 0 ? 0 : settings.Skip;
  }
  // The logger's own frames are recognised by their file; the default skip
  // of 3 stands for them, a larger one leaves out further frames.
  int extraSkip = skip > 3 ? skip - 3 : 0;
  static const std::string ownDir = OwnSourceDir();
  // The 24 spare frames make up for those filtered out below: the defaults capture 5 + 0 + 24 = 29
  // to show 5. If more are filtered, fewer lines come out.
  std::vector<Frame> frames = ResolveStack(CaptureStack(0, depth + extraSkip + 24));
  std::string text;
  int shown = 0;
  for (const Frame& f : frames) {
    if (shown >= depth) break;
    bool filtered = !ownDir.empty() && f.file.find(ownDir) != std::string::npos;
    for (const auto& flt : settings.Filters)
      if (!flt.empty() && f.file.find(flt) != std::string::npos) filtered = true;
    if (filtered) continue;
    // Counted after the filters, so only frames that would have been shown use up the skip: a Skip
    // of 5 leaves out two of them.
    if (extraSkip > 0) {
      --extraSkip;
      continue;
    }
    text += '\n';
    text += f.file;
    text += ':';
    text += std::to_string(f.line);
    ++shown;
  }
  return text;
}

void Logger::Emit(log::Level level, std::string&& message) {
  Entry e;
  e.Level = level;
  e.Category = category_;
  e.Message = std::move(message);
  e.Time = std::chrono::system_clock::now();
  bool fatal = level == LevelFatal;
  // Fatal entries get a stack even without settings. Known() comes before the shift, which a
  // negative or large level would make undefined.
  if (fatal || (level.Known() && (core_->callStackLevels.load(std::memory_order_relaxed) & (1u << level.Int())))) {
    e.CallStack = TakeCallStack(level);
  }
  // Runs after the stack is taken, because the formatter puts it in the text. Without a formatter
  // the line is the bare message, stack left out.
  e.FormattedMessage = formatter_ ? formatter_(*this, e) : e.Message;
  if (!fatal) {
    core_->queue.Push(std::move(e), false);
    return;
  }
  int action = core_->fatalAction.load();
  // Copied before the entry is moved into the queue, since FatalError still needs the text.
  std::string text = e.FormattedMessage;
  // A Fatal line must be on the console before the process may end.
  core_->queue.Push(std::move(e), action != ActionNothing);
  if (action == ActionPanic) throw FatalError(text);
  if (action == ActionExit) {
    core_->Close();
    // _Exit runs no destructors or atexit handlers and may leave stream buffers unwritten, hence
    // the explicit flushes.
    std::fflush(nullptr);
    std::cout.flush();
    std::_Exit(255);
  }
}

// Only first letters change: "info" becomes "Info" and is found, while "INFO" stays as it is,
// matches no name and leaves the level alone. The level is shared by all loggers on this core.
Logger& Logger::SetLevel(std::string_view name) {
  // Upper-case the first letter of each word, as a title.
  std::string title(name);
  bool atWordStart = true;
  for (char& c : title) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool wordChar = letter || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (atWordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    atWordStart = !wordChar;
  }
  log::Level l;
  if (LevelByName(title, l)) flags_->maxLevel.store(l.Int());
  return *this;
}

Logger& Logger::SetLevel(log::Level level) {
  flags_->maxLevel.store(level.Int());
  return *this;
}

Logger& Logger::GetLogger(std::string_view category, Formatter formatter) {
  {
    std::shared_lock lk(catelock_);
    auto it = categories_.find(category);
    if (it != categories_.end()) {
      if (formatter) {
        // A shared lock cannot be upgraded, so it is released first. The iterator is used across
        // that gap, which relies on entries of categories_ not being erased.
        lk.unlock();
        std::unique_lock wl(catelock_);
        it->second->formatter_ = std::move(formatter);
      }
      return *it->second;
    }
  }
  std::unique_lock lk(catelock_);
  // Looked up again because another thread may have added the category between the two locks.
  auto it = categories_.find(category);
  if (it == categories_.end()) {
    // The new logger shares the core but copies the formatter and emoji flag as they are now;
    // later changes to this logger do not reach it.
    std::unique_ptr<Logger> l(new Logger(core_, std::string(category), formatter_, emoji_));
    it = categories_.emplace(std::string(category), std::move(l)).first;
  }
  if (formatter) it->second->formatter_ = std::move(formatter);
  return *it->second;
}

std::vector<std::string> Logger::Categories() const {
  std::shared_lock lk(catelock_);
  std::vector<std::string> names;
  for (const auto& [name, _] : categories_) names.push_back(name);
  return names;
}

bool Logger::HasCategory(std::string_view category) const {
  std::shared_lock lk(catelock_);
  return categories_.find(category) != categories_.end();
}

hls::Error Logger::Open() {
  std::unique_lock lk(core_->lock);
  return core_->OpenLocked();
}

void Logger::Close() { core_->Close(); }

Logger& Logger::Sync() {
  std::unique_lock lk(core_->lock);
  bool wasOpen = core_->open.load();
  // Closing first lets the writer finish under the old mode, as OpenLocked reads syncMode only
  // when it resets the queue.
  core_->CloseLocked();
  core_->syncMode = true;
  // Reopened as it was; what could fail there failed on the first Open.
  if (wasOpen) (void)core_->OpenLocked();
  return *this;
}

Logger& Logger::Async(int bufferSize) {
  std::unique_lock lk(core_->lock);
  bool wasOpen = core_->open.load();
  core_->CloseLocked();
  core_->syncMode = false;
  core_->bufferSize = bufferSize;
  if (wasOpen) (void)core_->OpenLocked();
  return *this;
}

Logger& Logger::SetTarget(std::unique_ptr<Target> target) {
  std::unique_lock lk(core_->lock);
  bool wasOpen = core_->open.load();
  core_->CloseLocked();
  core_->targets.clear();
  // A null target leaves the list empty; the logger can still open, and its entries are then taken
  // from the queue and discarded.
  if (target) core_->targets.push_back(std::move(target));
  if (wasOpen) (void)core_->OpenLocked();
  return *this;
}

Logger& Logger::AddTarget(std::unique_ptr<Target> target) {
  std::unique_lock lk(core_->lock);
  bool wasOpen = core_->open.load();
  // Targets already present are closed and opened again here, so a Target must stand repeated Open
  // and Close.
  core_->CloseLocked();
  if (target) core_->targets.push_back(std::move(target));
  if (wasOpen) (void)core_->OpenLocked();
  return *this;
}

Logger& Logger::SetErrorWriter(WriteFunc w) {
  std::unique_lock lk(core_->lock);
  // An empty function is accepted here but makes the next OpenLocked fail.
  core_->errorWriter = std::move(w);
  return *this;
}

Logger& Logger::SetFormatter(Formatter f) {
  std::unique_lock lk(core_->lock);  // no Log is formatting meanwhile
  formatter_ = std::move(f);
  return *this;
}

Logger& Logger::SetFatalAction(int action) {
  core_->fatalAction.store(action);
  return *this;
}

int Logger::FatalAction() const noexcept { return core_->fatalAction.load(); }

Logger& Logger::SetCallStack(log::Level level, CallStack settings) {
  if (!level.Known()) return *this;
  std::unique_lock lk(core_->lock);
  core_->callStacks[level.Int()] = std::move(settings);
  // Set after the map entry is stored. Bits are not cleared again; a second call for a level just
  // replaces its settings.
  core_->callStackLevels.fetch_or(1u << level.Int());
  return *this;
}

Logger& Logger::SetEmoji(bool on) {
  std::unique_lock lk(core_->lock);
  emoji_ = on;
  return *this;
}

Logger& Logger::SetAddSpace(bool on) {
  flags_->addSpace.store(on);
  return *this;
}

int Logger::Pid() const noexcept { return core_->pid; }

Logger& Default() {
  static Logger* const logger = [] {
    // Never destroyed: other threads may still log while the process exits.
    auto* l = new Logger("app");
    l->AddTarget(std::make_unique<ConsoleTarget>());
    // The console target always opens; the writer thread is the only other
    // failure, and a process without it has nowhere to say so.
    (void)l->Open();
    return l;
  }();
  return *logger;
}

// Closes the default logger only; one constructed separately needs its own Close.
void Close() {
  FlushBatches();
  Default().Close();
}

}  // namespace hls::log
