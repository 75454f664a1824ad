/*
 * Runs scripts on an embedded key-value server and checks their replies from C++. The tests cover
 * running by digest with the fallback to full text, the shared Lua pieces against protobuf bytes
 * made in C++, the choice of statements by Link, and the agreement of the Task shortcuts with the
 * generic codec. Each test starts its own server and client, so no keys or cached scripts carry
 * over.
 */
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
  // The new server does not know the digest yet, so this run already takes the fallback.
  EXPECT_EQ(*s.Run(Background(), *client, {"n"}, {"5"}).Int(), 5);
  // The fallback must have left the script in the server's cache under the digest computed here,
  // which shows that both sides hash the same text.
  EXPECT_EQ(*client->Do(Background(), {"SCRIPT", "EXISTS", s.Hash()}).Texts(),
            std::vector<std::string>{"1"});
  ASSERT_TRUE(client->Do(Background(), {"SCRIPT", "FLUSH"}).Status().ok());
  // SCRIPT FLUSH removes scripts but not data, so the counter goes from 5 to 7. A fallback that
  // applied the script twice would give 9.
  EXPECT_EQ(*s.Run(Background(), *client, {"n"}, {"2"}).Int(), 7);
  // A command's error reply stops the script and reaches the caller.
  ASSERT_TRUE(client->Do(Background(), {"RPUSH", "l", "x"}).Status().ok());
  // INCRBY on a list fails in the server, and the wrapper turns that reply into an error of the
  // script. The text is searched rather than compared, since Lua may put a position in front.
  redis::Cmd err = s.Run(Background(), *client, {"l"}, {"1"});
  ASSERT_TRUE(err.Err().has_value());
  EXPECT_NE(err.Err()->ToString().find("WRONGTYPE"), std::string::npos) << err.Err()->ToString();
}

TEST(ScriptTest, SharedPiecesInsideTheServer) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  // Order matters: the hash uses bit, and the body uses everything above it. The body replaces an
  // absent retries with -1 because a nil in a returned Lua table would end the reply array there
  // and lose the last element.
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
  // The low six bits of the hash decide a remainder by 64: 37 xor 36 is 1, and 435 % 64 is 51.
  EXPECT_EQ(r[0].integer, 51);
  // Tag 0x12 is field 2 with a length, 0x3a is field 7 with a length; each is followed by length 1
  // and its one byte.
  EXPECT_EQ(r[1].str, std::string("\x12\x01u\x3a\x01k", 6));
  EXPECT_EQ(r[2].str, "msg_1");
  EXPECT_EQ(r[3].integer, -1);  // a zero field is not stored, so it reads back absent
  EXPECT_EQ(r[4].str, bytes);   // and what the script writes back is byte-identical

  Script bad = Script::Join({kBitOps, kProtobufReader, kTaskSchema,
                             "return protobufDecode(ARGV[1], 'Task', taskSchema)"});
  // Byte 0x68 is 104 = 13 * 8 + 0, a varint field numbered 13, one past the last in the Task
  // schema. The expected text has no space because the reader joins number and type name directly.
  redis::Cmd e = bad.Run(Background(), *client, {}, {std::string("\x68\x01", 2)});
  ASSERT_TRUE(e.Err().has_value());
  EXPECT_NE(e.Err()->ToString().find("Unknown field: 13Task"), std::string::npos)
      << e.Err()->ToString();
}

// A linked script carries the library statements its body reaches, through other statements too
// (a forward declaration and its later assignment both), and none of the others; it runs.
TEST(ScriptTest, LinkCarriesOnlyTheDefinitionsTheBodyReaches) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  // The body names only protobufDecode, taskSchema and decodeTask; the varint and range readers
  // must come in through the statements that these reach.
  Script s = Script::Link(
      "#!lua flags=allow-key-locking",
      {kKeyHash, kProtobufReader, kProtobufWriter, kTaskSchema, kTaskReader, kTaskWaker},
      {"local t = protobufDecode(ARGV[1], 'Task', taskSchema)",
       "return {t.messageId, decodeTask(ARGV[1]).userId}"});
  EXPECT_EQ(s.Text().rfind("#!lua flags=allow-key-locking\n", 0), 0u);
  // The line feed after the first entry makes it match the forward declaration alone, not a longer
  // line that begins the same way.
  for (const char* kept : {"local pb_decode_range\n", "pb_decode_range = function",
                           "local pb_read_varint = function", "local taskSchema", "decodeTask"}) {
    EXPECT_NE(s.Text().find(kept), std::string::npos) << kept;
  }
  // Neither the body nor any kept statement mentions these names, so finding one would mean that
  // Link keeps too much.
  for (const char* dropped : {"fnv1a_64", "pb_encode_message", "taskWaker", "pb_length"}) {
    EXPECT_EQ(s.Text().find(dropped), std::string::npos) << dropped;
  }
  proto::Task task;
  task.set_messageid("m1");
  task.set_userid("u1");
  // Running the linked text shows that no dropped definition was needed and that the kept ones are
  // in a usable order.
  redis::Cmd c = s.Run(Background(), *client, {}, {*proto::Marshal(task)});
  ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
  ASSERT_EQ(c.Value().elements.size(), 2u);
  EXPECT_EQ(c.Value().elements[0].str, "m1");
  EXPECT_EQ(c.Value().elements[1].str, "u1");
}

