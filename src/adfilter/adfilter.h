// The ad segment filter: copies an HLS playlist line by line and leaves out
// the advertisement groups spliced into it. Groups are the runs of lines
// between "#EXT-X-DISCONTINUITY" markers; a group is dropped when its file
// numbering does not continue the content written before it, its size
// (segments or seconds) lies in the configured window, and the group after
// it resumes the content. The filter streams: it holds the group being read
// and at most one held-back candidate group, never the whole playlist.
#pragma once

#include <vector>

#include "adfilter/config.h"
#include "adfilter/resolve.h"
#include "base/error.h"
#include "base/io.h"

namespace hls::adfilter {

struct CleanResult {
  int removed = 0;          // ad groups left out (or marked, in debug mode)
  int removedSegments = 0;  // segments of those groups
  Error err;                // always empty: read problems only end the input early
};

// Filters the playlist read from in into out. docURL, when not null, is the
// playlist's own absolute URL: segment, variant and rendition URIs are then
// written in absolute form, and variant URIs of a master playlist go through
// the configured rewriteM3U8URI. Options apply, in order, to a copy of
// DefaultConfig(). Write errors of out are ignored.
CleanResult CleanIOx(const DocumentURL* docURL, io::Reader& in, io::Writer& out,
                     const std::vector<CleanOption>& opts);

}  // namespace hls::adfilter
