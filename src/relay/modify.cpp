// Playlist and subtitle responses: decoded, rewritten or converted before
// the player sees them, as the exchange's plan says.
#include "adfilter/adfilter.h"
#include "relay/asset_list.h"
#include "relay/channel_list.h"
#include "relay/modify.h"
#include "relay/lossless.h"
#include "relay/metrics.h"
#include "relay/playlist.h"
#include "relay/resolve.h"
#include "relay/revalidate.h"
#include "relay/sign.h"
#include "base/text.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> Gunzip(UpstreamResponse& r) {
  auto gz = MakeGunzipBody(std::move(r.body));
  Error e = co_await gz->Init();
  r.body = std::move(gz);  // on error too: destroying it closes the upstream
  co_return e;
}

void ConvertHead(net::Header& h, std::string_view type, bool decoded) {
  h.Set("Content-Type", std::string(type));
  h.Del("Content-Length");
  if (decoded) h.Del("Content-Encoding");
}

// A playlist answer as its steps make it: the upstream's text once a step
// has read it into memory, and the answer made from it, either a rewrite
// (shared, as a remembered one is) or the ad filter's output.
struct PlaylistWork {
  // What this request holds of the process's playlist memory: the text as
  // it is read, then the answer until it has gone out. Declared first, it
  // is given back only once the texts below are freed.
  MemoryBudget::Claim claim;
  TextBuffer read;
  std::shared_ptr<const std::string> rewritten;
  std::string filtered;
  bool inMemory = false;  // the upstream body is done with
  bool rewrote = false;   // rewritten holds the rewrite (remembered or new)
  RewriteClock clock;
};

asio::awaitable<Error> ReadPlaylist(UpstreamResponse& r, const ProxyConfig& cfg, PlaylistWork& work) {
  Error e = co_await ReadAllCapped(*r.body, cfg.MaxPlaylistBytes, work.read, work.claim, r.contentLength);
  r.body.reset();  // the upstream is done with: release it now
  work.inMemory = true;
  co_return e;
}

// The playlist with relay URLs for the answer to req, in the mode the relay
// runs in: decoded into records and encoded again, or line by line with only
// the URIs changed.
std::pair<std::string, Error> RewritePlaylist(std::string_view text, const net::URL& upstream,
                                              const server::Request& req, const ProxyConfig& cfg,
                                              const PlaylistVariables& vars) {
  if (cfg.LosslessPlaylists) {
    std::string out;
    Error e = RewriteLosslessText(text, upstream, RelayURIModifier(req, cfg), out);
    if (e) return {{}, Error::Wrap("Decode m3u8 content from real server error", e)};
    return {std::move(out), Error()};
  }
  std::optional<RelaySigning> signing = RelaySigningOf(req, cfg);
  return Parse(text, upstream, RelayURIModifier(req, cfg), vars, signing ? &*signing : nullptr);
}

// The playlist read with relay URLs, from the memo when it holds this
// version.
Error RewriteURIs(const server::Request& req, const UpstreamResponse& r, const net::URL& upstream,
                  const ProxyConfig& cfg, const ExchangePlan& plan, PlaylistWork& work) {
  work.clock.Start();
  // What a later player's request may be made conditional on.
  std::shared_ptr<const PlaylistValidators> validators;
  if (plan.revalidate) {
    net::Header head = r.header;
    ConvertHead(head, kPlaylistType, plan.gunzip);
    validators = ValidatorsOf(r.header, std::move(head));
  }
  if (cfg.Memo) work.rewritten = cfg.Memo->Find(plan.memoKey, work.read.view(), validators);
  if (!work.rewritten) {
    // The decoded playlist takes far more memory than its text: the claim
    // covers it too while the rewrite runs.
    const size_t decoded = DecodedPlaylistBytes(work.read.view());
    if (decoded > SIZE_MAX - work.claim.held() || !work.claim.Resize(work.claim.held() + decoded))
      return ErrOverBudget();
    // Signed relay URLs do not cover the query, so with signing no
    // variables travel between playlists.
    PlaylistVariables vars{cfg.Signer ? std::string_view() : std::string_view(plan.variables), !cfg.Signer};
    // A channel list naming headers for its channels is rewritten line by
    // line when relay URLs can carry them.
    auto [out, err] = FieldsEnabled(cfg) && IsChannelListWithFields(work.read.view())
                          ? RewriteChannelList(work.read.view(), upstream, RelayURLWriter(req, cfg), cfg)
                          : RewritePlaylist(work.read.view(), upstream, req, cfg, vars);
    if (err) {
      NotePlaylistParseFailure(req);
      return err;
    }
    work.rewritten = std::make_shared<const std::string>(std::move(out));
    if (cfg.Memo) cfg.Memo->StoreOwned(plan.memoKey, work.read.Take(), work.rewritten, std::move(validators));
  }
  work.read.clear();  // freed now, not when the answer has gone
  work.rewrote = true;
  work.clock.Stop();
  return Error();
}

