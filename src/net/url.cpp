#include "net/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace hls::net {
namespace {

// Which component a byte is escaped or unescaped for; the rules differ.
enum class Enc { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr bool ShouldEscape(unsigned char c, Enc mode) {
  if (IsAlnum(c)) return false;
  if (mode == Enc::Host || mode == Enc::Zone) {
    // Hosts may hold sub-delims, the IPv6 brackets and (for zones seen in the
    // wild) a few more bytes that must survive a round trip unchanged.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Enc::Path:
          // The path is handled as a whole, so only '?' would change its meaning.
          return c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Table of ShouldEscape per mode, built once: escaping runs for every URI of
// every playlist.
struct EscapeTables {
  static constexpr int kModes = static_cast<int>(Enc::Fragment) + 1;
  bool t[kModes][256];
  EscapeTables() {
    for (int m = 0; m < kModes; ++m)
      for (int c = 0; c < 256; ++c) t[m][c] = ShouldEscape(static_cast<unsigned char>(c), static_cast<Enc>(m));
  }
};
const EscapeTables kTables;

inline bool Esc(unsigned char c, Enc mode) { return kTables.t[static_cast<int>(mode)][c]; }

// The form encoding of each byte of a query component: its output (one byte,
// or "%XX") and the output's length, so escaping is one lookup per byte.
struct QueryForms {
  char text[256][3]{};
  uint8_t len[256]{};
  constexpr QueryForms() {
    for (int c = 0; c < 256; ++c) {
      if (c == ' ') {
        text[c][0] = '+';
        len[c] = 1;
      } else if (!ShouldEscape(static_cast<unsigned char>(c), Enc::QueryComponent)) {
        text[c][0] = static_cast<char>(c);
        len[c] = 1;
      } else {
        text[c][0] = '%';
        text[c][1] = kUpperHex[c >> 4];
        text[c][2] = kUpperHex[c & 15];
        len[c] = 3;
      }
    }
  }
};
constexpr QueryForms kQueryForms;

void AppendEscaped(std::string& out, std::string_view s, Enc mode) {
  if (mode == Enc::QueryComponent) {
    size_t pos = out.size();
    out.resize(pos + QueryEscapedSize(s));
    WriteQueryEscaped(out.data() + pos, s);
    return;
  }
  size_t extra = 0;
  for (unsigned char c : s)
    if (Esc(c, mode) && !(c == ' ' && mode == Enc::QueryComponent)) extra += 2;
  if (extra == 0 && mode != Enc::QueryComponent) {
    out.append(s);
    return;
  }
  size_t pos = out.size();
  out.resize(pos + s.size() + extra);
  char* d = out.data() + pos;
  for (unsigned char c : s) {
    if (!Esc(c, mode)) {
      *d++ = static_cast<char>(c);
    } else if (c == ' ' && mode == Enc::QueryComponent) {
      *d++ = '+';
    } else {
      *d++ = '%';
      *d++ = kUpperHex[c >> 4];
      *d++ = kUpperHex[c & 15];
    }
  }
}

// True when escaping s in mode gives exactly raw (no temporary string).
bool EscapesTo(std::string_view s, Enc mode, std::string_view raw) {
  size_t j = 0;
  for (unsigned char c : s) {
    if (!Esc(c, mode)) {
      if (j >= raw.size() || static_cast<unsigned char>(raw[j]) != c) return false;
      ++j;
    } else {
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != kUpperHex[c >> 4] ||
          raw[j + 2] != kUpperHex[c & 15])
        return false;
      j += 3;
    }
  }
  return j == raw.size();
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + text::Quote(s)); }

Error InvalidHostError(std::string_view s) {
  return Error("invalid character " + text::Quote(s) + " in host name");
}

// Decodes %XX (and '+' for query components) into out, validating the
// escapes the way the component requires.
Error Unescape(std::string_view s, Enc mode, std::string& out) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // In a host, escapes may only stand for non-ASCII bytes, except %25
      // which introduces an IPv6 zone.
      if (mode == Enc::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Enc::Zone) {
        // Zones may escape only bytes that could be written directly.
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Enc::Host)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Enc::QueryComponent;
      ++i;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        return InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (n == 0 && !hasPlus) {
    out.assign(s);
    return {};
  }
  out.resize(s.size() - 2 * n);
  char* d = out.data();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      *d++ = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else if (c == '+' && mode == Enc::QueryComponent) {
      *d++ = ' ';
      ++i;
    } else {
      *d++ = c;
      ++i;
    }
  }
  return {};
}

// Whether s is an escaped form that String() may write as it stands.
bool ValidEncoded(std::string_view s, Enc mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (Esc(c, mode)) return false;
    }
  }
  return true;
}

