#include "relay/plan.h"

#include "base/text.h"
#include "relay/playlist.h"
#include "relay/resolve.h"
#include "relay/revalidate.h"
#include "relay/url_headers.h"

namespace hls::relay {

namespace {

bool PlaylistExt(std::string_view ext) { return ext == ".m3u8" || ext == ".m3u"; }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a 200 body is by its name and type alone; kSniff leaves it to the
// first bytes.
BodyKind ByNameAndType(const net::URL& upstream, const net::Header& header) {
  std::string ext = PathExt(upstream.Path);
  std::string type = text::Lower(header.Get("Content-Type"));
  if (PlaylistExt(ext) || DetectContentTypeIsM3U8(type)) return BodyKind::kPlaylist;
  if (ext == ".srt" || DetectContentTypeIsSRT(type)) return BodyKind::kSubtitles;
  if (type.find("text/plain") != std::string::npos) return BodyKind::kSniff;
  return BodyKind::kAsIs;
}

// A body the relay may change (plain text once its first bytes say so).
bool MayConvert(BodyKind k) {
  return k == BodyKind::kPlaylist || k == BodyKind::kSubtitles || k == BodyKind::kSniff || k == BodyKind::kAssetList;
}

// Lossless rewriting also points interstitial asset lists (JSON) through the
// relay: a 200 named or typed as JSON.
bool AssetListAnswer(const ExchangePlan& plan, const net::URL& upstream, const ProxyConfig& cfg, int status,
                     const net::Header& header) {
  if (!cfg.LosslessPlaylists || cfg.DisableURIModify || status != 200 || plan.head) return false;
  return PathExt(upstream.Path) == ".json" || text::Lower(header.Get("Content-Type")).find("json") != std::string::npos;
}

// The fields that follow from the kind of body: the memo key of a playlist
// rewritten here, and whether the upstream's bytes still reach the player as
// they came (a converted or remembered body never does).
void Settle(ExchangePlan& plan, const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
            std::optional<uint64_t> contentLength) {
  if (plan.body == BodyKind::kPlaylist && !plan.head && plan.rewriteURIs && !plan.streamRewrite && cfg.Memo &&
      plan.memoKey.empty())
    plan.memoKey = PlaylistShape(req, upstream, cfg, plan.variables);
  if (!MayConvert(plan.body)) plan.whole206 = false;
  plan.rawCopy = plan.rawUpstream && contentLength.has_value() &&
                 (plan.body == BodyKind::kAsIs || plan.body == BodyKind::kRedirect);
}

}  // namespace

bool PlaylistByName(const net::URL& upstream) { return PlaylistExt(PathExt(upstream.Path)); }

ExchangePlan PlanRequest(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
                         bool writerTakesRaw) {
  ExchangePlan plan;
  plan.modify = !cfg.DisableModify;
  plan.head = req.method == "HEAD";
  plan.rawUpstream = cfg.SpliceBodies && writerTakesRaw;
  if (!plan.modify) return plan;
  plan.uriModify = net::QueryGet(req.url.RawQuery, "uriModify");
  if (!cfg.DisableFilterAd) plan.filterAd = net::QueryGet(req.url.RawQuery, "filterAd");
  plan.rewriteURIs = !cfg.DisableURIModify && plan.uriModify != "0";
  if (plan.rewriteURIs) plan.variables = net::QueryGet(req.url.RawQuery, kVariablesOption);
  // The line-by-line rewrite streams; the ad filter needs the whole text,
  // and channel lists naming headers are told apart by their whole text.
  plan.streamRewrite = plan.rewriteURIs && cfg.LosslessPlaylists && plan.filterAd != "1" && plan.filterAd != "2" &&
                       !FieldsEnabled(cfg);
  // Playlists only, known by their name: segments never pay for the memo's
  // look-up, and a playlist served under another name is simply fetched whole.
  plan.revalidate = plan.rewriteURIs && cfg.Memo && cfg.RevalidatePlaylists && PlainRequest(req) &&
                    req.contentLength == std::optional<uint64_t>(0) && PlaylistByName(upstream);
  if (plan.revalidate) plan.memoKey = PlaylistShape(req, upstream, cfg, plan.variables);
  return plan;
}

void PlanHead(ExchangePlan& plan, const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
              int status, const net::Header& header, std::optional<uint64_t> contentLength, bool remembered) {
  plan.body = BodyKind::kAsIs;
  if (!plan.modify) {
    Settle(plan, req, upstream, cfg, contentLength);
    return;
  }
  // Players built on ffmpeg ask for playlists with "Range: bytes=0-"; an
  // origin's 206 that holds the whole file is a full answer in disguise.
  plan.whole206 = status == 206 && CoversWholeResource(header.Get("Content-Range"));
  if (status == 304 && remembered) {
    plan.body = BodyKind::kRemembered;
  } else if (status == 200 || plan.whole206) {
    plan.body = ByNameAndType(upstream, header);
    // A HEAD answer has no body to look at: it passes as it came.
    if (plan.body == BodyKind::kSniff && plan.head) plan.body = BodyKind::kAsIs;
  } else if (IsRedirect(status)) {
    plan.body = BodyKind::kRedirect;
  }
  plan.assetList = AssetListAnswer(plan, upstream, cfg, status, header);
  if (plan.body == BodyKind::kAsIs && plan.assetList) plan.body = BodyKind::kAssetList;
  plan.gunzip = MayConvert(plan.body) && WantsGunzip(header, contentLength);
  Settle(plan, req, upstream, cfg, contentLength);
}

void PlanSniffed(ExchangePlan& plan, std::string_view first, const server::Request& req, const net::URL& upstream,
                 const ProxyConfig& cfg) {
  plan.body = first == kPlaylistMagic ? BodyKind::kPlaylist
              : plan.assetList         ? BodyKind::kAssetList
                                       : BodyKind::kAsIs;
  if (plan.body == BodyKind::kAsIs) plan.gunzip = false;
  Settle(plan, req, upstream, cfg, std::nullopt);  // the first bytes are in memory now: no raw copy
}

bool WantsGunzip(const net::Header& header, std::optional<uint64_t> contentLength) {
  return net::EqualFold(header.Get("Content-Encoding"), "gzip") && contentLength != std::optional<uint64_t>(0);
}

bool CoversWholeResource(std::string_view cr) {
  // bytes SP first "-" last "/" length, with optional spaces around the unit.
  auto decimal = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    return true;
  };
  while (!cr.empty() && (cr.front() == ' ' || cr.front() == '\t')) cr.remove_prefix(1);
  if (cr.size() < 6 || !net::EqualFold(cr.substr(0, 5), "bytes")) return false;
  cr.remove_prefix(5);
  if (cr.front() != ' ') return false;
  while (!cr.empty() && cr.front() == ' ') cr.remove_prefix(1);
  while (!cr.empty() && (cr.back() == ' ' || cr.back() == '\t')) cr.remove_suffix(1);
  size_t dash = cr.find('-'), slash = cr.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  uint64_t first = 0, last = 0, length = 0;
  if (!decimal(cr.substr(0, dash), first) || !decimal(cr.substr(dash + 1, slash - dash - 1), last) ||
      !decimal(cr.substr(slash + 1), length))
    return false;
  return first == 0 && length > 0 && (last + 1 == length || last == length);
}

}  // namespace hls::relay
