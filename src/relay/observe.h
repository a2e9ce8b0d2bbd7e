// Opt-in observation of the relay: the metrics listener (-metrics.addr) and
// the access log (-accessLog). Without either, nothing here runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "web/application.h"
#include "server/engine.h"

namespace hls::relay {

struct Options;

// Hooks observation into the engine configuration when o asks for metrics
// or the access log: the server's word on every finished request, and the
// connection gauges.
void InstallObservation(server::Config& ec, const Options& o);

// The hook alone: counts each finished request into the metrics (when
// enabled) and, with accessLog, writes its access log line.
server::FinishFn ObserveRequests(bool accessLog);

// One access log line, without the logger's own prefix. Only the request's
// method, protocol and peer, and the upstream's host and path reach it:
// never a query, a header or a cookie.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // the request's arrival
  std::string_view client;                     // "ip:port"
  std::string_view method;
  int protoMajor = 1, protoMinor = 1;
  std::string_view upstreamHost;  // "-" when empty
  std::string_view upstreamPath;
  int status = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  std::string_view kind;
  bool leftEarly = false;
};
std::string FormatAccessLine(const AccessRecord& r);
void AppendAccessLine(std::string& out, const AccessRecord& r);

// The plain-HTTP listener serving GET /metrics on its own address, on one
// thread of its own, so the public port never shows the figures.
class MetricsServer {
 public:
  // Listens on addr ("127.0.0.1:9100", "[::1]:9100", ":9100"); turns the
  // metrics on. Null with err set when the address cannot be listened on.
  static std::unique_ptr<MetricsServer> Start(const std::string& addr, Error& err);
  ~MetricsServer();
  int port() const { return port_; }

 private:
  MetricsServer() = default;
  web::Application app_;
  std::unique_ptr<server::Engine> engine_;
  std::thread thread_;
  Error runErr_;
  int port_ = 0;
};

}  // namespace hls::relay
