// Playlist and subtitle responses: decoded, rewritten or converted before
// the player sees them.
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

bool ParseDecimal(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return true;
}

asio::awaitable<Error> Gunzip(UpstreamResponse& r) {
  auto gz = MakeGunzipBody(std::move(r.body));
  Error e = co_await gz->Init();
  r.body = std::move(gz);  // on error too: destroying it closes the upstream
  co_return e;
}

}  // namespace

bool WantsGunzip(const UpstreamResponse& r) {
  return net::EqualFold(r.header.Get("Content-Encoding"), "gzip") && r.contentLength != std::optional<uint64_t>(0);
}

namespace {

void ConvertHead(net::Header& h, std::string_view type, bool decoded) {
  h.Set("Content-Type", std::string(type));
  h.Del("Content-Length");
  if (decoded) h.Del("Content-Encoding");
}

}  // namespace

void SetConvertedHead(UpstreamResponse& r, std::string_view type, bool decoded) {
  ConvertHead(r.header, type, decoded);
  r.contentLength = 0;
}

BodyKind ClassifyBody(const UpstreamResponse& r, const net::URL& upstream) {
  std::string ext = PathExt(upstream.Path);
  std::string type = text::Lower(r.header.Get("Content-Type"));
  if (ext == ".m3u8" || ext == ".m3u" || DetectContentTypeIsM3U8(type)) return BodyKind::kPlaylist;
  if (ext == ".srt" || DetectContentTypeIsSRT(type)) return BodyKind::kSubtitles;
  if (type.find("text/plain") != std::string::npos) return BodyKind::kSniff;
  return BodyKind::kAsIs;
}

bool CoversWholeResource(std::string_view cr) {
  // bytes SP first "-" last "/" length, with optional spaces around the unit.
  while (!cr.empty() && (cr.front() == ' ' || cr.front() == '\t')) cr.remove_prefix(1);
  if (cr.size() < 6 || !net::EqualFold(cr.substr(0, 5), "bytes")) return false;
  cr.remove_prefix(5);
  if (cr.front() != ' ') return false;
  while (!cr.empty() && cr.front() == ' ') cr.remove_prefix(1);
  while (!cr.empty() && (cr.back() == ' ' || cr.back() == '\t')) cr.remove_suffix(1);
  size_t dash = cr.find('-'), slash = cr.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  uint64_t first = 0, last = 0, length = 0;
  if (!ParseDecimal(cr.substr(0, dash), first) || !ParseDecimal(cr.substr(dash + 1, slash - dash - 1), last) ||
      !ParseDecimal(cr.substr(slash + 1), length))
    return false;
  return first == 0 && length > 0 && (last + 1 == length || last == length);
}

namespace {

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

// The lossless rewrite as a stage of the body: nothing needs the whole
// text, so it is rewritten as it streams.
void StreamLossless(const server::Request& req, UpstreamResponse& r, const net::URL& upstream, const ProxyConfig& cfg,
                    bool decoded) {
  // The rewrite is cheap, so the memo keeps it only for revalidation, once
  // the whole playlist has gone by.
  LosslessKeep keep;
  if (cfg.Memo && Revalidates(req, upstream, cfg)) {
    net::Header head = r.header;
    ConvertHead(head, kPlaylistType, decoded);
    if (auto validators = ValidatorsOf(r.header, std::move(head))) {
      keep = [memo = cfg.Memo, shape = PlaylistShape(req, upstream, cfg), validators](std::string in,
                                                                                     std::string out) {
        memo->Store(shape, in, std::make_shared<const std::string>(std::move(out)), validators);
      };
    }
  }
  r.body = LosslessBody(std::move(r.body), MakeLosslessRewriter(upstream, RelayURIModifier(req, cfg)),
                        std::move(keep));
  SetConvertedHead(r, kPlaylistType, decoded);
  // Written out as it comes: a playlist the origin sends in pieces (a
  // growing live edge) reaches the player piece by piece.
  r.contentLength.reset();
}

}  // namespace

