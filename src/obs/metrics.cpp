/*
 * Keeps histogram counts in atomic cells and writes metrics out as exposition text. Observe adds a
 * value to one bucket and to the sum; nothing is cumulative until Samples adds the buckets up at
 * scrape time. A sample line starts in Begin, which writes name and labels, and its caller then
 * appends the number and the newline. Family has to be called before the samples it describes,
 * since the writer only appends and checks no order.
 */
#include "obs/metrics.h"

#include <charconv>
#include <cmath>

namespace hls::obs {

// One slot more than there are bounds, so that a value above the last bound has a place to go.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound stays in that bound's bucket: with bounds 1 and 5, the value 5 goes to
// slot 1 and 7 to slot 2, the unbounded one.
void Histogram::Observe(double v) noexcept {
  // A dozen or so bounds: a scan is as quick as a search.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const noexcept {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) n += Bucket(i);
  return n;
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so 32 are enough.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

// Help text stands unquoted, so a double quote passes as it is; a raw newline would end the line
// early.
void AppendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

}  // namespace

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  AppendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

// Leaves the line open after a trailing space. An empty extraName means no extra label, and
// without labels the braces are left out.
void TextWriter::Begin(std::string_view name, std::initializer_list<Label> labels, std::string_view extraName,
                       std::string_view extraValue) {
  out_ += name;
  if (labels.size() > 0 || !extraName.empty()) {
    out_.push_back('{');
    bool first = true;
    auto one = [&](std::string_view k, std::string_view v) {
      if (!first) out_.push_back(',');
      first = false;
      out_ += k;
      out_ += "=\"";
      AppendLabelValue(out_, v);
      out_.push_back('"');
    };
    for (const Label& l : labels) one(l.first, l.second);
    if (!extraName.empty()) one(extraName, extraValue);
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t v) {
  Begin(name, labels);
  out_ += std::to_string(v);
  out_.push_back('\n');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t v) {
  Begin(name, labels);
  out_ += std::to_string(v);
  out_.push_back('\n');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double v) {
  Begin(name, labels);
  AppendDouble(out_, v);
  out_.push_back('\n');
}

void TextWriter::Samples(std::string_view name, std::initializer_list<Label> labels, const Histogram& h) {
  std::string n(name);
  size_t base = n.size();
  n += "_bucket";
  std::string le;
  // Each bucket is read once: the cumulative counts never go down and the
  // count equals the last bucket.
  uint64_t running = 0;
  std::span<const double> b = h.bounds();
  for (size_t i = 0; i <= b.size(); ++i) {
    // Buckets holding 2, 3 and 1 come out as 2, 5 and 6, and 6 is also the _count.
    running += h.Bucket(i);
    le.clear();
    AppendDouble(le, i < b.size() ? b[i] : HUGE_VAL);
    Begin(n, labels, "le", le);
    out_ += std::to_string(running);
    out_.push_back('\n');
  }
  n.resize(base);
  n += "_sum";
  Sample(n, labels, h.Sum());
  n.resize(base);
  n += "_count";
  Sample(n, labels, running);
}

}  // namespace hls::obs
