// hls-relay: an HTTP/HTTPS relay for HLS players.
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "base/flags.h"
#include "relay/observe.h"
#include "relay/resolve.h"
#include "relay/server.h"
#include "relay/sign.h"
#include "relay/url_command.h"
#include "web/application.h"

namespace {

using namespace hls;

// Runs the server until it fails; the failure is logged at Fatal, which
// raises (the logger's fatal action) and ends the process.
void serve(const relay::Options& o) {
  web::Application& app = web::DefaultApplication();
  // The metrics listener starts first, so a scrape finds it from the start;
  // it stops when serving ends.
  std::unique_ptr<relay::MetricsServer> metrics;
  if (!o.metricsAddr.empty()) {
    Error merr;
    metrics = relay::MetricsServer::Start(o.metricsAddr, merr);
    if (!metrics) log::Default().Fatal(merr);
  }
  std::unique_ptr<server::Engine> engine = relay::Setup(app, o);
  // SIGTERM and SIGINT stop the server gracefully.
  engine->config().ShutdownGrace = std::chrono::seconds(std::max<int64_t>(o.shutdownGrace, 0));
  Error err = app.Run(*engine);
  if (!err) return;  // stopped on a signal
  log::Default().Fatal(err);
}

#if defined(__GLIBC__)
// Free heap pages left behind by a burst of load (each of the event loop
// threads has its own arena, and a freed block in the middle of an arena is
// never given back on its own) go back to the kernel every few seconds, so
// the resident size falls back towards idle once players leave.
std::jthread StartHeapTrimmer() {
  return std::jthread([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
      if (stop.stop_requested()) return;
      malloc_trim(0);
    }
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Writes to vanished peers must fail with an error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Rewritten playlists are a few hundred KiB each. By default glibc maps
  // such blocks from the kernel and hands them back (or trims the heap) at
  // every free, so each request paid for fresh zeroed pages: keep blocks up
  // to 4 MiB in the heap and let up to 16 MiB of free heap stay.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  std::jthread trimmer = StartHeapTrimmer();
#endif

  // "hls-relay url ..." prints a relay URL and starts nothing.
  if (argc > 1 && std::string_view(argv[1]) == "url")
    return relay::RunURLCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);

  relay::Options o;
  flags::FlagSet fs(argc > 0 ? argv[0] : "hls-relay");
  relay::DeclareFlags(fs, o);
  fs.SetOutput(&std::cerr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error e = fs.Parse(args)) return e.Is(flags::ErrHelp()) ? 0 : 2;
  relay::ApplyAdFilterFlags(o);
  if (Error e = relay::CheckFlags(o)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 2;
  }

  if (o.version) {
    std::fputs(relay::kVersion, stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (!o.signKeyFile.empty()) {
    if (Error e = relay::LoadSigner(o.signKeyFile, o.config.Signer)) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 2;
    }
  }

  std::string fault;
  {
    // The logger is closed (everything queued written) on every way out.
    struct CloseLogger {
      ~CloseLogger() { log::Close(); }
    } closer;
    if (!o.debug) log::Default().SetLevel("Info");
    relay::RegisterMIME();
    o.config.RoutePrefix = relay::NormalizeRoutePrefix(o.config.RoutePrefix);
    try {
      serve(o);
    } catch (const log::FatalError& e) {
      // The way serving ends: its Fatal entry raises (the logger's fatal
      // action). Caught here so that the logger is closed on the way out;
      // any other fault ends the process where it happens.
      fault = e.what();
    }
  }
  if (!fault.empty()) {
    std::fprintf(stderr, "hls-relay stopped by a fault: %s\n", fault.c_str());
    return 2;
  }
  return 0;
}
