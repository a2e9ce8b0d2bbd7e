#include "relay/resolve.h"

#include "net/mime.h"
#include "relay/url_headers.h"
#include "web/errors.h"
#include "base/text.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

bool IEquals(std::string_view a, std::string_view b) { return net::EqualFold(a, b); }


}  // namespace

std::string NormalizeRoutePrefix(std::string p) {
  // Testing the end first leaves p non-empty, so front() is valid: "" becomes "/", and "a" becomes
  // "/a/".
  if (p.empty() || p.back() != '/') p.push_back('/');
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::string RepairURL(std::string_view raw) {
  // "http:/" or "https:/" (any case) followed by a byte other than "/".
  size_t n = 0;
  if (raw.size() >= 6 && IEquals(raw.substr(0, 4), "http")) {
    size_t i = 4;
    if (i < raw.size() && text::LowerASCII(raw[i]) == 's') ++i;
    if (i + 1 < raw.size() && raw[i] == ':' && raw[i + 1] == '/') n = i + 2;
  }
  if (n == 0 || n >= raw.size() || raw[n] == '/') return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 1);
  out.append(raw.substr(0, n));
  out.push_back('/');
  out.append(raw.substr(n));
  return out;
}

Error ResolveUpstream(const server::Request& req, std::string_view rawURL, const ProxyConfig& cfg, net::URL& u) {
  std::string s = RepairURL(rawURL);
  // A relay URL of our own inside the wildcard loses that prefix once. The
  // scheme is the one of the request line, so for an ordinary origin-form
  // request the text starts with "://" and rarely matches.
  std::string own = req.url.Scheme + "://" + req.host + cfg.RoutePrefix;
  if (own.empty() || own.back() != '/') own.push_back('/');
  if (s.size() >= own.size() && s.compare(0, own.size(), own) == 0) s.erase(0, own.size());
  if (Error e = net::Parse(s, u)) return e;
  // Defaults fill only the parts the text left out, and must come before the checks below, which
  // refuse an empty scheme or host.
  if (!cfg.DefaultScheme.empty() && u.Scheme.empty()) u.Scheme = cfg.DefaultScheme;
  if (!cfg.DefaultHost.empty() && u.Host.empty()) u.Host = cfg.DefaultHost;
  if (u.Scheme.empty()) return web::ErrNotFound();
  if (!IEquals(u.Scheme, "http") && !IEquals(u.Scheme, "https")) return web::ErrNotFound();
  // A URL on the host this request was addressed to is refused, since fetching it would lead back
  // to the relay.
  if (u.Host.empty() || u.Host == req.host) return web::ErrNotFound();
  if (u.Path.empty() || u.Path.front() != '/') {
    u.Path.insert(u.Path.begin(), '/');
    // RawPath is the escaped form of Path, so both get the slash to stay in step; an empty one
    // stays empty.
    if (!u.RawPath.empty()) u.RawPath.insert(u.RawPath.begin(), '/');
  }
  return Error();
}

Error ResolveWithFields(const server::Request& req, std::string_view wildcard, const ProxyConfig& cfg, net::URL& out) {
  std::string_view encoded, rest;
  if (!cfg.URLHeaders || !SplitFieldsSegment(wildcard, encoded, rest)) return ResolveUpstream(req, wildcard, cfg, out);
  URLFields fields;
  if (FieldsFault f = CheckFields(encoded, cfg.URLHeaders.get(), fields); f != FieldsFault::kNone)
    return FieldsRefusal(f);
  return ResolveUpstream(req, rest, cfg, out);
}

std::string SiteScheme(const server::Request& req) {
  // A balancer in front names the scheme the player used. Only the first
  // value of a list counts, and only http or https: anything else would be
  // written into every relay URL of the answer, and is ignored.
  std::string_view xf = req.header.Get("X-Forwarded-Proto");
  xf = xf.substr(0, xf.find(','));
  while (!xf.empty() && (xf.front() == ' ' || xf.front() == '\t')) xf.remove_prefix(1);
  while (!xf.empty() && (xf.back() == ' ' || xf.back() == '\t')) xf.remove_suffix(1);
  if (IEquals(xf, "https")) return "https";
  if (IEquals(xf, "http")) return "http";
  if (req.tls) return "https";
  if (!req.url.Scheme.empty()) return req.url.Scheme;
  return "http";
}

std::string ProxyServerURL(const server::Request& req, std::string_view prefix) {
  std::string out = SiteScheme(req);
  out += "://";
  out += req.host;
  out.push_back('/');
  if (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  out.append(prefix);
  // An empty prefix or "/" adds nothing after the host's slash, so the result still ends in
  // exactly one.
  if (out.back() != '/') out.push_back('/');
  return out;
}

URIModifier MakeURIModifier(const server::Request& req, std::string_view prefix) {
  // The base is computed once and captured by value, so the modifier holds no reference to req.
  // PlainNames relies on the result being this fixed base followed by the escaped URL.
  return [base = ProxyServerURL(req, prefix)](const net::URL& u) {
    std::string out = base;
    net::AppendQueryEscape(out, u.String());
    return out;
  };
}

URIStringModifier MakeURIStringModifier(const server::Request& req, std::string_view prefix) {
  return [base = ProxyServerURL(req, prefix)](std::string_view u) {
    std::string out = base;
    net::AppendQueryEscape(out, u);
    return out;
  };
}

// The whole string is compared, ignoring case, so parameters such as "; charset=utf-8" must be
// removed beforehand.
bool DetectContentTypeIsM3U8(std::string_view t) {
  return IEquals(t, "application/vnd.apple.mpegurl") || IEquals(t, "application/x-mpegurl") ||
         IEquals(t, "audio/x-mpegurl");
}

bool DetectContentTypeIsSRT(std::string_view t) { return IEquals(t, "application/x-subrip"); }

std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') {
      std::string e(path.substr(i));
      text::LowerInPlace(e);
      return e;
    }
  }
  return {};
}

void RegisterMIME() {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".ts", "video/mp2t"},          {".m3u8", "application/x-mpegURL"}, {".mpd", "application/dash+xml"},
      {".m4v", "video/mp4"},          {".m4s", "video/mp4"},              {".m4a", "audio/mp4"},
  };
  for (const auto& [ext, type] : kTypes) (void)net::AddExtensionType(ext, type);  // a failure is ignored
}

}  // namespace hls::relay
