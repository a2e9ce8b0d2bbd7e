// Building and editing playlists: the segment ring and the setters.
#include <gtest/gtest.h>

#include "m3u8/m3u8.h"

namespace hls::m3u8 {
namespace {

// Exercises a media playlist as a fixed-size ring: Append adds at the tail, Remove takes from the
// head, and the segment setters change the last segment added. Further tests cover the version
// number, the kept encoded text, master playlists, attribute maps and custom tags. An Error
// converts to true when set, so ASSERT_FALSE around a call means it succeeded. newMedia only
// records a failed construction and still returns the pointer, so its arguments must be valid,
// with the window no larger than the capacity.
std::shared_ptr<MediaPlaylist> newMedia(uint32_t win, uint32_t cap) {
  auto [p, err] = NewMediaPlaylist(win, cap);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

TEST(MediaRing, FullRingRejectsAppendByIdentity) {
  auto p = newMedia(0, 2);
  ASSERT_FALSE(p->Append("a.ts", 1, ""));
  ASSERT_FALSE(p->Append("b.ts", 1, ""));
  Error err = p->Append("c.ts", 1, "");
  EXPECT_TRUE(err.Is(ErrPlaylistFull()));
  EXPECT_EQ(err.Text(), "playlist is full");
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Error("playlist is full").Is(ErrPlaylistFull()));
  // After two appends into two cells the tail has wrapped to 0, where the head is. A full ring
  // therefore has equal head and tail, and only the count shows that it is not empty.
  EXPECT_EQ(p->Head(), 0u);
  EXPECT_EQ(p->Tail(), 0u);
  EXPECT_EQ(p->Count(), 2u);
}

TEST(MediaRing, SequenceIdsFollowSeqNoAndRemove) {
  auto p = newMedia(0, 8);
  // Set before appending, because each id is worked out from SeqNo and the number of segments
  // held.
  p->SeqNo = 5;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Append("s.ts", 1, ""));
  auto all = p->GetAllSegments();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->SeqId, 5u);
  EXPECT_EQ(all[1]->SeqId, 6u);
  EXPECT_EQ(all[2]->SeqId, 7u);
  ASSERT_FALSE(p->Remove());
  EXPECT_EQ(p->SeqNo, 6u);
  ASSERT_FALSE(p->Append("s.ts", 1, ""));
  // SeqNo is now 6 and two segments were left, so the new one gets 6 + 2 = 8, following on from 7
  // without a gap.
  EXPECT_EQ(p->Last()->SeqId, 8u);

  // Closed playlists no longer advance the sequence number.
  p->Close();
  ASSERT_FALSE(p->Remove());
  EXPECT_EQ(p->SeqNo, 6u);
}

TEST(MediaRing, TargetDurationRisesToCeiling) {
  auto p = newMedia(0, 4);
  p->TargetDuration = 10;
  // 9.5 rounds up to 10, which is not above the current target; 10.2 below rounds up to 11 and
  // raises it.
  ASSERT_FALSE(p->Append("a.ts", 9.5, ""));
  EXPECT_EQ(p->TargetDuration, 10);
  ASSERT_FALSE(p->Append("b.ts", 10.2, ""));
  EXPECT_EQ(p->TargetDuration, 11);
}

TEST(MediaRing, SlideKeepsCount) {
  auto p = newMedia(0, 4);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Append("s" + std::to_string(i), 1, ""));
  // On an open playlist Slide drops the oldest segment even though one of the four cells is still
  // free.
  p->Slide("s3", 1, "");
  EXPECT_EQ(p->Count(), 3u);
  auto segs = p->OrderedSegments();
  EXPECT_EQ(segs.front()->URI, "s1");
  EXPECT_EQ(segs.back()->URI, "s3");
  // Once closed, Slide only appends, so the count grows from 3 to 4.
  p->Closed = true;
  p->Slide("s4", 1, "");
  EXPECT_EQ(p->Count(), 4u);
}

TEST(MediaRing, GetAllSegmentsIsStorageOrderOnceWrapped) {
  auto p = newMedia(0, 4);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(p->Append("s" + std::to_string(i), 1, ""));
  ASSERT_FALSE(p->Remove());
  ASSERT_FALSE(p->Remove());
  // The ring was full with s0 to s3 and lost s0 and s1, so s4 lands in cell 0, ahead of s2 and s3
  // in storage. ForEachSegment starts at the head and gives playing order instead.
  ASSERT_FALSE(p->Append("s4", 1, ""));
  ASSERT_EQ(p->Head(), 2u);
  ASSERT_EQ(p->Tail(), 1u);
  ASSERT_EQ(p->Count(), 3u);
  std::vector<std::string> storage, ordered;
  for (const auto& s : p->GetAllSegments()) storage.push_back(s->URI);
  p->ForEachSegment([&](const MediaSegment& s) { ordered.push_back(s.URI); });
  EXPECT_EQ(storage, (std::vector<std::string>{"s4", "s2", "s3"}));
  EXPECT_EQ(ordered, (std::vector<std::string>{"s2", "s3", "s4"}));
  EXPECT_TRUE(newMedia(0, 4)->GetAllSegments().empty());
}

