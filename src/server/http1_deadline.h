// The HTTP/1.1 connection's deadlines: one lazily armed timer per kind of
// wait (next request head, request body bytes, the player taking answer
// bytes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hls::server::h1 {

// A deadline over one kind of wait of a connection (for its next request
// head, for request body bytes, for the player to take answer bytes), kept
// lazily: each wait only notes when it began and how long it may last, and
// one timer, armed while waits happen rather than around each of them,
// looks at the note when it fires and cuts a wait that has lasted its whole
// allowance (a silent connection, a head or body that trickles in too
// slowly, a player that stopped reading).
class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // cut ends the connection's pending operations (they fail, and the
  // connection ends with them).
  WaitDeadline(const boost::asio::any_io_executor& ex, std::function<void()> cut)
      : st_(std::make_shared<State>(ex, std::move(cut))) {}
  ~WaitDeadline();
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

  void Begin(Clock::duration limit) {
    State& st = *st_;
    st.since = Clock::now();
    st.limit = limit;
    st.waiting = true;
    if (st.since + limit < st.armedFor) Arm(st_, st.since + limit);
  }
  void End() { st_->waiting = false; }
  bool waiting() const { return st_->waiting; }
  // A wait was cut by this deadline.
  bool expired() const { return st_->expired; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, std::function<void()> c) : timer(ex), cut(std::move(c)) {}
    boost::asio::steady_timer timer;
    std::function<void()> cut;
    Clock::time_point since;
    Clock::duration limit{};
    Clock::time_point armedFor = Clock::time_point::max();  // max: not armed
    bool waiting = false;
    bool ended = false;  // the connection is gone: the timer must not touch it
    bool expired = false;
  };

  static void Arm(const std::shared_ptr<State>& st, Clock::time_point at);

  std::shared_ptr<State> st_;
};

// Notes one wait on a deadline (if any) for the scope of one operation.
// With continued, a wait already begun (the wait for a request's first
// bytes, see BeginWait) goes on with its start kept.
struct DeadlineScope {
  DeadlineScope(WaitDeadline* d, WaitDeadline::Clock::duration limit, bool continued = false) : d_(d) {
    if (d_ && !(continued && d_->waiting())) d_->Begin(limit);
  }
  ~DeadlineScope() {
    if (d_) d_->End();
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  WaitDeadline* d_;
};

}  // namespace hls::server::h1
