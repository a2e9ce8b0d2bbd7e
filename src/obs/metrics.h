// Metric cells and their text exposition. Cells are updated with relaxed
// atomics, so counting on a request path never takes a lock; a scrape reads
// them one by one (a histogram's count and sum may be one observation apart).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hls::obs {

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Raises a gauge while it lives (a connection open, an exchange running).
class GaugeHold {
 public:
  explicit GaugeHold(Gauge* g) noexcept : g_(g) {
    if (g_) g_->Add(1);
  }
  ~GaugeHold() {
    if (g_) g_->Add(-1);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge* g_;
};

// Observations counted in fixed buckets. bounds are the buckets' upper
// bounds, ascending, and must outlive the histogram.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v) noexcept;
  std::span<const double> bounds() const noexcept { return bounds_; }
  // Observations in bucket i alone: above bounds()[i-1], at most bounds()[i];
  // i == bounds().size() is the bucket above the last bound.
  uint64_t Bucket(size_t i) const noexcept { return counts_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const noexcept;
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, the last one unbounded
  std::atomic<double> sum_{0};
};

using Label = std::pair<std::string_view, std::string_view>;

// Writes the text exposition format (version 0.0.4) into a string.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  // The "# HELP" and "# TYPE" lines that open a family.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t v);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t v);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double v);
  // The _bucket, _sum and _count samples of one histogram.
  void Samples(std::string_view name, std::initializer_list<Label> labels, const Histogram& h);

 private:
  void Begin(std::string_view name, std::initializer_list<Label> labels, std::string_view extraName = {},
             std::string_view extraValue = {});
  std::string& out_;
};

// The exposition format's media type.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
void AppendDouble(std::string& out, double v);

}  // namespace hls::obs
