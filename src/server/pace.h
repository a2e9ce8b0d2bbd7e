// How long the server waits on a client, shared by both protocols.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace hls::server {

// The pace a request body must keep. One wait for its bytes may last at
// most `timeout`; and once the time spent waiting for it passes `timeout`,
// the bytes it brought must average at least `minRate` a second over that
// time, so a body trickled a byte at a time ends too. Only the time the
// handler spends waiting for the client counts, not the time it spends
// elsewhere (an upstream taking the bytes slowly).
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  BodyPace(std::chrono::milliseconds timeout, uint32_t minRate) : timeout_(timeout), minRate_(minRate) {}

  bool enabled() const { return timeout_.count() > 0; }
  // The longest the next wait may last (only when enabled).
  Clock::duration Allowance() const {
    double limit = std::chrono::duration<double>(timeout_).count();
    if (minRate_ > 0) {
      // The waiting the bytes so far have paid for, beyond the first period.
      double earned = double(bytes_) / double(minRate_);
      double left = std::max(limit, earned) - std::chrono::duration<double>(waited_).count();
      limit = std::min(limit, std::max(left, 0.0));
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  }
  // One wait is over: it lasted d and brought got bytes.
  void Waited(Clock::duration d, uint64_t got) {
    waited_ += d;
    bytes_ += got;
  }

 private:
  std::chrono::milliseconds timeout_;
  uint32_t minRate_;
  Clock::duration waited_{};
  uint64_t bytes_ = 0;
};

}  // namespace hls::server
