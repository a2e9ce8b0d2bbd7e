// An engine on 127.0.0.1 run on a thread of its own, for the tests that
// drive the server with raw sockets: started with a handler (or by a
// framework that installs its own), stopped and joined when it goes.
// Header-only, so that only the tests that use it link the server.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "server/engine.h"

namespace hls::testing {

class EngineThread {
 public:
  EngineThread() = default;
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  ~EngineThread() {
    if (!engine_) return;
    engine_->Stop();
    thread_.join();
  }

  // Serves cfg with serve until the end of this object.
  void Start(server::Config cfg, server::ServeFn serve) {
    engine_ = server::NewWithConfig(std::move(cfg));
    engine_->SetHandler(std::move(serve));
    Launch([](server::Engine& e) { (void)e.Start(); });
  }
  // Makes an engine of cfg and calls run(engine) on the thread; run starts
  // it (as a framework's own run does).
  void Run(server::Config cfg, std::function<void(server::Engine&)> run) {
    engine_ = server::NewWithConfig(std::move(cfg));
    Launch(std::move(run));
  }
  int port() const { return port_; }

 private:
  // Returns once the engine listens.
  void Launch(std::function<void(server::Engine&)> run) {
    thread_ = std::thread([this, run = std::move(run)] { run(*engine_); });
    port_ = engine_->WaitListening();
  }

  std::unique_ptr<server::Engine> engine_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace hls::testing
