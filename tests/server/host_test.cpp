// The host a request names, by the rules of each protocol: the same
// function answers for HTTP/1.x heads and HTTP/2 pseudo-headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/host.h"

namespace hls::server {
namespace {

TEST(ChooseHost, Table) {
  using R = HostRules;
  struct Case {
    R rules;
    int fields;
    std::string_view field;
    std::string_view authority;
    std::optional<std::string_view> want;  // nullopt: refused
  };
  const Case cases[] = {
      // One valid Host field.
      {R::kHttp11, 1, "example.com:8080", "", "example.com:8080"},
      {R::kHttp11, 1, "[::1]:81", "", "[::1]:81"},
      {R::kHttp11, 1, "a b", "", std::nullopt},
      {R::kHttp11, 1, "", "", std::nullopt},
      {R::kHttp11, 2, "a", "", std::nullopt},
      {R::kHttp11, 0, "", "", std::nullopt},
      // An absolute-form authority wins, yet HTTP/1.1 still needs a valid Host.
      {R::kHttp11, 1, "other", "[::1]:81", "[::1]:81"},
      {R::kHttp11, 0, "", "a", std::nullopt},
      {R::kHttp11, 1, "a b", "a", std::nullopt},
      {R::kHttp11, 1, "a", "a b", std::nullopt},
      // HTTP/1.0 may name none.
      {R::kHttp10, 0, "", "", ""},
      {R::kHttp10, 1, "a", "", "a"},
      {R::kHttp10, 1, "a b", "", std::nullopt},
      {R::kHttp10, 0, "", "b:1", "b:1"},
      // HTTP/2: ":authority" or Host; both must name the same, in any case.
      {R::kHttp2, 0, "", "a:1", "a:1"},
      {R::kHttp2, 1, "a:1", "", "a:1"},
      {R::kHttp2, 1, "A:1", "a:1", "a:1"},
      {R::kHttp2, 1, "b", "a", std::nullopt},
      {R::kHttp2, 0, "", "", std::nullopt},
      {R::kHttp2, 2, "a", "a", std::nullopt},
      {R::kHttp2, 0, "", "user@a", std::nullopt},
      {R::kHttp2, 1, "a/b", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = ChooseHost(c.rules, c.fields, c.field, c.authority);
    EXPECT_EQ(got, c.want) << int(c.rules) << " fields=" << c.fields << " field='" << c.field << "' authority='"
                           << c.authority << "'";
  }
}

}  // namespace
}  // namespace hls::server
