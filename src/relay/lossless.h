// Lossless playlist rewriting: the playlist's text passes line by line and
// only its URIs change, each into the relay URL the codec path would write
// for it (the same URIModifier, the same resolution against the playlist's
// URL). Chosen with -playlist.lossless.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "m3u8/lossless.h"
#include "net/url.h"
#include "relay/body.h"
#include "relay/resolve.h"
#include "server/http.h"

namespace hls::relay {

// Turns each URI the lossless rewriter finds into its relay URL. URIs of
// other schemes ("skd:", "data:") and those that do not resolve stay as
// written. A reference to a variable whose value the playlist does not
// give (one imported from the master playlist) is kept inside the relay
// URL as "{$name}", for the player to fill in.
class RelayURIWriter {
 public:
  RelayURIWriter(const net::URL& playlistURL, URIModifier modifier);
  // Appends the relay URL for uri to out; false when it stays as written.
  bool operator()(std::string_view uri, std::string& out);

 private:
  bool Full(std::string_view uri, std::string& out);
  bool WithReferences(std::string_view uri, std::string& out);
  bool Plain(std::string_view uri, std::string& out);

  net::URL base_;
  URIModifier modifier_;
  // The relay URL of a plain name is this head and the escaped name (see
  // Plain); empty when that does not hold for this playlist.
  std::string head_;
  bool checked_ = false;
};

// The rewriter for a playlist fetched from playlistURL, writing relay URLs
// with modifier; QUERYPARAM definitions are looked up in playlistURL.
m3u8::LosslessRewriter MakeLosslessRewriter(const net::URL& playlistURL, URIModifier modifier);

// The whole text at once (for the memo and the ad filter, which need it).
Error RewriteLosslessText(std::string_view text, const net::URL& playlistURL, URIModifier modifier, std::string& out);

// Told the whole playlist and its rewrite once a stage has passed them on
// complete (nothing when the body failed or outgrew kMaxPlaylistBytes).
using LosslessKeep = std::function<void(std::string in, std::string out)>;

// The body stage: src rewritten while it streams. With keep, the stage also
// holds both texts until the end, up to kMaxPlaylistBytes each.
std::unique_ptr<Body> LosslessBody(std::unique_ptr<Body> src, m3u8::LosslessRewriter rewriter,
                                   LosslessKeep keep = nullptr);

// The player's delivery directives ("_HLS_msn", "_HLS_part", "_HLS_skip",
// any "_HLS_" parameter) added to the relay URL's query go on to the
// upstream URL, replacing any of the same name it had.
void ForwardDeliveryDirectives(std::string_view playerQuery, net::URL& upstream);

}  // namespace hls::relay
