// The idle connection pool. Connections are taken newest first (the one
// most likely still open); a sweeper closes those idle for longer than the
// idle time-out, so a host that is never asked again does not keep sockets,
// and a wait on each pooled socket lets one the peer closed go at once.
//
// Each event loop has its own share: an exchange only ever gets a connection
// whose socket belongs to its own loop, and each share's sweeper runs on that
// loop. A share must not outlive its loop (its sockets would point into a
// destroyed context), so a service attached to every loop with a share drops
// that share when the loop shuts down.

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/transport_internal.h"

namespace hls::net::detail {

namespace {

// Attached to a loop that holds pooled connections: as the loop shuts down
// (before its sockets and timers are gone), every pool with a share on it
// closes that share.
class LoopWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopWatch(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Registers pool; false once the loop is shutting down.
  bool Add(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lk(mu_);
    if (down_) return false;
    // Pools of transports that are gone drop out here.
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    for (auto& w : pools_) {
      if (w.lock() == pool) return true;
    }
    pools_.push_back(pool);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lk(mu_);
      down_ = true;
      pools.swap(pools_);
    }
    // Outside mu_: a pool's own lock is taken in there.
    for (auto& w : pools) {
      if (auto p = w.lock()) p->DropLoop(context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
  bool down_ = false;
};

// The io_context behind ex, when it is one (directly or through a strand).
const asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (auto* p = ex.target<Plain>()) return &p->context();
  if (auto* s = ex.target<asio::strand<Plain>>()) return &s->get_inner_executor().context();
  return nullptr;
}

}  // namespace

Pool::Shard* Pool::ShardLocked(asio::execution_context& loop, const asio::any_io_executor& ex) {
  auto it = shards_.find(&loop);
  if (it != shards_.end()) return it->second.get();
  // A loop that has stopped may be shutting down: a share made now could be
  // missed by the watch and outlive it.
  if (const asio::io_context* io = IoContextOf(ex); io && io->stopped()) return nullptr;
  if (!asio::use_service<LoopWatch>(loop).Add(shared_from_this())) return nullptr;
  auto sh = std::make_unique<Shard>();
  sh->gen = ++nextGen_;
  return shards_.emplace(&loop, std::move(sh)).first->second.get();
}

std::unique_ptr<UpstreamConn> Pool::Get(asio::execution_context& loop, const std::string& key) {
  std::vector<std::unique_ptr<UpstreamConn>> dead;
  std::unique_ptr<UpstreamConn> found;
  {
    std::lock_guard lk(mu_);
    auto sit = shards_.find(&loop);
    if (sit == shards_.end()) return nullptr;
    Shard& sh = *sit->second;
    auto it = sh.idle.find(key);
    if (it == sh.idle.end()) return nullptr;
    auto& q = it->second;
    const auto now = Clock::now();
    while (!q.empty()) {
      std::unique_ptr<UpstreamConn> c = std::move(q.back());
      q.pop_back();
      --sh.total;
      --total_;
      // A connection the server closed while it sat here shows as readable
      // (when its watch has not told yet).
      if (now - c->idleSince < idleTimeout_ && c->LooksReusable()) {
        c->StopIdleWatch();
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
    if (q.empty()) sh.idle.erase(it);
  }
  // dead connections close here, outside the lock.
  return found;
}

void Pool::Put(const std::string& key, std::unique_ptr<UpstreamConn> c) {
  const asio::any_io_executor ex = c->executor();
  asio::execution_context& loop = asio::query(ex, asio::execution::context);
  c->StopWatch();
  // Closed by the peer already, or with bytes nobody asked for: not kept.
  // Checked here because readiness that came before the watch below is
  // not reported to it; on a loop run by one thread, readiness after this
  // check is.
  if (!c->LooksReusable()) return;
  c->idleSince = Clock::now();
  c->reused = true;
  std::vector<std::unique_ptr<UpstreamConn>> evicted;  // closed once the lock is released
  uint64_t startSweeper = 0;
  {
    std::lock_guard lk(mu_);
    Shard* sh = closed_ || maxIdle_ == 0 || maxTotal_ == 0 ? nullptr : ShardLocked(loop, ex);
    // At the total cap the longest-idle connection of this loop makes
    // room; those of other loops are left alone (their sockets are theirs).
    if (sh && total_ >= maxTotal_) {
      if (auto old = TakeOldestLocked(*sh)) evicted.push_back(std::move(old));
    }
    if (!sh || total_ >= maxTotal_) {
      evicted.push_back(std::move(c));
    } else {
      c->parkId = ++nextPark_;
      // Started under the lock: a Get on another thread (an io_context run
      // by several) cannot take the connection before its watch is set.
      WatchLocked(&loop, key, *c);
      auto& q = sh->idle[key];
      q.push_back(std::move(c));
      ++sh->total;
      ++total_;
      if (q.size() > maxIdle_) {
        evicted.push_back(std::move(q.front()));
        q.pop_front();
        --sh->total;
        --total_;
      }
      if (!sh->sweeping && idleTimeout_.count() > 0) {
        sh->sweeping = true;
        startSweeper = sh->gen;
      }
    }
  }
  if (startSweeper != 0) {
    asio::co_spawn(ex, Sweep(shared_from_this(), &loop, startSweeper), [](std::exception_ptr) {});
  }
}

void Pool::OnIdleReadable(asio::execution_context* loop, const std::string& key, const UpstreamConn* c, uint64_t parkId) {
  std::unique_ptr<UpstreamConn> gone;
  {
    std::lock_guard lk(mu_);
    auto sit = shards_.find(loop);
    if (sit == shards_.end()) return;
    Shard& sh = *sit->second;
    auto it = sh.idle.find(key);
    if (it == sh.idle.end()) return;
    auto& q = it->second;
    for (auto ci = q.begin(); ci != q.end(); ++ci) {
      if (ci->get() != c || (*ci)->parkId != parkId) continue;
      // Readiness the loop learnt of before the connection came here (its
      // body read outside the event loop, by splice) is reported late:
      // nothing to read means the connection is as good as it was.
      if ((*ci)->LooksReusable()) {
        WatchLocked(loop, key, **ci);
        return;
      }
      gone = std::move(*ci);
      q.erase(ci);
      --sh.total;
      --total_;
      break;
    }
    if (q.empty()) sh.idle.erase(it);
  }
  // gone, if it was still here, closes now.
}

void Pool::WatchLocked(asio::execution_context* loop, const std::string& key, UpstreamConn& c) {
  c.WatchWhileIdle([weak = weak_from_this(), loop, key, conn = &c, id = c.parkId] {
    if (auto self = weak.lock()) self->OnIdleReadable(loop, key, conn, id);
  });
}

std::unique_ptr<UpstreamConn> Pool::TakeOldestLocked(Shard& sh) {
  auto oldest = sh.idle.end();
  for (auto it = sh.idle.begin(); it != sh.idle.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == sh.idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) oldest = it;
  }
  if (oldest == sh.idle.end()) return nullptr;
  std::unique_ptr<UpstreamConn> c = std::move(oldest->second.front());
  oldest->second.pop_front();
  if (oldest->second.empty()) sh.idle.erase(oldest);
  --sh.total;
  --total_;
  return c;
}

void Pool::RemoveExpiredLocked(Shard& sh, Clock::time_point now, std::vector<std::unique_ptr<UpstreamConn>>& out) {
  for (auto it = sh.idle.begin(); it != sh.idle.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front()->idleSince >= idleTimeout_) {
      out.push_back(std::move(q.front()));
      q.pop_front();
      --sh.total;
      --total_;
    }
    if (q.empty()) {
      it = sh.idle.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> Pool::Sweep(std::shared_ptr<Pool> self, asio::execution_context* loop, uint64_t gen) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::unique_ptr<UpstreamConn>> expired;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->shards_.find(loop);
      // The share was dropped with its loop (or replaced): nothing to sweep.
      if (it == self->shards_.end() || it->second->gen != gen) co_return;
      Shard& sh = *it->second;
      self->RemoveExpiredLocked(sh, Clock::now(), expired);
      if (self->closed_ || sh.total == 0) {
        sh.sweeping = false;
        sh.sweepTimer = nullptr;
        co_return;  // expired connections close as the frame ends
      }
      Clock::time_point next = Clock::time_point::max();
      for (auto& [key, q] : sh.idle) {
        if (!q.empty()) next = std::min(next, q.front()->idleSince + self->idleTimeout_);
      }
      sh.sweepTimer = &timer;
      timer.expires_at(next);
    }
    expired.clear();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Pool::CloseAll(bool final) {
  std::vector<std::unique_ptr<UpstreamConn>> all;
  {
    std::lock_guard lk(mu_);
    if (final) closed_ = true;
    for (auto& [loop, sh] : shards_) {
      for (auto& [key, q] : sh->idle) {
        for (auto& c : q) all.push_back(std::move(c));
      }
      sh->idle.clear();
      total_ -= sh->total;
      sh->total = 0;
      if (sh->sweepTimer) {
        // The timer belongs to the sweeper's loop: move it there. The loop
        // outlives the post: its share (still here) goes before it does.
        asio::post(sh->sweepTimer->get_executor(), [self = shared_from_this(), loop = loop, gen = sh->gen] {
          std::lock_guard lk(self->mu_);
          auto it = self->shards_.find(loop);
          if (it == self->shards_.end() || it->second->gen != gen || !it->second->sweepTimer) return;
          // An expiry in the past also ends a wait that starts after this.
          it->second->sweepTimer->expires_at(Clock::time_point::min());
        });
      }
    }
  }
}

void Pool::DropLoop(asio::execution_context& loop) {
  std::unique_ptr<Shard> gone;
  {
    std::lock_guard lk(mu_);
    auto it = shards_.find(&loop);
    if (it == shards_.end()) return;
    gone = std::move(it->second);
    total_ -= gone->total;
    shards_.erase(it);
  }
  // The share's connections close here, outside the lock; its sweeper, if
  // any, is destroyed with the loop's pending work without running again.
}

size_t Pool::IdleCount() {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace hls::net::detail