asio::awaitable<Error> modifyHLS(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                 const ProxyConfig& cfg) {
  std::string uriModify = net::QueryGet(req.url.RawQuery, "uriModify");

  // What this request holds of the process's playlist memory: the text as
  // it is read, then the answer until it has gone out. Declared first, it
  // is given back only once the texts below are freed.
  MemoryBudget::Claim claim = cfg.PlaylistBudget ? cfg.PlaylistBudget->Open() : MemoryBudget::Claim();
  // The upstream's playlist once a step has read it into memory, and the
  // answer made from it: a rewrite (shared, as a remembered one is) or the
  // ad filter's output.
  TextBuffer read;
  std::string text;
  std::shared_ptr<const std::string> shared;
  bool inMemory = false;
  auto readAll = [&]() -> asio::awaitable<Error> {
    Error e = co_await ReadAllCapped(*r.body, cfg.MaxPlaylistBytes, read, claim, r.contentLength);
    r.body.reset();  // the upstream is done with: release it now
    inMemory = true;
    co_return e;
  };

  bool decoded = false;
  bool rewrote = false;
  RewriteClock clock;
  if (r.remembered) {
    // The origin confirmed the playlist remembered: its rewrite stands.
    shared = std::move(r.remembered->out);
    r.remembered.reset();
    r.body.reset();
    inMemory = true;
    rewrote = true;
  } else {
    if (WantsGunzip(r)) {
      if (Error e = co_await Gunzip(r)) co_return e;
      decoded = true;
    }
  }
  const std::string filterAd = cfg.DisableFilterAd ? std::string() : net::QueryGet(req.url.RawQuery, "filterAd");
  const bool filtering = filterAd == "1" || filterAd == "2";
  // Channel lists naming headers are told apart by their whole text.
  if (!rewrote && !cfg.DisableURIModify && uriModify != "0" && cfg.LosslessPlaylists && !filtering &&
      !FieldsEnabled(cfg)) {
    StreamLossless(req, r, upstream, cfg, decoded);
    co_return Error();
  }
  if (!rewrote && !cfg.DisableURIModify && uriModify != "0") {
    if (Error e = co_await readAll()) co_return Error::Wrap("Decode m3u8 content from real server error", e);
    clock.Start();
    const std::string shape = PlaylistShape(req, upstream, cfg);
    // What a later player's request may be made conditional on.
    std::shared_ptr<const PlaylistValidators> validators;
    if (cfg.Memo && Revalidates(req, upstream, cfg)) {
      net::Header head = r.header;
      ConvertHead(head, kPlaylistType, decoded);
      validators = ValidatorsOf(r.header, std::move(head));
    }
    if (cfg.Memo) shared = cfg.Memo->Find(shape, read.view(), validators);
    if (!shared) {
      // The decoded playlist takes far more memory than its text: the claim
      // covers it too while the rewrite runs.
      const size_t decoded = DecodedPlaylistBytes(read.view());
      if (decoded > SIZE_MAX - claim.held() || !claim.Resize(claim.held() + decoded)) co_return ErrOverBudget();
      // Signed relay URLs do not cover the query, so with signing no
      // variables travel between playlists.
      const std::string imported = cfg.Signer ? std::string() : net::QueryGet(req.url.RawQuery, kVariablesOption);
      PlaylistVariables vars{imported, !cfg.Signer};
      // A channel list naming headers for its channels is rewritten line by
      // line when relay URLs can carry them.
      auto [out, err] = FieldsEnabled(cfg) && IsChannelListWithFields(read.view())
                            ? RewriteChannelList(read.view(), upstream, RelayURLWriter(req, cfg), cfg)
                            : RewritePlaylist(read.view(), upstream, req, cfg, vars);
      if (err) {
        NotePlaylistParseFailure(req);
        co_return err;
      }
      shared = std::make_shared<const std::string>(std::move(out));
      if (cfg.Memo) cfg.Memo->Store(shape, read.view(), shared, std::move(validators));
    }
    read.clear();  // freed now, not when the answer has gone
    rewrote = true;
    clock.Stop();
  }

  if (!cfg.DisableFilterAd) {
    if (filtering) {
      std::vector<adfilter::CleanOption> opts{adfilter::SetOptions(cfg.AdFilter)};
      adfilter::DocumentURL doc;
      const adfilter::DocumentURL* docURL = nullptr;
      if (filterAd == "2" && !rewrote) {
        // Nothing was rewritten: the filter resolves the URIs itself and
        // sends child playlists back through the relay with the options on.
        auto sm = RelayURIStringModifier(req, cfg);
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
      clock.Start();
      io::StringReader in(shared ? std::string_view(*shared) : read.view());
      std::string filtered;
      io::StringWriter out(filtered);
      adfilter::CleanResult cr = adfilter::CleanIOx(docURL, in, out, opts);
      shared.reset();
      read.clear();
      text = std::move(filtered);
      clock.Stop();
      CountAdsRemoved(cr.removed, cr.removedSegments);
    }
  }
  clock.Done();

  // The claim now covers just the answer, held until it has gone out. An
  // answer the memo holds as well is counted by the memo's own bound, not
  // once more for every player it is being sent to.
  size_t answer = 0;
  if (shared) {
    if (shared.use_count() == 1) answer = shared->size();
  } else if (inMemory) {
    answer = text.capacity();
  }
  if (!claim.Resize(answer)) co_return ErrOverBudget();
  if (shared) {
    r.body = MemoryBody(std::move(shared), std::move(claim));
  } else if (inMemory) {
    r.body = MemoryBody(std::move(text), std::move(claim));
  }
  SetConvertedHead(r, kPlaylistType, decoded);
  co_return Error();
}

// Lossless rewriting also points interstitial asset lists (JSON) through
// the relay.
bool AssetListAnswer(const UpstreamResponse& r, const net::URL& upstream, const ProxyConfig& cfg) {
  if (!cfg.LosslessPlaylists || cfg.DisableURIModify || r.status != 200) return false;
  return PathExt(upstream.Path) == ".json" || text::Lower(r.header.Get("Content-Type")).find("json") != std::string::npos;
}

// An interstitial asset list, read whole (it is small): its asset URIs point
// through the relay. Other JSON goes on as it came.
asio::awaitable<Error> modifyAssetList(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                       const ProxyConfig& cfg) {
  bool decoded = false;
  if (WantsGunzip(r)) {
    if (Error e = co_await Gunzip(r)) co_return e;
    decoded = true;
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
  SetConvertedHead(r, type.empty() ? "application/json" : type, decoded);
  co_return Error();
}

asio::awaitable<Error> modifySRT(UpstreamResponse& r) {
  bool decoded = false;
  if (WantsGunzip(r)) {
    if (Error e = co_await Gunzip(r)) co_return e;
    decoded = true;
  }
  r.body = SrtBody(std::move(r.body));
  SetConvertedHead(r, kSubtitlesType, decoded);
  co_return Error();
}

asio::awaitable<Error> ModifyResponse(const server::Request& req, UpstreamResponse& r, const net::URL& upstream,
                                      const ProxyConfig& cfg) {
  // The player sees only the CORS headers of our own middleware.
  for (const char* k : {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                        "Access-Control-Allow-Credentials", "Access-Control-Allow-Origin", "Vary"})
    r.header.Del(k);

  if (r.status == 304 && r.remembered) {
    // The answer the origin's 200 would have given: the remembered head
    // brought up to date by the 304's, and the remembered playlist.
    r.header = MergeNotModified(r.remembered->validators->head, r.header);
    r.status = 200;
    co_return co_await modifyHLS(req, r, upstream, cfg);
  }
  r.remembered.reset();

  // Players built on ffmpeg ask for playlists with "Range: bytes=0-"; an
  // origin's 206 that holds the whole file is a full answer in disguise.
  const bool whole206 = r.status == 206 && CoversWholeResource(r.header.Get("Content-Range"));
  if (r.status == 200 || whole206) {
    const bool head = req.method == "HEAD";
    BodyKind kind = ClassifyBody(r, upstream);
    if (kind == BodyKind::kSniff) {
      // A HEAD answer has no body to look at: it passes as it came.
      if (head) co_return Error();
      // Playlists served as plain text are recognised by their first bytes.
      // A body shorter than the magic is no playlist: it passes as it came.
      char magic[7];
      size_t got = 0;
      while (got < sizeof magic) {
        io::ReadResult rr = co_await r.body->Read(magic + got, sizeof magic - got);
        got += rr.n;
        if (got == sizeof magic) break;
        if (rr.err.Is(io::Eof())) break;
        if (rr.err) co_return rr.err;
      }
      r.body = PrefixBody(std::string(magic, got), std::move(r.body));
      kind = std::string_view(magic, got) == "#EXTM3U" ? BodyKind::kPlaylist : BodyKind::kAsIs;
    }
    if (kind == BodyKind::kAsIs && !(AssetListAnswer(r, upstream, cfg) && !head)) co_return Error();
    if (whole206) {
      r.status = 200;
      r.header.Del("Content-Range");
    }
    if (head) {
      // The head a GET would carry, without reading anything.
      SetConvertedHead(r, kind == BodyKind::kPlaylist ? kPlaylistType : kSubtitlesType, WantsGunzip(r));
      co_return Error();
    }
    if (kind == BodyKind::kPlaylist) co_return co_await modifyHLS(req, r, upstream, cfg);
    if (kind == BodyKind::kAsIs) co_return co_await modifyAssetList(req, r, upstream, cfg);
    co_return co_await modifySRT(r);
  }

  // Every redirect that names where to go points back through the relay:
  // a player sent straight to the origin loses the CORS headers.
  if (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) {
    std::string_view loc = r.header.Get("Location");
    if (loc.empty()) co_return Error("redirect without a Location header");
    net::URL lu;
    if (Error e = net::Parse(loc, lu)) co_return e;
    net::URL resolved = upstream.ResolveReference(lu);
    if (resolved.Path == "/") co_return Error();
    // Already pointing at the relay: leave it.
    if (!req.host.empty() && resolved.Host == req.host) co_return Error();
    r.header.Set("Location", RelayURL(req, cfg, resolved));
  }
  co_return Error();
}

}  // namespace hls::relay
