// Metric cells and the text exposition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "obs/metrics.h"
#include "obs/process.h"

namespace hls::obs {
namespace {

// Checks metric cells and their text rendering by comparing whole output strings, so the order of
// lines and labels is pinned as well as the values. A writer appends to a string the test owns; a
// histogram is filled first and then rendered through such a writer. Cells updated from four
// threads are read only after the joins, when totals must be exact.
TEST(TextWriter, FamiliesSamplesAndEscapes) {
  std::string out;
  TextWriter w(out);
  w.Family("x_total", "counter", "Things\\counted\nhere.");
  w.Sample("x_total", {}, uint64_t(3));
  // A label value also has its double quote escaped, and an empty value is still written.
  w.Sample("x_total", {{"a", "q\"uo\\te\nd"}, {"b", ""}}, uint64_t(0));
  w.Family("g", "gauge", "A gauge.");
  w.Sample("g", {}, int64_t(-2));
  w.Sample("g", {{"k", "v"}}, 0.25);
  EXPECT_EQ(out,
            "# HELP x_total Things\\\\counted\\nhere.\n"
            "# TYPE x_total counter\n"
            "x_total 3\n"
            "x_total{a=\"q\\\"uo\\\\te\\nd\",b=\"\"} 0\n"
            "# HELP g A gauge.\n"
            "# TYPE g gauge\n"
            "g -2\n"
            "g{k=\"v\"} 0.25\n");
}

TEST(TextWriter, Doubles) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {0.1, "0.1"}, {2.5e-7, "2.5e-07"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
               {NAN, "NaN"}};
  for (const Case& c : cases) {
    std::string s;
    AppendDouble(s, c.v);
    EXPECT_EQ(s, c.want) << c.v;
  }
}

TEST(Histogram, BucketsAreCumulativeWithInfAndCount) {
  static constexpr double kBounds[] = {0.1, 1, 10};
  Histogram h(kBounds);
  // Bounds are inclusive: 0.05 and 0.1 fall under 0.1, 0.5 and 1.0 under 1, then 5.0 and 50.0
  // follow, giving running counts of 2, 4, 5 and 6.
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0, 1.0}) h.Observe(v);
  EXPECT_EQ(h.Count(), 6u);
  EXPECT_DOUBLE_EQ(h.Sum(), 56.65);
  std::string out;
  TextWriter w(out);
  w.Samples("d_seconds", {{"kind", "k"}}, h);
  EXPECT_EQ(out,
            "d_seconds_bucket{kind=\"k\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{kind=\"k\",le=\"1\"} 4\n"
            "d_seconds_bucket{kind=\"k\",le=\"10\"} 5\n"
            "d_seconds_bucket{kind=\"k\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{kind=\"k\"} 56.65\n"
            "d_seconds_count{kind=\"k\"} 6\n");
}

TEST(Cells, ConcurrentUpdatesAddUp) {
  static constexpr double kBounds[] = {1};
  Counter c;
  Gauge g;
  Histogram h(kBounds);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Add();
        GaugeHold hold(&g);
        // Even i observes 2.0, above the only bound, so bucket 0 gets 5000 from each thread.
        h.Observe(i % 2 ? 0.5 : 2.0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(g.Value(), 0);
  EXPECT_EQ(h.Count(), 40000u);
  EXPECT_EQ(h.Bucket(0), 20000u);
  GaugeHold none(nullptr);  // a missing gauge is allowed
}

TEST(Process, Figures) {
  EXPECT_GT(ResidentBytes(), 0);
  int64_t before = OpenFds();
  ASSERT_GT(before, 0);
  FILE* f = std::fopen("/proc/self/stat", "r");
  ASSERT_NE(f, nullptr);
  // The open stream holds exactly one more descriptor.
  EXPECT_EQ(OpenFds(), before + 1);
  std::fclose(f);
}

}  // namespace
}  // namespace hls::obs
