/*
 * Checks that the stack of a throw is recorded at the throw and can later be resolved to file,
 * line and function. A helper notes its own throw line in a global, and the tests compare that
 * number with the innermost frame they get back. Stacks are looked up in two ways, as the last one
 * of the current thread or through an exception_ptr, and threads are joined before their results
 * are read.
 */
#include "log/stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hls::log {
namespace {

// Written by ThrowHere() just before it throws. In the cross-thread test the write happens on the
// worker, and join() orders it before the read.
int gThrowLine = 0;

// noinline keeps this function as a frame of its own, so its name can be looked for in the
// resolved stack.
__attribute__((noinline)) void ThrowHere() {
  // The throw has to stay on the very next line, or the recorded number no longer matches.
  gThrowLine = __LINE__ + 1;
  throw std::runtime_error("boom");
}

__attribute__((noinline)) std::vector<void*> CaptureHere() { return CaptureStack(0, 8); }

bool EndsWith(const std::string& s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Stack, ThrowSiteIsRecordedAndResolved) {
  ASSERT_TRUE(ThrowStacksAvailable());
  try {
    ThrowHere();
  } catch (const std::exception&) {
    std::vector<Frame> frames = ResolveStack(LastThrowStack());
    ASSERT_FALSE(frames.empty());
    // The innermost frame with a source location is the throw statement.
    EXPECT_TRUE(EndsWith(frames[0].file, "tests/log/stack_test.cpp")) << frames[0].file;
    EXPECT_EQ(frames[0].line, gThrowLine);
    EXPECT_NE(frames[0].func.find("ThrowHere"), std::string::npos) << frames[0].func;
    bool sawTest = false;
    for (const auto& f : frames) sawTest = sawTest || f.func.find("ThrowSiteIsRecordedAndResolved") != std::string::npos;
    EXPECT_TRUE(sawTest);
  }
}

TEST(Stack, RuntimeLibraryThrowsAreRecordedToo) {
  std::vector<int> v;
  try {
    (void)v.at(3);
    FAIL();
  } catch (const std::out_of_range&) {
    bool sawTest = false;
    for (const auto& f : ResolveStack(LastThrowStack()))
      sawTest = sawTest || EndsWith(f.file, "stack_test.cpp");
    EXPECT_TRUE(sawTest);
  }
}

TEST(Stack, ThrowStacksArePerThread) {
  try {
    ThrowHere();
  } catch (...) {
  }
  // Taken before the worker runs, so the last check shows that a throw over there leaves this
  // thread's stack as it was.
  std::vector<void*> mine = LastThrowStack();
  std::thread([] {
    EXPECT_TRUE(LastThrowStack().empty());
    try {
      throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(LastThrowStack().empty());
  }).join();
  EXPECT_EQ(LastThrowStack(), mine);
}

TEST(Stack, ThrowStackOfFollowsTheExceptionAcrossThreads) {
  std::exception_ptr fault;
  std::thread([&] {
    try {
      ThrowHere();
    } catch (...) {
      // The exception_ptr keeps the exception alive after its thread has ended.
      fault = std::current_exception();
    }
  }).join();
  // Other throws on this thread since then do not matter.
  try {
    throw std::logic_error("other");
  } catch (...) {
  }
  std::vector<Frame> frames = ResolveStack(ThrowStackOf(fault));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(EndsWith(frames[0].file, "stack_test.cpp")) << frames[0].file;
  EXPECT_EQ(frames[0].line, gThrowLine);
  // Rethrown and caught again here: still the original throw site.
  try {
    std::rethrow_exception(fault);
  } catch (...) {
    std::vector<Frame> again = ResolveStack(ThrowStackOf(std::current_exception()));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].line, gThrowLine);
  }
  EXPECT_TRUE(ThrowStackOf(nullptr).empty());
}

TEST(Stack, CaptureResolvesCaller) {
  std::vector<void*> stack = CaptureHere();
  ASSERT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), 8u);
  std::vector<Frame> frames = ResolveStack(stack);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(EndsWith(frames[0].file, "stack_test.cpp")) << frames[0].file;
  EXPECT_NE(frames[0].func.find("CaptureHere"), std::string::npos) << frames[0].func;
  // Cached the second time, same answer.
  std::vector<Frame> again = ResolveStack(stack);
  ASSERT_EQ(again.size(), frames.size());
  EXPECT_EQ(again[0].line, frames[0].line);
}

TEST(Stack, UnresolvableAddressesAreLeftOut) {
  std::vector<void*> junk = {nullptr, reinterpret_cast<void*>(1), reinterpret_cast<void*>(~uintptr_t{0} - 16)};
  EXPECT_TRUE(ResolveStack(junk).empty());
  EXPECT_TRUE(ResolveStack({}).empty());
  EXPECT_TRUE(CaptureStack(0, 0).empty());
  // Skipping 1000 frames goes past the bottom of this stack, so nothing is left to return.
  EXPECT_TRUE(CaptureStack(1000, 4).empty());
}

}  // namespace
}  // namespace hls::log
