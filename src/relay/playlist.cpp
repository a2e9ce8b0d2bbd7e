#include "relay/playlist.h"

#include <cstring>
#include <unordered_set>

#include "m3u8/decode.h"
#include "net/header.h"
#include "net/url.h"
#include "log/stdlog.h"
#include "relay/plain_name.h"
#include "relay/sign.h"

namespace hls::relay {

namespace {

// Outcome of rewriting one URI field.
enum class Rewrite { kDone, kKept, kFailed };

// Resolves uri against the playlist and replaces it by its relay URL. A URI
// whose resolved scheme is not http or https (FairPlay "skd://" keys,
// "data:" URIs) is left as written: the relay would refuse it, and the
// player needs it unchanged.
Rewrite RewriteURI(std::string& uri, const net::URL& base, const URIModifier& modifier, Error& err) {
  if (net::HasScheme(uri)) {
    // Another scheme is kept even when the rest would not parse as a URL
    // ("skd://{$id}" templates, data: URIs).
    size_t colon = uri.find(':');
    std::string_view scheme(uri.data(), colon);
    if (!net::EqualFold(scheme, "http") && !net::EqualFold(scheme, "https")) return Rewrite::kKept;
  }
  net::URL u;
  err = net::ParseURI(base, uri, u);
  if (err) return Rewrite::kFailed;
  if (u.Scheme != "http" && u.Scheme != "https") return Rewrite::kKept;
  uri = modifier(u);
  return Rewrite::kDone;
}

// Whether RewriteURI would rewrite uri or keep it; false, with err, when it
// would fail.
bool Resolves(const std::string& uri, const net::URL& base, Error& err) {
  if (net::HasScheme(uri)) {
    std::string_view scheme(uri.data(), uri.find(':'));
    if (!net::EqualFold(scheme, "http") && !net::EqualFold(scheme, "https")) return true;
  }
  net::URL u;
  err = net::ParseURI(base, uri, u);
  return !err;
}

// Most segment URIs are plain relative names ("seg_001.ts", "720p/s.ts?t=1"):
// resolved against the playlist they only extend its directory, so their
// relay URL is one fixed head followed by the escaped name. The head is
// learnt once per playlist from probe names, and the first name it is used
// for is checked against the full resolution; any other URI (escapes, other
// characters, fragments, dot segments, absolute forms) takes the full path.
//
// The encoder asks Write for every segment URI: a plain name is told and
// escaped in the same pass, straight into the playlist text; any other URI
// is resolved there. Segment records keep their URIs as decoded.
class PlainNames {
 public:
  // With signing the relay URLs are signed: the head is then the relay base
  // and "s=", the signature of the upstream directory's text followed by the
  // name, and the rest of the head (expiry, header fields, "/", the escaped
  // directory).
  PlainNames(const net::URL& base, const URIModifier& modifier, const RelaySigning* signing)
      : base_(base), modifier_(modifier) {
    static constexpr std::string_view kProbe = "probe";
    net::URL u;
    if (net::ParseURI(base, kProbe, u) || (u.Scheme != "http" && u.Scheme != "https")) return;
    std::string full = modifier(u);
    if (full.size() < kProbe.size() || std::string_view(full).substr(full.size() - kProbe.size()) != kProbe) return;
    full.resize(full.size() - kProbe.size());
    if (!signing) {
      head_ = std::move(full);
    } else if (!LearnSigned(full, u, *signing)) {
      return;
    }
    // Every byte a plain name may hold must come out as Write writes it:
    // "/", "?", "=" and "&" escaped, the rest as they are.
    static constexpr std::string_view kAll =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/0123456789-._~?p=1&q";
    state_ = State::kUnchecked;
    std::string want;
    if (!Emit(want, kAll) || net::ParseURI(base, kAll, u) || modifier(u) != want) state_ = State::kOff;
  }

