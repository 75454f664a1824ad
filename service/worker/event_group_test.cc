#include "service/worker/event_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "service/database/database.h"
#include "service/proto/pool.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::worker {
namespace {

using util::context::Background;

events::EventLogger::Prepared Append(const std::string& stream, const std::string& value) {
  events::EventLogger::Prepared p;
  p.stream = stream;
  p.commands.push_back({"XADD", stream, "*", "v", value});
  return p;
}

// Many threads sending at once: every entry is written once, each thread's entries in the order
// it sent them, and each `done` runs once, after its entry is in the store. An entry whose
// command fails does not keep the others out, and its `done` runs too. Half the threads send
// their entries five at a time under a Hold.
TEST(EventGroupTest, EntriesOfManyCallersAreWrittenOnceInOrder) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto db = database::Database::New(proto::RedisConfig(), client, 1, logging::Logger());
  ASSERT_FALSE(client->Do(Background(), {"SET", "not-a-stream", "x"}).Err());
  EventGroup group;
  constexpr int kThreads = 8, kEach = 60;
  std::atomic<int> done{0}, done_before_stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string stream = "s" + std::to_string(t);
      std::optional<EventGroup::Hold> hold;
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 1 && i % 5 == 0) hold.emplace(&group);
        const bool bad = i == 7;
        group.Send(Background(), db, "u", Append(bad ? "not-a-stream" : stream, std::to_string(i)),
                   logging::Logger(), [&, stream, bad] {
                     if (!bad && client->Do(Background(), {"XLEN", stream}).Value().integer == 0) {
                       ++done_before_stored;
                     }
                     ++done;
                   });
        if (hold.has_value() && i % 5 == 4) hold.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kEach);
  EXPECT_EQ(done_before_stored.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    redis::Cmd r = client->Do(Background(), {"XRANGE", "s" + std::to_string(t), "-", "+"});
    std::vector<std::string> got, want;
    for (const auto& e : r.Value().elements) got.push_back(e.elements[1].elements[1].str);
    for (int i = 0; i < kEach; ++i) {
      if (i != 7) want.push_back(std::to_string(i));
    }
    EXPECT_EQ(got, want) << t;
  }
}

// The entries of one exchange go out key by key, keys in the order they first come: a store
// runs the consecutive writes of one key under one hold of it. LMOVE makes the order seen: the
// entries held together are [LMOVE a b], [RPUSH b y], [LMOVE a b]; sent in their own order `b`
// would end 1 y 2, key by key it ends 1 2 y. Each outcome still reaches its own entry.
TEST(EventGroupTest, AnExchangesCommandsGoOutKeyByKey) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto db = database::Database::New(proto::RedisConfig(), client, 1, logging::Logger());
  ASSERT_FALSE(client->Do(Background(), {"RPUSH", "a", "1", "2"}).Err());
  auto entry = [](std::vector<std::string> args) {
    events::EventLogger::Prepared p;
    p.stream = args[1];
    p.commands.push_back(std::move(args));
    return p;
  };
  EventGroup group;
  std::atomic<int> done{0};
  {
    EventGroup::Hold hold(&group);
    for (auto args : {std::vector<std::string>{"LMOVE", "a", "b", "LEFT", "RIGHT"},
                      std::vector<std::string>{"RPUSH", "b", "y"},
                      std::vector<std::string>{"LMOVE", "a", "b", "LEFT", "RIGHT"}}) {
      group.Send(Background(), db, "u", entry(std::move(args)), logging::Logger(), [&] { ++done; });
    }
  }
  EXPECT_EQ(done.load(), 3);
  redis::Cmd r = client->Do(Background(), {"LRANGE", "b", "0", "-1"});
  std::vector<std::string> got;
  for (const auto& e : r.Value().elements) got.push_back(e.str);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "y"}));
}

// A Hold keeps its thread's entries to its group back until it is released (then they go out
// together, their `done`s after), while entries to another group and those of other threads go
// out at once.
TEST(EventGroupTest, AHoldSendsItsThreadsEntriesWhenReleased) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto db = database::Database::New(proto::RedisConfig(), client, 1, logging::Logger());
  EventGroup held, other;
  std::atomic<int> done{0};
  auto len = [&](const std::string& s) {
    return client->Do(Background(), {"XLEN", s}).Value().integer;
  };
  EventGroup::Hold hold(&held);
  for (int i = 0; i < 3; ++i) {
    held.Send(Background(), db, "u", Append("h", std::to_string(i)), logging::Logger(),
              [&] { ++done; });
  }
  other.Send(Background(), db, "u", Append("o", "x"), logging::Logger(), [] {});
  std::thread([&] {
    held.Send(Background(), db, "u", Append("t", "x"), logging::Logger(), [] {});
  }).join();
  EXPECT_EQ(len("o"), 1);
  EXPECT_EQ(len("t"), 1);
  EXPECT_EQ(len("h"), 0);
  EXPECT_EQ(done.load(), 0);
  hold.Release();
  EXPECT_EQ(len("h"), 3);
  EXPECT_EQ(done.load(), 3);
  // After the release the thread's entries go out at once.
  held.Send(Background(), db, "u", Append("h", "3"), logging::Logger(), [&] { ++done; });
  EXPECT_EQ(len("h"), 4);
  EXPECT_EQ(done.load(), 4);
}

// The group's last owner may be what an entry's `done` holds (a delivery attempt's state keeps
// its worker's group): the sender lets go of it only once its exchange is over.
TEST(EventGroupTest, ADoneHoldingTheGroupsLastOwnerEndsTheSendCleanly) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto db = database::Database::New(proto::RedisConfig(), client, 1, logging::Logger());
  // Not make_shared: the weak pointer below would keep the group's memory.
  std::shared_ptr<EventGroup> group(new EventGroup);
  std::weak_ptr<EventGroup> seen = group;
  EventGroup* raw = group.get();
  bool ran = false;
  raw->Send(Background(), db, "u", Append("s", "x"), logging::Logger(),
            [&ran, owner = std::move(group)] { ran = owner != nullptr; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(client->Do(Background(), {"XLEN", "s"}).Value().integer, 1);
}

}  // namespace
}  // namespace zolvex::worker
