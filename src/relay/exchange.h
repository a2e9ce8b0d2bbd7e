// One relay exchange, in the order it runs: the wildcard of the relay route
// is resolved to an upstream URL (resolve.h, sign.h), the exchange is
// planned from the request (plan.h), the player's request goes upstream with
// filtered headers, the plan is completed from the upstream's head, the
// response modifier puts the stages it names in place (modify.h, body.h),
// and the body streams back to the player. The observing hook (observe.h)
// logs and counts it once it ends.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/url.h"
#include "relay/config.h"
#include "server/http.h"

namespace hls::web {
class Context;
}

namespace hls::relay {

// The relay's entry from the route handler: resolves rawURL (checking its
// signature when the relay signs its URLs) and runs the exchange.
boost::asio::awaitable<Error> ProxyWithURL(web::Context& c, std::string_view rawURL, const ProxyConfig& cfg);
boost::asio::awaitable<Error> ProxyWithURLStandard(server::Request& req, server::ResponseWriter& w,
                                                   std::string_view sessionCookie, std::string_view rawURL,
                                                   const ProxyConfig& cfg);

// Runs the exchange. No error when it ran to its end, including exchanges
// answered 502 by the relay itself; an error when the copy of the body was
// aborted (player gone, upstream cut off) or a fault interrupted it.
boost::asio::awaitable<Error> proxyHTTP(server::Request& req, server::ResponseWriter& w, std::string_view sessionCookie,
                                        const net::URL& upstream, const ProxyConfig& cfg);

// The headers sent upstream for req.
net::Header OutgoingHeaders(const server::Request& req, std::string_view sessionCookie, const ProxyConfig& cfg);

}  // namespace hls::relay
