#include "server/engine.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/logger.h"
#include "obs/metrics.h"
#include "server/http1.h"
#include "server/loop_count.h"
#include "log/stdlog.h"
#include "server/tls_stream.h"

#include "server/h2_session.h"
#include "base/text.h"

namespace hls::server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// ALPN: h2 first when offered (and enabled), otherwise http/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  bool h2 = arg != nullptr;
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kH1[] = "\x08http/1.1";
  const unsigned char* ours = h2 ? kBoth : kH1;
  unsigned int ourLen = h2 ? sizeof kBoth - 1 : sizeof kH1 - 1;
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, ourLen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Open connections per client address, for Config::MaxConnsPerAddress:
// taken on the accepting loop, given back on the connection's own.
class AddressCounts {
 public:
  bool Take(const asio::ip::address& a, int cap) {
    std::lock_guard<std::mutex> lock(mu_);
    int& n = open_[a];
    if (n >= cap) {
      if (n == 0) open_.erase(a);
      return false;
    }
    ++n;
    return true;
  }
  void Give(const asio::ip::address& a) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(a);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<asio::ip::address, int> open_;
};

// Plain-HTTP answer to a connection accepted at the descriptor limit.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";

// A connection's registration for graceful stops: its link in its loop's
// list of open connections.
struct LiveConn {
  ConnDrain drain;
  LiveConn* prev = nullptr;
  LiveConn* next = nullptr;
};

class StdEngine final : public Engine {
 public:
  explicit StdEngine(Config c)
      : cfg_(std::move(c)),
        logger_(&log::Default().GetLogger("orvo")),
        connFault_([this](std::exception_ptr ep) { fail(ep, "connection"); }) {}
  ~StdEngine() override {
    if (spare_ >= 0) ::close(spare_);
  }

