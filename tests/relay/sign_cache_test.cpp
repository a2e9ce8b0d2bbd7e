// Signatures remembered per thread: found only for the very input they were
// made of, whatever the hash says, and the signatures of a batch always
// those of the whole text, remembered or not.
#include "relay/sign_cache.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/text.h"
#include "relay/sign.h"

namespace hls::relay {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

using Key = SignatureCache::Key;

std::string Sig(char c) { return std::string(SignatureCache::kSigChars, c); }

std::string Found(SignatureCache& c, const Key& k) {
  char sig[SignatureCache::kSigChars];
  if (!c.Find(k, sig)) return "miss";
  return std::string(sig, sizeof sig);
}

uint64_t SameHash(const SignatureCache::Key&) { return 12345; }

// The signature as OpenSSL's own HMAC makes it, in base64url.
std::string Reference(std::string_view key, std::string_view text) {
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       mac, &n);
  std::string out(URLSigner::kSigChars, '\0');
  text::WriteBase64URL(out.data(), mac, n);
  return out;
}

std::string BatchSign(const URLSigner::Batch& b, std::string_view name, std::optional<int64_t> expiry,
                      std::string_view fields = {}) {
  char sig[URLSigner::kSigChars];
  if (!b.SignInto(name, expiry, fields, sig)) return "failed";
  return std::string(sig, sizeof sig);
}

// Every part of the input counts, whether the table looks where the last
// one found was, or through its index; under one hash for all or each under
// its own.
TEST(SignatureCache, FindsOnlyTheInputStored) {
  for (SignatureCache::HashFunc hash : {&SignatureCache::Hash, &SameHash}) {
    SignatureCache c(SignatureCache::kDefaultEntries, hash);
    const uint64_t tag = c.Tag(1, "http://o/live/");
    const Key before{tag, "seg_0.ts", 1700000000, "Referer:x"};
    const Key k{tag, "seg_1.ts", 1700000000, "Referer:x"};
    EXPECT_EQ(Found(c, k), "miss");
    c.Put(before, Sig('b').data());
    c.Put(k, Sig('a').data());
    EXPECT_EQ(Found(c, k), Sig('a'));
    const Key others[] = {
        {tag + 1, "seg_1.ts", 1700000000, "Referer:x"},
        {tag, "seg_2.ts", 1700000000, "Referer:x"},
        {tag, "seg_1.t", 1700000000, "Referer:x"},
        {tag, "seg_1.tsx", 1700000000, "Referer:x"},
        {tag, "seg_1.ts", 1700000001, "Referer:x"},
        {tag, "seg_1.ts", std::nullopt, "Referer:x"},
        {tag, "seg_1.ts", 0, "Referer:x"},
        {tag, "seg_1.ts", 1700000000, ""},
        {tag, "seg_1.ts", 1700000000, "Referer:y"},
        // The same bytes split otherwise between name and fields.
        {tag, "seg_1.tsR", 1700000000, "eferer:x"},
    };
    for (const Key& o : others) {
      // Looked up where k is next (after the one stored before it), and
      // after a miss, which leaves that place as it was.
      EXPECT_EQ(Found(c, before), Sig('b'));
      EXPECT_EQ(Found(c, o), "miss") << o.name << " " << o.fields;
      EXPECT_EQ(Found(c, o), "miss") << o.name << " " << o.fields;
      EXPECT_EQ(Found(c, k), Sig('a'));
    }
  }
}

// Inputs under one hash each find their own signature, in any order, and
// what the index no longer holds is a miss, never another's signature.
TEST(SignatureCache, InputsSharingASlot) {
  SignatureCache c(64, &SameHash);
  const uint64_t tag = c.Tag(1, "d/");
  std::vector<std::string> names;
  for (size_t i = 0; i < 2 * SignatureCache::kWays; ++i) names.push_back("n" + std::to_string(i) + ".ts");
  for (size_t i = 0; i < names.size(); ++i) c.Put(Key{tag, names[i], std::nullopt, ""}, Sig(char('a' + i)).data());
  // Backwards, so that the place after the last found never helps.
  size_t found = 0;
  for (size_t i = names.size(); i-- > 0;) {
    std::string got = Found(c, Key{tag, names[i], std::nullopt, ""});
    if (got != "miss") {
      EXPECT_EQ(got, Sig(char('a' + i))) << names[i];
      ++found;
    }
  }
  EXPECT_EQ(found, SignatureCache::kWays);
  // The index holds the last kWays stored: in the order stored each is
  // found, the first ones are not.
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(Found(c, Key{tag, names[i], std::nullopt, ""}), i < SignatureCache::kWays ? "miss" : Sig(char('a' + i)))
        << names[i];
}

