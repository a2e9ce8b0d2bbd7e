// Differential fuzz target: net::URL against Boost.URL (compiled header-only
// into this target alone). The same text goes to both parsers; the target
// compares what each accepts, the components both see (scheme, userinfo,
// host, port, path, query, fragment), the serialisation, reference
// resolution and the form escape.
//
// Input: one URL text, or two split by a NUL byte (base, then reference).
// The first text is also resolved as a reference against a fixed playlist URL.
//
// Where the two disagree for a known reason (a leniency the relay needs, or
// a Boost.URL 1.81 departure from RFC 3986), the difference is counted under
// its class; the first example of each class is printed and all counts are
// printed at exit. Any other difference aborts with both results.
#define BOOST_URL_NO_LIB
// Boost.URL 1.81 trips its own assertion on a scheme followed by a byte it
// refuses ("a: ", "http:{"): its path bookkeeping runs before the error is
// returned. The parse result is still the error, so the assertion is off.
#define BOOST_DISABLE_ASSERTS
#include <boost/url/src.hpp>
#include <boost/url.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "net/url.h"

namespace urls = boost::urls;
using hls::net::URL;

namespace {

std::map<std::string, size_t>& Seen() {
  static auto* m = [] {
    auto* p = new std::map<std::string, size_t>;
    std::atexit([] {
      for (const auto& [cls, n] : Seen()) std::fprintf(stderr, "url_diff: %8zu  %s\n", n, cls.c_str());
    });
    return p;
  }();
  return *m;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A known, explained difference: counted, first example shown.
void Known(const char* cls, std::string_view in, std::string_view ours, std::string_view boost) {
  size_t& n = Seen()[cls];
  if (n++ == 0)
    std::fprintf(stderr, "url_diff: new class: %s\n  input: %s\n  ours:  %s\n  boost: %s\n", cls,
                 Printable(in).c_str(), Printable(ours).c_str(), Printable(boost).c_str());
}

[[noreturn]] void Unexplained(const char* what, std::string_view in, std::string_view ours, std::string_view boost) {
  std::fprintf(stderr, "url_diff: unexplained difference: %s\n  input: %s\n  ours:  %s\n  boost: %s\n", what,
               Printable(in).c_str(), Printable(ours).c_str(), Printable(boost).c_str());
  std::abort();
}

// ---- RFC 3986 character classes ----

constexpr bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool IsSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=';
}
constexpr bool IsGenDelim(unsigned char c) {
  return c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@';
}
constexpr bool IsPchar(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

bool AnyByte(std::string_view s, bool (*pred)(unsigned char)) {
  for (unsigned char c : s)
    if (pred(c)) return true;
  return false;
}

// True when some '%' in s does not start two hex digits.
bool BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2]))) return true;
  return false;
}