  Config& config() override { return cfg_; }
  void SetHandler(ServeFn serve) override { serve_ = std::move(serve); }
  void SetLogger(log::Logger* l) override { logger_ = l; }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (loops_.empty()) return;  // Start sees stopping_ and ends at once
    asio::post(loops_.front()->ioc, [this] {
      boost::system::error_code ec;
      for (auto& a : acceptors_) a.close(ec);
    });
    for (auto& l : loops_) l->ioc.stop();
  }
  void Shutdown() override { Stop(); }

  int WaitListening() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return port_ >= 0; });
    return port_;
  }

  Error Start() override {
    Error err = start();
    if (err) setPort(0);
    return err;
  }

 private:
  void setPort(int p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (port_ < 0) port_ = p;
    cv_.notify_all();
  }

  Error initTLS() {
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(cfg_.TLSCertFile, ec);
    if (ec) return Error("TLS certificate file " + cfg_.TLSCertFile + ": " + ec.message());
    tls_->use_private_key_file(cfg_.TLSKeyFile, ssl::context::pem, ec);
    if (ec) return Error("TLS key file " + cfg_.TLSKeyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(tls_->native_handle()) != 1)
      return Error("TLS key file " + cfg_.TLSKeyFile + " does not belong to certificate " + cfg_.TLSCertFile);
    bool h2 = !cfg_.DisableHTTP2;
    SSL_CTX_set_alpn_select_cb(tls_->native_handle(), SelectALPN, h2 ? this : nullptr);
    return Error();
  }

  Error listen() {
    std::string addr = cfg_.Address;
    std::string network = "tcp";
    if (size_t p = addr.find("://"); p != std::string::npos) {
      network = addr.substr(0, p);
      addr = addr.substr(p + 3);
    }
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Error("listen " + network + " " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon);
    std::string portText = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    try {
      size_t used = 0;
      port = std::stoul(portText, &used);
      if (used != portText.size() || port > 65535) throw std::out_of_range("port");
    } catch (...) {
      return Error("listen " + network + " " + cfg_.Address + ": invalid port");
    }
    auto fail = [&](const char* op, const boost::system::error_code& ec) {
      // System messages in the conventional lower-case form ("address already in use").
      std::string m = ec.message();
      if (!m.empty()) m[0] = text::LowerASCII(m[0]);
      return Error("listen " + network + " " + addr + ": " + op + ": " + m);
    };
    std::vector<tcp::endpoint> eps;
    if (host.empty()) {
      // Every interface: one dual-stack IPv6 socket, or IPv4 where IPv6 is off.
      eps.emplace_back(asio::ip::address_v6::any(), port);
    } else {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(host, ec);
      if (ec) {
        tcp::resolver r(loops_.front()->ioc);
        auto res = r.resolve(host, portText, ec);
        if (ec || res.empty()) return fail("lookup", ec);
        eps.push_back(res.begin()->endpoint());
      } else {
        eps.emplace_back(a, port);
      }
    }
    for (const auto& ep0 : eps) {
      tcp::endpoint ep = ep0;
      tcp::acceptor acc(loops_.front()->ioc);
      boost::system::error_code ec;
      acc.open(ep.protocol(), ec);
      if (ec && ep.address().is_v6() && host.empty()) {
        ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
        acc.open(ep.protocol(), ec);
      }
      if (ec) return fail("socket", ec);
      if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      if (cfg_.ReusePort) {
        int one = 1;
        ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      }
      acc.bind(ep, ec);
      if (ec) return fail("bind", ec);
      acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen", ec);
      acceptors_.push_back(std::move(acc));
    }
    return Error();
  }

  Error start() {
    ::signal(SIGPIPE, SIG_IGN);
    if (cfg_.TLSAuto) return Error("automatic certificates are not supported");
    bool useTLS = !cfg_.TLSCertFile.empty() && !cfg_.TLSKeyFile.empty();
    if (useTLS) {
      if (Error e = initTLS()) return e;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // One loop per CPU this process may use, unless configured.
      const LoopPlan plan = PlanLoops(cfg_.Threads, cfg_.Threads > 0 ? CpuFacts{} : ReadCpuFacts());
      const int n = plan.loops;
      logger_->Debugf("event loops: %d (%v)", int64_t(n), plan.reason);
      for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
      // A Stop that came first leaves nothing to serve.
      if (stopping_)
        for (auto& l : loops_) l->ioc.stop();
    }
    if (Error e = listen()) return e;
    // Kept so that at the descriptor limit a waiting connection can still be
    // accepted and told to come back (see shedOne).
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::io_context& first = loops_.front()->ioc;
    if (cfg_.ShutdownGrace) {
      signals_.emplace(first, SIGINT, SIGTERM);
      signals_->async_wait([this](const boost::system::error_code& ec, int sig) {
        if (!ec) beginDrain(sig);
      });
    }
    if (cfg_.OnListening) {
      for (auto& acc : acceptors_) {
        tcp::endpoint ep = acc.local_endpoint();
        cfg_.OnListening(ep.address().to_string(), ep.port());
      }
    }
    tcp::endpoint local = acceptors_.front().local_endpoint();
    log::StdLog(std::string("standard ⇛ http") + (tls_ ? "s" : "") + " server started on " + EndpointText(local));
    for (auto& acc : acceptors_) {
      asio::co_spawn(first, accept(acc), [this](std::exception_ptr ep) {
        if (ep) logger_->Error("accept loop ended by a fault: no new connections on one listener");
      });
    }
    setPort(local.port());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { run(*loops_[i]); });
    run(*loops_.front());
    for (auto& t : threads) t.join();
    // Every loop has stopped and no thread runs one. The listeners close,
    // and what the loops still hold (connection coroutines, timers, pooled
    // upstream connections) is destroyed now, while every loop's services
    // still exist: a coroutine of one loop may hold an object of another.
    // The loops themselves go with the engine.
    Error result = stopping_ ? Error() : Error("server stopped");
    stopping_ = true;
    boost::system::error_code ec;
    for (auto& a : acceptors_) a.close(ec);
    signals_.reset();
    for (auto& l : loops_) l->ioc.Shutdown();
    return result;
  }

  // One event loop: an io_context run by exactly one thread, so what lives
  // on it needs no strand and no lock.
  struct Loop {
    // execution_context::shutdown is protected: exposed for the two-phase
    // teardown at the end of start().
    class Context : public asio::io_context {
     public:
      Context() : asio::io_context(1) {}
      void Shutdown() { shutdown(); }
    };
    // Connections of this loop, for graceful stops (the most recent
    // first). Touched only by the loop's thread (and by the teardown once it
    // has ended). Declared first: connection frames the context destroys
    // unregister themselves here.
    LiveConn* live = nullptr;
    Context ioc;
    // Makes the loop's reactor (its epoll, wake-up and timer descriptors)
    // now rather than at the loop's first connection, so the server holds
    // all of its own descriptors once it listens.
    asio::steady_timer reactor{ioc};
    // Connections open on the loop, and the reactor records of sockets made
    // for it ahead of them (see ReserveRecords); the second is touched only
    // by the accepting loop.
    std::atomic<size_t> open{0};
    size_t reserved = 0;
    // Gives the heap's free pages back after a peak (see Trimmed).
    asio::steady_timer trim{ioc};
  };

  // Memory back after a peak of connections: once the open connections
  // fall below a quarter of their peak since the last time, and that peak
  // was at least kTrimPeak, what the loops keep for reuse and the free
  // pages of every thread's heap go back a moment later (the rest of the
  // fall comes in the meantime), one loop after the other, then the heaps'
  // free pages (TrimLoops); one such trim at a time.
  static constexpr size_t kTrimPeak = 1024;
  static constexpr auto kTrimDelay = std::chrono::seconds(1);
  void Opened(size_t live) {
    size_t peak = peakLive_.load(std::memory_order_relaxed);
    while (live > peak && !peakLive_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  void Closed(Loop& loop, size_t live) {
    const size_t peak = peakLive_.load(std::memory_order_relaxed);
    if (peak < kTrimPeak || live >= peak / 4 || trimPending_.exchange(true)) return;
    loop.trim.expires_after(kTrimDelay);
    loop.trim.async_wait([this](boost::system::error_code ec) {
      if (!ec) asio::post(loops_.front()->ioc, [this] { TrimLoops(0); });
    });
  }
  // On loop i's thread: its freed handler and coroutine-frame blocks (Asio
  // keeps up to 64 of each purpose per thread, which after a peak hold
  // blocks of every loop's heap) and its heap's free top go back, then the
  // next loop's; after the last, every heap's free pages between blocks in
  // use (malloc_trim).
  void TrimLoops(size_t i) {
    EmptyHandlerCaches();
    GiveBackHeapTop();
    if (i + 1 < loops_.size()) {
      asio::post(loops_[i + 1]->ioc, [this, i] { TrimLoops(i + 1); });
      return;
    }
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    peakLive_.store(liveCount_.load(), std::memory_order_relaxed);
    trimPending_.store(false);
  }
  // The calling loop thread's heap gives back its free top: the allocator
  // gives back free pages from the middle of a heap when asked
  // (malloc_trim), but the top of a thread's heap only past the trim
  // threshold, which the application may set high, and the top is where a
  // loop's connection records were once they are all freed. A large block
  // taken from the heap (from the free top, or the largest free stretch)
  // has its whole pages given back, then is freed: the heap keeps the room,
  // not the pages. A block the allocator maps on its own instead just comes
  // and goes.
  static void GiveBackHeapTop() {
#if defined(__GLIBC__)
    constexpr size_t kBlock = 2u << 20;
    void* p = ::malloc(kBlock);
    if (!p) return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(p) + kBlock) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    ::free(p);
#endif
  }
  // Frees the blocks Asio keeps for reuse on the calling loop's thread. It
  // has no call for that; asking for a block larger than any it keeps
  // frees one kept block (and a block that large is never kept), so as
  // many such asks as it keeps blocks, per purpose, free them all.
  static void EmptyHandlerCaches() {
#if BOOST_VERSION >= 108100 && BOOST_VERSION < 108200
    namespace ad = asio::detail;
    ad::thread_info_base* self = ad::thread_context::top_of_thread_call_stack();
    if (!self) return;
    constexpr size_t kLarger = 4096;  // past the most it keeps: 255 of its 4- or 8-byte chunks
    auto empty = [self](auto purpose) {
      for (int i = 0; i < decltype(purpose)::cache_size; ++i) {
        void* p = ad::thread_info_base::allocate(purpose, self, kLarger);
        ad::thread_info_base::deallocate(purpose, self, p, kLarger);
      }
    };
    empty(ad::thread_info_base::default_tag());
    empty(ad::thread_info_base::awaitable_frame_tag());
    empty(ad::thread_info_base::executor_function_tag());
    empty(ad::thread_info_base::cancellation_signal_tag());
    empty(ad::thread_info_base::parallel_group_tag());
#endif
  }

  // The reactor keeps a record for each socket it watches and, once the
  // socket closes, keeps the record for the next one rather than freeing
  // it. Made one by one as connections are accepted, those records would
  // lie between the blocks of the accepting loop's own connections, and
  // after a peak they would hold nearly every page of that stretch of heap
  // in place. Records are made instead a row at a time whenever a loop's
  // open connections reach what has been reserved for it: the reactor
  // hands them out again as connections come. A row is kReservedRecords
  // records shared out among the loops (at least kMinReservedRecords a
  // loop), since every loop makes its first row with its first connection
  // and the reactor never frees them.
  // The sockets made for that are closed at once; they are not made while
  // the process is within a few times that many descriptors of its limit,
  // where another loop could miss a descriptor meanwhile.
  static constexpr size_t kReservedRecords = 2048;
  static constexpr size_t kMinReservedRecords = 32;
  size_t RecordRow() const {
    return std::clamp<size_t>(kReservedRecords / loops_.size(), kMinReservedRecords, 256);
  }
  void ReserveRecords(Loop& loop) {
    const size_t row = RecordRow();
    loop.reserved += row;  // also when none are made: tried again at the next step
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    std::vector<tcp::socket> made;
    made.reserve(row);
    for (size_t i = 0; i < row; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      // Descriptors are numbered lowest free first: the first one made
      // tells about how many are open.
      if (i == 0 && lim.rlim_cur != RLIM_INFINITY && size_t(fd) + 4 * row > lim.rlim_cur) {
        ::close(fd);
        break;
      }
      boost::system::error_code ec;
      tcp::socket s(loop.ioc);
      s.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
      made.push_back(std::move(s));
    }
  }

  void run(Loop& loop) {
    // The loops share the waits kept within a coroutine.
    SetHTTP1KeptWaits(std::max<size_t>(1, kKeptWaits / loops_.size()));
    // Kept running while idle: connections are handed to it at any time.
    auto work = asio::make_work_guard(loop.ioc);
    loop.ioc.run();
  }

  awaitable<void> accept(tcp::acceptor& acc) {
    for (;;) {
      // Connections are dealt to the loops in turn; the accepted socket
      // belongs to its loop from the start, and the connection never leaves it.
      Loop& loop = *loops_[next_++ % loops_.size()];
      if (loop.open.load(std::memory_order_relaxed) >= loop.reserved) ReserveRecords(loop);
      auto [ec, sock] = co_await acc.async_accept(loop.ioc.get_executor(), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && shedOne(acc)) continue;
        // Out of descriptors or a transient failure: back off a moment.
        asio::steady_timer t(loops_.front()->ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      boost::system::error_code e2;
      std::optional<asio::ip::address> counted;
      if (cfg_.MaxConnsPerAddress > 0) {
        auto rep = sock.remote_endpoint(e2);
        if (!e2) {
          if (!perAddress_.Take(rep.address(), cfg_.MaxConnsPerAddress)) {
            sock.close(e2);  // over the cap: closed at once
            continue;
          }
          counted = rep.address();
        }
      }
      // The connection's state is made on its own loop, from that thread's
      // heap: what the accepting loop allocates for every connection (the
      // reactor's record of the socket, kept for reuse once it closes) is
      // then not spread between the blocks of other connections, whose
      // pages can go back to the system once they close.
      asio::post(loop.ioc, [this, &loop, sock = std::move(sock), counted]() mutable {
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        auto rep = sock.remote_endpoint(ec);
        std::string remote = ec ? std::string() : EndpointText(rep);
        remote.shrink_to_fit();  // held while the connection lives: no room to spare
        if (!tls_) {
          servePlain(loop, std::move(sock), std::move(remote), counted);
          return;
        }
        asio::co_spawn(loop.ioc, session(loop, std::move(sock), std::move(remote), counted),
                       [this](std::exception_ptr ep) {
                         if (ep) fail(ep, "connection");
                       });
      });
    }
  }

  // The fault boundary of a connection: whatever its coroutine throws ends
  // up here, is logged, and ends that connection alone (its socket goes
  // with the coroutine's frame); the loop and the other connections go on.
  void fail(std::exception_ptr ep, const char* what) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      logger_->Errorf("%s: %v", what, e.what());
    } catch (...) {
      logger_->Errorf("%s: unknown fault", what);
    }
  }

  // At the descriptor limit: the spare descriptor makes room for one
  // waiting connection, which is answered 503 (plain HTTP) or closed (TLS)
  // at once, so clients learn the relay is busy instead of waiting in the
  // backlog; then the spare is taken again.
  bool shedOne(tcp::acceptor& acc) {
    if (spare_ < 0) return false;
    ::close(spare_);
    spare_ = -1;
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (!tls_) {
        // What the client sent is taken first, so closing does not reset
        // the connection before the answer is read.
        char scratch[4096];
        while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
      }
      ::close(fd);
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !shedLogged_.exchange(true))
      logger_->Warn("out of file descriptors: connections are answered 503 until some close");
    return fd >= 0;
  }

  // A graceful stop: no new connections, every connection finishes what it
  // is answering and ends, and what is still running when the grace period
  // is over is cut.
  void beginDrain(int sig) {
    if (draining_.exchange(true)) return;
    boost::system::error_code ec;
    for (auto& a : acceptors_) a.close(ec);
    size_t n = liveCount_.load();
    // Each loop tells its own connections; one registered after this runs
    // reads draining_ itself.
    for (auto& l : loops_) {
      asio::post(l->ioc, [loop = l.get()] {
        for (LiveConn* c = loop->live; c;) {
          LiveConn* next = c->next;
          ConnDrain& d = c->drain;
          d.draining = true;
          if (d.wake && !d.busy) d.wake();
          c = next;
        }
      });
    }
    logger_->Infof("shutdown: signal %d, waiting up to %dms for %d connections", int64_t(sig),
                   int64_t(cfg_.ShutdownGrace->count()), int64_t(n));
    if (n == 0) {
      Stop();
      return;
    }
    graceTimer_.emplace(loops_.front()->ioc, *cfg_.ShutdownGrace);
    graceTimer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      size_t left = liveCount_.load();
      if (left > 0) logger_->Warnf("shutdown: grace period over, cutting %d connections still busy", int64_t(left));
      Stop();
    });
  }

  // Registers a connection for graceful stops while it lives; made and
  // destroyed on the connection's loop.
  struct Registration : LiveConn {
    StdEngine* e;
    Loop& loop;
    Registration(StdEngine* eng, Loop& l) : e(eng), loop(l) {
      drain.draining = e->draining_.load();
      next = loop.live;
      if (next) next->prev = this;
      loop.live = this;
      e->Opened(e->liveCount_.fetch_add(1) + 1);
      loop.open.fetch_add(1, std::memory_order_relaxed);
    }
    ~Registration() {
      if (loop.open.fetch_sub(1, std::memory_order_relaxed) == 1) ReleaseHTTP1Spares();
      if (prev) {
        prev->next = next;
      } else {
        loop.live = next;
      }
      if (next) next->prev = prev;
      const size_t live = e->liveCount_.fetch_sub(1) - 1;
      if (live == 0 && e->draining_.load() && !e->stopping_.load()) e->Stop();
      e->Closed(loop, live);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  // A connection's slot in the count per address, given back when it ends.
  struct Counted {
    AddressCounts& counts;
    std::optional<asio::ip::address> a;
    ~Counted() {
      if (a) counts.Give(*a);
    }
  };

  // What a plain HTTP/1.1 connection holds of the engine while it lives
  // (see ServeHTTP1).
  struct PlainHold {
    PlainHold(StdEngine* e, Loop& loop, std::optional<asio::ip::address> counted)
        : reg(e, loop), slot{e->perAddress_, counted}, open(e->cfg_.OpenHTTP1) {}
    Registration reg;
    Counted slot;
    obs::GaugeHold open;
  };

  // A plain connection is served without a coroutine of the engine's: what
  // the engine keeps for it goes with its record.
  void servePlain(Loop& loop, tcp::socket sock, std::string remote, std::optional<asio::ip::address> counted) {
    auto hold = std::make_shared<PlainHold>(this, loop, counted);
    ConnSettings cs{&cfg_, &serve_, &hold->reg.drain, &connFault_};
    ServeHTTP1(std::move(sock), cs, std::move(remote), std::move(hold));
  }

  // A TLS connection, from its handshake on.
  awaitable<void> session(Loop& loop, tcp::socket sock, std::string remote, std::optional<asio::ip::address> counted) {
    Registration reg(this, loop);
    Counted hold{perAddress_, counted};
    ConnSettings cs{&cfg_, &serve_, &reg.drain, &connFault_};
    // TLS state (the session and its record buffers) is made only once the
    // ClientHello is there: a connection that sends nothing costs no more
    // than a plain one while it waits out the handshake deadline.
    constexpr auto kHandshakeTime = std::chrono::seconds(10);
    {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer deadline(loop.ioc, kHandshakeTime);
      auto first = co_await (sock.async_wait(tcp::socket::wait_read, kTuple) || deadline.async_wait(kTuple));
      if (first.index() != 0 || std::get<0>(first) != std::tuple<boost::system::error_code>{}) co_return;
    }
    TlsStream stream(TcpStream(std::move(sock)), *tls_);
    boost::beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // A handshake that fails is an expected ending, not a fault: clients
    // that give up or time out, plain HTTP sent to the TLS port, scanners.
    if (ec) co_return;
    boost::beast::get_lowest_layer(stream).expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
      H2Options ho;
      ho.maxResetsPerSecond = uint32_t(std::max(cfg_.MaxResetsPerSecond, 0));
      ho.maxEmptyFramesPerSecond = uint32_t(std::max(cfg_.MaxEmptyFramesPerSecond, 0));
      ho.sendTimeout = cfg_.SendTimeout;
      ho.bodyTimeout = cfg_.BodyTimeout;
      ho.minBodyRate = cfg_.MinBodyRate;
      ho.drain = &reg.drain;
      ho.logger = logger_;
      if (cfg_.OnFinished) ho.finished = &cfg_.OnFinished;
      obs::GaugeHold open(cfg_.OpenH2);
      co_await ServeHTTP2(std::move(stream), serve_, std::move(remote), ho);
      co_return;
    }
    obs::GaugeHold open(cfg_.OpenHTTP1);
    co_await ServeHTTP1(stream, cs, std::move(remote));
  }

  Config cfg_;
  ServeFn serve_;
  log::Logger* logger_;
  ConnFault connFault_;  // what a plain connection's fault comes to
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> liveCount_{0};  // connections open on every loop
  std::atomic<size_t> peakLive_{0};   // their peak since the last trim
  std::atomic<bool> trimPending_{false};
  // Guards loops_ while start() fills it, port_ and the listening wait.
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = -1;
  std::optional<ssl::context> tls_;
  // The loops, then what lives on them: destroyed in the reverse order, so
  // the acceptors and timers go before the loops they belong to.
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_ = 0;  // the loop the next connection goes to (accept loops run on the first loop)
  AddressCounts perAddress_;
  int spare_ = -1;  // a descriptor held back for shedOne
  std::atomic<bool> shedLogged_{false};
  std::vector<tcp::acceptor> acceptors_;
  std::optional<asio::signal_set> signals_;
  std::optional<asio::steady_timer> graceTimer_;
};

}  // namespace

std::unique_ptr<Engine> NewWithConfig(Config config) { return std::make_unique<StdEngine>(std::move(config)); }

std::unique_ptr<Engine> New(std::string address) {
  Config c;
  c.Address = std::move(address);
  return NewWithConfig(std::move(c));
}

std::unique_ptr<Engine> NewWithTLS(std::string address, std::string certFile, std::string keyFile) {
  Config c;
  c.Address = std::move(address);
  c.TLSCertFile = std::move(certFile);
  c.TLSKeyFile = std::move(keyFile);
  return NewWithConfig(std::move(c));
}

}  // namespace hls::server