bool NeedsEscape(std::string_view s, Enc mode) {
  for (unsigned char c : s)
    if (Esc(c, mode)) return true;
  return false;
}

// True when raw decodes to exactly want, without decoding it into a
// temporary; false on a bad escape. In a query component '+' is a blank.
bool UnescapesTo(std::string_view raw, std::string_view want, bool plusIsBlank = false) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++j) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) return false;
      c = static_cast<char>(Unhex(raw[i + 1]) << 4 | Unhex(raw[i + 2]));
      i += 3;
    } else {
      if (c == '+' && plusIsBlank) c = ' ';
      ++i;
    }
    if (j >= want.size() || want[j] != c) return false;
  }
  return j == want.size();
}

// The escaped form of a decoded component: the raw form when it is valid
// and consistent, the decoded text itself when nothing needs escaping (the
// common case, no copy), else the escaping written into scratch.
std::string_view EscapedView(std::string_view decoded, std::string_view raw, Enc mode, std::string& scratch) {
  if (!raw.empty() && ValidEncoded(raw, mode) && UnescapesTo(raw, decoded)) return raw;
  if (!NeedsEscape(decoded, mode)) return decoded;
  scratch.clear();
  AppendEscaped(scratch, decoded, mode);
  return scratch;
}

std::string_view EscapedPathView(const URL& u, std::string& scratch) {
  if (!u.RawPath.empty() && ValidEncoded(u.RawPath, Enc::Path) && UnescapesTo(u.RawPath, u.Path)) return u.RawPath;
  if (u.Path == "*") return u.Path;  // the asterisk-form request target
  return EscapedView(u.Path, {}, Enc::Path, scratch);
}

// Clears every field but keeps the strings' storage for reuse.
void Reset(URL& u) {
  u.Scheme.clear();
  u.Opaque.clear();
  u.User.reset();
  u.Host.clear();
  u.Path.clear();
  u.RawPath.clear();
  u.OmitHost = false;
  u.ForceQuery = false;
  u.RawQuery.clear();
  u.Fragment.clear();
  u.RawFragment.clear();
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// unreserved / sub-delims of RFC 3986, the bytes a reg-name holds besides
// percent escapes.
constexpr bool IsRegNameByte(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool ValidRegName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsRegNameByte(c)) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address, or "v" 1*HEXDIG "." 1*(unreserved / sub-delims / ":").
bool ValidIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (unsigned char c : s.substr(1, dot - 1))
      if (!IsHex(c)) return false;
    for (unsigned char c : s.substr(dot + 1))
      if (c != ':' && !IsRegNameByte(c)) return false;
    return true;
  }
  char buf[64];
  unsigned char bin[16];
  if (s.empty() || s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return inet_pton(AF_INET6, buf, bin) == 1;
}

Error ParseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    // IP literal, optionally with an RFC 6874 zone ("[fe80::1%25en0]:80").
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Error("invalid port " + text::Quote(colonPort) + " after host");
    size_t zone = host.substr(0, i).find("%25");
    std::string_view addr = host.substr(1, (zone == std::string_view::npos ? i : zone) - 1);
    // Only a real IPv6 address may stand between the brackets.
    char buf[64];
    unsigned char bin[16];
    if (addr.size() >= sizeof buf) return Error("invalid IPv6 host " + text::Quote(addr));
    std::memcpy(buf, addr.data(), addr.size());
    buf[addr.size()] = 0;
    if (inet_pton(AF_INET6, buf, bin) != 1) return Error("invalid IPv6 host " + text::Quote(addr));
    if (zone != std::string_view::npos) {
      std::string h1, h2, h3;
      if (Error e = Unescape(host.substr(0, zone), Enc::Host, h1)) return e;
      if (Error e = Unescape(host.substr(zone, i - zone), Enc::Zone, h2)) return e;
      if (Error e = Unescape(host.substr(i), Enc::Host, h3)) return e;
      out = std::move(h1);
      out += h2;
      out += h3;
      return {};
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Error("invalid port " + text::Quote(colonPort) + " after host");
  }
  return Unescape(host, Enc::Host, out);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Error e = ParseHost(hostPart, u.Host)) return e;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    if (Error e = Unescape(userinfo, Enc::UserPassword, ui.username)) return e;
  } else {
    if (Error e = Unescape(userinfo.substr(0, colon), Enc::UserPassword, ui.username)) return e;
    if (Error e = Unescape(userinfo.substr(colon + 1), Enc::UserPassword, ui.password)) return e;
    ui.passwordSet = true;
  }
  u.User = std::move(ui);
  return {};
}

