// The upstream transport against scripted HTTP/1.1 servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport_test_util.h"

namespace tt {
namespace {

using namespace std::chrono_literals;
using hls::net::MakeTransport;
using hls::net::TransportOptions;
using Awaitable = asio::awaitable<void>;

// The proxy setting is forced after the caller's options are taken, so no test can turn it back on
// by passing its own options.
std::unique_ptr<hls::net::Transport> NewTransport(TransportOptions o = {}) {
  o.proxyFromEnvironment = false;
  return MakeTransport(std::move(o));
}

// Answers every request on a connection with body(request).
Server::Handler KeepAlive(std::function<std::string(const Request&)> body) {
  // body is captured by value because KeepAlive has long returned when a connection runs the
  // handler. The loop ends when no further request can be read or a write fails.
  return [body](Stream& s) -> Awaitable {
    while (auto req = co_await ReadRequest(s)) {
      if (!co_await s.Write(Response(body(*req)))) break;
    }
  };
}

class TransportTest : public ::testing::Test {
 protected:
  // Servers and transports are locals of the test bodies built on this context; as a fixture
  // member it is destroyed after them.
  asio::io_context ioc;
};

// The three ways an HTTP/1.1 answer marks the end of its body: a Content-Length, chunked coding,
// or the close of the connection.
enum class Framing { kLength, kChunked, kClose };

// size is the length of the body the server sends, readBuf the buffer size the client reads it
// with; the two are independent, so small reads can end inside a chunk or a buffered piece.
struct FramingCase {
  const char* name;
  Framing framing;
  size_t size;
  size_t readBuf;
};

class BodyFramingTest : public TransportTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(BodyFramingTest, BodyArrivesByteIdentical) {
  const FramingCase tc = GetParam();
  const std::string body = Bytes(tc.size, 7);
  Server server(ioc, [&](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    if (tc.framing == Framing::kLength) {
      co_await s.Write(Response(body));
      // Returning from a handler closes its connection. The declared length has already ended the
      // body here, so the close carries no meaning for the client.
      co_return;
    }
    if (tc.framing == Framing::kClose) {
      co_await s.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
      co_await s.Write(body);
      co_return;  // the close ends the body
    }
    co_await s.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunks of uneven sizes, some split across writes.
    static const size_t kSizes[] = {1, 7, 4096, 70000, 65536, 300, 131072};
    size_t pos = 0, i = 0;
    while (pos < body.size()) {
      // Walks through the sizes in a circle and cuts the last chunk to what is left. One round is
      // 271012 bytes, so a 1 MiB body takes three rounds and six more chunks, and ends with one of
      // 95600 bytes instead of 131072.
      size_t n = std::min(kSizes[i++ % std::size(kSizes)], body.size() - pos);
      char line[32];
      // Chunk sizes are written in hexadecimal: 70000 becomes "11170".
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      std::string chunk = line + body.substr(pos, n) + "\r\n";
      // For the one-byte chunk the text is six bytes long and the cut falls right between the size
      // line and the data; for large chunks it falls inside the data. The parser has to pick up at
      // either place.
      size_t half = chunk.size() / 2;
      co_await s.Write(std::string_view(chunk).substr(0, half));
      co_await s.Write(std::string_view(chunk).substr(half));
      pos += n;
    }
    // The zero-size chunk ends the body. The trailer field after it must be read past without
    // ending up in the body, which the comparison below would show.
    co_await s.Write("0\r\nX-Trailer: t\r\n\r\n");
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/seg.ts"));
    EXPECT_FALSE(err) << err.Text();
    // The checks inside coroutines are EXPECT followed by co_return, because the ASSERT macros
    // leave with a plain return, which a coroutine may not contain.
    if (!resp) co_return;
    EXPECT_EQ(resp->status, 200);
    if (tc.framing == Framing::kLength) {
      EXPECT_EQ(resp->contentLength, std::optional<uint64_t>(tc.size));
    } else {
      // Neither chunked coding nor a close tells the length in advance, so it has to be reported
      // as unknown and not as 0.
      EXPECT_EQ(resp->contentLength, std::nullopt);
    }
    auto [rerr, got] = co_await ReadBody(*resp, tc.readBuf);
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(got.size(), body.size());
    // Compared outside EXPECT_EQ so that a mismatch does not print two bodies of up to 4 MiB.
    EXPECT_TRUE(got == body);
  });
}

// The read sizes 1000 and 777 do not divide the body evenly: 4 MiB in reads of 1000 leaves 304
// bytes for the end. The empty bodies check that each framing can end before any data has come.
INSTANTIATE_TEST_SUITE_P(
    Framings, BodyFramingTest,
    ::testing::Values(FramingCase{"Length4MiB", Framing::kLength, 4 << 20, 64 * 1024},
                      FramingCase{"Length4MiBSmallReads", Framing::kLength, 4 << 20, 1000},
                      FramingCase{"LengthEmpty", Framing::kLength, 0, 64 * 1024},
                      FramingCase{"Chunked4MiB", Framing::kChunked, 4 << 20, 64 * 1024},
                      FramingCase{"Chunked1MiBSmallReads", Framing::kChunked, 1 << 20, 777},
                      FramingCase{"ChunkedEmpty", Framing::kChunked, 0, 64 * 1024},
                      FramingCase{"Close4MiB", Framing::kClose, 4 << 20, 64 * 1024},
                      FramingCase{"CloseEmpty", Framing::kClose, 0, 64 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, FinishedResponsesReuseTheConnectionAbandonedOnesDoNot) {
  Server server(ioc, KeepAlive([](const Request& r) { return "body of " + r.target; }));
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* path : {"/a", "/b"}) {
      auto [err, resp] = co_await Get(*t, server.Url(path));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      auto [rerr, body] = co_await ReadBody(*resp);
      EXPECT_FALSE(rerr);
      EXPECT_EQ(body, std::string("body of ") + path);
    }
    // The second request went out on the first one's connection, since its body had been read to
    // the end.
    EXPECT_EQ(server.accepted(), 1);

    // Reading exactly the declared length finishes the body without a
    // further read for the end.
    {
      auto [err, resp] = co_await Get(*t, server.Url("/c"));
      if (!resp) co_return;
      // Exactly as large as the body, so one read can take all of it without having seen an
      // end-of-stream result.
      char buf[10];  // "body of /c"
      auto rr = co_await resp->Read(buf, sizeof buf);
      EXPECT_EQ(rr.n, 10u);
      EXPECT_FALSE(rr.err);
      // Close comes after the last declared byte, so the connection must go back to the pool; the
      // count below stays at 1.
      resp->Close();
    }
    EXPECT_EQ(server.accepted(), 1);

    // A body left unread closes its connection.
    {
      // resp goes out of scope at the end of this block with its body unread. The unread bytes
      // would come before the next answer's head, so the connection cannot be used again.
      auto [err, resp] = co_await Get(*t, server.Url("/d"));
      EXPECT_FALSE(err);
    }
    auto [err, resp] = co_await Get(*t, server.Url("/e"));
    EXPECT_FALSE(err);
    if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "body of /e");
    }
    // "/a" to "/d" shared the first connection; "/e" had to open the second.
    EXPECT_EQ(server.accepted(), 2);
  });
}

