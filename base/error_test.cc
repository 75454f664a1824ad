/*
 * Tests error chains, Result and Status propagation, the aborts on wrong access, and ScopeGuard.
 * Small helpers carry a failure upwards through both macros: Parse makes it, ParseTwice forwards
 * it unchanged, CreatePool adds context and Outer forwards that. The last part replaces the global
 * operator new with a counting one, so that a test can compare the count before and after
 * successful calls.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/result.h"
#include "base/scope_guard.h"

namespace base {
namespace {

const Error kNotFound("not found");

Result<int> Parse(const std::string& s) {
  // The returned copy shares kNotFound's node, which is what lets Is find it after wrapping.
  if (s.empty()) return kNotFound;
  if (s == "bad") return Error("bad input");
  return std::stoi(s);
}

Result<int> ParseTwice(const std::string& s) {
  ZV_ASSIGN_OR_RETURN(int v, Parse(s));
  return v * 2;
}

Status CreatePool(const std::string& s) {
  auto r = ParseTwice(s);
  if (!r) return r.error().Wrap("failed to create pool");
  return Ok();
}

Status Outer(const std::string& s) {
  ZV_RETURN_IF_ERROR(CreatePool(s));
  return Ok();
}

TEST(Error, ChainFormatsOutermostFirst) {
  Error e = Wrap(Wrap(Error("eof"), "failed to read"), "failed to create pool");
  EXPECT_EQ(e.ToString(), "failed to create pool: failed to read: eof");
  EXPECT_EQ(e.Message(), "failed to create pool");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "failed to read");
  EXPECT_EQ(e.Root().Message(), "eof");
  EXPECT_EQ(Error("x").Cause(), nullptr);
}

TEST(Error, SentinelsCompareByIdentityThroughTheChain) {
  Error copy = kNotFound;
  EXPECT_TRUE(copy.Is(kNotFound));
  EXPECT_TRUE(kNotFound.Wrap("a").Wrap("b").Is(kNotFound));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("not found").Is(kNotFound));
  // The outer text matches, but neither node in this chain is the sentinel's.
  EXPECT_FALSE(Error("x").Wrap("not found").Is(kNotFound));
  EXPECT_TRUE(copy == kNotFound);
  EXPECT_FALSE(Error("not found") == kNotFound);
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*ParseTwice("21"), 42);
  EXPECT_EQ(Parse("").value_or(-1), -1);

  Status s = Outer("");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kNotFound));
  // Only CreatePool adds text; the macros in ParseTwice and Outer leave the chain as it is.
  EXPECT_EQ(s.error().ToString(), "failed to create pool: not found");

  Status bad = Outer("bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kNotFound));
  EXPECT_EQ(bad.error().ToString(), "failed to create pool: bad input");

  EXPECT_TRUE(Outer("3").ok());

  Result<std::string> str("abc");
  EXPECT_EQ(str->size(), 3u);
  Result<std::string> err = Unexpected(Error("boom"));
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "boom");
}

TEST(ResultDeathTest, ValueOnErrorAborts) {
  Result<int> r = Error("boom");
  // EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH((void)r.value(), "Illegal Result access: value\\(\\) on an error: boom");
  Result<int> v = 1;
  EXPECT_DEATH((void)v.error(), "error\\(\\) on a value");
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int n = 0;
  {
    ScopeGuard g([&] { ++n; });
  }
  {
    ScopeGuard g([&] { ++n; });
    g.Dismiss();
  }
  // The first guard ran at the end of its block and the dismissed one did not, so one increment
  // remains.
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace base

// Sanitizers replace the allocator themselves.
#if !defined(ZV_SANITIZER_ADDRESS) && !defined(ZV_SANITIZER_THREAD)
namespace base {
namespace {

// Counting allocations in this test binary shows that an ok Status costs none.
std::atomic<int64_t> g_allocations{0};

}  // namespace
}  // namespace base

void* operator new(std::size_t n) {
  base::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace base {
namespace {

// Each level hands its Status up through the macro, so PassThrough(5) makes six calls and returns
// six ok values.
Status PassThrough(int depth) {
  if (depth == 0) return Ok();
  ZV_RETURN_IF_ERROR(PassThrough(depth - 1));
  return Ok();
}

TEST(Result, SuccessDoesNotAllocate) {
  // Static initialisation and the test framework also allocate through the counted operator, so
  // only the difference across the loop means anything.
  int64_t before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    Status s = PassThrough(5);
    ASSERT_TRUE(s.ok());
    Result<int> r = 7;
    ASSERT_EQ(*r, 7);
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
}  // namespace base
#endif
