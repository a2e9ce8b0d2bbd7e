#include "relay/sign_cache.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace hls::relay {

namespace {

// Tags are unique in the process, not per table, so a tag given on one
// thread can never name another pair in another thread's table.
std::atomic<uint64_t> lastTag{0};

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high and low halves of the 128-bit product folded together (where
// there is no 128-bit product, as on 32-bit targets, the 64-bit one with its
// high half shifted down).
uint64_t Fold(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
#else
  uint64_t m = (a ^ (b >> 29)) * (b | 1);
  return m ^ (m >> 32);
#endif
}

constexpr uint64_t kOdd1 = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kOdd2 = 0xc2b2ae3d27d4eb4full;

uint64_t HashBytes(uint64_t h, std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  h ^= n * kOdd2;
  for (; n > 16; n -= 16, p += 16) h = Fold(Load64(p) ^ kOdd1, Load64(p + 8) ^ h);
  // The last 1 to 16 bytes, read as two words that may overlap.
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = (uint64_t(uint8_t(p[0])) << 16) | (uint64_t(uint8_t(p[n / 2])) << 8) | uint8_t(p[n - 1]);
  }
  return Fold(a ^ kOdd1, b ^ h);
}

}  // namespace

// One signature and what it was made of, in four cache lines: the first
// holds all but the name's and fields' bytes.
struct alignas(64) SignatureCache::Entry {
  uint64_t tag;
  int64_t expiry;
  uint16_t nameLen;
  uint16_t fieldsLen;
  bool hasExpiry;
  char sig[kSigChars];
  char bytes[kMaxKeyBytes];  // the name, then the fields
  static void CheckSize() { static_assert(sizeof(Entry) == 256 && offsetof(Entry, bytes) == 64); }
};

// Where entries with some hashes are: the high half of each hash (with its
// low bit set, 0 is empty) and its place.
struct SignatureCache::IndexSet {
  uint32_t check[kWays];
  uint32_t at[kWays];
};

struct SignatureCache::Prefix {
  uint64_t tag = 0;  // 0: empty
  uint64_t signer = 0;
  uint64_t hash = 0;
  uint32_t dry = 0;  // batches in a row that found nothing
  std::string text;
};

SignatureCache::SignatureCache(size_t entries, HashFunc hash)
    : mask_(entries - 1),
      hash_(hash),
      // Left as they are: only the first filled_ entries are ever read, so
      // pages not yet written stay untouched.
      entries_(new Entry[entries]),
      index_(std::make_unique<IndexSet[]>(entries / 2)),  // zeroed: empty
      indexMask_(entries / 2 - 1),
      prefixes_(std::make_unique<Prefix[]>(kPrefixSlots)) {}

SignatureCache::~SignatureCache() = default;

SignatureCache& SignatureCache::Mine() {
  thread_local std::unique_ptr<SignatureCache> mine;
  if (!mine) mine = std::make_unique<SignatureCache>();
  return *mine;
}

uint64_t SignatureCache::Tag(uint64_t signer, std::string_view prefix) {
  if (prefix.size() > kMaxPrefixBytes) return 0;
  const uint64_t h = HashBytes(signer * kOdd1, prefix);
  for (size_t i = 0; i < kPrefixSlots; ++i) {
    const Prefix& p = prefixes_[i];
    if (p.tag != 0 && p.hash == h && p.signer == signer && p.text == prefix) return p.tag;
  }
  Prefix& p = prefixes_[nextPrefix_];
  nextPrefix_ = (nextPrefix_ + 1) % kPrefixSlots;
  p.tag = lastTag.fetch_add(1, std::memory_order_relaxed) + 1;
  p.signer = signer;
  p.hash = h;
  p.dry = 0;
  p.text.assign(prefix);
  return p.tag;
}

bool SignatureCache::Dry(uint64_t tag) const {
  for (size_t i = 0; i < kPrefixSlots; ++i)
    if (prefixes_[i].tag == tag) return prefixes_[i].dry >= kDryBatches;
  return false;
}

void SignatureCache::Record(uint64_t tag, size_t asked, size_t found) {
  for (size_t i = 0; i < kPrefixSlots; ++i) {
    Prefix& p = prefixes_[i];
    if (p.tag != tag) continue;
    if (found > 0 && found * kDryShare >= asked) {
      p.dry = 0;
    } else if (asked >= kDryNames && p.dry < kDryBatches) {
      ++p.dry;
    }
    return;
  }
}

