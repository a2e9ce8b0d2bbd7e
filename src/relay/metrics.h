// The relay's metrics: the cells every stage counts into, the hooks the
// stages call, and the exposition of the whole set. Counting is on only
// once EnableMetrics ran (the -metrics.addr flag); until then every hook
// costs one pointer test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/url.h"
#include "obs/metrics.h"
#include "obs/trace.h"
#include "server/http.h"

namespace hls::relay {

// What a request was, as the metrics and the access log name it.
enum class Kind : uint8_t {
  kPlaylist,   // an HLS playlist, rewritten or not
  kSubtitle,   // subtitles (SRT converted to WebVTT, or WebVTT)
  kSegment,    // any other relayed body: media segments, keys, images
  kPreflight,  // a CORS preflight
  kPing,       // the relay's own ping
  kOther,      // named no upstream (not found, refused methods)
};
inline constexpr int kKinds = 6;
std::string_view KindName(Kind k);
std::string_view CauseName(obs::Cause c);

struct RelayMetrics {
  static constexpr int kMethods = 5;  // GET HEAD POST OPTIONS other
  static constexpr int kClasses = 5;  // 1xx .. 5xx
  RelayMetrics();

  obs::Counter requests[kMethods][kClasses][kKinds];
  obs::Counter playerBytes[kKinds];
  obs::Counter upstreamBytes;
  obs::Counter upstreamFailures[obs::kCauses];
  obs::Counter adGroupsRemoved;
  obs::Counter adSegmentsRemoved;
  obs::Counter playersLeftEarly;
  obs::Gauge openHTTP1;
  obs::Gauge openH2;
  obs::Gauge exchangesInFlight;
  obs::Histogram upstreamHead;
  obs::Histogram requestDuration[kKinds];
  obs::Histogram playlistRewrite;
  std::chrono::steady_clock::time_point started;
};

namespace detail {
extern std::atomic<RelayMetrics*> activeMetrics;
}
// The process's metrics once enabled; null before.
inline RelayMetrics* Metrics() noexcept { return detail::activeMetrics.load(std::memory_order_relaxed); }
// Turns counting on for the rest of the process and returns the cells.
RelayMetrics& EnableMetrics();
// The exposition of every relay metric and the process figures.
void WriteMetrics(const RelayMetrics& m, std::string& out);

// Names the cause of an upstream failure from its error.
obs::Cause ClassifyUpstreamError(const Error& err);

// One upstream exchange as the metrics and the access log see it. Does
// nothing for a request nobody observes.
class ExchangeProbe {
 public:
  ExchangeProbe(server::Request& req, const net::URL& upstream);
  ~ExchangeProbe();
  ExchangeProbe(const ExchangeProbe&) = delete;
  ExchangeProbe& operator=(const ExchangeProbe&) = delete;
  // The upstream's response head arrived.
  void Answered();
  // The exchange failed on the upstream's side (not the player's).
  void Failed(const Error& err);

 private:
  obs::Trace* trace_;
  RelayMetrics* m_;
  std::chrono::steady_clock::time_point start_;
};

// The playlist rewriter's own time, summed over its steps (reading the
// upstream is not part of it), observed once the rewrite is done.
class RewriteClock {
 public:
  RewriteClock() : m_(Metrics()) {}
  void Start() {
    if (!m_) return;
    t0_ = std::chrono::steady_clock::now();
    ran_ = true;
  }
  void Stop() {
    if (m_) spent_ += std::chrono::steady_clock::now() - t0_;
  }
  void Done() {
    if (ran_) m_->playlistRewrite.Observe(std::chrono::duration<double>(spent_).count());
  }

 private:
  RelayMetrics* m_;
  std::chrono::steady_clock::time_point t0_;
  std::chrono::steady_clock::duration spent_{};
  bool ran_ = false;
};

// A playlist the rewriter could not read.
void NotePlaylistParseFailure(const server::Request& req);
// Ad groups and their segments left out of one playlist.
void CountAdsRemoved(int groups, int segments);
// Body bytes read from an upstream.
inline void CountUpstreamBytes(size_t n) {
  if (RelayMetrics* m = Metrics()) m->upstreamBytes.Add(n);
}

}  // namespace hls::relay
