#include "relay/exchange.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "log/log.h"
#include "net/cookie.h"
#include "net/transport.h"
#include "relay/guard.h"
#include "relay/lossless.h"
#include "relay/metrics.h"
#include "relay/modify.h"
#include "relay/resolve.h"
#include "relay/revalidate.h"
#include "relay/sign.h"
#include "relay/url_headers.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/middleware.h"
#include "log/stdlog.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr auto kFlushInterval = std::chrono::seconds(10);

// What the player sees of an exchange that failed before its answer began.
asio::awaitable<void> ProxyError(server::ResponseWriter& w, const Error& err) {
  log::StdLog("http: proxy error: " + err.Text());
  co_await w.WriteHead(502);
}

// The player's address as upstreams expect it: an IPv4 player reached
// through the dual-stack socket is named by its plain IPv4 address.
std::string ClientIP(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string_view host = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && net::EqualFold(host.substr(0, kMapped.size()), kMapped) &&
      host.find('.') != std::string_view::npos)
    host.remove_prefix(kMapped.size());
  return std::string(host);
}

// An answer the relay cannot pass on: a protocol switch nobody asked for
// (the relay never forwards an upgrade) or a status outside HTTP's range.
Error CheckStatus(int status) {
  if (status == 101) return Error("upstream switched protocols without being asked to");
  if (status < 100 || status > 599) return Error("upstream answered with status " + std::to_string(status));
  return Error();
}

const Error& AbortHandler() {
  static const Error e("relay: answer abandoned mid-body");
  return e;
}

// Logs refused exchanges at most once a second, with the running count.
void CountRefusal(const ExchangeLimits& limits) {
  static std::atomic<int64_t> lastSecond{0};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastSecond.load(std::memory_order_relaxed);
  if (now == last || !lastSecond.compare_exchange_strong(last, now)) return;
  log::Default().Warnf("upstream exchanges refused so far: %d (%d in flight)", int64_t(limits.refused()),
                       int64_t(limits.inFlight()));
}

// Sends the request upstream, conditional on the remembered playlist when
// there is one. A 304 naming another version than the one remembered is
// asked again, plainly, rather than guessing which one the origin meant;
// remembered is cleared then.
asio::awaitable<std::pair<Error, std::unique_ptr<net::ClientResponse>>> RoundTrip(
    net::Transport& transport, const std::function<net::ClientRequest(bool conditional)>& request,
    PlaylistMemo::Hit* remembered) {
  auto answer = co_await transport.RoundTrip(request(remembered != nullptr));
  if (remembered && !answer.first && answer.second->status == 304 &&
      !ConfirmsRemembered(*remembered->validators, answer.second->header)) {
    answer.second.reset();
    *remembered = {};
    answer = co_await transport.RoundTrip(request(false));
  }
  co_return answer;
}

// Offers the rest of an unchanged body to the player's writer, to be moved
// kernel to kernel. True when the exchange goes on: the body went out whole,
// or the writer could not take it and the copy carries on; false when the
// answer is cut short.
asio::awaitable<bool> SendRest(server::ResponseWriter& w, io::RawSource& raw, ExchangeProbe& probe,
                               const net::RoundTripCancel& cancel) {
  server::RawSend rs = co_await w.SendRaw(raw);
  if (!rs.taken || (!rs.writeErr && !rs.readErr)) co_return true;
  if (!rs.writeErr) {
    log::StdLog("relay: upstream body failed while copying: " + rs.readErr.Text());
    if (!cancel.cancelled()) probe.Failed(rs.readErr);
  }
  co_return false;
}

