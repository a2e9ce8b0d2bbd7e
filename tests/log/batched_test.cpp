#include "log/batched.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hls::log {
namespace {

struct Sink {
  std::mutex mu;
  std::string out;
  WriteFunc Writer() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      out.append(s);
    };
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return out;
  }
};

// Many threads at once: every line arrives once, whole, with the logger's
// prefix, by the time the batch is gone.
TEST(BatchedLog, EveryLineWholeFromManyThreads) {
  Logger root("app");
  ASSERT_FALSE(root.Open());
  Logger& access = root.GetLogger("access");
  Sink sink;
  constexpr int kThreads = 8, kLines = 2000;
  {
    BatchedLog batch(access, LevelInfo, sink.Writer(), std::chrono::milliseconds(5));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) batch.Write("t" + std::to_string(t) + " n" + std::to_string(i));
      });
    for (auto& t : ts) t.join();
  }
  const std::string prefix = std::to_string(root.Pid()) + "|";
  std::map<std::string, int> seen;
  std::istringstream in(sink.Text());
  for (std::string l; std::getline(in, l);) {
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    size_t at = l.find("|Info|access|");
    ASSERT_NE(at, std::string::npos) << l;
    ++seen[l.substr(at + 13)];
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
  for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg;
}

// Lines come out on their own within the interval, and Flush writes at once;
// a closed logger or a level left out writes nothing.
TEST(BatchedLog, WritesOnItsOwnAndFollowsTheLogger) {
  Logger root("app");
  ASSERT_FALSE(root.Open());
  Sink sink;
  BatchedLog batch(root, LevelInfo, sink.Writer(), std::chrono::milliseconds(20));
  batch.Write("first");
  for (int i = 0; i < 200 && sink.Text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(sink.Text().find("|Info|app|first\n"), std::string::npos) << sink.Text();

  root.SetLevel(LevelWarn);
  batch.Write("hidden by level");
  root.SetLevel(LevelInfo);
  root.Close();
  batch.Write("after close");
  batch.Flush();
  EXPECT_EQ(sink.Text().find("hidden"), std::string::npos);
  EXPECT_EQ(sink.Text().find("after close"), std::string::npos);
}

}  // namespace
}  // namespace hls::log