// The ad filter over the playlist as it stands (rewritten, or as read).
void FilterAds(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg, const ExchangePlan& plan,
               PlaylistWork& work) {
  std::vector<adfilter::CleanOption> opts{adfilter::SetOptions(cfg.AdFilter)};
  adfilter::DocumentURL doc;
  const adfilter::DocumentURL* docURL = nullptr;
  if (plan.filterAd == "2" && !work.rewrote) {
    // Nothing was rewritten: the filter resolves the URIs itself and
    // sends child playlists back through the relay with the options on.
    auto sm = RelayURIStringModifier(req, cfg);
    opts.push_back(adfilter::AutoFetchChild(false));
    opts.push_back(adfilter::RewriteM3U8URI([sm, uriModify = plan.uriModify](const std::string& abs) {
      return sm(abs) + "?filterAd=2&uriModify=" + uriModify;
    }));
    doc = {upstream.Scheme, upstream.Host, upstream.Path};
    docURL = &doc;
  }
  work.clock.Start();
  io::StringReader in(work.rewritten ? std::string_view(*work.rewritten) : work.read.view());
  std::string filtered;
  io::StringWriter out(filtered);
  adfilter::CleanResult cr = adfilter::CleanIOx(docURL, in, out, opts);
  work.rewritten.reset();
  work.read.clear();
  work.filtered = std::move(filtered);
  work.clock.Stop();
  CountAdsRemoved(cr.removed, cr.removedSegments);
}

// The answer in place of the upstream body: the claim now covers just it,
// held until it has gone out. An answer the memo holds as well is counted by
// the memo's own bound, not once more for every player it is being sent to.
Error SetAnswer(UpstreamResponse& r, const ExchangePlan& plan, PlaylistWork& work) {
  size_t answer = 0;
  if (work.rewritten) {
    if (work.rewritten.use_count() == 1) answer = work.rewritten->size();
  } else if (work.inMemory) {
    answer = work.filtered.capacity();
  }
  if (!work.claim.Resize(answer)) return ErrOverBudget();
  if (work.rewritten) {
    r.body = MemoryBody(std::move(work.rewritten), std::move(work.claim));
  } else if (work.inMemory) {
    r.body = MemoryBody(std::move(work.filtered), std::move(work.claim));
  }
  SetConvertedHead(r, kPlaylistType, plan.gunzip);
  return Error();
}

// The lossless rewrite as a stage of the body: nothing needs the whole
// text, so it is rewritten as it streams.
void StreamLossless(const server::Request& req, UpstreamResponse& r, const net::URL& upstream, const ProxyConfig& cfg,
                    const ExchangePlan& plan) {
  // The rewrite is cheap, so the memo keeps it only for revalidation, once
  // the whole playlist has gone by.
  LosslessKeep keep;
  if (plan.revalidate) {
    net::Header head = r.header;
    ConvertHead(head, kPlaylistType, plan.gunzip);
    if (auto validators = ValidatorsOf(r.header, std::move(head))) {
      keep = [memo = cfg.Memo, shape = plan.memoKey, validators](std::string in, std::string out) {
        memo->Store(shape, in, std::make_shared<const std::string>(std::move(out)), validators);
      };
    }
  }
  r.body = LosslessBody(std::move(r.body), MakeLosslessRewriter(upstream, RelayURIModifier(req, cfg)),
                        std::move(keep));
  SetConvertedHead(r, kPlaylistType, plan.gunzip);
  // Written out as it comes: a playlist the origin sends in pieces (a
  // growing live edge) reaches the player piece by piece.
  r.contentLength.reset();
}

asio::awaitable<Error> ModifyPlaylist(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                      const ProxyConfig& cfg, const ExchangePlan& plan) {
  PlaylistWork work;
  if (cfg.PlaylistBudget) work.claim = cfg.PlaylistBudget->Open();
  if (plan.body == BodyKind::kRemembered) {
    // The origin confirmed the playlist remembered: its rewrite stands.
    work.rewritten = std::move(r.remembered->out);
    r.remembered.reset();
    r.body.reset();
    work.inMemory = true;
    work.rewrote = true;
  } else if (plan.gunzip) {
    if (Error e = co_await Gunzip(r)) co_return e;
  }
  if (!work.rewrote && plan.streamRewrite) {
    StreamLossless(req, r, upstream, cfg, plan);
    co_return Error();
  }
  if (!work.rewrote && plan.rewriteURIs) {
    if (Error e = co_await ReadPlaylist(r, cfg, work)) co_return Error::Wrap("Decode m3u8 content from real server error", e);
    if (Error e = RewriteURIs(req, r, upstream, cfg, plan, work)) co_return e;
  }
  if (plan.filterAd == "1" || plan.filterAd == "2") {
    if (!work.inMemory) {
      if (Error e = co_await ReadPlaylist(r, cfg, work)) co_return e;
    }
    FilterAds(req, upstream, cfg, plan, work);
  }
  work.clock.Done();
  co_return SetAnswer(r, plan, work);
}