TEST(MediaRing, WindowLargerThanCapacityFails) {
  auto [bad, err] = NewMediaPlaylist(5, 4);
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(err.Is(ErrWinSize()));
  auto p = newMedia(8, 1024);
  // One above the capacity of 1024. The refused call must leave the old window of 8 in place.
  Error e = p->SetWinSize(1025);
  EXPECT_EQ(e.Text(), "capacity must be greater than winsize or equal");
  EXPECT_EQ(p->WinSize(), 8u);
}

TEST(MediaSetters, NeedASegment) {
  auto p = newMedia(0, 4);
  EXPECT_TRUE(p->SetKey("AES-128", "k", "", "fmt", "1").Is(ErrPlaylistEmpty()));
  EXPECT_EQ(p->Version(), 3);  // checked before any version change
  EXPECT_TRUE(p->SetMap("m", 0, 0).Is(ErrPlaylistEmpty()));
  EXPECT_TRUE(p->SetRange(1, 0).Is(ErrPlaylistEmpty()));
  EXPECT_TRUE(p->SetDiscontinuity().Is(ErrPlaylistEmpty()));
  EXPECT_TRUE(p->SetSCTE("c", "i", 1).Is(ErrPlaylistEmpty()));
  EXPECT_TRUE(p->Remove().Is(ErrPlaylistEmpty()));
  // SetMap and SetRange failed as well, and neither left a raised version behind.
  EXPECT_EQ(p->Version(), 3);
}

TEST(MediaSetters, VersionRules) {
  auto p = newMedia(0, 4);
  p->SetDefaultKey("AES-128", "k", "", "", "");
  EXPECT_EQ(p->Version(), 3);
  // A key format is what raises the version to 5, even when it is identity; the same key without
  // one stays at 3.
  p->SetDefaultKey("AES-128", "k", "", "identity", "");
  EXPECT_EQ(p->Version(), 5);

  auto q = newMedia(0, 4);
  ASSERT_FALSE(q->Append("a", 1, ""));
  ASSERT_FALSE(q->SetRange(1000, 0));
  EXPECT_EQ(q->Version(), 4);
  // Setters only raise the version, so a playlist already at 4 is left alone.
  q->SetIframeOnly();
  EXPECT_EQ(q->Version(), 4);
  ASSERT_FALSE(q->SetMap("init.mp4", 0, 0));
  EXPECT_EQ(q->Version(), 5);
  q->SetVersion(2);  // the only way down
  EXPECT_EQ(q->Version(), 2);
}

TEST(MediaSetters, DateRangesNeedIDs) {
  auto p = newMedia(0, 4);
  ASSERT_FALSE(p->Append("a", 1, ""));
  auto good = std::make_shared<DateRange>();
  good->ID = "ad1";
  ASSERT_FALSE(p->SetDateRange({good}));
  auto bad = std::make_shared<DateRange>();
  // One range without an ID fails the call, and the segment still holds a single range afterwards.
  Error err = p->SetDateRange({good, bad});
  EXPECT_EQ(err.Text(), "DateRange ID");
  ASSERT_EQ(p->Last()->DateRange.size(), 1u);
  EXPECT_EQ(p->AppendDateRange(bad).Text(), "DateRange ID");
  // Adds the same record again, so a repeated ID is accepted.
  ASSERT_FALSE(p->AppendDateRange(good));
  EXPECT_EQ(p->Last()->DateRange.size(), 2u);
}

TEST(MediaCache, SettersDoNotClearTheCache) {
  auto p = newMedia(0, 4);
  ASSERT_FALSE(p->Append("a.ts", 10, ""));
  std::string before = p->String();
  ASSERT_FALSE(p->SetDiscontinuity());
  // The discontinuity is stored on the segment, but the text from the first String() call is
  // returned until ResetCache.
  EXPECT_EQ(p->String(), before);
  p->ResetCache();
  EXPECT_NE(p->String().find("#EXT-X-DISCONTINUITY\n"), std::string::npos);
}

