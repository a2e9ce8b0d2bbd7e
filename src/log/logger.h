// The leveled logger. Entries are formatted on the calling thread and
// written by one background writer thread per core, through a bounded queue;
// callers wait only while the queue is full. Loggers of different categories
// derived with GetLogger share one core (level, queue, targets).
//
//   auto& log = hls::log::Default();            // category "app", console
//   log.Infof("listening on %s", addr);
//   log.GetLogger("orvo").Warn("slow", ms);
//   hls::log::Close();                           // flushes; at exit of main
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/format.h"
#include "log/level.h"

namespace hls::log {

class Logger;

// One logged event.
struct Entry {
  log::Level Level;
  std::string Category;  // copied from the logger that made the entry
  std::string Message;   // the text built from the call's arguments
  std::chrono::system_clock::time_point Time;
  std::string CallStack;         // "\nfile:line" per frame, or empty
  std::string FormattedMessage;  // the formatter's line, without a line feed
};

// Receives text; used for the console, the error writer and in tests.
using WriteFunc = std::function<void(std::string_view)>;

// Turns an entry into its line.
using Formatter = std::function<std::string(const Logger&, const Entry&)>;

// pid|YYYY-MM-DD HH:MM:SS|Level|category|message[call stack], local time.
std::string NormalFormatter(const Logger& logger, const Entry& e);
// NormalFormatter's line up to the message: "pid|date time|Level|category|".
void AppendLinePrefix(std::string& s, const Logger& logger, log::Level level,
                      std::chrono::system_clock::time_point time);

// What follows a Fatal entry.
enum Action : int {
  ActionNothing = 0,
  ActionPanic = 1,  // throw FatalError carrying the formatted line
  ActionExit = 2,   // close the logger and end the process with status 255
};

// Thrown by a Fatal entry under ActionPanic; what() is the formatted line.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Call stack settings of one level.
struct CallStack {
  int Depth = 0;  // frames to show; below 1 means the default (5)
  int Skip = 0;   // frames to leave out (see Logger::SetCallStack)
  std::vector<std::string> Filters;  // frames whose file path contains one are left out
};

// Which entries a target accepts.
struct Filter {
  log::Level MaxLevel = LevelDebug;
  std::vector<log::Level> Levels;       // when set, only these levels pass
  std::vector<std::string> Categories;  // when set, only these ("name*" = prefix)

  void SetLevel(log::Level l) {
    MaxLevel = l;
    Levels.clear();
  }
  void SetLevels(std::vector<log::Level> ls) {
    Levels = std::move(ls);
    MaxLevel = log::Level(-1);
  }
  bool Allow(const Entry& e) const;
};

// An output of a core. All calls but Open/Close come from the writer thread.
class Target {
 public:
  virtual ~Target() = default;
  virtual void Close() {}
  virtual Error Open(const WriteFunc& errorWriter) = 0;
  virtual void Process(const Entry& e) = 0;
  // Called after each batch of entries taken from the queue.
  virtual void Flush() {}
  virtual void SetLevel(log::Level l) = 0;
  virtual void SetLevels(std::vector<log::Level> ls) = 0;
};

namespace detail {
struct Core;
// The parts of the core that logging calls read without a lock.
struct CoreFlags {
  std::atomic<bool> open{false};
  std::atomic<int> maxLevel{6};
  std::atomic<bool> addSpace{false};
};
}  // namespace detail

class Logger {
 public:
  // A logger with a core of its own: no targets, closed, category "app",
  // NormalFormatter, level Debug, fatal action ActionPanic.
  Logger();
  explicit Logger(std::string category);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // ---- logging ----
  // The arguments in their default text forms; a blank between two
  // neighbours only when neither is a text (with AddSpace: between all).
  template <class... A>
  void Log(log::Level level, const A&... a) {
    if (!Enabled(level)) return;
    std::string msg;
    {
      ReadGuard g(*this);
      if (!g.ok || !Enabled(level)) return;
      if (flags_->addSpace.load(std::memory_order_relaxed)) {
        if constexpr (sizeof...(A) > 0) {
          const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
          fmt_detail::AppendArgsSpaced(msg, args, sizeof...(A));
        }
      } else {
        AppendSprint(msg, a...);
      }
    }
    Emit(level, std::move(msg));
  }

  // The format filled in with the arguments (see Sprintf); without
  // arguments the format itself is the message, so a "%" stays as it is.
  template <class... A>
  void Logf(log::Level level, std::string_view format, const A&... a) {
    if (!Enabled(level)) return;
    std::string msg;
    if constexpr (sizeof...(A) == 0) msg.assign(format);
    else AppendSprintf(msg, format, a...);
    Emit(level, std::move(msg));
  }

