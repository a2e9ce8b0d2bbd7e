// Decoding M3U8 text. DecodeWith reads text of either kind and tells which
// kind it was; MasterPlaylist::Decode / MediaPlaylist::Decode (m3u8.h) decode
// into a playlist of a known kind.
//
// Non-strict mode never fails on a line: unknown tags and comments are
// dropped, what is recognised is kept. Strict mode stops at the first bad
// line and requires the "#EXTM3U" header.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "m3u8/m3u8.h"

namespace hls::m3u8 {

struct DecodeResult {
  std::shared_ptr<Playlist> playlist;  // null when the kind was not detected
  PlaylistKind kind = PlaylistKind::Unknown;
  Error err;
  // The playlist's variables (EXT-X-DEFINE), with their values, in the
  // order defined.
  AttrMap variables;

  // The playlist as its concrete kind, or null.
  std::shared_ptr<MasterPlaylist> Master() const;
  std::shared_ptr<MediaPlaylist> Media() const;
};

// Decodes text whose kind is not known. A media playlist gets a window of 8
// segments when it is live (not ended, neither EVENT nor VOD, with a target
// duration) and 0 (all segments) otherwise. Without customDecoders no playlist gets a
// custom tag map; with a list (even an empty one) both do.
DecodeResult DecodeWith(std::string_view input, bool strict);
DecodeResult DecodeWith(std::string_view input, bool strict, const CustomDecoders& customDecoders);
// Reads the stream to its end first; a read failure returns (null, 0, failure).
DecodeResult DecodeWith(io::Reader& input, bool strict);
DecodeResult DecodeWith(io::Reader& input, bool strict, const CustomDecoders& customDecoders);

// Variables (EXT-X-DEFINE). Every decoder substitutes the references
// "{$name}" of the variables defined before them, in URI lines and in the
// quoted-string and hexadecimal attribute values of tag lines, so the
// records hold concrete URIs; a reference to an unknown name stays as
// written, and the DEFINE lines themselves are not kept. NAME/VALUE needs
// nothing more; QUERYPARAM and IMPORT take their values from the source.
struct VariableSource {
  // The value of a query parameter of the playlist's own URL; false when
  // it has none of that name.
  std::function<bool(std::string_view name, std::string& value)> queryParam;
  // The variables of the master playlist that led to this one.
  const AttrMap* imported = nullptr;
};
DecodeResult DecodeWith(std::string_view input, bool strict, const VariableSource& variables);

// Attribute list scanner: every name=value or name="value" occurrence,
// scanned left to right (text between occurrences is skipped). Values are
// trimmed of spaces and double quotes; a later name replaces an earlier one.
// The views point into `text`.
using AttrList = std::vector<std::pair<std::string_view, std::string_view>>;
void decodeParamsLine(std::string_view text, AttrList& out);

// EXTINF attributes: names "tvg-..."/"x-tvg-..." (longer than four
// characters) go to the first map, the rest to the second.
std::pair<TVGParams, INFParams> infParse(std::string_view line);

// Program date-times: zone hhmm, hh:mm or hh (or Z), tried in that order.
std::pair<DateTime, Error> FullTimeParse(std::string_view text);

// The program date-time parser the media decoder uses; FullTimeParse unless
// an embedding program replaces it before decoding starts.
using TimeParser = std::pair<DateTime, Error> (*)(std::string_view);
extern TimeParser TimeParse;

}  // namespace hls::m3u8
