/*
 * Supplies the shared default settings and builds the closures that edit one run's copy of them;
 * since each closure assigns its fields outright, a later option wins over an earlier one on the
 * same field.
 */
#include "adfilter/config.h"

namespace hls::adfilter {

const CleanConfig& DefaultConfig() {
  static const CleanConfig config;
  return config;
}

CleanOption SetOptions(const CleanOptions& options) {
  // Copied by value: the option may outlive the record it was made from.
  return [o = options](CleanConfig& c) {
    // Presence decides, not the value: a MinSegs holding 0 still replaces the default 4.
    if (o.MinSegs) c.MinSegs = *o.MinSegs;
    if (o.MaxSegs) c.MaxSegs = *o.MaxSegs;
    if (o.MinSecs) c.MinSecs = *o.MinSecs;
    if (o.MaxSecs) c.MaxSecs = *o.MaxSecs;
    if (o.Debug) c.Debug = *o.Debug;
    if (o.AutoFetchChild) c.AutoFetchChild = *o.AutoFetchChild;
  };
}

CleanOption AutoFetchChild(bool on) {
  return [on](CleanConfig& c) { c.AutoFetchChild = on; };
}

CleanOption RewriteM3U8URI(std::function<std::string(const std::string&)> fn) {
  return [fn = std::move(fn)](CleanConfig& c) { c.rewriteM3U8URI = fn; };
}

CleanOption DebugOutput(std::ostream* out) {
  return [out](CleanConfig& c) { c.DebugOut = out; };
}

}  // namespace hls::adfilter
