/*
 * Counts an exchange in before testing the caps and takes it back on refusal, so two callers can't
 * both claim the last slot. A non-empty ticket returns its slots through Release.
 */
#include "relay/limits.h"

namespace hls::relay {

ExchangeLimits::Ticket ExchangeLimits::Acquire(std::string_view clientIP) {
  size_t n = inFlight_.fetch_add(1, std::memory_order_relaxed);
  // n is the count before this call: with total_ 2, a third caller gets 2 and is refused.
  if (total_ > 0 && n >= total_) {
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return Ticket();
  }
  if (perClient_ == 0) return Ticket(this, std::string());
  std::string client(clientIP);
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& count = perClientCount_[client];
    if (count >= perClient_) {
      if (count == 0) perClientCount_.erase(client);
      inFlight_.fetch_sub(1, std::memory_order_relaxed);
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Ticket();
    }
    ++count;
  }
  return Ticket(this, std::move(client));
}

void ExchangeLimits::Release(const std::string& client) {
  if (perClient_ > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = perClientCount_.find(client);
    // Dropping idle addresses keeps the map no larger than the exchanges in flight.
    if (it != perClientCount_.end() && --it->second == 0) perClientCount_.erase(it);
  }
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace hls::relay
