// M3U channel lists (IPTV) that say which request headers a channel needs.
// Three conventions are read, each applying to the next channel URL:
//
//   #EXTVLCOPT:http-user-agent=<value>      (and http-referrer=)
//   #KODIPROP:inputstream.adaptive.stream_headers=<Name>=<value>&...
//   #KODIPROP:inputstream.adaptive.manifest_headers=<Name>=<value>&...
//   <channel URL>|<Name>=<value>&...
//
// When the relay carries header fields in its URLs, such a list is rewritten
// line by line: each channel URL becomes a relay URL carrying the fields the
// list names for it (over those of the list's own relay URL), the suffix
// after "|" is removed, and the header lines the relay now carries out are
// dropped. Every other line stays as it was written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/url.h"
#include "relay/config.h"
#include "relay/sign.h"
#include "relay/url_headers.h"

namespace hls::relay {

// True for an M3U list without HLS tags (no "#EXT-X-" line) that uses at
// least one of the conventions.
bool IsChannelListWithFields(std::string_view text);

// The fields one channel's lines and URL suffix name, in the order of
// precedence (later ones win): manifest_headers, stream_headers, the
// EXTVLCOPT lines, the URL suffix. Fields that are malformed, never
// settable, or not in allow (when given) are left out.
class ChannelFields {
 public:
  explicit ChannelFields(const FieldAllowList* allow) : allow_(allow) {}
  // True when line is a header line of a convention (and was read).
  bool ReadLine(std::string_view line);
  // Splits "<url>|<fields>" and reads the fields; returns the URL.
  std::string_view ReadSuffix(std::string_view uri);
  // What was read since the last Take, merged by precedence; then resets.
  URLFields Take();

 private:
  void Put(int rank, std::string_view name, std::string value);
  // Puts every name=value of an &-separated list, both halves unescaped.
  void PutList(int rank, std::string_view list);
  const FieldAllowList* allow_;
  // By rank: 0 manifest_headers, 1 stream_headers, 2 EXTVLCOPT, 3 suffix.
  URLFields read_[4];
};

// Rewrites the list as the header comment says; listURL resolves relative
// channel URLs and writer writes the relay URLs.
std::pair<std::string, Error> RewriteChannelList(std::string_view text, const net::URL& listURL,
                                                 const RelayURLWriter& writer, const ProxyConfig& cfg);

}  // namespace hls::relay
