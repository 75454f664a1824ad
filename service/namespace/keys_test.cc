/*
 * Pins the exact text of key names and the splitting of wait-list keys, so that an accidental
 * change of the stored layout fails here. No server is needed, as the functions only build and cut
 * strings.
 */
#include "service/namespace/keys.h"

#include <gtest/gtest.h>

namespace zolvex::ns {
namespace {

TEST(KeysTest, Layout) {
  EXPECT_EQ(FlowControlWaitList(3, "u1", "k"), "zolvex:partition:waitlist:0003:u1:k");
  // Four digits are a minimum width, so a five-digit partition is written in full.
  EXPECT_EQ(FlowControlWaitList(12345, "u1", "k"), "zolvex:partition:waitlist:12345:u1:k");
  EXPECT_EQ(FlowControlPausedStatePrefix("u1"), "zolvex:users:u1:flowPaused:");
  EXPECT_EQ(OrderedQueueKeyScanPrefix("u1"), "zolvex:users:u1:queues:ordered:");
  EXPECT_EQ(ScheduleLastStatesKey("u1", "s1", "next"),
            "zolvex:users:u1:schedules:states:s1:field:next");
  EXPECT_EQ(UnboundWaitList("u1"), "zolvex:partition:waitlist:0051:u1:$");
  // A colon inside the key goes into the name unescaped.
  EXPECT_EQ(RateMaxKey("u1", "a:b"), "zolvex:users:u1:rateMax:a:b");
  EXPECT_EQ(BandwidthKey("u1"), "zolvex:users:u1:bandwith");
  EXPECT_EQ(OrderedQueueKey("u1", "q-17"), "zolvex:users:u1:queues:ordered:q-17");
  EXPECT_EQ(PartitionKey(7), "zolvex:partition:0007");
  EXPECT_EQ(PelScheduleKey(7), "zolvex:pel_schedule:0007");
  EXPECT_EQ(MessageKey("u", "m"), "zolvex:users:u:messages:m");
  EXPECT_EQ(EventsStreamKey("u"), "zolvex:u:events");
  EXPECT_EQ(DlqStreamKey("u"), "zolvex:u:dlq:failed");
  EXPECT_EQ(NotificationsKey("u", "r", "e"), "zolvex:users:u:notifications:r:e");
}

TEST(KeysTest, SplitWaitListKeyParts) {
  auto p = SplitWaitListKeyParts("zolvex:partition:waitlist:0003:u1:k");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->UserId, "u1");
  EXPECT_EQ(p->Partition, "0003");
  EXPECT_FALSE(p->OlderGlobalForm);
  EXPECT_EQ(p->FlowControlKey, "k");
  // The older form has five parts and is accepted without a flow-control key.
  auto g = SplitWaitListKeyParts("zolvex:partition:waitlist:0003global:u1");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->OlderGlobalForm);
  EXPECT_EQ(g->FlowControlKey, "");
  // Parts after the sixth are ignored, so "a:b" comes back as "a".
  EXPECT_EQ(SplitWaitListKeyParts("zolvex:partition:waitlist:0003:u1:a:b")->FlowControlKey, "a");
  // Five parts without the "global" suffix are one too few.
  EXPECT_FALSE(SplitWaitListKeyParts("zolvex:partition:waitlist:0003:u1").ok());
  EXPECT_FALSE(SplitWaitListKeyParts("zolvex:partition").ok());
}

}  // namespace
}  // namespace zolvex::ns
