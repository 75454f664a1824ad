#include "service/util/lua/schedule_scripts.h"

#include "service/util/lua/pieces.h"

namespace zolvex::lua {
namespace {

constexpr std::string_view kFlag = "#!lua flags=allow-key-locking";

constexpr std::string_view kPutScheduleBody = R"lua(local isNew = command("GET", KEYS[1]) == false
if isNew then
  local count = tonumber(command("GET", KEYS[2]) or "0") or 0
  if count >= tonumber(ARGV[1]) then return -1 end
end
command("SET", KEYS[1], ARGV[2])
if isNew then command("INCR", KEYS[2]) end
command("ZADD", KEYS[3], ARGV[3], ARGV[4])
command("SET", KEYS[4], ARGV[3])
if isNew then return 0 end
return 1)lua";

// The count goes down only for a schedule the put script counted, so deleting twice, or a
// schedule that never existed, leaves it alone.
constexpr std::string_view kDeleteScheduleBody = R"lua(local existed = command("DEL", KEYS[1]) == 1
for i = 4, #KEYS do command("DEL", KEYS[i]) end
if not existed then return 0 end
command("SET", KEYS[2], "true", "PX", string.format("%.0f", 365 * 24 * 60 * 60 * 1000))
local left = command("DECR", KEYS[3])
if left < 0 then command("DEL", KEYS[3]) end
return left)lua";

// Message states live until shortly after the next run: long enough for the deliveries of this
// run to be read, not so long that they pile up.
constexpr std::string_view kStateExpiry = R"lua(local function stateExpiry(next)
  local expiration = 30 * 24 * 60 * 60 * 1000
  if next ~= 0 then
    local t = redis.call("TIME")
    local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
    expiration = math.max(next - now + 60000, 60000)
  end
  return string.format("%.0f", expiration)
end)lua";

// NX keeps a final state that a fast delivery wrote before the run was recorded.
constexpr std::string_view kSetLastScheduleStatesBody = R"lua(local next = tonumber(ARGV[1]) or 0
local last = tonumber(ARGV[4]) or 0
if command("EXISTS", KEYS[1]) == 0 then return 0 end
command("SET", KEYS[2], string.format("%.0f", next))
command("SET", KEYS[3], ARGV[2])
command("SET", KEYS[4], ARGV[3])
if last ~= 0 then command("SET", KEYS[5], string.format("%.0f", last)) end
local expiration = stateExpiry(next)
for i = 6, #KEYS do
  command("SET", KEYS[i], ARGV[i - 1], "NX", "PX", expiration)
end
return 1)lua";

constexpr std::string_view kSetSchedulePausedBody =
    R"lua(if command("EXISTS", KEYS[1]) == 0 then return 0 end
if ARGV[1] == "true" then
  command("SET", KEYS[2], "true")
else
  command("DEL", KEYS[2])
end
return 1)lua";

constexpr std::string_view kUpdateScheduleStateBody =
    R"lua(if command("EXISTS", KEYS[1]) == 0 then return 0 end
local next = tonumber(command("GET", KEYS[3]) or "0") or 0
command("SET", KEYS[2], ARGV[1], "PX", stateExpiry(next))
return 1)lua";

}  // namespace

const Script& PutScheduleScript() {
  static const Script s = Script::Join({kFlag, kCommandWrapper, kPutScheduleBody});
  return s;
}

const Script& DeleteScheduleScript() {
  static const Script s = Script::Join({kFlag, kCommandWrapper, kDeleteScheduleBody});
  return s;
}

const Script& SetLastScheduleStatesScript() {
  static const Script s =
      Script::Join({kFlag, kCommandWrapper, kStateExpiry, kSetLastScheduleStatesBody});
  return s;
}

const Script& SetSchedulePausedScript() {
  static const Script s = Script::Join({kFlag, kCommandWrapper, kSetSchedulePausedBody});
  return s;
}

const Script& UpdateScheduleStateScript() {
  static const Script s =
      Script::Join({kFlag, kCommandWrapper, kStateExpiry, kUpdateScheduleStateBody});
  return s;
}

}  // namespace zolvex::lua
