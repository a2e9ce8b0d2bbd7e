// The playlist and request the playlist rewrite benchmarks share: the
// 1,000-segment VOD playlist of bench/playlist, and a request for it through
// a relay with (or without) a signing key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "relay/playlist.h"
#include "relay/sign.h"

namespace hls::bench {

inline std::string MediaText() {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  char line[160];
  for (unsigned i = 0; i < 1000; ++i) {
    std::snprintf(line, sizeof line, "#EXTINF:6.006000,\nmedia/720p/segment_%05u.ts?sig=%032x\n", i,
                  unsigned(i * 2654435761u));
    s += line;
  }
  return s + "#EXT-X-ENDLIST\n";
}

// A request for the playlist through a relay with (or without) a key.
struct Setup {
  relay::ProxyConfig cfg;
  server::Request req;
  net::URL upstream;
  explicit Setup(bool sign) {
    cfg.RoutePrefix = "/zelvo/proxy/";
    (void)net::Parse("http://cdn.example.com/vod/index.m3u8", upstream);  // a fixed, valid URL
    req.method = "GET";
    req.host = "relay.example.com";
    req.url.Scheme = "http";
    req.url.Path = cfg.RoutePrefix;
    if (sign) {
      cfg.Signer = std::make_shared<const relay::URLSigner>("0123456789abcdef0123456789abcdef");
      const int64_t expiry = 4102444800;
      req.url.Path += "s=" + cfg.Signer->Sign(relay::SignedText(upstream), expiry) + ",e=" +
                      std::to_string(expiry) + "/";
    }
    req.url.Path += upstream.String();
  }
};

}  // namespace hls::bench
