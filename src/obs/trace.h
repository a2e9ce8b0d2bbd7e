// What the application learns about one request on its way, for the
// metrics and the access log. When something observes, the server keeps one
// per connection (HTTP/2: per stream) and hangs it on each request; the
// stages that know something fill it in.
#pragma once

#include <cstdint>
#include <string>

namespace hls::obs {

// Why an upstream exchange failed.
enum class Cause : uint8_t {
  kNone,
  kConnect,        // no connection (lookup, refused, unreachable, proxy)
  kTLS,            // handshake or certificate
  kTimeout,        // no head or no body bytes in time
  kReset,          // connection cut (reset, early end of stream)
  kBadAnswer,      // an answer the relay cannot pass on
  kPlaylistParse,  // a playlist the rewriter could not read
};
inline constexpr int kCauses = 7;

struct Trace {
  std::string upstreamHost;  // empty until an upstream was named
  std::string upstreamPath;  // escaped path, never the query
  Cause failure = Cause::kNone;
  bool ping = false;  // answered by the liveness route

  void Clear() {
    upstreamHost.clear();
    upstreamPath.clear();
    failure = Cause::kNone;
    ping = false;
  }
};

}  // namespace hls::obs
