// The relay configuration: filled once at start-up from the command line,
// then copied by value into the route handler and every exchange.
#pragma once

#include <memory>
#include <string>

#include "adfilter/config.h"
#include "relay/limits.h"
#include "relay/playlist_memo.h"

namespace hls::net {
class Transport;  // net/transport.h
}

namespace hls::relay {

struct UpstreamGuard;  // relay/guard.h
class URLSigner;
class FieldAllowList;  // relay/url_headers.h

struct ProxyConfig {
  bool WithHeader = true;         // forward the player's request headers, filtered
  std::string DefaultScheme;      // scheme for upstream references without one
  std::string DefaultHost;        // host for upstream references without one
  std::string RoutePrefix;        // begins and ends with "/" once normalised
  bool DisableModify = false;     // relay every response unchanged
  bool DisableFilterAd = false;   // never run the ad filter
  bool DisableURIModify = false;  // never rewrite playlist URIs
  bool DisableBinary = false;     // no option sets it; always false
  adfilter::CleanOptions AdFilter;
  // Caps on exchanges in flight, shared by every copy of the configuration
  // (none when null).
  std::shared_ptr<ExchangeLimits> Limits;
  // Rewritten playlists remembered across players (none when null).
  std::shared_ptr<PlaylistMemo> Memo;
  // The largest playlist read into memory (0: no cap of its own), and the
  // bound on the playlist bytes all requests hold at once (none when null).
  size_t MaxPlaylistBytes = kMaxPlaylistBytes;
  std::shared_ptr<MemoryBudget> PlaylistBudget;
  // A remembered playlist is fetched conditionally, on the validators its
  // origin gave, and a 304 answered with the remembered rewrite.
  bool RevalidatePlaylists = false;
  // A segment that passes unchanged over plain HTTP/1.1 on both sides is
  // moved socket to socket by the kernel (splice) instead of being copied
  // through the relay.
  bool SpliceBodies = false;
  // Upstreams refused beyond relay loops: the allow list, the relay's own
  // listeners and non-public addresses (none checked when null).
  std::shared_ptr<const UpstreamGuard> Guard;
  // Relay URLs must carry this key's signature, and the relay signs those it
  // writes (none when null; see relay/sign.h).
  std::shared_ptr<const URLSigner> Signer;
  // The upstream header fields a relay URL may set (see relay/url_headers.h).
  // Null: without a signer, relay URLs carry no fields; with one, a signed
  // URL may set any field that is not framing or the relay's own.
  std::shared_ptr<const FieldAllowList> URLHeaders;
  // Playlists keep every byte but their URIs (relay/lossless.h), and the
  // player's "_HLS_" delivery directives go on to the origin.
  bool LosslessPlaylists = false;
  // The client every exchange of this configuration fetches through, shared
  // by its copies (see relay/server.h, UpstreamTransport). Required by the
  // exchange.
  std::shared_ptr<net::Transport> Transport;
};

// "" -> "/", "api" -> "/api/", "/x" -> "/x/", "x/" -> "/x/".
std::string NormalizeRoutePrefix(std::string prefix);

}  // namespace hls::relay