// Sets Path from its escaped form p, keeping p as RawPath only when the
// default escaping of the decoded path would not give it back.
Error SetPath(URL& u, std::string_view p) {
  if (Error e = Unescape(p, Enc::Path, u.Path)) return e;
  // A path of "*" alone is written as it stands (the asterisk-form target).
  if (u.Path == "*" ? p == "*" : EscapesTo(u.Path, Enc::Path, p)) {
    u.RawPath.clear();
  } else {
    u.RawPath.assign(p);
  }
  return {};
}

// SetPath for a path this code escaped itself: moved in when it holds no escape.
void SetPathOwned(URL& u, std::string&& p) {
  if (p.find('%') != std::string::npos) {
    (void)SetPath(u, p);
    return;
  }
  if (NeedsEscape(p, Enc::Path)) {
    u.RawPath = p;
  } else {
    u.RawPath.clear();
  }
  u.Path = std::move(p);
}

Error SetFragment(URL& u, std::string_view f) {
  if (Error e = Unescape(f, Enc::Fragment, u.Fragment)) return e;
  if (EscapesTo(u.Fragment, Enc::Fragment, f)) {
    u.RawFragment.clear();
  } else {
    u.RawFragment.assign(f);
  }
  return {};
}

// Splits off a leading "scheme:"; scheme is empty when there is none.
Error GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Error ParseInto(std::string_view raw, bool viaRequest, URL& u) {
  if (ContainsCTL(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Error("empty url");
  if (raw == "*") {
    u.Path = "*";
    return {};
  }
  std::string_view scheme, rest;
  if (Error e = GetScheme(raw, scheme, rest)) return e;
  u.Scheme.resize(scheme.size());
  for (size_t i = 0; i < scheme.size(); ++i) u.Scheme[i] = text::LowerASCII(scheme[i]);

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      u.ForceQuery = true;
    } else {
      u.RawQuery.assign(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x").
      u.Opaque.assign(rest);
      return {};
    }
    if (viaRequest) return Error("invalid URI for request");
    // A relative path whose first segment holds ':' would read as a scheme.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return Error("first path segment in URL cannot contain colon");
  }

  if ((!u.Scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (Error e = ParseAuthority(authority, u)) return e;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  return SetPath(u, rest);
}

Error UrlError(std::string_view raw, const Error& cause) {
  std::string msg = "parse ";
  msg += text::Quote(raw);
  return Error::Wrap(std::move(msg), cause);
}

// Output of dot-segment removal (RFC 3986 5.2.4) built in place: dst is
// always "/" followed by the kept segments joined with '/', so an empty
// segment kept first ("//x") stays distinct from the root.
struct DotRemover {
  explicit DotRemover(std::string& d) : dst(d) {}
  std::string& dst;
  size_t kept = 0;
  std::string_view last;

  // Takes the segments of an absolute ("/a/b") or relative ("a/b") path.
  void Add(std::string_view p) {
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    bool more = true;
    while (more) {
      size_t slash = p.find('/');
      more = slash != std::string_view::npos;
      last = p.substr(0, slash);
      p = more ? p.substr(slash + 1) : std::string_view();
      if (last == ".") continue;
      if (last == "..") {
        // Nothing is dropped above the root.
        if (kept > 1) {
          dst.resize(dst.rfind('/'));
        } else {
          dst.resize(1);
        }
        if (kept > 0) --kept;
        continue;
      }
      if (kept++ > 0) dst.push_back('/');
      dst.append(last);
    }
  }

  // A final "." or ".." leaves the path ending in '/'.
  void Finish() {
    if ((last == "." || last == "..") && kept > 0) dst.push_back('/');
  }
};

// Merges ref into base and removes dot segments (RFC 3986 5.2.2-5.2.4), on
// escaped paths, without building the merged path first.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string dst;
  if (base.empty() && ref.empty()) return dst;
  dst.reserve(base.size() + ref.size() + 2);
  dst.push_back('/');
  DotRemover r(dst);
  if (ref.empty()) {
    r.Add(base);
  } else if (ref[0] != '/') {
    // base[:i+1] + ref splits into the segments of base[:i], then those of
    // ref; base[:i] empty ("/x") holds none.
    if (size_t i = base.rfind('/'); i != std::string_view::npos && i > 0) r.Add(base.substr(0, i));
    r.Add(ref);
  } else {
    r.Add(ref);
  }
  r.Finish();
  return dst;
}

void SplitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

}  // namespace

std::string Userinfo::String() const {
  std::string s;
  AppendEscaped(s, username, Enc::UserPassword);
  if (passwordSet) {
    s.push_back(':');
    AppendEscaped(s, password, Enc::UserPassword);
  }
  return s;
}

std::string URL::EscapedPath() const {
  std::string scratch;
  return std::string(EscapedPathView(*this, scratch));
}

std::string URL::String() const {
  std::string scratch, fscratch;
  std::string_view path = Opaque.empty() ? EscapedPathView(*this, scratch) : std::string_view();
  std::string_view frag =
      Fragment.empty() ? std::string_view() : EscapedView(Fragment, RawFragment, Enc::Fragment, fscratch);
  std::string buf;
  buf.reserve(Scheme.size() + Opaque.size() + Host.size() + path.size() + RawQuery.size() + frag.size() + 8);
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    // A path that begins with "//" must never be read back as an authority.
    bool slashSlash = path.size() >= 2 && path[0] == '/' && path[1] == '/';
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User) || slashSlash) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) AppendEscaped(buf, Host, Enc::Host);
      }
    }
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // "a:b" as a relative path would read as a scheme: write "./a:b";
      // "//p" would read as a host: write "/.//p".
      std::string_view seg = path.substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) buf += "./";
      if (slashSlash) buf += "/.";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += frag;
  }
  return buf;
}

