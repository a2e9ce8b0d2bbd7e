#include "relay/sign.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "relay/sign_cache.h"
#include "web/errors.h"

namespace hls::relay {

namespace {

constexpr size_t kMacBytes = 32;
constexpr size_t kMaxKeyFileBytes = 4096;
// The largest accepted value is 999999999999999999, below the int64_t limit of about 9.22e18, so
// SplitSigned needs no overflow check.
constexpr size_t kMaxExpiryDigits = 18;  // stays inside int64_t

// The refusals of ResolveSigned share this one error, so the answer does not tell which check
// failed.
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
  // Remembers where the escaped text starts, so that a "+" already in out is not touched.
  size_t from = out.size();
  net::AppendQueryEscape(out, text);
  if (text.find(' ') == std::string_view::npos) return;
  std::string tail = out.substr(from);
  out.resize(from);
  // "a b+c" arrives here as "a+b%2Bc" and leaves as "a%20b%2Bc".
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

// HMAC-SHA256 (RFC 2104) on SHA-256's own block function: the states after
// the key's inner and outer pads are computed once, and each MAC starts from
// copies of them. Through EVP_MAC a MAC costs about 1.7 times as much (its
// re-initialisation and the provider's dispatch on every call).
//
// SHA-256's low-level calls are marked deprecated in OpenSSL 3; they stay
// the cheapest way to resume a hash from a saved state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct URLSigner::State {
  SHA256_CTX inner;  // after the block key ^ 0x36...
  SHA256_CTX outer;  // after the block key ^ 0x5c...
  bool ok = false;
  uint64_t id = 0;  // never given to another signer in the process
};

namespace {
std::atomic<uint64_t> lastSignerId{0};
}  // namespace

URLSigner::URLSigner(std::string_view key) : st_(std::make_unique<State>()) {
  st_->id = lastSignerId.fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr size_t kBlock = 64;
  unsigned char block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x36;
  bool ok = SHA256_Init(&st_->inner) == 1 && SHA256_Update(&st_->inner, pad, kBlock) == 1;
  for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x5c;
  ok = ok && SHA256_Init(&st_->outer) == 1 && SHA256_Update(&st_->outer, pad, kBlock) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  st_->ok = ok;  // false: signs nothing, verifies nothing
}

URLSigner::~URLSigner() { OPENSSL_cleanse(st_.get(), sizeof(State)); }

bool URLSigner::ok() const { return st_->ok; }

std::string URLSigner::Sign(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields) const {
  std::string out(kSigChars, '\0');
  if (!SignInto(upstream, expiry, fields, out.data())) return {};
  return out;
}

namespace {

void Update(SHA256_CTX& c, std::string_view s) { SHA256_Update(&c, s.data(), s.size()); }

// The MAC of what c (the inner state, after the key and a prefix) has taken,
// followed by rest, the expiry and the fields, written at out in base64url.
void FinishMac(SHA256_CTX c, const SHA256_CTX& outer, std::string_view rest, std::optional<int64_t> expiry,
               std::string_view fields, char* out) {
  Update(c, rest);
  if (expiry) {
    char tail[24];
    tail[0] = '\n';
    char* end = std::to_chars(tail + 1, tail + sizeof tail, *expiry).ptr;  // 20 digits and a sign fit
    Update(c, std::string_view(tail, size_t(end - tail)));
  }
  if (!fields.empty()) {
    Update(c, "\nh=");
    Update(c, fields);
  }
  unsigned char mac[kMacBytes];
  SHA256_Final(mac, &c);
  c = outer;
  SHA256_Update(&c, mac, kMacBytes);
  SHA256_Final(mac, &c);
  text::WriteBase64URL(out, mac, kMacBytes);
}

}  // namespace

bool URLSigner::SignInto(std::string_view upstream, std::optional<int64_t> expiry, std::string_view fields,
                         char* out) const {
  if (!st_->ok) return false;
  FinishMac(st_->inner, st_->outer, upstream, expiry, fields, out);
  return true;
}

static_assert(SignatureCache::kSigChars == URLSigner::kSigChars);

struct URLSigner::Batch::Prefixed {
  SHA256_CTX inner;
  uint64_t tag = 0;  // of the signer and the prefix in the thread's SignatureCache; 0: none
  bool dry = false;  // the last batches under tag found (almost) nothing
  size_t asked = 0, found = 0;  // of the table
};

URLSigner::Batch::Batch(const URLSigner& signer, std::string_view prefix)
    : signer_(signer), st_(std::make_unique<Prefixed>()) {
  st_->inner = signer.st_->inner;
  Update(st_->inner, prefix);
  if (signer.st_->ok) {
    SignatureCache& cache = SignatureCache::Mine();
    st_->tag = cache.Tag(signer.st_->id, prefix);
    st_->dry = st_->tag != 0 && cache.Dry(st_->tag);
  }
}

size_t URLSigner::Batch::found() const { return st_->found; }

URLSigner::Batch::~Batch() {
  if (st_->tag != 0) SignatureCache::Mine().Record(st_->tag, st_->asked, st_->found);
}

bool URLSigner::Batch::SignInto(std::string_view rest, std::optional<int64_t> expiry, std::string_view fields,
                                char* out) const {
  if (!signer_.st_->ok) return false;
  const SignatureCache::Key k{st_->tag, rest, expiry, fields};
  if (!SignatureCache::Fits(k) || (st_->dry && !SignatureCache::Sampled(rest))) {
    FinishMac(st_->inner, signer_.st_->outer, rest, expiry, fields, out);
    return true;
  }
  ++st_->asked;
  // The tag is unique in the process, so the table of whichever thread
  // this runs on can hold it.
  SignatureCache& cache = SignatureCache::Mine();
  if (cache.Find(k, out)) {
    ++st_->found;
    return true;
  }
  FinishMac(st_->inner, signer_.st_->outer, rest, expiry, fields, out);
  cache.Put(k, out);
  return true;
}
#pragma GCC diagnostic pop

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
  // One byte more than allowed, so a file that is too long shows up as n above the limit without
  // reading the rest.
  char buf[kMaxKeyFileBytes + 1];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool failed = std::ferror(f) != 0;
  // Saved at once, as fclose may overwrite errno before the message is built.
  int readErrno = errno;
  std::fclose(f);
  Error err;
  if (failed) {
    err = Error("cannot read the signing key file " + path + ": " + std::strerror(readErrno));
  } else if (n > kMaxKeyFileBytes) {
    err = Error("the signing key file " + path + " holds more than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  } else {
    // White space is cut from both ends only, so a final line break in the file does not become
    // part of the key; bytes inside it are kept.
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
  // Reached by every path that has read from the file, so the key does not stay behind on the
  // stack.
  OPENSSL_cleanse(buf, sizeof buf);
  return err;
}

Error LoadSigner(const std::string& path, std::shared_ptr<const URLSigner>& out) {
  std::string key;
  if (Error e = LoadSignKey(path, key)) return e;
  auto signer = std::make_shared<const URLSigner>(key);
  // The signer has been keyed by now, so this copy of the key can be wiped whether or not that
  // worked.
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
