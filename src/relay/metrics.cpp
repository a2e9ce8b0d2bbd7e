/*
 * Holds the one set of cells the relay counts into and writes it out as text. EnableMetrics
 * publishes the set through a global pointer, and the hooks count nothing while it is null.
 * ExchangeProbe follows an exchange: construction raises the in-flight gauge, Answered and Failed
 * record the outcome, destruction lowers the gauge. It also fills the request's trace, which works
 * without metrics.
 */
#include "relay/metrics.h"

#include "base/io.h"
#include "net/transport.h"
#include "obs/process.h"
#include "relay/options.h"

namespace hls::relay {

namespace detail {
std::atomic<RelayMetrics*> activeMetrics{nullptr};
}

namespace {

// Seconds: from a loopback answer to a stalled origin.
constexpr double kDurationBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                      0.5,   1,      2.5,   5,    10,    30,    60};
// Seconds of rewriting: a memo hit to a long event playlist.
constexpr double kRewriteBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                     0.01,   0.025,   0.05,   0.1,   0.25,   1};

// Index order is shared with MethodIndex, and a class is status / 100 - 1: a 404 lands in cell 3,
// "4xx".
constexpr std::string_view kMethodNames[RelayMetrics::kMethods] = {"GET", "HEAD", "POST", "OPTIONS", "other"};
constexpr std::string_view kClassNames[RelayMetrics::kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kPlaylist: return "playlist";
    case Kind::kSubtitle: return "subtitle";
    case Kind::kSegment: return "segment";
    case Kind::kPreflight: return "preflight";
    case Kind::kPing: return "ping";
    case Kind::kOther: break;
  }
  return "other";
}

std::string_view CauseName(obs::Cause c) {
  switch (c) {
    case obs::Cause::kNone: return "none";
    case obs::Cause::kConnect: return "connect";
    case obs::Cause::kTLS: return "tls";
    case obs::Cause::kTimeout: return "timeout";
    case obs::Cause::kReset: return "reset";
    case obs::Cause::kBadAnswer: return "bad_answer";
    case obs::Cause::kPlaylistParse: return "playlist_parse";
  }
  return "none";
}

RelayMetrics::RelayMetrics()
    : upstreamHead(kDurationBounds),
      requestDuration{obs::Histogram(kDurationBounds), obs::Histogram(kDurationBounds),
                      obs::Histogram(kDurationBounds), obs::Histogram(kDurationBounds),
                      obs::Histogram(kDurationBounds), obs::Histogram(kDurationBounds)},
      playlistRewrite(kRewriteBounds),
      started(std::chrono::steady_clock::now()) {}

// The static is built once, on the first call, so later callers share the same cells and the
// uptime counts from that call. The pointer is never set back to null.
RelayMetrics& EnableMetrics() {
  static RelayMetrics m;
  detail::activeMetrics.store(&m, std::memory_order_relaxed);
  return m;
}

// Matches mainly on the error's text and the first hit wins, so the order of the tests decides
// when a text fits several. Rewording a transport message can move its failures to another cause.
obs::Cause ClassifyUpstreamError(const Error& err) {
  // The transport's texts name the step that failed; the innermost cause
  // speaks of the connection itself.
  std::string text = err.Text();
  std::string_view t = text;
  // Tested before the rest: "connecting to a: timed out" counts as connect, not timeout.
  if (t.starts_with("connecting to ") || Contains(t, "forward proxy")) return obs::Cause::kConnect;
  if (Contains(t, "TLS")) return obs::Cause::kTLS;
  if (Contains(t, "timed out")) return obs::Cause::kTimeout;
  if (err.Is(io::UnexpectedEof()) || err.Is(io::Eof()) || err.Is(net::ErrClosedBeforeAnswer()) ||
      Contains(t, "connection reset") || Contains(t, "broken pipe") || Contains(t, "connection aborted"))
    return obs::Cause::kReset;
  return obs::Cause::kBadAnswer;
}

// The metrics pointer is read once and kept, so the destructor lowers the gauge only if this
// constructor raised it, even when metrics are enabled in between.
ExchangeProbe::ExchangeProbe(server::Request& req, const net::URL& upstream)
    : trace_(req.trace), m_(Metrics()) {
  if (trace_) {
    // A host left empty would make KindOf treat the request as one that named no upstream.
    trace_->upstreamHost = upstream.Host;
    trace_->upstreamPath = upstream.EscapedPath();
  }
  if (m_) {
    m_->exchangesInFlight.Add(1);
    start_ = std::chrono::steady_clock::now();
  }
}

ExchangeProbe::~ExchangeProbe() {
  if (m_) m_->exchangesInFlight.Add(-1);
}

