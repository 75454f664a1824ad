#include "service/util/lua/script.h"

#include <gtest/gtest.h>

#include "service/proto/records.h"
#include "service/proto/task.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/lua/pieces.h"

namespace zolvex::lua {
namespace {

using util::context::Background;

TEST(ScriptTest, RunsByDigestAndFallsBackToTheTextAfterAFlush) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  Script s(std::string(kCommandWrapper) + "\nreturn command('INCRBY', KEYS[1], ARGV[1])");
  EXPECT_EQ(s.Hash().size(), 40u);
  EXPECT_EQ(*s.Run(Background(), *client, {"n"}, {"5"}).Int(), 5);
  EXPECT_EQ(*client->Do(Background(), {"SCRIPT", "EXISTS", s.Hash()}).Texts(),
            std::vector<std::string>{"1"});
  ASSERT_TRUE(client->Do(Background(), {"SCRIPT", "FLUSH"}).Status().ok());
  EXPECT_EQ(*s.Run(Background(), *client, {"n"}, {"2"}).Int(), 7);
  // A command's error reply stops the script and reaches the caller.
  ASSERT_TRUE(client->Do(Background(), {"RPUSH", "l", "x"}).Status().ok());
  redis::Cmd err = s.Run(Background(), *client, {"l"}, {"1"});
  ASSERT_TRUE(err.Err().has_value());
  EXPECT_NE(err.Err()->ToString().find("WRONGTYPE"), std::string::npos) << err.Err()->ToString();
}

TEST(ScriptTest, SharedPiecesInsideTheServer) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  Script s = Script::Join(
      {kBitOps, kKeyHash, kProtobufReader, kProtobufWriter, kTaskSchema,
       R"lua(local waker = protobufEncode({userId = ARGV[1], flowControlKey = ARGV[2]}, "Task", taskSchema)
local t = protobufDecode(ARGV[3], "Task", taskSchema)
return {fnv1a_64_mod("$", 64), waker, t.messageId, t.retries or -1, protobufEncode(t, "Task", taskSchema)})lua"});
  proto::Task task;
  task.set_messageid("msg_1");
  task.set_notbefore(1700000000000);
  task.set_parallelism(3);
  std::string bytes = *proto::Marshal(task);
  redis::Cmd c = s.Run(Background(), *client, {}, {"u", "k", bytes});
  ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
  const auto& r = c.Value().elements;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].integer, 51);
  EXPECT_EQ(r[1].str, std::string("\x12\x01u\x3a\x01k", 6));
  EXPECT_EQ(r[2].str, "msg_1");
  EXPECT_EQ(r[3].integer, -1);  // a zero field is not stored, so it reads back absent
  EXPECT_EQ(r[4].str, bytes);   // and what the script writes back is byte-identical

  Script bad = Script::Join({kBitOps, kProtobufReader, kTaskSchema,
                             "return protobufDecode(ARGV[1], 'Task', taskSchema)"});
  redis::Cmd e = bad.Run(Background(), *client, {}, {std::string("\x68\x01", 2)});
  ASSERT_TRUE(e.Err().has_value());
  EXPECT_NE(e.Err()->ToString().find("Unknown field: 13Task"), std::string::npos)
      << e.Err()->ToString();
}

}  // namespace
}  // namespace zolvex::lua