// The generic split of a reference (RFC 3986 appendix B), done textually.
struct Pieces {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

Pieces Split(std::string_view s) {
  Pieces p;
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (!s.empty() && IsAlpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      p.hasScheme = true;
      p.scheme = s.substr(0, i);
      s = s.substr(i + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    p.hasAuthority = true;
    s = s.substr(2);
    size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = s.substr(slash == std::string_view::npos ? s.size() : slash);  // stays inside the text
  }
  p.path = s;
  return p;
}

// Splits an authority the way net::URL does (userinfo up to the last '@').
void SplitAuthority(std::string_view a, std::string_view& userinfo, std::string_view& host, bool& hasUserinfo) {
  size_t at = a.rfind('@');
  hasUserinfo = at != std::string_view::npos;
  userinfo = hasUserinfo ? a.substr(0, at) : std::string_view();
  host = hasUserinfo ? a.substr(at + 1) : a;
}

// ---- why net::URL accepts what Boost.URL refuses ----

// True when host begins with a dotted quad followed by more bytes of a name.
bool IPv4Prefixed(std::string_view host) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    size_t start = i;
    while (i < host.size() && IsDigit(host[i]) && i - start < 3) ++i;
    if (i == start) return false;
    if (part < 3) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i < host.size() && host[i] != ':';
}

const char* WhyOursOnly(std::string_view in) {
  if (AnyByte(in, [](unsigned char c) {
        return !(IsUnreserved(c) || IsSubDelim(c) || IsGenDelim(c) || c == '%');
      }))
    return "ours accepts bytes RFC 3986 never allows raw (space, quote, <>, \\, ^, `, {|}, non-ASCII)";
  Pieces p = Split(in);
  if (p.hasFragment && p.fragment.find('#') != std::string_view::npos) return "ours accepts '#' inside the fragment";
  if (AnyByte(p.query, [](unsigned char c) { return c == '[' || c == ']'; }) ||
      AnyByte(p.fragment, [](unsigned char c) { return c == '[' || c == ']'; }))
    return "ours accepts '[' ']' in the query or fragment";
  if (BadEscape(p.query)) return "ours keeps the query raw, bad escapes included";
  if (p.hasScheme && !p.hasAuthority && (p.path.empty() || p.path[0] != '/') && BadEscape(p.path))
    return "ours keeps an opaque part raw, bad escapes included";
  if (AnyByte(p.path, [](unsigned char c) { return c == '[' || c == ']'; }))
    return "ours accepts '[' ']' in the path";
  if (p.hasAuthority) {
    std::string_view userinfo, host;
    bool hasUserinfo;
    SplitAuthority(p.authority, userinfo, host, hasUserinfo);
    if (userinfo.find('@') != std::string_view::npos) return "ours accepts '@' in userinfo (the last '@' ends it)";
    if (IPv4Prefixed(host))
      return "Boost.URL 1.81 ends a host name that begins with an IPv4 address after the address";
    if (!host.empty() && host[0] == '[') {
      if (host.find("%25") != std::string_view::npos) return "ours accepts an IPv6 zone (RFC 6874)";
    } else {
      size_t colon = host.find(':');
      if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
        return "ours accepts ':' inside a reg-name host (the last ':' starts the port)";
      if (AnyByte(host, [](unsigned char c) { return c == '[' || c == ']'; }))
        return "ours accepts '[' ']' inside a reg-name host";
    }
  }
  return nullptr;
}

// ---- why Boost.URL accepts what net::URL refuses ----

// Boost.URL 1.81 ends the authority early and takes the rest as a path that
// does not start with '/': after a bad port ("http://h:x/" gives host "h"
// and path "x/"), and after an IPv4 address that only begins a host name
// ("http://1.2.3.4.example/" gives host "1.2.3.4" and path ".example/").
const char* BoostMisreadAuthority(const urls::url_view& b) {
  if (!b.has_authority() || b.encoded_path().empty() || b.encoded_path().front() == '/') return nullptr;
  if (b.host_type() == urls::host_type::ipv4)
    return "Boost.URL 1.81 ends a host name that begins with an IPv4 address after the address";
  return "Boost.URL 1.81 reads the rest of a bad port as a path (\"http://h:x/\" gives path \"x/\")";
}

const char* WhyBoostOnly(const urls::url_view& b) {
  if (const char* why = BoostMisreadAuthority(b)) return why;
  if (b.host_type() == urls::host_type::ipvfuture) return "ours refuses IPvFuture literals";
  if (b.host_type() == urls::host_type::name) {
    std::string_view h(b.encoded_host().data(), b.encoded_host().size());
    for (size_t i = 0; i + 2 < h.size(); ++i)
      if (h[i] == '%' && h[i + 1] < '8') return "ours refuses escapes of ASCII bytes in a host";
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string Str(urls::string_view s) { return std::string(s.data(), s.size()); }

// Boost's text with the scheme lower-cased, as ours writes it.
std::string BoostText(const urls::url_view_base& b) {
  std::string s = Str(b.buffer());
  if (b.has_scheme())
    for (size_t i = 0; i < b.scheme().size(); ++i)
      if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
  return s;
}

// Why our serialisation of an RFC-valid reference differs from the text
// Boost keeps: ours writes components from their decoded form.
const char* WhyTextDiffers(const urls::url_view& b) {
  if (b.has_fragment() && b.encoded_fragment().empty()) return "ours drops an empty fragment \"#\"";
  if (b.has_userinfo()) return "ours rewrites userinfo from its decoded form";
  if (b.host_type() == urls::host_type::name && b.encoded_host().find('%') != urls::string_view::npos)
    return "ours rewrites host escapes in upper case";
  if (!b.has_scheme() && !b.has_authority() && b.encoded_path().starts_with("//"))
    return "ours keeps \"//\" at the start of a relative path as path";
  if (!b.has_scheme() && b.has_authority() && b.encoded_host().empty() && !b.has_userinfo() && !b.has_port() &&
      b.encoded_path().starts_with("/"))
    return "ours reads \"///p\" without a scheme as a path";
  if (!b.has_scheme() && b.has_authority() && b.encoded_authority().empty() && b.encoded_path().empty())
    return "ours drops an empty authority \"//\" without a scheme";
  if (b.has_scheme() && b.has_authority() && b.encoded_authority().empty() && b.encoded_path().empty())
    return "ours drops an empty authority \"//\" after a scheme";
  return nullptr;
}

// Compares the components of one text both parsers accepted.
void CompareComponents(std::string_view in, const URL& u, const urls::url_view& b) {
  auto mismatch = [&](const char* what, const std::string& ours, const std::string& theirs) {
    if (ours != theirs) Unexplained(what, in, ours, theirs);
  };
  mismatch("scheme", u.Scheme, Lower(Str(b.scheme())));
  if (const char* why = BoostMisreadAuthority(b)) {
    Known(why, in, u.String(), Str(b.encoded_path()));
    return;
  }

  bool relativeTripleSlash =
      !b.has_scheme() && b.has_authority() && b.encoded_authority().empty() && !b.encoded_path().empty();
  if (relativeTripleSlash) {
    // "///p" without a scheme: ours keeps it all as the path.
    Known("ours reads \"///p\" without a scheme as a path", in, u.Path, Str(b.encoded_path()));
    return;
  }

  mismatch("userinfo present", u.User ? "yes" : "no", b.has_userinfo() ? "yes" : "no");
  if (u.User) {
    mismatch("user", u.User->username, b.user());
    mismatch("password present", u.User->passwordSet ? "yes" : "no", b.has_password() ? "yes" : "no");
    mismatch("password", u.User->password, b.password());
  }
  mismatch("host", u.Hostname(), b.host_address());
  mismatch("port", u.Port(), Str(b.port()));

  bool opaque = !u.Opaque.empty();
  if (opaque) {
    mismatch("opaque path", u.Opaque, Str(b.encoded_path()));
  } else {
    mismatch("path", u.Path, b.path());
    mismatch("escaped path", u.EscapedPath(), Str(b.encoded_path()));
  }
  mismatch("query present", (u.ForceQuery || !u.RawQuery.empty()) ? "yes" : "no", b.has_query() ? "yes" : "no");
  mismatch("query", u.RawQuery, Str(b.encoded_query()));
  mismatch("fragment", u.Fragment, b.fragment());

  std::string ours = u.String(), theirs = BoostText(b);
  if (ours != theirs) {
    const char* why = WhyTextDiffers(b);
    if (!why) Unexplained("serialisation", in, ours, theirs);
    Known(why, in, ours, theirs);
  }
}

// Parses in with both; returns whether both accepted (u, b filled).
bool ParseBoth(std::string_view in, URL& u, urls::url_view& b) {
  bool oursOK = !hls::net::Parse(in, u);
  auto r = urls::parse_uri_reference(urls::string_view(in.data(), in.size()));
  if (oursOK && !r) {
    const char* why = WhyOursOnly(in);
    if (!why) Unexplained("accepted by ours only", in, u.String(), r.error().message());
    Known(why, in, u.String(), r.error().message());
    return false;
  }
  if (!oursOK && r) {
    const char* why = WhyBoostOnly(*r);
    URL tmp;
    if (!why) Unexplained("accepted by Boost.URL only", in, hls::net::Parse(in, tmp).Text(), Str(r->buffer()));
    Known(why, in, "refused", Str(r->buffer()));
    return false;
  }
  if (!oursOK) return false;
  b = *r;
  CompareComponents(in, u, b);
  return true;
}

// True when the path of a resolved Boost URL still holds a "." or ".."
// segment: Boost.URL 1.81 keeps ".." that climb above the root.
bool HasDotSegment(urls::string_view path) {
  std::string_view p(path.data(), path.size());
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The text with the path's escapes normalised as Boost.URL 1.81 writes a
// resolved path: escapes of '/' and of bytes a path may hold raw decoded,
// the others in upper case. slash is set when a "%2F" became a separator.
std::string NormalisePathEscapes(std::string_view text, bool& slash) {
  Pieces p = Split(text);
  size_t start = static_cast<size_t>(p.path.data() - text.data());
  std::string out(text.substr(0, start));
  for (size_t i = 0; i < p.path.size(); ++i) {
    unsigned char c = p.path[i];
    if (c == '%' && i + 2 < p.path.size() && IsHexDigit(p.path[i + 1]) && IsHexDigit(p.path[i + 2])) {
      std::string hex(p.path.substr(i + 1, 2));
      unsigned v = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
      i += 2;
      if (v == '/' || IsPchar(static_cast<unsigned char>(v))) {
        slash |= v == '/';
        out.push_back(static_cast<char>(v));
      } else {
        out.push_back('%');
        for (char h : hex) out.push_back(h >= 'a' && h <= 'f' ? static_cast<char>(h - 32) : h);
      }
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.append(text.substr(start + p.path.size()));
  return out;
}

// True when path holds the escape "%2X" (any case) of the given hex digit.
bool HasEscape2(std::string_view path, char upper) {
  for (size_t i = 0; i + 2 < path.size(); ++i)
    if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == upper || path[i + 2] == upper + 32)) return true;
  return false;
}
bool HasEscapedSlash(std::string_view path) { return HasEscape2(path, 'F'); }
bool HasEscapedDot(std::string_view path) { return HasEscape2(path, 'E'); }

// Serialisation equal on both sides, so resolution differences are
// resolution's own.
bool SameText(const URL& u, const urls::url_view& b) { return u.String() == BoostText(b); }

void CompareResolution(std::string_view baseText, const URL& base, const urls::url_view& bb, std::string_view refText,
                       const URL& ref, const urls::url_view& rb) {
  if (!bb.has_scheme() || !SameText(base, bb) || !SameText(ref, rb)) return;
  if (BoostMisreadAuthority(bb) || BoostMisreadAuthority(rb)) return;  // components differ already
  std::string in = std::string(baseText) + " + " + std::string(refText);
  urls::url dest;
  auto r = urls::resolve(bb, rb, dest);
  if (!r) Unexplained("Boost.URL cannot resolve against a base with a scheme", in, "", r.error().message());

  std::string ours = base.ResolveReference(ref).String(), theirs = BoostText(dest);
  if (ours != theirs) {
    bool baseOpaque = !bb.has_authority() && !bb.is_path_absolute();
    bool refOpaque = rb.has_scheme() && !rb.has_authority() && !rb.is_path_absolute();
    bool slash = false;
    bool normalised = NormalisePathEscapes(ours, slash) == theirs;
    if (baseOpaque)
      Known("ours resolves against a base without authority and rootless path (\"mailto:x\") as if its path were \"/\"",
            in, ours, theirs);
    else if ((normalised && slash) || HasEscapedSlash(Split(baseText).path) || HasEscapedSlash(Split(refText).path))
      Known("Boost.URL 1.81 resolution turns an escaped '/' (%2F) in the path into a separator", in, ours, theirs);
    else if (HasEscapedDot(Split(baseText).path) || HasEscapedDot(Split(refText).path))
      Known("Boost.URL 1.81 takes an escaped dot (%2E) as a dot segment; ours keeps it as written", in, ours, theirs);
    else if (rb.has_query() && !rb.has_fragment() && dest.has_fragment())
      Known("Boost.URL 1.81 keeps the base fragment for a reference with a query (RFC 3986 5.2.2 drops it)", in, ours,
            theirs);
    else if (normalised)
      Known("Boost.URL 1.81 resolution rewrites path escapes (%41 -> A, %40 -> @, %b0 -> %B0)", in, ours, theirs);
    else if (HasDotSegment(dest.encoded_path()))
      Known("Boost.URL 1.81 keeps \"..\" above the root (RFC 3986 5.4.2 removes them)", in, ours, theirs);
    else if (refOpaque)
      Known("ours keeps an opaque reference as written, dot segments included", in, ours, theirs);
    else if (dest.has_fragment() && dest.encoded_fragment().empty())
      Known("ours drops an empty fragment \"#\"", in, ours, theirs);
    else if (!dest.has_authority() && dest.encoded_path().starts_with("//"))
      Known("Boost.URL 1.81 writes a resolved path starting with \"//\" without authority, so it reads back as a host",
            in, ours, theirs);
    else
      Unexplained("resolution", in, ours, theirs);
  }

  // The relay's entry point: a reference with a scheme is taken as written.
  URL viaParseURI;
  if (hls::net::ParseURI(base, refText, viaParseURI)) {
    Unexplained("ParseURI refuses a reference Parse took", in, "", theirs);
  }
  std::string p = viaParseURI.String();
  if (p != ours) {
    if (!hls::net::HasScheme(refText)) Unexplained("ParseURI differs from ResolveReference", in, p, ours);
    Known("ParseURI takes a reference with a scheme as written (dot segments kept)", in, p, theirs);
  }
}

void CompareQueryEscape(std::string_view in) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string theirs = urls::encode(urls::string_view(in.data(), in.size()), urls::unreserved_chars, opt);
  std::string ours = hls::net::QueryEscape(in);
  if (ours != theirs) Unexplained("query escape", in, ours, theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  static const std::string kPlaylist = "https://h/a/b/c.m3u8?q=1";
  static URL playlist;
  static urls::url_view playlistB;
  static const bool init = [] {
    (void)hls::net::Parse(kPlaylist, playlist);
    playlistB = urls::parse_uri(kPlaylist).value();
    return true;
  }();
  (void)init;

  size_t nul = all.find('\0');
  std::string_view first = all.substr(0, nul);
  std::string_view second = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  CompareQueryEscape(all);

  URL u1, u2;
  urls::url_view b1, b2;
  bool ok1 = ParseBoth(first, u1, b1);
  if (ok1) CompareResolution(kPlaylist, playlist, playlistB, first, u1, b1);
  if (nul == std::string_view::npos) return 0;
  bool ok2 = ParseBoth(second, u2, b2);
  if (ok1 && ok2) CompareResolution(first, u1, b1, second, u2, b2);
  return 0;
}
