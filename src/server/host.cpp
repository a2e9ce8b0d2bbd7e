#include "server/host.h"

#include "net/header.h"
#include "net/url.h"

namespace hls::server {

std::optional<std::string_view> ChooseHost(HostRules rules, int hostFields, std::string_view hostField,
                                           std::string_view authority) {
  if (hostFields > 1) return std::nullopt;
  if (hostFields == 1 && !net::ValidHostPort(hostField)) return std::nullopt;
  if (!authority.empty() && !net::ValidHostPort(authority)) return std::nullopt;
  switch (rules) {
    case HostRules::kHttp10:
      break;
    case HostRules::kHttp11:
      if (hostFields == 0) return std::nullopt;
      break;
    case HostRules::kHttp2:
      if (authority.empty() && hostFields == 0) return std::nullopt;
      if (!authority.empty() && hostFields == 1 && !net::EqualFold(authority, hostField)) return std::nullopt;
      break;
  }
  if (!authority.empty()) return authority;
  return hostFields == 1 ? hostField : std::string_view();
}

}  // namespace hls::server