  // False when no name can take the shortcut: the URIs are then resolved
  // before encoding, and Write is not needed.
  bool On() const { return state_ != State::kOff; }
  // What a name's relay URL adds to it at least (the head).
  size_t HeadSize() const { return head_.size() + (signer_ ? URLSigner::kSigChars : 0) + tail_.size(); }

  // Writes the relay URL of seg's URI.
  void Write(std::string& out, const m3u8::MediaSegment& seg) {
    const std::string& uri = seg.URI;
    const size_t at = out.size();
    if (state_ == State::kOff || !Emit(out, uri)) {
      WriteResolved(out, uri);
      return;
    }
    if (state_ == State::kUnchecked) {
      // The first name taken: its relay URL must be the full resolution's.
      net::URL u;
      if (net::ParseURI(base_, uri, u) || modifier_(u) != std::string_view(out).substr(at)) {
        out.resize(at);
        state_ = State::kOff;
        WriteResolved(out, uri);
        return;
      }
      state_ = State::kOn;
    }
  }

 private:
  // The full path: uri resolved against the playlist and written as its
  // relay URL, or as it is (another scheme, or one that does not resolve).
  void WriteResolved(std::string& out, const std::string& uri) {
    scratch_ = uri;
    Error err;
    if (RewriteURI(scratch_, base_, modifier_, err) == Rewrite::kFailed) log::StdLog(err.Text());
    out += scratch_;
  }

  // Learns the signed head from full, the relay URL of the probe without
  // "probe", and probe, the probe resolved.
  bool LearnSigned(std::string_view full, const net::URL& probe, const RelaySigning& signing) {
    const std::string& b = signing.base;
    const size_t sigAt = b.size() + 2;
    if (!signing.signer || full.size() < sigAt + URLSigner::kSigChars || full.substr(0, b.size()) != b ||
        full.substr(b.size(), 2) != "s=")
      return false;
    std::string text = SignedText(probe);
    if (text.size() < 5 || std::string_view(text).substr(text.size() - 5) != "probe") return false;
    text.resize(text.size() - 5);
    head_.assign(full.substr(0, sigAt));
    tail_.assign(full.substr(sigAt + URLSigner::kSigChars));
    signer_ = signing.signer.get();
    batch_.emplace(*signer_, text);
    expiry_ = signing.expiry;
    fields_ = signing.fields;
    return true;
  }

  // Appends the relay URL of s when s is a plain name that could be signed
  // where signing is on; false otherwise (out is then as it was).
  bool Emit(std::string& out, std::string_view s) {
    const size_t pos = out.size();
    const size_t head = HeadSize();
    const size_t most = head + PlainNameRoom(s.size());
    if (out.capacity() - pos < most) out.reserve(std::max(pos + most, 2 * out.capacity()));
    out.resize(pos + most);
    char* d = out.data() + pos;
    std::memcpy(d, head_.data(), head_.size());
    char* sig = d + head_.size();
    if (signer_) std::memcpy(sig + URLSigner::kSigChars, tail_.data(), tail_.size());
    char* end = EscapePlainName(d + head, s);
    if (!end || (signer_ && !batch_->SignInto(s, expiry_, fields_, sig))) {
      out.resize(pos);
      return false;
    }
    out.resize(size_t(end - out.data()));
    return true;
  }

  enum class State { kOff, kUnchecked, kOn };
  const net::URL& base_;
  const URIModifier& modifier_;
  State state_ = State::kOff;
  std::string head_;  // all of it, or with a signer what comes before the signature
  // With a signer: what comes after the signature, and the expiry; the
  // batch signs the upstream directory's text followed by a name.
  const URLSigner* signer_ = nullptr;
  std::string tail_;
  std::optional<int64_t> expiry_;
  std::string fields_;  // encoded header fields the signature covers
  std::optional<URLSigner::Batch> batch_;
  std::string scratch_;  // a URI on the full path
};

// Keys and maps are shared records: each is rewritten once, however many
// segments point at it.
class Once {
 public:
  bool First(const void* p) { return seen_.insert(p).second; }

