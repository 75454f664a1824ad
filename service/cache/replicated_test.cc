#include "service/cache/replicated.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/eventually.h"
#include "service/proto/bulk_action.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::cache {
namespace {

using util::context::Background;

auto Str() { return std::make_shared<StringSerializer>(); }

// Waits until `pred` holds or ~5 s pass.
using base::testing::Eventually;

class ReplicatedTest : public ::testing::Test {
 protected:
  std::shared_ptr<redis::Client> NewClient() { return *redisutil::NewRedisClient(kv_.URL(), 0); }
  std::unique_ptr<ReplicatedKeyValue<std::string>> Node(const std::string& group) {
    auto c = ReplicatedKeyValue<std::string>::New(Background(), NewClient(), std::chrono::hours(1),
                                                  false, "test", group, Str());
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  zolvex::testing::EmbeddedKv kv_;
};

TEST_F(ReplicatedTest, AChangeOnOneNodeInvalidatesTheOther) {
  auto [ctx, cancel] = util::context::WithCancel(Background());
  auto a = Node("a");
  auto b = Node("b");
  a->StartInvalidation(ctx, logging::New());
  b->StartInvalidation(ctx, logging::New());

  ASSERT_TRUE(a->Set(Background(), "k", "v1").ok());
  EXPECT_EQ(**a->Get(Background(), "k"), "v1");  // the writer sees its change at once
  EXPECT_EQ(**b->Get(Background(), "k"), "v1");
  // Once b's reader has passed a's entry, b's copy is a plain local read.
  ASSERT_TRUE(Eventually([&] { return b->Core().Stream().Cursor() != "0"; }));
  ASSERT_TRUE(Eventually([&] {
    auto v = b->Get(Background(), "k");
    return v.ok() && *v != nullptr && b->Core().Local().Contains("k");
  }));

  ASSERT_TRUE(a->Set(Background(), "k", "v2").ok());
  EXPECT_TRUE(Eventually([&] { return **b->Get(Background(), "k") == "v2"; }));
  auto del = a->Delete(Background(), "k");
  ASSERT_TRUE(del.ok()) << del.error().ToString();
  EXPECT_TRUE(Eventually([&] { return *b->Get(Background(), "k") == nullptr; }));

  // Each reader recorded its position in the markers hash.
  auto client = NewClient();
  std::string last = b->Core().Stream().Cursor();
  EXPECT_TRUE(Eventually([&] {
    auto m = client->Do(Background(), {"HGET", "zolvex:rc:markers:test", "b"}).Text();
    return m.ok() && *m == last;
  }));
  EXPECT_EQ(*client->Do(Background(), {"XLEN", "zolvex:rc:stream:test"}).Int(), 3);
  cancel();
}

TEST_F(ReplicatedTest, AReadOverlappingAnInvalidationKeepsNoCopy) {
  auto node = Node("a");
  auto& core = node->Core();
  auto client = NewClient();
  client->Do(Background(), {"SET", "k", "old"});
  auto v = core.Get(
      Background(), "k",
      [&](const Context& ctx, redis::Client& c,
          const std::string& key) -> base::Result<std::shared_ptr<const std::string>> {
        auto text = c.Do(ctx, {"GET", key}).Text();
        // Meanwhile another node changes the key and this node's reader processes the entry.
        client->Do(Background(), {"XADD", "zolvex:rc:stream:test", "*", "k", key});
        EXPECT_TRUE(core.Stream().Iterate(Background(), std::chrono::milliseconds(100)).ok());
        return std::make_shared<const std::string>(*text);
      });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, "old");
  EXPECT_FALSE(core.Local().Contains("k"));
}

TEST_F(ReplicatedTest, KeyMap) {
  auto m = *ReplicatedKeyMap<std::string, std::string>::New(
      Background(), NewClient(), std::chrono::hours(24), true, "maps", "a", Str(), Str());
  EXPECT_EQ(*m->HLen(Background(), "h"), 0);
  EXPECT_FALSE(m->HGet(Background(), "h", "f")->has_value());
  EXPECT_TRUE(*m->HSet(Background(), "h", "f", "1"));
  EXPECT_FALSE(*m->HSet(Background(), "h", "f", "2"));
  EXPECT_EQ(*m->HGet(Background(), "h", "f"), "2");
  EXPECT_FALSE(m->HSetNXOrGet(Background(), "h", "g", "3")->has_value());
  EXPECT_EQ(*m->HSetNXOrGet(Background(), "h", "g", "4"), "3");  // the stored value stays
  EXPECT_EQ(*m->HLen(Background(), "h"), 2);
  EXPECT_TRUE(*m->HExists(Background(), "h", "g"));
  EXPECT_TRUE(*m->HDel(Background(), "h", "g"));
  EXPECT_FALSE(*m->HDel(Background(), "h", "g"));
  EXPECT_EQ(*m->HLen(Background(), "h"), 1);
}

// The replies of the map's changes must outlive the transaction's pipeline: values past the
// short-string size live on the heap, so a reply read after the pipeline is gone comes back as
// freed memory (under ASan: a use-after-free report on each of the three).
TEST_F(ReplicatedTest, KeyMapChangesReadTheirRepliesWithLongValues) {
  auto m = *ReplicatedKeyMap<std::string, std::string>::New(
      Background(), NewClient(), std::chrono::hours(24), true, "long", "a", Str(), Str());
  const std::string field(40, 'f');
  const std::string first = "first value, long enough for the heap";
  const std::string second = "second value, long enough for the heap";
  EXPECT_TRUE(*m->HSet(Background(), "h", field, first));
  EXPECT_FALSE(*m->HSet(Background(), "h", field, second));
  auto kept = m->HSetNXOrGet(Background(), "h", field, first);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(*kept, second);
  auto stored = m->HSetNXOrGet(Background(), "h", field + "2", first);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_FALSE(stored->has_value());
  EXPECT_TRUE(*m->HDel(Background(), "h", field));
  EXPECT_FALSE(*m->HDel(Background(), "h", field));
  EXPECT_EQ(*m->HGetAll(Background(), "h").value(),
            (std::map<std::string, std::string>{{field + "2", first}}));
}

// A protobuf value (as the service's maps hold) read back through HSetNXOrGet must decode.
TEST_F(ReplicatedTest, KeyMapHSetNXOrGetReturnsTheStoredProtobuf) {
  using Rec = ::proto::ActiveBulkAction;
  auto m = *ReplicatedKeyMap<std::string, Rec>::New(
      Background(), NewClient(), std::chrono::hours(24), true, "protos", "a", Str(),
      std::make_shared<ProtoSerializer<Rec>>());
  Rec r;
  r.set_createdat(1765000000000);
  r.set_filter("{\"queue\":\"q\"}");
  ASSERT_TRUE(m->HSet(Background(), "h", "f", r).ok());
  auto got = m->HSetNXOrGet(Background(), "h", "f", Rec());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->createdat(), r.createdat());
  EXPECT_EQ((*got)->filter(), r.filter());
}