TEST_F(TransportTest, ConnectionCloseAnswersAreNotPooled) {
  // The server keeps the connection open although it said it would close
  // it: only the client's respect for "Connection: close" (or HTTP/1.0
  // without keep-alive) makes the next request use a new connection.
  Server server(ioc, [](Stream& s) -> Awaitable {
    while (auto req = co_await ReadRequest(s)) {
      std::string answer = req->target == "/close" ? Response("c", "Connection: close\r\n")
                                                   : "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nd";
      if (!co_await s.Write(answer)) break;
    }
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* path : {"/close", "/http10", "/close"}) {
      auto [err, resp] = co_await Get(*t, server.Url(path));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      auto [rerr, body] = co_await ReadBody(*resp);
      EXPECT_FALSE(rerr);
    }
    // One connection for each of the three requests, although every body was read to its end.
    EXPECT_EQ(server.accepted(), 3);
  });
}

TEST_F(TransportTest, IdleConnectionClosedByServerIsNotUsed) {
  // Each connection answers one request, then the server closes it.
  Server server(ioc, [](Stream& s) -> Awaitable {
    // The handler returns after a single answer, which closes the connection without announcing it
    // in the headers.
    if (auto req = co_await ReadRequest(s)) co_await s.Write(Response("one"));
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    for (int i = 0; i < 3; ++i) {
      auto [err, resp] = co_await Get(*t, server.Url("/x"));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      EXPECT_EQ((co_await ReadBody(*resp)).second, "one");
      resp.reset();
      // Waits until the server's side is gone, so the next round starts with a dead connection
      // that the client may still have had in its pool. Without the wait the request could race
      // with the close.
      EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
    }
    EXPECT_EQ(server.accepted(), 3);
  });
}