asio::awaitable<Error> Exchange(server::Request& req, server::ResponseWriter& w, std::string_view sessionCookie,
                                const net::URL& upstream, const ProxyConfig& cfg) {
  if (Error e = GuardRequest(req, upstream, cfg)) co_return e;
  ExchangeProbe probe(req, upstream);
  ExchangeLimits::Ticket ticket;
  if (cfg.Limits) {
    ticket = cfg.Limits->Acquire(ClientIP(req.remoteAddr));
    if (!ticket) {
      CountRefusal(*cfg.Limits);
      w.header().Set("Retry-After", "1");
      co_return web::NewHTTPError(503);
    }
  }

  // A playlist the memo holds is asked for on the validators its origin gave.
  PlaylistMemo::Hit remembered;
  if (!RevalidationFor(req, upstream, cfg, remembered)) remembered = {};

  // A player that leaves cancels the exchange at once, whether the
  // upstream is still to answer or stalls in the body, instead of holding
  // both connections until a time-out.
  auto cancel = std::make_shared<net::RoundTripCancel>();
  auto request = [&](bool conditional) {
    net::ClientRequest out;
    out.method = req.method;
    // Scheme, host, path and query all come from the upstream URL: the
    // player's own query (relay options such as filterAd) is not forwarded.
    out.url.Scheme = upstream.Scheme;
    out.url.Host = upstream.Host;
    out.url.Path = upstream.Path;
    out.url.RawPath = upstream.RawPath;
    out.url.RawQuery = upstream.RawQuery;
    out.host = upstream.Host;
    out.header = OutgoingHeaders(req, sessionCookie, cfg);
    // Header fields the relay URL carries go out over the player's own.
    ApplyFields(RequestFields(req, cfg), out.header);
    AppendVia(req.header, out.header);
    if (conditional) AddConditions(*remembered.validators, out.header);
    if (cfg.Guard) out.guard = cfg.Guard->dial;
    if (req.contentLength != std::optional<uint64_t>(0) && req.body) {
      out.contentLength = req.contentLength;
      out.body = std::shared_ptr<io::AsyncReader>(std::shared_ptr<void>(), req.body);  // lent for the round trip
    }
    out.cancel = cancel;
    out.rawBody = cfg.SpliceBodies && !req.tls && req.protoMajor == 1 && req.method != "HEAD";
    return out;
  };
  auto handle = std::make_shared<net::ClientResponse*>(nullptr);
  w.OnPeerGone([cancel, handle] {
    cancel->Cancel();
    if (*handle) (*handle)->Cancel();
  });
  struct Unwatch {
    server::ResponseWriter& w;
    ~Unwatch() { w.OnPeerGone(nullptr); }
  } unwatch{w};

  auto [err, resp] = co_await RoundTrip(*cfg.Transport, request, remembered.out ? &remembered : nullptr);
  if (err && cancel->cancelled()) {
    w.Abort();
    co_return AbortHandler();
  }
  if (err) {
    if (Error refusal = GuardRefusal(err)) co_return refusal;
  }
  if (!err) probe.Answered();
  if (!err) err = CheckStatus(resp->status);
  if (err) {
    probe.Failed(err);
    co_await ProxyError(w, err);
    co_return Error();
  }

  UpstreamResponse r;
  r.status = resp->status;
  r.header = std::move(resp->header);
  r.contentLength = resp->contentLength;
  net::RemoveHopByHop(r.header);
  r.body = UpstreamBody(std::move(resp), handle);
  if (remembered.out && r.status == 304) r.remembered = std::move(remembered);

  if (!cfg.DisableModify) {
    if (Error me = co_await ModifyResponse(req, r, upstream, cfg)) {
      r.body.reset();  // closes the upstream response before we answer
      if (!cancel->cancelled()) probe.Failed(me);
      co_await ProxyError(w, me);
      co_return Error();
    }
  }

  // The upstream's headers join those already set (the CORS headers).
  net::Header& h = w.header();
  for (auto& f : r.header.fields()) h.fields().push_back(std::move(f));
  co_await w.WriteHead(r.status);
  // The player learns the status at once, even when the upstream is slow
  // with its first body bytes (a live source, a stalling origin). A body
  // that is ready goes out with the head in one write.
  if (!r.body->Ready()) {
    if (Error fe = co_await w.Flush()) {
      r.body.reset();
      w.Abort();
      co_return AbortHandler();
    }
  }

  // Without a declared length every write is flushed at once; otherwise
  // bytes are pushed out at least every flush interval.
  bool flushEach = !r.contentLength.has_value();
  auto lastFlush = std::chrono::steady_clock::now();
  // An in-memory body (a rewritten playlist) goes out in one write, straight
  // from where it is held.
  std::optional<std::string_view> memory = MemoryRest(*r.body);
  std::unique_ptr<char[]> buf(memory ? nullptr : new char[kCopyBuffer]);
  bool splice = cfg.SpliceBodies && !memory && r.contentLength;
  for (;;) {
    if (splice) {
      // Tried before each read: the bytes that came with the upstream's head
      // go out through the copy first.
      if (io::RawSource* raw = r.body->Raw()) {
        splice = false;
        if (!co_await SendRest(w, *raw, probe, *cancel)) {
          r.body.reset();
          w.Abort();
          co_return AbortHandler();
        }
      }
    }
    const char* data = buf.get();
    io::ReadResult rr;
    if (memory) {
      data = memory->data();
      rr = {memory->size(), io::Eof()};
    } else {
      rr = co_await r.body->Read(buf.get(), kCopyBuffer);
    }
    if (rr.n > 0) {
      if (Error we = co_await w.Write(std::string_view(data, rr.n))) {
        r.body.reset();
        w.Abort();
        co_return AbortHandler();
      }
      auto now = std::chrono::steady_clock::now();
      if (flushEach || now - lastFlush >= kFlushInterval) {
        if (Error fe = co_await w.Flush()) {
          r.body.reset();
          w.Abort();
          co_return AbortHandler();
        }
        lastFlush = now;
      }
    }
    if (rr.err) {
      if (rr.err.Is(io::Eof())) break;
      log::StdLog("relay: upstream body failed while copying: " + rr.err.Text());
      if (!cancel->cancelled()) probe.Failed(rr.err);
      r.body.reset();
      // The head goes out first even when nothing of the body could be
      // made, so the player sees a truncated answer rather than none.
      co_await w.Flush();
      w.Abort();
      co_return AbortHandler();
    }
  }
  co_return Error();
}

}  // namespace

