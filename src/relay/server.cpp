/*
 * Turns the command line into a configured relay. DeclareFlags binds flags to an Options,
 * CheckFlags tries out the values with a syntax of their own, ApplyAdFilterFlags moves the
 * ad-filter values into the config, and Setup builds the shared limits, caches and guards,
 * registers the routes and creates the engine. ApplyAdFilterFlags has to run after parsing and
 * before Setup, which copies the config. A relayed request passes recovery, the method check, CORS
 * and pingMW before Proxy hands its wildcard to ProxyWithURL.
 */
#include "relay/server.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "adfilter/config.h"
#include "net/transport.h"
#include "relay/exchange.h"
#include "relay/guard.h"
#include "relay/observe.h"
#include "relay/resolve.h"
#include "relay/url_headers.h"
#include "web/errors.h"
#include "web/middleware.h"
#include "web/router.h"

namespace hls::relay {

namespace asio = boost::asio;

// Beyond this many event loops, a -threads value is taken as this many.
constexpr int64_t kMaxThreads = 1024;

// Flags are bound to the address of their field in o, so o must stay in place until parsing is
// done. Many defaults are the values o holds on entry, while others, such as those of domain and
// debug, are set here whatever o held before.
void DeclareFlags(flags::FlagSet& fs, Options& o) {
  fs.IntVar(&o.port, "port", o.port, "-port " + std::to_string(o.port));
  fs.StringVar(&o.domain, "domain", "", "-domain https://www.example.com");
  fs.StringVar(&o.certFile, "certFile", "", "-certFile cert.pem");
  fs.StringVar(&o.keyFile, "keyFile", "", "-keyFile key.pem");
  fs.BoolVar(&o.debug, "debug", false, "-debug true");
  fs.BoolVar(&o.version, "version", false, "-version true");
  fs.BoolVar(&o.config.WithHeader, "withHeader", true, "-withHeader true");
  fs.BoolVar(&o.config.DisableModify, "disableModify", false, "-disableModify true");
  fs.BoolVar(&o.config.DisableURIModify, "disableURIModify", false, "-disableURIModify true");
  fs.BoolVar(&o.config.DisableFilterAd, "disableFilterAd", false, "-disableFilterAd true");
  fs.StringVar(&o.config.DefaultScheme, "defaultScheme", "", "-defaultScheme https");
  fs.StringVar(&o.config.DefaultHost, "defaultHost", "", "-defaultHost www.example.com");
  // Assigned first so that the next line can pass the field as its own default. A prefix the
  // caller put into o earlier is overwritten.
  o.config.RoutePrefix = "/zelvo/proxy/";
  fs.StringVar(&o.config.RoutePrefix, "routePrefix", o.config.RoutePrefix, "-routePrefix /");
  const adfilter::CleanConfig& d = adfilter::DefaultConfig();
  // The ad-filter flags write to separate fields of o, not to o.config.AdFilter. They have no
  // effect on the relay until ApplyAdFilterFlags copies them.
  fs.IntVar(&o.minSegs, "adFilter.minSegs", d.MinSegs, "-adFilter.minSegs " + std::to_string(d.MinSegs));
  fs.IntVar(&o.maxSegs, "adFilter.maxSegs", d.MaxSegs, "-adFilter.maxSegs " + std::to_string(d.MaxSegs));
  fs.Float64Var(&o.minSecs, "adFilter.minSecs", d.MinSecs, "-adFilter.minSecs " + flags::FormatFloat(d.MinSecs));
  fs.Float64Var(&o.maxSecs, "adFilter.maxSecs", d.MaxSecs, "-adFilter.maxSecs " + flags::FormatFloat(d.MaxSecs));
  fs.BoolVar(&o.adDebug, "adFilter.debug", d.Debug, std::string("-adFilter.debug ") + (d.Debug ? "true" : "false"));
  fs.BoolVar(&o.autoFetchChild, "adFilter.autoFetchChild", d.AutoFetchChild,
             std::string("-adFilter.autoFetchChild ") + (d.AutoFetchChild ? "true" : "false"));
  // Negative numbers are not refused here. For this cap and the one per client, Setup turns them
  // into 0, which means no cap.
  fs.IntVar(&o.maxExchanges, "limit.exchanges", o.maxExchanges,
            "upstream exchanges in flight at once; more are answered 503 (0: no cap)");
  fs.IntVar(&o.maxExchangesPerClient, "limit.perClient", o.maxExchangesPerClient,
            "upstream exchanges in flight per player address; more are answered 503 (0: no cap)");
  fs.IntVar(&o.upstreamHeaderTimeout, "upstream.headerTimeout", o.upstreamHeaderTimeout,
            "seconds to wait for an upstream's response head (0: the 120 s read time-out)");
  fs.IntVar(&o.h2MaxResetsPerSecond, "h2.maxResets", o.h2MaxResetsPerSecond,
            "HTTP/2 streams that may be reset per second on one connection, by the client or by the relay, "
            "before the connection is closed (0: no cap)");
  fs.IntVar(&o.h2MaxEmptyFrames, "h2.maxEmptyFrames", o.h2MaxEmptyFrames,
            "HTTP/2 frames carrying nothing (empty DATA, PRIORITY, zero WINDOW_UPDATE) a client may send per "
            "second before the connection is closed (0: no cap)");
  fs.IntVar(&o.sendTimeout, "player.sendTimeout", o.sendTimeout,
            "seconds a player may take no byte of an answer before the exchange ends (0: no limit)");
  fs.IntVar(&o.bodyTimeout, "player.bodyTimeout", o.bodyTimeout,
            "seconds a request body may bring no byte before the exchange ends (0: no limit)");
  fs.IntVar(&o.minBodyRate, "player.minBodyRate", o.minBodyRate,
            "bytes per second a request body must average over the time spent waiting for it, once that "
            "time passes -player.bodyTimeout (0: no minimum)");
  fs.IntVar(&o.connsPerAddress, "limit.connsPerAddress", o.connsPerAddress,
            "connections one player address may hold open; more are closed at once (0: no cap)");
  fs.IntVar(&o.shutdownGrace, "shutdownGrace", o.shutdownGrace,
            "seconds running responses may take to finish on SIGTERM or SIGINT");
  fs.IntVar(&o.playlistMemoMiB, "playlistMemo", o.playlistMemoMiB,
            "MiB of rewritten playlists remembered, so players of one stream share a rewrite (0: none)");
  fs.IntVar(&o.playlistMaxMiB, "limit.playlist", o.playlistMaxMiB,
            "MiB of the largest playlist read to be rewritten, after decompression; a larger one is answered 502 "
            "(0: no cap of its own)");
  fs.IntVar(&o.playlistMemoryMiB, "limit.playlistMemory", o.playlistMemoryMiB,
            "MiB all requests together may hold for playlists: the text read, its decoded form while it is "
            "rewritten and the answer until it has gone; a playlist that would go beyond is answered 502 "
            "(0: no bound)");
  fs.BoolVar(&o.playlistRevalidate, "playlistMemo.revalidate", o.playlistRevalidate,
             "ask the origin for a remembered playlist on the validators it gave (a strong ETag, a settled "
             "Last-Modified) and answer its 304 with the remembered rewrite, without fetching the body again");
  fs.BoolVar(&o.config.LosslessPlaylists, "playlist.lossless", false,
             "rewrite playlists line by line: every byte kept but the URIs, which point through the relay "
             "(all tags, the whole live window, line endings as written), streamed as they arrive; the "
             "player's _HLS_ delivery directives are passed on to the origin");
  fs.BoolVar(&o.config.SpliceBodies, "splice", false,
             "move bodies that pass unchanged from upstream to player inside the kernel (splice), when both "
             "sides are plain HTTP/1.1 and the length is declared");
  // Only the raw text is kept; CheckFlags parses it to report errors, and Setup parses it again
  // for the list it uses.
  fs.StringVar(&o.upstreamAllow, "upstream.allow", "",
               "comma-separated upstream hosts to relay: names, .domain suffixes (the domain and every name "
               "below it) and address ranges such as 10.0.0.0/8 (for hosts written as IP literals); other "
               "hosts are answered 403 (empty: any host)");
  fs.BoolVar(&o.denyPrivate, "upstream.denyPrivate", false,
             "refuse upstreams at loopback, private, link-local, unique-local, shared (100.64/10) or "
             "unspecified addresses, judged on the address connected to; answered 403");
  // Only the path is stored. Setup does not read the file, so for signed URLs o.config.Signer must
  // be filled before Setup copies the config.
  fs.StringVar(&o.signKeyFile, "signKeyFile", "",
               "file holding the HMAC-SHA256 key (16 bytes or more) relay URLs must be signed with; unsigned, "
               "forged and expired ones are answered 403 (none: no signing; see docs/signing.md)");
  fs.StringVar(&o.urlHeaders, "upstream.urlHeaders", "",
               "comma-separated upstream header fields a relay URL may carry for its stream, e.g. "
               "Referer,Origin,User-Agent; URLs setting others are answered 400 (empty: only signed URLs "
               "carry fields, any but framing and the relay's own; see docs/signing.md)");
  fs.StringVar(&o.metricsAddr, "metrics.addr", "",
               "address of a separate plain-HTTP listener serving /metrics in the Prometheus text format, "
               "e.g. 127.0.0.1:9100 (empty: none)");
  fs.BoolVar(&o.accessLog, "accessLog", false,
             "log one line per finished request to standard output (category access): time, client, method, "
             "protocol, upstream host and path, status, bytes, duration, kind, whether the player left early");
  fs.StringVar(&o.bind, "bind", "", "address to listen on, e.g. 127.0.0.1 or ::1 (empty: every interface)");
  fs.IntVar(&o.threads, "threads", o.threads,
            "event loops, each on a thread of its own (0: one per CPU the process may use: its affinity mask, "
            "within a cgroup CPU quota)");
}

namespace {

// Error converts to true when it holds a failure, and a plain Error() is success. A value that
// parses but yields no entry is made a failure too, so success always comes with a list that
// restricts something.
Error ParseAllowFlag(const std::string& value, AllowList& out) {
  Error e = AllowList::Parse(value, out);
  if (!e && out.empty()) e = Error("no entries");
  if (e) return Error::Wrap("invalid value \"" + value + "\" for flag -upstream.allow", e);
  return Error();
}

Error ParseURLHeadersFlag(const std::string& value, FieldAllowList& out) {
  if (Error e = FieldAllowList::Parse(value, out))
    return Error::Wrap("invalid value \"" + value + "\" for flag -upstream.urlHeaders", e);
  return Error();
}

}  // namespace

// The parsed lists are thrown away, as only the verdict counts. Setup goes through the same two
// helpers, so a value that passes here does not make it throw. An empty flag is skipped, and the
// first failure ends the check, with the header fields tried before the allow list.
Error CheckFlags(const Options& o) {
  if (!o.urlHeaders.empty()) {
    FieldAllowList f;
    if (Error e = ParseURLHeadersFlag(o.urlHeaders, f)) return e;
  }
  if (o.upstreamAllow.empty()) return Error();
  AllowList a;
  return ParseAllowFlag(o.upstreamAllow, a);
}

// Call it once the flags are parsed: it overwrites all six settings, including ones a caller has
// put into o.config.AdFilter directly.
void ApplyAdFilterFlags(Options& o) {
  adfilter::CleanOptions& a = o.config.AdFilter;
  a.MinSegs = o.minSegs;
  a.MaxSegs = o.maxSegs;
  a.MinSecs = o.minSecs;
  a.MaxSecs = o.maxSecs;
  a.Debug = o.adDebug;
  a.AutoFetchChild = o.autoFetchChild;
}

web::HandlerFunc Proxy(ProxyConfig cfg) {
  return [cfg = std::move(cfg)](web::Context& c) -> asio::awaitable<Error> {
    // The wildcard is copied into the coroutine's frame, so the text stays valid while
    // ProxyWithURL is suspended. The config lives in the closure, which must therefore outlast the
    // awaitables it returns. A request for the bare prefix has an empty wildcard and gets 404.
    std::string raw(c.P(0));
    if (raw.empty()) co_return web::ErrNotFound();
    co_return co_await ProxyWithURL(c, raw, cfg);
  };
}

// Not a coroutine: the awaitable handed back is the answer's or the next
// handler's, so the middleware costs a request no frame of its own.
web::HandlerFunc pingMW(web::HandlerFunc next) {
  return [next = std::move(next)](web::Context& c) -> asio::awaitable<Error> {
    // Only the exact wildcard matches: with the prefix /zelvo/proxy/, the path /zelvo/proxy/ping
    // is answered here, while ping/ or ping?x as an escaped upstream goes on to the relay.
    if (c.Param("*") == "ping") {
      if (obs::Trace* t = c.Request().StdRequest().trace) t->ping = true;
      return c.String("pong");
    }
    return next(c);
  };
}

std::shared_ptr<net::Transport> UpstreamTransport(const Options& o) {
  net::TransportOptions to;
  // A negative value becomes 0, which by the flag's text leaves the 120 s read time-out in charge.
  // The other transport options keep their defaults.
  to.responseHeaderTimeout = std::chrono::seconds(std::max<int64_t>(o.upstreamHeaderTimeout, 0));
  return net::MakeTransport(std::move(to));
}

// A method the router has no slot for (a lower-case "get", an invented
// one) under the route prefix is refused 405 like PUT, with the CORS
// headers, so a browser player can read the refusal.
web::MiddlewareFunc refuseUnknownMethods(std::string prefix, const web::CORSConfig& cors) {
  // The refusal is wrapped in the CORS middleware once, when the middleware is built, and that one
  // handler then serves all such requests.
  web::HandlerFunc refuse = web::CORSWithConfig(cors)(
      [](web::Context&) -> asio::awaitable<Error> { co_return web::ErrMethodNotAllowed(); });
  return [prefix = std::move(prefix), refuse = std::move(refuse)](web::HandlerFunc next) -> web::HandlerFunc {
    return [prefix, refuse, next = std::move(next)](web::Context& c) -> asio::awaitable<Error> {
      // A negative slot means the router does not know the method. Paths outside the prefix go on
      // to next, so they get the application's usual answer and none of the relay's CORS headers.
      if (web::MethodSlot(c.Request().Method()) < 0 && c.Request().StdRequest().url.Path.starts_with(prefix))
        return refuse(c);
      return next(c);
    };
  };
}

std::unique_ptr<server::Engine> Setup(web::Application& app, const Options& o) {
  // One CORS policy serves three places: the refusal of unknown methods, the relay route and the
  // route for refused methods. It must be complete before the first of them takes it.
  web::CORSConfig cors = web::DefaultCORSConfig();
  if (!o.domain.empty()) {
    // Split at every ","; pieces are kept as written, empty ones included.
    cors.AllowOrigins.clear();
    // For "a,b" the first pass finds the comma at 1, stores "a" and moves i to 2; the second finds
    // none, stores "b" and stops. A trailing comma therefore adds one last empty piece.
    size_t i = 0;
    for (;;) {
      size_t j = o.domain.find(',', i);
      cors.AllowOrigins.push_back(o.domain.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  // Later calls run outside earlier ones: recovery stays the outermost.
  app.Pre(refuseUnknownMethods(o.config.RoutePrefix, cors));
  app.Pre(web::RecoverWithConfig(web::RecoverConfig{}));
  // Work goes on in a copy because o is const. The copy is moved into the handler when the relay
  // route is registered, so everything that belongs in it must be set before that, and the route
  // patterns read the prefix from o.config instead.
  ProxyConfig cfg = o.config;
  // One object holds both caps, so it is made as soon as either is set, and the other is passed as
  // 0. It is shared by pointer, so copies of the config count against the same totals.
  if (o.maxExchanges > 0 || o.maxExchangesPerClient > 0) {
    cfg.Limits = std::make_shared<ExchangeLimits>(size_t(std::max<int64_t>(o.maxExchanges, 0)),
                                                  size_t(std::max<int64_t>(o.maxExchangesPerClient, 0)));
  }
  // The shift by 20 turns MiB into bytes: 64 becomes 67108864. With 0 or less no memo is created
  // here.
  if (o.playlistMemoMiB > 0) cfg.Memo = std::make_shared<PlaylistMemo>(size_t(o.playlistMemoMiB) << 20);
  cfg.RevalidatePlaylists = o.playlistRevalidate;
  cfg.MaxPlaylistBytes = size_t(std::max<int64_t>(o.playlistMaxMiB, 0)) << 20;
  if (o.playlistMemoryMiB > 0) cfg.PlaylistBudget = std::make_shared<MemoryBudget>(size_t(o.playlistMemoryMiB) << 20);
  // The dial guard is created even when private addresses are allowed, because the relay's own
  // listeners are registered with it below. The route's config and the engine's callback share
  // that one object, so addresses learnt at start-up apply to requests.
  auto guard = std::make_shared<UpstreamGuard>();
  guard->dial = std::make_shared<net::DialGuard>(o.denyPrivate);
  // Without the flag, allow is left unset on the guard, which stands for any host; an empty list
  // is never installed, since ParseAllowFlag refuses it.
  if (!o.upstreamAllow.empty()) {
    auto allow = std::make_unique<AllowList>();
    // main checks the flags before; any other caller learns it here.
    if (Error e = ParseAllowFlag(o.upstreamAllow, *allow)) throw std::invalid_argument(e.Text());
    guard->allow = std::move(allow);
  }
  cfg.Guard = guard;
  if (!o.urlHeaders.empty()) {
    auto fields = std::make_shared<FieldAllowList>();
    if (Error e = ParseURLHeadersFlag(o.urlHeaders, *fields)) throw std::invalid_argument(e.Text());
    cfg.URLHeaders = std::move(fields);
  }
  // A transport given by the caller is used as it is, and -upstream.headerTimeout then has no
  // effect on it.
  if (!cfg.Transport) cfg.Transport = UpstreamTransport(o);
  // HEAD is relayed like GET (players probe the type of a URL with it).
  app.Route("GET,HEAD,POST,OPTIONS", o.config.RoutePrefix + "*", Proxy(std::move(cfg)), web::CORSWithConfig(cors),
            [](web::HandlerFunc next) { return pingMW(std::move(next)); });
  // The methods the relay refuses still answer with the CORS headers, so a
  // browser player can read the refusal.
  app.Route("PUT,DELETE,PATCH,TRACE,CONNECT", o.config.RoutePrefix + "*",
            [](web::Context&) -> asio::awaitable<Error> { co_return web::ErrMethodNotAllowed(); },
            web::CORSWithConfig(cors));
  server::Config ec;
  ec.Address = ListenAddress(o.bind, o.port);
  if (!o.certFile.empty() && !o.keyFile.empty()) {
    ec.TLSCertFile = o.certFile;
    ec.TLSKeyFile = o.keyFile;
  }
  ec.MaxResetsPerSecond = int(std::max<int64_t>(o.h2MaxResetsPerSecond, 0));
  // The clamp comes before the narrowing to int: 3000000000 becomes 2147483647, where a bare
  // conversion would wrap to a negative number.
  ec.MaxEmptyFramesPerSecond = int(std::clamp<int64_t>(o.h2MaxEmptyFrames, 0, INT32_MAX));
  ec.SendTimeout = std::chrono::seconds(std::max<int64_t>(o.sendTimeout, 0));
  ec.BodyTimeout = std::chrono::seconds(std::max<int64_t>(o.bodyTimeout, 0));
  // The upper bound is that of the unsigned 32-bit field, 4294967295, and a negative rate becomes
  // 0, meaning no minimum.
  ec.MinBodyRate = uint32_t(std::clamp<int64_t>(o.minBodyRate, 0, UINT32_MAX));
  ec.MaxConnsPerAddress = int(std::clamp<int64_t>(o.connsPerAddress, 0, INT32_MAX));
  // Negative counts mean the automatic one, as 0 does.
  ec.Threads = int(std::clamp<int64_t>(o.threads, 0, kMaxThreads));
  // The relay never fetches from its own listeners, whatever the spelling
  // of their address in an upstream URL.
  ec.OnListening = [dial = guard->dial](std::string_view address, int port) {
    // The error code keeps make_address from throwing; an address that is not an IP literal is
    // passed over. The callback holds its own reference to the dial guard, so it can run after
    // Setup has returned.
    boost::system::error_code bad;
    auto a = asio::ip::make_address(address, bad);
    if (!bad) dial->AddListener(a, uint16_t(port));
  };
  // Has to come before the next line, which moves ec into the engine.
  InstallObservation(ec, o);
  return server::NewWithConfig(std::move(ec));
}

// "::1" with port 8080 gives "[::1]:8080", "[::1]" keeps its brackets and an empty host gives
// ":8080". Any colon marks the host as IPv6, so it must be passed without a port. That test also
// comes first so that front() is not called on an empty string.
std::string ListenAddress(const std::string& host, int64_t port) {
  std::string a;
  if (host.find(':') != std::string::npos && host.front() != '[') {
    a = "[" + host + "]";
  } else {
    a = host;
  }
  a.push_back(':');
  a += std::to_string(port);
  return a;
}

}  // namespace hls::relay
