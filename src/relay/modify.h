// The response modifier: puts in place the body stages the exchange's plan
// names before the player sees any of the answer (playlists rewritten, SRT
// converted, redirects pointed back at the relay, upstream CORS headers
// dropped); each stage fixes the head fields it changes.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/url.h"
#include "relay/body.h"
#include "relay/config.h"
#include "relay/plan.h"
#include "server/http.h"

namespace hls::relay {

// Edits the upstream response in place before anything reaches the player.
// A plain-text answer's first bytes settle its kind in plan.
boost::asio::awaitable<Error> ModifyResponse(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                             const ProxyConfig& cfg, ExchangePlan& plan);

inline constexpr std::string_view kPlaylistType = "application/x-mpegurl";
inline constexpr std::string_view kSubtitlesType = "text/vtt";
// The head of a body the relay converts: the new type, no stale length (the
// server frames the new body), no content coding once it was decoded.
void SetConvertedHead(UpstreamResponse& r, std::string_view type, bool decoded);

}  // namespace hls::relay
