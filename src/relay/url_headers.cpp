/*
 * Turns the field list in a relay URL into header fields and back, and decides which fields may
 * pass. SplitFieldsSegment cuts the segment off, CheckFields decodes it and holds the names
 * against an allow list, and ApplyFields puts the result on a header. Refusals travel as
 * FieldsFault values until FieldsRefusal makes an HTTP error of them, and a refused list leaves
 * the output empty. Names compare without regard to case throughout.
 */
#include "relay/url_headers.h"

#include "web/errors.h"
#include "base/text.h"

namespace hls::relay {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field value as it may go out: visible ASCII, blanks inside, and bytes
// from 0x80 (obs-text); no control byte, so no CR, LF or NUL.
bool IsCleanValue(std::string_view v) {
  // The bytes must be unsigned here: as signed chars, those from 0x80 would be negative and fail
  // the control-byte test.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return v.empty() || (!IsBlank(v.front()) && !IsBlank(v.back()));
}

constexpr std::string_view kNeverSettable[] = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection", "Upgrade",
    "Te",   "Trailer",        "Proxy-Authorization", "Proxy-Authenticate", "Via", "X-Forwarded-For",
    "Expect",
};

}  // namespace

bool NeverSettable(std::string_view name) {
  for (std::string_view k : kNeverSettable)
    if (net::EqualFold(name, k)) return true;
  // HTTP/2 pseudo-fields are not names at all; the token check refuses them.
  return false;
}

Error FieldsRefusal(FieldsFault f) {
  switch (f) {
    case FieldsFault::kNone:
      return Error();
    case FieldsFault::kTooLarge:
      return web::NewHTTPError(414, "the header fields of the relay URL exceed " + std::to_string(kMaxFieldsChars) +
                                        " characters or " + std::to_string(kMaxFields) + " fields");
    case FieldsFault::kNotSettable:
      return web::NewHTTPError(400, "the relay URL sets a header field no URL may set");
    case FieldsFault::kNotAllowed:
      return web::NewHTTPError(400, "the relay URL sets a header field the relay does not allow");
    // Leaves the switch for the shared return below, so a value outside the enum also yields an
    // error and not the empty one that means success.
    case FieldsFault::kMalformed:
      break;
  }
  return web::NewHTTPError(400, "the header fields of the relay URL are malformed");
}

Error FieldAllowList::Parse(std::string_view flag, FieldAllowList& out) {
  out.names_.clear();
  while (!flag.empty()) {
    std::string_view name = text::NextListItem(flag);
    if (name.empty()) continue;
    if (!net::IsToken(name)) return Error("\"" + std::string(name) + "\" is not a header field name");
    if (NeverSettable(name)) return Error("the header field " + std::string(name) + " cannot be set by a URL");
    out.names_.push_back(net::CanonicalHeaderKey(name));
  }
  // A flag of nothing but commas gets here, since empty items are skipped.
  if (out.names_.empty()) return Error("no header field names");
  return Error();
}

bool FieldAllowList::Allows(std::string_view name) const {
  for (const std::string& n : names_)
    if (net::EqualFold(n, name)) return true;
  return false;
}

namespace {

FieldsFault DecodeInto(std::string_view encoded, URLFields& out) {
  // Checked before decoding, which bounds the text: 4096 characters give at most 3072 bytes.
  if (encoded.size() > kMaxFieldsChars) return FieldsFault::kTooLarge;
  std::string text;
  if (encoded.empty() || !text::DecodeBase64URL(encoded, text)) return FieldsFault::kMalformed;
  std::string_view rest = text;
  // Drops one line end only. "A: 1\n\n" keeps an empty second line, which has no colon and makes
  // the list malformed.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  FieldsFault fault = FieldsFault::kNone;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FieldsFault::kMalformed;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (!net::IsToken(name) || !IsCleanValue(value)) return FieldsFault::kMalformed;
    for (const URLField& f : out)
      if (net::EqualFold(f.name, name)) return FieldsFault::kMalformed;
    // Tested before the append, so 32 fields pass and a well-formed 33rd is refused.
    if (out.size() == kMaxFields) return FieldsFault::kTooLarge;
    // A malformed line later on outranks this one: the list is checked whole.
    if (NeverSettable(name)) fault = FieldsFault::kNotSettable;
    out.push_back({net::CanonicalHeaderKey(name), std::string(value)});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fault;
}

}  // namespace

FieldsFault DecodeFields(std::string_view encoded, URLFields& out) {
  out.clear();
  FieldsFault f = DecodeInto(encoded, out);
  if (f != FieldsFault::kNone) out.clear();  // nothing of a refused list is used
  return f;
}

bool IsCleanField(const URLField& f) { return net::IsToken(f.name) && IsCleanValue(f.value); }

// An empty list gives an empty string, which DecodeFields refuses as malformed, so a URL without
// fields needs the segment left out.
std::string EncodeFields(const URLFields& fields) {
  std::string text;
  for (const URLField& f : fields) {
    if (!text.empty()) text.push_back('\n');
    text += net::CanonicalHeaderKey(f.name);
    text += ": ";
    text += f.value;
  }
  std::string out;
  // The padded length, an upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((text.size() + 2) / 3 * 4);
  text::AppendBase64URL(out, text);
  return out;
}

FieldsFault CheckFields(std::string_view encoded, const FieldAllowList* allow, URLFields& out) {
  FieldsFault f = DecodeFields(encoded, out);
  if (f != FieldsFault::kNone || !allow) return f;
  for (const URLField& field : out) {
    if (!allow->Allows(field.name)) {
      out.clear();
      return FieldsFault::kNotAllowed;
    }
  }
  return FieldsFault::kNone;
}

// Fields appended from over are searched too, so if over names a field twice, the last value wins.
URLFields MergeFields(URLFields base, const URLFields& over) {
  for (const URLField& f : over) {
    bool replaced = false;
    for (URLField& b : base) {
      if (net::EqualFold(b.name, f.name)) {
        b.value = f.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) base.push_back(f);
  }
  return base;
}

bool SplitFieldsSegment(std::string_view w, std::string_view& encoded, std::string_view& rest) {
  // With "h=" matched, a slash is found at index 2 or later, so slash - 2 below cannot wrap.
  // "h=/x" splits into an empty list and "x"; decoding then refuses the empty list.
  if (w.size() < 3 || w.compare(0, 2, "h=") != 0) return false;
  size_t slash = w.find('/');
  if (slash == std::string_view::npos) return false;
  encoded = w.substr(2, slash - 2);
  rest = w.substr(slash + 1);
  return true;
}

bool FieldsEnabled(const ProxyConfig& cfg) { return cfg.Signer || cfg.URLHeaders; }

void ApplyFields(const URLFields& fields, net::Header& h) {
  for (const URLField& f : fields) h.Set(f.name, f.value);
}

}  // namespace hls::relay
