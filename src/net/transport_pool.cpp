// The idle connection pool. Connections are taken newest first (the one
// most likely still open); a sweeper closes those idle for longer than the
// idle time-out, so a host that is never asked again does not keep sockets.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/transport_internal.h"

namespace hls::net::detail {

std::unique_ptr<Conn> Pool::Get(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> dead;
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& q = it->second;
    const auto now = Clock::now();
    while (!q.empty()) {
      std::unique_ptr<Conn> c = std::move(q.back());
      q.pop_back();
      --total_;
      // A connection the server closed while it sat here shows as readable.
      if (now - c->idleSince < idleTimeout_ && c->LooksReusable()) {
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
    if (q.empty()) idle_.erase(it);
  }
  // dead connections close here, outside the lock.
  return found;
}

void Pool::Put(const std::string& key, std::unique_ptr<Conn> c) {
  const asio::any_io_executor ex = c->executor();
  c->StopWatch();
  c->idleSince = Clock::now();
  c->reused = true;
  std::unique_ptr<Conn> evicted;
  bool startSweeper = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || maxIdle_ == 0) {
      evicted = std::move(c);
    } else {
      auto& q = idle_[key];
      q.push_back(std::move(c));
      ++total_;
      if (q.size() > maxIdle_) {
        evicted = std::move(q.front());
        q.pop_front();
        --total_;
      }
      if (!sweeping_ && idleTimeout_.count() > 0) {
        sweeping_ = true;
        startSweeper = true;
      }
    }
  }
  if (startSweeper) {
    asio::co_spawn(ex, Sweep(shared_from_this()), [](std::exception_ptr) {});
  }
}

void Pool::RemoveExpiredLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front()->idleSince >= idleTimeout_) {
      out.push_back(std::move(q.front()));
      q.pop_front();
      --total_;
    }
    if (q.empty()) {
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> Pool::Sweep(std::shared_ptr<Pool> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::unique_ptr<Conn>> expired;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard lk(self->mu_);
      self->RemoveExpiredLocked(Clock::now(), expired);
      if (self->closed_ || self->total_ == 0) {
        self->sweeping_ = false;
        self->sweepTimer_ = nullptr;
        co_return;  // expired connections close as the frame ends
      }
      for (auto& [key, q] : self->idle_) {
        if (!q.empty()) next = std::min(next, q.front()->idleSince + self->idleTimeout_);
      }
      self->sweepTimer_ = &timer;
      timer.expires_at(next);
    }
    expired.clear();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Pool::CloseAll(bool final) {
  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    if (final) closed_ = true;
    for (auto& [key, q] : idle_) {
      for (auto& c : q) all.push_back(std::move(c));
    }
    idle_.clear();
    total_ = 0;
    if (sweepTimer_) {
      // The timer belongs to the sweeper's executor: cancel it there.
      asio::post(sweepTimer_->get_executor(), [self = shared_from_this()] {
        std::lock_guard lk(self->mu_);
        // An expiry in the past also ends a wait that starts after this.
        if (self->sweepTimer_) self->sweepTimer_->expires_at(Clock::time_point::min());
      });
    }
  }
}

size_t Pool::IdleCount() {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace hls::net::detail
