#include "service/util/lua/waiter_scripts.h"

#include "service/util/lua/pieces.h"

namespace zolvex::lua {
namespace {

constexpr std::string_view kTryNotifyWaiterBody =
    R"lua(if command("HDEL", KEYS[1], ARGV[1]) == 0 then
  return 0
end
command("SET", KEYS[3], ARGV[4])
command("ZADD", KEYS[2], ARGV[3], ARGV[2])
return 1)lua";

// A stored notification and a waiting waiter of the same run exclude each other: the waiter is
// served by notifying it, never by a notification left for a later wait.
constexpr std::string_view kTryAddNotificationBody = R"lua(local all = command("HGETALL", KEYS[1])
local waiting = 0
for i = 2, #all, 2 do
  local w = protobufDecode(all[i], "Waiter", waiterSchema)
  if w.workflowRunId == ARGV[2] then waiting = waiting + 1 end
end
if waiting ~= 0 then return -1 end
command("RPUSH", KEYS[2], ARGV[1])
return 1)lua";

}  // namespace

const Script& TryNotifyWaiterScript() {
  static const Script s = Script::Join({kCommandWrapper, kTryNotifyWaiterBody});
  return s;
}

const Script& TryAddNotificationScript() {
  static const Script s =
      Script::Join({kBitOps, kProtobufReader, kWaiterSchema, kNotificationSchema, kCommandWrapper,
                    kTryAddNotificationBody});
  return s;
}

}  // namespace zolvex::lua
