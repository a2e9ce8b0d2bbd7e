// The bounded queue between logging calls and a core's writer thread
// (internal to the logger).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "log/logger.h"

namespace hls::log::detail {

// Set on writer threads: logging from a target must never wait for the
// writer (itself).
inline thread_local bool tOnLogWriter = false;

// The bounded queue between logging calls and the writer thread. Entries
// are taken in batches; counters let a caller wait until its entry has been
// taken (sync mode) or written (Fatal).
//
// Waking a sleeping thread costs far more than formatting an entry, so the
// writer, once woken for a few entries, lingers a moment for more before it
// writes them together; a burst then costs a few wake-ups instead of one per
// entry. Entries that someone waits for, a filling queue and Close end the
// lingering at once.
class EntryQueue {
 public:
  void Reset(size_t capacity, bool sync) {
    std::lock_guard lk(mu_);
    ring_.clear();
    ring_.resize(capacity == 0 ? 1 : capacity);
    head_ = count_ = 0;
    sync_ = sync || capacity == 0;
    closing_ = urgent_ = false;
    state_ = kWorking;
    waiting_ = 0;
    pushed_ = taken_ = written_ = 0;
  }

  // False when the queue no longer takes entries (closing).
  bool Push(Entry&& e, bool waitWritten) {
    std::unique_lock lk(mu_);
    if (closing_) return false;
    if (count_ == ring_.size()) {
      if (tOnLogWriter) return false;
      ++waiting_;
      notFull_.wait(lk, [this] { return count_ < ring_.size(); });
      --waiting_;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(e);
    ++count_;
    uint64_t seq = ++pushed_;
    bool wait = !tOnLogWriter && (sync_ || waitWritten);
    if (wait) urgent_ = true;
    bool wake = state_ == kSleeping ||
                (state_ == kLingering && (urgent_ || count_ >= kBatch || count_ == ring_.size()));
    if (wake) state_ = kWorking;
    if (!wait) {
      lk.unlock();
      if (wake) notEmpty_.notify_one();
      return true;
    }
    if (wake) notEmpty_.notify_one();
    if (sync_) progressed_.wait(lk, [&] { return taken_ >= seq; });
    if (waitWritten) progressed_.wait(lk, [&] { return written_ >= seq; });
    return true;
  }

  // Moves every queued entry into out; false once closing and drained.
  bool PopAll(std::vector<Entry>& out) {
    std::unique_lock lk(mu_);
    bool lingered = false;
    for (;;) {
      if (count_ == 0) {
        if (closing_ && waiting_ == 0) return false;
        state_ = kSleeping;
        notEmpty_.wait(lk);
        state_ = kWorking;
        continue;
      }
      if (!lingered && count_ < kBatch && count_ < ring_.size() && !closing_ && !urgent_) {
        lingered = true;
        state_ = kLingering;
        notEmpty_.wait_for(lk, kLinger);
        state_ = kWorking;
        continue;
      }
      break;
    }
    for (size_t k = 0; k < count_; ++k) out.push_back(std::move(ring_[(head_ + k) % ring_.size()]));
    head_ = (head_ + count_) % ring_.size();
    taken_ += count_;
    count_ = 0;
    urgent_ = false;
    notFull_.notify_all();
    progressed_.notify_all();
    return true;
  }

  void MarkWritten(size_t n) {
    std::lock_guard lk(mu_);
    written_ += n;
    progressed_.notify_all();
  }

  // Callers already waiting for room still get their entries in; new
  // callers are turned away. The writer stops once all is drained.
  void BeginClose() {
    std::lock_guard lk(mu_);
    closing_ = true;
    notEmpty_.notify_all();
  }

 private:
  static constexpr size_t kBatch = 64;
  static constexpr std::chrono::milliseconds kLinger{1};
  enum State { kWorking, kSleeping, kLingering };

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, progressed_;
  std::vector<Entry> ring_;
  size_t head_ = 0, count_ = 0;
  bool sync_ = false, closing_ = false, urgent_ = false;
  State state_ = kWorking;
  int waiting_ = 0;
  uint64_t pushed_ = 0, taken_ = 0, written_ = 0;
};

}  // namespace hls::log::detail
