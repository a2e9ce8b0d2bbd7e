// Differential fuzz target for lossless playlist rewriting. For any text:
//  - rewriting it whole and in chunks gives the same output;
//  - undoing the rewrite (each relay URL put back to the URI as written,
//    in the order the rewriter met them) gives back the input byte for byte;
//  - every relay URL the codec path writes for it is one the lossless
//    rewrite wrote too (texts with variable references excepted: the codec
//    hands a master's values to its children in the relay URL's query,
//    where the lossless mode leaves unknown references to the player; and
//    the playlist's own URL, which the codec gives a dangling EXTINF;
//    texts naming the relay's host are left
//    out too, since what the codec keeps of them cannot be told from what
//    it rewrote).
// Seeds: the real-world playlists (fuzz/run adds the shared corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "m3u8/lossless.h"
#include "relay/lossless.h"
#include "relay/playlist.h"
#include "relay/resolve.h"

namespace {

using namespace hls;

[[noreturn]] void Fail(const char* what, std::string_view in, std::string_view detail) {
  std::fprintf(stderr, "lossless_diff_fuzz: %s\ninput (%zu bytes): %.*s\ndetail: %.*s\n", what, in.size(),
               int(in.size()), in.data(), int(detail.size()), detail.data());
  std::abort();
}

struct Fixed {
  net::URL playlist;
  server::Request req;
  relay::URIModifier modifier;
  std::string base = "http://relay.example/zelvo/proxy/";
  std::string self;
  Fixed() {
    (void)net::Parse("https://origin.example/live/ch1/index.m3u8?token=abc", playlist);  // a fixed, valid URL
    req.method = "GET";
    req.host = "relay.example";
    req.url.Scheme = "http";
    req.url.Path = "/zelvo/proxy/x";
    modifier = relay::MakeURIModifier(req, "/zelvo/proxy/");
    self = modifier(playlist);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixed f;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The rewrite, recording each URI as written and what it became.
  std::vector<std::pair<std::string, std::string>> sites;
  relay::RelayURIWriter writer(f.playlist, f.modifier);
  auto record = [&](std::string_view uri, const m3u8::URISite& site, std::string& out) {
    size_t mark = out.size();
    bool changed = writer(uri, out);
    sites.emplace_back(std::string(site.written), changed ? out.substr(mark) : std::string(site.written));
    return changed;
  };
  std::string whole;
  if (Error e = m3u8::RewriteLossless(in, record, whole)) return 0;  // a line over the cap

  // In chunks: the same bytes.
  const size_t step = size ? size_t(data[0] % 13) + 1 : 1;
  relay::RelayURIWriter chunkWriter(f.playlist, f.modifier);
  m3u8::LosslessRewriter rw([&](std::string_view uri, const m3u8::URISite&, std::string& out) {
    return chunkWriter(uri, out);
  });
  std::string chunked;
  // The whole text rewrote without a line over the cap: so do its pieces.
  for (size_t i = 0; i < size; i += step) (void)rw.Write(in.substr(i, step), chunked);
  (void)rw.Finish(chunked);
  if (chunked != whole) Fail("chunked output differs", in, chunked);

  // Undone. Inputs stay far below the line cap, and so does the output.
  size_t k = 0;
  std::string undone;
  (void)m3u8::RewriteLossless(whole, [&](std::string_view, const m3u8::URISite& site, std::string& out) {
    if (k >= sites.size()) Fail("more URIs in the output than were rewritten", in, whole);
    if (site.written != sites[k].second) Fail("a URI of the output is not the one written", in, site.written);
    out += sites[k++].first;
    return true;
  }, undone);
  if (k != sites.size()) Fail("fewer URIs in the output than were rewritten", in, whole);
  if (undone != in) Fail("undoing the rewrite does not give the input back", in, undone);

  // Against the codec path, for texts that do not hold relay URLs already.
  if (in.find("{$") != std::string_view::npos || in.find("relay.example") != std::string_view::npos) return 0;
  auto [codec, err] = relay::Parse(in, f.playlist, f.modifier);
  if (err) return 0;
  std::set<std::string> lossless;
  for (const auto& s : sites) lossless.insert(s.second);
  std::string ignored;
  // Only the URIs are looked at; a line over the cap ends the look early.
  (void)m3u8::RewriteLossless(codec, [&](std::string_view, const m3u8::URISite& site, std::string&) {
    // The codec's relay URLs for children of a master with definitions
    // carry its variables in their own query; the lossless mode has none.
    std::string_view u = site.written;
    u = u.substr(0, u.find('?'));
    if (u.starts_with(f.base) && u != f.self && !lossless.count(std::string(u)))
      Fail("the codec path wrote a relay URL the lossless rewrite did not", in, u);
    return false;
  }, ignored);
  return 0;
}
