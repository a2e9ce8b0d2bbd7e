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

// Decodes the playlist text, rewrites its URIs with modifier (resolving each
// against playlistURL) and returns the encoded text.
std::pair<std::string, Error> Parse(std::string_view text, const net::URL& playlistURL, const URIModifier& modifier);
// The same; with signing (what modifier signs with), plain segment names are
// signed without resolving each one.
struct RelaySigning;
std::pair<std::string, Error> Parse(std::string_view text, const net::URL& playlistURL, const URIModifier& modifier,
                                    const RelaySigning* signing);

// Rewrites the URIs of one variant's renditions; failures are only logged.
void fixAlternativesURI(const net::URL& playlistURL, const URIModifier& modifier,
                        std::vector<std::shared_ptr<m3u8::Alternative>>& alternatives);

}  // namespace hls::relay
