// Header maps: canonical keys, and fields made once and added to many heads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/header.h"

namespace hls::net {
namespace {

std::vector<std::pair<std::string, std::string>> Fields(const Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.fields()) out.emplace_back(f.key, f.value);
  return out;
}

TEST(Header, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"ACCESS-CONTROL-ALLOW-ORIGIN", "Access-Control-Allow-Origin"},
      {"x-a--b", "X-A--B"},
      {"-lead", "-Lead"},
      {"te", "Te"},
      {"Vary", "Vary"},
      {"x-1a", "X-1a"},
      {"bad key", "bad key"},  // no token: kept as given
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, ConnectionSpecificNames) {
  for (const char* k : {"Connection", "keep-alive", "PROXY-CONNECTION", "Transfer-Encoding", "upgrade"})
    EXPECT_TRUE(IsConnectionSpecific(k)) << k;
  // Same lengths, other names; a prefix; longer than any such name.
  for (const char* k : {"Connectio", "Keep-Alivf", "Content-Type", "Proxy-Connections", "Transfer-Encodinh", "Upgrades",
                        "", "X-A-Header-Name-Longer-Than-Thirty-Two-Bytes"})
    EXPECT_FALSE(IsConnectionSpecific(k)) << k;
}

TEST(Header, FieldsMadeOnceActAsSetAndAdd) {
  const Header::Field vary{"Vary", "Origin"};
  const Header::Field origin{"Access-Control-Allow-Origin", "*"};
  Header h;
  h.Add("access-control-allow-origin", "https://upstream");
  h.Add("Vary", "Accept-Encoding");
  h.Add("ACCESS-CONTROL-ALLOW-ORIGIN", "https://other");
  h.Add(vary);
  h.Set(origin);  // every earlier value of the key goes, whatever its case
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{
                           {"Vary", "Accept-Encoding"}, {"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
  // The same as the key-and-value forms give.
  Header g;
  g.Add("Vary", "Accept-Encoding");
  g.Add("vary", "Origin");
  g.Set("access-control-allow-origin", "*");
  EXPECT_EQ(Fields(g), Fields(h));
}

}  // namespace
}  // namespace hls::net
