// Parse speed on a typical EVAL-sized script and on a large generated program.
#include <string>

#include "benchmark/benchmark.h"
#include "lua/parse/parse.h"

namespace {

constexpr const char* kScript = R"(
local key = KEYS[1]
local limit = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local now = redis.call('TIME')
local t = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', key, 0, t - window)
local count = redis.call('ZCARD', key)
if count < limit then
  redis.call('ZADD', key, t, t .. '-' .. math.random(1, 1000000))
  redis.call('PEXPIRE', key, window)
  return {1, limit - count - 1}
else
  local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
  local reset = tonumber(oldest[2]) + window - t
  return {0, reset}
end
)";

// Builds 2000 functions of eight lines each, 16000 lines in all, mixing tables, loops, goto, calls
// and operators. The input suits parsing alone: Lua 5.1 allows 200 local variables per function,
// and this chunk declares 2000 at its top level.
std::string Large() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += "local function f" + std::to_string(i) +
         "(a, b, ...)\n"
         "  local t = {x = a, y = b, [1] = 'one', 2, 3; 4}\n"
         "  for i = 1, #t do t[i] = t[i] * 2 + (a or 0) ^ 2 end\n"
         "  for k, v in pairs(t) do if k == 'x' then break elseif v then goto done end end\n"
         "  ::done::\n"
         "  while a < b do a = a + 1; b = b - 1 end\n"
         "  return string.format('%d %s', a, tostring(b)) .. \"\\n\" .. t.x:upper()\n"
         "end\n";
  }
  return s;
}

void BM_ParseScript(benchmark::State& state) {
  std::string src = kScript;
  for (auto _ : state) {
    // The result dies at the end of each pass, so the time measured includes freeing the tree.
    auto r = lua::parse::Parse(src, "@user_script");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_ParseScript);

void BM_ParseLarge(benchmark::State& state) {
  std::string src = Large();
  for (auto _ : state) {
    auto r = lua::parse::Parse(src, "@large");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_ParseLarge);

}  // namespace

BENCHMARK_MAIN();
