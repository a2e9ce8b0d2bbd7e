// Body bytes moved kernel to kernel: from an upstream socket into a pipe and
// from the pipe into the player's socket with splice(2), never copied into
// user space. Used by the plain HTTP/1.1 writer for bodies that pass as they
// are. Each event loop keeps a few empty pipes for the next body and closes
// them once they have been unused for a few seconds.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_io.h"
#include "base/error.h"

namespace hls::server {

// How long a spare pipe may wait for the next body before it is closed.
inline constexpr std::chrono::seconds kSparePipeIdleTime{5};

// Spare pipes of one event loop, kept empty for the next body; each holds
// two descriptors. A sweep on the loop closes those unused for
// kSparePipeIdleTime, and all of them go when the loop shuts down. Touched
// only by the loop's own thread.
class SparePipes final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  struct Fds {
    int fd[2] = {-1, -1};
    size_t capacity = 0;
  };

  explicit SparePipes(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}
  ~SparePipes() override { CloseAll(); }

  // The most recently used spare, if any.
  bool Take(Fds& out) {
    if (free_.empty()) return false;
    out = free_.back().fds;
    free_.pop_back();
    return true;
  }
  // Keeps an empty pipe (or closes it when enough are kept); ex is the
  // loop's, where the sweep runs.
  void Give(const Fds& f, const boost::asio::any_io_executor& ex) {
    if (down_ || free_.size() >= kMaxKept) {
      Close(f);
      return;
    }
    free_.push_back({f, std::chrono::steady_clock::now()});
    if (sweeping_) return;
    sweeping_ = true;
    boost::asio::co_spawn(ex, Sweep(), boost::asio::detached);
  }
  size_t size() const { return free_.size(); }

 private:
  static constexpr size_t kMaxKept = 16;
  struct Spare {
    Fds fds;
    std::chrono::steady_clock::time_point since;  // back in the pool since
  };

  static void Close(const Fds& f) {
    ::close(f.fd[0]);
    ::close(f.fd[1]);
  }
  void CloseAll() {
    for (const Spare& s : free_) Close(s.fds);
    free_.clear();
  }
  void shutdown() override {
    down_ = true;
    CloseAll();
  }

  // Closes spares as they reach the idle time, oldest first; ends when none
  // is left. A loop that shuts down destroys it without resuming it.
  boost::asio::awaitable<void> Sweep() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!down_ && !free_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      while (!free_.empty() && now - free_.front().since >= kSparePipeIdleTime) {
        Close(free_.front().fds);
        free_.pop_front();
      }
      if (free_.empty()) break;
      timer.expires_at(free_.front().since + kSparePipeIdleTime);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    sweeping_ = false;
  }

  std::deque<Spare> free_;  // oldest first
  bool sweeping_ = false;
  bool down_ = false;
};

// A pipe of its loop's spares, or a new one. Pipes go back only empty: one
// that still holds bytes after a failure is closed instead.
class SplicePipe {
 public:
  explicit SplicePipe(const boost::asio::any_io_executor& ex)
      : ex_(ex), spares_(&boost::asio::use_service<SparePipes>(boost::asio::query(ex, boost::asio::execution::context))) {
    if (spares_->Take(fds_)) return;
    if (::pipe2(fds_.fd, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_ = {};
      return;
    }
    // A larger pipe takes a segment in fewer rounds; its pages are only
    // held while bytes are in it. The default stays when refused.
    int got = ::fcntl(fds_.fd[1], F_SETPIPE_SZ, int(kWanted));
    fds_.capacity = got > 0 ? size_t(got) : kDefault;
  }
  ~SplicePipe() {
    if (!ok()) return;
    if (held == 0) {
      spares_->Give(fds_, ex_);
    } else {
      ::close(fds_.fd[0]);
      ::close(fds_.fd[1]);
    }
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  bool ok() const { return fds_.fd[0] >= 0; }
  int in() const { return fds_.fd[1]; }
  int out() const { return fds_.fd[0]; }
  // What the pipe takes before a write to it would wait.
  size_t capacity() const { return fds_.capacity; }
  size_t held = 0;  // bytes in the pipe

 private:
  static constexpr size_t kDefault = 64 * 1024;  // Linux's own pipe size
  static constexpr size_t kWanted = 256 * 1024;
  boost::asio::any_io_executor ex_;
  SparePipes* spares_;
  SparePipes::Fds fds_;
};

struct SpliceResult {
  bool started = false;                // false: no pipe could be had, nothing was moved
  Error readErr;                       // src failed before its end
  boost::system::error_code writeErr;  // the player socket failed
};

// Moves every byte src has left to sock, adding to sent as bytes reach the
// socket. Waits for readiness on both sockets through the event loop; each
// wait for the player's socket is made while an object onPlayerWait()
// returns lives (a deadline's note). When src fails, the bytes already taken
// from it still go out before the result.
template <class Socket, class WaitNote>
boost::asio::awaitable<SpliceResult> SpliceBody(io::RawSource& src, Socket& sock, uint64_t& sent,
                                                WaitNote onPlayerWait) {
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  SpliceResult res;
  SplicePipe pipe(sock.get_executor());
  if (!pipe.ok()) co_return res;
  res.started = true;
  boost::system::error_code ig;
  sock.native_non_blocking(true, ig);
  const int from = src.fd();
  const int to = sock.native_handle();
  bool reading = src.left() > 0;
  while (reading || pipe.held > 0) {
    bool sourceDry = false;
    if (reading && pipe.held < pipe.capacity()) {
      size_t want = size_t(std::min<uint64_t>(src.left(), pipe.capacity() - pipe.held));
      ssize_t n = ::splice(from, nullptr, pipe.in(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        src.Consumed(size_t(n));
        pipe.held += size_t(n);
        reading = src.left() > 0;
      } else if (n == 0) {
        res.readErr = src.Broken(0);
        reading = false;
      } else if (errno == EAGAIN) {
        sourceDry = true;
      } else if (errno != EINTR) {
        res.readErr = src.Broken(errno);
        reading = false;
      }
    }
    if (pipe.held == 0) {
      if (sourceDry) {
        if (Error e = co_await src.WaitReadable()) {
          res.readErr = e;
          reading = false;
        }
      }
      continue;
    }
    unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (reading ? SPLICE_F_MORE : 0);
    ssize_t m = ::splice(pipe.out(), nullptr, to, nullptr, pipe.held, flags);
    if (m > 0) {
      pipe.held -= size_t(m);
      sent += uint64_t(m);
    } else if (m < 0 && errno == EAGAIN) {
      // The player's socket is full. With room left in the pipe and the
      // source dry too, whichever side is ready first goes on; waiting on
      // the player alone is enough, since the pipe drains only there.
      boost::system::error_code ec;
      {
        auto note = onPlayerWait();
        std::tie(ec) = co_await sock.async_wait(Socket::wait_write, kTuple);
      }
      if (ec) {
        res.writeErr = ec;
        break;
      }
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else {
      res.writeErr = m == 0 ? boost::asio::error::make_error_code(boost::asio::error::broken_pipe)
                            : boost::system::error_code(errno, boost::system::system_category());
      break;
    }
  }
  co_return res;
}

}  // namespace hls::server
