// Fuzz target for the header field segment of relay URLs: any segment value
// decodes or is refused without crashing; what decodes encodes to a value
// that decodes to the same fields, and the fields sent upstream are clean
// field values under names no URL is barred from setting.
// Build: see fuzz/run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/url_headers.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hls::relay;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // As a whole wildcard: the segment, then its value.
  std::string_view encoded = in, rest;
  if (SplitFieldsSegment(in, encoded, rest)) Check(rest.size() < in.size(), "split gave back more than it took");
  URLFields fields;
  FieldsFault f = DecodeFields(encoded, fields);
  Check(f == FieldsFault::kNone || fields.empty(), "a refused list left fields behind");
  (void)FieldsRefusal(f);
  if (f == FieldsFault::kNone) {
    Check(!fields.empty() && fields.size() <= kMaxFields, "field count out of bounds");
    for (const URLField& field : fields) {
      Check(hls::net::IsToken(field.name), "a name that is not a token");
      Check(hls::net::IsFieldValue(field.value), "a value with CR, LF or NUL");
      Check(!NeverSettable(field.name), "a field no URL may set");
    }
    std::string again = EncodeFields(fields);
    URLFields back;
    FieldsFault g = DecodeFields(again, back);
    // The canonical form may be longer (a blank after each colon).
    Check(g == FieldsFault::kNone || g == FieldsFault::kTooLarge, "the canonical form is refused");
    if (g == FieldsFault::kNone) Check(back == fields, "round trip changed the fields");
  }
  // The raw bytes as a value: a clean one is written and read back as it
  // was.
  URLFields one{{"X-Fuzz", std::string(in.substr(0, 512))}};
  if (IsCleanField(one[0])) {
    URLFields back;
    Check(DecodeFields(EncodeFields(one), back) == FieldsFault::kNone, "a clean value was refused");
    Check(back == one, "value round trip");
  }
  FieldAllowList allow;
  if (!FieldAllowList::Parse(in, allow)) Check(!allow.empty(), "an accepted allow list is empty");
  return 0;
}