TEST_F(TransportTest, RequestOnStaleConnectionIsRetriedOnceWhenReplayable) {
  // Each connection answers its first request, then reads the next one and
  // closes without answering: the race of a server closing an idle
  // connection just as the client reuses it.
  Server server(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    if (!co_await s.Write(Response("first"))) co_return;
    // The request is read before the close because closing a socket with unread data makes the
    // kernel send a reset; this way the client sees an orderly end where an answer was due.
    co_await ReadRequest(s);
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    {
      auto [err, resp] = co_await Get(*t, server.Url("/1"));
      EXPECT_FALSE(err);
      if (resp) co_await ReadBody(*resp);
    }
    {
      auto [err, resp] = co_await Get(*t, server.Url("/2"));
      EXPECT_FALSE(err) << err.Text();
      if (resp) {
        EXPECT_EQ((co_await ReadBody(*resp)).second, "first");
      }
    }
    // "/1" opened the first connection. "/2" was sent on it, met the close, and was sent again on
    // a second one, whose first answer is "first" as well.
    EXPECT_EQ(server.accepted(), 2);
    // A POST with a body cannot be sent again: its failure is reported.
    ClientRequest post = MakeRequest("POST", server.Url("/3"));
    post.contentLength = 4;
    // The body comes from a source that is read as it is sent, so after a failed attempt there is
    // nothing left to send a second time.
    post.body = Source("data");
    auto [err, resp] = co_await t->RoundTrip(std::move(post));
    EXPECT_TRUE(err.Is(hls::net::ErrClosedBeforeAnswer())) << err.Text();
    EXPECT_EQ(resp, nullptr);
    // The POST went out on the pooled second connection and failed there; a retry would have shown
    // up as a third.
    EXPECT_EQ(server.accepted(), 2);
  });
}

// withLength chooses how the same payload is framed on its way up: with a Content-Length, or
// chunked when the length is not known beforehand.
struct PostCase {
  const char* name;
  bool withLength;
};

class PostBodyTest : public TransportTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostBodyTest, BodyIsStreamedUpstream) {
  const PostCase tc = GetParam();
  // 3145745 bytes: large enough to need many writes, and the extra 17 keep it from ending on a
  // round block size.
  const std::string payload = Bytes((3 << 20) + 17, 3);
  // Filled in by the server's handler and looked at only after RunAsync has returned, when the
  // exchange is over.
  Request seen;
  Server server(ioc, [&](Stream& s) -> Awaitable {
    auto req = co_await ReadRequest(s);
    if (!req) co_return;
    seen = *req;
    co_await s.Write(Response(req->body));
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    ClientRequest req = MakeRequest("POST", server.Url("/upload"));
    req.header.Add("Content-Type", "application/octet-stream");
    if (tc.withLength) {
      req.contentLength = payload.size();
    } else {
      // No length at all, unlike a length of 0, which would declare an empty body; the server has
      // to see chunked coding instead.
      req.contentLength = std::nullopt;
    }
    req.body = Source(payload, {1000, 65536, 33333, 1});
    auto [err, resp] = co_await t->RoundTrip(std::move(req));
    EXPECT_FALSE(err) << err.Text();
    if (!resp) co_return;
    auto [rerr, echo] = co_await ReadBody(*resp);
    EXPECT_TRUE(echo == payload);
  });
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.chunked, !tc.withLength);
  // Get gives an empty string for a header that is absent, so the chunked case also checks that no
  // Content-Length was sent beside the chunked coding.
  EXPECT_EQ(seen.Get("Content-Length"), tc.withLength ? std::to_string(payload.size()) : "");
  EXPECT_EQ(seen.Get("Content-Type"), "application/octet-stream");
}

INSTANTIATE_TEST_SUITE_P(Framings, PostBodyTest,
                         ::testing::Values(PostCase{"ContentLength", true}, PostCase{"Chunked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, BodyShorterThanItsDeclaredLengthIsAnError) {
  Server server(ioc, KeepAlive([](const Request&) { return "x"; }));
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    ClientRequest req = MakeRequest("PUT", server.Url("/p"));
    req.contentLength = 10;
    // Five bytes against a declared ten. The server would wait for the other five, so the
    // transport has to notice the shortfall itself, and its message names both numbers.
    req.body = Source("12345");
    auto [err, resp] = co_await t->RoundTrip(std::move(req));
    EXPECT_EQ(err.Text(), "upstream request: the body ended after 5 bytes of the 10 its Content-Length declares");
  });
}

