/*
 * Runs the logger end to end and checks the text that reaches its targets, mostly through a
 * Captured logger that collects console output in a string. A line reads
 * pid|time|level|category|message, and Field cuts it apart. Entries are queued and written by
 * another thread unless Sync is on, so tests close the logger before they read its output, except
 * where Fatal itself guarantees the write. Loggers from GetLogger share the level and targets of
 * their parent. Tests that change environment variables put them back, since those belong to the
 * whole process.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hls::log {
namespace {

// Splits at newlines without adding an empty item for the final one: "a\nb\n" gives "a" and "b".
// Blank lines in between are kept, and so is an unfinished last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// A logger whose console output lands in `out` (read it after Close).
struct Captured {
  explicit Captured(bool color = false, int colorType = 0, std::string category = "app")
      : logger(std::make_unique<Logger>(std::move(category))) {
    auto t = std::make_unique<ConsoleTarget>();
    // The lambda holds this, so a Captured must stay at the address where it was built.
    t->Writer = [this](std::string_view s) {
      out.append(s);
      writes.fetch_add(1);
    };
    t->ColorMode = color;
    t->ColorType = colorType;
    logger->AddTarget(std::move(t));
    // Fatal would otherwise throw, and most tests want to read its line and carry on.
    logger->SetFatalAction(ActionNothing);
    EXPECT_FALSE(logger->Open());
  }
  std::vector<std::string> Close() {
    // Close returns once the writer is done with the queue, so out can then be read without a
    // lock.
    logger->Close();
    return Lines(out);
  }
  std::string out;  // written by the writer thread
  // Atomic because CloseWhileLoggingKeepsPrefixes polls it while the writer thread is still
  // running.
  std::atomic<int> writes{0};
  // Declared last and so destroyed first, while out and writes still exist for anything written
  // during its destruction.
  std::unique_ptr<Logger> logger;
};

// The message field of a formatted line (after the fourth "|").
std::string Field(const std::string& line, int index) {
  // Index 0 is the pid, 1 the time, 2 the level, 3 the category and 4 the message. The message
  // runs to the end of the line, so "1|t|Info|app|a|b" gives "a|b". When a "|" is missing, npos +
  // 1 wraps to 0 and the search restarts at the front, so a stack line without bars comes back
  // whole.
  size_t pos = 0;
  for (int k = 0; k < index; ++k) pos = line.find('|', pos) + 1;
  size_t end = index < 4 ? line.find('|', pos) : std::string::npos;
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

TEST(Logger, InfoLevelDropsProgressAndDebug) {
  Captured c;
  // Levels count upwards as they matter less: Info is 4, so Progress (5) and Debug (6) are
  // dropped, in the plain and the formatted calls alike.
  c.logger->SetLevel("info");
  c.logger->Fatal("f");
  c.logger->Error("e");
  c.logger->Warn("w");
  c.logger->Okay("o");
  c.logger->Info("i");
  c.logger->Progress("p");
  c.logger->Debug("d");
  c.logger->Progressf("%s", "p");
  c.logger->Debugf("%s", "d");
  c.logger->Infof("%s", "i2");
  auto lines = c.Close();
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(Field(l, 2) + ":" + Field(l, 4).substr(0, 2));
  // The Fatal line carries call stack lines after its message.
  ASSERT_GE(got.size(), 6u);
  // Stack lines contain no "|", which is how they are told apart from entries here.
  std::vector<std::string> firstLines;
  for (const auto& l : lines)
    if (l.find('|') != std::string::npos) firstLines.push_back(Field(l, 2) + ":" + Field(l, 4));
  EXPECT_EQ(firstLines, (std::vector<std::string>{"Fatal:f", "Error:e", "Warn:w", "Okay:o", "Info:i", "Info:i2"}));
}

TEST(Logger, SetLevelTitleCasesKnownNames) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"warn", LevelWarn}, {"WARN", LevelDebug}, {"verbose", LevelDebug}, {"info", LevelInfo},
      {"Info", LevelInfo}, {"progress", LevelProgress}, {"", LevelDebug}, {"fatal", LevelFatal},
      {" info", LevelDebug}, {"iNFO", LevelDebug},
  };
  // Only the first letter is raised before the lookup: "warn" becomes "Warn" and matches, while
  // "iNFO" becomes "INFO" and does not. Names that match nothing end at Debug, the level set just
  // before.
  for (const auto& c : cases) {
    Logger l;
    l.SetLevel(LevelDebug);
    l.SetLevel(c.name);
    EXPECT_EQ(l.MaxLevel(), c.want) << c.name;
  }
  Logger l;
  l.SetLevel("warn");
  EXPECT_TRUE(l.IsEnabled(LevelError));
  EXPECT_TRUE(l.IsEnabled(LevelWarn));
  EXPECT_FALSE(l.IsEnabled(LevelOkay));
  // The level is the core's: categories follow their parent.
  EXPECT_FALSE(l.GetLogger("orvo").IsEnabled(LevelInfo));
}

TEST(Logger, LineFormatWithoutColour) {
  Captured c;
  c.logger->GetLogger("orvo").Warnf("%v [%s]", Error("response already committed"), "/zelvo/proxy/x");
  auto lines = c.Close();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  std::string prefix = std::to_string(::getpid()) + "|";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  std::string stamp = Field(line, 1);
  ASSERT_EQ(stamp.size(), 19u) << line;
  for (size_t k = 0; k < stamp.size(); ++k) {
    // The expected shape is 0000-00-00 00:00:00, where '0' stands for any digit.
    char want = k == 4 || k == 7 ? '-' : k == 10 ? ' ' : k == 13 || k == 16 ? ':' : '0';
    if (want == '0') EXPECT_TRUE(stamp[k] >= '0' && stamp[k] <= '9') << stamp;
    else EXPECT_EQ(stamp[k], want) << stamp;
  }
  EXPECT_EQ(line.substr(prefix.size() + 19), "|Warn|orvo|response already committed [/zelvo/proxy/x]");
}

TEST(Logger, TimeIsLocal) {
  // A zone five hours east of UTC; a fresh thread has no cached date text.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of UTC, so "-5" means five hours ahead. tzset makes the C
  // library pick up the change.
  setenv("TZ", "<+05>-5", 1);
  tzset();
  Captured c;
  std::time_t before = std::time(nullptr);
  std::thread([&] { c.logger->Info("x"); }).join();
  auto lines = c.Close();
  // The zone is restored before the assertions, since a failing ASSERT leaves the test at once and
  // would pass the altered zone on to later tests.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  ASSERT_NE(strptime(Field(lines[0], 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  // timegm reads the local text as if it were UTC, which is five hours too late: an entry made at
  // 12:00 UTC shows 17:00. Taking off 18000 seconds gives the real moment, compared with a minute
  // of slack.
  std::time_t shown = timegm(&tm) - 5 * 3600;
  EXPECT_LE(std::labs(static_cast<long>(shown - before)), 60L) << lines[0];
}

TEST(Logger, ColourTagOnTerminal) {
  Captured c(/*color=*/true);
  c.logger->Info("listening");
  c.logger->Error("bad");
  auto lines = c.Close();
  ASSERT_EQ(lines.size(), 2u);
  std::string want = "\x1b[97m[ INFO]\x1b[0m" + std::to_string(::getpid()) + "|";
  EXPECT_EQ(lines[0].substr(0, want.size()), want);
  // Sixteen characters cover the colour code (5), the tag (7) and the reset (4), so with colour
  // type 0 only the tag is coloured.
  EXPECT_EQ(lines[1].substr(0, 16), "\x1b[91m[ERROR]\x1b[0m");

  // Colour type 1 paints the whole line instead: no tag appears, and the reset comes at the very
  // end.
  Captured whole(/*color=*/true, /*colorType=*/1);
  whole.logger->Warn("w");
  auto wl = whole.Close();
  ASSERT_EQ(wl.size(), 1u);
  EXPECT_EQ(wl[0].substr(0, 5), "\x1b[93m");
  EXPECT_EQ(wl[0].find("[ WARN]"), std::string::npos);
  EXPECT_EQ(wl[0].substr(wl[0].size() - 4), "\x1b[0m");
}

