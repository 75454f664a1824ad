/*
 * Tests the bulk-action operations of Database through a client connected to an embedded key-value
 * server, and ParseQuery by itself. Tests write through Database and then use raw commands to look
 * at the stored keys or to plant values that Database would not write. googletest builds the
 * fixture anew for each test, so keys do not carry over from one to the next.
 */
#include <gtest/gtest.h>

#include <set>

#include "service/database/database.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::database {
namespace {

using util::context::Background;

class BulkActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    proto::RedisConfig cfg;
    cfg.set_id("db1");
    db_ = Database::New(cfg, client_, 1, logging::Logger());
  }
  // Sends a command past Database, to check stored text and expiry or to plant a broken value.
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  proto::BulkAction Action(const std::string& id, const std::string& mode, int64_t total = 10) {
    proto::BulkAction a;
    a.set_actionid(id);
    a.set_mode(mode);
    a.set_kind("cancel");
    // Holds an escaped URL, a repeated key and a "+", so reading it back exercises each decoding
    // step.
    a.set_filter("url=https%3A%2F%2Fexample.com%2Fa&label=x&label=y+z");
    a.set_total(total);
    a.set_createdat(1700000000000);
    return a;
  }

  // Declared first and so destroyed last: the fixture lets go of the database and the client
  // before the server stops.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<Database> db_;
};