std::string URL::RequestURI() const {
  std::string result;
  if (Opaque.empty()) {
    std::string scratch;
    std::string_view p = EscapedPathView(*this, scratch);
    result.reserve(p.size() + RawQuery.size() + 2);
    if (p.empty()) {
      result = "/";
    } else {
      result = p;
    }
  } else if (Opaque.size() >= 2 && Opaque[0] == '/' && Opaque[1] == '/') {
    result = Scheme;
    result.push_back(':');
    result += Opaque;
  } else {
    result = Opaque;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result.push_back('?');
    result += RawQuery;
  }
  return result;
}

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(Host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(Host, h, p);
  return std::string(p);
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // Absolute or network-path reference: only its own dot segments go.
    std::string scratch;
    SetPathOwned(url, ResolvePath(EscapedPathView(ref, scratch), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    url.ForceQuery = ForceQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  // Path-absolute or relative-path reference.
  url.Host = Host;
  url.User = User;
  url.OmitHost = OmitHost;
  std::string s1, s2;
  SetPathOwned(url, ResolvePath(EscapedPathView(*this, s1), EscapedPathView(ref, s2)));
  return url;
}

Error Parse(std::string_view raw, URL& out) {
  Reset(out);
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  if (Error e = ParseInto(u, false, out)) {
    Reset(out);
    return UrlError(u, e);
  }
  if (hash == std::string_view::npos) return {};
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return {};
  if (Error e = SetFragment(out, frag)) {
    Reset(out);
    return UrlError(raw, e);
  }
  return {};
}

Error ParseRequestURI(std::string_view raw, URL& out) {
  Reset(out);
  if (Error e = ParseInto(raw, true, out)) {
    Reset(out);
    return UrlError(raw, e);
  }
  return {};
}

bool HasScheme(std::string_view ref) {
  if (ref.empty()) return false;
  unsigned char c0 = ref[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    unsigned char c = ref[i];
    if (c == ':') return true;
    if (!(IsAlnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, Enc::QueryComponent);
  return out;
}

void AppendQueryEscape(std::string& out, std::string_view s) { AppendEscaped(out, s, Enc::QueryComponent); }

size_t QueryEscapedSize(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += kQueryForms.len[c];
  return n;
}

char* WriteQueryEscaped(char* d, std::string_view s) {
  for (unsigned char c : s) {
    const char* t = kQueryForms.text[c];
    if (kQueryForms.len[c] == 1) {
      *d++ = t[0];
    } else {
      std::memcpy(d, t, 3);
      d += 3;
    }
  }
  return d;
}

std::string QueryGet(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A ';' separator is refused rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!UnescapesTo(k, key, true)) continue;
    std::string value;
    if (Unescape(v, Enc::QueryComponent, value)) continue;
    return value;
  }
  return {};
}

bool ValidHostPort(std::string_view s) {
  std::string_view host = s;
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(s.substr(1, close - 1))) return false;
    host = {};
    port = s.substr(close + 1);
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon);
    if (!ValidRegName(host)) return false;
  } else if (!ValidRegName(host)) {
    return false;
  }
  return ValidOptionalPort(port);
}

Error ParseURI(const URL& base, std::string_view ref, URL& out) {
  if (HasScheme(ref)) return Parse(ref, out);
  URL r;
  if (Error e = Parse(ref, r)) return e;
  out = base.ResolveReference(r);
  return Error();
}

}  // namespace hls::net
