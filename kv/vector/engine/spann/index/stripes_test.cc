/*
 * Checks the striped locks that let writers of different ids run in parallel: how the stripe count
 * grows with write concurrency, which stripes a set of ids takes, and what a fault under a held
 * stripe leaves behind. Two tests run eight threads against one lock table; there, failed
 * exclusion shows up as a counted overlap and a deadlock as a join that does not return.
 */
#include "kv/vector/engine/spann/index/stripes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kv::vector::engine::spann::index {
namespace {

TEST(StripesTest, CountsFollowTheWriteConcurrency) {
  struct Case {
    uint64_t wc, postings, external;
  } cases[] = {{0, 1, 1},
               {1, 1, 1},
               {2, 64, 32},
               {9, 512, 256},
               {17, 1024, 512},
               {1000, 1024, 512},
               {~uint64_t{0}, 1024, 512}};
  for (auto c : cases) {
    EXPECT_EQ(PostingIdStripes(c.wc).size(), c.postings) << c.wc;
    EXPECT_EQ(ExternalIdStripes(c.wc).size(), c.external) << c.wc;
  }
}

TEST(StripesTest, PostingStripesAreTakenOnceInAscendingOrder) {
  PostingIdStripes s(2);  // 64 stripes
  // Modulo 64 all three ids land on stripe 3 (67 = 64 + 3, 131 = 128 + 3), so it must be locked
  // once, not three times.
  uint64_t shared[] = {3, 67, 131};
  EXPECT_EQ(s.lock_postings(shared).held(), (std::vector<size_t>{3}));
  uint64_t mixed[] = {130, 5, 66};
  EXPECT_EQ(s.lock_postings(mixed).held(), (std::vector<size_t>{2, 5}));
  EXPECT_TRUE(s.lock_postings({}).held().empty());
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 100; ++i) many.push_back(1000 - 7 * i);
  auto held = s.lock_postings(many).held();
  // The strict comparison catches a stripe taken twice as well as a wrong order.
  for (size_t i = 1; i < held.size(); ++i) EXPECT_LT(held[i - 1], held[i]);
}

TEST(StripesTest, AFaultUnderAStripePoisonsIt) {
  // A concurrency of 1 gives a single stripe, so the second lock must meet the one poisoned while
  // the exception unwound the guard.
  PostingIdStripes s(1);
  uint64_t one[] = {1};
  EXPECT_THROW(
      {
        StripeGuard g = s.lock_postings(one);
        Fault("broken");
      },
      EngineFault);
  EXPECT_THROW(s.lock_postings(one), EngineFault);
}

TEST(StripesTest, OneExternalIdIsSerialized) {
  ExternalIdStripes s(4);
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        StripeGuard g = s.lock(AsBytes("same"));
        // A non-zero previous value means another thread is between the two counter updates while
        // this one holds the stripe.
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(s.stripe_of(AsBytes("x")), s.stripe_of(AsBytes("x")));
}

TEST(StripesTest, ConcurrentPostingLocksInAscendingOrderDoNotDeadlock) {
  PostingIdStripes s(3);  // 128 stripes
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 300; ++i) {
        uint64_t ids[] = {static_cast<uint64_t>(t * 31 + i), static_cast<uint64_t>(i * 7),
                          static_cast<uint64_t>(500 - i)};
        StripeGuard g = s.lock_postings(ids);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
