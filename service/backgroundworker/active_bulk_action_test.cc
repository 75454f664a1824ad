/*
 * Exercises the active action operations against the test bed's Redis and replicated map. The
 * cases cover the serializer's round trip, the exact expiry boundary, first-entry-wins insertion
 * with the 1000 limit, and the removal of expired entries by a listing. Entries go in through the
 * map except for the bulk fill, which writes to Redis directly, so the local copy has to be
 * dropped before the map is used again.
 */
#include "service/backgroundworker/active_bulk_action.h"

#include <gtest/gtest.h>

#include "service/backgroundworker/worker_fixture.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::backgroundworker {
namespace {

using testbed::kUser;
using testbed::NowMs;
using util::context::Background;

constexpr char kMode[] = "zolvex";
constexpr char kKind[] = "cancel";

class ActiveBulkActionTest : public testbed::Bed {};

TEST_F(ActiveBulkActionTest, SerializerKeepsEveryValueOfAKeyInOrder) {
  // The values carry a question mark, equals sign, ampersand and space, which could be mistaken
  // for query syntax and must come back unchanged. Putting z before a b shows that values keep
  // their order instead of being sorted.
  ActiveBulkAction a{1700000000123,
                     {{"url", {"https://x/a?b=c&d", "https://y"}}, {"label", {"z", "a b"}}}};
  auto bytes = activeBulkAction()->Marshal(a);
  ASSERT_TRUE(bytes.ok());
  auto back = activeBulkAction()->Unmarshal(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, a);

  proto::ActiveBulkAction bad;
  bad.set_createdat(1);
  // A percent sign must be followed by two hex digits, so the protobuf parses here but the query
  // text does not; the last check breaks the protobuf itself.
  bad.set_filter("url=%zz");
  EXPECT_FALSE(activeBulkAction()->Unmarshal(*proto::Marshal(bad)).ok());
  EXPECT_FALSE(activeBulkAction()->Unmarshal("\xff\xff\xff").ok());
}

TEST_F(ActiveBulkActionTest, ExpiresOnlyAfterSevenDays) {
  auto now = std::chrono::system_clock::now();
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The same instant is passed in, so the ages are exactly 604800000 and 604800001 ms, one on each
  // side of the limit.
  EXPECT_FALSE((ActiveBulkAction{now_ms - 604800000, {}}).Expired(now));
  EXPECT_TRUE((ActiveBulkAction{now_ms - 604800001, {}}).Expired(now));
}

TEST_F(ActiveBulkActionTest, AddKeepsTheFirstEntryAndReportsAFullHash) {
  types::CancelFilter f{{"url", {"https://a"}}};
  auto first = AddActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1", 100, f);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->Existing.has_value());
  EXPECT_FALSE(first->Full);

  auto again = AddActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1", 200,
                                   {{"url", {"https://other"}}});
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  ASSERT_TRUE(again->Existing.has_value());
  EXPECT_EQ(*again->Existing, (ActiveBulkAction{100, f}));
  // A CreatedAt of 100 is decades past the expiry, yet the entry is returned: adding and getting
  // do not look at the age.
  auto stored = GetActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->CreatedAt, 100);

  ASSERT_TRUE(
      ReplaceActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1", 300, f)
          .ok());
  stored = GetActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->CreatedAt, 300);

  // Up to 999 entries one more is accepted; at 1000 nothing is written.
  const std::string key = ns::ActiveBulkActionKey(kUser, kMode, kKind);
  auto p = consensus_->Pipeline();
  // Ids 2 to 999 are 998 entries; with action_1 the hash holds 999, so the next add is the 1000th
  // and the one after it is refused.
  for (int i = 2; i < 1000; ++i) {
    p.Do({"HSET", key, "action_" + std::to_string(i),
          *activeBulkAction()->Marshal(ActiveBulkAction{NowMs(), {}})});
  }
  ASSERT_TRUE(p.Exec(Background()).ok());
  // Written behind the map's back: drop this node's copy as a change through the map would.
  active_->Core().Local().Remove(key);
  auto last = AddActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_1000", 1, f);
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->Full);
  EXPECT_EQ(*Do({"HLEN", key}).Int(), 1000);
  auto full = AddActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "action_x", 1, f);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->Full);
  EXPECT_FALSE(full->Existing.has_value());
  EXPECT_EQ(*Do({"HLEN", key}).Int(), 1000);
}

TEST_F(ActiveBulkActionTest, ListingLeavesOutAndRemovesExpiredEntries) {
  auto empty = ListActiveBulkActions(Background(), *active_, kUser, kKind, kMode, log_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  int64_t now = NowMs();
  types::CancelFilter f{{"label", {"b", "a"}}};
  ASSERT_TRUE(
      ReplaceActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "fresh", now, f).ok());
  // One minute beyond the limit, so the time passing during the test cannot change the outcome.
  ASSERT_TRUE(ReplaceActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "old",
                                      now - 604800000 - 60000, f)
                  .ok());
  // Another mode is another hash.
  ASSERT_TRUE(
      ReplaceActiveBulkAction(Background(), *active_, kUser, "workflow", kKind, "wf", now, f).ok());

  auto listed = ListActiveBulkActions(Background(), *active_, kUser, kKind, kMode, log_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at("fresh").Filter, f);
  // Asked of Redis itself, to show that the entry was deleted and not just left out of the result.
  EXPECT_EQ(*Do({"HEXISTS", ns::ActiveBulkActionKey(kUser, kMode, kKind), "old"}).Int(), 0);

  ASSERT_TRUE(RemoveActiveBulkAction(Background(), *active_, kUser, kMode, kKind, "fresh").ok());
  listed = ListActiveBulkActions(Background(), *active_, kUser, kKind, kMode, log_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace zolvex::backgroundworker