TEST_F(TransportTest, RequestHeadCarriesExactlyTheGivenHeaders) {
  std::vector<Request> seen;
  Server server(ioc, [&](Stream& s) -> Awaitable {
    while (auto req = co_await ReadRequest(s)) {
      seen.push_back(*req);
      if (!co_await s.Write(Response(""))) break;
    }
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    // The escaped space and the plus sign must reach the server as written; decoding and encoding
    // them again could change either.
    ClientRequest req = MakeRequest("GET", server.Url("/p/a%20b.m3u8?q=1&r=a+b"));
    req.header.Add("Cookie", "a=2");
    req.header.Add("Cookie", "b=3");
    req.header.Add("Range", "bytes=0-99");
    req.header.Add("Host", "ignored.example");  // the Host comes from req.host / the URL
    auto [err, resp] = co_await t->RoundTrip(std::move(req));
    EXPECT_FALSE(err) << err.Text();
    // Drops the answer before the next request. Its body is empty, so nothing is left unread on
    // the connection.
    resp.reset();

    ClientRequest other = MakeRequest("GET", server.Url("/q"));
    other.host = "virtual.example";
    // std::tie assigns to the names bound by the first call, so one pair of variables serves all
    // the requests in turn.
    std::tie(err, resp) = co_await t->RoundTrip(std::move(other));
    EXPECT_FALSE(err) << err.Text();
    resp.reset();

    // Credentials in the URL become Basic authentication.
    ClientRequest withUser = MakeRequest("GET", "http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/s");
    std::tie(err, resp) = co_await t->RoundTrip(std::move(withUser));
    EXPECT_FALSE(err) << err.Text();
    resp.reset();

    ClientRequest bad = MakeRequest("GET", server.Url("/r"));
    // Written out as it is, the CR LF would end this header and start a second one, so the value
    // must be refused before anything is sent.
    bad.header.Add("X-A", "a\r\nX-Injected: 1");
    std::tie(err, resp) = co_await t->RoundTrip(std::move(bad));
    EXPECT_EQ(err.Text(), "upstream request: invalid value in header \"X-A\"");
  });
  // Stops the test here on a wrong count, since the indexes below would otherwise run past the
  // end. Three and not four: the request with the bad header never reached the server.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/p/a%20b.m3u8?q=1&r=a+b");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].Get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The "Host" given among the headers is neither used nor added as a second one beside the real
  // one.
  EXPECT_EQ(seen[0].Count("Host"), 1);
  EXPECT_EQ(seen[0].Count("Cookie"), 2);
  EXPECT_EQ(seen[0].Get("Range"), "bytes=0-99");
  // The transport adds no User-Agent of its own, and no Content-Length to a GET without a body.
  EXPECT_EQ(seen[0].Count("User-Agent"), 0);
  EXPECT_EQ(seen[0].Count("Content-Length"), 0);
  EXPECT_EQ(seen[1].Get("Host"), "virtual.example");
  EXPECT_EQ(seen[1].Count("Authorization"), 0);
  // The Base64 form of "u:pw". The host checked next shows that the credentials were taken off the
  // authority before it became the Host header.
  EXPECT_EQ(seen[2].Get("Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(seen[2].Get("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(TransportTest, InterimResponsesAreSkipped) {
  Server server(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    // Two interim heads and the real answer leave in a single write, so after each 1xx head the
    // client has to go on with bytes it has already received and not wait for new ones.
    co_await s.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.ts>\r\n\r\n" +
                     Response("final", "X-Final: 1\r\n"));
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/"));
    EXPECT_FALSE(err) << err.Text();
    if (!resp) co_return;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.Get("X-Final"), "1");
    // Link belonged to the 103 answer; finding it here would mean that headers of a skipped head
    // had leaked into the final one.
    EXPECT_FALSE(resp->header.Has("Link"));
    EXPECT_EQ((co_await ReadBody(*resp)).second, "final");
  });
}

// contentLength is what the client should report, which is not in each case what the head
// declares.
struct NoBodyCase {
  const char* name;
  const char* method;
  const char* head;  // status line and headers of the body-less answer
  int status;
  uint64_t contentLength;
};

class NoBodyTest : public TransportTest, public ::testing::WithParamInterface<NoBodyCase> {};

TEST_P(NoBodyTest, AnswerHasNoBodyAndTheConnectionStaysUsable) {
  const NoBodyCase tc = GetParam();
  Server server(ioc, [&](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    // head already ends its last line, so this extra CR LF is the empty line that closes the head.
    // No body follows, whatever length was declared.
    if (!co_await s.Write(std::string(tc.head) + "\r\n")) co_return;
    if (!co_await ReadRequest(s)) co_return;
    co_await s.Write(Response("second"));
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await t->RoundTrip(MakeRequest(tc.method, server.Url("/x")));
    EXPECT_FALSE(err) << err.Text();
    if (!resp) co_return;
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->contentLength, std::optional<uint64_t>(tc.contentLength));
    auto [rerr, body] = co_await ReadBody(*resp);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(body, "");
    resp.reset();
    std::tie(err, resp) = co_await Get(*t, server.Url("/y"));
    EXPECT_FALSE(err) << err.Text();
    if (resp) {
      EXPECT_EQ((co_await ReadBody(*resp)).second, "second");
    }
    // A client that waited for the declared bytes would have taken the second answer for the first
    // one's body, or given the connection up. A single connection rules out both.
    EXPECT_EQ(server.accepted(), 1);
  });
}

