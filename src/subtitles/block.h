// Converting one SRT block to its WebVTT form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hls::subtitles {

// "Invalid line format": a block without index, time line and cue text.
const Error& ErrInvalidLineFormat();
// "Invalid time line": a piece of the time line shorter than 3 bytes.
const Error& ErrInvalidTimeLine();

// Appends the WebVTT form of an SRT time line to out: commas become dots,
// a leading "00:" hour is dropped from each " --> " piece, anything behind
// the end time is carried along. On error out is left as it was.
Error ConvertTimeToWebVtt(std::string_view line, std::string& out);

// Appends the WebVTT form of one block to out: the time line, a line feed
// and the cleaned cue text with the line feeds that ended the block. The
// index line is dropped. On error out is left as it was.
Error SrtToWebVtt(std::string_view block, std::string& out);

}  // namespace hls::subtitles
