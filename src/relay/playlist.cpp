#include "relay/playlist.h"

#include <cstring>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "m3u8/decode.h"
#include "net/header.h"
#include "net/url.h"
#include "log/stdlog.h"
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

// Letters, digits and "-._~", one lookup per byte.
struct UnreservedTable {
  bool is[256]{};
  constexpr UnreservedTable() {
    for (int c = 0; c < 256; ++c)
      is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
  }
};
constexpr UnreservedTable kUnreserved{};

// The bytes a plain name holds that its escape writes as "%XX".
struct SpecialTable {
  bool is[256]{};
  constexpr SpecialTable() { is['/'] = is['?'] = is['='] = is['&'] = true; }
};
constexpr SpecialTable kSpecial{};

// Most segment URIs are plain relative names ("seg_001.ts", "720p/s.ts?t=1"):
// resolved against the playlist they only extend its directory, so their
// relay URL is one fixed head followed by the escaped name. The head is
// learnt once per playlist from probe names, and the first name it is used
// for is checked against the full resolution; any other URI (escapes, other
// characters, fragments, dot segments, absolute forms) takes the full path.
//
// A name taken stays as it is in its segment: the encoder asks Write for
// every segment URI, and the relay URL of a taken name is written straight
// into the playlist text, with no string of its own.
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
    std::string want;
    if (!Append(want, kAll) || net::ParseURI(base, kAll, u) || modifier(u) != want) return;
    state_ = State::kUnchecked;
  }

  void Expect(size_t segments) {
    if (state_ != State::kOff) taken_.reserve(segments);
  }

  // True when seg's URI is a plain name this head serves: Write writes its
  // relay URL. False leaves the URI to the full path.
  bool Take(const m3u8::MediaSegment& seg) {
    const std::string& uri = seg.URI;
    Marks marks;
    if (state_ == State::kOff || !Plain(uri, marks)) return false;
    size_t escaped = uri.size() + 2 * marks.count;
    if (state_ == State::kUnchecked) {
      std::string out;
      net::URL u;
      if (!Append(out, uri) || net::ParseURI(base_, uri, u) || modifier_(u) != out) {
        state_ = State::kOff;
        return false;
      }
      state_ = State::kOn;
    }
    taken_.push_back({&seg, escaped, marks});
    room_ += HeadSize() + escaped - uri.size();
    return true;
  }

  bool Any() const { return !taken_.empty(); }
  // What the names taken add to the text.
  size_t Room() const { return room_; }

  // Writes seg's URI: the relay URL of a name taken, the URI held otherwise.
  // Segments come in the order they were offered to Take.
  void Write(std::string& out, const m3u8::MediaSegment& seg) {
    if (next_ == taken_.size() || taken_[next_].seg != &seg) {
      out += seg.URI;
      return;
    }
    const Taken& t = taken_[next_++];
    if (!Emit(out, seg.URI, t.escaped, &t.marks)) {
      // The signer failed on this one: the full path says what it gives.
      net::URL u;
      if (!net::ParseURI(base_, seg.URI, u)) out += modifier_(u);
    }
  }

 private:
  // Letters, digits, "-._~" and "/" between non-empty segments that are not
  // "." or "..", not starting with "/"; then perhaps a non-empty query of
  // the same characters with "=" and "&".
  // Where a name holds "/", "?", "=" or "&": the first few positions (in
  // short names), so that writing the escape needs no second scan.
  struct Marks {
    static constexpr size_t kMax = 12;
    uint32_t count = 0;
    bool lost = false;  // a position past 255 or past kMax was not kept
    uint8_t at[kMax];
    void Add(size_t i) {
      if (count < kMax && i < 256) {
        at[count] = static_cast<uint8_t>(i);
      } else {
        lost = true;
      }
      ++count;
    }
    bool Complete() const { return !lost; }
  };

  // marks gets the "/", "?", "=" and "&" the name holds.
  static bool Plain(std::string_view s, Marks& marks) {
    const size_t n = s.size();
    if (n == 0 || s.front() == '/' || s.front() == '?') return false;
    size_t segStart = 0;
    bool query = false;
    // Only the bytes that are not letters, digits or "-._~" need a look.
    bool ok = ForEachOther(s, [&](size_t i) {
      char c = s[i];
      if (query) {
        if (c != '=' && c != '&') return false;
      } else if (c == '/' || c == '?') {
        if (!Segment(std::string_view(s.data() + segStart, i - segStart), c == '?')) return false;
        if (c == '?') {
          if (i + 1 == n) return false;
          query = true;
        }
        segStart = i + 1;
      } else {
        return false;
      }
      marks.Add(i);
      return true;
    });
    return ok && (query || Segment(std::string_view(s.data() + segStart, n - segStart), true));
  }

  // Calls f(i) for each byte of s, in order, that is not a letter, a digit
  // or one of "-._~", while f returns true; false when f stopped it. The
  // vector unit classifies sixteen bytes at a time where it is there.
  template <class F>
  static bool ForEachOther(std::string_view s, F&& f) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    // A byte c is in the range [lo, lo + len) when c - lo, taken modulo 256,
    // is below len: adding 128 - lo moves the range to the bottom of the
    // signed bytes, where one signed compare tells it.
    auto shift = [](int lo) { return _mm_set1_epi8(static_cast<char>(128 - lo)); };
    auto below = [](int len) { return _mm_set1_epi8(static_cast<char>(-128 + len)); };
    const __m128i letterShift = shift('a'), letterEnd = below(26);
    const __m128i digitShift = shift('0'), digitEnd = below(10);
    const __m128i dashShift = shift('-'), dashEnd = below(2);  // "-" and "."
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i under = _mm_set1_epi8('_'), tilde = _mm_set1_epi8('~');
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i folded = _mm_or_si128(v, caseBit);
      __m128i ok = _mm_cmplt_epi8(_mm_add_epi8(folded, letterShift), letterEnd);
      ok = _mm_or_si128(ok, _mm_cmplt_epi8(_mm_add_epi8(v, digitShift), digitEnd));
      ok = _mm_or_si128(ok, _mm_cmplt_epi8(_mm_add_epi8(v, dashShift), dashEnd));
      ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, under), _mm_cmpeq_epi8(v, tilde)));
      for (unsigned other = ~unsigned(_mm_movemask_epi8(ok)) & 0xFFFFu; other != 0; other &= other - 1)
        if (!f(i + size_t(__builtin_ctz(other)))) return false;
    }
