// Starts the relay in-process (the same set-up as the executable) on a free
// port of 127.0.0.1 and stops it at the end of the test.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "net/transport.h"
#include "relay/server.h"
#include "web/application.h"
#include "server/engine.h"

namespace hls::testing {

class RelayServer {
 public:
  explicit RelayServer(relay::Options o = DefaultOptions()) {
    o.config.RoutePrefix = relay::NormalizeRoutePrefix(o.config.RoutePrefix);
    relay::ApplyAdFilterFlags(o);
    o.port = 0;
    if (!o.config.Transport) o.config.Transport = relay::UpstreamTransport(o);
    transport_ = o.config.Transport;
    engine_ = relay::Setup(app_, o);
    engine_->config().Address = "127.0.0.1:0";
    thread_ = std::thread([this] { (void)app_.Run(*engine_); });
    port_ = engine_->WaitListening();
  }
  ~RelayServer() {
    engine_->Stop();
    thread_.join();
  }
  static relay::Options DefaultOptions() {
    relay::Options o;
    o.config.RoutePrefix = "/zelvo/proxy/";
    o.minSegs = 4;
    o.maxSegs = 20;
    o.minSecs = 15;
    o.maxSecs = 35;
    return o;
  }
  int port() const { return port_; }
  // The client the relay fetches upstream resources through.
  net::Transport& transport() const { return *transport_; }
  // "/zelvo/proxy/" + upstream URL, unescaped.
  std::string Path(const std::string& upstreamURL) const { return "/zelvo/proxy/" + upstreamURL; }

 private:
  std::shared_ptr<net::Transport> transport_;
  web::Application app_;
  std::unique_ptr<server::Engine> engine_;
  std::thread thread_;
  int port_ = 0;
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace hls::testing