TEST_F(ReplicatedTest, TrimKeepsWhatTheSlowestLiveNodeHasNotRead) {
  auto client = NewClient();
  auto node = Node("a");
  auto now = std::chrono::system_clock::now();
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string stream = "zolvex:rc:stream:test";
  for (int64_t id : {ms - 10, ms - 8, ms - 5, ms - 2}) {
    ASSERT_FALSE(client->Do(Background(), {"XADD", stream, std::to_string(id) + "-0", "k", "x"})
                     .Err()
                     .has_value());
  }
  // "a" has read up to ms-8; "gone" stopped two days ago and must no longer pin the stream.
  client->Do(Background(), {"HSET", "zolvex:rc:markers:test", "a", std::to_string(ms - 8) + "-0",
                            "gone", std::to_string(ms - 2 * 86400000LL) + "-0"});
  ASSERT_TRUE(node->Core().Stream().Trim(Background(), now).ok());
  EXPECT_EQ(*client->Do(Background(), {"XLEN", stream}).Int(), 3);  // ms-8 and newer stay
  EXPECT_FALSE(client->Do(Background(), {"HGET", "zolvex:rc:markers:test", "gone"}).Text().ok());

  // Everything older than the retention goes even when a node is behind.
  client->Do(Background(), {"HSET", "zolvex:rc:markers:test", "a", "0"});
  ASSERT_TRUE(node->Core().Stream().Trim(Background(), now + std::chrono::hours(3)).ok());
  EXPECT_EQ(*client->Do(Background(), {"XLEN", stream}).Int(), 0);
}

}  // namespace
}  // namespace zolvex::cache
