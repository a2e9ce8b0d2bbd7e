#include "relay/limits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

size_t DecodedPlaylistBytes(std::string_view text) {
  // Line feeds counted sixteen bytes at a time where the vector unit is
  // there (a count byte by byte cost seven instructions a byte, memchr line
  // by line about one): each compare adds one to a byte's count for every
  // match, and the byte counts are summed before any can pass 255.
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = 0, lines = 1;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    __m128i counts = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, i += 16)
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), nl));
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    lines += size_t(_mm_cvtsi128_si32(sums)) + size_t(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) lines += p[i] == '\n' ? 1 : 0;
  return lines > SIZE_MAX / kDecodedBytesPerLine ? SIZE_MAX : lines * kDecodedBytesPerLine;
}

bool MemoryBudget::Claim::Resize(size_t n) {
  if (n > held_) {
    if (owner_ && !owner_->Take(n - held_)) return false;
    held_ = n;
    if (n > peak_) peak_ = n;
  } else if (n < held_) {
    if (owner_) owner_->Release(held_ - n, n == 0 && peak_ >= kTrimAfter);
    held_ = n;
  }
  if (n == 0) peak_ = 0;
  return true;
}

bool MemoryBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (max_ > 0 && (n > max_ || used > max_ - n)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// Large blocks come from the kernel and go straight back to it, but the
// many smaller ones a growing playlist passed through stay in the heap of
// the thread that freed them (glibc keeps an arena per thread and returns
// free pages from the middle of one only when asked). After a large
// playlist they are asked back at once, so the resident size falls when the
// burst ends rather than at the next periodic trim.
void MemoryBudget::Release(size_t n, bool trim) {
  const size_t before = used_.fetch_sub(n, std::memory_order_relaxed);
  if (trim) trimOwed_.store(true, std::memory_order_relaxed);
  if (!trimOwed_.load(std::memory_order_relaxed)) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const bool idle = before == n;
  if (!idle && now - lastTrim_.load(std::memory_order_relaxed) < 1000) return;
  if (!trimOwed_.exchange(false, std::memory_order_relaxed)) return;
  lastTrim_.store(now, std::memory_order_relaxed);
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace hls::relay