// HEAD reports the declared 100 as the length a GET would have, although no byte follows. The 304
// declares 50 but has to report 0, and the 204 reports 0 without having declared anything.
INSTANTIATE_TEST_SUITE_P(
    Statuses, NoBodyTest,
    ::testing::Values(NoBodyCase{"Head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", 200, 100},
                      NoBodyCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\n", 204, 0},
                      NoBodyCase{"NotModified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n", 304, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, ConnectionRefusedNamesTheAddress) {
  uint16_t port;
  {
    // Port 0 lets the kernel pick a free port. The acceptor closes at the end of the block, so the
    // port is known but nobody listens on it.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, "http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(err.Text(), "connecting to 127.0.0.1:" + std::to_string(port) + ": connection refused");
    EXPECT_EQ(resp, nullptr);
  });
}

TEST_F(TransportTest, UnansweredConnectRunsIntoTheConnectTimeout) {
  // A listener that never accepts: once its queue is full, further SYNs are
  // dropped and connecting hangs, as with an unreachable host.
  tcp::acceptor full(ioc);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The smallest backlog, so that few connections are enough to fill the queue.
  full.listen(0);
  const uint16_t port = full.local_endpoint().port();
  // Non-blocking connects that are never waited for fill the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the handshake cannot finish; its
    // result is ignored because an unfinished connect is what is wanted.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  TransportOptions o;
  o.connectTimeout = 300ms;
  auto t = NewTransport(o);
  // Carried out of the coroutine as a flag, because GTEST_SKIP leaves with a plain return and so
  // has to stand in the test body itself.
  bool connected = false;
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, "http://127.0.0.1:" + std::to_string(port) + "/x");
    if (!err || err.Text().find("timed out") == std::string::npos) {
      connected = true;  // this kernel queued the connection after all
      co_return;
    }
    EXPECT_EQ(err.Text(), "connecting to 127.0.0.1:" + std::to_string(port) + ": timed out");
  });
  // Closed only after the run: the fillers must hold their places in the queue while the transport
  // tries to connect.
  for (int fd : fillers) ::close(fd);
  if (connected) GTEST_SKIP() << "could not make connecting hang on this machine";
}

// No server is set up: the first two URLs fail on their own text, the third at name lookup, as the
// top-level domain "invalid" is reserved and has no hosts.
TEST_F(TransportTest, BadRequestsAreRefusedWithoutContactingAnyone) {
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, "ftp://h/x");
    EXPECT_EQ(err.Text(), "unsupported protocol scheme \"ftp\"");
    std::tie(err, resp) = co_await t->RoundTrip(MakeRequest("GET", "http:///x"));
    EXPECT_EQ(err.Text(), "upstream request: the URL names no host");
    std::tie(err, resp) = co_await t->RoundTrip(MakeRequest("GET", "http://nosuchhost.invalid/x"));
    EXPECT_EQ(err.Text(), "connecting to nosuchhost.invalid: no such host");
  });
}

TEST_F(TransportTest, MalformedOrMissingAnswersAreErrors) {
  Server garbage(ioc, [](Stream& s) -> Awaitable {
    if (co_await ReadRequest(s)) co_await s.Write("garbage\r\n\r\n");
  });
  // Takes the request and closes without a byte of answer. The connection is new, not a reused
  // one, and the caller gets the closed-before-answer error.
  Server silent(ioc, [](Stream& s) -> Awaitable { co_await ReadRequest(s); });
  Server huge(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    // One header value of 2 MiB, meant to break the limit on the head's size before the head is
    // complete.
    co_await s.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, garbage.Url("/"));
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(err.Text().rfind("upstream answer: malformed head", 0), 0u) << err.Text();
    std::tie(err, resp) = co_await Get(*t, silent.Url("/"));
    EXPECT_TRUE(err.Is(hls::net::ErrClosedBeforeAnswer())) << err.Text();
    std::tie(err, resp) = co_await Get(*t, huge.Url("/"));
    EXPECT_EQ(err.Text(), "upstream answer: malformed head: header limit exceeded");
  });
}

TEST_F(TransportTest, StalledServerRunsIntoTheReadTimeout) {
  // Waits for the client to go away instead of answering (fully).
  Server headStall(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    char b[16];
    // Returns once the client closes its side, which is what lets live() fall to 0 at the end of
    // the test.
    co_await s.ReadSome(b, sizeof b);
  });
  Server bodyStall(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    char b[16];
    co_await s.ReadSome(b, sizeof b);
  });
  TransportOptions o;
  o.readIdleTimeout = 200ms;
  auto t = NewTransport(o);
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, headStall.Url("/"));
    // Only the start and the end of the message are checked, since the port in between changes
    // from run to run.
    EXPECT_EQ(err.Text().rfind("read 127.0.0.1:", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(": timed out"), std::string::npos) << err.Text();

    std::tie(err, resp) = co_await Get(*t, bodyStall.Url("/"));
    EXPECT_FALSE(err) << err.Text();
    if (!resp) co_return;
    auto [rerr, body] = co_await ReadBody(*resp);
    // The ten bytes that came before the stall are still handed over; the time-out is reported
    // after them and does not replace them.
    EXPECT_EQ(body, "0123456789");
    EXPECT_NE(rerr.Text().find(": timed out"), std::string::npos) << rerr.Text();
    resp.reset();
    EXPECT_TRUE(co_await WaitFor([&] { return headStall.live() == 0 && bodyStall.live() == 0; }));
  });
}

