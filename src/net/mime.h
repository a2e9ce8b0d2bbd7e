// The process-wide table from file extensions (".m3u8") to content types,
// consulted wherever a content type is derived from a file name. Safe to
// read and extend from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::net {

// Registers type for ext, which must begin with "." (the extension is kept
// as given and also under its lower-case form). A "text/" type without a
// charset parameter gets "; charset=utf-8". The type must be a valid media
// type ("major/minor", optional "; key=value" parameters).
Error AddExtensionType(std::string_view ext, std::string_view type);

// Content type for ext (".html"), or empty when unknown. The exact spelling
// is looked up first, then the lower-case form, so ".HTML" finds ".html".
std::string TypeByExtension(std::string_view ext);

}  // namespace hls::net