TEST(Logger, ColourDetection) {
  struct Env {
    const char* noColor;  // nullptr: unset
    const char* term;
    bool terminal;
    bool want;
  } cases[] = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, false},
      {"1", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true},
      {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  const char* oldNo = std::getenv("NO_COLOR");
  const char* oldTerm = std::getenv("TERM");
  std::string savedNo = oldNo ? oldNo : "", savedTerm = oldTerm ? oldTerm : "";
  // NO_COLOR turns colour off merely by being set, even to an empty string. TERM has to be exactly
  // "dumb" to do the same; "dumber" or no TERM at all leaves colour on. Without a terminal there
  // is no colour.
  for (const auto& c : cases) {
    if (c.noColor) setenv("NO_COLOR", c.noColor, 1);
    else unsetenv("NO_COLOR");
    if (c.term) setenv("TERM", c.term, 1);
    else unsetenv("TERM");
    EXPECT_EQ(DetectColor(c.terminal), c.want) << (c.noColor ? c.noColor : "-") << " " << (c.term ? c.term : "-");
  }
  if (oldNo) setenv("NO_COLOR", savedNo.c_str(), 1);
  else unsetenv("NO_COLOR");
  if (oldTerm) setenv("TERM", savedTerm.c_str(), 1);
  else unsetenv("TERM");
}

