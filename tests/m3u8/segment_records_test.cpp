// The decoder's segment records kept per thread: a record made again from a
// dropped one carries nothing of its past, what a thread keeps stays within
// its bounds, and records may be dropped on any thread, even after their
// own thread or the dropping thread's list is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "m3u8/decode.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

// Each test body runs on a thread of its own, whose list starts empty.
void onFreshThread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

struct LineTag : CustomTag {
  std::string name, line;
  std::optional<std::string> Encode() const override { return line; }
  std::string String() const override { return line; }
  std::string TagName() const override { return name; }
};

struct SegmentTagDecoder : CustomDecoder {
  std::pair<std::shared_ptr<CustomTag>, Error> Decode(std::string_view line) override {
    auto t = std::make_shared<LineTag>();
    t->name = TagName();
    t->line = std::string(line);
    return {t, Error()};
  }
  bool SegmentTag() const override { return true; }
  std::string TagName() const override { return "#X-SEG:"; }
};

std::shared_ptr<MediaPlaylist> decode(const std::string& text) {
  auto r = DecodeWith(text, false, CustomDecoders{std::make_shared<SegmentTagDecoder>()});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.Media()) << text;
  return r.Media();
}

std::set<const MediaSegment*> records(const MediaPlaylist& p) {
  std::set<const MediaSegment*> out;
  p.ForEachSegment([&](const MediaSegment& s) { out.insert(&s); });
  return out;
}

std::string segments(size_t n, const std::string& name) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-ENDLIST\n";
  for (size_t i = 0; i < n; ++i) text += "#EXTINF:6,\n" + name + std::to_string(i) + "\n";
  return text;
}

// Every segment field the decoder sets, on the first and on later segments.
const std::string kEveryField =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:5\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x01\n"
    "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
    "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\n"
    "#EXT-X-PROGRAM-DATE-TIME:2027-01-02T03:04:05.678Z\n"
    "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2027-01-02T03:04:05Z\",X-COM-A=\"1\"\n"
    "#EXT-SCTE35:CUE=\"/DAIAAAAAAAAAAAQAAZ\",ID=\"1\",TIME=30\n"
    "#EXT-X-BYTERANGE:500@10\n#EXT-X-DISCONTINUITY\n#X-SEG:one\n"
    "#EXTINF:6.0 tvg-id=\"one\" group-title=\"news\",A title, with a comma\n"
    "segment_with_a_name_longer_than_a_short_string_0.ts\n"
    "#EXT-X-BYTERANGE:300\n#EXT-X-CUE-OUT:30\n#EXTINF:5.5 tvg-logo=\"l.png\" x-a=\"b\",Second\n"
    "segment_with_a_name_longer_than_a_short_string_1.ts\n"
    "#EXT-X-KEY:METHOD=NONE\n#EXT-X-CUE-IN\n#EXT-X-DISCONTINUITY\n"
    "#EXTINF:4,\nhttp://example.com/a/rather/long/segment/name.ts?token=0123456789abcdef\n";

// The same segment count with nothing but durations and URIs.
const std::string kBare =
    "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nsegment_with_a_name_longer_than_a_short_string_0.ts\n"
    "#EXTINF:6,\nb.ts\n#EXTINF:6,\nhttp://example.com/a/rather/long/segment/name.ts?token=0123456789abcdef\n";

const std::string kIPTV =
    "#EXTM3U tvg-url=\"guide.xml\"\n"
    "#EXTINF:-1 tvg-id=\"a\" tvg-name=\"The Good, the Bad\" group-title=\"x\",Channel A\n"
    "http://iptv.example/a\n#EXTINF:-1 tvg-id=\"b\",Channel B\nhttp://iptv.example/b\n#EXTINF:-1\nhttp://iptv.example/c\n";

const std::string kRanges =
    "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-BYTERANGE:100@0\n#EXTINF:6,\nall.ts\n#EXT-X-BYTERANGE:100\n"
    "#EXTINF:6,\nall.ts\n#EXT-X-BYTERANGE:50@1000\n#EXTINF:6,t\nall.ts\n";

TEST(SegmentRecords, ReusedRecordsCarryNothingOver) {
  const std::string* const texts[] = {&kEveryField, &kBare, &kIPTV, &kRanges};
  // What each text encodes to from records made new.
  std::vector<std::string> want;
  for (const std::string* text : texts)
    onFreshThread([&] { want.push_back(decode(*text)->String()); });
  for (size_t first = 0; first < std::size(texts); ++first) {
    for (size_t second = 0; second < std::size(texts); ++second) {
      onFreshThread([&] {
        std::set<const MediaSegment*> dropped;
        {
          auto p = decode(*texts[first]);
          dropped = records(*p);
        }
        auto p = decode(*texts[second]);
        EXPECT_EQ(p->String(), want[second]) << "after " << first;
        size_t reused = 0;
        for (const MediaSegment* s : records(*p)) reused += dropped.count(s);
        EXPECT_GT(reused, 0u) << first << ", " << second;
      });
    }
  }
}

