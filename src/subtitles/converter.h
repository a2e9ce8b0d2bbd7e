// SRT to WebVTT conversion driven by pushes: the relay's body pipeline
// hands over the upstream bytes as they come and sends what comes out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "subtitles/scanner.h"

namespace hls::subtitles {

inline constexpr std::string_view kWebVttHeader = "WEBVTT\n\n";

class SrtConverter {
 public:
  // Appends to out the WebVTT of every block completed by in (the first
  // output starts with "WEBVTT\n\n") and keeps the incomplete rest, at most
  // kMaxBlock bytes. On a conversion error, a block that cannot fit included
  // (ErrBlockTooLong()), nothing of this call is appended and the error is
  // returned, now and by every later call.
  Error Feed(std::string_view in, std::string& out);
  // The source has ended: converts the rest as the last block. An empty
  // source gives exactly "WEBVTT\n\n". Later calls append nothing.
  Error Finish(std::string& out);
  // No more output will come (finished, stopped, or failed).
  bool done() const { return done_; }

 private:
  Error Fail(Error err, std::string& out, size_t mark);
  Error DrainWindow(std::string& out, size_t mark);

  BlockWindow window_;
  bool started_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace hls::subtitles
