#include "relay/observe.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <exception>

#include "log/batched.h"
#include "log/logger.h"
#include "obs/trace.h"
#include "relay/modify.h"
#include "relay/metrics.h"
#include "relay/resolve.h"
#include "relay/options.h"
#include "web/errors.h"

namespace hls::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The player went away before the answer ended. A player that read every
// byte of a sized answer and hung up at once, while the handler was still
// winding down, got the whole answer and did not leave early.
bool LeftEarly(server::ResponseWriter& w) {
  if (!w.peerGone()) return false;
  std::string_view len = w.header().Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  return len.empty() || ec != std::errc() || end != len.data() + len.size() || w.bytesWritten() < n;
}

// The kind the answer's type tells, or kSegment when it tells none.
Kind TypeKind(std::string_view t) {
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (DetectContentTypeIsM3U8(t)) return Kind::kPlaylist;
  if (DetectContentTypeIsSRT(t) || net::EqualFold(t, kSubtitlesType)) return Kind::kSubtitle;
  return Kind::kSegment;
}

int MethodIndex(std::string_view m) {
  if (m == "GET") return 0;
  if (m == "HEAD") return 1;
  if (m == "POST") return 2;
  if (m == "OPTIONS") return 3;
  return 4;
}

Kind KindOf(const server::Request& req, const obs::Trace& t, server::ResponseWriter& w) {
  if (req.method == "OPTIONS" && req.header.Has("Origin") && req.header.Has("Access-Control-Request-Method"))
    return Kind::kPreflight;
  if (t.upstreamHost.empty()) return t.ping ? Kind::kPing : Kind::kOther;
  if (Kind k = TypeKind(w.header().Get("Content-Type")); k != Kind::kSegment) return k;
  // No telling type (an error answer, a type the origin got wrong): what
  // the player asked for decides.
  std::string ext = PathExt(t.upstreamPath);
  if (ext == ".m3u8" || ext == ".m3u") return Kind::kPlaylist;
  if (ext == ".srt" || ext == ".vtt") return Kind::kSubtitle;
  return Kind::kSegment;
}

// The access line is written through a cursor into room reserved up front
// (every escaped byte grows to at most three).
char* Put(char* p, std::string_view v) {
  std::memcpy(p, v.data(), v.size());
  return p + v.size();
}

// Bytes that would let a line be misread (blanks, controls, quotes,
// non-ASCII) are written as %XX, as in an escaped URL path; an empty field
// is "-".
char* PutToken(char* p, std::string_view v) {
  if (v.empty()) {
    *p++ = '-';
    return p;
  }
  static const char kHex[] = "0123456789ABCDEF";
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[size_t(c)] = c != '"';
    return t;
  }();
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (kPlain[c]) {
      *p++ = ch;
    } else {
      p[0] = '%';
      p[1] = kHex[c >> 4];
      p[2] = kHex[c & 15];
      p += 3;
    }
  }
  return p;
}

template <class N>
char* PutNumber(char* p, N n) {
  return std::to_chars(p, p + 24, n).ptr;
}

// A player reached over the dual-stack socket by IPv4 is shown by its IPv4
// address: "[::ffff:10.0.0.1]:5000" -> "10.0.0.1:5000".
char* PutClient(char* p, std::string_view remote) {
  // The server writes addresses in lower case.
  constexpr std::string_view kMapped = "[::ffff:";
  if (remote.starts_with(kMapped)) {
    size_t close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      std::string_view host = remote.substr(kMapped.size(), close - kMapped.size());
      if (host.find('.') != std::string_view::npos) {
        p = PutToken(p, host);
        return PutToken(p, remote.substr(close + 1));
      }
    }
  }
  return PutToken(p, remote);
}

}  // namespace

std::string FormatAccessLine(const AccessRecord& r) {
  std::string s;
  AppendAccessLine(s, r);
  return s;
}

