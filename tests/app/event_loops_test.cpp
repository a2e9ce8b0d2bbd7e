// The executable runs one event loop per CPU it may use: started on a
// subset of this process's CPUs (as taskset does), it says at the Debug
// level how many loops it runs; -threads overrides the count.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "relay_process.h"
#include "server/loop_count.h"

namespace hls::testing {
namespace {

// The CPUs this test process may run on, in order.
std::vector<int> OwnCpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// The relay pinned to cpus (none: this process's own), its standard output
// and error in one file; stopped with SIGTERM at the end.
class PinnedRelay {
 public:
  PinnedRelay(const std::vector<int>& cpus, std::vector<std::string> args) {
    char tmpl[] = "/tmp/hls-loops-XXXXXX";
    int fd = mkstemp(tmpl);
    log_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
      }
      dup2(fd, 1);
      dup2(fd, 2);
      ExecRelay(args);
    }
    ::close(fd);
  }
  ~PinnedRelay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    unlink(log_.c_str());
  }
  // The text after "event loops: " on the start-up line, once written (or
  // once the process has ended without it: empty).
  std::string LoopLine() {
    const std::string mark = "event loops: ";
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(log_);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      size_t p = text.find(mark);
      if (p != std::string::npos) {
        size_t end = text.find('\n', p);
        if (end != std::string::npos) return text.substr(p + mark.size(), end - p - mark.size());
      }
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the relay ended: " << text;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

int FreePort() {
  Upstream u;  // binds an ephemeral port, released when it goes
  return u.port();
}

TEST(EventLoops, OnePerCpuOfTheMaskUnlessConfigured) {
  const std::vector<int> own = OwnCpus();
  ASSERT_FALSE(own.empty());
  // A cgroup quota of this machine, if any, caps the count as well.
  const server::CpuFacts here = server::ReadCpuFacts();
  struct Case {
    size_t cpus;  // the first this many CPUs of this process's own (0: all of them)
    int threads;  // -threads (0: automatic)
  };
  const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {0, 3}, {1, 3}};
  for (const Case& c : cases) {
    if (c.cpus > own.size()) {
      std::printf("skipped: %zu CPUs wanted, this process may use %zu\n", c.cpus, own.size());
      continue;
    }
    std::vector<int> cpus(own.begin(), own.begin() + c.cpus);
    server::CpuFacts facts = here;
    facts.affinity = int(c.cpus == 0 ? own.size() : c.cpus);
    const server::LoopPlan want = server::PlanLoops(c.threads, facts);
    PinnedRelay relay(cpus, {"-debug", "-bind", "127.0.0.1", "-port", std::to_string(FreePort()), "-threads",
                             std::to_string(c.threads)});
    const std::string line = relay.LoopLine();
    EXPECT_EQ(line, std::to_string(want.loops) + " (" + want.reason + ")")
        << c.cpus << " CPUs, -threads " << c.threads;
    if (c.threads == 0 && here.cpuMax.empty() && here.cfsQuota.empty()) {
      EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(c.cpus)) << "no quota here: one loop per CPU";
    }
  }
}

}  // namespace
}  // namespace hls::testing
