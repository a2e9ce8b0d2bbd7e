// Bounds on the work that anyone on the internet can make the relay do:
// upstream exchanges in flight in the whole process and, when configured,
// per player address; playlist bytes held in memory. Shared by every
// exchange; lock-free unless the per-address cap is on.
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

// The largest playlist the relay reads into memory to rewrite it, unless
// configured otherwise (-limit.playlist).
inline constexpr size_t kMaxPlaylistBytes = 64u << 20;

// What decoding a playlist of this text takes in memory beyond the text:
// every line becomes a record of its own, about 190 to 240 bytes a line as
// measured on media playlists, so 256 a line is counted.
inline constexpr size_t kDecodedBytesPerLine = 256;
size_t DecodedPlaylistBytes(std::string_view text);

// Bytes that playlists being read and rewritten hold in memory, summed
// over every request in the process and bounded, so that many large (or
// hugely inflating) playlists at once cannot take the machine's memory. A
// request claims what it holds as it grows and gives it back when its
// answer is gone; a claim beyond the bound is refused and the request
// answered 502. Lock-free.
class MemoryBudget {
 public:
  // max: bytes held at once by all claims (0: no bound, only counted).
  explicit MemoryBudget(size_t max) : max_(max) {}

  class Claim {
   public:
    Claim() = default;
    explicit Claim(MemoryBudget* owner) : owner_(owner) {}
    Claim(Claim&& o) noexcept : owner_(o.owner_), held_(o.held_), peak_(o.peak_) {
      o.owner_ = nullptr;
      o.held_ = o.peak_ = 0;
    }
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        Resize(0);
        owner_ = o.owner_;
        held_ = o.held_;
        peak_ = o.peak_;
        o.owner_ = nullptr;
        o.held_ = o.peak_ = 0;
      }
      return *this;
    }
    ~Claim() { Resize(0); }

    // Makes the claim n bytes. Growing fails, leaving the claim as it was,
    // when the budget cannot take the difference; shrinking always works.
    // A claim without a budget takes anything.
    bool Resize(size_t n);
    size_t held() const { return held_; }

   private:
    MemoryBudget* owner_ = nullptr;
    size_t held_ = 0;
    size_t peak_ = 0;  // the most held at once
  };

  Claim Open() { return Claim(this); }

  size_t max() const { return max_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // A claim that held at least this much, given back whole, has the heap
  // return its free pages to the system: at once when no other claim is
  // open, else at most once a second (see Release).
  static constexpr size_t kTrimAfter = 4u << 20;

 private:
  bool Take(size_t n);
  void Release(size_t n, bool trim);

  const size_t max_;
  std::atomic<size_t> used_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<int64_t> lastTrim_{0};
  std::atomic<bool> trimOwed_{false};
};

}  // namespace hls::relay