TEST(Logger, LogfWithoutArgumentsKeepsFormat) {
  Captured c;
  // With no arguments the text is not treated as a format, so a lone "%" survives; "%%" shrinks to
  // "%" only when arguments are given.
  c.logger->Infof("progress 100%");
  c.logger->Infof("%d%% done", 50);
  // A space goes only between neighbours that are both not strings, here 1 and 2, giving "a1 2be".
  // SetAddSpace puts one between all of them.
  c.logger->Info("a", 1, 2, "b", Error("e"));
  c.logger->SetAddSpace(true);
  c.logger->Info("a", 1, "b");
  auto lines = c.Close();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Field(lines[0], 4), "progress 100%");
  EXPECT_EQ(Field(lines[1], 4), "50% done");
  EXPECT_EQ(Field(lines[2], 4), "a1 2be");
  EXPECT_EQ(Field(lines[3], 4), "a 1 b");
}

// Kept out of line so that the call below has a frame of its own.
__attribute__((noinline)) void LogFatalFromHere(Logger& l) { l.Fatal("going down"); }

TEST(Logger, FatalCarriesCallStackErrorNone) {
  Captured c;
  LogFatalFromHere(*c.logger);
  c.logger->Error("no stack");
  auto lines = c.Close();
  ASSERT_GE(lines.size(), 3u) << c.out;
  EXPECT_EQ(Field(lines[0], 4), "going down");
  // Walks the stack lines after the Fatal entry until the next line with a "|". Each must end in a
  // colon and a positive line number. Afterwards k - 1 is the number of frames and k the index of
  // the Error entry.
  size_t k = 1;
  bool sawTestFile = false;
  for (; k < lines.size() && lines[k].find('|') == std::string::npos; ++k) {
    const std::string& frame = lines[k];
    size_t colon = frame.rfind(':');
    ASSERT_NE(colon, std::string::npos) << frame;
    EXPECT_GT(std::atoi(frame.c_str() + colon + 1), 0) << frame;
    EXPECT_EQ(frame.find("/src/log/"), std::string::npos) << "logger frame shown: " << frame;
    sawTestFile = sawTestFile || frame.find("logger_test.cpp") != std::string::npos;
  }
  EXPECT_GE(k - 1, 1u);
  EXPECT_LE(k - 1, 5u);
  EXPECT_TRUE(sawTestFile) << c.out;
  ASSERT_EQ(k + 1, lines.size()) << "the Error entry has no stack lines:\n" << c.out;
  EXPECT_EQ(Field(lines[k], 4), "no stack");
}

