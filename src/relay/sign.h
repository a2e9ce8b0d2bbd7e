// Signed relay URLs. With a key set, the relay answers only relay URLs
// whose first segment after the route prefix carries an HMAC-SHA256 of the
// upstream URL (and of an optional expiry) made with that key:
//
//   <scheme>://<host><routePrefix>s=<sig>[,e=<unix seconds>]/<escaped upstream URL>
//
// <sig> is the MAC in base64url without padding. The signed message is the
// upstream URL as the relay resolves it, followed by "\n" and the decimal
// expiry when there is one, and by "\nh=" and the header field segment when
// the URL carries one (relay/url_headers.h; the segment follows the
// signature's). Every relay URL the relay writes itself (into
// playlists, into a redirect's Location) is signed the same way and carries
// the expiry of the request that produced it, so one signed URL made by a
// web back end opens the whole stream and nothing beyond it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"
#include "relay/config.h"
#include "relay/resolve.h"
#include "relay/url_headers.h"
#include "server/http.h"

namespace hls::relay {

// HMAC-SHA256 with one key, shared by every thread.
class URLSigner {
 public:
  static constexpr size_t kMinKeyBytes = 16;
  static constexpr size_t kSigChars = 43;  // 32 bytes in unpadded base64url

  // The key is used as given; it is never shown anywhere.
  explicit URLSigner(std::string_view key);
  ~URLSigner();
  URLSigner(const URLSigner&) = delete;
  URLSigner& operator=(const URLSigner&) = delete;

  // The signature of upstream (the canonical text) with an optional expiry
  // and the encoded header fields of the URL (empty: none), signed as
  // upstream ["\n" expiry] ["\nh=" fields].
  std::string Sign(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields = {}) const;
  // The same signature written at out (kSigChars bytes); false when it
  // could not be made.
  bool SignInto(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields, char* out) const;
  // False when the MAC could not be set up (nothing signs or verifies).
  bool ok() const;

  // Many signatures in a row on one thread (the URLs of a playlist) of
  // texts that share a prefix: the prefix's whole 64-byte blocks are hashed
  // once, and each signature starts from a copy of that state and
  // allocates nothing. Signatures are remembered in the thread's
  // SignatureCache (relay/sign_cache.h) under the signer, the prefix and
  // the rest of the input, so a name signed before (the last version of a
  // live playlist) is found rather than signed again. Batches under one
  // prefix that found nothing lately (URLs new on every fetch) ask the
  // table for a sample of their names only.
  class Batch {
   public:
    explicit Batch(const URLSigner& signer, std::string_view prefix = {});
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // As URLSigner::SignInto of prefix + rest.
    bool SignInto(std::string_view rest, std::optional<int64_t> expiry, std::string_view fields, char* out) const;
    // How many of the signatures so far were found rather than made.
    size_t found() const;

   private:
    struct Prefixed;
    const URLSigner& signer_;
    std::unique_ptr<Prefixed> st_;  // the inner state after the prefix
  };
  // Constant-time check of sig against the signature Sign would give.
  bool Verify(std::string_view upstream, std::optional<int64_t> expiry, std::string_view sig,
              std::string_view fields = {}) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Reads the key file: its bytes with surrounding whitespace trimmed. An
// unreadable file or a key shorter than kMinKeyBytes is an error whose text
// names the file, never the key.
Error LoadSignKey(const std::string& path, std::string& key);
// LoadSignKey, then the signer for that key.
Error LoadSigner(const std::string& path, std::shared_ptr<const URLSigner>& out);

// The signature segment at the start of a wildcard.
struct SignedSegment {
  std::string_view sig;
  std::optional<int64_t> expiry;
};
// Splits "s=<sig>[,e=<digits>]/<rest>" into the segment and rest; false
// when the wildcard does not start with a well-formed segment.
bool SplitSigned(std::string_view wildcard, SignedSegment& seg, std::string_view& rest);

// The text a relay URL for u is signed over: what the receiving relay
// resolves after decoding the path it is sent.
std::string SignedText(const net::URL& u);

// With cfg.Signer: checks the wildcard's signature segment and expiry and
// resolves the rest; anything without a valid signature is refused 403. A
// header field segment after the signature is covered by it, then checked
// as url_headers.h says (400, 414).
Error ResolveSigned(const server::Request& req, std::string_view wildcard, const ProxyConfig& cfg, net::URL& out);

// Writes the relay URLs of the answer to one request: signed with the
// request's expiry when the relay signs, carrying the request's header
// fields when it has some.
class RelayURLWriter {
 public:
  RelayURLWriter(const server::Request& req, const ProxyConfig& cfg);
  // With the request's fields.
  std::string Write(const net::URL& u) const { return Write(u, fields_); }
  // With other encoded fields (empty: none), e.g. a channel's own.
  std::string Write(const net::URL& u, std::string_view fields) const;
  // The text form, with the request's fields.
  std::string WriteText(std::string_view text) const;
  // The request's encoded fields (empty: none).
  const std::string& fields() const { return fields_; }
  // False when the URLs written are plain: no signature, no fields.
  bool writesSegments() const { return signer_ || !fields_.empty(); }

 private:
  std::string base_;
  std::shared_ptr<const URLSigner> signer_;  // null: unsigned
  std::optional<int64_t> expiry_;
  std::string fields_;
};

// Relay URLs written for the answer to req (RelayURLWriter): exactly those
// of MakeURIModifier and friends when they carry neither signature nor
// fields.
URIModifier RelayURIModifier(const server::Request& req, const ProxyConfig& cfg);
// What the signed relay URLs of the answer to req are made of, for writers of
// many (a playlist): the relay base, the signer, and the expiry and encoded
// header fields they carry. Empty when the relay URLs for req are not signed.
struct RelaySigning {
  std::string base;
  std::shared_ptr<const URLSigner> signer;
  std::optional<int64_t> expiry;
  std::string fields;
};
std::optional<RelaySigning> RelaySigningOf(const server::Request& req, const ProxyConfig& cfg);
URIStringModifier RelayURIStringModifier(const server::Request& req, const ProxyConfig& cfg);
std::string RelayURL(const server::Request& req, const ProxyConfig& cfg, const net::URL& u);

// A relay URL made outside any request (a back end's, the url command's):
// base is the relay base ending in "/", signer may be null (no signature,
// no expiry), fields are encoded (empty: none).
std::string MakeRelayURL(std::string_view base, const URLSigner* signer, std::optional<int64_t> expiry,
                         std::string_view fields, const net::URL& u);

// The header fields of the request being answered, decoded (none when the
// form is off or the request carries none).
URLFields RequestFields(const server::Request& req, const ProxyConfig& cfg);

// What else besides the relay base and the upstream URL shapes a rewrite:
// with a signer, the request's expiry ("\ne=<unix>" or "\ne="); with
// header fields, "\nh=<fields>"; nothing when neither applies.
void AppendSignShape(std::string& shape, const server::Request& req, const ProxyConfig& cfg);

}  // namespace hls::relay
