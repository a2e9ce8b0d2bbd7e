// How many event loops to run: as many as the CPUs this process may use.
// The count comes from the affinity mask and, in a container or a systemd
// slice, from the cgroup's CPU quota, whichever allows fewer; a configured
// count overrides both. The arithmetic takes the file contents as given, so
// it is tested without a cgroup; ReadCpuFacts gathers them from the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hls::server {

// What the system says about the CPUs this process may use.
struct CpuFacts {
  int affinity = 0;  // CPUs in the affinity mask (0: unknown)
  // cgroup v2 "cpu.max" of the process's cgroup and of each ancestor that
  // has one ("quota period" or "max period").
  std::vector<std::string> cpuMax;
  // cgroup v1 CFS bandwidth: cpu.cfs_quota_us ("-1": none) and cpu.cfs_period_us.
  std::string cfsQuota, cfsPeriod;
};

struct LoopPlan {
  int loops = 1;
  std::string reason;  // for the start-up line, e.g. "affinity mask: 4 CPUs"
};

// CPUs a cgroup v2 cpu.max grants, rounded up; 0 for "max" or an
// unreadable text.
int CpusOfCpuMax(std::string_view cpuMax);
// CPUs a cgroup v1 quota and period grant, rounded up; 0 for "-1" (no
// quota) or unreadable texts.
int CpusOfCfs(std::string_view quotaUs, std::string_view periodUs);

// configured > 0 wins; otherwise the smaller of the affinity count and the
// tightest quota, at least 1.
LoopPlan PlanLoops(int configured, const CpuFacts& facts);

// Reads the affinity mask of this process and its cgroup's CPU quota.
CpuFacts ReadCpuFacts();

}  // namespace hls::server
