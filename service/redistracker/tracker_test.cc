/*
 * Runs commands against an embedded key-value server through a client that carries a TrackingHook,
 * and checks the user's total after each kind of reply. The tracker is local to the test, and each
 * expected total builds on the one before.
 */
#include "service/redistracker/tracker.h"

#include <gtest/gtest.h>

#include "service/testing/embedded_kv.h"

namespace zolvex::redistracker {
namespace {

using util::context::Background;

TEST(TrackingHookTest, ChargesReplyBytesToTheContextsUser) {
  zolvex::testing::EmbeddedKv kv;
  redis::Client client(*redis::ParseURL(kv.URL()));
  RedisTracker tracker;
  client.AddHook(std::make_shared<TrackingHook>(tracker));
  auto ctx = ContextWithUserId(Background(), "u1");

  client.Do(ctx, {"INCR", "n"});
  EXPECT_EQ(tracker.Get("u1"), 8);
  client.Do(ctx, {"SET", "k", "hello"});  // a status reply: 0
  EXPECT_EQ(tracker.Get("u1"), 8);
  client.Do(ctx, {"GET", "k"});
  EXPECT_EQ(tracker.Get("u1"), 13);
  client.Do(ctx, {"GET", "missing"});     // nil: nothing
  client.Do(Background(), {"GET", "k"});  // no user: nothing
  EXPECT_EQ(tracker.Get("u1"), 13);
  client.Do(ctx, {"RPUSH", "l", "ab", "cde"});
  client.Do(ctx, {"LRANGE", "l", "0", "-1"});
  // RPUSH answers with the new length, an integer, for 8; LRANGE returns ab and cde, 2 + 3 = 5.
  EXPECT_EQ(tracker.Get("u1"), 13 + 8 + 5);

  redis::Pipeliner p = client.Pipeline();
  p.Do({"GET", "k"});
  p.Do({"GET", "missing"});
  p.Do({"INCR", "n"});
  (void)p.Exec(ctx);  // the nil reply is the pipeline's error; the others are charged
  EXPECT_EQ(tracker.Get("u1"), 26 + 5 + 8);
}

}  // namespace
}  // namespace zolvex::redistracker
