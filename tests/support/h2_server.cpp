/*
 * Runs a TLS server for HTTP/2 tests on a thread of its own, with a few process helpers beside it.
 * Accept starts one coroutine per connection; Serve does the handshake, checks that ALPN chose
 * "h2" and hands the stream to ServeHTTP2. All of them share one io_context run by a single
 * thread, while the test reads the connection count from outside.
 */
#include "h2_server.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.h"
#include "server/tls_stream.h"

namespace h2test {

namespace asio = boost::asio;
using asio::ip::tcp;

CertDir::CertDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/h2test-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  // Set before openssl runs, so the directory is removed even when making the certificate fails.
  dir_ = tmpl;
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost -keyout " +
                    key() + " -out " + cert() + " >/dev/null 2>&1";
  ok_ = std::system(cmd.c_str()) == 0;
}

CertDir::~CertDir() {
  if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
}

namespace {

// The result may point into ours, which is therefore static. Without a common protocol the
// handshake still goes on, with no ALPN result, and Serve closes the connection.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  static const unsigned char ours[] = "\x02h2";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct Server::Impl {
  // Run by one thread, as the engine runs each of its loops.
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  hls::server::ServeFn serve;
  hls::server::H2Options opts;
  // Changed on the loop's thread and read by the test's, hence atomic.
  std::atomic<int> connections{0};
  std::thread thread;

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock(ioc);
      auto [ec] = co_await acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
      // Errors come back as values; one such as the closing of the acceptor ends the loop.
      if (ec) co_return;
      // Counted before the handshake, so a connection still shaking hands is included.
      ++connections;
      auto ex = sock.get_executor();
      // The socket moves into the coroutine's own frame, and the loop goes on accepting while the
      // connection is served.
      asio::co_spawn(ex, Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
    hls::server::TlsStream stream(hls::server::TcpStream(std::move(sock)), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    if (!hec) SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    // The selected name is not NUL-terminated, so its length is checked first.
    if (!hec && len == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await hls::server::ServeHTTP2(std::move(stream), serve, remote, opts);
    } else {
      boost::beast::get_lowest_layer(stream).socket().close(ec);
    }
    --connections;
  }
};

Server::Server(const CertDir& cert, hls::server::ServeFn serve, hls::server::H2Options opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->serve = std::move(serve);
  if (!opts.logger) opts.logger = &hls::log::Default().GetLogger("orvo");
  impl_->opts = opts;
  impl_->tls.use_certificate_chain_file(cert.cert());
  impl_->tls.use_private_key_file(cert.key(), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(impl_->tls.native_handle(), SelectH2, nullptr);
  // Port 0 lets the system pick a free one, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work. The
  // socket already listens, so clients may connect as soon as the constructor returns.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

Server::~Server() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  // Makes run() return without waiting for open sessions. The join must come before impl_ is
  // destroyed, as the thread uses its io_context.
  impl_->ioc.stop();
  impl_->thread.join();
}

int Server::port() const { return impl_->acceptor.local_endpoint().port(); }
int Server::connections() const { return impl_->connections.load(); }
std::string Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

// With only descriptors 0, 1 and 2 open, the loop counts 4 and the result is 3. Gives -1 when
// /proc cannot be read.
int CountFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

std::string Run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  // Reading to the end before pclose keeps a command with much output from blocking on a full
  // pipe.
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  // A shell ended by a signal has no exit status and gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// cond runs on the calling thread and is asked before the clock, so a condition that already holds
// succeeds even with a time-out of 0.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace h2test