bool SignatureCache::Sampled(std::string_view name) {
  // The sum of the name's words (the last one overlapping the one before)
  // spread by one multiply: cheaper than Hash, and any byte counts.
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t sum = n;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) sum += Load64(p + i);
    if (i < n) sum += Load64(p + n - 8) >> 1;
  } else {
    for (size_t i = 0; i < n; ++i) sum = sum * 131 + uint8_t(p[i]);
  }
  return ((sum * kOdd1) >> 60) == 0;
}

uint64_t SignatureCache::Hash(const Key& k) {
  uint64_t h = Fold(k.tag ^ kOdd2, (k.expiry ? uint64_t(*k.expiry) ^ kOdd1 : 0) ^ 1);
  h = HashBytes(h, k.name);
  if (!k.fields.empty()) h = HashBytes(h, k.fields);
  return h;
}

bool SignatureCache::Same(const Entry& e, const Key& k) const {
  return e.tag == k.tag && e.nameLen == k.name.size() && e.fieldsLen == k.fields.size() &&
         e.hasExpiry == k.expiry.has_value() && (!k.expiry || e.expiry == *k.expiry) &&
         std::memcmp(e.bytes, k.name.data(), k.name.size()) == 0 &&
         (k.fields.empty() || std::memcmp(e.bytes + k.name.size(), k.fields.data(), k.fields.size()) == 0);
}

namespace {
uint32_t CheckOf(uint64_t hash) { return uint32_t(hash >> 32) | 1; }
}  // namespace

bool SignatureCache::Find(const Key& k, char* sig) {
  size_t at = next_;
  bool hashed = false;
  uint64_t hash = 0;
  if (at >= filled_ || !Same(entries_[at], k)) {
    hash = hash_(k);
    hashed = true;
    const IndexSet& set = index_[hash & indexMask_];
    const uint32_t check = CheckOf(hash);
    size_t w = 0;
    for (; w < kWays; ++w)
      if (set.check[w] == check && Same(entries_[set.at[w]], k)) break;
    if (w == kWays) return false;
    at = set.at[w];
  }
  std::memcpy(sig, entries_[at].sig, kSigChars);
  next_ = (at + 1) & mask_;
  // One of the oldest quarter, about to be replaced: stored again as the
  // newest, so what is still in use stays.
  if (Left(at) < (mask_ + 1) / 4) Store(k, hashed ? hash : hash_(k), sig);
  return true;
}

void SignatureCache::Put(const Key& k, const char* sig) {
  if (!Fits(k)) return;
  next_ = (Store(k, hash_(k), sig) + 1) & mask_;
}

size_t SignatureCache::Store(const Key& k, uint64_t hash, const char* sig) {
  const size_t at = head_;
  IndexSet& set = index_[hash & indexMask_];
  // An empty way, or the one whose entry is replaced soonest (perhaps this
  // one: it is the oldest).
  size_t way = 0;
  for (size_t w = 0; w < kWays; ++w) {
    if (set.check[w] == 0) {
      way = w;
      break;
    }
    if (Left(set.at[w]) < Left(set.at[way])) way = w;
  }
  Entry& e = entries_[at];
  e.tag = k.tag;
  e.expiry = k.expiry.value_or(0);
  e.hasExpiry = k.expiry.has_value();
  e.nameLen = uint16_t(k.name.size());
  e.fieldsLen = uint16_t(k.fields.size());
  std::memcpy(e.sig, sig, kSigChars);
  std::memcpy(e.bytes, k.name.data(), k.name.size());
  if (!k.fields.empty()) std::memcpy(e.bytes + k.name.size(), k.fields.data(), k.fields.size());
  set.check[way] = CheckOf(hash);
  set.at[way] = uint32_t(at);
  head_ = (head_ + 1) & mask_;
  if (filled_ <= mask_) ++filled_;
  return at;
}

size_t SignatureCache::Bytes() const {
  const size_t n = mask_ + 1;
  return sizeof(SignatureCache) + n * sizeof(Entry) + (n / 2) * sizeof(IndexSet) +
         kPrefixSlots * (sizeof(Prefix) + kMaxPrefixBytes + 1);
}

}  // namespace hls::relay