  template <class... A> void Fatal(const A&... a) { Log(LevelFatal, a...); }
  template <class... A> void Fatalf(std::string_view f, const A&... a) { Logf(LevelFatal, f, a...); }
  template <class... A> void Error(const A&... a) { Log(LevelError, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) { Logf(LevelError, f, a...); }
  template <class... A> void Warn(const A&... a) { Log(LevelWarn, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) { Logf(LevelWarn, f, a...); }
  template <class... A> void Okay(const A&... a) { Log(LevelOkay, a...); }
  template <class... A> void Okayf(std::string_view f, const A&... a) { Logf(LevelOkay, f, a...); }
  template <class... A> void Info(const A&... a) { Log(LevelInfo, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) { Logf(LevelInfo, f, a...); }
  template <class... A> void Progress(const A&... a) { Log(LevelProgress, a...); }
  template <class... A> void Progressf(std::string_view f, const A&... a) { Logf(LevelProgress, f, a...); }
  template <class... A> void Debug(const A&... a) { Log(LevelDebug, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) { Logf(LevelDebug, f, a...); }

  // ---- level ----
  // Title-cases the name ("info" -> "Info") and selects that level for the
  // whole core; an unknown name ("INFO", "verbose") changes nothing.
  Logger& SetLevel(std::string_view name);
  Logger& SetLevel(log::Level level);
  // True when entries of this level are logged (by level alone).
  bool IsEnabled(log::Level level) const noexcept {
    return flags_->maxLevel.load(std::memory_order_relaxed) >= level.Int();
  }
  log::Level MaxLevel() const noexcept { return log::Level(flags_->maxLevel.load()); }

  // ---- categories ----
  // The derived logger of a category, made on first use with this logger's
  // core, formatter and emoji flag; a given formatter replaces its formatter.
  // The reference stays valid as long as this logger lives.
  Logger& GetLogger(std::string_view category, Formatter formatter = nullptr);
  std::vector<std::string> Categories() const;
  bool HasCategory(std::string_view category) const;
  const std::string& Category() const noexcept { return category_; }

  // ---- core lifecycle and settings (shared by all categories) ----
  // Starts the writer thread and opens the targets. Errors:
  // "Logger.ErrorWriter must be set", "Logger.BufferSize must be no less than 0".
  hls::Error Open();
  // Stops taking entries and returns once every entry queued before it has
  // been written and the targets are closed. Later entries are dropped.
  void Close();
  bool IsOpen() const noexcept { return flags_->open.load(); }
  // Sync: every logging call waits until the writer thread takes its entry.
  // Async: back to a queue of bufferSize entries. Both reopen an open core.
  Logger& Sync();
  Logger& Async(int bufferSize = 1024);
  // Replaces all targets / adds one; reopens an open core around the change.
  Logger& SetTarget(std::unique_ptr<Target> target);
  Logger& AddTarget(std::unique_ptr<Target> target);
  Logger& SetErrorWriter(WriteFunc w);
  Logger& SetFormatter(Formatter f);
  Logger& SetFatalAction(int action);
  int FatalAction() const noexcept;
  // Call stack settings of a level. Frames inside the logger are always left
  // out; Skip counts beyond the default of 3, which covers the logger's own
  // frames, leave out that many further frames of the caller's stack.
  Logger& SetCallStack(log::Level level, CallStack settings);
  Logger& SetEmoji(bool on);
  bool Emoji() const noexcept { return emoji_; }
  Logger& SetAddSpace(bool on);
  int Pid() const noexcept;

 private:
  Logger(std::shared_ptr<detail::Core> core, std::string category, Formatter f, bool emoji);

  bool Enabled(log::Level level) const noexcept {
    return flags_->open.load(std::memory_order_relaxed) &&
           flags_->maxLevel.load(std::memory_order_relaxed) >= level.Int();
  }
  // Holds the core's lock for reading while Log formats.
  struct ReadGuard {
    explicit ReadGuard(const Logger& l);
    ~ReadGuard();
    const Logger& logger;
    bool ok;
  };
  void Emit(log::Level level, std::string&& message);
  std::string TakeCallStack(log::Level level) const;

  std::shared_ptr<detail::Core> core_;
  detail::CoreFlags* flags_;
  std::string category_;
  Formatter formatter_;
  bool emoji_ = false;
  mutable std::shared_mutex catelock_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> categories_;
};

// The process-wide logger: category "app", one console target, open; made
// on first use.
Logger& Default();
// Writes every batched log (see log/batched.h) and closes the default
// logger's core (flushing everything queued).
void Close();

}  // namespace hls::log