// Each case cuts a body short in one combination of framing and way of closing; error is searched
// for as a fragment because the full text can hold more.
struct CutCase {
  const char* name;
  bool chunked;
  bool reset;  // RST instead of an orderly close
  const char* error;  // expected text, or a fragment of it
};

class CutBodyTest : public TransportTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutBodyTest, BodyCutAfterOneMiBIsAnError) {
  const CutCase tc = GetParam();
  const std::string part = Bytes(1 << 20, 5);
  Server server(ioc, [&](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    if (tc.chunked) {
      char line[32];
      // Announces a chunk of 4 MiB, "400000" in hexadecimal, of which only the first 1 MiB is
      // sent, so the cut falls inside a chunk.
      std::snprintf(line, sizeof line, "%zx\r\n", part.size() * 4);
      co_await s.Write(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + line);
    } else {
      co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part.size() * 4) + "\r\n\r\n");
    }
    co_await s.Write(part);
    if (tc.reset) {
      // Let the data reach the client before the reset discards it.
      co_await Sleep(50ms);
      s.Reset();
    }
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    auto [err, resp] = co_await Get(*t, server.Url("/seg.ts"));
    EXPECT_FALSE(err) << err.Text();
    if (!resp) co_return;
    auto [rerr, body] = co_await ReadBody(*resp);
    EXPECT_TRUE(rerr);
    // A plain end of stream would make the cut body look complete to the caller, so it has to be a
    // different error.
    EXPECT_FALSE(rerr.Is(hls::io::Eof()));
    EXPECT_NE(rerr.Text().find(tc.error), std::string::npos) << rerr.Text();
    // Not an exact size, because a reset may discard data the client has not read yet. What did
    // arrive must be an unbroken start of the body.
    EXPECT_LE(body.size(), part.size());
    EXPECT_TRUE(body == part.substr(0, body.size()));
    // The error sticks.
    char b[8];
    auto again = co_await resp->Read(b, sizeof b);
    EXPECT_EQ(again.n, 0u);
    EXPECT_TRUE(again.err && !again.err.Is(hls::io::Eof()));
  });
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutBodyTest,
                         ::testing::Values(CutCase{"LengthReset", false, true, "connection reset by peer"},
                                           CutCase{"LengthClose", false, false, "stream ended early"},
                                           CutCase{"ChunkedReset", true, true, "connection reset by peer"},
                                           CutCase{"ChunkedClose", true, false, "stream ended early"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, AbortedDownloadsLeaveNoDescriptorsBehind) {
  const std::string chunk = Bytes(256 * 1024, 9);
  Server server(ioc, [&](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    // Declares 16 chunks of 256 KiB, 4 MiB in all, far more than the single read below takes, so
    // each download is given up unfinished.
    if (!co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunk.size() * 16) + "\r\n\r\n"))
      co_return;
    for (int i = 0; i < 16; ++i)
      if (!co_await s.Write(chunk)) co_return;
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    {
      // Warm-up: anything made once per process exists before counting.
      auto [err, resp] = co_await Get(*t, server.Url("/warm"));
      EXPECT_FALSE(err);
    }
    // The server runs in this same process, so its sockets are counted too; they have to be gone
    // before the count is taken, here and after the loop.
    EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
    const int before = CountOpenFds();
    std::vector<char> buf(64 * 1024);
    for (int i = 0; i < 1000; ++i) {
      auto [err, resp] = co_await Get(*t, server.Url("/seg" + std::to_string(i) + ".ts"));
      if (err || !resp) {
        ADD_FAILURE() << "download " << i << ": " << err.Text();
        co_return;
      }
      // One read of at most 64 KiB, after which resp is destroyed at the end of the round with
      // most of the body still to come.
      auto rr = co_await resp->Read(buf.data(), buf.size());
      EXPECT_GT(rr.n, 0u);
    }
    EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
    EXPECT_EQ(CountOpenFds(), before);
    // The warm-up and a thousand downloads, each on a connection of its own, as none had its body
    // finished.
    EXPECT_EQ(server.accepted(), 1001);
  });
}

