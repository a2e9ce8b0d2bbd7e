// Cue text cleaning: the markup of an SRT cue is reduced to what a WebVTT
// cue may hold. The text goes through an HTML parser that follows the
// browsers' algorithm, unknown or unwanted elements become <b> without
// attributes, and the tree is written back as HTML.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::subtitles {

// Appends the cleaned form of text to out. On error out is left as it was
// and the error reads "cleanTags-0: <parser message>".
Error cleanTags(std::string_view text, std::string& out);

// The same through the HTML parser always, without the shortcut for plain
// text. Exposed so tests can hold the shortcut to the parser's bytes.
Error cleanTagsParsed(std::string_view text, std::string& out);

}  // namespace hls::subtitles
