// Plain segment names ("seg_001.ts", "720p/s.ts?t=1"): relative names that,
// resolved against a playlist, only extend its directory, so that their
// relay URL is one head per playlist followed by the escaped name. Both
// playlist rewriters write them with the function below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hls::relay {

// The room EscapePlainName needs after d for a name of n bytes.
constexpr size_t PlainNameRoom(size_t n) { return 3 * n + 16; }

// Writes at d the escaped form of name when it is a plain name (runs of
// unreserved bytes as they are, "/", "?", "=" and "&" as "%XX") and returns
// its end; nullptr when it is not one (what was written at d is then of no
// use). d has PlainNameRoom(name.size()) bytes of room.
//
// A plain name: letters, digits, "-._~" and "/" between non-empty segments
// that are not "." or "..", not starting with "/"; then perhaps a non-empty
// query of the same characters with "=" and "&".
char* EscapePlainName(char* d, std::string_view name);

// Appends the escaped form of name to out when it is a plain name; false,
// with out as it was, when it is not.
bool AppendPlainName(std::string& out, std::string_view name);

}  // namespace hls::relay
