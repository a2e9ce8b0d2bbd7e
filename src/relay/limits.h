// Bounds on the work that anyone on the internet can make the relay do:
// upstream exchanges in flight in the whole process and, when configured,
// per player address. Shared by every exchange; lock-free unless the
// per-address cap is on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hls::relay {

class ExchangeLimits {
 public:
  // total: exchanges in flight in the process (0: no cap); perClient: per
  // player address (0: no cap).
  ExchangeLimits(size_t total, size_t perClient) : total_(total), perClient_(perClient) {}

  // One admitted exchange; its slot is given back when the ticket goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(o.owner_), client_(std::move(o.client_)) { o.owner_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        if (owner_) owner_->Release(client_);
        owner_ = o.owner_;
        client_ = std::move(o.client_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Ticket() {
      if (owner_) owner_->Release(client_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ExchangeLimits;
    Ticket(ExchangeLimits* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    ExchangeLimits* owner_ = nullptr;
    std::string client_;  // empty when the per-address cap is off
  };

  // A ticket, or an empty one when a cap is reached (the refusal is counted).
  Ticket Acquire(std::string_view clientIP);

  size_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void Release(const std::string& client);

  const size_t total_;
  const size_t perClient_;
  std::atomic<size_t> inFlight_{0};
  std::atomic<uint64_t> refused_{0};
  std::mutex mu_;
  std::unordered_map<std::string, size_t> perClientCount_;
};

}  // namespace hls::relay