void AppendAccessLine(std::string& s, const AccessRecord& r) {
  // One line per request on every event loop thread: written with to_chars
  // and a per-thread copy of the current second, no format parsing.
  const size_t at = s.size();
  s.resize(at + 256 + r.kind.size() +
           3 * (r.client.size() + r.method.size() + r.upstreamHost.size() + r.upstreamPath.size()));
  char* const begin = s.data() + at;
  char* p = begin;
  // time=2026-01-02T03:04:05.678Z, UTC with milliseconds.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  const int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  struct SecondText {
    int64_t sec = INT64_MIN;
    char text[48];
    size_t len = 0;
  };
  thread_local SecondText second;
  if (second.sec != sec) {
    time_t t = time_t(sec);
    struct tm tm;
    gmtime_r(&t, &tm);
    int n = std::snprintf(second.text, sizeof second.text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    second.len = n > 0 ? std::min(size_t(n), sizeof second.text - 1) : 0;
    second.sec = sec;
  }
  const int milli = int(ms - sec * 1000);
  p = Put(p, "time=");
  p = Put(p, {second.text, second.len});
  p[0] = '.';
  p[1] = char('0' + milli / 100);
  p[2] = char('0' + milli / 10 % 10);
  p[3] = char('0' + milli % 10);
  p[4] = 'Z';
  p += 5;
  p = Put(p, " client=");
  p = PutClient(p, r.client);
  p = Put(p, " method=");
  p = PutToken(p, r.method);
  p = Put(p, " proto=HTTP/");
  p = PutNumber(p, r.protoMajor);
  *p++ = '.';
  p = PutNumber(p, r.protoMinor);
  p = Put(p, " upstream=");
  p = PutToken(p, r.upstreamHost);
  p = Put(p, " path=");
  p = PutToken(p, r.upstreamPath);
  p = Put(p, " status=");
  p = PutNumber(p, r.status);
  p = Put(p, " bytes=");
  p = PutNumber(p, r.bytes);
  // Seconds with six decimals, rounded to the microsecond.
  p = Put(p, " duration=");
  const uint64_t micros = r.seconds > 0 ? uint64_t(r.seconds * 1e6 + 0.5) : 0;
  p = PutNumber(p, micros / 1000000);
  *p++ = '.';
  for (int i = 5, v = int(micros % 1000000); i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
  p += 6;
  p = Put(p, " kind=");
  p = Put(p, r.kind);
  p = Put(p, r.leftEarly ? " left_early=true" : " left_early=false");
  s.resize(at + size_t(p - begin));
}

server::FinishFn ObserveRequests(bool accessLog) {
  // One line per request, from every event loop thread: batched rather than
  // queued line by line through the logger.
  std::shared_ptr<log::BatchedLog> access;
  if (accessLog) access = std::make_shared<log::BatchedLog>(log::Default().GetLogger("access"));
  return [access](server::Request& req, server::ResponseWriter& w, Clock::time_point started) {
    const auto elapsed = Clock::now() - started;
    const double secs = std::chrono::duration<double>(elapsed).count();
    static const obs::Trace kNone;
    const obs::Trace& trace = req.trace ? *req.trace : kNone;
    const Kind kind = KindOf(req, trace, w);
    const int status = w.status();
    const uint64_t bytes = w.bytesWritten();
    const bool leftEarly = LeftEarly(w);
    if (RelayMetrics* m = Metrics()) {
      int cls = status / 100 - 1;
      if (cls >= 0 && cls < RelayMetrics::kClasses) m->requests[MethodIndex(req.method)][cls][int(kind)].Add();
      m->playerBytes[int(kind)].Add(bytes);
      m->requestDuration[int(kind)].Observe(secs);
      if (leftEarly) m->playersLeftEarly.Add();
    }
    if (access) {
      AccessRecord r;
      // The arrival, told from one wall-clock reading at the end.
      const auto now = std::chrono::system_clock::now();
      r.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - elapsed);
      r.client = req.remoteAddr;
      r.method = req.method;
      r.protoMajor = req.protoMajor;
      r.protoMinor = req.protoMinor;
      r.upstreamHost = trace.upstreamHost;
      r.upstreamPath = trace.upstreamPath;
      r.status = status;
      r.bytes = bytes;
      r.seconds = secs;
      r.kind = KindName(kind);
      r.leftEarly = leftEarly;
      thread_local std::string line;
      line.clear();
      AppendAccessLine(line, r);
      access->Write(line, now);
    }
  };
}

void InstallObservation(server::Config& ec, const Options& o) {
  if (!o.metricsAddr.empty()) {
    RelayMetrics& m = EnableMetrics();
    ec.OpenHTTP1 = &m.openHTTP1;
    ec.OpenH2 = &m.openH2;
  }
  // The server tells of each request once the application has answered it
  // (a fault and an error included), so the status counted is the one sent.
  if (!o.metricsAddr.empty() || o.accessLog) ec.OnFinished = ObserveRequests(o.accessLog);
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& addr, Error& err) {
  RelayMetrics& m = EnableMetrics();
  std::unique_ptr<MetricsServer> s(new MetricsServer());
  s->app_.Route("GET", "/metrics", [&m](web::Context& c) -> asio::awaitable<Error> {
    std::string body;
    body.reserve(16 << 10);
    WriteMetrics(m, body);
    c.Response().Header().Set("Content-Type", std::string(obs::kTextContentType));
    c.Response().Header().Set("Content-Length", std::to_string(body.size()));
    co_return co_await c.Blob(body, 200);
  });
  server::Config ec;
  ec.Address = addr;
  ec.Threads = 1;
  s->engine_ = server::NewWithConfig(std::move(ec));
  MetricsServer* self = s.get();
  s->thread_ = std::thread([self] { self->runErr_ = self->app_.Run(*self->engine_); });
  s->port_ = s->engine_->WaitListening();
  if (s->port_ == 0) {
    s->thread_.join();
    err = s->runErr_ ? s->runErr_ : Error("metrics listener did not start");
    s->engine_.reset();
    return nullptr;
  }
  return s;
}

MetricsServer::~MetricsServer() {
  if (engine_) engine_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace hls::relay
