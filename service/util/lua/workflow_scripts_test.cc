#include "service/util/lua/workflow_scripts.h"

#include <gtest/gtest.h>

#include "service/proto/notification.pb.h"
#include "service/proto/records.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::lua {
namespace {

using util::context::Background;

// The oldest kept notification is consumed only by the caller that read it, whether it was kept
// with an id or without one (the notify route keeps notifications with an empty id, which the
// stored record does not hold at all).
TEST(WorkflowScriptsTest, ConsumeMatchesTheOldestNotificationsIdEmptyOrNot) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  struct Case {
    std::string stored, given;
    long long want;
  } cases[] = {{"", "", 1}, {"n1", "n1", 1}, {"", "n1", -1}, {"n1", "", -1}, {"n1", "n2", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', given '" + c.given + "'");
    ASSERT_TRUE(client->Do(Background(), {"FLUSHALL"}).Status().ok());
    proto::Notification n;
    n.set_notificationid(c.stored);
    n.set_body("payload");
    n.set_createdat(5);
    ASSERT_TRUE(client->Do(Background(), {"RPUSH", "notes", *proto::Marshal(n)}).Status().ok());
    ASSERT_TRUE(client->Do(Background(), {"SET", "run", "raw-run"}).Status().ok());
    ASSERT_TRUE(client->Do(Background(), {"RPUSH", "steps", "first"}).Status().ok());
    redis::Cmd r = TryConsumeNotificationScript().Run(
        Background(), *client, {"ready", "msg", "steps", "run", "notes"},
        {"task", "7", "message", "step", "new-run", c.given, "2", "raw-run"});
    ASSERT_FALSE(r.Err().has_value()) << r.Err()->ToString();
    EXPECT_EQ(*r.Int(), c.want);
    // Consumed: the notification is gone and the run moved on; refused: nothing changed.
    EXPECT_EQ(*client->Do(Background(), {"LLEN", "notes"}).Int(), c.want == 1 ? 0 : 1);
    EXPECT_EQ(*client->Do(Background(), {"LLEN", "steps"}).Int(), c.want == 1 ? 2 : 1);
    EXPECT_EQ(*client->Do(Background(), {"GET", "run"}).Text(),
              c.want == 1 ? "new-run" : "raw-run");
  }
}

}  // namespace
}  // namespace zolvex::lua
