// Reads into an EmptyingBuffer over loopback TCP: after a read that took
// less than its buffer the next one waits for the socket's next edge
// without trying first, so bytes that arrive between the two reads, or
// while the second waits, must still be delivered, and so must the end of
// the stream. The hand-over read (AsyncReadHandedOver) too, whose bytes
// are handed over before its handler runs.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/emptying_read.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair on 127.0.0.1: the socket read from and the peer.
struct Pair {
  asio::io_context io{1};
  tcp::socket reader{io};
  tcp::socket peer{io};
  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acc.local_endpoint());
    acc.accept(reader);
    reader.non_blocking(true);
  }
  void Send(const std::string& s) { asio::write(peer, asio::buffer(s)); }
  // Waits until the reader's socket holds n bytes (the kernel queue, not a timer).
  void Arrived(size_t n) {
    for (;;) {
      int held = 0;
      ASSERT_EQ(::ioctl(reader.native_handle(), FIONREAD, &held), 0);
      if (size_t(held) >= n) return;
      std::this_thread::yield();
    }
  }
};

struct Got {
  std::string bytes;
  boost::system::error_code ec;
};

// One read of at most room bytes, run on the pair's loop; during runs once
// the read has started (and waits, when nothing was there). Nothing
// when the read did not end within a generous bound (a read that waits
// forever).
std::optional<Got> ReadOnce(Pair& p, size_t room, const std::function<void()>& during = nullptr) {
  std::optional<Got> got;
  std::array<char, 64> buf{};
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await p.reader.async_read_some(EmptyingBuffer(asio::buffer(buf.data(), room)),
                                                         asio::as_tuple(asio::use_awaitable));
        got = Got{std::string(buf.data(), n), ec};
      },
      asio::detached);
  p.io.restart();
  p.io.poll();  // the read starts
  if (during) during();
  if (!got) p.io.run_for(std::chrono::seconds(20));
  return got;
}

TEST(EmptyingRead, BytesAfterAShortReadAreDelivered) {
  // Each step: what the peer sends before the read starts, what it sends
  // once the read waits (after the loop has run it once), and the read.
  struct Step {
    std::string before, during;
    size_t room;
    std::string want;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"short reads, next bytes already there", {{"abc", "", 16, "abc"}, {"defg", "", 16, "defg"}, {"h", "", 16, "h"}}},
      {"short read, next bytes while waiting", {{"abc", "", 16, "abc"}, {"", "defg", 16, "defg"}}},
      {"read that fills its buffer, then the rest", {{"0123456789abcdefxy", "", 16, "0123456789abcdef"},
                                                     {"", "", 16, "xy"}}},
      {"waiting read that fills its buffer, then the rest", {{"", "0123456789abcdefxy", 16, "0123456789abcdef"},
                                                             {"", "", 16, "xy"}}},
      {"nothing there, bytes while waiting", {{"", "abc", 16, "abc"}, {"", "de", 16, "de"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (const Step& s : c.steps) {
      if (!s.before.empty()) {
        p.Send(s.before);
        p.Arrived(s.before.size());
      }
      auto got = ReadOnce(p, s.room, [&] {
        if (!s.during.empty()) p.Send(s.during);
      });
      ASSERT_TRUE(got) << "the read never ended";
      EXPECT_FALSE(got->ec);
      EXPECT_EQ(got->bytes, s.want);
    }
  }
}

TEST(EmptyingRead, EndOfStreamAfterAShortReadIsReported) {
  for (bool closedBefore : {true, false}) {
    SCOPED_TRACE(closedBefore ? "closed before the read" : "closed while it waits");
    Pair p;
    p.Send("abc");
    p.Arrived(3);
    auto first = ReadOnce(p, 16);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "abc");
    std::optional<Got> end;
    auto close = [&] { p.peer.shutdown(tcp::socket::shutdown_send); };
    if (closedBefore) {
      close();
      end = ReadOnce(p, 16);
    } else {
      end = ReadOnce(p, 16, close);
    }
    ASSERT_TRUE(end) << "the read never ended";
    EXPECT_EQ(end->ec, asio::error::eof);
    EXPECT_EQ(end->bytes, "");
  }
}

// One hand-over read, run on the pair's loop as ReadOnce: what was handed
// over by the time its handler ran, and what the handler was told.
struct Handed {
  std::string taken;  // handed over before the handler ran
  size_t n = 0;
  boost::system::error_code ec;
  int pieces = 0;  // hand-overs of that read
};
std::optional<Handed> HandOverOnce(Pair& p, const std::function<void()>& during = nullptr) {
  std::optional<Handed> got;
  Handed h;
  auto take = [](void* to, const char* bytes, size_t n) {
    auto* d = static_cast<Handed*>(to);
    d->taken.append(bytes, n);
    ++d->pieces;
  };
  AsyncReadHandedOver(p.reader, HandOver{take, &h}, [&](boost::system::error_code ec, size_t n) {
    h.ec = ec;
    h.n = n;
    got = h;
  });
  p.io.restart();
  p.io.poll();
  if (during) during();
  if (!got) p.io.run_for(std::chrono::seconds(20));
  return got;
}

TEST(HandOverRead, BytesAreHandedOverBeforeTheHandlerRuns) {
  const std::string big(kLentRoom + 10, 'b');
  struct Step {
    std::string before, during;
    std::string want;  // handed over by this read
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"bytes already there, then more", {{"GET / HTTP/1.1\r\n", "", "GET / HTTP/1.1\r\n"}, {"Host: x\r\n", "", "Host: x\r\n"}}},
      {"nothing there, bytes while waiting", {{"", "abc", "abc"}, {"", "de", "de"}}},
      {"short read, then bytes while waiting", {{"abc", "", "abc"}, {"", "defg", "defg"}}},
      {"more than the lent room: the rest on the next read", {{big, "", big.substr(0, kLentRoom)},
                                                              {"", "", big.substr(kLentRoom)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (const Step& s : c.steps) {
      if (!s.before.empty()) {
        p.Send(s.before);
        p.Arrived(s.before.size());
      }
      auto got = HandOverOnce(p, [&] {
        if (!s.during.empty()) p.Send(s.during);
      });
      ASSERT_TRUE(got) << "the read never ended";
      EXPECT_FALSE(got->ec);
      EXPECT_EQ(got->taken, s.want);
      EXPECT_EQ(got->n, s.want.size());
      EXPECT_EQ(got->pieces, 1);
    }
  }
}

TEST(HandOverRead, EndOfStreamHandsNothingOver) {
  for (bool closedBefore : {true, false}) {
    SCOPED_TRACE(closedBefore ? "closed before the read" : "closed while it waits");
    Pair p;
    p.Send("abc");
    p.Arrived(3);
    auto first = HandOverOnce(p);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->taken, "abc");
    auto close = [&] { p.peer.shutdown(tcp::socket::shutdown_send); };
    std::optional<Handed> end;
    if (closedBefore) {
      close();
      end = HandOverOnce(p);
    } else {
      end = HandOverOnce(p, close);
    }
    ASSERT_TRUE(end) << "the read never ended";
    EXPECT_EQ(end->ec, asio::error::eof);
    EXPECT_EQ(end->taken, "");
    EXPECT_EQ(end->pieces, 0);
  }
}

}  // namespace
}  // namespace hls::server