// A small table: the oldest signatures are replaced, those still being
// found are kept, and whatever is found is the signature stored for it.
TEST(SignatureCache, OldestReplacedUsedKept) {
  SignatureCache c(16);
  const uint64_t tag = c.Tag(1, "d/");
  std::vector<std::string> names;  // the keys' names live here
  for (int i = 0; i < 100; ++i) names.push_back("s" + std::to_string(i) + ".ts");
  auto k = [&](int i) { return Key{tag, names[size_t(i)], std::nullopt, ""}; };
  auto sig = [](int i) { return Sig(char('A' + i % 50)); };
  for (int i = 0; i < 16; ++i) c.Put(k(i), sig(i).data());
  // s0 is used all along while 40 more are stored: it stays.
  for (int i = 16; i < 56; ++i) {
    EXPECT_EQ(Found(c, k(0)), sig(0)) << i;
    c.Put(k(i), sig(i).data());
  }
  EXPECT_EQ(Found(c, k(1)), "miss");
  EXPECT_EQ(Found(c, k(20)), "miss");
  for (int i = 50; i < 56; ++i) EXPECT_EQ(Found(c, k(i)), sig(i)) << i;
  EXPECT_EQ(Found(c, k(0)), sig(0));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 56; ++i) {
      std::string got = Found(c, k(i));
      if (got != "miss") {
        EXPECT_EQ(got, sig(i)) << i;
      }
    }
  }
}

TEST(SignatureCache, Tags) {
  SignatureCache c, other;
  const uint64_t t = c.Tag(1, "http://o/a/");
  EXPECT_NE(t, 0u);
  EXPECT_EQ(c.Tag(1, "http://o/a/"), t);
  std::set<uint64_t> seen{t};
  // Another signer, another prefix, another thread's table: never the same.
  for (uint64_t got : {c.Tag(2, "http://o/a/"), c.Tag(1, "http://o/a"), c.Tag(1, "http://o/b/"), c.Tag(1, ""),
                       other.Tag(1, "http://o/a/")})
    EXPECT_TRUE(seen.insert(got).second) << got;
  EXPECT_EQ(c.Tag(1, std::string(SignatureCache::kMaxPrefixBytes + 1, 'p')), 0u);
  EXPECT_NE(c.Tag(1, std::string(SignatureCache::kMaxPrefixBytes, 'p')), 0u);
  // A prefix the table forgot (more prefixes came since) gets a new tag.
  for (size_t i = 0; i < SignatureCache::kPrefixSlots; ++i) c.Tag(3, "dir" + std::to_string(i));
  EXPECT_TRUE(seen.insert(c.Tag(1, "http://o/a/")).second);
}

TEST(SignatureCache, BoundedSlots) {
  const std::string fits(SignatureCache::kMaxKeyBytes, 'n');
  EXPECT_TRUE(SignatureCache::Fits(Key{1, fits, 1, ""}));
  EXPECT_FALSE(SignatureCache::Fits(Key{1, fits + "x", 1, ""}));
  EXPECT_FALSE(SignatureCache::Fits(Key{1, fits.substr(1), 1, "ab"}));
  EXPECT_FALSE(SignatureCache::Fits(Key{0, "a.ts", 1, ""}));
  // 4,096 signatures in a little more than 1 MiB, whatever has been stored.
  SignatureCache c;
  EXPECT_LE(c.Bytes(), (size_t(1) << 20) + (size_t(256) << 10));
}