net::Header OutgoingHeaders(const server::Request& req, std::string_view sessionCookie, const ProxyConfig& cfg) {
  net::Header out;
  if (cfg.WithHeader) {
    out = req.header;
    out.Del("Cookie");
    if (!sessionCookie.empty()) {
      // One "Cookie" line per cookie; the framework's session cookie stays here.
      for (const net::Cookie& c : net::ReadCookies(req.header.Values("Cookie"))) {
        if (c.name == sessionCookie) continue;
        out.Add("Cookie", c.name + "=" + c.value);
      }
    }
    out.Del("Referer");
    out.Del("Origin");
    out.Del("Authorization");
    out.Del("WWW-Authenticate");
  }
  net::RemoveHopByHop(out);
  std::string ip = ClientIP(req.remoteAddr);
  if (!ip.empty()) {
    std::string xff;
    for (const std::string& v : out.Values("X-Forwarded-For")) {
      if (!xff.empty()) xff += ", ";
      xff += v;
    }
    if (!xff.empty()) xff += ", ";
    xff += ip;
    out.Set("X-Forwarded-For", std::move(xff));
  }
  return out;
}

asio::awaitable<Error> proxyHTTP(server::Request& req, server::ResponseWriter& w, std::string_view sessionCookie,
                                 const net::URL& upstream, const ProxyConfig& cfg) {
  // A fault inside the exchange becomes its result instead of unwinding
  // into the framework.
  try {
    co_return co_await Exchange(req, w, sessionCookie, upstream, cfg);
  } catch (...) {
    co_return Error(web::FaultText(std::current_exception()));
  }
}

asio::awaitable<Error> ProxyWithURLStandard(server::Request& req, server::ResponseWriter& w, std::string_view sessionCookie,
                                            std::string_view rawURL, const ProxyConfig& cfg) {
  net::URL u;
  if (Error e = cfg.Signer ? ResolveSigned(req, rawURL, cfg, u) : ResolveWithFields(req, rawURL, cfg, u)) co_return e;
  // Low-latency players ask for playlist versions through the query of the
  // URL they were given, which is the relay's.
  if (cfg.LosslessPlaylists) ForwardDeliveryDirectives(req.url.RawQuery, u);
  co_return co_await proxyHTTP(req, w, sessionCookie, u, cfg);
}

asio::awaitable<Error> ProxyWithURL(web::Context& c, std::string_view rawURL, const ProxyConfig& cfg) {
  return ProxyWithURLStandard(c.Request().StdRequest(), c.Response().StdResponseWriter(), c.SessionOptions().Name,
                              rawURL, cfg);
}

}  // namespace hls::relay
