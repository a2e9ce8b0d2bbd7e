#include "relay/sign.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "web/errors.h"
#include "base/text.h"

namespace hls::relay {

namespace {

constexpr size_t kMacBytes = 32;
constexpr size_t kMaxKeyFileBytes = 4096;
constexpr size_t kMaxExpiryDigits = 18;  // stays inside int64_t

const Error& ErrForbidden() {
  static const Error e = web::NewHTTPError(403);
  return e;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The escape of the upstream URL inside a signed relay URL: the form
// encoding, except that a space becomes "%20". Decoded as a path ("+" stays
// "+") it gives back the text exactly, so the signature still matches.
void AppendPathSafeEscape(std::string& out, std::string_view text) {
  size_t from = out.size();
  net::AppendQueryEscape(out, text);
  if (text.find(' ') == std::string_view::npos) return;
  std::string tail = out.substr(from);
  out.resize(from);
  for (char c : tail) {
    if (c == '+') {
      out += "%20";  // a "+" of the text itself was written as "%2B"
    } else {
      out.push_back(c);
    }
  }
}

// The segments after the route prefix of a relay URL for text: the
// signature (when signer is set) and the header fields (when fields is not
// empty), then the escaped upstream URL.
std::string WriteRelayURL(std::string_view base, const URLSigner* signer, std::optional<int64_t> expiry,
                          std::string_view fields, std::string_view text) {
  std::string out;
  out.reserve(base.size() + 4 + URLSigner::kSigChars + 24 + fields.size() + 3 + text.size() * 3 / 2);
  out.append(base);
  if (signer) {
    out += "s=";
    out += signer->Sign(text, expiry, fields);
    if (expiry) {
      out += ",e=";
      out += std::to_string(*expiry);
    }
    out.push_back('/');
  }
  if (!fields.empty()) {
    out += "h=";
    out += fields;
    out.push_back('/');
  }
  if (signer) {
    AppendPathSafeEscape(out, text);
  } else {
    net::AppendQueryEscape(out, text);
  }
  return out;
}

// The segments of the request being answered. Only requests the relay
// accepted get here, so a signed relay finds its signature; should it not,
// the caller writes unsigned URLs, which the relay refuses.
struct RequestSegments {
  bool isSigned = false;
  std::optional<int64_t> expiry;
  std::string_view fields;  // encoded; empty: none
};

RequestSegments SegmentsOf(const server::Request& req, const ProxyConfig& cfg) {
  RequestSegments out;
  std::string_view path = req.url.Path;
  const std::string& prefix = cfg.RoutePrefix;
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return out;
  std::string_view rest = path.substr(prefix.size());
  if (cfg.Signer) {
    SignedSegment seg;
    if (!SplitSigned(rest, seg, rest)) return out;
    out.isSigned = true;
    out.expiry = seg.expiry;
  }
  std::string_view fields, after;
  if (FieldsEnabled(cfg) && SplitFieldsSegment(rest, fields, after)) out.fields = fields;
  return out;
}

}  // namespace

struct URLSigner::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // initialised with the key; copied for each MAC
};

URLSigner::URLSigner(std::string_view key) : st_(std::make_unique<State>()) {
  st_->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (st_->mac) st_->keyed = EVP_MAC_CTX_new(st_->mac);
  if (!st_->keyed) return;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(st_->keyed, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    EVP_MAC_CTX_free(st_->keyed);
    st_->keyed = nullptr;  // signs nothing, verifies nothing
  }
}

URLSigner::~URLSigner() {
  EVP_MAC_CTX_free(st_->keyed);
  EVP_MAC_free(st_->mac);
}

bool URLSigner::ok() const { return st_->keyed != nullptr; }

std::string URLSigner::Sign(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields) const {
  std::string out(kSigChars, '\0');
  if (!SignInto(upstream, expiry, fields, out.data())) return {};
  return out;
}

namespace {

bool Update(EVP_MAC_CTX* c, std::string_view s) {
  return EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(s.data()), s.size()) == 1;
}

// The signature of upstream, expiry and fields made with c, a context that
// holds the key and nothing else yet.
bool MacInto(EVP_MAC_CTX* c, std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields,
             char* out) {
  unsigned char mac[kMacBytes];
  size_t n = 0;
  bool ok = c && Update(c, upstream);
  if (ok && expiry) {
    char tail[24];
    tail[0] = '\n';
    auto [end, ec] = std::to_chars(tail + 1, tail + sizeof tail, *expiry);
    ok = ec == std::errc() && Update(c, std::string_view(tail, size_t(end - tail)));
  }
  if (ok && !fields.empty()) ok = Update(c, "\nh=") && Update(c, fields);
  ok = ok && EVP_MAC_final(c, mac, &n, sizeof mac) == 1 && n == kMacBytes;
  if (ok) text::WriteBase64URL(out, mac, n);
  return ok;
}

}  // namespace