 private:
  std::unordered_set<const void*> seen_;
};

template <class T>
Error RewriteShared(const std::shared_ptr<T>& rec, const net::URL& base, const URIModifier& modifier, Once& once) {
  if (!rec || rec->URI.empty() || !once.First(rec.get())) return Error();
  Error err;
  if (RewriteURI(rec->URI, base, modifier, err) == Rewrite::kFailed) return err;
  return Error();
}

// A live playlist goes out as a window of its newest segments. The codec
// writes the window from its oldest held segment, which would hand players
// segments that are already behind the live edge (and never the new ones),
// so the oldest are dropped first. What a dropped segment set for those
// after it (key, map) moves to the first one kept, and dropped
// discontinuities advance the discontinuity sequence.
void KeepNewestWindow(m3u8::MediaPlaylist& p) {
  uint32_t win = p.WinSize();
  if (win == 0 || p.Count() <= win) return;
  std::vector<std::shared_ptr<m3u8::MediaSegment>> segs = p.OrderedSegments();
  size_t drop = segs.size() - win;
  std::shared_ptr<m3u8::Key> key;
  std::vector<std::shared_ptr<m3u8::Key>> otherKeys;
  std::shared_ptr<m3u8::Map> map;
  for (size_t i = 0; i < drop; ++i) {
    if (segs[i]->Key) {
      key = segs[i]->Key;
      otherKeys = segs[i]->OtherKeys;
    }
    if (segs[i]->Map) map = segs[i]->Map;
    if (segs[i]->Discontinuity) ++p.DiscontinuitySeq;
    (void)p.Remove();
  }
  m3u8::MediaSegment& first = *segs[drop];
  if (!first.Key && key) {
    first.Key = key;
    first.OtherKeys = std::move(otherKeys);
  }
  if (!first.Map && map) first.Map = map;
}

// Each pair of a raw query whose name is exactly name: its decoded value.
bool FindQueryParam(std::string_view rawQuery, std::string_view name, std::string& value) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    value = eq == std::string_view::npos ? std::string() : net::QueryGet(pair, name);
    return true;
  }
  return false;
}

// "a=1&b=2" (values form-encoded) as variables; names are plain.
m3u8::AttrMap DecodeVariables(std::string_view list) {
  m3u8::AttrMap out;
  while (!list.empty()) {
    size_t amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    out.Set(pair.substr(0, eq), net::QueryGet(pair, pair.substr(0, eq)));
  }
  return out;
}

// The query option that carries variables: "vars=" and the list escaped
// as one query component.
std::string VariablesOption(const m3u8::AttrMap& vars) {
  std::string list;
  for (const auto& [name, value] : vars) {
    if (!list.empty()) list += '&';
    list += name;
    list += '=';
    net::AppendQueryEscape(list, value);
  }
  std::string out(kVariablesOption);
  out += '=';
  net::AppendQueryEscape(out, list);
  return out;
}

}  // namespace

void fixAlternativesURI(const net::URL& playlistURL, const URIModifier& modifier,
                        std::vector<std::shared_ptr<m3u8::Alternative>>& alternatives) {
  for (auto& alt : alternatives) {
    if (!alt || alt->URI.empty()) continue;
    Error err;
    if (RewriteURI(alt->URI, playlistURL, modifier, err) == Rewrite::kFailed) log::StdLog(err.Text());
  }
}

