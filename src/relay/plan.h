// How one exchange goes, decided once. The request half is filled before the
// request goes upstream (the player's options, revalidation, whether the
// upstream body may be kept raw for a kernel copy); the head half once the
// upstream's head is in (what the body is, which stages it passes through,
// whether the raw copy still holds). The steps that follow read the record
// and never decide again: the response modifier puts the stages it names in
// place, each stage fixes the head fields it changes (length, encoding,
// validators), and the copy moves the body the way the record says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/header.h"
#include "net/url.h"
#include "relay/config.h"
#include "server/http.h"

namespace hls::relay {

// What the relay does with the body of an answer.
enum class BodyKind {
  kAsIs,        // streams through unchanged
  kPlaylist,    // rewritten (relay URIs, the memo, the ad filter)
  kSubtitles,   // SRT converted to WebVTT while it streams
  kSniff,       // plain text: its first bytes decide between kPlaylist and kAsIs
  kRemembered,  // a 304 confirming the remembered rewrite, which is the answer
  kRedirect,    // no body worth touching; Location points back at the relay
  kAssetList,   // an interstitial asset list (JSON, lossless mode): its URIs point through the relay
};

struct ExchangePlan {
  // The request half.
  bool modify = false;       // answers are edited at all (not -disableModify)
  std::string uriModify;     // the player's "uriModify" option, as given
  std::string filterAd;      // the player's "filterAd" option when the ad filter may run, else empty
  std::string variables;     // the variables a master hands down (kVariablesOption), when URIs are rewritten
  bool rewriteURIs = false;  // a playlist's URIs become relay URLs
  bool streamRewrite = false;  // ... line by line while it streams (lossless, no ad filter, no header fields)
  bool revalidate = false;   // a remembered rewrite may be asked for on its validators
  bool rawUpstream = false;  // the upstream body is kept raw, for the player's writer to move
  bool head = false;         // a HEAD request: the head a GET would get, and no body read

  // The head half.
  BodyKind body = BodyKind::kAsIs;
  bool whole206 = false;  // a 206 holding the whole resource, answered as the 200 it stands for
  bool gunzip = false;    // a gzip body is decoded before it is rewritten or converted
  bool rawCopy = false;   // the body may go to the player kernel to kernel
  bool assetList = false;  // a body that is no playlist is an interstitial asset list

  // The memo's key for the playlist (see PlaylistShape): computed once, at
  // the request when it revalidates, else at the head of a playlist
  // rewritten whole; empty when the memo is not asked.
  std::string memoKey;
};

// A name that marks a playlist (".m3u8", ".m3u"). Revalidation goes by the
// name alone, since it is chosen before any answer; an answer is taken for a
// playlist by its name, its type, or, for plain text, its first bytes
// (PlanHead and the sniffing step of the response modifier).
bool PlaylistByName(const net::URL& upstream);

// The request half. writerTakesRaw: the player's writer can move a body
// kernel to kernel (ResponseWriter::TakesRaw).
ExchangePlan PlanRequest(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
                         bool writerTakesRaw);

// The head half, from the upstream's status, head and declared length, and
// whether the answer is the 304 for a remembered rewrite.
void PlanHead(ExchangePlan& plan, const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
              int status, const net::Header& header, std::optional<uint64_t> contentLength, bool remembered);

// Once the first bytes of a plain-text answer are in: kPlaylist for
// "#EXTM3U", else kAssetList or kAsIs.
void PlanSniffed(ExchangePlan& plan, std::string_view first, const server::Request& req, const net::URL& upstream,
                 const ProxyConfig& cfg);

// What a plain-text answer's first bytes are compared with.
inline constexpr std::string_view kPlaylistMagic = "#EXTM3U";

// A gzip body is decoded before it is rewritten or converted when it
// declares a length other than 0 (a body of unknown length counts).
bool WantsGunzip(const net::Header& header, std::optional<uint64_t> contentLength);

// True for a "Content-Range" that spans the whole resource from its first
// byte ("bytes 0-99/100"; an end equal to the length is taken as well).
bool CoversWholeResource(std::string_view contentRange);

}  // namespace hls::relay
