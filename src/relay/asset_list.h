// Interstitial asset lists (the JSON an EXT-X-DATERANGE's X-ASSET-LIST
// names: {"ASSETS": [{"URI": "...", "DURATION": 30}, ...]}): with lossless
// rewriting, each asset's URI points through the relay like the playlist's
// own URIs, and every other byte stays as written.
#pragma once

#include <string>
#include <string_view>

#include "relay/lossless.h"

namespace hls::relay {

// True for a JSON text with an "ASSETS" member name anywhere.
bool LooksLikeAssetList(std::string_view json);

// Replaces the string value of every "URI" member by what writer makes of
// it (resolved against the asset list's URL); values the writer keeps, and
// everything else, are copied as they are. Text that is not well-formed
// JSON where a URI member stands is copied from there on unchanged.
std::string RewriteAssetList(std::string_view json, RelayURIWriter& writer);

// The largest asset list the relay reads to rewrite it.
inline constexpr size_t kMaxAssetListBytes = 1u << 20;

}  // namespace hls::relay
