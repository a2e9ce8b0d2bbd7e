// Settings of the ad filter: the optional settings the relay configuration
// carries (CleanOptions), the resolved settings of one run (CleanConfig) with
// the process-wide defaults, and the option functions that edit them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hls::adfilter {

// One known ad size: a segment count and a total duration in seconds.
// JSON names: "segs", "secs".
struct EqualValues {
  int64_t Segs = 0;
  double Secs = 0;
};

// Optional filter settings as the relay configuration holds them. Every field
// may be absent; the command line fills all but Equals.
// JSON names: "minSegs", "maxSegs", "minSecs", "maxSecs", "equals", "debug",
// "autoFetchChild" (absent or empty fields omitted).
struct CleanOptions {
  std::optional<int64_t> MinSegs;
  std::optional<int64_t> MaxSegs;
  std::optional<double> MinSecs;
  std::optional<double> MaxSecs;
  std::vector<EqualValues> Equals;
  std::optional<bool> Debug;
  std::optional<bool> AutoFetchChild;
};

// Time ranges (start, end) in seconds of the playlist's own timeline.
using ADRanges = std::vector<std::pair<double, double>>;

// The resolved settings of one filter run.
struct CleanConfig {
  int64_t MinSegs = 4;    // segment window, inclusive
  int64_t MaxSegs = 20;
  double MinSecs = 15;    // time window in seconds, inclusive
  double MaxSecs = 35;
  std::vector<EqualValues> Equals;  // carried, never consulted
  bool Debug = false;     // progress lines, "#AD:" marks instead of dropping
  // When set, receives the time range of every removed group, measured on
  // the timeline of the input playlist (sum of the durations before it).
  ADRanges* ADRangeReceiver = nullptr;
  // Carried for the relay's configuration; the filter itself never fetches
  // child playlists, whatever the value.
  bool AutoFetchChild = true;
  // Applied, when a document URL is given, to the absolute URL of each
  // variant line of a master playlist whose text contains ".m3u8".
  std::function<std::string(const std::string&)> rewriteM3U8URI;
  // Where the debug progress lines go; nullptr means standard output.
  std::ostream* DebugOut = nullptr;
};

// The process-wide default configuration (4, 20, 15, 35, no debug,
// AutoFetchChild on). Read-only; every run starts from a copy.
const CleanConfig& DefaultConfig();

// An option edits a configuration in place; options apply in order.
using CleanOption = std::function<void(CleanConfig&)>;

// Copies each present field among MinSegs, MaxSegs, MinSecs, MaxSecs, Debug
// and AutoFetchChild. Absent fields and Equals leave the settings alone.
CleanOption SetOptions(const CleanOptions& options);
CleanOption AutoFetchChild(bool on);
CleanOption RewriteM3U8URI(std::function<std::string(const std::string&)> fn);
// Sends the debug progress lines to out instead of standard output.
CleanOption DebugOutput(std::ostream* out);

}  // namespace hls::adfilter
