// Upstream connections: dialling with a time-out, TLS with verification,
// and reads and writes that a watchdog cuts off when their deadline passes.
//
// The watchdog is one timer per connection that is re-armed only when it
// fires, not per I/O operation: a read just stores its deadline, so a body
// relayed in many 64 KiB reads costs no timer operations.

#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/transport_internal.h"
#include "base/text.h"

namespace hls::net::detail {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& ep) {
  std::string s;
  if (ep.address().is_v6()) {
    s = "[" + ep.address().to_string() + "]";
  } else {
    s = ep.address().to_string();
  }
  s += ':';
  s += std::to_string(ep.port());
  return s;
}

bool ParsePort(const std::string& s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The subject alternative names of a certificate, for a mismatch message.
std::string CertNames(X509* cert) {
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string name;
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      const unsigned char* d = ASN1_STRING_get0_data(s);
      if (ASN1_STRING_length(s) == 4) {
        name = asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{d[0], d[1], d[2], d[3]}).to_string();
      } else if (ASN1_STRING_length(s) == 16) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), d, 16);
        name = asio::ip::make_address_v6(b).to_string();
      }
    }
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string VerifyText(long result, const std::string& names, const std::string& hostname) {
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "certificate signed by an unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate expired or not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (names.empty()) return "certificate names no host, wanted " + hostname;
      return "certificate is for " + names + ", not " + hostname;
    default:
      return std::string("certificate: ") + X509_verify_cert_error_string(result);
  }
}

}  // namespace

std::string ErrnoText(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "end of stream";
  std::string s;
  if (ec.category() == boost::system::system_category()) {
    s = std::strerror(ec.value());
  } else {
    s = ec.message();
  }
  if (!s.empty() && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = text::LowerASCII(s[0]);
  return s;
}

struct UpstreamConn::Core : std::enable_shared_from_this<UpstreamConn::Core> {
  explicit Core(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}

  // Runs with mu held.
  void Arm() {
    ++gen;
    watching = true;
    armedAt = deadline;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), g = gen](const error_code&) { self->OnTimer(g); });
  }

  void OnTimer(uint64_t g) {
    std::lock_guard lk(mu);
    if (g != gen || closed) return;  // superseded or stopped
    watching = false;
    if (deadline == Clock::time_point::max()) return;  // no I/O in progress
    if (Clock::now() >= deadline) {
      // Shutting the socket down (not only cancelling) also fails an operation
      // that is about to start on another thread, and the connection is
      // finished either way.
      timedOut = true;
      error_code ig;
      sock.shutdown(tcp::socket::shutdown_both, ig);
      sock.cancel(ig);
      return;
    }
    Arm();
  }

  std::mutex mu;
  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // after sock: destroyed first
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedAt;
  uint64_t gen = 0;
  bool watching = false;
  bool timedOut = false;  // sticky: the connection is dead after a time-out
  bool closed = false;
};

UpstreamConn::~UpstreamConn() { Close(); }

asio::any_io_executor UpstreamConn::executor() const { return core_->sock.get_executor(); }

void UpstreamConn::BeginIO(Millis timeout) {
  if (timeout.count() <= 0) return;
  std::lock_guard lk(core_->mu);
  core_->deadline = Clock::now() + timeout;
  if (!core_->watching || core_->armedAt > core_->deadline) core_->Arm();
}

void UpstreamConn::EndIO() {
  std::lock_guard lk(core_->mu);
  core_->deadline = Clock::time_point::max();
}

void UpstreamConn::StopWatch() {
  std::lock_guard lk(core_->mu);
  core_->deadline = Clock::time_point::max();
  if (core_->watching) {
    ++core_->gen;
    core_->watching = false;
    core_->timer.cancel();
  }
}

void UpstreamConn::Interrupt() {
  if (!core_) return;
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  error_code ig;
  core_->sock.shutdown(tcp::socket::shutdown_both, ig);
}

std::function<void()> UpstreamConn::Interrupter() const {
  return [weak = std::weak_ptr<Core>(core_)] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lk(core->mu);
    if (core->closed) return;
    error_code ig;
    core->sock.shutdown(tcp::socket::shutdown_both, ig);
  };
}