// The steps build on one another: one record goes from untouched to counted, completed and
// removed, so their order matters.
TEST_F(BulkActionsTest, RecordProgressAndCompletion) {
  ASSERT_TRUE(db_->PutBulkAction(Background(), "u", Action("action_1", "zolvex")).ok());
  const std::string key = ns::BulkActionKey("u", "zolvex", "action_1");
  EXPECT_EQ(*Do({"GET", key}).Text(),
            R"({"actionId":"action_1","mode":"zolvex","kind":"cancel",)"
            R"("filter":"url=https%3A%2F%2Fexample.com%2Fa\u0026label=x\u0026label=y+z",)"
            R"("total":10,"createdAt":1700000000000})");
  int64_t ttl = *Do({"TTL", key}).Int();
  // The remaining time counts down while the test runs, so a window of 100 seconds is accepted
  // rather than the exact value.
  EXPECT_GT(ttl, 604700);
  EXPECT_LE(ttl, 604800);

  auto got = db_->GetBulkAction(Background(), "u", "zolvex", "action_1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->total(), 10);
  // The mode is part of the key: the same id under another mode gives an empty optional, not an
  // error.
  EXPECT_FALSE(db_->GetBulkAction(Background(), "u", "workflow", "action_1")->has_value());

  // Before any progress: processed 0 and no completion time.
  auto info = db_->GetBulkActionInfo(Background(), "u", "zolvex", "action_1");
  ASSERT_TRUE(info.ok() && info->has_value()) << (info.ok() ? "" : info.error().ToString());
  EXPECT_EQ((*info)->Processed, 0);
  EXPECT_EQ((*info)->ToJson(),
            R"({"actionId":"action_1","total":10,"processed":0,"createdAt":1700000000000,)"
            R"("state":"","filter":{"label":["x","y z"],"url":["https://example.com/a"]},)"
            R"("kind":"cancel"})");

  // A count of 0 sends nothing and makes no key.
  ASSERT_TRUE(db_->IncrementBulkActionProcessed(Background(), "u", "zolvex", "action_1", 0).ok());
  const std::string processed = ns::BulkActionProcessedKey("u", "zolvex", "action_1");
  // Asks for the key itself, because an info shows 0 both for a missing counter and for one that
  // holds 0.
  EXPECT_EQ(*Do({"EXISTS", processed}).Int(), 0);
  ASSERT_TRUE(db_->IncrementBulkActionProcessed(Background(), "u", "zolvex", "action_1", 3).ok());
  ASSERT_TRUE(db_->IncrementBulkActionProcessed(Background(), "u", "zolvex", "action_1", 4).ok());
  EXPECT_GT(*Do({"TTL", processed}).Int(), 691100);
  ASSERT_TRUE(db_->CompleteBulkAction(Background(), "u", "zolvex", "action_1", 1700000009999).ok());
  info = db_->GetBulkActionInfo(Background(), "u", "zolvex", "action_1");
  // 3 + 4 from the two calls above; the call with 0 added nothing.
  EXPECT_EQ((*info)->Processed, 7);
  EXPECT_EQ((*info)->CompletedAt, 1700000009999);
  EXPECT_NE((*info)->ToJson().find(R"("completedAt":1700000009999,)"), std::string::npos);

  // A counter that is not a number reads as 0.
  Do({"SET", processed, "lots"});
  EXPECT_EQ((*db_->GetBulkActionInfo(Background(), "u", "zolvex", "action_1"))->Processed, 0);

  // Removal takes the record only; the info is gone although the counter is still there.
  EXPECT_TRUE(*db_->RemoveBulkAction(Background(), "u", "zolvex", "action_1"));
  // The second removal finds nothing to delete and returns false without an error.
  EXPECT_FALSE(*db_->RemoveBulkAction(Background(), "u", "zolvex", "action_1"));
  EXPECT_EQ(*Do({"EXISTS", processed}).Int(), 1);
  info = db_->GetBulkActionInfo(Background(), "u", "zolvex", "action_1");
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
}

TEST_F(BulkActionsTest, TotalZeroAndBadRecords) {
  ASSERT_TRUE(db_->PutBulkAction(Background(), "u", Action("a0", "zolvex", 0)).ok());
  // A total of 0 is left out of the JSON, and the missing field reads back as 0.
  EXPECT_EQ(Do({"GET", ns::BulkActionKey("u", "zolvex", "a0")}).Text()->find("total"),
            std::string::npos);
  EXPECT_EQ((*db_->GetBulkActionInfo(Background(), "u", "zolvex", "a0"))->Total, 0);

  Do({"SET", ns::BulkActionKey("u", "zolvex", "bad"), "{not json"});
  auto bad = db_->GetBulkAction(Background(), "u", "zolvex", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to unmarshal bulk action");
  EXPECT_FALSE(db_->GetBulkActionInfo(Background(), "u", "zolvex", "bad").ok());

  EXPECT_FALSE(db_->PutBulkAction(Background(), "u", Action("", "zolvex")).ok());
  EXPECT_FALSE(db_->PutBulkAction(Background(), "u", Action("x", "")).ok());
  // Only "a0" and the planted "bad" exist, so both refused writes stored nothing.
  EXPECT_EQ(*Do({"DBSIZE"}).Int(), 2);

  proto::BulkAction semicolon = Action("semi", "zolvex");
  semicolon.set_filter("a=1;b=2");
  // The write succeeds because the filter is not parsed until an info is built from the record.
  ASSERT_TRUE(db_->PutBulkAction(Background(), "u", semicolon).ok());
  EXPECT_FALSE(db_->GetBulkActionInfo(Background(), "u", "zolvex", "semi").ok());
}

// The records to find share the server with one of another mode, one of user "uu", whose name
// begins with "u", and their own counters; a pattern that is too wide would bring in extra
// entries.
TEST_F(BulkActionsTest, ListPagesThroughOneModesRecordsOnly) {
  std::set<std::string> want;
  for (int i = 0; i < 25; ++i) {
    std::string id = "action_" + std::to_string(i);
    ASSERT_TRUE(db_->PutBulkAction(Background(), "u", Action(id, "workflow")).ok());
    // Each action gets its own count, and none gets 0, so a counter paired with the wrong action
    // or not found at all is noticed.
    ASSERT_TRUE(db_->IncrementBulkActionProcessed(Background(), "u", "workflow", id, i + 1).ok());
    want.insert(id);
  }
  ASSERT_TRUE(db_->PutBulkAction(Background(), "u", Action("msg_action", "zolvex")).ok());
  ASSERT_TRUE(db_->PutBulkAction(Background(), "uu", Action("other_user", "workflow")).ok());
  ASSERT_TRUE(db_->CompleteBulkAction(Background(), "u", "workflow", "action_3", 5).ok());

  std::set<std::string> seen;
  uint64_t cursor = 0;
  int pages = 0;
  // Cursor 0 both starts and ends a scan, so the condition can only be tested after the first
  // page.
  do {
    auto page = db_->ListBulkActions(Background(), "u", "workflow", cursor, 7);
    ASSERT_TRUE(page.ok()) << page.error();
    for (const BulkActionInfo& info : page->first) {
      EXPECT_TRUE(seen.insert(info.ActionId).second) << "listed twice: " << info.ActionId;
      // Skips the 7 characters of "action_": "action_12" gives 12, whose counter was set to 13.
      int n = std::stoi(info.ActionId.substr(7));
      EXPECT_EQ(info.Processed, n + 1);
      EXPECT_EQ(info.CompletedAt, info.ActionId == "action_3" ? 5 : 0);
      EXPECT_EQ(info.Filter.at("label").size(), 2u);
    }
    cursor = page->second;
    // Stops the test if the cursor does not come back to 0, instead of looping forever.
    ASSERT_LT(++pages, 100);
  } while (cursor != 0);
  EXPECT_EQ(seen, want);
}

TEST(ParseQuery, DecodesLikeAUrlQuery) {
  // Covers a repeated key, "+", escapes, an empty value, a key without "=" and the empty pair in
  // "&&", which adds no entry.
  auto q = ParseQuery("a=1&b=x+y&a=%2F&empty=&flag&&c=%7E");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q,
            (types::CancelFilter{
                {"a", {"1", "/"}}, {"b", {"x y"}}, {"c", {"~"}}, {"empty", {""}}, {"flag", {""}}}));
  EXPECT_TRUE(ParseQuery("")->empty());
  EXPECT_FALSE(ParseQuery("a=%zz").ok());
  // What the filter encoder writes reads back as it was.
  types::CancelFilter f{{"url", {"https://x.example/a b?c=d&e"}}, {"label", {"1", "2"}}};
  // The URL contains a space, "?", "=" and "&", which would split or change the value if the
  // encoder did not escape them.
  EXPECT_EQ(*ParseQuery(types::EncodeFilter(f)), f);
}

}  // namespace
}  // namespace zolvex::database