asio::awaitable<Error> ModifySubtitles(UpstreamResponse& r, const ExchangePlan& plan) {
  if (plan.gunzip) {
    if (Error e = co_await Gunzip(r)) co_return e;
  }
  r.body = SrtBody(std::move(r.body));
  SetConvertedHead(r, kSubtitlesType, plan.gunzip);
  co_return Error();
}

// An interstitial asset list, read whole (it is small): its asset URIs point
// through the relay. Other JSON goes on as it came.
asio::awaitable<Error> ModifyAssetList(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                       const ProxyConfig& cfg, const ExchangePlan& plan) {
  if (plan.gunzip) {
    if (Error e = co_await Gunzip(r)) co_return e;
  }
  MemoryBudget::Claim claim = cfg.PlaylistBudget ? cfg.PlaylistBudget->Open() : MemoryBudget::Claim();
  TextBuffer read;
  Error e = co_await ReadAllCapped(*r.body, kMaxAssetListBytes, read, claim, r.contentLength);
  r.body.reset();
  if (e) co_return e;
  std::string text(read.view());
  if (LooksLikeAssetList(text)) {
    RelayURIWriter writer(upstream, RelayURIModifier(req, cfg));
    text = RewriteAssetList(text, writer);
  }
  read.clear();
  // The claim covers the answer until it has gone out.
  if (!claim.Resize(text.size())) co_return ErrOverBudget();
  r.body = MemoryBody(std::move(text), std::move(claim));
  std::string type(r.header.Get("Content-Type"));
  SetConvertedHead(r, type.empty() ? "application/json" : type, plan.gunzip);
  co_return Error();
}

// Playlists served as plain text are recognised by their first bytes, which
// are then given back ahead of the rest.
asio::awaitable<Error> Sniff(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                             const ProxyConfig& cfg, ExchangePlan& plan) {
  // A body shorter than the magic is no playlist: it passes as it came.
  char magic[kPlaylistMagic.size()];
  size_t got = 0;
  while (got < sizeof magic) {
    io::ReadResult rr = co_await r.body->Read(magic + got, sizeof magic - got);
    got += rr.n;
    if (got == sizeof magic) break;
    if (rr.err.Is(io::Eof())) break;
    if (rr.err) co_return rr.err;
  }
  r.body = PrefixBody(std::string(magic, got), std::move(r.body));
  PlanSniffed(plan, std::string_view(magic, got), req, upstream, cfg);
  co_return Error();
}

// Every redirect that names where to go points back through the relay: a
// player sent straight to the origin loses the CORS headers.
Error RedirectThroughRelay(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                           const ProxyConfig& cfg) {
  std::string_view loc = r.header.Get("Location");
  if (loc.empty()) return Error("redirect without a Location header");
  net::URL lu;
  if (Error e = net::Parse(loc, lu)) return e;
  net::URL resolved = upstream.ResolveReference(lu);
  if (resolved.Path == "/") return Error();
  // Already pointing at the relay: leave it.
  if (!req.host.empty() && resolved.Host == req.host) return Error();
  r.header.Set("Location", RelayURL(req, cfg, resolved));
  return Error();
}

}  // namespace

void SetConvertedHead(UpstreamResponse& r, std::string_view type, bool decoded) {
  ConvertHead(r.header, type, decoded);
  r.contentLength = 0;
}

asio::awaitable<Error> ModifyResponse(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                      const ProxyConfig& cfg, ExchangePlan& plan) {
  // The player sees only the CORS headers of our own middleware.
  for (const char* k : {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                        "Access-Control-Allow-Credentials", "Access-Control-Allow-Origin", "Vary"})
    r.header.Del(k);

  if (plan.body == BodyKind::kRemembered) {
    // The answer the origin's 200 would have given: the remembered head
    // brought up to date by the 304's, and the remembered playlist.
    r.header = MergeNotModified(r.remembered->validators->head, r.header);
    r.status = 200;
    co_return co_await ModifyPlaylist(req, r, upstream, cfg, plan);
  }
  r.remembered.reset();
  if (plan.body == BodyKind::kRedirect) co_return RedirectThroughRelay(req, r, upstream, cfg);
  if (plan.body == BodyKind::kSniff) {
    if (Error e = co_await Sniff(req, r, upstream, cfg, plan)) co_return e;
  }
  if (plan.body == BodyKind::kAsIs) co_return Error();
  if (plan.whole206) {
    r.status = 200;
    r.header.Del("Content-Range");
  }
  if (plan.head) {
    // The head a GET would carry, without reading anything.
    SetConvertedHead(r, plan.body == BodyKind::kPlaylist ? kPlaylistType : kSubtitlesType, plan.gunzip);
    co_return Error();
  }
  if (plan.body == BodyKind::kPlaylist) co_return co_await ModifyPlaylist(req, r, upstream, cfg, plan);
  if (plan.body == BodyKind::kAssetList) co_return co_await ModifyAssetList(req, r, upstream, cfg, plan);
  co_return co_await ModifySubtitles(r, plan);
}

}  // namespace hls::relay
