// Remembered playlists asked for conditionally: which validators are
// trusted, how a 304's head updates the remembered one, and, through the
// relay, that a player cannot tell a revalidated answer from a fresh one.
#include <gtest/gtest.h>

#include <mutex>

#include "http_test_util.h"
#include "relay/revalidate.h"
#include "relay_fixture.h"

namespace hls::relay {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

net::Header Head(const Fields& fields) {
  net::Header h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

Fields FieldsOf(const net::Header& h) {
  Fields out;
  for (const auto& f : h.fields()) out.emplace_back(f.key, f.value);
  return out;
}

constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";
constexpr const char* kOld = "Wed, 01 Jan 2020 00:00:00 GMT";

TEST(Revalidate, TrustsOnlyValidatorsThatPinTheBytes) {
  struct Case {
    const char* name;
    Fields head;
    std::string etag, lastModified;  // both empty: no validators at all
  };
  const Case cases[] = {
      {"strong tag, settled date", {{"Date", kDate}, {"Last-Modified", kOld}, {"ETag", "\"5e0b-55\""}}, "\"5e0b-55\"", kOld},
      {"date of the answer's own second", {{"Date", kDate}, {"Last-Modified", kDate}, {"ETag", "\"a\""}}, "\"a\"", ""},
      {"weak tag", {{"Date", kDate}, {"ETag", "W/\"a\""}}, "", ""},
      {"weak tag, settled date", {{"Date", kDate}, {"Last-Modified", kOld}, {"ETag", "W/\"a\""}}, "", kOld},
      {"date without the answer's Date", {{"Last-Modified", kOld}}, "", ""},
      {"date in another format", {{"Date", kDate}, {"Last-Modified", "Wednesday, 01-Jan-20 00:00:00 GMT"}}, "", ""},
      {"two tags", {{"ETag", "\"a\""}, {"ETag", "\"b\""}}, "", ""},
      {"unquoted tag", {{"ETag", "abc"}}, "", ""},
      {"nothing", {{"Date", kDate}}, "", ""},
      {"sets a cookie", {{"ETag", "\"a\""}, {"Set-Cookie", "s=1"}}, "", ""},
      {"private", {{"ETag", "\"a\""}, {"Cache-Control", "max-age=2, Private=\"x\""}}, "", ""},
      {"no-store", {{"ETag", "\"a\""}, {"Cache-Control", "no-store"}}, "", ""},
      {"no-cache", {{"ETag", "\"a\""}, {"Cache-Control", "no-cache"}}, "\"a\"", ""},
  };
  for (const Case& c : cases) {
    const net::Header player = Head({{"Content-Type", "application/x-mpegurl"}});
    auto v = ValidatorsOf(Head(c.head), player);
    if (c.etag.empty() && c.lastModified.empty()) {
      EXPECT_FALSE(v) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->etag, c.etag) << c.name;
    EXPECT_EQ(v->lastModified, c.lastModified) << c.name;
    EXPECT_EQ(FieldsOf(v->head), FieldsOf(player)) << c.name;
    net::Header out = Head({{"Accept", "*/*"}});
    AddConditions(*v, out);
    EXPECT_EQ(out.Get("If-None-Match"), c.etag) << c.name;
    EXPECT_EQ(out.Get("If-Modified-Since"), c.lastModified) << c.name;
  }
}

TEST(Revalidate, NotModifiedUpdatesTheRememberedHead) {
  net::Header remembered = Head({{"Server", "nginx"},
                                 {"Date", "Tue, 15 Dec 2026 09:00:00 GMT"},
                                 {"Last-Modified", kOld},
                                 {"Etag", "\"a\""},
                                 {"Cache-Control", "max-age=1"},
                                 {"Cache-Control", "public"},
                                 {"Accept-Ranges", "bytes"},
                                 {"Content-Type", "application/x-mpegurl"}});
  net::Header nm = Head({{"Server", "nginx"},
                         {"Date", kDate},
                         {"Etag", "\"a\""},
                         {"Cache-Control", "max-age=5"},
                         {"Content-Length", "85"},
                         {"Content-Type", "text/plain"},
                         {"Expires", "Tue, 15 Dec 2026 10:00:05 GMT"}});
  EXPECT_EQ(FieldsOf(MergeNotModified(remembered, nm)), (Fields{{"Server", "nginx"},
                                                              {"Date", kDate},
                                                              {"Last-Modified", kOld},
                                                              {"Etag", "\"a\""},
                                                              {"Cache-Control", "max-age=5"},
                                                              {"Accept-Ranges", "bytes"},
                                                              {"Content-Type", "application/x-mpegurl"},
                                                              {"Expires", "Tue, 15 Dec 2026 10:00:05 GMT"}}));

  PlaylistValidators v{"\"a\"", kOld, remembered};
  EXPECT_TRUE(ConfirmsRemembered(v, nm));
  EXPECT_TRUE(ConfirmsRemembered(v, Head({{"Date", kDate}})));
  EXPECT_FALSE(ConfirmsRemembered(v, Head({{"Etag", "\"b\""}})));
  EXPECT_FALSE(ConfirmsRemembered(v, Head({{"Etag", "\"a\""}, {"Last-Modified", kDate}})));
}

TEST(Revalidate, HttpDates) {
  auto d = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->time_since_epoch().count(), 784111777);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 30 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:3x GMT", "Xyz, 06 Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
}

}  // namespace
}  // namespace hls::relay

