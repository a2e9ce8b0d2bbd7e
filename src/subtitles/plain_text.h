// The shortcut around the HTML parser for cue text without markup, or with
// nothing but properly nested <b>, <i>, <u> and <font>.
// Most cues are plain words; parsing each one as a whole HTML document is
// what makes subtitle conversion slow, so text the parser would hand back
// unchanged (apart from the escapes and the leading white space it drops)
// is written directly.
#pragma once

#include <string>
#include <string_view>

namespace hls::subtitles {

// When text is plain enough for the result to be known without parsing,
// appends exactly what the parse-and-render round trip would give and
// returns true. Otherwise leaves out alone and returns false.
bool AppendPlainCueText(std::string_view text, std::string& out);

// Appends text with the HTML escapes of the renderer: & ' < > " and CR.
void AppendEscaped(std::string_view text, std::string& out);

}  // namespace hls::subtitles