// Through a batch: the first signature and the remembered one are both the
// signature of the whole text, and nothing carries over to another input.
TEST(URLSignerBatch, RemembersOnlyWhatIsTheSame) {
  const std::string dir = "https://cdn.example.com/live/720p/";
  URLSigner s(kKey);
  URLSigner::Batch batch(s, dir);
  struct Row {
    std::string name;
    std::optional<int64_t> expiry;
    std::string fields;
  } rows[] = {
      {"seg_00001.ts", std::nullopt, ""},
      {"seg_00001.ts", 1700000000, ""},
      {"seg_00001.ts", 1700000001, ""},
      {"seg_00001.ts", 1700000001, "Referer:x"},
      {"seg_00002.ts", 1700000001, "Referer:x"},
      // Beyond what a slot keeps: signed every time.
      {"seg.ts?token=" + std::string(SignatureCache::kMaxKeyBytes, 't'), 1700000000, ""},
      {std::string(SignatureCache::kMaxKeyBytes - 4, 'n'), 1700000000, "Referer:x"},
      {std::string(SignatureCache::kMaxKeyBytes, 'n'), 1700000000, ""},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Row& r : rows) {
      std::string whole = dir + r.name;
      if (r.expiry) whole += "\n" + std::to_string(*r.expiry);
      if (!r.fields.empty()) whole += "\nh=" + r.fields;
      EXPECT_EQ(BatchSign(batch, r.name, r.expiry, r.fields), Reference(kKey, whole))
          << r.name.size() << " " << round;
    }
  }
  // The same text split elsewhere between prefix and name.
  URLSigner::Batch shorter(s, "https://cdn.example.com/live/");
  EXPECT_EQ(BatchSign(shorter, "720p/seg_00001.ts", std::nullopt), Reference(kKey, dir + "seg_00001.ts"));
  // A directory longer than the table keeps.
  const std::string longDir = dir + std::string(SignatureCache::kMaxPrefixBytes, 'd') + "/";
  URLSigner::Batch longBatch(s, longDir);
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(BatchSign(longBatch, "a.ts", 1), Reference(kKey, longDir + "a.ts\n1"));
}

// A new signer, with another key or even the same one, signs with its own
// key from its first URL on, as signers made one after another at the same
// address do.
TEST(URLSignerBatch, NewKeyFindsNothingOld) {
  const std::string dir = "http://127.0.0.1:8080/live/";
  const std::string keys[] = {std::string(kKey), "another key, 32 bytes long......", std::string(kKey)};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& key : keys) {
      auto s = std::make_unique<URLSigner>(key);
      URLSigner::Batch batch(*s, dir);
      for (const char* name : {"a.ts", "b.ts"}) {
        EXPECT_EQ(BatchSign(batch, name, 1700000000), Reference(key, dir + name + "\n1700000000"));
        EXPECT_EQ(BatchSign(batch, name, 1700000000), Reference(key, dir + name + "\n1700000000"));
      }
    }
  }
}

// Random names and directories, many repeating, through the thread's table
// and small enough to push each other out: every signature OpenSSL's HMAC's.
TEST(URLSignerBatch, RandomAgainstOpenSSL) {
  std::mt19937_64 rng(42);
  URLSigner s(kKey);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-._~/?=&";
  std::vector<std::string> dirs, names;
  for (int i = 0; i < 6; ++i) dirs.push_back("https://cdn" + std::to_string(i) + ".example.com/" + std::string(rng() % 90, 'd') + "/");
  for (int i = 0; i < 300; ++i) {
    std::string n(1 + rng() % 220, 'x');
    for (char& ch : n) ch = alphabet[rng() % alphabet.size()];
    names.push_back(n);
  }
  for (int i = 0; i < 30; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    URLSigner::Batch batch(s, dir);
    std::optional<int64_t> expiry;
    if (rng() % 2) expiry = int64_t(1700000000 + rng() % 3);
    const std::string fields = rng() % 3 ? "" : "UmVmZXJlcjogeA";
    for (int j = 0; j < 200; ++j) {
      const std::string& name = names[rng() % names.size()];
      std::string whole = dir + name;
      if (expiry) whole += "\n" + std::to_string(*expiry);
      if (!fields.empty()) whole += "\nh=" + fields;
      ASSERT_EQ(BatchSign(batch, name, expiry, fields), Reference(kKey, whole)) << whole;
    }
  }
}