// A download given up half-way (the player left, the read was interrupted)
// must stop the upstream at once: the connection is reset, not closed
// politely. A polite close could leave a half-closed socket advertising a
// zero window, and the sender sat in its write for the kernel's FIN-WAIT-2
// time-out (a race the relay's player-abort end-to-end case hit).
TEST_F(TransportTest, InterruptedDownloadStopsTheSenderAtOnce) {
  const std::string chunk = Bytes(256 * 1024, 5);
  std::atomic<bool> writeFailed{false};
  Server server(ioc, [&](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    // A full GiB is declared and the loop below has no end of its own, so only a failed write can
    // set writeFailed.
    if (!co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")) co_return;
    for (;;)
      if (!co_await s.Write(chunk)) break;
    writeFailed = true;
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    // Repeated because the outcome depends on timing; HasFailure ends the rounds early once one
    // has gone wrong.
    for (int i = 0; i < 5 && !HasFailure(); ++i) {
      writeFailed = false;
      auto [err, resp] = co_await Get(*t, server.Url("/big.ts"));
      if (err || !resp) {
        ADD_FAILURE() << err.Text();
        co_return;
      }
      std::vector<char> buf(64 * 1024);
      EXPECT_GT((co_await resp->Read(buf.data(), buf.size())).n, 0u);
      // Let the sender fill every buffer on the way, then give up.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      resp->Cancel();
      // Data received before the Cancel may still be handed out, so reading goes on until the
      // error shows.
      while (!(co_await resp->Read(buf.data(), buf.size())).err) {
      }
      resp.reset();
      // The limit of 5s tells a sender stopped by the reset from one that stays stuck in its
      // write.
      EXPECT_TRUE(co_await WaitFor([&] { return writeFailed.load(); }, 5s)) << "download " << i;
    }
  });
}

TEST_F(TransportTest, IdlePoolIsBoundedAndExpires) {
  Server server(ioc, KeepAlive([](const Request&) { return "ok"; }));
  TransportOptions o;
  o.maxIdlePerHost = 1;
  o.idleConnTimeout = 100ms;
  auto t = NewTransport(o);
  RunAsync(ioc, [&]() -> Awaitable {
    auto [e1, r1] = co_await Get(*t, server.Url("/1"));
    // Asked for while the first answer is still unread, so its connection is busy and a second one
    // must be opened. Both then compete for the one idle place.
    auto [e2, r2] = co_await Get(*t, server.Url("/2"));
    EXPECT_FALSE(e1 || e2);
    if (!r1 || !r2) co_return;
    co_await ReadBody(*r1);
    co_await ReadBody(*r2);
    r1.reset();
    r2.reset();
    EXPECT_EQ(server.accepted(), 2);
    // One of the two is kept; the other is closed at once.
    EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 1; }));
    // The kept one is closed when it has been idle too long.
    EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
  });
}

// A pooled connection the server closes (its keep-alive time-out, a
// restart) leaves the pool as soon as the close arrives, long before the
// idle time-out: no socket of the relay's sits in CLOSE-WAIT.
TEST_F(TransportTest, PooledConnectionTheServerClosesLeavesAtOnce) {
  // Answers with keep-alive, then closes: after the answer, or a moment
  // after it, or once it sees no second request within a short while.
  struct Case {
    const char* name;
    int afterMs;
  };
  for (const Case c : {Case{"closed with the answer", 0}, Case{"closed later", 50}}) {
    std::atomic<int> answered{0};
    Server server(ioc, [&, c](Stream& s) -> Awaitable {
      if (!co_await ReadRequest(s)) co_return;
      if (!co_await s.Write(Response("one"))) co_return;
      ++answered;
      if (c.afterMs > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(c.afterMs));
        co_await t.async_wait(asio::use_awaitable);
      }
    });
    TransportOptions o;
    // Far longer than the test runs, so a connection that leaves the pool cannot have left by
    // expiring.
    o.idleConnTimeout = 600s;
    auto t = NewTransport(o);
    RunAsync(ioc, [&]() -> Awaitable {
      // Taken with the listener and the transport in place but before the first connection, so
      // both ends of each connection must be gone to get back to it.
      const int before = CountOpenFds();
      for (int i = 0; i < 3; ++i) {
        auto [err, resp] = co_await Get(*t, server.Url("/x"));
        EXPECT_FALSE(err) << c.name << ": " << err.Text();
        if (!resp) co_return;
        EXPECT_EQ((co_await ReadBody(*resp)).second, "one");
        resp.reset();
        // The server's side goes, then the pool lets its own side go.
        EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; })) << c.name;
        EXPECT_TRUE(co_await WaitFor([&] { return t->IdleConnections() == 0; })) << c.name;
        EXPECT_TRUE(co_await WaitFor([&] { return CountOpenFds() == before; })) << c.name << ": " << CountOpenFds();
      }
      EXPECT_EQ(server.accepted(), 3) << c.name;
    });
    // A run that has ended leaves the context stopped; without the restart the second case's run
    // would return at once.
    ioc.restart();
  }
}