TEST(MediaCache, EncodeTwiceAndReadToEnd) {
  auto p = newMedia(0, 4);
  ASSERT_FALSE(p->Append("a.ts", 10, ""));
  std::string once = std::string(p->Encode().Bytes());
  EXPECT_EQ(std::string(p->Encode().Bytes()), once);  // not doubled
  // A reference to the playlist's own buffer, so reading from it uses up the kept text. Once it is
  // drained, the next Encode has to write everything again.
  Buffer& b = p->Encode();
  std::string drained;
  char chunk[7];
  for (;;) {
    auto r = b.Read(chunk, sizeof chunk);
    // Appended before the error is checked, so bytes that arrive together with the end are not
    // lost.
    drained.append(chunk, r.n);
    if (r.err) break;
  }
  EXPECT_EQ(drained, once);
  EXPECT_EQ(std::string(p->Encode().Bytes()), once);  // written afresh
}

TEST(MediaCache, CloseAppendsToUnreadText) {
  auto p = newMedia(0, 4);
  ASSERT_FALSE(p->Append("a.ts", 10, ""));
  std::string before = p->String();
  p->Close();
  // Close adds its line to the text already encoded, so no ResetCache is needed here.
  EXPECT_EQ(p->String(), before + "#EXT-X-ENDLIST\n");

  auto q = newMedia(0, 4);
  q->Close();
  EXPECT_TRUE(q->Closed);
  // The end tag is 14 characters plus a newline, so its first match must start 15 from the end;
  // this also rules out an earlier copy.
  EXPECT_EQ(q->String().find("#EXT-X-ENDLIST"), q->String().size() - 15);
}

TEST(Master, AppendRaisesVersionWithAlternatives) {
  auto m = NewMasterPlaylist();
  EXPECT_EQ(m->Version(), 3);
  VariantParams vp;
  vp.Bandwidth = 1000;
  m->Append("a.m3u8", nullptr, vp);
  EXPECT_EQ(m->Version(), 3);
  // An empty rendition is enough to raise the version from 3 to 4.
  vp.Alternatives.push_back(std::make_shared<Alternative>());
  m->Append("b.m3u8", nullptr, vp);
  EXPECT_EQ(m->Version(), 4);
  ASSERT_EQ(m->Variants.size(), 2u);
  EXPECT_EQ(m->Variants[1]->URI, "b.m3u8");
  EXPECT_EQ(m->Variants[1]->Bandwidth, 1000u);
}

TEST(AttrMapString, QuotesAndEscapes) {
  AttrMap m;
  m.Set("tvg-name", "say \"hi\"");
  EXPECT_EQ(m.String(), "tvg-name=\"say \\\"hi\\\"\"");
  AttrMap two;
  two.Set("a", "1");
  two.Set("b", "x\\y\tz");
  // Pairs are joined by one space in the order they were set; a backslash is doubled and a tab
  // becomes \t.
  EXPECT_EQ(two.String(), "a=\"1\" b=\"x\\\\y\\tz\"");
  AttrMap uni;
  uni.Set("n", "Только\xc2\xa0\xff");
  EXPECT_EQ(uni.String(), "n=\"Только\\u00a0\\xff\"");
  EXPECT_EQ(AttrMap().String(), "");
}

// Minimal tag with a fixed name and text. Empty text makes Encode return nullopt, which stands for
// a tag that writes no line.
struct FakeTag : CustomTag {
  std::string name, text;
  FakeTag(std::string n, std::string t) : name(std::move(n)), text(std::move(t)) {}
  std::optional<std::string> Encode() const override {
    if (text.empty()) return std::nullopt;
    return text;
  }
  std::string String() const override { return text; }
  std::string TagName() const override { return name; }
};

TEST(CustomTags, ReplaceByNameAndSkipNull) {
  auto p = newMedia(0, 4);
  p->SetCustomTag(std::make_shared<FakeTag>("#X-A:", "#X-A:1"));
  // Same tag name as the one before, so it takes its place; only #X-A:2 is written.
  p->SetCustomTag(std::make_shared<FakeTag>("#X-A:", "#X-A:2"));
  p->SetCustomTag(std::make_shared<FakeTag>("#X-B:", ""));
  EXPECT_TRUE(p->SetCustomSegmentTag(std::make_shared<FakeTag>("#X-S", "#X-S")).Is(ErrPlaylistEmpty()));
  ASSERT_FALSE(p->Append("a.ts", 1, ""));
  ASSERT_FALSE(p->SetCustomSegmentTag(std::make_shared<FakeTag>("#X-S", "#X-S")));
  // Playlist tags go between the version and the media sequence, and segment tags before EXTINF.
  // #X-B leaves no line, not even a blank one.
  EXPECT_EQ(p->String(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#X-A:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:1\n"
            "#X-S\n#EXTINF:1.000,\na.ts\n");
}

}  // namespace
}  // namespace hls::m3u8
