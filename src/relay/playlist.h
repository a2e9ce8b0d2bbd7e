// Playlist URI rewriting: every URI of a decoded playlist (variants,
// renditions, segments, keys, maps) is pointed back through the relay.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "m3u8/m3u8.h"
#include "net/url.h"
#include "relay/resolve.h"

namespace hls::relay {

// The relay request's query option that hands a master playlist's
// variables (EXT-X-DEFINE) to the playlists it leads to, for their IMPORT
// definitions: a form-encoded list of name=value pairs.
inline constexpr std::string_view kVariablesOption = "vars";

// What the rewrite of one playlist knows about variables.
struct PlaylistVariables {
  std::string_view imported;  // the kVariablesOption list of the request
  // Whether relay URLs of a master's children carry its variables (off
  // where relay URLs are signed: the signature does not cover them).
  bool carry = true;
};

// Decodes the playlist text, rewrites its URIs with modifier (resolving each
// against playlistURL) and returns the encoded text. Variable references
// are substituted first (QUERYPARAM values from playlistURL's query). With
// signing (what modifier signs with), plain segment names are signed
// without resolving each one.
struct RelaySigning;
std::pair<std::string, Error> Parse(std::string_view text, const net::URL& playlistURL, const URIModifier& modifier,
                                    const PlaylistVariables& variables = {}, const RelaySigning* signing = nullptr);

// Rewrites the URIs of one variant's renditions; failures are only logged.
void fixAlternativesURI(const net::URL& playlistURL, const URIModifier& modifier,
                        std::vector<std::shared_ptr<m3u8::Alternative>>& alternatives);

}  // namespace hls::relay
