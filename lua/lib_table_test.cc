// table.sort: lists of every shape come out ordered and as a permutation of what went in, the
// comparator only ever sees the list's own values, and comparators that answer inconsistently
// or fail leave a well-formed table behind.
#include <gtest/gtest.h>

#include <string>

#include "lua/state.h"

namespace lua {
namespace {

// Runs a chunk in a fresh state; its first result as text, or "ERR:" and the error text.
std::string RunChunk(const std::string& code) {
  auto L = LState::NewState();
  ApiError err;
  auto fn = L->Load(code, "t", &err);
  if (!fn.ok()) return "ERR:" + err.object.String();
  L->Push(LValue::Object(*fn));
  if (auto e = L->PCall(0, 1, nullptr)) return "ERR:" + e->object.String();
  return L->Get(-1).String();
}

// Items are records {a, b} ordered by a, then by b. The builder fills `t`; the check then sorts
// with a comparator that refuses nil, and verifies order, length and that every item is there
// exactly once. The result is the number of items sorted.
constexpr const char* kPrelude = R"(
local function item(a, b) return {a = a, b = b} end
local function less(x, y) if x.a ~= y.a then return x.a < y.a end return x.b < y.b end
local t = {}
)";
constexpr const char* kCheck = R"(
local n, seen = #t, {}
for i = 1, n do seen[t[i]] = true end
table.sort(t, function(x, y)
  if type(x) ~= 'table' or type(y) ~= 'table' then error('comparator saw ' .. type(x)) end
  return less(x, y)
end)
assert(#t == n and t[n + 1] == nil, 'length changed')
for i = 1, n do assert(seen[t[i]], 'slot ' .. i .. ' lost or repeated') seen[t[i]] = nil end
for i = 2, n do assert(not less(t[i], t[i - 1]), 'out of order at ' .. i) end
return n
)";

TEST(LuaTableSort, TwoKeyComparatorOrdersEveryShape) {
  struct {
    const char* name;
    const char* build;
    const char* want;
  } cases[] = {
      {"sorted with an unsorted tail",
       "for i = 1, 500 do t[i] = item(math.floor(i / 7), i) end "
       "for i = 1, 84 do t[#t + 1] = item((i * 37) % 90, i) end",
       "584"},
      // Popping with t[#t] = nil leaves nil slots past the length; appending refills only some.
      {"tail appended after pops",
       "for i = 1, 600 do t[i] = item(math.floor(i / 7), i) end "
       "for i = 1, 100 do t[#t] = nil end "
       "for i = 1, 84 do t[#t + 1] = item((i * 37) % 90, i) end",
       "584"},
      {"constructor ending in nil", "t = {item(2, 1), item(1, 1), nil}", "2"},
      {"reversed", "for i = 1, 1000 do t[i] = item(-i, 0) end", "1000"},
      {"many equal keys", "for i = 1, 700 do t[i] = item(i % 3, i % 2) end", "700"},
      {"all equal", "for i = 1, 300 do t[i] = item(1, 1) end", "300"},
      {"empty", "", "0"},
      {"one", "t[1] = item(1, 1)", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunChunk(std::string(kPrelude) + c.build + kCheck), c.want) << c.name;
  }
  // Sizes around the merge widths, each a scrambled permutation.
  for (int n : {2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 511, 512, 513}) {
    std::string build = "for i = 1, " + std::to_string(n) + " do t[i] = item((i * 7919) % " +
                        std::to_string(n) + ", i % 5) end";
    EXPECT_EQ(RunChunk(std::string(kPrelude) + build + kCheck), std::to_string(n)) << "size " << n;
  }
}

TEST(LuaTableSort, DefaultOrderAndErrors) {
  struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"local t = {3, 1, 2, nil} table.sort(t) return table.concat(t, ',') .. #t", "1,2,33"},
      {"local t = {'b', 'c', 'a'} table.sort(t) return table.concat(t, ',')", "a,b,c"},
      // A hole below the length is part of the list.
      {"return select(2, pcall(table.sort, {3, nil, 1}))", "attempt to compare nil with number"},
      {"return select(2, pcall(table.sort, {3, 'a'}))", "attempt to compare string with number"},
      {"return select(2, pcall(function() table.sort({3, 1}, nil) end))",
       "bad argument #2 to sort (function expected, got nil)"},
  };
  for (const auto& c : cases) {
    std::string got = RunChunk(c.code);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.code << " gave " << got;
  }
}

// Comparators that break the ordering rules still give a permutation of the list: no slot is
// lost, repeated or read past the end, and the comparator sees only the list's items.
TEST(LuaTableSort, InconsistentComparatorsKeepTheListWhole) {
  constexpr const char* kSetup = R"(
local t, seen = {}, {}
for i = 1, 300 do t[i] = {v = i % 4} seen[t[i]] = true end
local calls = 0
local function cmp(a, b)
  if seen[a] == nil or seen[b] == nil then error('comparator saw ' .. tostring(a)) end
  calls = calls + 1
)";
  constexpr const char* kCheck = R"(
end
table.sort(t, cmp)
assert(#t >= 299, 'length ' .. #t)
for i = 1, #t do
  assert(seen[t[i]] ~= nil, 'slot ' .. i .. ' holds ' .. tostring(t[i]))
  assert(seen[t[i]] ~= 'used', 'slot ' .. i .. ' repeated')
  if seen[t[i]] == true then seen[t[i]] = 'used' end
end
return 'ok'
)";
  const char* bodies[] = {
      "return true",
      "return false",
      "return a.v <= b.v",
      "return math.random() < 0.5",
      "return calls % 2 == 0",
      "return a.v > b.v or calls % 7 == 0",
      // Changing the list while it is being sorted.
      "if calls == 1 then table.remove(t) end return a.v < b.v",
      "if calls < 5 then local x = {v = 9} seen[x] = 'extra' t[#t + 1] = x end return a.v < b.v",
  };
  for (const char* body : bodies) {
    EXPECT_EQ(RunChunk(std::string(kSetup) + body + kCheck), "ok") << body;
  }
}

TEST(LuaTableSort, FailingComparatorLeavesTheTableUnchanged) {
  EXPECT_EQ(RunChunk("local t = {} for i = 1, 50 do t[i] = 51 - i end "
                     "local calls = 0 "
                     "local ok, e = pcall(table.sort, t, function(a, b) calls = calls + 1 "
                     "  if calls == 100 then error('stop', 0) end return a < b end) "
                     "for i = 1, 50 do if t[i] ~= 51 - i then return 'moved at ' .. i end end "
                     "return tostring(ok) .. ' ' .. e"),
            "false stop");
  // A comparator may yield; the sort goes on when the coroutine is resumed.
  EXPECT_EQ(RunChunk("local t = {5, 3, 1, 4, 2} "
                     "local co = coroutine.create(function() "
                     "  table.sort(t, function(a, b) coroutine.yield() return a < b end) end) "
                     "while coroutine.status(co) ~= 'dead' do assert(coroutine.resume(co)) end "
                     "return table.concat(t, ',')"),
            "1,2,3,4,5");
}

}  // namespace
}  // namespace lua
