/*
 * Gathers the CPU limits the system reports and turns them into a number of event loops.
 * ReadCpuFacts does the file and system calls and stores the raw texts in a CpuFacts; PlanLoops
 * parses those texts and picks the count, along with a reason to print. Limits that cannot be read
 * or parsed become 0, which PlanLoops takes as no limit, so a failure here does not stop the
 * start-up.
 */
#include "server/loop_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include "base/text.h"

namespace hls::server {

namespace {

// A whole decimal number, sign allowed; false for anything else.
bool ParseInt(std::string_view s, int64_t& out) {
  s = text::TrimSpace(s);
  if (s.empty()) return false;
  // The end check refuses trailing text such as "12x"; a number too large for int64_t fails
  // through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// quota / period rounded up, capped to what an int holds; 0 unless both
// are positive.
int CeilCpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounding by the remainder cannot overflow, as adding period - 1 first could: 150000 / 100000
  // gives 1 + 1 = 2.
  int64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return int(std::min<int64_t>(n, 1 << 20));
}

// An empty file still counts as read and leaves out empty; false means only that it could not be
// opened.
bool ReadSmallFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int AffinityCount() {
  // A mask for more CPUs than cpu_set_t holds needs a larger set.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int n = 0;
    bool ok = ::sched_getaffinity(0, size, set) == 0;
    if (ok) n = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    if (ok) return n;
    // EINVAL means the kernel's mask is larger than this set, so the next round doubles it; other
    // errors would not go away with a larger one.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// The process's cgroup paths: the v2 one ("0::/path") and the v1 one of
// the cpu controller ("4:cpu,cpuacct:/path").
void CgroupPaths(std::string& v2, std::string& v1cpu) {
  std::string text;
  if (!ReadSmallFile("/proc/self/cgroup", text)) return;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    // Only the first two colons separate fields, so a path that contains colons stays whole.
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2 = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();)
      if (text::NextListItem(rest) == "cpu") v1cpu = path;
  }
}

std::string CpuText(int n) { return std::to_string(n) + (n == 1 ? " CPU" : " CPUs"); }

}  // namespace

int CpusOfCpuMax(std::string_view cpuMax) {
  std::string_view s = text::TrimSpace(cpuMax);
  size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return 0;
  std::string_view quota = s.substr(0, sp);
  if (quota == "max") return 0;
  int64_t q = 0, p = 0;
  // The rest still starts with the separator, which ParseInt trims: "150000 100000" gives 2 CPUs.
  if (!ParseInt(quota, q) || !ParseInt(s.substr(sp), p)) return 0;
  return CeilCpus(q, p);
}

int CpusOfCfs(std::string_view quotaUs, std::string_view periodUs) {
  int64_t q = 0, p = 0;
  if (!ParseInt(quotaUs, q) || !ParseInt(periodUs, p)) return 0;
  return CeilCpus(q, p);
}

LoopPlan PlanLoops(int configured, const CpuFacts& facts) {
  LoopPlan plan;
  if (configured > 0) {
    plan.loops = configured;
    plan.reason = "configured";
    return plan;
  }
  int quota = 0;
  for (const std::string& m : facts.cpuMax) {
    int n = CpusOfCpuMax(m);
    if (n > 0 && (quota == 0 || n < quota)) quota = n;
  }
  if (int n = CpusOfCfs(facts.cfsQuota, facts.cfsPeriod); n > 0 && (quota == 0 || n < quota)) quota = n;
  // An unknown affinity of 0 becomes 1, and since a quota must be below it to win, one loop is
  // then planned whatever the quota.
  const int affinity = std::max(facts.affinity, 1);
  if (quota > 0 && quota < affinity) {
    plan.loops = quota;
    plan.reason = "cgroup CPU quota: " + CpuText(quota) + ", affinity mask: " + std::to_string(affinity);
  } else {
    plan.loops = affinity;
    plan.reason = "affinity mask: " + CpuText(affinity);
    if (quota > 0) plan.reason += ", cgroup CPU quota: " + std::to_string(quota);
  }
  return plan;
}

CpuFacts ReadCpuFacts() {
  CpuFacts f;
  f.affinity = AffinityCount();
  if (f.affinity <= 0) f.affinity = int(std::thread::hardware_concurrency());
  std::string v2, v1;
  CgroupPaths(v2, v1);
  // cgroup v2: a quota anywhere up the tree limits this process too.
  if (!v2.empty() && v2.front() == '/') {
    std::string path = v2;
    for (;;) {
      std::string text;
      std::string dir = path == "/" ? std::string() : path;
      if (ReadSmallFile("/sys/fs/cgroup" + dir + "/cpu.max", text)) f.cpuMax.push_back(text);
      if (path == "/") break;
      // The path starts with '/', so a slash is always found and the walk ends: "/a/b", "/a", "/".
      size_t slash = path.rfind('/');
      path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
  }
  // cgroup v1: the cpu controller's own cgroup, else its mount's root (a
  // container sees its own cgroup there).
  for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    bool found = false;
    for (const std::string& dir : {v1 == "/" ? std::string() : v1, std::string()}) {
      std::string q, p;
      // Both files must come from the same directory, or a quota could be paired with another
      // cgroup's period.
      if (ReadSmallFile(base + dir + "/cpu.cfs_quota_us", q) && ReadSmallFile(base + dir + "/cpu.cfs_period_us", p)) {
        f.cfsQuota = q;
        f.cfsPeriod = p;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  return f;
}

}  // namespace hls::server
