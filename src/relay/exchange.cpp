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
#include "relay/plan.h"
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

// Under caps, takes a slot for the exchange; a refused one is answered 503.
Error TakeSlot(server::Request& req, server::ResponseWriter& w, const ProxyConfig& cfg,
               ExchangeLimits::Ticket& ticket) {
  if (!cfg.Limits) return Error();
  ticket = cfg.Limits->Acquire(ClientIP(req.remoteAddr));
  if (ticket) return Error();
  CountRefusal(*cfg.Limits);
  w.header().Set("Retry-After", "1");
  return web::NewHTTPError(503);
}

// What goes upstream for the player's request; conditional on the
// remembered playlist's validators when given.
net::ClientRequest UpstreamRequest(const server::Request& req, std::string_view sessionCookie, const net::URL& upstream,
                                   const ProxyConfig& cfg, const ExchangePlan& plan,
                                   const PlaylistValidators* conditions,
                                   const std::shared_ptr<net::RoundTripCancel>& cancel) {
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
  if (conditions) AddConditions(*conditions, out.header);
  if (cfg.Guard) out.guard = cfg.Guard->dial;
  if (req.contentLength != std::optional<uint64_t>(0) && req.body) {
    out.contentLength = req.contentLength;
    out.body = std::shared_ptr<io::AsyncReader>(std::shared_ptr<void>(), req.body);  // lent for the round trip
  }
  out.cancel = cancel;
  out.rawBody = plan.rawUpstream;
  return out;
}

// Sends the player's request upstream, conditional on the remembered
// playlist when there is one. A 304 naming another version than the one
// remembered is asked again, plainly, rather than guessing which one the
// origin meant; remembered is cleared then.
asio::awaitable<std::pair<Error, std::unique_ptr<net::ClientResponse>>> RoundTrip(
    const server::Request& req, std::string_view sessionCookie, const net::URL& upstream, const ProxyConfig& cfg,
    const ExchangePlan& plan, const std::shared_ptr<net::RoundTripCancel>& cancel, PlaylistMemo::Hit& remembered) {
  const PlaylistValidators* conditions = remembered.out ? remembered.validators.get() : nullptr;
  auto answer = co_await cfg.Transport->RoundTrip(
      UpstreamRequest(req, sessionCookie, upstream, cfg, plan, conditions, cancel));
  if (conditions && !answer.first && answer.second->status == 304 &&
      !ConfirmsRemembered(*conditions, answer.second->header)) {
    answer.second.reset();
    remembered = {};
    answer = co_await cfg.Transport->RoundTrip(
        UpstreamRequest(req, sessionCookie, upstream, cfg, plan, nullptr, cancel));
  }
  co_return answer;
}