TEST(SegmentRecords, ReusedRecordIsLikeNew) {
  onFreshThread([] {
    decode(kEveryField);
    auto p = decode(kBare);
    p->ForEachSegment([](const MediaSegment& s) {
      EXPECT_TRUE(s.Title.empty());
      EXPECT_EQ(s.Limit, 0);
      EXPECT_EQ(s.Offset, 0);
      EXPECT_FALSE(s.Key);
      EXPECT_TRUE(s.OtherKeys.empty());
      EXPECT_FALSE(s.Map);
      EXPECT_FALSE(s.Discontinuity);
      EXPECT_TRUE(s.DateRange.empty());
      EXPECT_FALSE(s.SCTE);
      EXPECT_TRUE(s.ProgramDateTime.IsZero());
      EXPECT_FALSE(s.Custom.has_value());
      EXPECT_TRUE(s.TVG.empty());
      EXPECT_TRUE(s.Params.empty());
    });
    // What the dropped records pointed at went with them.
    std::weak_ptr<Key> key;
    std::weak_ptr<DateRange> range;
    {
      auto q = decode(kEveryField);
      key = q->Segments[q->Head()]->OtherKeys.at(0);
      range = q->Segments[q->Head()]->DateRange.at(0);
    }
    EXPECT_TRUE(key.expired());
    EXPECT_TRUE(range.expired());
  });
}

TEST(SegmentRecords, KeptStringsKeepTheirCapacityUpToTheCap) {
  const std::string shortName = "a.ts";
  const std::string keptName(300, 'k');
  const std::string longName(4 * kKeptSegmentText, 'l');
  onFreshThread([&] {
    EXPECT_EQ(keptSegmentRecords().records, 0u);
    decode(segments(1, shortName));
    const KeptSegmentRecords bare = keptSegmentRecords();
    EXPECT_EQ(bare.records, 1u);
    decode(segments(1, keptName));
    EXPECT_EQ(keptSegmentRecords().records, 1u);
    EXPECT_GT(keptSegmentRecords().bytes, bare.bytes + keptName.size());
    {
      // The URI is written into the string the record kept.
      auto p = decode(segments(1, "a_name_longer_than_a_short_string.ts"));
      EXPECT_GE(p->Last()->URI.capacity(), keptName.size());
    }
    decode(segments(1, longName));
    EXPECT_EQ(keptSegmentRecords().records, 1u);
    EXPECT_EQ(keptSegmentRecords().bytes, bare.bytes) << "a string past the cap is given back";
  });
}

TEST(SegmentRecords, KeptWithinCountAndBytes) {
  struct Case {
    size_t segments;
    size_t nameBytes;
  } cases[] = {{3 * kKeptSegmentRecords, 8}, {kKeptSegmentRecords, 400}, {10, kKeptSegmentText - 10}};
  for (const Case& c : cases) {
    onFreshThread([&] {
      decode(segments(c.segments, std::string(c.nameBytes, 'n')));
      const KeptSegmentRecords kept = keptSegmentRecords();
      EXPECT_LE(kept.records, kKeptSegmentRecords);
      EXPECT_LE(kept.bytes, kKeptSegmentBytes);
      const size_t each = sizeof(MediaSegment) + c.nameBytes;
      // Filled to one of the bounds, or every record kept.
      EXPECT_TRUE(kept.records == std::min(c.segments, kKeptSegmentRecords) ||
                  kept.bytes + 2 * each > kKeptSegmentBytes)
          << c.segments << " of " << c.nameBytes << ": " << kept.records << ", " << kept.bytes;
    });
  }
}

TEST(SegmentRecords, DroppedOnAnotherThread) {
  // Made on a thread that is gone by the time they are dropped: they join
  // the dropping thread's list.
  std::shared_ptr<MediaPlaylist> p;
  onFreshThread([&] { p = decode(kEveryField); });
  onFreshThread([&] {
    p.reset();
    EXPECT_EQ(keptSegmentRecords().records, 3u);
  });
  // Dropped by a thread-local object after the thread's list is gone: they
  // are freed (the leak checker and the address checker see to the rest).
  onFreshThread([] {
    thread_local std::shared_ptr<MediaPlaylist> held;
    held.reset();  // made before the list, so it goes after it
    held = decode(kEveryField);
  });
}

}  // namespace
}  // namespace hls::m3u8