std::pair<std::string, Error> Parse(std::string_view text, const net::URL& playlistURL, const URIModifier& modifier,
                                    const PlaylistVariables& variables, const RelaySigning* signing) {
  m3u8::AttrMap imported = DecodeVariables(variables.imported);
  m3u8::VariableSource source;
  source.imported = &imported;
  source.queryParam = [&playlistURL](std::string_view name, std::string& value) {
    return FindQueryParam(playlistURL.RawQuery, name, value);
  };
  m3u8::DecodeResult dr = m3u8::DecodeWith(text, false, source);
  if (dr.err) return {{}, Error::Wrap("Decode m3u8 content from real server error", dr.err)};
  if (auto media = dr.Media()) {
    KeepNewestWindow(*media);
    Once once;
    if (Error e = RewriteShared(media->Key, playlistURL, modifier, once)) return {{}, e};
    if (Error e = RewriteShared(media->Map, playlistURL, modifier, once)) return {{}, e};
    PlainNames plain(playlistURL, modifier, signing);
    Error failed;
    const m3u8::MediaSegment* failedAt = nullptr;
    media->ForEachSegment([&](m3u8::MediaSegment& seg) {
      if (failed) return;
      Error err;
      // An empty segment URI resolves to the playlist itself. With plain
      // names on, the encoder writes every segment URI (and logs those that
      // do not resolve); a segment whose URI does not resolve keeps its key
      // and map as they are.
      if (!plain.On()) {
        if (RewriteURI(seg.URI, playlistURL, modifier, err) == Rewrite::kFailed) {
          log::StdLog(err.Text());
          return;
        }
      } else if (!seg.Key && seg.OtherKeys.empty() && !seg.Map) {
        return;
      } else if (!Resolves(seg.URI, playlistURL, err)) {
        return;
      }
      auto fail = [&](Error e) {
        failed = std::move(e);
        failedAt = &seg;
      };
      if (Error e = RewriteShared(seg.Key, playlistURL, modifier, once)) return fail(e);
      for (const auto& k : seg.OtherKeys)
        if (Error e = RewriteShared(k, playlistURL, modifier, once)) return fail(e);
      if (Error e = RewriteShared(seg.Map, playlistURL, modifier, once)) fail(e);
    });
    if (failed) {
      // Nothing is encoded: the segment URIs up to the failed one that do
      // not resolve are logged here.
      if (plain.On()) {
        bool past = false;
        media->ForEachSegment([&](m3u8::MediaSegment& seg) {
          Error err;
          if (!past && !Resolves(seg.URI, playlistURL, err)) log::StdLog(err.Text());
          past = past || &seg == failedAt;
        });
      }
      return {{}, failed};
    }
    // The freshly encoded text is taken over, not copied.
    if (!plain.On()) return {std::move(media->Encode().Raw()), Error()};
    m3u8::Buffer& text = media->EncodeWith(
        [&plain](std::string& out, const m3u8::MediaSegment& seg) { plain.Write(out, seg); },
        size_t(media->Count()) * plain.HeadSize());
    return {std::move(text.Raw()), Error()};
  }
  if (auto master = dr.Master()) {
    // Children that import this playlist's variables get them with their
    // relay URLs.
    URIModifier childModifier = modifier;
    if (variables.carry && !dr.variables.empty()) {
      childModifier = [&modifier, option = VariablesOption(dr.variables)](const net::URL& u) {
        std::string out = modifier(u);
        out += out.find('?') == std::string::npos ? '?' : '&';
        out += option;
        return out;
      };
    }
    std::unordered_set<const void*> done;
    for (auto& v : master->Variants) {
      if (!v) continue;
      Error err;
      if (RewriteURI(v->URI, playlistURL, childModifier, err) == Rewrite::kFailed) {
        log::StdLog(err.Text());
        continue;
      }
      // Renditions may be shared between variants: rewrite each once.
      std::vector<std::shared_ptr<m3u8::Alternative>> fresh;
      for (auto& a : v->Alternatives)
        if (a && done.insert(a.get()).second) fresh.push_back(a);
      fixAlternativesURI(playlistURL, childModifier, fresh);
    }
    return {std::move(master->Encode().Raw()), Error()};
  }
  return {{}, Error::Wrap("Decode m3u8 content from real server error", Error("unknown playlist type"))};
}

}  // namespace hls::relay
