// Test support for the value stores: checks that the keyspace's memory usage is exactly the sum
// of what its resident keys cost, i.e. that every charge was released by the same amount.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kv/store/redis_db.h"

namespace kv::store::testing {

inline void ExpectAccounted(RedisDB& db) {
  int64_t sum = 0;
  db.ForEachKey([&](const std::string& k, std::string_view, int64_t cost, auto) {
    sum += cost + static_cast<int64_t>(k.size()) + kTextHeaderSize;
    return true;
  });
  EXPECT_EQ(static_cast<int64_t>(db.MemoryUsage()), sum);
}

}  // namespace kv::store::testing
