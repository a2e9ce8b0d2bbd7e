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

}  // namespace
}  // namespace hls::relay
