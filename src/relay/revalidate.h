// Asking the origin whether a remembered playlist still holds. When the memo
// has the rewrite of the playlist a player asks for, and the origin gave
// validators that pin its bytes down, the request goes upstream conditional
// on them; a 304 then gets the remembered rewrite with the head the origin's
// 200 would have brought, and anything else takes the usual way.
//
// Only validators that promise byte-equal bodies are used: a strong entity
// tag, and a Last-Modified date that lies at least a second before the
// answer's own Date (a date in the second the answer was made could hide a
// later change within that second). Weak tags, answers that set cookies or
// are marked private or no-store are never revalidated.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/header.h"
#include "net/url.h"
#include "relay/config.h"
#include "relay/playlist_memo.h"
#include "server/http.h"

namespace hls::relay {

// Everything besides the upstream body that shapes a playlist's rewrite: the
// relay URLs' base, the playlist's own URL, what signing adds and the
// variables handed down from a master (the request's kVariablesOption).
std::string PlaylistShape(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
                          std::string_view variables);

// A player's request the relay may answer from a revalidated rewrite: a GET
// without a range or a condition of its own (the rest of the choice is the
// exchange's plan, relay/plan.h).
bool PlainRequest(const server::Request& req);

// The validators of an upstream 200 playlist answer (its head as received,
// before any edit), with head as the player is sent it; null when the answer
// gives none that can be trusted, or must not be shared between players.
std::shared_ptr<const PlaylistValidators> ValidatorsOf(const net::Header& upstreamHead, net::Header head);

// Makes the outgoing request conditional on the remembered validators.
void AddConditions(const PlaylistValidators& v, net::Header& out);

// True when a 304 (its head as received) confirms the remembered answer: any
// entity tag or date it names is the remembered one.
bool ConfirmsRemembered(const PlaylistValidators& v, const net::Header& notModified);

// The head the player gets for a confirmed rewrite: the remembered one, with
// the fields the 304 carries replacing theirs (a new Date, Cache-Control),
// except those describing a body, which the 304 does not have.
net::Header MergeNotModified(const net::Header& remembered, const net::Header& notModified);

// An HTTP date in the preferred format ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

}  // namespace hls::relay
