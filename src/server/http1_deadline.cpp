#include "server/http1_deadline.h"

#include <memory>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "server/http1_wire.h"

namespace hls::server::h1 {

namespace asio = boost::asio;

WaitDeadline::State::State(Wire& w) : timer(w.executor()), wire(&w) {}

WaitDeadline::~WaitDeadline() {
  if (!st_) return;
  st_->ended = true;
  st_->timer.cancel();
}

void WaitDeadline::Make() { st_ = std::make_shared<State>(*wire_); }

void WaitDeadline::Arm(const std::shared_ptr<State>& st, Clock::time_point at) {
  st->armedFor = at;
  st->timer.expires_at(at);  // a wait armed before ends as cancelled
  st->timer.async_wait([st](boost::system::error_code ec) {
    if (ec || st->ended) return;
    st->armedFor = Clock::time_point::max();
    if (!st->waiting) return;  // the next wait arms it again
    Clock::time_point due = st->since + st->limit;
    if (Clock::now() >= due) {
      st->expired = true;
      st->wire->Cancel();
      return;
    }
    Arm(st, due);
  });
}

namespace {

// The head-wait lists of one loop, one per length (there is normally one),
// as a service of the loop's context: they go when the loop shuts down,
// before the connections still held by its pending operations, which then
// find their link detached.
class HeadDeadlineService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit HeadDeadlineService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  HeadDeadlines& For(const asio::any_io_executor& ex, HeadDeadline::Clock::duration limit) {
    for (auto& l : lists_)
      if (l->limit() == limit) return *l;
    lists_.push_back(std::make_unique<HeadDeadlines>(ex, limit));
    return *lists_.back();
  }

 private:
  void shutdown() override { lists_.clear(); }

  std::vector<std::unique_ptr<HeadDeadlines>> lists_;
};

asio::execution_context::id HeadDeadlineService::id;

}  // namespace

HeadDeadlines& LoopHeadDeadlines(const asio::any_io_executor& ex, HeadDeadline::Clock::duration limit) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<HeadDeadlineService>(ctx).For(ex, limit);
}

HeadDeadline::HeadDeadline(Wire& wire, Clock::duration limit)
    : list_(&LoopHeadDeadlines(wire.executor(), limit)), wire_(&wire) {}

void HeadDeadline::Begin() {
  if (!list_) return;
  if (linked_) list_->Unlink(*this);
  since_ = Clock::now();
  list_->Link(*this);
}

void HeadDeadline::End() {
  if (linked_) list_->Unlink(*this);
}

HeadDeadlines::~HeadDeadlines() {
  // The loop is shutting down: the connections still waiting keep no link.
  for (HeadDeadline* d = first_; d;) {
    HeadDeadline* next = d->next_;
    d->list_ = nullptr;
    d->linked_ = false;
    d->prev_ = d->next_ = nullptr;
    d = next;
  }
}

void HeadDeadlines::Link(HeadDeadline& d) {
  d.prev_ = last_;
  d.next_ = nullptr;
  if (last_) {
    last_->next_ = &d;
  } else {
    first_ = &d;
  }
  last_ = &d;
  d.linked_ = true;
  ++size_;
  // A timer armed already is due no later than this wait (it was armed for
  // an earlier one).
  if (!armed_) Arm(d.since_ + limit_);
}

void HeadDeadlines::Unlink(HeadDeadline& d) {
  if (d.prev_) {
    d.prev_->next_ = d.next_;
  } else {
    first_ = d.next_;
  }
  if (d.next_) {
    d.next_->prev_ = d.prev_;
  } else {
    last_ = d.prev_;
  }
  d.prev_ = d.next_ = nullptr;
  d.linked_ = false;
  --size_;
}

void HeadDeadlines::Arm(Clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the list is going
    armed_ = false;
    Fire();
  });
}

void HeadDeadlines::Fire() {
  const Clock::time_point now = Clock::now();
  // Cutting a wait only cancels the connection's operations (their
  // handlers run later), so the list does not change under this walk but
  // for the unlinking here.
  while (first_ && first_->since_ + limit_ <= now) {
    HeadDeadline& d = *first_;
    Unlink(d);
    d.wire_->Cancel();
  }
  if (first_) Arm(first_->since_ + limit_);
}

}  // namespace hls::server::h1