// Time runs from the probe's construction; start_ is set only under the same m_ test.
void ExchangeProbe::Answered() {
  if (m_) m_->upstreamHead.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void ExchangeProbe::Failed(const Error& err) {
  if (!trace_ && !m_) return;
  // A cause noted by NotePlaylistParseFailure is kept, as ClassifyUpstreamError never returns
  // kPlaylistParse. The note lives in the trace, so without one the error's text decides.
  obs::Cause c = trace_ && trace_->failure == obs::Cause::kPlaylistParse ? obs::Cause::kPlaylistParse
                                                                         : ClassifyUpstreamError(err);
  if (trace_) trace_->failure = c;
  if (m_) m_->upstreamFailures[int(c)].Add();
}

// Has to run before ExchangeProbe::Failed, which reads the note; modifyHLS calls it just before
// returning the parse error.
void NotePlaylistParseFailure(const server::Request& req) {
  if (req.trace) req.trace->failure = obs::Cause::kPlaylistParse;
}

void CountAdsRemoved(int groups, int segments) {
  RelayMetrics* m = Metrics();
  if (!m || groups <= 0) return;
  m->adGroupsRemoved.Add(uint64_t(groups));
  // A negative count cast to uint64_t would wrap to a huge number: -1 would add 2^64 - 1.
  m->adSegmentsRemoved.Add(uint64_t(std::max(segments, 0)));
}

// Cells are read one after another with no common lock, so figures in one exposition may differ by
// what was counted meanwhile.
void WriteMetrics(const RelayMetrics& m, std::string& out) {
  obs::TextWriter w(out);
  w.Family("hls_relay_build_info", "gauge", "The relay's version, as a label; always 1.");
  w.Sample("hls_relay_build_info", {{"version", kVersion}}, int64_t(1));
  w.Family("hls_relay_uptime_seconds", "gauge", "Seconds since the metrics were turned on at start-up.");
  w.Sample("hls_relay_uptime_seconds", {},
           std::chrono::duration<double>(std::chrono::steady_clock::now() - m.started).count());
  w.Family("hls_relay_resident_memory_bytes", "gauge", "Resident set size of the process.");
  w.Sample("hls_relay_resident_memory_bytes", {}, obs::ResidentBytes());
  w.Family("hls_relay_open_fds", "gauge", "File descriptors the process holds open.");
  w.Sample("hls_relay_open_fds", {}, obs::OpenFds());

  w.Family("hls_relay_requests_total", "counter",
           "Requests answered, by method, status class and kind (series appear once counted).");
  for (int i = 0; i < RelayMetrics::kMethods; ++i)
    for (int j = 0; j < RelayMetrics::kClasses; ++j)
      for (int k = 0; k < kKinds; ++k) {
        uint64_t v = m.requests[i][j][k].Value();
        // Up to 5 * 5 * 6 = 150 series are possible; those still at zero are left out.
        if (v == 0) continue;
        w.Sample("hls_relay_requests_total",
                 {{"method", kMethodNames[i]}, {"class", kClassNames[j]}, {"kind", KindName(Kind(k))}}, v);
      }
  w.Family("hls_relay_player_bytes_total", "counter", "Response body bytes sent to players, by kind.");
  // Zeros are written here, so these series exist from the first scrape.
  for (int k = 0; k < kKinds; ++k)
    w.Sample("hls_relay_player_bytes_total", {{"kind", KindName(Kind(k))}}, m.playerBytes[k].Value());
  w.Family("hls_relay_upstream_bytes_total", "counter", "Response body bytes read from upstreams.");
  w.Sample("hls_relay_upstream_bytes_total", {}, m.upstreamBytes.Value());
  w.Family("hls_relay_upstream_failures_total", "counter", "Upstream exchanges that failed, by cause.");
  // Cell 0 is skipped; Failed has no path that counts under kNone.
  for (int c = 1; c < obs::kCauses; ++c)
    w.Sample("hls_relay_upstream_failures_total", {{"cause", CauseName(obs::Cause(c))}},
             m.upstreamFailures[c].Value());
  w.Family("hls_relay_ad_groups_removed_total", "counter", "Ad groups the ad filter left out of playlists.");
  w.Sample("hls_relay_ad_groups_removed_total", {}, m.adGroupsRemoved.Value());
  w.Family("hls_relay_ad_segments_removed_total", "counter", "Segments of the ad groups left out.");
  w.Sample("hls_relay_ad_segments_removed_total", {}, m.adSegmentsRemoved.Value());
  w.Family("hls_relay_players_left_early_total", "counter", "Requests whose player went away before the answer ended.");
  w.Sample("hls_relay_players_left_early_total", {}, m.playersLeftEarly.Value());

  w.Family("hls_relay_open_connections", "gauge", "Player connections open, by protocol.");
  // The server is handed pointers to these two gauges by InstallObservation.
  w.Sample("hls_relay_open_connections", {{"protocol", "http1"}}, m.openHTTP1.Value());
  w.Sample("hls_relay_open_connections", {{"protocol", "h2"}}, m.openH2.Value());
  w.Family("hls_relay_exchanges_in_flight", "gauge", "Upstream exchanges running.");
  w.Sample("hls_relay_exchanges_in_flight", {}, m.exchangesInFlight.Value());

  w.Family("hls_relay_upstream_head_seconds", "histogram", "Time from sending a request upstream to its response head.");
  w.Samples("hls_relay_upstream_head_seconds", {}, m.upstreamHead);
  w.Family("hls_relay_request_duration_seconds", "histogram",
           "Time from a request's arrival to the end of its answer, by kind.");
  for (int k = 0; k < kKinds; ++k)
    w.Samples("hls_relay_request_duration_seconds", {{"kind", KindName(Kind(k))}}, m.requestDuration[k]);
  w.Family("hls_relay_playlist_rewrite_seconds", "histogram",
           "Time spent rewriting and filtering one playlist, reading it from the upstream excluded.");
  // RewriteClock::Done fills this once per playlist, and not at all when nothing was rewritten or
  // filtered or the parse failed.
  w.Samples("hls_relay_playlist_rewrite_seconds", {}, m.playlistRewrite);
}

}  // namespace hls::relay
