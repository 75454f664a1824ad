#include "service/util/lua/message_scripts.h"

#include <string>

#include "service/util/lua/pieces.h"

namespace zolvex::lua {

namespace {

constexpr std::string_view kRetryNowHeader = "#!lua flags=allow-key-locking";

// A member that is gone was taken by a worker or replaced already: adding the copy then would
// deliver the message twice. The copy goes to KEYS[2] when given (the partition's ready set, for
// a task found in one of its overflow sets).
constexpr std::string_view kRetryNowBody = R"lua(if command("ZREM", KEYS[1], ARGV[1]) == 1 then
  command("ZADD", KEYS[2] or KEYS[1], 0, ARGV[2])
  return true
end
return false)lua";

}  // namespace

const Script& RetryNowScript() {
  static const Script s = Script::Join({kRetryNowHeader, kCommandWrapper, kRetryNowBody});
  return s;
}

}  // namespace zolvex::lua
