#include "relay/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/body.h"

namespace hls::relay {
namespace {

namespace asio = boost::asio;

TEST(MemoryBudget, ClaimsAddUpAndAreGivenBack) {
  MemoryBudget budget(100);
  {
    MemoryBudget::Claim a = budget.Open(), b = budget.Open();
    EXPECT_TRUE(a.Resize(60));
    EXPECT_FALSE(b.Resize(50));  // 110 > 100: refused, nothing taken
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(budget.used(), 60u);
    EXPECT_EQ(budget.refused(), 1u);
    EXPECT_TRUE(b.Resize(40));
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_FALSE(a.Resize(61));  // growing fails and leaves the claim as it was
    EXPECT_EQ(a.held(), 60u);
    EXPECT_TRUE(a.Resize(10));  // shrinking gives the difference back
    EXPECT_EQ(budget.used(), 50u);
    EXPECT_TRUE(b.Resize(90));
    EXPECT_EQ(budget.used(), 100u);
    {
      MemoryBudget::Claim moved = std::move(a);
      EXPECT_EQ(a.held(), 0u);
      EXPECT_EQ(moved.held(), 10u);
      EXPECT_EQ(budget.used(), 100u);  // a move takes nothing more
    }
    EXPECT_EQ(budget.used(), 90u);
    MemoryBudget::Claim c = budget.Open();
    EXPECT_TRUE(c.Resize(10));
    c = std::move(b);  // c's own bytes go back, b's pass to it
    EXPECT_EQ(budget.used(), 90u);
    EXPECT_FALSE(c.Resize(SIZE_MAX));  // no overflow past the bound
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.refused(), 3u);

  MemoryBudget unbounded(0);  // counts, refuses nothing
  {
    MemoryBudget::Claim big = unbounded.Open();
    EXPECT_TRUE(big.Resize(size_t(1) << 40));
    EXPECT_EQ(unbounded.used(), size_t(1) << 40);
  }
  EXPECT_EQ(unbounded.used(), 0u);

  MemoryBudget::Claim none;  // no budget at all: takes anything
  EXPECT_TRUE(none.Resize(size_t(1) << 40));
  EXPECT_TRUE(none.Resize(0));
}

// Claims from several threads never take more than the bound between them,
// and every byte comes back.
TEST(MemoryBudget, ConcurrentClaimsStayWithinTheBound) {
  constexpr size_t kMax = 1000;
  MemoryBudget budget(kMax);
  std::atomic<bool> over{false};
  std::atomic<uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(unsigned(t + 1));
      MemoryBudget::Claim c = budget.Open();
      for (int i = 0; i < 20000; ++i) {
        if (c.Resize(rng() % 400)) granted.fetch_add(1, std::memory_order_relaxed);
        if (budget.used() > kMax) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_GT(granted.load(), 0u);
}

struct ReadOutcome {
  Error err;
  std::string text;
  size_t heldAfter = 0;  // by the claim once the read is over
  size_t capacity = 0;   // the text's, once read
};

ReadOutcome ReadWith(MemoryBudget& budget, const std::string& body, size_t cap, std::optional<uint64_t> hint) {
  asio::io_context io;
  ReadOutcome out;
  auto task = [&]() -> asio::awaitable<void> {
    MemoryBudget::Claim claim = budget.Open();
    std::unique_ptr<Body> src = MemoryBody(body);
    TextBuffer text;
    out.err = co_await ReadAllCapped(*src, cap, text, claim, hint);
    out.heldAfter = claim.held();
    out.text = text.view();
    out.capacity = text.capacity();
    if (!out.err) {
      // The claim covers what the text takes, not much more.
      EXPECT_TRUE(text.capacity() <= std::string().capacity() || claim.held() >= text.capacity());
      EXPECT_LE(claim.held(), std::max(2 * text.size(), text.size() + (1 << 20)) + 65536);
    }
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  done.get();
  return out;
}

TEST(ReadAllCapped, ClaimsTheTextAsItGrows) {
  constexpr size_t KiB = 1024, MiB = KiB * KiB;
  enum class Want { kText, kTooLarge, kOverBudget };
  const struct {
    const char* what;
    size_t size, cap, budget;
    std::optional<uint64_t> hint;
    Want want;
  } cases[] = {
      {"small", 3 * KiB, 64 * MiB, 1 * MiB, std::nullopt, Want::kText},
      {"empty", 0, 64 * MiB, 1 * MiB, std::nullopt, Want::kText},
      {"declared length", 300 * KiB, 64 * MiB, 1 * MiB, 300 * KiB, Want::kText},
      {"grown by doubling", 700 * KiB, 64 * MiB, 2 * MiB, std::nullopt, Want::kText},
      {"no cap of its own", 3 * MiB, 0, 8 * MiB, std::nullopt, Want::kText},
      {"over the cap", 2 * MiB, 1 * MiB, 64 * MiB, std::nullopt, Want::kTooLarge},
      {"over the cap, declared", 2 * MiB, 1 * MiB, 64 * MiB, 2 * MiB, Want::kTooLarge},
      {"over the budget", 3 * MiB, 64 * MiB, 2 * MiB, std::nullopt, Want::kOverBudget},
      {"a declared length over the budget", 3 * MiB, 64 * MiB, 2 * MiB, 3 * MiB, Want::kOverBudget},
      {"a declared length that lies", 3 * MiB, 64 * MiB, 2 * MiB, 1 * KiB, Want::kOverBudget},
      {"no bound", 5 * MiB, 64 * MiB, 0, std::nullopt, Want::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(c.budget);
    std::string body(c.size, 'x');
    ReadOutcome r = ReadWith(budget, body, c.cap, c.hint);
    switch (c.want) {
      case Want::kText:
        EXPECT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.text, body);
        EXPECT_GE(r.heldAfter, body.size());
        break;
      case Want::kTooLarge:
        EXPECT_EQ(r.err.Text(), "playlist body larger than 1 MiB");
        EXPECT_LE(r.text.size(), c.cap);
        break;
      case Want::kOverBudget:
        EXPECT_TRUE(r.err.Is(ErrOverBudget())) << r.err.Text();
        EXPECT_LE(r.heldAfter, c.budget);
        EXPECT_GE(budget.refused(), 1u);
        break;
    }
    EXPECT_EQ(budget.used(), 0u);  // the claim went with the read
  }
}

// A body without a length starts with room for the last one read so on
// this thread and an eighth more: a text about as long as the one before is
// read with no growth; one the cap or the budget does not allow room for is
// read as it would be without the guess.
TEST(ReadAllCapped, GuessesTheRoomFromTheLastUnsizedText) {
  constexpr size_t KiB = 1024, MiB = KiB * KiB;
  const struct {
    const char* what;
    size_t size, cap, budget;
    std::optional<uint64_t> hint;
    size_t capacity;  // the text's once read, 0: not checked
  } steps[] = {
      {"empty, forgetting what came before", 0, 64 * MiB, 1 * MiB, std::nullopt, 0},
      {"first, grown by doubling", 81 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 128 * KiB},
      {"as long again", 81 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 81 * KiB + 81 * KiB / 8 + 1},
      {"a little longer", 90 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 81 * KiB + 81 * KiB / 8 + 1},
      {"longer than the guess", 150 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 0},
      {"a declared length, no guess", 20 * KiB, 64 * MiB, 1 * MiB, 20 * KiB, 20 * KiB},
      {"guess past the budget", 30 * KiB, 64 * MiB, 100 * KiB, std::nullopt, 64 * KiB},
      {"guess past the cap", 10 * KiB, 20 * KiB, 1 * MiB, std::nullopt, 20 * KiB},
      {"after a small one", 10 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 10 * KiB + 10 * KiB / 8 + 1},
      {"a large one", 600 * KiB, 64 * MiB, 4 * MiB, std::nullopt, 0},
      {"no guess after a large one", 10 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 32 * KiB},  // 16 KiB, grown while 6 KiB were left
      {"empty", 0, 64 * MiB, 1 * MiB, std::nullopt, 0},
      {"no guess after an empty one", 10 * KiB, 64 * MiB, 1 * MiB, std::nullopt, 32 * KiB},  // 16 KiB, grown while 6 KiB were left
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(c.budget);
    std::string body(c.size, 'y');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
    ReadOutcome r = ReadWith(budget, body, c.cap, c.hint);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, body);
    if (c.capacity) {
      EXPECT_EQ(r.capacity, c.capacity);
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(DecodedPlaylistBytes, CountsLines) {
  EXPECT_EQ(DecodedPlaylistBytes(""), kDecodedBytesPerLine);
  EXPECT_EQ(DecodedPlaylistBytes("#EXTM3U"), kDecodedBytesPerLine);
  EXPECT_EQ(DecodedPlaylistBytes("#EXTM3U\n#EXTINF:1,\nx\n"), 4 * kDecodedBytesPerLine);
  EXPECT_EQ(DecodedPlaylistBytes(std::string(1000, '\n')), 1001 * kDecodedBytesPerLine);
  // Counted in blocks of sixteen, their counts summed every 255 blocks:
  // line feeds at block edges, in runs past 255 blocks, and in the tail.
  for (size_t len : {15, 16, 17, 31, 32, 33, 255 * 16, 255 * 16 + 1, 256 * 16 + 7, 600 * 16 + 15}) {
    std::string all(len, '\n'), sparse(len, 'x');
    size_t want = 1;
    for (size_t i = 0; i < len; i += 15) sparse[i] = '\n', ++want;
    EXPECT_EQ(DecodedPlaylistBytes(all), (len + 1) * kDecodedBytesPerLine) << len;
    EXPECT_EQ(DecodedPlaylistBytes(sparse), want * kDecodedBytesPerLine) << len;
  }
}

// Small texts on the heap, large ones in pages of their own: the bytes are
// the same whichever way the text grew.
TEST(TextBuffer, GrowsFromTheHeapIntoItsOwnPages) {
  constexpr size_t MiB = 1 << 20;
  for (size_t piece : {size_t{1}, size_t{1000}, size_t{65536}, size_t{3 * MiB}}) {
    SCOPED_TRACE(piece);
    TextBuffer t;
    std::string want;
    for (size_t i = 0; want.size() < 3 * MiB + 12345; ++i) {
      std::string s(std::min(piece, 3 * MiB + 12345 - want.size()), char('a' + i % 26));
      t.append(s);
      want += s;
      ASSERT_EQ(t.size(), want.size());
      ASSERT_GE(t.capacity(), t.size());
    }
    EXPECT_EQ(t.view(), want);
    EXPECT_EQ(t.capacity() % MiB, 0u);  // mapped: whole MiBs
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_LE(t.capacity(), std::string().capacity());  // nothing beyond the string itself
    t.append("again");
    EXPECT_EQ(t.view(), "again");
    EXPECT_LT(t.capacity(), TextBuffer::kMappedFrom);
  }
  TextBuffer hinted;
  hinted.reserve(TextBuffer::kMappedFrom);  // a declared length past the heap's share
  EXPECT_EQ(hinted.capacity(), MiB);
  hinted.append("x");
  EXPECT_EQ(hinted.view(), "x");
  EXPECT_EQ(hinted.Grown(MiB + 1), 2 * MiB);
  EXPECT_EQ(TextBuffer().Grown(100), 100u);
}

}  // namespace
}  // namespace hls::relay