void UpstreamConn::Close(bool abort) {
  if (!core_) return;
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  core_->closed = true;
  core_->timer.cancel();
  error_code ig;
  if (abort) core_->sock.set_option(tcp::socket::linger(true, 0), ig);
  core_->sock.close(ig);
}

bool UpstreamConn::LooksReusable() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed || core_->timedOut) return false;
  }
  char b;
  ssize_t r = ::recv(core_->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void UpstreamConn::WatchWhileIdle(std::function<void()> onReadable) {
  core_->sock.async_wait(tcp::socket::wait_read, [cb = std::move(onReadable)](const error_code& ec) {
    // Cancelled: the connection was taken for an exchange, or closed.
    if (ec != asio::error::operation_aborted) cb();
  });
}

void UpstreamConn::StopIdleWatch() {
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  error_code ig;
  core_->sock.cancel(ig);
}

Error UpstreamConn::OpError(const char* op, const IoResult& r) const {
  bool timedOut;
  {
    std::lock_guard lk(core_->mu);
    timedOut = core_->timedOut;
  }
  std::string s = op;
  s += ' ';
  s += addrs_;
  s += ": ";
  if (timedOut) return Error(s + "timed out");
  if (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) return io::UnexpectedEof();
  if (tls_ && r.ec.category() != boost::system::system_category()) return Error("TLS: " + r.ec.message());
  s += ErrnoText(r.ec);
  return Error(std::move(s));
}

asio::awaitable<std::pair<Error, std::unique_ptr<UpstreamConn>>> UpstreamConn::Dial(std::string host, std::string port,
                                                                    Millis timeout, const DialGuard* guard) {
  auto ex = co_await asio::this_coro::executor;
  uint16_t portNum = 0;
  if (!ParsePort(port, portNum)) {
    co_return std::pair{Error("connecting to " + host + ":" + port + ": invalid port"), nullptr};
  }
  const auto start = Clock::now();
  std::vector<tcp::endpoint> eps;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(addr, portNum);
  } else {
    // getaddrinfo cannot be interrupted; its own time-outs bound this step.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kTuple);
    if (rec) {
      std::string why = rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again
                            ? std::string("no such host")
                            : "name lookup failed: " + ErrnoText(rec);
      co_return std::pair{Error("connecting to " + host + ": " + why), nullptr};
    }
    for (const auto& e : results) eps.push_back(e.endpoint());
    if (eps.empty()) co_return std::pair{Error("connecting to " + host + ": no such host"), nullptr};
  }

  std::unique_ptr<UpstreamConn> c(new UpstreamConn(std::make_shared<Core>(ex)));
  Core& core = *c->core_;
  Error last, refused;
  for (const auto& ep : eps) {
    const std::string epText = EndpointText(ep);
    // The guard judges the very address about to be connected to, so a
    // name is covered without a lookup of its own.
    if (guard) {
      if (Error r = guard->Check(ep.address(), ep.port())) {
        if (!refused) refused = Error::Wrap("not connecting to " + epText, r);
        continue;
      }
    }
    auto left = timeout - std::chrono::duration_cast<Millis>(Clock::now() - start);
    if (timeout.count() > 0 && left.count() <= 0) {
      last = Error("connecting to " + epText + ": timed out");
      break;
    }
    error_code oec;
    core.sock.open(ep.protocol(), oec);
    if (oec) {
      last = Error("connecting to " + epText + ": socket: " + ErrnoText(oec));
      continue;
    }
    c->BeginIO(timeout.count() > 0 ? left : Millis(0));
    auto [cec] = co_await core.sock.async_connect(ep, kTuple);
    c->EndIO();
    bool timedOut;
    {
      std::lock_guard lk(core.mu);
      timedOut = core.timedOut;
    }
    if (!cec && !timedOut) {
      error_code ig;
      core.sock.set_option(tcp::no_delay(true), ig);
      core.sock.set_option(asio::socket_base::keep_alive(true), ig);
      auto local = core.sock.local_endpoint(ig);
      c->addrs_ = EndpointText(local) + "->" + epText;
      c->remote_ = ep;
      c->buf.reserve(kBufSize);
      co_return std::pair{Error(), std::move(c)};
    }
    error_code ig;
    core.sock.close(ig);
    if (timedOut) {
      last = Error("connecting to " + epText + ": timed out");
      break;
    }
    last = Error("connecting to " + epText + ": " + ErrnoText(cec));
  }
  // A refusal says more than a failure to reach the addresses left.
  co_return std::pair{refused ? refused : last, nullptr};
}

