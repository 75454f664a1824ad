// The interpreter's benchmarks: each program runs once per iteration in a fresh state with
// the standard libraries (the same programs as the .lua files of this directory, which
// tools/luarun runs as well).
#include <benchmark/benchmark.h>

#include <string>

#include "lua/state.h"

namespace {

// Each Lua program is source text run by one shared driver, which times creating a state, loading
// the source and running it as a single iteration. The programs end in an assert on their own
// result, so a wrong answer comes back from DoString as an error. The pooled benchmark works the
// other way round: its state and its loaded chunk are made once outside the loop, and only the
// call is timed.
const char* const kFib = R"(
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
assert(fib(32) == 2178309))";

// The sum is 100000000 * 100000001 / 2 = 5000000050000000, below 2^53, so it stays exact even when
// numbers are doubles.
const char* const kLoop = R"(
local s = 0
for i = 1, 100000000 do s = s + i end
assert(s == 5000000050000000))";

// The first half fills and reads consecutive integer keys. The second builds a string key each
// time, but i % 1000 gives just 1000 distinct ones, so later writes overwrite.
const char* const kTables = R"(
local t = {}
for i = 1, 1000000 do t[i] = i end
local s = 0
for i = 1, 1000000 do s = s + t[i] end
local h = {}
for i = 1, 1000000 do h["k" .. (i % 1000)] = i end
local c = 0
for i = 1, 1000000 do c = c + (h["k" .. (i % 1000)] or 0) end
assert(s == 500000500000))";

// For i = 1, c is "1:abc: 0.33-1"; gsub swaps digits for "x" one for one, so g keeps its 13
// characters.
const char* const kStrings = R"(
local n = 0
for i = 1, 100000 do
  local s = string.format("%d:%s:%5.2f", i, "abc", i / 3)
  local c = s .. "-" .. i
  local g = string.gsub(c, "%d", "x")
  n = n + #g
end
assert(n > 0))";

const char* const kCalls = R"(
local Point = {}
Point.__index = Point
function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end
function Point:add(d) self.x = self.x + d return self end
local p = Point.new(0, 0)
for i = 1, 5000000 do p:add(1) end
local function make(k) return function(v) return v + k end end
local f = make(1)
local s = 0
for i = 1, 5000000 do s = f(s) end
assert(p.x == 5000000 and s == 5000000))";

void RunProgram(benchmark::State& state, const char* source) {
  for (auto _ : state) {
    auto L = lua::LState::NewState();
    auto err = L->DoString(source);
    if (err) state.SkipWithError(err->Error().c_str());
  }
}

BENCHMARK_CAPTURE(RunProgram, fib32, kFib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RunProgram, loop1e8, kLoop)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(RunProgram, tables1e6, kTables)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(RunProgram, strings1e5, kStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RunProgram, calls5e6x2, kCalls)->Unit(benchmark::kMillisecond)->Iterations(2);

// A pooled state running small chunks: the per-run cost the scripting layer pays.
void BM_PooledSmallChunks(benchmark::State& state) {
  auto L = lua::LState::NewState();
  auto fn = L->LoadString("local t = {a = 1, b = 2} return t.a + t.b");
  if (!fn.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  // The global keeps the function reachable from the state between iterations, since a call takes
  // its function off the stack.
  L->SetGlobal("chunk", lua::LValue::Object(*fn));
  for (auto _ : state) {
    L->Push(L->GetGlobal("chunk"));
    auto err = L->PCall(0, 0, nullptr);
    if (err) state.SkipWithError(err->Error().c_str());
  }
}
BENCHMARK(BM_PooledSmallChunks);

}  // namespace

BENCHMARK_MAIN();
