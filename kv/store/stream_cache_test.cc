// The recent-entry cache against a model: a long random run of appends, deletions, reclaims
// and capacity changes, after each of which every cached read must agree with the entries the
// model still holds at or above the cache's oldest id.
#include "kv/store/stream_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kv/store/stream_id.h"

namespace kv::store {
namespace {

TEST(StreamCacheModelTest, RandomRunMatchesTheEntriesItHolds) {
  std::mt19937_64 rng(7);
  StreamCache c;
  std::map<std::string, std::string> live;  // every live entry of the stream
  uint64_t next = 1;
  int64_t capacity = 16;
  for (int step = 0; step < 20000; ++step) {
    // The hint reads the slot the next add writes, in whatever state the run left the ring
    // (grown, shrunk, emptied, reset): it must stay inside the ring and change nothing.
    c.PrefetchNextAdd();
    const int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      std::string id = FormatDiskStreamId(next++, 0);
      std::string value(rng() % 40, 'x');
      live[id] = value;
      c.Add(id, std::make_shared<const std::vector<std::string>>(std::vector<std::string>{value}),
            capacity, static_cast<int64_t>(2000 + rng() % 6000));
    } else if (op < 85 && !live.empty()) {
      auto it = live.lower_bound(FormatDiskStreamId(1 + rng() % next, 0));
      if (it == live.end()) continue;
      c.Delete(it->first);
      live.erase(it);
    } else if (op < 90) {
      c.ReclaimMemory(static_cast<int64_t>(rng() % 800));
    } else if (op < 95) {
      capacity = 1 + static_cast<int64_t>(rng() % 40);
    } else {
      capacity = 0;
    }
    ASSERT_LE(c.size(), std::max<int64_t>(capacity, c.cap()));
    ASSERT_GE(c.cost(), 0);
    if (c.size() == 0) continue;
    const std::string oldest(c.OldestId());
    std::vector<std::string> want;
    for (auto it = live.lower_bound(oldest); it != live.end(); ++it) want.push_back(it->first);
    bool complete = false;
    ASSERT_EQ(c.GetIds(oldest, "", 0, &complete), want) << step;
    ASSERT_TRUE(complete);
    auto rev = c.GetEntriesRev(oldest, FormatDiskStreamId(next, 0), 3, 0, &complete);
    ASSERT_TRUE(complete);
    for (size_t i = 0; i < rev.size(); ++i) {
      ASSERT_EQ(*StreamIdToDiskStreamId(rev[i].Id), want[want.size() - 1 - i]) << step;
    }
    ASSERT_EQ(static_cast<int64_t>(want.size()), c.size()) << step;
    // The accounted cost is the cached entries' own, whatever evicted, deleted or moved them.
    auto all = c.GetEntries(oldest, "", 0, 0, &complete);
    ASSERT_EQ(all.size(), want.size()) << step;
    int64_t cost = 0;
    for (const StreamReadEntry& e : all) {
      cost += 40 + 16 + static_cast<int64_t>(kDiskStreamIdLen) + StreamFieldsCost(e.Value.get());
    }
    ASSERT_EQ(c.cost(), cost) << step;
  }
}

}  // namespace
}  // namespace kv::store