#endif
    for (; i < n; ++i)
      if (!kUnreserved.is[static_cast<unsigned char>(p[i])] && !f(i)) return false;
    return true;
  }

  // The escaped form of a plain name at d: runs of unreserved bytes copied
  // whole, the four others as "%XX".
  static char* WriteName(char* d, std::string_view s) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (!kSpecial.is[static_cast<unsigned char>(c)]) continue;
      std::memcpy(d, s.data() + from, i - from);
      d += i - from;
      d[0] = '%';
      d[1] = kHex[static_cast<unsigned char>(c) >> 4];
      d[2] = kHex[static_cast<unsigned char>(c) & 15];
      d += 3;
      from = i + 1;
    }
    std::memcpy(d, s.data() + from, s.size() - from);
    return d + (s.size() - from);
  }

  // WriteName with the positions already known.
  static void WriteMarked(char* d, std::string_view s, const Marks& m) {
    size_t from = 0;
    for (uint32_t k = 0; k < m.count; ++k) {
      size_t i = m.at[k];
      std::memcpy(d, s.data() + from, i - from);
      d += i - from;
      unsigned char c = static_cast<unsigned char>(s[i]);
      d[0] = '%';
      d[1] = kHex[c >> 4];
      d[2] = kHex[c & 15];
      d += 3;
      from = i + 1;
    }
    std::memcpy(d, s.data() + from, s.size() - from);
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

  size_t HeadSize() const { return head_.size() + (signer_ ? URLSigner::kSigChars : 0) + tail_.size(); }

  // Appends the relay URL of the plain name s (escaped bytes long once
  // escaped); false when it could not be signed (out is then as it was).
  bool Emit(std::string& out, std::string_view s, size_t escaped, const Marks* marks) {
    size_t pos = out.size();
    out.resize(pos + HeadSize() + escaped);
    char* d = out.data() + pos;
    std::memcpy(d, head_.data(), head_.size());
    d += head_.size();
    if (signer_) {
      if (!batch_->SignInto(s, expiry_, fields_, d)) {
        out.resize(pos);
        return false;
      }
      d += URLSigner::kSigChars;
      std::memcpy(d, tail_.data(), tail_.size());
      d += tail_.size();
    }
    if (marks && marks->Complete()) {
      WriteMarked(d, s, *marks);
    } else {
      WriteName(d, s);
    }
    return true;
  }

  bool Append(std::string& out, std::string_view s) {
    size_t specials = 0;
    for (char c : s) specials += kSpecial.is[static_cast<unsigned char>(c)] ? 1 : 0;
    return Emit(out, s, s.size() + 2 * specials, nullptr);
  }

  static constexpr char kHex[] = "0123456789ABCDEF";

  // A path segment: not "." or "..", and empty only at the end.
  static bool Segment(std::string_view seg, bool last) {
    if (seg.empty()) return last;
    return seg.size() > 2 || seg[0] != '.' || (seg.size() == 2 && seg[1] != '.');
  }

  struct Taken {
    const m3u8::MediaSegment* seg;
    size_t escaped;  // the name's length once escaped
    Marks marks;
  };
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
  std::vector<Taken> taken_;
  size_t next_ = 0;
  size_t room_ = 0;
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
    plain.Expect(media->Count());
    Error failed;
    media->ForEachSegment([&](m3u8::MediaSegment& seg) {
      if (failed) return;
      Error err;
      // An empty segment URI resolves to the playlist itself.
      if (!plain.Take(seg) &&
          RewriteURI(seg.URI, playlistURL, modifier, err) == Rewrite::kFailed) {
        log::StdLog(err.Text());
        return;
      }
      if (Error e = RewriteShared(seg.Key, playlistURL, modifier, once)) {
        failed = e;
        return;
      }
      for (const auto& k : seg.OtherKeys) {
        if (Error e = RewriteShared(k, playlistURL, modifier, once)) {
          failed = e;
          return;
        }
      }
      if (Error e = RewriteShared(seg.Map, playlistURL, modifier, once)) failed = e;
    });
    if (failed) return {{}, failed};
    // The freshly encoded text is taken over, not copied.
    if (!plain.Any()) return {std::move(media->Encode().Raw()), Error()};
    m3u8::Buffer& text = media->EncodeWith(
        [&plain](std::string& out, const m3u8::MediaSegment& seg) { plain.Write(out, seg); }, plain.Room());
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
