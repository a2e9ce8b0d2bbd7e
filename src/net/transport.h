// The upstream transport: one process-wide asynchronous HTTP/1.1 client with
// keep-alive connection pools per scheme/host/port, TLS with certificate and
// host-name verification against the system trust store, time-outs, and
// proxy settings from the environment. Safe to use from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/async_io.h"
#include "net/header.h"
#include "net/url.h"

namespace hls::net {

class DialGuard;  // net/transport_guard.h


// Lets a caller give up a round trip in progress (the player went away).
// Cancel, called on the caller's own executor, shuts the connection in use
// down so the step waiting on it fails at once, and no later step starts;
// RoundTrip then answers ErrRoundTripCancelled().
class RoundTripCancel {
 public:
  void Cancel() {
    cancelled_ = true;
    if (interrupt_) {
      auto f = std::move(interrupt_);
      interrupt_ = nullptr;
      f();
    }
  }
  bool cancelled() const { return cancelled_; }
  // For the transport: what Cancel interrupts from now on (nullptr: nothing).
  void Bind(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }

 private:
  bool cancelled_ = false;
  std::function<void()> interrupt_;
};
const Error& ErrRoundTripCancelled();
// The upstream closed the connection before sending any byte of an answer
// (a pooled connection it had just given up is retried once on a new one).
const Error& ErrClosedBeforeAnswer();

struct ClientRequest {
  std::string method = "GET";
  URL url;                 // absolute http or https URL; RequestURI() goes on the wire
  std::string host;        // Host header value; url.Host when empty
  Header header;           // sent as given (hop-by-hop headers already removed by the caller)
  // Body: none when contentLength == 0 and !body. With a body, contentLength
  // set sends Content-Length, nullopt sends chunked.
  std::optional<uint64_t> contentLength = 0;
  std::shared_ptr<io::AsyncReader> body;  // a streamed request body (POST), or none
  std::shared_ptr<RoundTripCancel> cancel;  // optional
  // The caller means to take the body straight from the socket when it can
  // (see io::AsyncReader::Raw): as little of it as may be is read with the head.
  bool rawBody = false;
  // Addresses this request may not reach (optional). Checked on the address
  // connected to, fresh or pooled; a refusal fails the round trip before a
  // byte is sent, with an error that Is() ErrOwnListener() or
  // ErrNonPublicAddress(). Through a forward proxy only an origin written
  // as an IP literal can be checked: names are resolved by the proxy.
  std::shared_ptr<const DialGuard> guard;
};

// One response being received. Reading the body to its end and destroying
// (or Close()-ing) the object returns the connection to the pool; destroying
// it early closes the connection.
class ClientResponse : public io::AsyncReader {
 public:
  int status = 0;
  std::string reason;
  int protoMajor = 1, protoMinor = 1;
  Header header;                          // as received, hop-by-hop included
  std::optional<uint64_t> contentLength;  // nullopt: unknown (chunked or close-delimited)
  // Body bytes; the errors are a connection reset, a truncated body or a
  // read time-out. Ready: body bytes arrived with the head, or the body is
  // already complete or failed.
  virtual void Close() = 0;
  // Interrupts a Read in progress (the player went away): the connection is
  // shut down, the pending Read fails, and the object stays valid until it
  // is closed or destroyed. Safe to call from the reading coroutine's executor.
  virtual void Cancel() {}
  // Body bytes handed out by Read so far.
  uint64_t BodyBytesRead() const { return bodyBytesRead_; }

 protected:
  uint64_t bodyBytesRead_ = 0;
};

// Where requests go through a forward proxy. Proxy values are URLs
// ("http://user:pass@proxy:3128"; a bare "proxy:3128" means http); only
// http proxies are supported. noProxy is a comma-separated list of hosts,
// domains (".example.com" or "example.com" for the domain and its
// subdomains), IP addresses and CIDR blocks, each optionally with ":port",
// or "*" for everything.
struct ProxySettings {
  std::string httpProxy;   // for http:// requests
  std::string httpsProxy;  // for https:// requests (CONNECT tunnel)
  std::string noProxy;
  // Requests to "localhost" and loopback addresses always go direct.
  bool bypassLoopback = true;
  // Set when the settings came from a CGI environment (REQUEST_METHOD set),
  // where HTTP_PROXY may be a client-supplied "Proxy:" header: it is refused.
  bool cgi = false;
};

// HTTP_PROXY, HTTPS_PROXY, NO_PROXY (upper case first, then lower case).
ProxySettings ProxySettingsFromEnvironment();

// The proxy for a request to u, or nullopt for a direct connection. An error
// for a proxy value that does not parse or whose scheme is not http.
Error ProxyForURL(const ProxySettings& s, const URL& u, std::optional<URL>& proxy);

// How long a pooled connection may wait for its next request. Players of
// one stream come back within a segment's length, and busy origins keep
// their connections in use; an origin nobody asks any more gets its
// descriptors back within seconds.
inline constexpr std::chrono::seconds kIdleConnTimeout{5};
// Idle pooled connections kept at once over every host and event loop: four
// hosts at the per-host cap, far below the usual 1024 descriptors of a
// process, whatever the number of hosts asked once.
inline constexpr size_t kMaxIdleConns = 128;

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds responseHeaderTimeout{0};   // 0: the read idle time-out applies
  std::chrono::milliseconds readIdleTimeout{120000};    // no byte for this long ends a body read
  std::chrono::milliseconds idleConnTimeout{kIdleConnTimeout};  // pooled idle connections closed after
  size_t maxIdlePerHost = 32;
  size_t maxIdleConns = kMaxIdleConns;  // over every host (0: none kept)
  bool proxyFromEnvironment = true;
  std::string caFile;  // extra trust anchors in PEM (tests); empty: system store only
  // Explicit proxy settings; when set they replace the environment's.
  std::optional<ProxySettings> proxy;
  size_t maxResponseHeaderBytes = 1 << 20;  // at most 1 MiB
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and waits for the response head (1xx interim answers skipped).
  // The error text names the failure and the address it concerns (refused
  // connections, time-outs, certificates the upstream's TLS does not pass).
  virtual boost::asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> RoundTrip(
      ClientRequest req) = 0;
  // Closes the pooled idle connections. The pool keeps a timer pending while
  // it holds idle connections (to close them after idleConnTimeout), which
  // keeps an io_context's run() from returning: call this to let it end.
  virtual void CloseIdleConnections() {}
  // Connections waiting in the pool for reuse, over every host and loop.
  virtual size_t IdleConnections() { return 0; }
};

std::unique_ptr<Transport> MakeTransport(TransportOptions opts = {});

}  // namespace hls::net
