// A length-framed body taken straight from the upstream socket: the answer
// keeps its accounting (bytes left, completion, pooling) and its failures
// (read time-out, a peer that closes early).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>

#include "transport_test_util.h"

namespace tt {
namespace {

using namespace std::chrono_literals;
using Awaitable = asio::awaitable<void>;

// Switches the environment's proxy settings off whatever the caller passed, so that requests go
// straight to the test's own servers and accepted() counts the client's own connections.
std::unique_ptr<hls::net::Transport> NewTransport(hls::net::TransportOptions o = {}) {
  o.proxyFromEnvironment = false;
  return hls::net::MakeTransport(std::move(o));
}

asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> RawGet(hls::net::Transport& t,
                                                                         const std::string& url) {
  ClientRequest req = MakeRequest("GET", url);
  req.rawBody = true;
  co_return co_await t.RoundTrip(std::move(req));
}

// Reads the body through Read until a raw source is offered, then from the
// socket itself, as a kernel-to-kernel copy would. raw tells whether one was.
asio::awaitable<Error> ReadMixed(ClientResponse& r, std::string& out, bool& raw) {
  char buf[4096];
  raw = false;
  for (;;) {
    // Asked again on each round, since the source can appear after some body bytes have come
    // through Read and is gone once the body is used up; Read then reports the end.
    if (hls::io::RawSource* src = r.Raw()) {
      raw = true;
      while (src->left() > 0) {
        // The cap at left() keeps the read inside this body: with 992 bytes to go it asks for 992,
        // not 4096, and leaves whatever follows on the connection alone. MSG_DONTWAIT keeps an
        // empty socket from blocking the event loop's thread.
        ssize_t n = ::recv(src->fd(), buf, std::min<uint64_t>(sizeof buf, src->left()), MSG_DONTWAIT);
        if (n > 0) {
          out.append(buf, size_t(n));
          // recv goes past the response object, so the source must be told what was taken; left(),
          // which ends this loop, and BodyBytesRead() depend on it.
          src->Consumed(size_t(n));
        } else if (n < 0 && errno == EAGAIN) {
          if (Error e = co_await src->WaitReadable()) co_return e;
        } else {
          // A recv of 0 is the peer's close with bytes still due and is passed on as 0; other
          // failures pass their errno.
          co_return src->Broken(n == 0 ? 0 : errno);
        }
      }
      continue;
    }
    auto rr = co_await r.Read(buf, sizeof buf);
    out.append(buf, rr.n);
    if (rr.err) co_return rr.err.Is(hls::io::Eof()) ? Error() : rr.err;
  }
}

class RawBody : public ::testing::Test {
 protected:
  asio::io_context ioc;
};

TEST_F(RawBody, WholeBodiesAndTheConnectionReused) {
  const std::string big = Bytes(300000, 5);
  Server server(ioc, [&](Stream& s) -> Awaitable {
    while (auto req = co_await ReadRequest(s)) {
      if (req->target == "/slow") {
        // Head and a few bytes first, the rest later in two pieces.
        const std::string whole = Response(big);
        std::string_view r = whole;
        size_t head = r.size() - big.size();
        // Ten body bytes go out with the head, so the client can find them in its buffer before it
        // turns to the socket for the rest.
        if (!co_await s.Write(r.substr(0, head + 10))) break;
        co_await Sleep(20ms);
        if (!co_await s.Write(r.substr(head + 10, 100000))) break;
        co_await Sleep(20ms);
        if (!co_await s.Write(r.substr(head + 100010))) break;
      } else {
        // Named, not a temporary inside the awaited condition (g++ 12
        // destroys those twice).
        std::string r = Response(req->target == "/empty" ? std::string_view() : std::string_view(big));
        if (!co_await s.Write(r)) break;
      }
    }
  });
  auto t = NewTransport();
  RunAsync(ioc, [&]() -> Awaitable {
    for (const char* path : {"/big", "/slow", "/empty", "/big"}) {
      SCOPED_TRACE(path);
      auto [err, resp] = co_await RawGet(*t, server.Url(path));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      std::string body;
      bool raw = false;
      Error rerr = co_await ReadMixed(*resp, body, raw);
      EXPECT_FALSE(rerr) << rerr.Text();
      bool empty = std::string_view(path) == "/empty";
      EXPECT_EQ(raw, !empty);
      EXPECT_TRUE(body == (empty ? std::string() : big)) << body.size();
      EXPECT_EQ(resp->BodyBytesRead(), body.size());
      EXPECT_EQ(resp->Raw(), nullptr);  // nothing left to take
    }
    // All four exchanges shared one connection, which works only if each raw read stopped exactly
    // at its body's end.
    EXPECT_EQ(server.accepted(), 1);
  });
}

TEST_F(RawBody, StallsAndCutsFailTheAnswer) {
  Server stall(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    char b[16];
    // Holds the connection open without sending anything, until the client hangs up.
    co_await s.ReadSome(b, sizeof b);
  });
  Server cut(ioc, [](Stream& s) -> Awaitable {
    if (!co_await ReadRequest(s)) co_return;
    co_await s.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    co_await Sleep(20ms);
    // 5000 of the 100000 declared bytes, then the handler's return closes the connection.
    co_await s.Write(std::string(5000, 'c'));
  });
  hls::net::TransportOptions o;
  // Well above the 20ms pause in cut, so only stall runs into it.
  o.readIdleTimeout = 200ms;
  auto t = NewTransport(o);
  RunAsync(ioc, [&]() -> Awaitable {
    struct Case {
      Server* server;
      const char* error;
    };
    for (Case c : {Case{&stall, ": timed out"}, Case{&cut, "stream ended early"}}) {
      SCOPED_TRACE(c.error);
      auto [err, resp] = co_await RawGet(*t, c.server->Url("/"));
      EXPECT_FALSE(err) << err.Text();
      if (!resp) co_return;
      std::string body;
      bool raw = false;
      Error rerr = co_await ReadMixed(*resp, body, raw);
      EXPECT_TRUE(raw);
      EXPECT_NE(rerr.Text().find(c.error), std::string::npos) << rerr.Text();
      // The failure sticks.
      char b[16];
      auto rr = co_await resp->Read(b, sizeof b);
      EXPECT_EQ(rr.err.Text(), rerr.Text());
      EXPECT_EQ(resp->Raw(), nullptr);
    }
    // stall's handler sits in ReadSome until the client closes, so this also shows that the failed
    // connection was not kept.
    EXPECT_TRUE(co_await WaitFor([&] { return stall.live() == 0 && cut.live() == 0; }));
  });
}

}  // namespace
}  // namespace tt
