// The upstream transport: picks the route of a request (direct, through an
// http proxy, or tunnelled with CONNECT), takes a pooled connection or dials
// one, runs the exchange, and retries once on a fresh connection when a
// pooled one turns out to have been closed by the server.

#include <charconv>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/transport_internal.h"
#include "base/text.h"

namespace hls::net {
namespace {

using namespace detail;


std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Requests that may be sent again when a reused connection failed before
// any of the answer arrived.
bool Replayable(const ClientRequest& req) {
  if (req.body && req.contentLength != uint64_t(0)) return false;
  static constexpr std::string_view kSafe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  for (auto m : kSafe)
    if (req.method == m) return true;
  return req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

// How one request reaches its server.
struct Route {
  bool https = false;
  std::string host, port;  // the origin server
  std::optional<URL> proxy;
  std::string proxyHost, proxyPort, proxyAuth;
  std::string key;  // pool key: connections are interchangeable within it
};

class TransportImpl final : public Transport {
 public:
  explicit TransportImpl(TransportOptions o)
      : opts_(std::move(o)), pool_(std::make_shared<Pool>(opts_.maxIdlePerHost, opts_.maxIdleConns, opts_.idleConnTimeout)) {
    if (opts_.proxy) {
      proxy_ = *opts_.proxy;
    } else if (opts_.proxyFromEnvironment) {
      proxy_ = ProxySettingsFromEnvironment();
    }
    // A CA file of the operator's is read at once, so a bad one shows at
    // start; otherwise the TLS context waits for the first https origin
    // (it costs a few MiB of resident memory that a plain-HTTP relay never
    // needs).
    if (!opts_.caFile.empty()) (void)Tls();
  }

  ~TransportImpl() override { pool_->CloseAll(); }

  asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest req) override {
    using Result = std::pair<Error, std::unique_ptr<ClientResponse>>;
    if (initErr_) co_return Result{initErr_, nullptr};
    Route rt;
    if (Error err = MakeRoute(req.url, rt)) co_return Result{err, nullptr};
    const DialGuard* guard = req.guard.get();
    if (guard && rt.proxy) {
      // The proxy resolves the origin's name and connects to it, out of
      // sight: only an origin written as an IP literal can be judged here.
      // The proxy's own address is the operator's choice and not checked.
      if (Error err = CheckLiteralOrigin(*guard, rt)) co_return Result{err, nullptr};
    }

    SendParams sp;
    sp.ioTimeout = opts_.readIdleTimeout;
    sp.headerTimeout = opts_.responseHeaderTimeout;
    sp.maxHeaderBytes = opts_.maxResponseHeaderBytes;
    if (rt.proxy && !rt.https) {
      // Through an http proxy a plain request names its whole URL.
      sp.target = req.url.Scheme + "://" + req.url.Host + req.url.RequestURI();
      sp.proxyAuth = rt.proxyAuth;
    } else {
      sp.target = req.url.RequestURI();
    }
    if (sp.target.empty()) sp.target = "/";
    // Credentials in the URL become Basic authentication, as browsers do.
    if (req.url.User) {
      sp.authorization = "Basic " + Base64(req.url.User->username + ":" + req.url.User->password);
    }

    // Pooled connections are looked up on this coroutine's own loop: one of
    // another loop would make the exchange resume there.
    asio::execution_context& loop = asio::query(co_await asio::this_coro::executor, asio::execution::context);
    const bool replayable = Replayable(req);
    RoundTripCancel* cancel = req.cancel.get();
    auto cancelled = [cancel] { return cancel && cancel->cancelled(); };
    for (int attempt = 0;; ++attempt) {
      if (cancelled()) co_return Result{ErrRoundTripCancelled(), nullptr};
      std::unique_ptr<UpstreamConn> c = attempt == 0 ? pool_->Get(loop, rt.key) : nullptr;
      // A pooled connection may have been made for a request with another
      // guard (or none): its address is judged again, and a fresh dial
      // gives the refusal its error.
      if (c && guard && !rt.proxy && guard->Check(c->remote().address(), c->remote().port())) c.reset();
      if (!c) {
        auto [err, fresh] = co_await Connect(rt, rt.proxy ? nullptr : guard);
        if (cancelled()) co_return Result{ErrRoundTripCancelled(), nullptr};
        if (err) co_return Result{err, nullptr};
        c = std::move(fresh);
      }
      const bool reused = c->reused;
      // While the request goes out and the head is awaited, a cancel shuts
      // this connection down.
      if (cancel) cancel->Bind(c->Interrupter());
      SendResult sr = co_await Exchange(c, req, sp, pool_, rt.key);
      if (cancel) cancel->Bind(nullptr);
      if (cancelled()) co_return Result{ErrRoundTripCancelled(), nullptr};
      if (!sr.err) co_return Result{Error(), std::move(sr.resp)};
      // c, if still here, closes on the next iteration or on return.
      if (attempt == 0 && reused && sr.retryable && !sr.bodyStarted && replayable) continue;
      co_return Result{sr.err, nullptr};
    }
  }

  void CloseIdleConnections() override { pool_->CloseAll(false); }
  size_t IdleConnections() override { return pool_->IdleCount(); }

 private:
  Error MakeRoute(const URL& u, Route& rt) {
    if (u.Scheme != "http" && u.Scheme != "https") {
      return Error("unsupported protocol scheme \"" + u.Scheme + "\"");
    }
    if (u.Host.empty()) return Error("upstream request: the URL names no host");
    rt.https = u.Scheme == "https";
    rt.host = text::Lower(u.Hostname());
    rt.port = u.Port();
    if (rt.port.empty()) rt.port = rt.https ? "443" : "80";
    if (rt.host.empty()) return Error("upstream request: the URL names no host");
    if (Error err = ProxyForURL(proxy_, u, rt.proxy)) return err;
    const std::string origin = JoinHostPort(rt.host, rt.port);
    if (!rt.proxy) {
      rt.key = u.Scheme + "://" + origin;
      return Error();
    }
    rt.proxyHost = text::Lower(rt.proxy->Hostname());
    rt.proxyPort = rt.proxy->Port();
    if (rt.proxyPort.empty()) rt.proxyPort = "80";
    if (rt.proxy->User) {
      const Userinfo& ui = *rt.proxy->User;
      rt.proxyAuth = "Basic " + Base64(ui.username + ":" + ui.password);
    }
    // Plain requests share the proxy's connections whatever their origin.
    rt.key = "proxy " + JoinHostPort(rt.proxyHost, rt.proxyPort) + (rt.https ? " https://" + origin : " http");
    return Error();
  }

  static Error CheckLiteralOrigin(const DialGuard& guard, const Route& rt) {
    asio::ip::address a;
    if (!ParseHostAddress(rt.host, a)) return Error();
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(rt.port.data(), rt.port.data() + rt.port.size(), port);
    if (ec != std::errc() || end != rt.port.data() + rt.port.size()) return Error();  // the proxy refuses it
    if (Error r = guard.Check(a, port)) return Error::Wrap("not connecting to " + JoinHostPort(rt.host, rt.port), r);
    return Error();
  }

  asio::awaitable<std::pair<Error, std::unique_ptr<UpstreamConn>>> Connect(const Route& rt, const DialGuard* guard) {
    using Result = std::pair<Error, std::unique_ptr<UpstreamConn>>;
    if (!rt.proxy) {
      auto [err, c] = co_await UpstreamConn::Dial(rt.host, rt.port, opts_.connectTimeout, guard);
      if (err) co_return Result{err, nullptr};
      if (rt.https) {
        if (Error terr = co_await c->StartTLS(Tls(), rt.host, opts_.tlsHandshakeTimeout)) {
          co_return Result{terr, nullptr};
        }
      }
      co_return Result{Error(), std::move(c)};
    }
    auto [err, c] = co_await UpstreamConn::Dial(rt.proxyHost, rt.proxyPort, opts_.connectTimeout);
    if (err) co_return Result{Error::Wrap("forward proxy", err), nullptr};
    if (rt.https) {
      if (Error perr = co_await ProxyConnect(*c, JoinHostPort(rt.host, rt.port), rt.proxyAuth, opts_.connectTimeout,
                                             opts_.maxResponseHeaderBytes)) {
        co_return Result{perr, nullptr};
      }
      if (Error terr = co_await c->StartTLS(Tls(), rt.host, opts_.tlsHandshakeTimeout)) {
        co_return Result{terr, nullptr};
      }
    }
    co_return Result{Error(), std::move(c)};
  }

  // The client TLS context, made on first use by any loop.
  ssl::context& Tls() {
    std::call_once(tlsOnce_, [this] {
      ctx_.emplace(ssl::context::tls_client);
      SSL_CTX* c = ctx_->native_handle();
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
      // Only HTTP/1.1 is spoken here: a server must not pick h2.
      static const unsigned char kAlpn[] = "\x08http/1.1";
      SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn - 1);
      error_code ec;
      ctx_->set_default_verify_paths(ec);
      if (!opts_.caFile.empty()) {
        ctx_->load_verify_file(opts_.caFile, ec);
        if (ec) initErr_ = Error("TLS CA file " + opts_.caFile + ": " + ec.message());
      }
      ctx_->set_verify_mode(ssl::verify_peer);
    });
    return *ctx_;
  }

  TransportOptions opts_;
  ProxySettings proxy_;
  std::once_flag tlsOnce_;
  std::optional<ssl::context> ctx_;
  std::shared_ptr<Pool> pool_;
  Error initErr_;  // set only before the first request, never after
};

}  // namespace

const Error& ErrRoundTripCancelled() {
  static const Error e("upstream request cancelled");
  return e;
}

const Error& ErrClosedBeforeAnswer() {
  static const Error e("upstream closed the connection before answering");
  return e;
}

std::unique_ptr<Transport> MakeTransport(TransportOptions opts) {
  return std::make_unique<TransportImpl>(std::move(opts));
}

}  // namespace hls::net