// However many hosts were asked once, the pool keeps at most maxIdleConns
// idle connections in all; the longest idle ones go first.
TEST_F(TransportTest, IdleConnectionsAreCappedOverEveryHost) {
  constexpr int kHosts = 6;
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < kHosts; ++i)
    servers.push_back(std::make_unique<Server>(ioc, KeepAlive([](const Request&) { return "ok"; })));
  TransportOptions o;
  o.maxIdleConns = 4;
  // Each host gets one connection, so this limit is never reached and only maxIdleConns can close
  // anything.
  o.maxIdlePerHost = 32;
  o.idleConnTimeout = 600s;
  auto t = NewTransport(o);
  RunAsync(ioc, [&]() -> Awaitable {
    for (int i = 0; i < kHosts; ++i) {
      auto [err, resp] = co_await Get(*t, servers[i]->Url("/"));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      co_await ReadBody(*resp);
      resp.reset();
      // The count grows 1, 2, 3, 4 and then stays at 4: the fifth and sixth connections each push
      // out the oldest.
      EXPECT_EQ(t->IdleConnections(), size_t(std::min(i + 1, 4)));
    }
    // The first two hosts' connections made room for the last two.
    for (int i = 0; i < kHosts; ++i)
      EXPECT_TRUE(co_await WaitFor([&] { return servers[i]->live() == (i < 2 ? 0 : 1); })) << "host " << i;
    // Those kept are reused.
    for (int i = 2; i < kHosts; ++i) {
      auto [err, resp] = co_await Get(*t, servers[i]->Url("/again"));
      if (resp) co_await ReadBody(*resp);
      // Still 1 after the second request, so that one travelled on the kept connection.
      EXPECT_EQ(servers[i]->accepted(), 1) << "host " << i;
    }
    // Ends the kept connections now; their idle time-out of 600s is far away.
    t->CloseIdleConnections();
  });
}

TEST_F(TransportTest, ClosingIdleConnectionsLetsTheEventLoopEnd) {
  Server server(ioc, KeepAlive([](const Request&) { return "ok"; }));
  TransportOptions o;
  // Longer than the 20s the loop is given below, so a timer left pending would be noticed.
  o.idleConnTimeout = 60s;
  auto t = NewTransport(o);
  bool done = false;
  // Spawned by hand, not through RunAsync, because the test is about how the loop itself comes to
  // an end.
  asio::co_spawn(
      ioc,
      [&]() -> Awaitable {
        auto [err, resp] = co_await Get(*t, server.Url("/"));
        EXPECT_FALSE(err) << err.Text();
        if (resp) co_await ReadBody(*resp);
        resp.reset();
        EXPECT_EQ(server.live(), 1);  // kept for reuse
        t->CloseIdleConnections();
        EXPECT_TRUE(co_await WaitFor([&] { return server.live() == 0; }));
        // Ends the server's own accepting, which would otherwise give the loop work without end.
        server.Stop();
        done = true;
      },
      asio::detached);
  // With nothing left to do (no idle-connection timer either) run() returns.
  ioc.run_for(20s);
  EXPECT_TRUE(done);
  // run_for also returns when its time is up, but then the context is not stopped; stopped() is
  // true only because the work ran out.
  EXPECT_TRUE(ioc.stopped());
}

TEST_F(TransportTest, ConcurrentExchangesFromSeveralThreads) {
  Server server(ioc, KeepAlive([](const Request& r) {
    // The target is the body's size, "/112648" for example, and the size is also the seed, so the
    // client can work out the expected bytes from the number alone.
    size_t n = std::stoul(r.target.substr(1));
    return Bytes(n, uint32_t(n));
  }));
  auto t = NewTransport();
  constexpr int kWorkers = 32, kRequests = 20;
  std::atomic<int> ok{0};
  RunAsync(
      ioc,
      [&]() -> Awaitable {
        auto ex = co_await asio::this_coro::executor;
        // Lives in this coroutine's frame and is used by the workers through a reference, so the
        // wait below has to see all of them finish before the frame goes.
        std::atomic<int> finished{0};
        for (int w = 0; w < kWorkers; ++w) {
          asio::co_spawn(
              ex,
              [&, w]() -> Awaitable {
                for (int i = 0; i < kRequests; ++i) {
                  // Spreads the sizes over 0 to 307199 without random numbers: worker 1, request 1
                  // gives 112648; worker 31, request 19 gives 2235340, which wraps to 84940. The
                  // very first is 0, an empty body.
                  size_t n = size_t(w * 7919 + i * 104729) % (300 * 1024);
                  auto [err, resp] = co_await Get(*t, server.Url("/" + std::to_string(n)));
                  // A failed exchange is left uncounted and the worker goes on, so finished still
                  // reaches kWorkers and the failure shows in the total of ok.
                  if (err || !resp) continue;
                  auto [rerr, body] = co_await ReadBody(*resp, 16 * 1024);
                  if (!rerr && body == Bytes(n, uint32_t(n))) ++ok;
                }
                ++finished;
              },
              asio::detached);
        }
        EXPECT_TRUE(co_await WaitFor([&] { return finished == kWorkers; }, 60s));
      },
      4);
  // 32 workers times 20 requests, 640 bodies that each matched byte for byte; a mix-up between
  // connections would lower the count.
  EXPECT_EQ(ok, kWorkers * kRequests);
  // A worker has one exchange open at a time and reads each body to its end, so there are never
  // more than 32 connections in use and finished ones are taken up again.
  EXPECT_LE(server.accepted(), kWorkers);
}

}  // namespace
}  // namespace tt