TEST(Logger, CallStackSettingsPerLevel) {
  Captured c;
  // The first value caps the number of frames, and the list names files whose frames are left out.
  // Warn thus prints exactly one frame, which puts the Fatal entry at index 2, and no frame after
  // it may mention this file.
  c.logger->SetCallStack(LevelWarn, CallStack{1, 0, {}});
  c.logger->SetCallStack(LevelFatal, CallStack{5, 0, {"logger_test.cpp"}});
  c.logger->Warn("w");
  LogFatalFromHere(*c.logger);
  auto lines = c.Close();
  ASSERT_GE(lines.size(), 3u) << c.out;
  EXPECT_EQ(Field(lines[0], 4), "w");
  EXPECT_NE(lines[1].find("logger_test.cpp:"), std::string::npos) << c.out;
  ASSERT_NE(lines[2].find('|'), std::string::npos) << "one frame only:\n" << c.out;
  EXPECT_EQ(Field(lines[2], 4), "going down");
  for (size_t k = 3; k < lines.size(); ++k) EXPECT_EQ(lines[k].find("logger_test.cpp"), std::string::npos) << c.out;
}

TEST(Logger, FatalActionPanicThrowsWithFormattedLine) {
  Captured c;
  // Replaces the ActionNothing set by Captured, so Fatalf throws a FatalError whose what() is the
  // formatted line. The output is compared before Close, because the line must already be written
  // when the exception arrives.
  c.logger->SetFatalAction(ActionPanic);
  c.logger->SetCallStack(LevelFatal, CallStack{1, 0, {}});
  try {
    c.logger->Fatalf("cannot listen: %v", Error("address in use"));
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    std::string what = e.what();
    std::string head = std::to_string(::getpid()) + "|";
    EXPECT_EQ(what.substr(0, head.size()), head);
    EXPECT_NE(what.find("|Fatal|app|cannot listen: address in use"), std::string::npos) << what;
    // The line is on the console before the fault unwinds the caller.
    EXPECT_EQ(c.out.substr(0, what.size()), what);
  }
  c.Close();
}

TEST(Logger, UncaughtFatalEndsTheProcessWithTheLineOnStderr) {
  // On a thread of its own, so that nothing catches the fault.
  EXPECT_DEATH(std::thread([] {
                 // The fatal action stays at its default, and the target throws its text away. The
                 // matched line can therefore only come from the process dying on the uncaught
                 // exception.
                 Logger l;
                 auto t = std::make_unique<ConsoleTarget>();
                 t->ColorMode = false;
                 t->Writer = [](std::string_view) {};
                 l.AddTarget(std::move(t));
                 ASSERT_FALSE(l.Open());
                 l.Fatalf("cannot %s", "start");
               }).join(),
      "\\|Fatal\\|app\\|cannot start");
}

// The body runs in a child process, and only its exit code and stderr reach the test, so the
// target writes to the real stderr instead of a string. Finding "bye" there shows that the line is
// written before the exit.
TEST(Logger, FatalActionExitEndsWith255) {
  EXPECT_EXIT(
      {
        Logger l;
        auto t = std::make_unique<ConsoleTarget>();
        t->ColorMode = false;
        t->Writer = StderrWriter();
        l.AddTarget(std::move(t));
        ASSERT_FALSE(l.Open());
        l.SetFatalAction(ActionExit);
        l.Fatal("bye");
      },
      ::testing::ExitedWithCode(255), "\\|Fatal\\|app\\|bye");
}

