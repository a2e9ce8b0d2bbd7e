// The response modifier: decides what happens to an upstream answer before
// the player sees any of it (playlists rewritten, SRT converted, redirects
// pointed back at the relay, upstream CORS headers dropped) and puts the
// body stages in place.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/url.h"
#include "relay/body.h"
#include "relay/config.h"
#include "server/http.h"

namespace hls::relay {

// Edits the upstream response in place before anything reaches the player.
boost::asio::awaitable<Error> ModifyResponse(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                             const ProxyConfig& cfg);

// What the response modifier does with a 200 body.
enum class BodyKind {
  kAsIs,      // streams through unchanged
  kPlaylist,  // rewritten by modifyHLS
  kSubtitles, // converted by modifySRT
  kSniff,     // plain text: the first bytes decide
};
BodyKind ClassifyBody(const UpstreamResponse& r, const net::URL& upstream);

// True for a "Content-Range" that spans the whole resource from its first
// byte ("bytes 0-99/100"; an end equal to the length is taken as well).
bool CoversWholeResource(std::string_view contentRange);

inline constexpr std::string_view kPlaylistType = "application/x-mpegurl";
inline constexpr std::string_view kSubtitlesType = "text/vtt";
// A gzip body is decoded before rewriting when it declares a length other
// than 0 (a body of unknown length counts).
bool WantsGunzip(const UpstreamResponse& r);
// The head of a body the relay converts: the new type, no stale length (the
// server frames the new body), no content coding once it was decoded.
void SetConvertedHead(UpstreamResponse& r, std::string_view type, bool decoded);

boost::asio::awaitable<Error> modifyHLS(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                        const ProxyConfig& cfg);
boost::asio::awaitable<Error> modifySRT(UpstreamResponse& r);

}  // namespace hls::relay
