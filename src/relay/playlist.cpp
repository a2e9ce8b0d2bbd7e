#include "relay/playlist.h"

#include <unordered_set>

#include "m3u8/decode.h"
#include "net/header.h"
#include "net/url.h"
#include "log/stdlog.h"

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

// Most segment URIs are plain relative names ("seg_001.ts", "720p/s.ts?t=1"):
// resolved against the playlist they only extend its directory, so their
// relay URL is one fixed head followed by the escaped name. The head is
// learnt once per playlist from probe names, and the first name it is used
// for is checked against the full resolution; any other URI (escapes, other
// characters, fragments, dot segments, absolute forms) takes the full path.
class PlainNames {
 public:
  PlainNames(const net::URL& base, const URIModifier& modifier) {
    static constexpr std::string_view kProbe = "probe";
    net::URL u;
    if (net::ParseURI(base, kProbe, u) || (u.Scheme != "http" && u.Scheme != "https")) return;
    std::string full = modifier(u);
    if (full.size() < kProbe.size() || std::string_view(full).substr(full.size() - kProbe.size()) != kProbe) return;
    full.resize(full.size() - kProbe.size());
    head_ = std::move(full);
    // Names with a "/" and a query must come out the same way.
    if (net::ParseURI(base, "probe/probe?p=1&q", u) || modifier(u) != head_ + "probe%2Fprobe%3Fp%3D1%26q") return;
    state_ = State::kUnchecked;
  }

  // Rewrites uri when it is a plain name; false leaves it to the full path.
  bool Rewrite(std::string& uri, const net::URL& base, const URIModifier& modifier) {
    if (state_ == State::kOff || !Plain(uri)) return false;
    size_t escaped = 0;  // "/", "?", "=" and "&" grow to three bytes
    for (char c : uri) escaped += (c == '/' || c == '?' || c == '=' || c == '&') ? 2 : 0;
    std::string out;
    out.reserve(head_.size() + uri.size() + escaped);
    out += head_;
    net::AppendQueryEscape(out, uri);
    if (state_ == State::kUnchecked) {
      net::URL u;
      if (net::ParseURI(base, uri, u) || modifier(u) != out) {
        state_ = State::kOff;
        return false;
      }
      state_ = State::kOn;
    }
    uri = std::move(out);
    return true;
  }

 private:
  // Letters, digits, "-._~" and "/" between non-empty segments that are not
  // "." or "..", not starting with "/"; then perhaps a non-empty query of
  // the same characters with "=" and "&".
  static bool Plain(std::string_view s) {
    if (s.empty() || s.front() == '/') return false;
    if (size_t q = s.find('?'); q != std::string_view::npos) {
      if (q + 1 == s.size()) return false;
      for (size_t i = q + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c != '=' && c != '&' && !Unreserved(static_cast<unsigned char>(c))) return false;
      }
      s = s.substr(0, q);
      if (s.empty()) return false;
    }
    size_t segStart = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '/') {
        std::string_view seg = s.substr(segStart, i - segStart);
        if ((seg.empty() && i != s.size()) || seg == "." || seg == "..") return false;
        segStart = i + 1;
        continue;
      }
      if (!Unreserved(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }

  static bool Unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  }

  enum class State { kOff, kUnchecked, kOn };
  State state_ = State::kOff;
  std::string head_;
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
                                    const PlaylistVariables& variables) {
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
    PlainNames plain(playlistURL, modifier);
    for (const auto& seg : media->OrderedSegments()) {
      if (!seg) continue;
      Error err;
      // An empty segment URI resolves to the playlist itself.
      if (!plain.Rewrite(seg->URI, playlistURL, modifier) &&
          RewriteURI(seg->URI, playlistURL, modifier, err) == Rewrite::kFailed) {
        log::StdLog(err.Text());
        continue;
      }
      if (Error e = RewriteShared(seg->Key, playlistURL, modifier, once)) return {{}, e};
      for (const auto& k : seg->OtherKeys)
        if (Error e = RewriteShared(k, playlistURL, modifier, once)) return {{}, e};
      if (Error e = RewriteShared(seg->Map, playlistURL, modifier, once)) return {{}, e};
    }
    // The freshly encoded text is taken over, not copied.
    return {std::move(media->Encode().Raw()), Error()};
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
