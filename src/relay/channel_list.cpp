/*
 * Turns a channel list whose lines name request headers into one whose channel URLs carry those
 * headers themselves. A line-by-line pass gathers fields in ChannelFields, one slot per
 * convention, until a channel URL arrives; the URL's own suffix is read, the slots are merged and
 * emptied, and the result is encoded into the written relay URL. Views of the input text are
 * passed around throughout, so that text must outlive the pass. IsChannelListWithFields is a
 * separate scan that decides whether a text is such a list and changes nothing.
 */
#include "relay/channel_list.h"
#include "base/text.h"

namespace hls::relay {

namespace {

constexpr std::string_view kVLCOption = "#EXTVLCOPT:";
constexpr std::string_view kKodiManifest = "#KODIPROP:inputstream.adaptive.manifest_headers=";
constexpr std::string_view kKodiStream = "#KODIPROP:inputstream.adaptive.stream_headers=";

bool StartsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

bool StartsWithFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && net::EqualFold(s.substr(0, p.size()), p);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; a "%" not followed by two hex digits stays. Lists
// write values both escaped and raw ("Mozilla/5.0 (Windows NT 6.1; ...").
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound needs both digits inside s, so a "%" or "%4" at the very end is copied as it is.
    // "%3B" gives 3 * 16 + 11 = 59, a ";". A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view Unquote(std::string_view v) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The line after a BOM and blanks.
std::string_view FirstLine(std::string_view text) {
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  return text::TrimSpace(text.substr(0, text.find('\n')));
}

}  // namespace

// A refused field is dropped silently and the others of the channel still count. Name and value
// are trimmed before the checks, so blanks around them cannot decide the outcome.
void ChannelFields::Put(int rank, std::string_view name, std::string value) {
  name = text::TrimSpace(name);
  std::string_view v = text::TrimSpace(value);
  URLField f{net::CanonicalHeaderKey(name), std::string(v)};
  if (!IsCleanField(f) || NeverSettable(name)) return;
  if (allow_ && !allow_->Allows(name)) return;
  read_[rank] = MergeFields(std::move(read_[rank]), {std::move(f)});
}

// Splits before unescaping, so an escaped "%26" or "%3D" stays part of its name or value. Only the
// first "=" separates: "a=b=c" gives the name "a" and the value "b=c". Pieces without "=" are
// skipped.
void ChannelFields::PutList(int rank, std::string_view list) {
  while (!list.empty()) {
    size_t amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Put(rank, Unescape(pair.substr(0, eq)), Unescape(pair.substr(eq + 1)));
  }
}

// The result is about the line, not the field: it is true even when Put refused what the line
// names, and the caller then drops the line all the same. EXTVLCOPT values are unquoted but,
// unlike the KODIPROP lists, not unescaped.
bool ChannelFields::ReadLine(std::string_view line) {
  line = text::TrimSpace(line);
  if (StartsWith(line, kKodiManifest)) {
    PutList(0, line.substr(kKodiManifest.size()));
    return true;
  }
  if (StartsWith(line, kKodiStream)) {
    PutList(1, line.substr(kKodiStream.size()));
    return true;
  }
  if (!StartsWith(line, kVLCOption)) return false;
  std::string_view opt = line.substr(kVLCOption.size());
  for (auto [key, name] : {std::pair<std::string_view, std::string_view>{"http-user-agent=", "User-Agent"},
                           {"http-referrer=", "Referer"},
                           {"http-referer=", "Referer"}}) {
    if (StartsWithFold(opt, key)) {
      Put(2, name, std::string(Unquote(text::TrimSpace(opt.substr(key.size())))));
      return true;
    }
  }
  return false;  // other VLC options (caching, demuxers) stay in the list
}

std::string_view ChannelFields::ReadSuffix(std::string_view uri) {
  size_t bar = uri.find('|');
  if (bar == std::string_view::npos) return uri;
  PutList(3, uri.substr(bar + 1));
  return text::TrimSpace(uri.substr(0, bar));
}

// Merging from rank 0 upwards lets a higher rank win, so a Referer in the URL suffix replaces one
// from an EXTVLCOPT line. Clearing each slot keeps one channel's fields from reaching the next.
URLFields ChannelFields::Take() {
  URLFields out;
  for (URLFields& r : read_) {
    out = MergeFields(std::move(out), r);
    r.clear();
  }
  return out;
}

bool IsChannelListWithFields(std::string_view text) {
  if (!StartsWith(FirstLine(text), "#EXTM3U")) return false;
  bool conventions = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (StartsWith(line, "#EXT-X-")) return false;
    // The scan goes on after a match, since an "#EXT-X-" line further down still rules the text
    // out.
    if (conventions) continue;
    if (StartsWith(line, kKodiManifest) || StartsWith(line, kKodiStream) ||
        StartsWithFold(line, "#EXTVLCOPT:http-user-agent=") || StartsWithFold(line, "#EXTVLCOPT:http-referrer=") ||
        StartsWithFold(line, "#EXTVLCOPT:http-referer=")) {
      conventions = true;
    } else if (!line.empty() && line.front() != '#' && line.find('|') != std::string_view::npos) {
      conventions = true;
    }
  }
  return conventions;
}

std::pair<std::string, Error> RewriteChannelList(std::string_view text, const net::URL& listURL,
                                                 const RelayURLWriter& writer, const ProxyConfig& cfg) {
  URLFields inherited;
  if (!writer.fields().empty()) (void)DecodeFields(writer.fields(), inherited);
  ChannelFields channel(cfg.URLHeaders.get());
  std::string out;
  out.reserve(text.size() * 2);
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Remembered so that a text without a final newline does not gain one.
    const bool lastLine = nl == std::string_view::npos;
    std::string_view body = text::TrimSpace(first && StartsWith(line, "\xEF\xBB\xBF") ? line.substr(3) : line);
    first = false;
    if (!body.empty() && body.front() == '#') {
      // The relay sends these fields now; a player reading the line would
      // only send them to the relay, which has no use for them.
      if (channel.ReadLine(body)) continue;
    } else if (!body.empty()) {
      std::string_view uri = channel.ReadSuffix(body);
      // ReadSuffix has to run before Take, or the suffix would count for the next channel. Take
      // runs even when the URL is then left as written, which uses up its fields.
      URLFields fields = MergeFields(inherited, channel.Take());
      net::URL u;
      if (!net::ParseURI(listURL, uri, u) && (u.Scheme == "http" || u.Scheme == "https")) {
        size_t at = size_t(body.data() - line.data());
        out.append(line.substr(0, at));  // indentation (and a BOM) as written
        out += writer.Write(u, fields.empty() ? std::string() : EncodeFields(fields));
        out.append(line.substr(at + body.size()));  // a CR of a CRLF list
        if (!lastLine) out.push_back('\n');
        continue;
      }
      // Not a URL the relay fetches (another scheme, text that does not
      // parse): it stays as written.
    }
    out.append(line);
    if (!lastLine) out.push_back('\n');
  }
  return {std::move(out), Error()};
}

}  // namespace hls::relay
