// Value and TypedPool are header-only helpers of neighbouring packages; they are tested here with
// the other task utilities.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kv/shared/atomics/value.h"
#include "kv/shared/sync/typed_pool.h"

namespace kv::shared {
namespace {

TEST(ValueTest, EmptyThenStored) {
  atomics::Value<std::string> v;
  EXPECT_FALSE(v.Exists());
  EXPECT_EQ(v.Load(), "");
  EXPECT_EQ(v.Swap("x"), "");
  EXPECT_TRUE(v.Exists());
  EXPECT_FALSE(v.CompareAndSwap("y", "z"));
  EXPECT_TRUE(v.CompareAndSwap("x", "z"));
  EXPECT_EQ(v.Load(), "z");
  atomics::Value<std::string> empty;
  EXPECT_FALSE(empty.CompareAndSwap("", "a"));  // an empty holder never matches
  // Readers see whole values while a writer replaces them.
  atomics::Value<std::vector<int>> vec;
  vec.Store({0, 0, 0});
  std::thread w([&] {
    for (int i = 1; i < 2000; ++i) vec.Store({i, i, i});
  });
  for (int i = 0; i < 2000; ++i) {
    auto p = vec.LoadPtr();
    EXPECT_EQ((*p)[0], (*p)[2]);
  }
  w.join();
}

TEST(TypedPoolTest, GetPut) {
  sync::TypedPool<std::string> none;
  EXPECT_EQ(none.Get(), nullptr);
  sync::TypedPool<std::string> pool([] { return std::make_unique<std::string>("new"); }, 1);
  auto a = pool.Get();
  EXPECT_EQ(*a, "new");
  *a = "used";
  std::string* raw = a.get();
  pool.Put(std::move(a));
  pool.Put(std::make_unique<std::string>("dropped"));  // over the idle bound
  EXPECT_EQ(pool.Idle(), 1u);
  auto b = pool.Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(*b, "used");  // not reset: callers clear it
}

}  // namespace
}  // namespace kv::shared