namespace hls::testing {
namespace {

// An origin answering like a stock static file server (nginx): validators
// on every 200, and a 304 when every condition sent holds (If-None-Match by
// weak comparison, If-Modified-Since by the exact date), with the same
// added fields as a 200.
class StockOrigin {
 public:
  struct File {
    std::string body;
    std::string etag;          // as sent, or empty
    std::string lastModified;  // or empty
    bool gzip = false;
    std::vector<std::pair<std::string, std::string>> extra;
  };

  explicit StockOrigin(Upstream& up) {
    up.Handle("/live/index.m3u8", [this](int fd, const SeenRequest& req) { return answer(fd, req); });
  }
  void Put(File f) {
    std::lock_guard<std::mutex> lock(mu_);
    file_ = std::move(f);
  }

 private:
  static std::string Opaque(std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return std::string(tag);
  }

  bool answer(int fd, const SeenRequest& req) {
    File f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = file_;
    }
    std::vector<std::pair<std::string, std::string>> h{{"Server", "nginx/1.22.1"}, {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}};
    if (!f.lastModified.empty()) h.emplace_back("Last-Modified", f.lastModified);
    if (!f.etag.empty()) h.emplace_back("ETag", f.etag);
    for (const auto& e : f.extra) h.push_back(e);
    const std::string inm = req.Get("If-None-Match"), ims = req.Get("If-Modified-Since");
    bool notModified = !inm.empty() || !ims.empty();
    if (!ims.empty() && ims != f.lastModified) notModified = false;
    if (!inm.empty()) {
      bool match = false;
      for (size_t i = 0; i <= inm.size();) {
        size_t j = std::min(inm.find(',', i), inm.size());
        std::string t = inm.substr(i, j - i);
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
        if (!f.etag.empty() && (t == "*" || Opaque(t) == Opaque(f.etag))) match = true;
        i = j + 1;
      }
      notModified = notModified && match;
    }
    if (notModified) return SendAll(fd, Upstream::Response(304, h, "", false));
    h.emplace_back("Content-Type", "application/vnd.apple.mpegurl");
    h.emplace_back("Accept-Ranges", "bytes");
    std::string body = f.body;
    if (f.gzip) {
      h.emplace_back("Content-Encoding", "gzip");
      body = Gzip(body);
    }
    std::string r = Upstream::Response(200, h, body);
    if (req.method == "HEAD") r.resize(r.size() - body.size());
    return SendAll(fd, r);
  }

  std::mutex mu_;
  File file_;
};

std::string Playlist(int seq) {
  std::string p = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
  // Enough segments in one group for the ad filter to keep; a live window
  // of the newest goes to players.
  for (int i = seq; i < seq + 12; ++i) p += "#EXTINF:4,\nseg" + std::to_string(i) + ".ts\n";
  return p;
}

constexpr const char* kOld = "Wed, 01 Jan 2020 00:00:00 GMT";

class Revalidation : public ::testing::Test {
 protected:
  static relay::Options Revalidating() {
    auto o = RelayServer::DefaultOptions();
    o.playlistRevalidate = true;
    return o;
  }
  Upstream up;
  StockOrigin origin{up};
  RelayServer relay{Revalidating()};  // revalidates remembered playlists
  RelayServer plain;                  // always fetches them whole (the default)

