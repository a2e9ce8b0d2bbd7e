// Playlist and subtitle responses: decoded, rewritten or converted before
// the player sees them.
#include "adfilter/adfilter.h"
#include "relay/exchange.h"
#include "relay/playlist.h"
#include "relay/resolve.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

// A gzip body is decoded when it declares a length other than 0 (a body of
// unknown length counts).
bool WantsGunzip(const UpstreamResponse& r) {
  return net::EqualFold(r.header.Get("Content-Encoding"), "gzip") && r.contentLength != std::optional<uint64_t>(0);
}

asio::awaitable<Error> Gunzip(UpstreamResponse& r) {
  auto gz = MakeGunzipBody(std::move(r.body));
  Error e = co_await gz->Init();
  r.body = std::move(gz);  // on error too: destroying it closes the upstream
  co_return e;
}

}  // namespace

asio::awaitable<Error> modifyHLS(const web::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                 const ProxyConfig& cfg) {
  bool decoded = false;
  if (WantsGunzip(r)) {
    if (Error e = co_await Gunzip(r)) co_return e;
    decoded = true;
  }
  std::string uriModify = net::QueryGet(req.url.RawQuery, "uriModify");

  // The playlist text once a step has read it into memory.
  std::string text;
  bool inMemory = false;
  auto readAll = [&]() -> asio::awaitable<Error> {
    Error e = co_await ReadAllCapped(*r.body, kMaxPlaylistBytes, text);
    r.body.reset();  // the upstream is done with: release it now
    inMemory = true;
    co_return e;
  };

  bool rewrote = false;
  if (!cfg.DisableURIModify && uriModify != "0") {
    if (Error e = co_await readAll()) co_return Error::Wrap("Decode m3u8 content from real server error", e);
    auto [out, err] = Parse(text, upstream, MakeURIModifier(req, cfg.RoutePrefix));
    if (err) co_return err;
    text = std::move(out);
    rewrote = true;
  }

  if (!cfg.DisableFilterAd) {
    std::string filterAd = net::QueryGet(req.url.RawQuery, "filterAd");
    if (filterAd == "1" || filterAd == "2") {
      std::vector<adfilter::CleanOption> opts{adfilter::SetOptions(cfg.AdFilter)};
      adfilter::DocumentURL doc;
      const adfilter::DocumentURL* docURL = nullptr;
      if (filterAd == "2" && !rewrote) {
        // Nothing was rewritten: the filter resolves the URIs itself and
        // sends child playlists back through the relay with the options on.
        auto sm = MakeURIStringModifier(req, cfg.RoutePrefix);
        opts.push_back(adfilter::AutoFetchChild(false));
        opts.push_back(adfilter::RewriteM3U8URI([sm, uriModify](const std::string& abs) {
          return sm(abs) + "?filterAd=2&uriModify=" + uriModify;
        }));
        doc = {upstream.Scheme, upstream.Host, upstream.Path};
        docURL = &doc;
      }
      if (!inMemory) {
        if (Error e = co_await readAll()) co_return e;
      }
      io::StringReader in(text);
      std::string filtered;
      io::StringWriter out(filtered);
      adfilter::CleanIOx(docURL, in, out, opts);
      text = std::move(filtered);
    }
  }

  r.header.Set("Content-Type", "application/x-mpegurl");
  if (inMemory) r.body = MemoryBody(std::move(text));
  r.header.Del("Content-Length");
  r.contentLength = 0;
  if (decoded) r.header.Del("Content-Encoding");
  co_return Error();
}

asio::awaitable<Error> modifySRT(UpstreamResponse& r) {
  bool decoded = false;
  if (WantsGunzip(r)) {
    if (Error e = co_await Gunzip(r)) co_return e;
    decoded = true;
  }
  r.body = SrtBody(std::move(r.body));
  r.header.Del("Content-Length");
  r.contentLength = 0;
  r.header.Set("Content-Type", "text/vtt");
  if (decoded) r.header.Del("Content-Encoding");
  co_return Error();
}

}  // namespace hls::relay
