// The filter streams: a 100 MB playlist generated on the fly goes through
// with flat memory, and output appears long before the input has ended.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "adfilter/adfilter.h"

namespace hls::adfilter {
namespace {

long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes a media playlist of about `total` bytes: content groups of
// `contentSegs` segments numbered on from each other, each followed (when
// adSegs > 0) by an ad of adSegs 6-second segments, and a last content group.
class SpliceGenerator final : public io::Reader {
 public:
  SpliceGenerator(size_t total, int contentSegs, int adSegs)
      : total_(total), contentSegs_(contentSegs), adSegs_(adSegs) {
    pending_ = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  }
  io::ReadResult Read(char* p, size_t n) override {
    if (pos_ == pending_.size()) {
      if (done_) return {0, io::Eof()};
      Refill();
    }
    size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(p, pending_.data() + pos_, k);
    pos_ += k;
    produced_ += k;
    return {k, {}};
  }
  size_t produced() const { return produced_; }
  int ads() const { return ads_; }

 private:
  void Refill() {
    pending_.clear();
    pos_ = 0;
    char line[96];
    for (int i = 0; i < contentSegs_; ++i) {
      int len = std::snprintf(line, sizeof line, "#EXTINF:10.010,\nhttps://cdn.example.com/vod/main/seg_%08llu.ts\n",
                              static_cast<unsigned long long>(++seg_));
      pending_.append(line, static_cast<size_t>(len));
    }
    if (produced_ + pending_.size() >= total_) {
      pending_ += "#EXT-X-ENDLIST\n";
      done_ = true;
      return;
    }
    if (adSegs_ > 0) {
      pending_ += "#EXT-X-DISCONTINUITY\n";
      for (int i = 0; i < adSegs_; ++i) {
        int len = std::snprintf(line, sizeof line, "#EXTINF:6.000,\nhttps://ads.example.net/c/%d/ad_%d.ts\n", ads_, i);
        pending_.append(line, static_cast<size_t>(len));
      }
      pending_ += "#EXT-X-DISCONTINUITY\n";
      ++ads_;
    }
  }

  size_t total_;
  int contentSegs_, adSegs_;
  std::string pending_;
  size_t pos_ = 0, produced_ = 0;
  unsigned long long seg_ = 0;
  int ads_ = 0;
  bool done_ = false;
};

// Counts what arrives and notes how much input had been produced when the
// first bytes came out.
class CountingWriter final : public io::Writer {
 public:
  explicit CountingWriter(const SpliceGenerator& gen) : gen_(gen) {}
  Error Write(std::string_view d) override {
    if (bytes_ == 0) inputAtFirstWrite_ = gen_.produced();
    bytes_ += d.size();
    for (size_t at = d.find("ads.example.net"); at != std::string_view::npos; at = d.find("ads.example.net", at + 1)) ++adLines_;
    return {};
  }
  size_t bytes_ = 0, inputAtFirstWrite_ = 0, adLines_ = 0;

 private:
  const SpliceGenerator& gen_;
};

TEST(CleanIOxStream, HundredMegabytesFlatMemory) {
  constexpr size_t kTotal = 100u << 20;
  struct Case {
    const char* name;
    int contentSegs, adSegs;
  } cases[] = {
      {"spliced every 60 segments", 60, 5},
      {"one group without markers", 1000, 0},
  };
  for (const Case& c : cases) {
    long before = PeakRSSKiB();
    SpliceGenerator gen(kTotal, c.contentSegs, c.adSegs);
    CountingWriter out(gen);
    CleanResult r = CleanIOx(nullptr, gen, out, {});
    long after = PeakRSSKiB();
    std::printf("[ STREAM   ] %s: %zu MB in, %zu MB out, %d ads removed, first output after %zu KB, "
                "peak RSS %ld -> %ld KiB\n",
                c.name, gen.produced() >> 20, out.bytes_ >> 20, r.removed, out.inputAtFirstWrite_ >> 10, before, after);
    EXPECT_GE(gen.produced(), kTotal) << c.name;
    EXPECT_EQ(r.removed, gen.ads()) << c.name;
    EXPECT_EQ(out.adLines_, 0u) << c.name;
    EXPECT_LT(out.inputAtFirstWrite_, 1u << 20) << c.name;
    EXPECT_LT(after - before, 16 * 1024) << c.name;  // KiB: nothing like the 100 MB passed through
  }
}

}  // namespace
}  // namespace hls::adfilter