TEST(Logger, CloseWritesEverythingQueuedBefore) {
  constexpr int kThreads = 8, kPer = 3000;
  Captured c;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Logger& cat = c.logger->GetLogger("t" + std::to_string(t));
      for (int k = 0; k < kPer; ++k) cat.Infof("%d", k);
    });
  for (auto& th : threads) th.join();
  auto lines = c.Close();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPer));
  // Threads may interleave freely, but each one's numbers must come out in the order it logged
  // them. next[t] is the number due from thread t, whose index is read from its category: "t3"
  // gives 3.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = std::atoi(Field(l, 3).c_str() + 1);
    ASSERT_EQ(std::atoi(Field(l, 4).c_str()), next[t]) << "order of thread " << t;
    ++next[t];
  }
}

TEST(Logger, CloseWhileLoggingKeepsPrefixes) {
  constexpr int kThreads = 4;
  Captured c;
  // Holds all threads back until they exist, so that they log at the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Logger& cat = c.logger->GetLogger("t" + std::to_string(t));
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 20000; ++k) cat.Info(k);
    });
  go = true;
  while (c.writes.load() == 0) std::this_thread::yield();
  // At least one write has happened by now, and the threads may still be logging, so Close has to
  // cut them off midway.
  c.logger->Close();
  std::string snapshot = c.out;  // nothing is written after Close returned
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.out, snapshot);
  // How many lines got through is left open, but each thread's must run 0, 1, 2 and so on without
  // a gap: closing may cut off the tail, not drop entries from the middle.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : Lines(snapshot)) {
    int t = std::atoi(Field(l, 3).c_str() + 1);
    ASSERT_EQ(std::atoi(Field(l, 4).c_str()), next[t]);
    ++next[t];
  }
  // Logging after Close is dropped, Fatal included.
  c.logger->Fatal("ignored");
  EXPECT_EQ(c.out, snapshot);
}

TEST(Logger, SyncModeAndReopen) {
  Captured c;
  // The mode can be switched while the logger is open; it stays open, and entries from both modes
  // come out in order.
  c.logger->Sync();
  EXPECT_TRUE(c.logger->IsOpen());
  c.logger->Info("one");
  c.logger->Async();
  c.logger->Info("two");
  auto lines = c.Close();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Field(lines[0], 4), "one");
  EXPECT_EQ(Field(lines[1], 4), "two");
}

TEST(Logger, OpenErrors) {
  Logger l;
  // The error writer is checked before the buffer size. A failed Open leaves the logger usable:
  // each setting is corrected in turn and Open is called again.
  l.SetErrorWriter(nullptr);
  EXPECT_EQ(l.Open().Text(), "Logger.ErrorWriter must be set");
  std::string errors;
  l.SetErrorWriter([&](std::string_view s) { errors.append(s); });
  l.Async(-1);
  EXPECT_EQ(l.Open().Text(), "Logger.BufferSize must be no less than 0");
  l.Async(16);
  auto broken = std::make_unique<ConsoleTarget>();
  broken->Writer = nullptr;
  std::string out;
  auto good = std::make_unique<ConsoleTarget>();
  good->ColorMode = false;
  good->Writer = [&](std::string_view s) { out.append(s); };
  l.AddTarget(std::move(broken));
  l.AddTarget(std::move(good));
  // A target that cannot open does not fail Open. Its message goes to the error writer, and the
  // remaining target still receives entries.
  EXPECT_FALSE(l.Open());
  EXPECT_EQ(errors, "Failed to open target: ConsoleTarget.Writer cannot be nil\n");
  l.Info("still works");
  l.Close();
  EXPECT_NE(out.find("|Info|app|still works"), std::string::npos);
}

