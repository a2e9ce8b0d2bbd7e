// Start-up of the relay: the command line, and the server with its one
// route (recovery, CORS, ping, relay).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "relay/options.h"
#include "web/application.h"
#include "server/engine.h"

namespace hls::relay {

// host:port for a listener; IPv6 literals get brackets, an empty host means
// every interface.
std::string ListenAddress(const std::string& host, int64_t port);

// Declares every flag on fs, bound to o, in the order of the flag table.
void DeclareFlags(flags::FlagSet& fs, Options& o);
// Copies the ad-filter cells into o.config.AdFilter (all present).
void ApplyAdFilterFlags(Options& o);
// Checks the flag values that have a syntax of their own (-upstream.allow);
// the error reads "invalid value \"v\" for flag -name: why".
Error CheckFlags(const Options& o);

// The route handler: hands a non-empty wildcard to the relay.
web::HandlerFunc Proxy(ProxyConfig cfg);
// Answers "pong" to the wildcard "ping".
web::HandlerFunc pingMW(web::HandlerFunc next);

// The upstream client the options ask for (-upstream.headerTimeout).
std::shared_ptr<net::Transport> UpstreamTransport(const Options& o);

// Registers recovery, CORS and the relay route on app and builds the engine
// for the options (TLS when both files are given). o.config.RoutePrefix
// must already be normalised. The route fetches through o.config.Transport
// when one is given, else through a new UpstreamTransport(o).
std::unique_ptr<server::Engine> Setup(web::Application& app, const Options& o);

}  // namespace hls::relay
