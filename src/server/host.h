// Which host a request names, checked the same way on both protocols:
// relay URLs are built from it, so it must be one valid host[:port].
#pragma once

#include <optional>
#include <string_view>

namespace hls::server {

// What each protocol asks of a request's host fields.
enum class HostRules {
  kHttp10,  // may name no host at all (the local address stands in)
  kHttp11,  // exactly one Host field, even beside an absolute-form target
  kHttp2,   // ":authority" or one Host field; both must then name the same
};

// hostFields Host fields came, the first with the value hostField;
// authority is the absolute-form target's authority (HTTP/1.1) or
// ":authority" (HTTP/2), empty when there is none. The authority wins over
// the Host field. Returns the host (a view of hostField or authority, empty
// when none is named and none is needed), or nullopt when the request is
// refused with 400.
std::optional<std::string_view> ChooseHost(HostRules rules, int hostFields, std::string_view hostField,
                                           std::string_view authority);

}  // namespace hls::server
