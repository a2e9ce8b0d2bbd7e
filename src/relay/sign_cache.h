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
//
// The signatures are kept in the order they were stored, in a ring whose
// oldest entry is replaced next; one found among the oldest quarter is
// stored again as the newest, so what a playlist still names stays. The
// next key is first looked for right after the last one found or stored:
// the names of a playlist come in the order they came last time, so a
// playlist seen before is found without hashing, in memory read in order.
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
  static constexpr size_t kDefaultEntries = 4096;  // 1 MiB of signatures
  static constexpr size_t kPrefixSlots = 128;
  static constexpr size_t kWays = 4;  // of the index

  // What a signature is stored and found under.
  struct Key {
    uint64_t tag = 0;
    std::string_view name;
    std::optional<int64_t> expiry;
    std::string_view fields;
  };
  using HashFunc = uint64_t (*)(const Key&);

  // entries: how many signatures the table holds (a power of 2, at least
  // 4); hash: where the index looks for a key (tests give one that sends
  // every key to the same place).
  explicit SignatureCache(size_t entries = kDefaultEntries, HashFunc hash = &Hash);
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

  // Whether the last batches under tag (kDryBatches of them in a row, each
  // asking for kDryNames names or more) found little (under one in
  // kDryShare): a playlist whose URLs are all new on every fetch. Its next
  // batch then asks for and stores only the names Sampled picks (one in 16),
  // so the table costs it little, and still finds out when its names start
  // to repeat (a batch finding one in kDryShare of what it asked for ends
  // it).
  static constexpr size_t kDryBatches = 2;
  static constexpr size_t kDryNames = 64;
  static constexpr size_t kDryShare = 8;
  bool Dry(uint64_t tag) const;
  // Records how a batch under tag did: how many names it asked for, and
  // how many of them were found.
  void Record(uint64_t tag, size_t asked, size_t found);
  // About one name in 16, chosen by every byte of the name, the same ones
  // every time.
  static bool Sampled(std::string_view name);

  // True when k can be stored.
  static bool Fits(const Key& k) { return k.tag != 0 && k.name.size() + k.fields.size() <= kMaxKeyBytes; }
  static uint64_t Hash(const Key& k);

  // Writes the signature stored under k at sig (kSigChars bytes); false
  // when there is none.
  bool Find(const Key& k, char* sig);
  // Stores sig under k (which must fit and not be stored yet) in place of
  // the oldest signature.
  void Put(const Key& k, const char* sig);

  // The memory the table holds, whatever is in it (bounded by the
  // constants above).
  size_t Bytes() const;

 private:
  struct Entry;
  struct IndexSet;
  struct Prefix;
  bool Same(const Entry& e, const Key& k) const;
  size_t Store(const Key& k, uint64_t hash, const char* sig);
  // How many signatures are stored before the one at at is replaced.
  size_t Left(size_t at) const { return (at - head_) & mask_; }

  // The signatures in the order they were stored, the oldest at head_
  // (next to be replaced); an index from hashes to their places; and the
  // place after the last one found or stored, where the next key of a
  // playlist seen before usually is.
  size_t mask_;
  HashFunc hash_;
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<IndexSet[]> index_;
  size_t indexMask_;
  size_t head_ = 0;
  size_t filled_ = 0;  // entries ever written, up to all
  size_t next_ = 0;
  std::unique_ptr<Prefix[]> prefixes_;
  size_t nextPrefix_ = 0;
};

}  // namespace hls::relay