asio::awaitable<Error> UpstreamConn::StartTLS(ssl::context& ctx, const std::string& hostname, Millis timeout) {
  core_->tls = std::make_unique<ssl::stream<tcp::socket&>>(core_->sock, ctx);
  tls_ = core_->tls.get();
  SSL* h = tls_->native_handle();
  if (IsIPLiteral(hostname)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), hostname.c_str());
  } else {
    SSL_set_tlsext_host_name(h, hostname.c_str());
    SSL_set1_host(h, hostname.c_str());
  }
  // The peer certificate is gone once the handshake failed: note its names
  // for the error text while it is being checked.
  std::string names;
  tls_->set_verify_callback([&names](bool preverified, ssl::verify_context& vc) {
    X509_STORE_CTX* x = vc.native_handle();
    int err = X509_STORE_CTX_get_error(x);
    if (!preverified && (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
      if (X509* cert = X509_STORE_CTX_get_current_cert(x)) names = CertNames(cert);
    }
    return preverified;
  });
  BeginIO(timeout);
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
  EndIO();
  tls_->set_verify_callback([](bool preverified, ssl::verify_context&) { return preverified; });
  bool timedOut;
  {
    std::lock_guard lk(core_->mu);
    timedOut = core_->timedOut;
  }
  if (!ec && !timedOut) co_return Error();
  if (timedOut) co_return Error("TLS handshake timed out");
  long vr = SSL_get_verify_result(h);
  if (vr != X509_V_OK) co_return Error("TLS: upstream certificate refused: " + VerifyText(vr, names, hostname));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return io::Eof();
  if (ec.category() == boost::system::system_category()) {
    co_return Error("read " + addrs_ + ": " + ErrnoText(ec));
  }
  co_return Error("TLS: " + ec.message());
}

asio::awaitable<IoResult> UpstreamConn::ReadSome(char* p, size_t n, Millis timeout) {
  BeginIO(timeout);
  IoResult r;
  if (tls_) {
    std::tie(r.ec, r.n) = co_await tls_->async_read_some(asio::buffer(p, n), kTuple);
  } else {
    std::tie(r.ec, r.n) = co_await core_->sock.async_read_some(asio::buffer(p, n), kTuple);
  }
  EndIO();
  if (r.ec) {
    std::lock_guard lk(core_->mu);
    r.timedOut = core_->timedOut;
  }
  co_return r;
}

asio::awaitable<IoResult> UpstreamConn::Write(const asio::const_buffer* bufs, size_t count, Millis timeout) {
  BeginIO(timeout);
  IoResult r;
  std::span<const asio::const_buffer> seq(bufs, count);
  if (tls_) {
    std::tie(r.ec, r.n) = co_await asio::async_write(*tls_, seq, kTuple);
  } else {
    std::tie(r.ec, r.n) = co_await asio::async_write(core_->sock, seq, kTuple);
  }
  EndIO();
  if (r.ec) {
    std::lock_guard lk(core_->mu);
    r.timedOut = core_->timedOut;
  }
  co_return r;
}

asio::awaitable<IoResult> UpstreamConn::WaitReadable(Millis timeout) {
  BeginIO(timeout);
  IoResult r;
  std::tie(r.ec) = co_await core_->sock.async_wait(tcp::socket::wait_read, kTuple);
  EndIO();
  std::lock_guard lk(core_->mu);
  r.timedOut = core_->timedOut;
  if (r.timedOut && !r.ec) r.ec = asio::error::timed_out;
  co_return r;
}

int UpstreamConn::RawHandle() {
  error_code ig;
  core_->sock.native_non_blocking(true, ig);
  return core_->sock.native_handle();
}

}  // namespace hls::net::detail