// Gives up an answer half-way (the upstream, if any, closed first): the
// player's writer is told, so the player can tell the answer is cut.
Error Abandon(server::ResponseWriter& w) {
  w.Abort();
  return AbortHandler();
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

// Writes the head and sends the body to the player: an in-memory answer in
// one write, anything else read by read, or kernel to kernel when the plan
// allows it. False when the answer is cut short (the player gone, the
// upstream failed); the caller then abandons it, in one place.
asio::awaitable<bool> CopyBody(server::ResponseWriter& w, UpstreamResponse& r, const ExchangePlan& plan,
                               ExchangeProbe& probe, const net::RoundTripCancel& cancel) {
  // The upstream's headers join those already set (the CORS headers).
  net::Header& h = w.header();
  for (auto& f : r.header.fields()) h.fields().push_back(std::move(f));
  // An in-memory body (a rewritten playlist) is framed by its length, known
  // here, rather than in chunks: head and body then go out in one write,
  // with no last chunk after them.
  std::optional<std::string_view> memory = MemoryRest(*r.body);
  if (memory && !h.Has("Content-Length")) h.Set("Content-Length", std::to_string(memory->size()));
  co_await w.WriteHead(r.status);
  // The player learns the status at once, even when the upstream is slow
  // with its first body bytes (a live source, a stalling origin). A body
  // that is ready goes out with the head in one write.
  if (!r.body->Ready()) {
    if (co_await w.Flush()) co_return false;
  }
  // Without a declared length every write is flushed at once; otherwise
  // bytes are pushed out at least every flush interval.
  const bool flushEach = !r.contentLength.has_value();
  // An in-memory body (a rewritten playlist) goes out in one write, straight
  // from where it is held.
  if (memory) {
    if (memory->empty()) co_return true;
    if (co_await w.Write(*memory)) co_return false;
    if (flushEach) {
      if (co_await w.Flush()) co_return false;
    }
    co_return true;
  }
  auto lastFlush = std::chrono::steady_clock::now();
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  bool raw = plan.rawCopy;
  for (;;) {
    if (raw) {
      // Tried before each read: the bytes that came with the upstream's head
      // go out through the copy first.
      if (io::RawSource* src = r.body->Raw()) {
        raw = false;
        if (!co_await SendRest(w, *src, probe, cancel)) co_return false;
      }
    }
    io::ReadResult rr = co_await r.body->Read(buf.get(), kCopyBuffer);
    if (rr.n > 0) {
      if (co_await w.Write(std::string_view(buf.get(), rr.n))) co_return false;
      auto now = std::chrono::steady_clock::now();
      if (flushEach || now - lastFlush >= kFlushInterval) {
        if (co_await w.Flush()) co_return false;
        lastFlush = now;
      }
    }
    if (rr.err) {
      if (rr.err.Is(io::Eof())) co_return true;
      log::StdLog("relay: upstream body failed while copying: " + rr.err.Text());
      if (!cancel.cancelled()) probe.Failed(rr.err);
      r.body.reset();
      // The head goes out first even when nothing of the body could be
      // made, so the player sees a truncated answer rather than none.
      co_await w.Flush();
      co_return false;
    }
  }
}

// The upstream's answer as the response modifier edits it.
UpstreamResponse FromUpstream(std::unique_ptr<net::ClientResponse> resp, std::shared_ptr<net::ClientResponse*> handle) {
  UpstreamResponse r;
  r.status = resp->status;
  r.header = std::move(resp->header);
  r.contentLength = resp->contentLength;
  net::RemoveHopByHop(r.header);
  r.body = UpstreamBody(std::move(resp), std::move(handle));
  return r;
}

// A player that leaves cancels the exchange at once, whether the upstream is
// still to answer or stalls in the body, instead of holding both
// connections until a time-out. Watches for as long as it lives.
class PlayerWatch {
 public:
  explicit PlayerWatch(server::ResponseWriter& w)
      : w_(w), cancel_(std::make_shared<net::RoundTripCancel>()),
        handle_(std::make_shared<net::ClientResponse*>(nullptr)) {
    w_.OnPeerGone([cancel = cancel_, handle = handle_] {
      cancel->Cancel();
      if (*handle) (*handle)->Cancel();
    });
  }
  ~PlayerWatch() { w_.OnPeerGone(nullptr); }
  PlayerWatch(const PlayerWatch&) = delete;
  PlayerWatch& operator=(const PlayerWatch&) = delete;

  const std::shared_ptr<net::RoundTripCancel>& cancel() const { return cancel_; }
  // Set by the upstream body while it lives, for cancelling a stalled read.
  const std::shared_ptr<net::ClientResponse*>& handle() const { return handle_; }

 private:
  server::ResponseWriter& w_;
  std::shared_ptr<net::RoundTripCancel> cancel_;
  std::shared_ptr<net::ClientResponse*> handle_;
};

asio::awaitable<Error> Exchange(server::Request& req, server::ResponseWriter& w, std::string_view sessionCookie,
                                const net::URL& upstream, const ProxyConfig& cfg) {
  if (Error e = GuardRequest(req, upstream, cfg)) co_return e;
  ExchangeProbe probe(req, upstream);
  ExchangeLimits::Ticket ticket;
  if (Error e = TakeSlot(req, w, cfg, ticket)) co_return e;
  ExchangePlan plan = PlanRequest(req, upstream, cfg, w.TakesRaw());

  // A playlist the memo holds is asked for on the validators its origin gave.
  PlaylistMemo::Hit remembered;
  if (plan.revalidate && !cfg.Memo->Current(plan.memoKey, remembered)) remembered = {};

  PlayerWatch watch(w);
  auto [err, resp] = co_await RoundTrip(req, sessionCookie, upstream, cfg, plan, watch.cancel(), remembered);
  if (err && watch.cancel()->cancelled()) co_return Abandon(w);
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

  UpstreamResponse r = FromUpstream(std::move(resp), watch.handle());
  const bool confirms = remembered.out && r.status == 304;
  if (confirms) r.remembered = std::move(remembered);
  PlanHead(plan, req, upstream, cfg, r.status, r.header, r.contentLength, confirms);
  if (plan.modify) {
    if (Error me = co_await ModifyResponse(req, r, upstream, cfg, plan)) {
      r.body.reset();  // closes the upstream response before we answer
      if (!watch.cancel()->cancelled()) probe.Failed(me);
      co_await ProxyError(w, me);
      co_return Error();
    }
  }
  if (co_await CopyBody(w, r, plan, probe, *watch.cancel())) co_return Error();
  r.body.reset();  // the upstream is closed before the player's answer is cut
  co_return Abandon(w);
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
