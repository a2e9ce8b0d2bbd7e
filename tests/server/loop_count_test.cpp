// How many event loops the engine runs, from the affinity count and the
// cgroup quota files as the kernel writes them.
#include <gtest/gtest.h>

#include "server/loop_count.h"

namespace hls::server {
namespace {

// Checks the choice of loop count from its parts upward. The first test turns raw quota texts, in
// the one-file and the quota-and-period form, into whole CPUs, where 0 means no usable quota. The
// second hands made-up facts to PlanLoops and compares both the count and the reason text. The
// last feeds it what ReadCpuFacts finds on the running machine, so it can only check bounds.
TEST(LoopCount, QuotaTexts) {
  struct Case {
    const char* text;
    int cpus;  // 0: no quota
  };
  // A fraction of a CPU rounds up: 150000 / 100000 is 1.5 and gives 2, and 1 / 100000 still gives
  // 1. Text that is not exactly two positive whole numbers counts as no quota, and a huge quotient
  // stops at 1 << 20.
  const Case v2[] = {
      {"max 100000\n", 0},       {"100000 100000\n", 1},  {"150000 100000\n", 2}, {"200000 100000", 2},
      {"50000 100000\n", 1},     {"1 100000\n", 1},       {"400000 50000\n", 8},  {"  300000   100000  \n", 3},
      {"", 0},                   {"\n", 0},               {"max", 0},             {"100000", 0},
      {"abc 100000\n", 0},       {"100000 abc\n", 0},     {"-1 100000\n", 0},     {"100000 0\n", 0},
      {"100000 100000 7\n", 0},  {"1e5 100000\n", 0},     {"0 100000\n", 0},
      {"9223372036854775807 1\n", 1 << 20},
  };
  for (const Case& c : v2) EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << '"' << c.text << '"';

  struct Cfs {
    const char* quota;
    const char* period;
    int cpus;
  };
  // Here -1 as the quota means no limit. 250000 / 100000 is 2.5 and gives 3, while an empty,
  // non-numeric, zero or negative period gives 0.
  const Cfs v1[] = {
      {"-1\n", "100000\n", 0}, {"100000\n", "100000\n", 1}, {"250000\n", "100000\n", 3}, {"10000", "100000", 1},
      {"", "", 0},             {"100000\n", "", 0},         {"x\n", "100000\n", 0},     {"100000\n", "0\n", 0},
      {"100000\n", "-5\n", 0},
  };
  for (const Cfs& c : v1) EXPECT_EQ(CpusOfCfs(c.quota, c.period), c.cpus) << '"' << c.quota << "\" \"" << c.period << '"';
}

TEST(LoopCount, SmallerOfMaskAndQuotaUnlessConfigured) {
  struct Case {
    const char* name;
    int configured;
    CpuFacts facts;
    int loops;
    const char* reason;
  };
  // The reason names the deciding limit first and the other after it, if there is one. With
  // several quota texts the smallest wins: none, 3 and 5 CPUs under a mask of 15 give 3.
  const Case cases[] = {
      {"mask only", 0, {4, {}, "", ""}, 4, "affinity mask: 4 CPUs"},
      {"one CPU", 0, {1, {"max 100000\n"}, "-1\n", "100000\n"}, 1, "affinity mask: 1 CPU"},
      {"quota below mask", 0, {15, {"200000 100000\n"}, "", ""}, 2, "cgroup CPU quota: 2 CPUs, affinity mask: 15"},
      {"quota rounded up", 0, {15, {"150000 100000\n"}, "", ""}, 2, "cgroup CPU quota: 2 CPUs, affinity mask: 15"},
      {"quota above mask", 0, {2, {"800000 100000\n"}, "", ""}, 2, "affinity mask: 2 CPUs, cgroup CPU quota: 8"},
      {"tightest ancestor", 0, {15, {"max 100000\n", "300000 100000\n", "500000 100000\n"}, "", ""}, 3,
       "cgroup CPU quota: 3 CPUs, affinity mask: 15"},
      {"v1 quota", 0, {8, {}, "100000\n", "100000\n"}, 1, "cgroup CPU quota: 1 CPU, affinity mask: 8"},
      {"v1 and v2, the smaller", 0, {8, {"400000 100000\n"}, "300000\n", "100000\n"}, 3,
       "cgroup CPU quota: 3 CPUs, affinity mask: 8"},
      {"garbage ignored", 0, {6, {"what 1\n"}, "many\n", "100000\n"}, 6, "affinity mask: 6 CPUs"},
      {"tiny quota: still one loop", 0, {4, {"1000 100000\n"}, "", ""}, 1, "cgroup CPU quota: 1 CPU, affinity mask: 4"},
      {"mask unknown", 0, {0, {}, "", ""}, 1, "affinity mask: 1 CPU"},
      {"configured beats both", 3, {1, {"100000 100000\n"}, "", ""}, 3, "configured"},
      {"configured above the CPUs", 64, {2, {}, "", ""}, 64, "configured"},
  };
  for (const Case& c : cases) {
    LoopPlan p = PlanLoops(c.configured, c.facts);
    EXPECT_EQ(p.loops, c.loops) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
  }
}

// What this machine says: at least one CPU, and never more loops than the
// mask allows.
TEST(LoopCount, ThisProcess) {
  CpuFacts f = ReadCpuFacts();
  EXPECT_GE(f.affinity, 1);
  // With 0 configured the mask is a ceiling, since a quota can only lower the count.
  LoopPlan p = PlanLoops(0, f);
  EXPECT_GE(p.loops, 1);
  EXPECT_LE(p.loops, f.affinity);
}

}  // namespace
}  // namespace hls::server