TEST(Logger, CategoriesAndFilters) {
  std::string out;
  Logger l;
  auto t = std::make_unique<ConsoleTarget>();
  t->ColorMode = false;
  t->Writer = [&](std::string_view s) { out.append(s); };
  // "app.*" matches "app.sub" but not "app" itself, which is why the root's entry is missing
  // below.
  t->Filter.Categories = {"orvo", "app.*"};
  l.AddTarget(std::move(t));
  ASSERT_FALSE(l.Open());
  Logger& orvo = l.GetLogger("orvo");
  EXPECT_EQ(&orvo, &l.GetLogger("orvo"));
  EXPECT_TRUE(l.HasCategory("orvo"));
  EXPECT_FALSE(l.HasCategory("web"));
  // A formatter given here replaces the whole line for that category, pid and time included.
  l.GetLogger("app.sub", [](const Logger&, const Entry& e) { return "custom " + e.Message; });
  // Names come back sorted, not in order of creation. Asking HasCategory about "web" did not
  // create it, and the root is not listed.
  EXPECT_EQ(l.Categories(), (std::vector<std::string>{"app.sub", "orvo"}));
  l.Info("root is filtered");
  orvo.Info("from orvo");
  l.GetLogger("app.sub").Info("sub");
  l.Close();
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("|Info|orvo|from orvo"), std::string::npos);
  EXPECT_EQ(lines[1], "custom sub");
}

TEST(Logger, LoggingFromATargetDoesNotDeadlock) {
  Logger l;
  std::string out;
  auto t = std::make_unique<ConsoleTarget>();
  t->ColorMode = false;
  t->Writer = [&](std::string_view s) {
    out.append(s);
    // Each write queues another entry, so the queue refills as it is emptied and Close must still
    // come to an end. If the writer waited for room in the queue, it would be waiting for itself.
    l.Info("echo");  // from the writer thread: queued, never waited for
  };
  l.AddTarget(std::move(t));
  ASSERT_FALSE(l.Open());
  for (int k = 0; k < 100; ++k) l.Info(k);
  l.Close();
  EXPECT_NE(out.find("|Info|app|99"), std::string::npos);
}

TEST(Logger, DefaultLogger) {
  // One logger for the whole process, already open on first use. This test replaces its target and
  // leaves it closed, so tests running later in the same process cannot expect output from it.
  Logger& d = Default();
  EXPECT_EQ(&d, &Default());
  EXPECT_EQ(d.Category(), "app");
  EXPECT_TRUE(d.IsOpen());
  EXPECT_EQ(d.Pid(), ::getpid());
  EXPECT_EQ(d.GetLogger("orvo").Category(), "orvo");
  std::ostringstream os;
  auto t = std::make_unique<ConsoleTarget>();
  t->WriteTo(os);
  t->ColorMode = false;
  d.SetTarget(std::move(t));
  d.SetLevel("info");
  d.GetLogger("orvo").Debug("hidden");
  d.GetLogger("orvo").Info("shown");
  // The free function closes the default logger. It has to come before os is read, since the
  // writer thread may still be writing to it.
  Close();
  EXPECT_FALSE(d.IsOpen());
  auto lines = Lines(os.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("|Info|orvo|shown"), std::string::npos);
  d.Info("dropped after close");
  EXPECT_EQ(Lines(os.str()).size(), 1u);
}

TEST(Level, NamesTagsColours) {
  struct Case {
    int v;
    const char* name;
    const char* tag;
    int color;
  } cases[] = {
      {0, "Fatal", "[FATAL]", 95}, {1, "Error", "[ERROR]", 91}, {2, "Warn", "[ WARN]", 93},
      {3, "Okay", "[ OKAY]", 92},  {4, "Info", "[ INFO]", 97},  {5, "Progress", "[PROGR]", 90},
      {6, "Debug", "[DEBUG]", 96}, {7, "Unknown", "[]", 0},     {-1, "Unknown", "[]", 0},
  };
  // Numbers outside 0 to 6 are kept as they are but show as "Unknown", with an empty tag and
  // colour 0.
  for (const auto& c : cases) {
    Level l(c.v);
    EXPECT_EQ(l.String(), c.name);
    EXPECT_EQ(l.Tag(), c.tag);
    EXPECT_EQ(l.Color(), c.color);
    EXPECT_EQ(l.Int(), c.v);
  }
  // A level lets through its own number and those below: Info (4) admits Warn (2), but not the
  // other way round.
  EXPECT_TRUE(LevelInfo.IsEnabled(LevelWarn));
  EXPECT_FALSE(LevelWarn.IsEnabled(LevelInfo));
}

}  // namespace
}  // namespace hls::log
