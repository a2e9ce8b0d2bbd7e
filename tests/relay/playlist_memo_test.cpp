// The memo of rewritten playlists: found only for the same shape and
// byte-equal body, bounded in bytes with the least recently used out first.
#include <gtest/gtest.h>

#include "relay/playlist_memo.h"

namespace hls::relay {
namespace {

std::shared_ptr<const std::string> Text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(PlaylistMemo, FindsOnlyTheSameShapeAndBody) {
  PlaylistMemo m(1 << 20);
  m.Store("base\nhttp://a/x.m3u8", "#EXTM3U\nbody", Text("out"));
  auto hit = m.Find("base\nhttp://a/x.m3u8", "#EXTM3U\nbody");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, "out");
  EXPECT_FALSE(m.Find("base\nhttp://a/y.m3u8", "#EXTM3U\nbody"));   // another playlist URL
  EXPECT_FALSE(m.Find("other\nhttp://a/x.m3u8", "#EXTM3U\nbody"));  // another relay base
  EXPECT_FALSE(m.Find("base\nhttp://a/x.m3u8", "#EXTM3U\nbodY"));   // a new version
  EXPECT_FALSE(PlaylistMemo(0).Find("base\nhttp://a/x.m3u8", "#EXTM3U\nbody"));
}

TEST(PlaylistMemo, EvictsLeastRecentlyUsedWithinItsBound) {
  const std::string big(10000, 'x');
  PlaylistMemo m(50000);  // room for two entries of about 20 KB
  m.Store("a", big + "1", Text(big));
  m.Store("b", big + "2", Text(big));
  ASSERT_TRUE(m.Find("a", big + "1"));  // a is now the most recent
  m.Store("c", big + "3", Text(big));
  EXPECT_TRUE(m.Find("a", big + "1"));
  EXPECT_FALSE(m.Find("b", big + "2"));
  EXPECT_TRUE(m.Find("c", big + "3"));
  EXPECT_LE(m.bytes(), 50000u);
  EXPECT_EQ(m.entries(), 2u);
  // An entry too large for its share of the memo is not kept at all.
  m.Store("d", std::string(15000, 'y'), Text(std::string(15000, 'z')));
  EXPECT_FALSE(m.Find("d", std::string(15000, 'y')));
}

std::shared_ptr<const PlaylistValidators> Tag(std::string etag) {
  return std::make_shared<const PlaylistValidators>(PlaylistValidators{std::move(etag), "", {}});
}

// The current entry of a playlist is the version its origin answered with
// last, with the validators of that answer; answers without validators
// leave nothing to revalidate.
TEST(PlaylistMemo, CurrentIsTheVersionLastAnswered) {
  PlaylistMemo m(1 << 20);
  PlaylistMemo::Hit hit;
  EXPECT_FALSE(m.Current("s", hit));
  m.Store("s", "v1", Text("out1"), Tag("\"1\""));
  m.Store("s", "v2", Text("out2"), Tag("\"2\""));
  m.Store("t", "v3", Text("out3"), Tag("\"3\""));
  ASSERT_TRUE(m.Current("s", hit));
  EXPECT_EQ(*hit.out, "out2");
  EXPECT_EQ(hit.validators->etag, "\"2\"");
  // Origins behind a balancer may answer with an older version again.
  ASSERT_TRUE(m.Find("s", "v1", Tag("\"1b\"")));
  ASSERT_TRUE(m.Current("s", hit));
  EXPECT_EQ(*hit.out, "out1");
  EXPECT_EQ(hit.validators->etag, "\"1b\"");
  ASSERT_TRUE(m.Find("s", "v1"));
  EXPECT_FALSE(m.Current("s", hit));
  ASSERT_TRUE(m.Current("t", hit));
  EXPECT_EQ(*hit.out, "out3");
}

TEST(PlaylistMemo, KeepsAFewVersionsOfAPlaylist) {
  PlaylistMemo m(1 << 20);
  const size_t n = PlaylistMemo::kVersionsPerShape;
  for (size_t i = 0; i <= n; ++i) m.Store("s", "v" + std::to_string(i), Text("out" + std::to_string(i)));
  m.Store("t", "v0", Text("other"));
  EXPECT_FALSE(m.Find("s", "v0"));  // the oldest made way
  for (size_t i = 1; i <= n; ++i) EXPECT_TRUE(m.Find("s", "v" + std::to_string(i))) << i;
  EXPECT_TRUE(m.Find("t", "v0"));
  EXPECT_EQ(m.entries(), n + 1);
}

}  // namespace
}  // namespace hls::relay