bool URLSigner::SignInto(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields,
                         char* out) const {
  if (!st_->keyed) return false;
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(st_->keyed);
  bool ok = MacInto(c, upstream, expiry, fields, out);
  EVP_MAC_CTX_free(c);
  return ok;
}

URLSigner::Batch::Batch(const URLSigner& signer) {
  if (signer.st_->keyed) ctx_ = EVP_MAC_CTX_dup(signer.st_->keyed);
}

URLSigner::Batch::~Batch() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool URLSigner::Batch::SignInto(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields,
                                char* out) {
  auto* c = static_cast<EVP_MAC_CTX*>(ctx_);
  // Initialising without a key starts again from the key already set.
  return c && EVP_MAC_init(c, nullptr, 0, nullptr) == 1 && MacInto(c, upstream, expiry, fields, out);
}

bool URLSigner::Verify(std::string_view upstream, std::optional<int64_t> expiry, std::string_view sig,
                       std::string_view fields) const {
  if (sig.size() != kSigChars) return false;
  std::string want = Sign(upstream, expiry, fields);
  return want.size() == kSigChars && CRYPTO_memcmp(want.data(), sig.data(), kSigChars) == 0;
}

Error LoadSignKey(const std::string& path, std::string& key) {
  key.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error("cannot read the signing key file " + path + ": " + std::strerror(errno));
  char buf[kMaxKeyFileBytes + 1];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool failed = std::ferror(f) != 0;
  int readErrno = errno;
  std::fclose(f);
  Error err;
  if (failed) {
    err = Error("cannot read the signing key file " + path + ": " + std::strerror(readErrno));
  } else if (n > kMaxKeyFileBytes) {
    err = Error("the signing key file " + path + " holds more than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  } else {
    size_t b = 0, e = n;
    while (b < e && IsSpace(buf[b])) ++b;
    while (e > b && IsSpace(buf[e - 1])) --e;
    if (e - b < URLSigner::kMinKeyBytes) {
      err = Error("the signing key in " + path + " is " + std::to_string(e - b) + " bytes long; at least " +
                  std::to_string(URLSigner::kMinKeyBytes) + " are needed");
    } else {
      key.assign(buf + b, e - b);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return err;
}

Error LoadSigner(const std::string& path, std::shared_ptr<const URLSigner>& out) {
  std::string key;
  if (Error e = LoadSignKey(path, key)) return e;
  auto signer = std::make_shared<const URLSigner>(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!signer->ok()) return Error("HMAC-SHA256 is not available from OpenSSL");
  out = std::move(signer);
  return Error();
}

bool SplitSigned(std::string_view w, SignedSegment& seg, std::string_view& rest) {
  size_t slash = w.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view s = w.substr(0, slash);
  if (s.size() < 2 + URLSigner::kSigChars || s.compare(0, 2, "s=") != 0) return false;
  std::string_view sig = s.substr(2, URLSigner::kSigChars);
  for (char c : sig)
    if (!text::IsBase64URL(c)) return false;
  s.remove_prefix(2 + URLSigner::kSigChars);
  std::optional<int64_t> expiry;
  if (!s.empty()) {
    if (s.size() < 4 || s.compare(0, 3, ",e=") != 0 || s.size() - 3 > kMaxExpiryDigits) return false;
    int64_t v = 0;
    for (char c : s.substr(3)) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    expiry = v;
  }
  seg.sig = sig;
  seg.expiry = expiry;
  rest = w.substr(slash + 1);
  return true;
}

std::string SignedText(const net::URL& u) {
  // The relay resolves a URL without a path to the path "/".
  if (!u.Path.empty() && u.Path.front() == '/') return u.String();
  net::URL c = u;
  c.Path.insert(c.Path.begin(), '/');
  if (!c.RawPath.empty()) c.RawPath.insert(c.RawPath.begin(), '/');
  return c.String();
}

Error ResolveSigned(const server::Request& req, std::string_view wildcard, const ProxyConfig& cfg, net::URL& out) {
  SignedSegment seg;
  std::string_view rest, fields;
  if (!SplitSigned(wildcard, seg, rest)) return ErrForbidden();
  bool hasFields = false;
  if (std::string_view after; SplitFieldsSegment(rest, fields, after)) {
    rest = after;
    hasFields = true;
  }
  if (seg.expiry && *seg.expiry < NowUnix()) return ErrForbidden();
  // A URL that does not resolve cannot carry a valid signature either.
  if (ResolveUpstream(req, rest, cfg, out)) return ErrForbidden();
  if (!cfg.Signer->Verify(SignedText(out), seg.expiry, seg.sig, fields)) return ErrForbidden();
  // Fields the key vouches for are still checked: framing and the relay's
  // own fields are never set, and an allow list binds signed URLs too.
  if (hasFields) {
    URLFields checked;
    if (FieldsFault f = CheckFields(fields, cfg.URLHeaders.get(), checked); f != FieldsFault::kNone)
      return FieldsRefusal(f);
  }
  return Error();
}

RelayURLWriter::RelayURLWriter(const server::Request& req, const ProxyConfig& cfg)
    : base_(ProxyServerURL(req, cfg.RoutePrefix)) {
  RequestSegments segs = SegmentsOf(req, cfg);
  if (segs.isSigned) signer_ = cfg.Signer;
  expiry_ = segs.expiry;
  fields_ = segs.fields;
}

std::string RelayURLWriter::Write(const net::URL& u, std::string_view fields) const {
  if (signer_) return WriteRelayURL(base_, signer_.get(), expiry_, fields, SignedText(u));
  return WriteRelayURL(base_, nullptr, expiry_, fields, u.String());
}

std::string RelayURLWriter::WriteText(std::string_view s) const {
  if (!signer_) return WriteRelayURL(base_, nullptr, expiry_, fields_, s);
  net::URL u;
  // Text that does not parse is signed as it is; the relay refuses it.
  return WriteRelayURL(base_, signer_.get(), expiry_, fields_, net::Parse(s, u) ? std::string(s) : SignedText(u));
}

URIModifier RelayURIModifier(const server::Request& req, const ProxyConfig& cfg) {
  RelayURLWriter w(req, cfg);
  if (!w.writesSegments()) return MakeURIModifier(req, cfg.RoutePrefix);
  return [w = std::move(w)](const net::URL& u) { return w.Write(u); };
}

std::optional<RelaySigning> RelaySigningOf(const server::Request& req, const ProxyConfig& cfg) {
  RequestSegments segs = SegmentsOf(req, cfg);
  if (!cfg.Signer || !segs.isSigned) return std::nullopt;
  return RelaySigning{ProxyServerURL(req, cfg.RoutePrefix), cfg.Signer, segs.expiry, std::string(segs.fields)};
}

URIStringModifier RelayURIStringModifier(const server::Request& req, const ProxyConfig& cfg) {
  RelayURLWriter w(req, cfg);
  if (!w.writesSegments()) return MakeURIStringModifier(req, cfg.RoutePrefix);
  return [w = std::move(w)](std::string_view s) { return w.WriteText(s); };
}

std::string RelayURL(const server::Request& req, const ProxyConfig& cfg, const net::URL& u) {
  return RelayURLWriter(req, cfg).Write(u);
}

std::string MakeRelayURL(std::string_view base, const URLSigner* signer, std::optional<int64_t> expiry,
                         std::string_view fields, const net::URL& u) {
  if (!signer) expiry.reset();
  return WriteRelayURL(base, signer, expiry, fields, signer ? SignedText(u) : u.String());
}

URLFields RequestFields(const server::Request& req, const ProxyConfig& cfg) {
  URLFields out;
  if (!FieldsEnabled(cfg)) return out;
  RequestSegments segs = SegmentsOf(req, cfg);
  // The request passed its checks at the head: this only decodes.
  if (!segs.fields.empty() && DecodeFields(segs.fields, out) != FieldsFault::kNone) out.clear();
  return out;
}

void AppendSignShape(std::string& shape, const server::Request& req, const ProxyConfig& cfg) {
  if (!FieldsEnabled(cfg)) return;
  RequestSegments segs = SegmentsOf(req, cfg);
  if (cfg.Signer) {
    if (!segs.isSigned) {
      shape += "\nunsigned";
    } else {
      shape += "\ne=";
      if (segs.expiry) shape += std::to_string(*segs.expiry);
    }
  }
  if (!segs.fields.empty()) {
    shape += "\nh=";
    shape += segs.fields;
  }
}

}  // namespace hls::relay
