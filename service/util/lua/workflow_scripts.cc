#include "service/util/lua/workflow_scripts.h"

#include "service/util/lua/pieces.h"

namespace zolvex::lua {
namespace {

constexpr std::string_view kTryNotifyWorkflowRunBody =
    R"lua(if command("GET", KEYS[5]) ~= ARGV[8] then
  return -1
end
if command("LLEN", KEYS[4]) ~= tonumber(ARGV[7]) - 1 then
  return -1
end
if command("HDEL", KEYS[1], ARGV[1]) == 0 then
  return -1
end
command("RPUSH", KEYS[4], ARGV[5])
command("SET", KEYS[5], ARGV[6])
command("SET", KEYS[3], ARGV[4])
command("ZADD", KEYS[2], ARGV[3], ARGV[2])
return 1)lua";

// A waiting notification must be consumed rather than waited for, so its presence refuses the
// registration.
constexpr std::string_view kTryAddWaiterBody = R"lua(if command("EXISTS", KEYS[4]) == 0 then
  return -1
end
if command("GET", KEYS[5]) ~= ARGV[8] then
  return -1
end
if command("LLEN", KEYS[4]) ~= tonumber(ARGV[6]) - 1 then
  return -1
end
if command("LLEN", KEYS[3]) ~= 0 then
  return -1
end
command("RPUSH", KEYS[4], ARGV[5])
command("SET", KEYS[5], ARGV[7])
command("HSET", KEYS[1], ARGV[1], ARGV[2])
command("ZADD", KEYS[2], ARGV[4], ARGV[3])
return 1)lua";

// Only the oldest notification may be consumed, and only by the caller that read it: a newer
// one at the head means another consumer took the expected one first. A notification kept without
// an id has no id field in its record at all, which reads back as nil: it matches the empty id.
constexpr std::string_view kTryConsumeNotificationBody =
    R"lua(if command("GET", KEYS[4]) ~= ARGV[8] then
  return -1
end
local head = command("LINDEX", KEYS[5], 0)
if not head then
  return -1
end
local n = protobufDecode(head, "Notification", notificationSchema)
if (n.notificationId or "") ~= ARGV[6] then
  return -1
end
if command("LLEN", KEYS[3]) ~= tonumber(ARGV[7]) - 1 then
  return -1
end
command("RPUSH", KEYS[3], ARGV[4])
command("SET", KEYS[4], ARGV[5])
command("SET", KEYS[2], ARGV[3])
command("ZADD", KEYS[1], ARGV[2], ARGV[1])
command("LPOP", KEYS[5])
return 1)lua";

}  // namespace

const Script& TryNotifyWorkflowRunScript() {
  static const Script s = Script::Join({kCommandWrapper, kTryNotifyWorkflowRunBody});
  return s;
}

const Script& TryAddWaiterScript() {
  static const Script s = Script::Join({kCommandWrapper, kTryAddWaiterBody});
  return s;
}

const Script& TryConsumeNotificationScript() {
  static const Script s = Script::Join({kBitOps, kProtobufReader, kTaskSchema, kNotificationSchema,
                                        kCommandWrapper, kTryConsumeNotificationBody});
  return s;
}

}  // namespace zolvex::lua
