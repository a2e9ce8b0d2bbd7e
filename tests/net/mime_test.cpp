/*
 * Exercises the lookup from file extension to media type and the call that registers new types.
 * Registrations go into a table shared by the whole process, so they outlast the test that made
 * them, and tests that expect an extension to be unknown must not use one registered elsewhere.
 */
#include "net/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace hls::net {
namespace {

TEST(Mime, BuiltinAndCaseInsensitive) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"}, {".HTML", "text/html; charset=utf-8"},
      {".Json", "application/json"},         {".mp4", "video/mp4"},
      {".vtt", "text/vtt; charset=utf-8"},   {".png", "image/png"},
      {".nosuch", ""},                       {"html", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(Mime, AddExtensionType) {
  // The relay's own registrations.
  ASSERT_FALSE(AddExtensionType(".ts", "video/mp2t"));
  ASSERT_FALSE(AddExtensionType(".m3u8", "application/x-mpegURL"));
  ASSERT_FALSE(AddExtensionType(".m4s", "video/mp4"));
  EXPECT_EQ(TypeByExtension(".ts"), "video/mp2t");
  EXPECT_EQ(TypeByExtension(".M3U8"), "application/x-mpegURL");  // value kept as written
  EXPECT_EQ(TypeByExtension(".m4s"), "video/mp4");

  // A text type given without a charset gains utf-8, while one that names its charset, as below,
  // keeps it.
  ASSERT_FALSE(AddExtensionType(".srt", "text/plain"));
  EXPECT_EQ(TypeByExtension(".srt"), "text/plain; charset=utf-8");
  ASSERT_FALSE(AddExtensionType(".lat", "text/plain; charset=latin1"));
  EXPECT_EQ(TypeByExtension(".lat"), "text/plain; charset=latin1");

  // An exact mixed-case registration wins over the lower-case table.
  ASSERT_FALSE(AddExtensionType(".Up", "application/x-up"));
  ASSERT_FALSE(AddExtensionType(".up", "application/x-low"));
  EXPECT_EQ(TypeByExtension(".Up"), "application/x-up");
  // .UP was not registered in that spelling, so the lookup falls back to the entry for .up.
  EXPECT_EQ(TypeByExtension(".UP"), "application/x-low");

  struct Bad {
    const char* ext;
    const char* type;
    const char* err;
  } bad[] = {
      {"ts", "video/mp2t", "mime: extension \"ts\" missing leading dot"},
      {"", "video/mp2t", "mime: extension \"\" missing leading dot"},
      {".x", "", "mime: no media type"},
      {".x", "video", "mime: expected slash after first token"},
      {".x", "video/", "mime: expected token after slash"},
      {".x", "video/mp4; =1", "mime: invalid media parameter"},
      {".x", "video/mp4 junk", "mime: unexpected content after media subtype"},
  };
  for (const Bad& b : bad) EXPECT_EQ(AddExtensionType(b.ext, b.type).Text(), b.err) << b.ext << " " << b.type;
  // The refused calls for .x must leave no entry behind.
  EXPECT_EQ(TypeByExtension(".x"), "");
}

TEST(Mime, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number keeps the keys apart, so no thread can overwrite a value another is
        // checking. With i % 50, each key is registered 40 times, which covers replacing an entry
        // during lookups, including those of the shared .css.
        std::string ext = ".c" + std::to_string(t) + "_" + std::to_string(i % 50);
        EXPECT_FALSE(AddExtensionType(ext, "application/x-test"));
        EXPECT_EQ(TypeByExtension(ext), "application/x-test");
        EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace hls::net
