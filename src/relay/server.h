// Start-up of the relay: the command line, and the server with its one
// route (recovery, CORS, ping, relay).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "relay/config.h"
#include "web/application.h"
#include "server/engine.h"

namespace hls::relay {

inline constexpr const char* kVersion = "v1.1.0";

struct Options {
  int64_t port = 60999;
  std::string domain;    // comma-separated CORS origins
  std::string certFile;  // TLS certificate (PEM)
  std::string keyFile;   // TLS private key (PEM)
  bool debug = false;
  bool version = false;
  ProxyConfig config;    // RoutePrefix defaults to "/zelvo/proxy/"
  // Ad-filter cells, filled from the filter's defaults when declared.
  int64_t minSegs = 0, maxSegs = 0;
  double minSecs = 0, maxSecs = 0;
  bool adDebug = false, autoFetchChild = true;
  // Bounds for a relay on a public address.
  int64_t maxExchanges = 8192;         // upstream exchanges in flight (0: no cap)
  int64_t maxExchangesPerClient = 0;   // per player address (0: no cap)
  int64_t upstreamHeaderTimeout = 60;  // seconds to wait for an upstream's head (0: read time-out)
  int64_t h2MaxResetsPerSecond = 200;  // stream resets a connection may send per second (0: no cap)
  int64_t shutdownGrace = 10;          // seconds running responses get to finish on SIGTERM/SIGINT
  int64_t playlistMemoMiB = 32;        // rewritten playlists remembered across players (0: none)
  std::string upstreamAllow;           // upstream hosts allowed (empty: any), see AllowList
  bool denyPrivate = false;            // refuse non-public upstream addresses
  std::string signKeyFile;             // relay URLs must be signed with the key in it (none: unsigned)
  // Observation and listening address, all off by default.
  std::string metricsAddr;  // listener of GET /metrics (empty: none)
  bool accessLog = false;   // one line per finished request on standard output
  std::string bind;         // address of the relay's listener (empty: every interface)
};

// host:port for a listener; IPv6 literals get brackets, an empty host means
// every interface.
std::string ListenAddress(const std::string& host, int64_t port);

// Declares every flag on fs, bound to o, in the order of the flag table.
void DeclareFlags(flags::FlagSet& fs, Options& o);
// Copies the ad-filter cells into o.config.AdFilter (all present).
void ApplyAdFilterFlags(Options& o);
// Checks the flag values that have a syntax of their own (-upstream.allow);
// the error reads "invalid value \"v\" for flag -name: why".
Error CheckFlags(const Options& o);

// The route handler: hands a non-empty wildcard to the relay.
web::HandlerFunc Proxy(ProxyConfig cfg);
// Answers "pong" to the wildcard "ping".
web::HandlerFunc pingMW(web::HandlerFunc next);

// Registers recovery, CORS and the relay route on app and builds the engine
// for the options (TLS when both files are given). o.config.RoutePrefix
// must already be normalised.
std::unique_ptr<server::Engine> Setup(web::Application& app, const Options& o);

}  // namespace hls::relay
