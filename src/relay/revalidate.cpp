/*
 * Decides whether an upstream playlist answer can later be asked for conditionally, and builds the
 * heads that exchange needs. ValidatorsOf reduces a 200's head to what is worth remembering,
 * AddConditions puts that on a later request, ConfirmsRemembered holds the returning 304 against
 * it, and MergeNotModified then makes the player's head. PlaylistShape yields the text that keeps
 * different rewrites of one body apart. The functions keep nothing between calls: what is
 * remembered is passed in by the caller.
 */
#include "relay/revalidate.h"

#include <algorithm>
#include <array>

#include "net/url.h"
#include "relay/resolve.h"
#include "relay/sign.h"
#include "base/text.h"

namespace hls::relay {

namespace {

// An answer meant for one player only, or not to be kept at all.
bool NotShared(const net::Header& h) {
  if (h.Has("Set-Cookie")) return true;
  for (const std::string& v : h.Values("Cache-Control")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::string_view d = text::NextListItem(rest);
      // Cutting at "=" makes a directive with an argument, such as private="X-Id", count like the
      // bare word. Without a "=", find gives npos and the whole item stays.
      d = text::TrimBlank(d.substr(0, d.find('=')));
      if (net::EqualFold(d, "no-store") || net::EqualFold(d, "private")) return true;
    }
  }
  return false;
}

// The single value of key, or empty when there is none or more than one.
std::string_view Single(const net::Header& h, std::string_view key) {
  std::string_view found;
  int n = 0;
  for (const auto& f : h.fields()) {
    if (!net::EqualFold(f.key, key)) continue;
    // A repeated field leaves open which value holds, so it is treated as missing: StrongTag and
    // ParseHTTPDate both refuse the empty text. The view returned points into h and must not
    // outlive it.
    if (++n > 1) return {};
    found = f.value;
  }
  return found;
}

// A weak tag such as W/"a" fails on its first character, and the size test keeps a lone quote from
// serving as both ends.
bool StrongTag(std::string_view t) { return t.size() >= 2 && t.front() == '"' && t.back() == '"'; }

// Fields of a 304 that are not taken over: those describing a body, which a
// 304 has not got, and the type, which the relay sets itself.
bool DescribesBody(std::string_view key) {
  for (std::string_view k : {"Content-Length", "Content-Type", "Content-Encoding", "Content-Range", "Transfer-Encoding"})
    if (key == k) return true;
  return false;
}

// Gives -1 on any character but a digit, signs and blanks included. Overflow is not checked, so
// callers must pass short pieces; the longest here is a four-digit year.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// The parts come in a fixed order, so equal inputs give equal text. AppendSignShape adds the
// expiry and header fields of the request's own relay URL because the rewrite copies them into the
// URLs it writes: two players whose signatures expire at different times need different texts.
std::string PlaylistShape(const server::Request& req, const net::URL& upstream, const ProxyConfig& cfg,
                          std::string_view variables) {
  std::string shape = ProxyServerURL(req, cfg.RoutePrefix);
  shape.push_back('\n');
  shape += upstream.String();
  AppendSignShape(shape, req, cfg);
  // Variables handed down from a master change the rewrite.
  if (!variables.empty()) {
    shape += "\nvars\n";
    shape += variables;
  }
  // The two rewriting modes give different texts for the same body.
  if (cfg.LosslessPlaylists) shape += "\nlossless";
  return shape;
}

bool PlainRequest(const server::Request& req) {
  if (req.method != "GET") return false;
  // A condition of the player's own concerns the copy it holds, and would clash with the fields
  // AddConditions sets.
  for (std::string_view k : {"Range", "If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"})
    if (req.header.Has(k)) return false;
  return true;
}

std::shared_ptr<const PlaylistValidators> ValidatorsOf(const net::Header& upstreamHead, net::Header head) {
  if (NotShared(upstreamHead)) return nullptr;
  PlaylistValidators v;
  if (std::string_view tag = Single(upstreamHead, "ETag"); StrongTag(tag)) v.etag = tag;
  std::string_view lm = Single(upstreamHead, "Last-Modified");
  auto modified = ParseHTTPDate(lm), date = ParseHTTPDate(Single(upstreamHead, "Date"));
  // With a Date of 08:49:37, a Last-Modified of 08:49:36 is accepted and one of 08:49:37 is not; a
  // later one gives a negative difference and fails too. The text is kept as received, so the
  // origin gets its own spelling back.
  if (modified && date && *date - *modified >= std::chrono::seconds(1)) v.lastModified = lm;
  if (v.etag.empty() && v.lastModified.empty()) return nullptr;
  v.head = std::move(head);
  return std::make_shared<const PlaylistValidators>(std::move(v));
}

void AddConditions(const PlaylistValidators& v, net::Header& out) {
  if (!v.etag.empty()) out.Set("If-None-Match", v.etag);
  if (!v.lastModified.empty()) out.Set("If-Modified-Since", v.lastModified);
}

bool ConfirmsRemembered(const PlaylistValidators& v, const net::Header& notModified) {
  for (std::string_view k : {"ETag", "Last-Modified"}) {
    // The comparison is with the stored head, not with etag and lastModified, so a field the 304
    // names but that head lacks counts as a mismatch. A field the 304 leaves out is no objection.
    if (notModified.Has(k) && notModified.Values(k) != v.head.Values(k)) return false;
  }
  return true;
}

net::Header MergeNotModified(const net::Header& remembered, const net::Header& notModified) {
  net::Header out = remembered;
  auto& fs = out.fields();
  const auto& nm = notModified.fields();
  for (size_t i = 0; i < nm.size(); ++i) {
    const std::string& key = nm[i].key;
    if (DescribesBody(key)) continue;
    bool seen = false;
    // Only a key's first occurrence does the work, since it inserts all the values; a second pass
    // would erase what the first had just put in.
    for (size_t j = 0; j < i && !seen; ++j) seen = nm[j].key == key;
    if (seen) continue;
    // Every value of the key is replaced where its first one stood.
    auto first = std::find_if(fs.begin(), fs.end(), [&](const net::Header::Field& f) { return f.key == key; });
    // Kept as an index because erasing invalidates iterators. Remembered fields A, V, B, V and a
    // 304 with two V values give position 1, then A, B after erasing, then A, V, V, B. A key not
    // remembered before goes to the end.
    size_t at = size_t(first - fs.begin());
    std::erase_if(fs, [&](const net::Header::Field& f) { return f.key == key; });
    at = std::min(at, fs.size());
    for (size_t j = i; j < nm.size(); ++j) {
      if (nm[j].key == key) fs.insert(fs.begin() + ptrdiff_t(at++), nm[j]);
    }
  }
  return out;
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed positions read after it exist; empty text ends here
  // as well.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (mon == kMonths.end()) return std::nullopt;
  int day = Digits(s.substr(5, 2)), year = Digits(s.substr(12, 4));
  int hh = Digits(s.substr(17, 2)), mm = Digits(s.substr(20, 2)), ss = Digits(s.substr(23, 2));
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the
  // next day. Day 0 or 31 Feb passes this line and is caught by ymd.ok().
  if (day < 0 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(mon - kMonths.begin() + 1)),
                                  std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

}  // namespace hls::relay