// Playlists whose names are all new every time make the table sample their
// names; once they repeat, it finds them all again. Signatures stay right
// all along.
TEST(URLSignerBatch, DryPlaylistsSampled) {
  URLSigner s(kKey);
  int serial = 0;
  auto playlist = [&](size_t n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("seg_" + std::to_string(serial++) + ".ts?r=1");
    return names;
  };
  // Signs every name in a batch and checks it (the first twice when asked,
  // as the playlist rewrite does when it checks its first plain name); how
  // many were found.
  auto run = [&](const std::string& dir, const std::vector<std::string>& names, bool firstTwice = false) {
    URLSigner::Batch b(s, dir);
    if (firstTwice) BatchSign(b, names[0], 1700000000);
    for (const std::string& n : names) EXPECT_EQ(BatchSign(b, n, 1700000000), Reference(kKey, dir + n + "\n1700000000"));
    return b.found();
  };
  const std::string dir = "http://o/live/";
  EXPECT_EQ(run(dir, playlist(300), true), 1u);
  EXPECT_EQ(run(dir, playlist(300), true), 1u);
  // Dry now: a new playlist's sample is stored, and found the next time.
  const std::vector<std::string> repeating = playlist(300);
  EXPECT_EQ(run(dir, repeating), 0u);
  size_t sampled = run(dir, repeating);
  EXPECT_GT(sampled, 0u);
  EXPECT_LT(sampled, repeating.size() / 4);
  // Found something: every name is asked for and stored again.
  EXPECT_EQ(run(dir, repeating), sampled);
  EXPECT_EQ(run(dir, repeating), repeating.size());

  // Short playlists never make it dry.
  const std::string other = "http://o/other/";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(other, playlist(SignatureCache::kDryNames - 1)), 0u);
  const std::vector<std::string> few = playlist(SignatureCache::kDryNames - 1);
  EXPECT_EQ(run(other, few), 0u);
  EXPECT_EQ(run(other, few), few.size());
}

TEST(SignatureCache, DryAfterBatchesFindingNothing) {
  SignatureCache c;
  const uint64_t t = c.Tag(1, "d/");
  EXPECT_FALSE(c.Dry(t));
  c.Record(t, SignatureCache::kDryNames, 1);  // one in 64: almost nothing
  EXPECT_FALSE(c.Dry(t));
  c.Record(t, SignatureCache::kDryNames - 1, 0);  // too few to tell
  EXPECT_FALSE(c.Dry(t));
  c.Record(t, 1000, 0);
  EXPECT_TRUE(c.Dry(t));
  c.Record(t, 1000, 0);
  c.Record(t, 62, 7);  // a sample, a few found (names every playlist has)
  EXPECT_TRUE(c.Dry(t));
  EXPECT_FALSE(c.Dry(c.Tag(1, "e/")));
  c.Record(t, 62, 8);
  EXPECT_FALSE(c.Dry(t));
  c.Record(t, 1000, 0);
  EXPECT_FALSE(c.Dry(t));
}

// The sample is about one name in 16 of a playlist's, wherever its names
// differ.
TEST(SignatureCache, SampleOfNames) {
  for (const char* form : {"seg_%d.ts", "%d", "media/720p/segment_%05d.ts?token=0123456789abcdef0123456789abcdef"}) {
    size_t picked = 0;
    char name[128];
    for (int i = 0; i < 16000; ++i) {
      std::snprintf(name, sizeof name, form, i);
      picked += SignatureCache::Sampled(name) ? 1 : 0;
    }
    EXPECT_GT(picked, 500u) << form;
    EXPECT_LT(picked, 1500u) << form;
  }
}

// A batch made on one thread and used on another signs as well there.
TEST(URLSignerBatch, OtherThread) {
  URLSigner s(kKey);
  const std::string dir = "http://o/x/";
  URLSigner::Batch batch(s, dir);
  EXPECT_EQ(BatchSign(batch, "a.ts", std::nullopt), Reference(kKey, dir + "a.ts"));
  std::string there;
  std::thread([&] {
    URLSigner other("another key, 32 bytes long......");
    URLSigner::Batch local(other, dir);  // this thread's first tag
    BatchSign(local, "a.ts", std::nullopt);
    there = BatchSign(batch, "a.ts", std::nullopt);
  }).join();
  EXPECT_EQ(there, Reference(kKey, dir + "a.ts"));
}

}  // namespace
}  // namespace hls::relay
