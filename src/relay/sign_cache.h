// Signatures remembered per thread. A live playlist is fetched again every
// few seconds and nearly all of its segment URLs come back unchanged, so the
// signatures a loop wrote for the last version of a playlist are kept in a
// table of fixed size and found again instead of being made anew.
//
// What a signature is remembered under is the whole input it was made of:
// the signer, the text before the names (the upstream directory), the name,
// the expiry and the header fields. The signer and the directory are put
// together into a tag once per playlist: the tag is a number never given out
// twice in the process, for one signer and one directory text compared byte
// for byte. A signature is found only when the tag, the expiry and the bytes
// of the name and fields are equal to those it was stored with; a hash only
// chooses where to look. A new signer (a new key) gets new tags, so nothing
// signed with an old key is ever found for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hls::relay {

class SignatureCache {
 public:
  static constexpr size_t kSigChars = 43;
  // Names and fields longer than this together are signed every time.
  static constexpr size_t kMaxKeyBytes = 192;
  // Directories longer than this are not given a tag (their names are
  // signed every time).
  static constexpr size_t kMaxPrefixBytes = 512;
  static constexpr size_t kWays = 4;
  static constexpr size_t kDefaultSets = 1024;  // 4,096 signatures, 1 MiB
  static constexpr size_t kPrefixSlots = 128;

  // What a signature is stored and found under.
  struct Key {
    uint64_t tag = 0;
    std::string_view name;
    std::optional<int64_t> expiry;
    std::string_view fields;
  };

  // sets: how many sets of kWays signatures the table holds (a power of 2).
  explicit SignatureCache(size_t sets = kDefaultSets);
  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  // The calling thread's table, made on first use; freed when the thread
  // ends.
  static SignatureCache& Mine();

  // The tag for prefix under signer (a URLSigner's id): the one given
  // before while this table still knows the pair, otherwise a new one. 0
  // when the prefix is too long to be kept.
  uint64_t Tag(uint64_t signer, std::string_view prefix);

  // True when k fits a slot.
  static bool Fits(const Key& k) { return k.tag != 0 && k.name.size() + k.fields.size() <= kMaxKeyBytes; }
  // Where to look for k (never 0).
  static uint64_t Hash(const Key& k);
  // Writes the signature stored under k at sig (kSigChars bytes); false
  // when there is none. hash is Hash(k) (any other value only makes it
  // look elsewhere, or compare with another input's bytes and miss).
  bool Find(uint64_t hash, const Key& k, char* sig) const;
  // Stores sig under k (which must fit), in place of the oldest in its set.
  void Put(uint64_t hash, const Key& k, const char* sig);

  // The memory the table holds, whatever is in it (bounded by the
  // constants above).
  size_t Bytes() const;

 private:
  struct Entry;
  struct Set;
  struct Prefix;
  size_t mask_;
  std::unique_ptr<Set[]> sets_;
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<Prefix[]> prefixes_;
  size_t nextPrefix_ = 0;
};

}  // namespace hls::relay
