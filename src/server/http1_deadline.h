// The HTTP/1.1 connection's deadlines: for the next request head, one link
// in its loop's list of such waits; for request body bytes and for the
// player taking answer bytes, one lazily armed timer each, made at the
// first wait of its kind.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace hls::server::h1 {

class Wire;  // http1_wire.h: what a deadline cuts

// A deadline over one kind of wait of a connection (for request body
// bytes, for the player to take answer bytes), kept lazily: each wait only
// notes when it began and how long it may last, and one timer, armed while
// waits happen rather than around each of them, looks at the note when it
// fires and cuts a wait that has lasted its whole allowance (a body that
// trickles in too slowly, a player that stopped reading). The timer is
// made at the first wait, so a connection that never waits on this kind
// holds none.
class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // A cut ends the wire's pending operations (they fail, and the
  // connection ends with them).
  explicit WaitDeadline(Wire& wire) : wire_(&wire) {}
  ~WaitDeadline();
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

  void Begin(Clock::duration limit) {
    if (!st_) Make();
    State& st = *st_;
    st.since = Clock::now();
    st.limit = limit;
    st.waiting = true;
    if (st.since + limit < st.armedFor) Arm(st_, st.since + limit);
  }
  void End() {
    if (st_) st_->waiting = false;
  }
  bool waiting() const { return st_ && st_->waiting; }
  // A wait was cut by this deadline.
  bool expired() const { return st_ && st_->expired; }

 private:
  struct State {
    explicit State(Wire& w);
    boost::asio::steady_timer timer;
    Wire* wire;
    Clock::time_point since;
    Clock::duration limit{};
    Clock::time_point armedFor = Clock::time_point::max();  // max: not armed
    bool waiting = false;
    bool ended = false;  // the connection is gone: the timer must not touch it
    bool expired = false;
  };

  void Make();
  static void Arm(const std::shared_ptr<State>& st, Clock::time_point at);

  Wire* wire_;
  std::shared_ptr<State> st_;
};

// Notes one wait on a deadline (if any) for the scope of one operation.
struct DeadlineScope {
  DeadlineScope(WaitDeadline* d, WaitDeadline::Clock::duration limit) : d_(d) {
    if (d_) d_->Begin(limit);
  }
  ~DeadlineScope() {
    if (d_) d_->End();
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  WaitDeadline* d_;
};

class HeadDeadlines;

// The deadline over a connection's wait for its next request head (the
// idle period). Every such wait on a loop lasts as long, so they fall due
// in the order they began: each is a link in one list of its loop, kept in
// that order, and one timer of the loop watches the first (see
// HeadDeadlines). A waiting connection holds its link and no timer.
class HeadDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // The list of wire's loop for waits of limit; a cut ends the wire's
  // pending operations.
  HeadDeadline(Wire& wire, Clock::duration limit);
  ~HeadDeadline() { End(); }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // Starts the wait now (one already running starts again).
  void Begin();
  void End();
  bool waiting() const { return linked_; }

 private:
  friend class HeadDeadlines;
  HeadDeadlines* list_;  // null once the loop has shut down
  Wire* wire_;
  HeadDeadline* prev_ = nullptr;
  HeadDeadline* next_ = nullptr;
  Clock::time_point since_;
  bool linked_ = false;
};

// Notes the wait for a request head for the scope of its reading. With
// continued, a wait already begun (for a request's first bytes, see
// BeginWait) goes on with its start kept.
struct HeadScope {
  HeadScope(HeadDeadline* d, bool continued) : d_(d) {
    if (d_ && !(continued && d_->waiting())) d_->Begin();
  }
  ~HeadScope() {
    if (d_) d_->End();
  }
  HeadScope(const HeadScope&) = delete;
  HeadScope& operator=(const HeadScope&) = delete;
  HeadDeadline* d_;
};

// One loop's waits for a request head of one length, oldest first, and the
// timer over the first: armed when a wait begins and none is armed, and
// when it fires it cuts every wait that is due and is armed again for the
// next. Waits that end before their time just leave the list.
class HeadDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  HeadDeadlines(const boost::asio::any_io_executor& ex, Clock::duration limit) : timer_(ex), limit_(limit) {}
  ~HeadDeadlines();
  HeadDeadlines(const HeadDeadlines&) = delete;
  HeadDeadlines& operator=(const HeadDeadlines&) = delete;

  Clock::duration limit() const { return limit_; }
  // Waits in the list now.
  size_t size() const { return size_; }

 private:
  friend class HeadDeadline;
  void Link(HeadDeadline& d);
  void Unlink(HeadDeadline& d);
  void Arm(Clock::time_point at);
  void Fire();

  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  HeadDeadline* first_ = nullptr;
  HeadDeadline* last_ = nullptr;
  size_t size_ = 0;
  bool armed_ = false;
};

// The list of waits of limit on ex's loop (made on first use; it lives
// until the loop shuts down).
HeadDeadlines& LoopHeadDeadlines(const boost::asio::any_io_executor& ex, HeadDeadline::Clock::duration limit);

}  // namespace hls::server::h1
