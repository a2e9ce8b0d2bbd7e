// Upstream header fields carried by a relay URL. Some origins answer only
// requests with a certain Referer, Origin or User-Agent, which a browser page
// cannot set and a restreaming media server does not send. Such a stream is
// opened through a relay URL that names the fields, in a path segment of its
// own right after the route prefix (after the signature segment when the
// relay signs its URLs):
//
//   <routePrefix>h=<fields>/<escaped upstream URL>
//   <routePrefix>s=<sig>[,e=<expiry>]/h=<fields>/<escaped upstream URL>
//
// <fields> is the field list in base64url without padding. The list is text:
// one "Name: value" per line, lines ending in "\n" (the last one may omit
// it). The fields are sent upstream on that request, over the player's
// forwarded fields of the same name, and every relay URL the relay writes
// while answering it carries the same segment, so the whole stream is
// fetched with them.
//
// The form is recognised only when the relay signs its URLs (the signature
// then covers the segment) or when a list of fields a URL may set is given;
// otherwise such a path is resolved as it always was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/header.h"
#include "net/url.h"
#include "relay/config.h"

namespace hls::relay {

struct URLField {
  std::string name;  // canonical ("User-Agent")
  std::string value;
  bool operator==(const URLField&) const = default;
};
using URLFields = std::vector<URLField>;

// What a relay URL may carry.
inline constexpr size_t kMaxFieldsChars = 4096;  // the encoded segment value
inline constexpr size_t kMaxFields = 32;

// Why a field list is refused.
enum class FieldsFault {
  kNone,
  kMalformed,    // not base64url, a line that is not "Name: value", a bad value, a name twice
  kTooLarge,     // more than kMaxFieldsChars or kMaxFields
  kNotSettable,  // a field no URL may set (framing, hop-by-hop, Host, Via, X-Forwarded-For)
  kNotAllowed,   // a field the relay's list does not name
};

// The HTTP error a refusal is answered with: 400 or 414 (the size cap). The
// text names the cause, never a value.
Error FieldsRefusal(FieldsFault f);

// Fields no URL may set, whatever the configuration: those that frame the
// message or the connection, and those the relay sets itself.
bool NeverSettable(std::string_view name);

// The names a URL may set, from the flag value "Referer,Origin,User-Agent"
// (commas, optional blanks, any case). An empty list, a name that is not a
// token, or one that is never settable is an error naming it.
class FieldAllowList {
 public:
  static Error Parse(std::string_view flag, FieldAllowList& out);
  bool Allows(std::string_view name) const;
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;  // canonical
};

// Decodes the segment value into fields (in the order written). Checks the
// size, the syntax and the never-settable names; the allow list is the
// caller's (CheckFields).
FieldsFault DecodeFields(std::string_view encoded, URLFields& out);
// True when the field can travel in a URL: a token for a name, a value of
// visible bytes and inner blanks (no control byte, no blank at either end).
bool IsCleanField(const URLField& f);
// The canonical segment value of fields (each one clean): "Name: value" lines joined by "\n",
// in base64url. DecodeFields(EncodeFields(f)) gives f back for any f it
// accepts.
std::string EncodeFields(const URLFields& fields);
// DecodeFields, then each name against allow (any settable name when null).
FieldsFault CheckFields(std::string_view encoded, const FieldAllowList* allow, URLFields& out);

// Fields of over replace those of base with the same name; the others are
// appended in order.
URLFields MergeFields(URLFields base, const URLFields& over);

// Splits "h=<fields>/<rest>"; false when w does not start with such a
// segment (the value may still be malformed).
bool SplitFieldsSegment(std::string_view w, std::string_view& encoded, std::string_view& rest);

// True when the relay recognises the header form (a signer or an allow list).
bool FieldsEnabled(const ProxyConfig& cfg);

// Sets each field on h, replacing what the player sent under that name.
void ApplyFields(const URLFields& fields, net::Header& h);

}  // namespace hls::relay