// The Task reader and the waker writer give what the generic reader and writer give, errors
// included: every field, numbers past one varint byte and past 2^32, long texts, bad input.
TEST(ScriptTest, TaskCodecAgreesWithTheGenericReaderAndWriter) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  // The last two arguments are the user and key for the waker check; each one before them is an
  // encoded task given to both readers. "same" means equal values in all listed fields, and
  // "error" means that both failed with equal messages once the leading script position is
  // stripped. Any other text describes the difference.
  Script s = Script::Link(
      "", {kProtobufReader, kProtobufWriter, kTaskSchema, kTaskReader, kTaskWaker}, {R"lua(
local names = {"messageId", "userId", "notBefore", "retries", "waiterId", "eventId",
  "flowControlKey", "parallelism", "rate", "period", "globalParallelism", "scheduleId"}
local function both(f)
  local ok1, a = pcall(f, decodeTask)
  local ok2, b = pcall(f, function(x) return protobufDecode(x, "Task", taskSchema) end)
  if ok1 ~= ok2 then return "one failed: " .. tostring(a) .. " / " .. tostring(b) end
  if not ok1 then
    if string.gsub(a, "^.-: ", "") ~= string.gsub(b, "^.-: ", "") then return a .. " / " .. b end
    return "error"
  end
  for _, n in ipairs(names) do
    if a[n] ~= b[n] then return n .. ": " .. tostring(a[n]) .. " / " .. tostring(b[n]) end
  end
  return "same"
end
local out = {}
for i = 1, #ARGV - 2 do
  out[i] = both(function(dec) return dec(ARGV[i]) end)
end
local u, k = ARGV[#ARGV - 1], ARGV[#ARGV]
out[#out + 1] = taskWaker(u, k) == protobufEncode({userId = u, flowControlKey = k}, "Task",
  taskSchema) and "same" or "waker differs"
return out)lua"});
  // The message id is 304 bytes long, so its length needs two varint bytes, and notBefore is past
  // 2^32, beyond what 32-bit arithmetic could hold.
  proto::Task full;
  full.set_messageid("msg_" + std::string(300, 'm'));
  full.set_userid("user");
  full.set_notbefore(1766160000123);
  full.set_retries(300);
  full.set_waiterid("w");
  full.set_eventid("e");
  full.set_flowcontrolkey("key");
  full.set_parallelism(7);
  full.set_rate(100000);
  full.set_period(60);
  full.set_globalparallelism(1000);
  full.set_scheduleid("s");
  proto::Task small;
  small.set_messageid("m");
  // Varints of two bytes with an empty high group, and the ten bytes of a negative number.
  proto::Task edges;
  edges.set_notbefore(128);
  // The groups of this value add up past 2^53, where doubles round, so the two readers agree only
  // if they sum in the same order.
  edges.set_retries(-1);
  // 16384 is 128 * 128, stored as 0x80 0x80 0x01: two empty groups before the one that counts.
  edges.set_parallelism(16384);
  // The order must match the list of expected results. The text that is too long claims 5 bytes
  // and has 2; its literal is split because "ab" would otherwise be read as more digits of the hex
  // escape.
  const std::vector<std::string> cases = {*proto::Marshal(full),
                                          *proto::Marshal(small),
                                          "",
                                          std::string("\x68\x01", 2),  // unknown field 13
                                          std::string("\x0a\x05"
                                                      "ab",
                                                      4),                  // text too long
                                          std::string("\x18\xff", 2),      // varint cut short
                                          std::string("\x0d\x01\x02", 3),  // fixed32 cut short
                                          std::string("\x0b", 1),          // wire type 3
                                          std::string("\x0a", 1),          // length cut short
                                          *proto::Marshal(edges),
                                          std::string("\x18\x80\x80", 3)};  // cut in its 3rd byte
  // One entry longer than cases: the last is the waker result. Empty input counts as "same"
  // because both readers return an empty table for it.
  const std::vector<std::string> want = {"same",  "same",  "same",  "error", "error", "error",
                                         "error", "error", "error", "same",  "error", "same"};
  std::vector<std::string> args = cases;
  args.push_back(std::string(200, 'u'));  // a length of two varint bytes
  args.push_back("$");
  redis::Cmd c = s.Run(Background(), *client, {}, args);
  ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
  // Stops the test on a wrong count, so that the loop below cannot index past the reply.
  ASSERT_EQ(c.Value().elements.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.Value().elements[i].str, want[i]) << "case " << i;
  }
}

}  // namespace
}  // namespace zolvex::lua
