// The standard engine: HTTP/1.1 (and HTTP/2 over TLS) on Asio, plain or TLS,
// serving every connection on its own coroutine over a small thread pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http.h"

namespace hls::log {
class Logger;
}
namespace hls::obs {
class Gauge;
}

namespace hls::server {

struct Config {
  std::string Address;
  bool ReusePort = false;
  bool TLSAuto = false;  // automatic certificates: not supported
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool DisableHTTP2 = false;
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  int64_t MaxRequestBodySize = 0;
  // Beyond the framework's settings: event loops, each on its own thread
  // (0: one per CPU the process may use, see loop_count.h), and how
  // long a keep-alive connection may wait for its next request head.
  int Threads = 0;
  std::chrono::milliseconds IdleTimeout{120000};
  size_t MaxHeaderBytes = 64 * 1024;
  // HTTP/2 streams reset per second, by the client or by the server; past it
  // the connection gets GOAWAY and is closed (0: no cap).
  int MaxResetsPerSecond = 0;
  // HTTP/2 frames that carry nothing (empty DATA, PRIORITY, a WINDOW_UPDATE
  // of zero) a client may send per second; past it, GOAWAY (0: no cap).
  int MaxEmptyFramesPerSecond = 0;
  // A write to the player that takes no byte for this long ends the
  // exchange: the connection on HTTP/1.1, the stream on HTTP/2 (0: never).
  std::chrono::milliseconds SendTimeout{0};
  // A request body that brings no byte for this long ends, and so does one
  // slower than MinBodyRate bytes a second over the time spent waiting for
  // it, once that time passes BodyTimeout (0: never; see BodyPace).
  std::chrono::milliseconds BodyTimeout{0};
  uint32_t MinBodyRate = 0;
  // Connections one client address may hold open at once; more are closed
  // as soon as they are accepted (0: no cap).
  int MaxConnsPerAddress = 0;
  // On SIGTERM or SIGINT, when set: stop accepting, tell HTTP/2 clients to go
  // away, let running responses finish for this long, then stop.
  std::optional<std::chrono::milliseconds> ShutdownGrace;
  // Called for each listener once it is up, before anything is served, with
  // the address it is bound to ("::" for every interface) and its port.
  std::function<void(std::string_view address, int port)> OnListening;
  // When set, raised while a player connection of that protocol is open
  // (HTTP/2 from the end of the TLS handshake on).
  obs::Gauge* OpenHTTP1 = nullptr;
  obs::Gauge* OpenH2 = nullptr;
  // When set, told of every finished request (see FinishFn).
  FinishFn OnFinished;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Config& config() = 0;
  virtual void SetHandler(ServeFn serve) = 0;
  virtual void SetLogger(log::Logger* logger) = 0;
  // Stops accepting and ends every connection; Start then returns.
  virtual void Shutdown() = 0;
  // Listens and serves until stopped; returns the listen or TLS error, or
  // the error that ended serving.
  virtual hls::Error Start() = 0;
  // Closes the listener; Start returns once connections have ended.
  virtual void Stop() = 0;
  // Blocks until the listener is up; returns its port (0 if Start failed).
  virtual int WaitListening() = 0;
};

std::unique_ptr<Engine> New(std::string address);
std::unique_ptr<Engine> NewWithTLS(std::string address, std::string certFile, std::string keyFile);
std::unique_ptr<Engine> NewWithConfig(Config config);

}  // namespace hls::server
