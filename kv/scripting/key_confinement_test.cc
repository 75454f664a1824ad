// Which script texts are read as touching only their declared keys.
#include "kv/scripting/key_confinement.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::scripting {
namespace {

TEST(ScriptKeyConfinement, StraightCallsOnDeclaredKeysOnly) {
  struct Case {
    const char* code;
    bool confined;
  };
  const Case cases[] = {
      // Accepted: calls on KEYS elements, kept in locals, returned, with any value arguments.
      {"redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])", true},
      {"local v = redis.call(\"get\", KEYS[1]);\nredis.pcall('SET', KEYS[2], v, 'PX', 100)\n"
       "return v",
       true},
      {"-- a comment\nredis.call('HSET', KEYS[1], ARGV[1], KEYS[2]) return ARGV[2]", true},
      {"redis.call('DEL', KEYS[1]) return 1", true},
      {"", true},
      {"return", true},
      // A key that does not come from KEYS.
      {"return redis.call('GET', ARGV[1])", false},
      {"return redis.call('GET', 'fixed')", false},
      {"local k = redis.call('GET', KEYS[1]) return redis.call('GET', k)", false},
      {"return redis.call('GET', KEYS[1] .. ':x')", false},
      {"return redis.call('GET', KEYS[i])", false},
      // Commands with more keys than the first, or none, or a dynamic name.
      {"return redis.call('DEL', KEYS[1], KEYS[2])", false},
      {"return redis.call('EXISTS', KEYS[1], 'other')", false},
      {"return redis.call('RENAME', KEYS[1], KEYS[2])", false},
      {"return redis.call('MSET', KEYS[1], 'a', 'b', 'c')", false},
      {"return redis.call('SORT', KEYS[1], 'BY', 'w_*')", false},
      {"return redis.call('DBSIZE')", false},
      {"return redis.call('SCAN', '0')", false},
      {"return redis.call(ARGV[1], KEYS[1])", false},
      {"return redis.call('FLUSHALL', KEYS[1])", false},
      // Anything beyond straight calls.
      {"for i = 1, 2 do redis.call('INCR', KEYS[1]) end", false},
      {"if redis.call('GET', KEYS[1]) then return 1 end", false},
      {"local call = redis.call return call('GET', 'x')", false},
      {"local redis = {} return redis.call('GET', KEYS[1])", false},
      {"x = redis.call('GET', KEYS[1])", false},
      {"return tonumber(redis.call('GET', KEYS[1]))", false},
      {"--[[ long ]] return redis.call('GET', KEYS[1])", false},
      {"return redis.call('GET', KEYS[1]) redis.call('DEL', KEYS[1])", false},
      {"return redis.call('GET', 'a\\'b')", false},
      {"return redis.call('GET', KEYS[1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfinedToDeclaredKeys(c.code), c.confined) << c.code;
  }
}

}  // namespace
}  // namespace kv::scripting
