#include "relay/sign_cache.h"

#include <atomic>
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

// The high and low halves of the 128-bit product folded together.
uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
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

struct alignas(64) SignatureCache::Entry {
  uint64_t tag;
  int64_t expiry;
  uint16_t nameLen;
  uint16_t fieldsLen;
  bool hasExpiry;
  char sig[kSigChars];
  char bytes[kMaxKeyBytes];  // the name, then the fields
  static void CheckSize() { static_assert(sizeof(Entry) == 256, "four cache lines"); }
};

// The hashes of a set's entries (0: empty) and the one to replace next.
struct SignatureCache::Set {
  uint64_t hash[kWays];
  uint32_t next;
};

struct SignatureCache::Prefix {
  uint64_t tag = 0;  // 0: empty
  uint64_t signer = 0;
  uint64_t hash = 0;
  std::string text;
};

SignatureCache::SignatureCache(size_t sets)
    : mask_(sets - 1),
      sets_(std::make_unique<Set[]>(sets)),  // zeroed: every way empty
      // Left as they are: an entry is read only once its set's hash says
      // it was written, so untouched pages stay untouched.
      entries_(new Entry[sets * kWays]),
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
  p.text.assign(prefix);
  return p.tag;
}

uint64_t SignatureCache::Hash(const Key& k) {
  uint64_t h = Fold(k.tag ^ kOdd2, (k.expiry ? uint64_t(*k.expiry) : 0) ^ (k.expiry ? kOdd1 : 0) ^ 1);
  h = HashBytes(h, k.name);
  if (!k.fields.empty()) h = HashBytes(h, k.fields);
  return h | 1;
}

bool SignatureCache::Find(uint64_t hash, const Key& k, char* sig) const {
  const size_t s = (hash >> 32) & mask_;
  const Set& set = sets_[s];
  for (size_t w = 0; w < kWays; ++w) {
    if (set.hash[w] != hash) continue;
    const Entry& e = entries_[s * kWays + w];
    if (e.tag != k.tag || e.nameLen != k.name.size() || e.fieldsLen != k.fields.size() ||
        e.hasExpiry != k.expiry.has_value() || (k.expiry && e.expiry != *k.expiry) ||
        std::memcmp(e.bytes, k.name.data(), k.name.size()) != 0 ||
        (!k.fields.empty() && std::memcmp(e.bytes + k.name.size(), k.fields.data(), k.fields.size()) != 0))
      continue;
    std::memcpy(sig, e.sig, kSigChars);
    return true;
  }
  return false;
}

void SignatureCache::Put(uint64_t hash, const Key& k, const char* sig) {
  if (!Fits(k)) return;
  const size_t s = (hash >> 32) & mask_;
  Set& set = sets_[s];
  size_t w = set.next;
  set.next = uint32_t((w + 1) % kWays);
  Entry& e = entries_[s * kWays + w];
  e.tag = k.tag;
  e.expiry = k.expiry.value_or(0);
  e.hasExpiry = k.expiry.has_value();
  e.nameLen = uint16_t(k.name.size());
  e.fieldsLen = uint16_t(k.fields.size());
  std::memcpy(e.sig, sig, kSigChars);
  std::memcpy(e.bytes, k.name.data(), k.name.size());
  if (!k.fields.empty()) std::memcpy(e.bytes + k.name.size(), k.fields.data(), k.fields.size());
  set.hash[w] = hash;
}

size_t SignatureCache::Bytes() const {
  const size_t sets = mask_ + 1;
  return sizeof(SignatureCache) + sets * (sizeof(Set) + kWays * sizeof(Entry)) +
         kPrefixSlots * (sizeof(Prefix) + kMaxPrefixBytes + 1);
}

}  // namespace hls::relay
