// What the command line sets: the relay's options and its version.
#pragma once

#include <cstdint>
#include <string>

#include "relay/config.h"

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
  int64_t h2MaxResetsPerSecond = 200;  // streams reset per second on a connection, by either side (0: no cap)
  int64_t h2MaxEmptyFrames = 1000;     // frames carrying nothing a connection may send per second (0: no cap)
  int64_t sendTimeout = 60;            // seconds a player may take no byte of an answer (0: no limit)
  int64_t bodyTimeout = 60;            // seconds a request body may bring no byte (0: no limit)
  int64_t minBodyRate = 256;           // bytes/s a request body must average past bodyTimeout of waiting
  int64_t connsPerAddress = 0;         // open connections per player address (0: no cap)
  int64_t shutdownGrace = 10;          // seconds running responses get to finish on SIGTERM/SIGINT
  int64_t playlistMemoMiB = 32;        // rewritten playlists remembered across players (0: none)
  int64_t playlistMaxMiB = 64;         // the largest playlist read to be rewritten (0: no cap of its own)
  int64_t playlistMemoryMiB = 128;     // playlist bytes all requests hold in memory at once (0: no bound)
  bool playlistRevalidate = false;     // remembered playlists fetched conditionally (opt-in)
  std::string upstreamAllow;           // upstream hosts allowed (empty: any), see AllowList
  bool denyPrivate = false;            // refuse non-public upstream addresses
  std::string signKeyFile;             // relay URLs must be signed with the key in it (none: unsigned)
  std::string urlHeaders;              // upstream header fields a relay URL may set (empty: see url_headers.h)
  // Observation and listening address, all off by default.
  std::string metricsAddr;  // listener of GET /metrics (empty: none)
  bool accessLog = false;   // one line per finished request on standard output
  std::string bind;         // address of the relay's listener (empty: every interface)
  int64_t threads = 0;      // event loops (0: one per CPU the process may use)
};

}  // namespace hls::relay