  std::string Path(const std::string& query = "") const {
    return "/zelvo/proxy/" + up.base() + "/live/index.m3u8" + query;
  }
  // Players reach both relays under one name, so their answers compare.
  HttpResponse Fetch(int port, const std::string& query = "", std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Host: relay.example");
    auto r = Get(port, Path(query), extra);
    EXPECT_TRUE(r && r->complete);
    return r ? *r : HttpResponse{};
  }
};

// Whatever the origin gives, the second player of a playlist gets what a
// relay that always fetches it whole would answer, head and body, and the
// origin is asked conditionally only on validators that pin the bytes down.
TEST_F(Revalidation, PlayersCannotTellRevalidatedAnswers) {
  struct Case {
    const char* name;
    StockOrigin::File file;
    std::string ifNoneMatch, ifModifiedSince;  // what the second request carries
  };
  const Case cases[] = {
      {"strong tag and settled date", {Playlist(1), "\"5e0b-55\"", kOld, false, {}}, "\"5e0b-55\"", kOld},
      {"date of the answer's second", {Playlist(2), "\"5e0c-56\"", "Tue, 15 Dec 2026 10:00:00 GMT", false, {}},
       "\"5e0c-56\"", ""},
      {"gzip, weak tag, settled date",
       {Playlist(3), "W/\"5e0d-57\"", kOld, true, {{"Cache-Control", "max-age=2"}}}, "", kOld},
      {"no validators", {Playlist(4), "", "", false, {}}, "", ""},
      {"weak tag only", {Playlist(5), "W/\"x\"", "", false, {}}, "", ""},
      {"sets a cookie", {Playlist(6), "\"5e0e-58\"", kOld, false, {{"Set-Cookie", "sid=1"}}}, "", ""},
  };
  for (const Case& c : cases) {
    for (const std::string query : {"", "?filterAd=1"}) {
      SCOPED_TRACE(std::string(c.name) + " " + query);
      origin.Put(c.file);
      HttpResponse first = Fetch(relay.port(), query);
      HttpResponse second = Fetch(relay.port(), query);
      SeenRequest seen = up.Last();
      HttpResponse fresh = Fetch(plain.port(), query);
      EXPECT_EQ(seen.Get("If-None-Match"), c.ifNoneMatch);
      EXPECT_EQ(seen.Get("If-Modified-Since"), c.ifModifiedSince);
      EXPECT_FALSE(up.Last().Has("If-None-Match"));  // the plain relay never asks conditionally
      EXPECT_EQ(fresh.status, 200);
      EXPECT_NE(fresh.body.find("http://relay.example/zelvo/proxy/"), std::string::npos) << fresh.body;
      for (const HttpResponse* r : {&first, &second}) {
        EXPECT_EQ(r->status, fresh.status);
        EXPECT_EQ(r->headers, fresh.headers);
        EXPECT_EQ(r->body, fresh.body);
      }
    }
  }
}

// A new version is fetched whole and remembered in turn; a player's own
// conditions and ranges go to the origin as they are, as without the memo.
TEST_F(Revalidation, NewVersionsAndPlayersOwnConditions) {
  origin.Put({Playlist(10), "\"v10\"", kOld, false, {}});
  EXPECT_NE(Fetch(relay.port()).body.find("seg21.ts"), std::string::npos);
  origin.Put({Playlist(11), "\"v11\"", kOld, false, {}});
  HttpResponse r = Fetch(relay.port());
  EXPECT_EQ(up.Last().Get("If-None-Match"), "\"v10\"");
  EXPECT_NE(r.body.find("seg22.ts"), std::string::npos) << r.body;
  EXPECT_EQ(r.Get("ETag"), "\"v11\"");
  EXPECT_EQ(Fetch(relay.port()).body, r.body);
  EXPECT_EQ(up.Last().Get("If-None-Match"), "\"v11\"");

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;  // what the player gets
  };
  const Case cases[] = {
      {"its own tag", {"If-None-Match: \"v11\""}, 304},
      {"another tag", {"If-None-Match: \"v9\""}, 200},
      {"its own date", {"If-Modified-Since: " + std::string(kOld)}, 304},
      {"a range", {"Range: bytes=0-"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse got = Fetch(relay.port(), "", c.headers);
    SeenRequest seen = up.Last();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.status == 200 ? r.body : "");
    // Exactly what the player sent, and nothing of the relay's own.
    for (const char* k : {"If-None-Match", "If-Modified-Since", "Range"}) {
      std::vector<std::string> sent;
      for (const std::string& h : c.headers)
        if (h.rfind(std::string(k) + ": ", 0) == 0) sent.push_back(h.substr(std::string(k).size() + 2));
      EXPECT_EQ(seen.All(k), sent) << k;
    }
  }
  auto head = Request(relay.port(), "HEAD", Path(), {"Host: relay.example"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(up.Last().Has("If-None-Match"));
}

// An origin that weakens its tags (as compressing servers do) is asked on
// the date alone; when a copy that kept the file's time replaced it, its
// 304 names a new tag, and the relay asks again plainly instead of serving
// the version it remembers.
TEST_F(Revalidation, NotModifiedNamingAnotherVersionIsAskedAgain) {
  origin.Put({Playlist(20), "W/\"t1\"", kOld, false, {}});
  Fetch(relay.port());
  origin.Put({Playlist(21), "W/\"t2\"", kOld, false, {}});
  size_t before = up.Seen().size();
  HttpResponse r = Fetch(relay.port());
  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].Get("If-Modified-Since"), kOld);
  EXPECT_FALSE(seen[before + 1].Has("If-Modified-Since"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("seg32.ts"), std::string::npos) << r.body;
  EXPECT_EQ(r.Get("ETag"), "W/\"t2\"");
}

}  // namespace
}  // namespace hls::testing
