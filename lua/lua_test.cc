#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lua/channel.h"
#include "lua/number.h"
#include "lua/opcodes.h"
#include "lua/state.h"
#include "lua/vmops.h"

namespace lua {
namespace {

// Runs a chunk in a fresh state; returns its results joined by "," (tostring texts), or
// "ERR:" and the error text.
std::string Eval(LState* L, const std::string& code) {
  int top = L->GetTop();
  ApiError err;
  auto fn = L->Load(code, "t", &err);
  if (!fn.ok()) return "ERR:" + err.object.String();
  L->Push(LValue::Object(*fn));
  auto e = L->PCall(0, kAllResults, nullptr);
  if (e) return "ERR:" + e->object.String();
  std::string out;
  for (int i = top + 1; i <= L->GetTop(); i++) {
    if (i > top + 1) out += ",";
    out += L->Get(i).String();
  }
  L->SetTop(top);
  return out;
}

std::string Eval(const std::string& code) {
  auto L = LState::NewState();
  return Eval(L.get(), code);
}

TEST(LuaNumberText, Rule) {
  struct {
    double x;
    const char* text;
  } cases[] = {{3, "3"},
               {-0.0, "0"},
               {0.1, "0.1"},
               {1.0 / 3, "0.3333333333333333"},
               {123456.5, "123456.5"},
               {1234567.5, "1.2345675e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {1e15, "1000000000000000"},
               {1e300, "1e+300"},
               {9223372036854775808.0, "9.223372036854776e+18"},
               {-9223372036854775808.0, "-9223372036854775808"},
               {std::nan(""), "NaN"},
               {1.0 / 0.0, "+Inf"},
               {-1.0 / 0.0, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(NumberToString(c.x), c.text) << c.text;
}

TEST(LuaParseNumber, Forms) {
  struct {
    const char* text;
    double want;
  } ok[] = {{"42", 42},      {" 42\t", 42}, {"-17", -17},
            {"0x1F", 31},    {"0X1f", 31},  {"010", 8},
            {"08", 8},       {"0b101", 5},  {"0o17", 15},
            {"1_000", 1000}, {"1e3", 1000}, {".5", 0.5},
            {"5.", 5},       {"0x1p4", 16}, {"9223372036854775808", 9223372036854775808.0}};
  for (const auto& c : ok) {
    auto v = ParseNumber(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  EXPECT_TRUE(std::isinf(*ParseNumber("inf")));
  EXPECT_TRUE(std::isnan(*ParseNumber("NaN")));
  for (const char* bad : {"1e400", "0x", "", "1__0", "12abc", "1\r", "-nan"}) {
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
  }
}

// The modulo's integer shortcut agrees with the floored fmod everywhere, signed zeros
// included.
TEST(LuaNumber, ModuloMatchesFlooredFmod) {
  auto reference = [](double a, double b) {
    double r = std::fmod(a, b);
    if ((b > 0 && r < 0) || (b < 0 && r > 0)) r += b;
    return r;
  };
  const double values[] = {0.0,     -0.0,   1,     -1,       3,         -3,    7,
                           -7,      1000,   0.5,   -2.5,     1e15,      -1e15, 0x1p53,
                           -0x1p53, 0x1p60, 1e300, INFINITY, -INFINITY, NAN};
  for (double a : values) {
    for (double b : values) {
      double want = reference(a, b), got = LuaModulo(a, b);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << a << " % " << b;
      } else {
        EXPECT_EQ(got, want) << a << " % " << b;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << a << " % " << b;
      }
    }
  }
}

TEST(LuaOpcodes, EncodingAndListing) {
  uint32_t w = ABC(OP_MOVE, 1, 2, 0);
  EXPECT_EQ(w, (1u << 18) + 2);
  EXPECT_EQ(opToString(w), "MOVE      |  1, 2, 0; R(1) := R(2)");
  EXPECT_EQ(ArgSBx(ABx(OP_JMP, 0, 131071)), 0);
  EXPECT_EQ(ArgSBx(ABx(OP_JMP, 0, 0)), -131071);
  EXPECT_EQ(ArgSBx(ABx(OP_JMP, 0, 262143)), 131072);
  EXPECT_NE(opToString(ABC(OP_MOD, 0, 1, 2)).find("RK(1) % RK(2)"), std::string::npos);
  EXPECT_EQ(opToString(42u << 26), "");
}

TEST(LuaTable, PartsLengthAndOrder) {
  auto L = LState::NewState();
  LTable* t = L->newLTable(0, 0);
  EXPECT_EQ(L->GetAllocatedBytes() >= 112, true);
  L->ResetMemoryUsage();
  t->RawSetInt(1000, LValue(1.0));
  EXPECT_EQ(L->GetAllocatedBytes(), 512 + 16 * (1024 - 32));
  EXPECT_EQ(t->Len(), 1000);
  LTable* u = L->newLTable(0, 0);
  L->ResetMemoryUsage();
  u->RawSetString(L->NewString("x"), kNil);
  EXPECT_EQ(L->GetAllocatedBytes(), 1536 + 768);
  // {nil, nil, 3}: length 3; after t[3] = nil, 0.
  EXPECT_EQ(Eval("local t = {nil, nil, 3} local a = #t t[3] = nil return a, #t"), "3,0");
  // Insertion order, a removed key keeps its place.
  EXPECT_EQ(Eval("local t = {} t.a = 1 t.b = 2 t.a = nil t.a = 3 local s = '' "
                 "for k in pairs(t) do s = s .. k end return s"),
            "ab");
  EXPECT_EQ(
      Eval("local s = '' for k, v in pairs({10, 20, x = 1}) do s = s .. k .. '=' .. v .. ' ' end "
           "return s"),
      "1=10 2=20 x=1 ");
  EXPECT_EQ(Eval("local t = {} t[2^26] = 1 t[0] = 2 t[-1] = 3 t[1.5] = 4 return #t, t[0], "
                 "rawget(t, 2^26)"),
            "0,2,1");
  EXPECT_EQ(Eval("local t = {1, nil, nil} table.insert(t, 'x') return t[2], #t"), "x,2");
  EXPECT_EQ(Eval("local t = {1, 2} table.insert(t, 5, 'v') return t[5], t[3], #t"), "v,nil,5");
  EXPECT_EQ(Eval("local t = {1, 2, 3} return table.remove(t, 0), table.remove(t, 5), #t"),
            "3,nil,2");
}

TEST(LuaVm, Semantics) {
  struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"return 7 % 3, -7 % 3, 7 % -3, -7 % -3, 5.5 % 2", "1,2,-2,-1,1.5"},
      {"return '10' + 1, -'2', 1 .. 2", "11,-2,12"},
      {"return 1 == '1', 'Z' < 'a', 'a' < 'ab', '' < 'a', 0/0 == 0/0, -0 == 0",
       "false,true,true,true,false,true"},
      {"return pcall(function() return 1 < '2' end)",
       "false,t:1: attempt to compare number with string"},
      {"return pcall(function() return {} + 1 end)",
       "false,t:1: cannot perform add operation between table and number"},
      {"return pcall(function() return 'a' .. {} end)",
       "false,t:1: cannot perform concat operation between string and table"},
      {"local s = '' for i = 0, 1, 0.5 do s = s .. i .. ' ' end for i = 3, 1 do s = s .. 'x' end "
       "return s",
       "0 0.5 1 "},
      {"return pcall(function() for i = 1, '3' do end end)",
       "false,t:1: for statement limit must be a number"},
      {"local fs = {} for i = 1, 3 do fs[i] = function() return i end end return fs[1](), fs[2](), "
       "fs[3]()",
       "1,2,3"},
      {"local a, b = 1, 2 a, b = b, a return a, b", "2,1"},
      {"local function f(...) return select('#', ...), ... end return f(1, nil, 3)", "3,1,nil,3"},
      {"local function f(a, ...) return arg.n, arg[1], arg[2] end return f(1, 2, 3)", "2,2,3"},
      {"local t = setmetatable({}, {__index = function(t, k) return k .. '!' end}) return t.x",
       "x!"},
      {"local t = {} setmetatable(t, {__index = t}) return pcall(function() return t.missing end)",
       "false,t:1: too many recursions in gettable"},
      {"local mt = {__eq = function() return true end} local a = setmetatable({}, mt) "
       "local b = setmetatable({}, mt) return a == b, a ~= b",
       "true,false"},
      {"local mt = {__lt = function(a, b) return a.v < b.v end} "
       "local a = setmetatable({v = 1}, mt) local b = setmetatable({v = 2}, mt) return a < b, a <= "
       "b, b <= a",
       "true,true,false"},
      {"local t = setmetatable({}, {__call = function(self, x) return x * 2 end}) return t(21)",
       "42"},
      {"local t = setmetatable({}, {__len = function() return 7 end}) return #t", "7"},
      {"local t = setmetatable({}, {__concat = function(a, b) return 'cat' end}) return t .. 'x', "
       "'x' .. t",
       "cat,cat"},
      {"return pcall(function() local x = nil; x() end)",
       "false,t:1: attempt to call a non-function object"},
      {"local x = 1 local x = 2 return x", "2"},
      {"local function f() return f end return f() == f", "true"},
      {"local f = function() return f end return f() == f", "true"},
      {"for i = 1, 3 do if i == 2 then goto continue end ::continue:: end return 'ok'", "ok"},
      {"local i = 0 ::top:: i = i + 1 if i < 5 then goto top end return i", "5"},
      {"goto nowhere",
       "ERR:compile error near line(2) t: no visible label 'nowhere' for <goto> at line 1"},
      {"::a:: ::a::", "ERR:compile error near line(2) t: label 'a' already defined on line 1"},
      {"goto skip; local v = 1; ::skip:: print(v)",
       "ERR:compile error near line(2) t: <goto skip> at line 1 jumps into the scope of local 'v'"},
      {"do goto skip; local v = 1; ::skip:: end return 1", "1"},
      {"return function() return ... end",
       "ERR:compile error near line(1) t: cannot use '...' outside a vararg function"},
      {"local t = {} for i = 1, 120 do t[i] = i end return #t, t[51], t[120]", "120,51,120"},
      {"local function g() return 1, 2, 3 end local t = {g(), g()} return #t", "4"},
      {"local function g() return 1, 2, 3 end return (g())", "1"},
      {"local t = {1, x = (function() return 5, 6 end)()} return t.x, #t", "5,1"},
      {"local function f(n) if n == 0 then return 'done' end return f(n - 1) end return f(100000)",
       "done"},
      {"local a = {} local b = a or 1 local c = nil and 1 local d = false or nil return b == a, c, "
       "d",
       "true,nil,nil"},
      {"local x = 5 local y = x > 3 and 'big' or 'small' return y, not nil, not 0",
       "big,true,false"},
      {"return 2^10, 10 / 4, 3 * -2, #'hello'", "1024,2.5,-6,5"},
      {"local s = 0 local t = {a = 1, b = 2} for k, v in pairs(t) do s = s + v end "
       "for i, v in ipairs({4, 5}) do s = s + i * v end return s",
       "17"},
      {"return tostring(00123), tostring('010' + 0), tostring(tonumber('010'))", "83,8,10"},
      {"return tonumber('1e5'), tonumber('1.0e5'), tonumber('ff', 16), tonumber('0x10'), "
       "tonumber('z')",
       "nil,100000,255,16,nil"},
      {"return select(-1, 1, 2, 3), select(2, 'a', 'b')", "3,b"},
      {"return rawequal({}, {}), type(print), type(nil), type(coroutine.create(print))",
       "false,function,nil,thread"},
  };
  auto L = LState::NewState();
  for (const auto& c : cases) EXPECT_EQ(Eval(L.get(), c.code), c.want) << c.code;
}

TEST(LuaLibs, StringTableMathCoroutine) {
  struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"return string.format('%5.2f|%-5d|%05d|%x|%X|%o', 3.14159, 42, 42, 255, 255, 8)",
       " 3.14|42   |00042|ff|FF|10"},
      {"return string.format('%s %s', 1)", "1 %!s(MISSING)"},
      {"return string.format('%d', 3.9), string.format('%s', 1e20), string.format('%g', 0.1), "
       "string.format('%g', 1e6), string.format('%.3g', 1234.5)",
       "3,1e+20,0.1,1e+06,1.23e+03"},
      {"return string.format('%+d|% d|%#x|%#o|%.3d', 5, 5, 255, 8, 7)", "+5| 5|0xff|010|007"},
      // Integral values take a shorter road than other numbers: the same text either way.
      {"return string.format('%.0f|%.0f|%.0f|%.0f', 1766160000123, -0.0, -42, 2^53 + 2)",
       "1766160000123|-0|-42|9007199254740994"},
      {"return string.format('%.2f|%08.1f|%+.0f|% .0f|%#.0f|%-6.0f|%.0f|%.0f|%.1f', 7, -3, 5, 5, "
       "5, "
       "12, 2.5, 1e17, 1e18)",
       "7.00|-00003.0|+5| 5|5.|12    |2|100000000000000000|1000000000000000000.0"},
      {"return string.format('%f', 1/0), string.format('%5.1f', 0/0), string.format('%5s', true)",
       "+Inf,  NaN, true"},
      {"return string.format('%d%%', 50, 60), string.format('%d', 'abc'), string.format('%d', "
       "'12')",
       "50%%!(EXTRA int=60),abc,12"},
      {"return string.format('%q', 'a\\nb'), string.format('%c', 65), string.format('%d')",
       "\"a\\nb\",A,%!d(MISSING)"},
      {"return string.gsub('abc', '', '-')", "-a-b-c-,4"},
      {"return string.gsub('hello world', 'o', '0')", "hell0 w0rld,2"},
      {"return (string.gsub('abc', 'b', '%%')), string.gsub('abc', 'b', '%x')", "a%c,a%xc,1"},
      {"return pcall(string.gsub, 'abc', '(b)', '%2')", "false,t:1: invalid capture index"},
      {"return string.gsub('abc', '%w', '%0%0', 2)", "aabbc,2"},
      {"return string.gsub('$name', '%$(%w+)', {name = 'Ann'})", "Ann,1"},
      {"return string.gsub(12, 'x', 'y')", "12,0"},
      {"local a, b, c, d = string.find('hello', '(l)(l)') return a, b, c, d, string.find('abc', "
       "'()b')",
       "3,4,l,l,2,2,2"},
      {"local a, b = string.find('a.c', '.', 1, true) return a, b, string.find('abc', 'b', 10, "
       "true)",
       "2,2,nil"},
      {"local k, v = string.match('key=val', '(%w+)=(%w+)') return k, v, string.match('abc', '^b')",
       "key,val,nil"},
      {"local s = '' for w in string.gmatch('one two', '%a+') do s = s .. w .. ';' end return s",
       "one;two;"},
      {"return string.char(72, 105), string.char(321), string.byte('abc', 1, 10)", "Hi,A,97,98,99"},
      {"return string.rep('ab', 3), string.rep('ab', -1), string.sub('hello', 2, -2), "
       "string.sub('hello', -3), ('abc'):upper(), string.lower('ÀB')",
       "ababab,,ell,llo,ABC,àb"},
      {"local t = {3, 1, 2} table.sort(t) local u = {3, 1, 2} table.sort(u, function(a, b) return "
       "a > b end) "
       "return table.concat(t, ','), table.concat(u, ',')",
       "1,2,3,3,2,1"},
      {"return pcall(table.concat, {1, {}, 3})",
       "false,t:1: invalid value (table) at index 2 in table for concat"},
      {"return math.max(1, 5, 3), math.min(4, 2, 8), math.fmod(-7, 3), math.mod(-7, 3), "
       "math.floor(-3.5)",
       "5,2,-1,2,-4"},
      {"return math.huge, math.deg(math.pi), math.frexp(8)", "1.7976931348623157e+308,180,0.5,4"},
      {"return math.log10(10), math.log10(1000), math.floor(math.log10(1e15)), math.log10(0.01)",
       "1,3,15,-2"},
      {"local co = coroutine.create(function(a, b) local c = coroutine.yield(a + b) return c * 2 "
       "end) "
       "local r1 = {coroutine.resume(co, 1, 2)} local r2 = {coroutine.resume(co, 10)} "
       "local r3 = {coroutine.resume(co)} return r1[2], r2[2], coroutine.status(co), r3[1], r3[2]",
       "3,20,dead,false,can not resume a dead thread"},
      {"local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end) "
       "return gen(), gen(), gen()",
       "1,2,3"},
      {"local co = coroutine.create(function() pcall(function() coroutine.yield(1) end) return 2 "
       "end) "
       "local _, a = coroutine.resume(co) local _, b = coroutine.resume(co) return a, b",
       "1,2"},
      {"return pcall(coroutine.yield, 1)", "false,t:1: can not yield from outside of a coroutine"},
      {"return pcall(error, {code = 1})", "false,table: "},
  };
  auto L = LState::NewState();
  for (const auto& c : cases) {
    std::string got = Eval(L.get(), c.code);
    if (std::string(c.want).find("table: ") != std::string::npos) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.code;
    } else {
      EXPECT_EQ(got, c.want) << c.code;
    }
  }
}

TEST(LuaErrors, TracebackAndApiError) {
  auto L = LState::NewState();
  ApiError err;
  auto fn = L->Load("local function f()\n  error('boom')\nend\nf()\n", "chunk", &err);
  ASSERT_TRUE(fn.ok());
  L->Push(LValue::Object(*fn));
  auto e = L->PCall(0, kAllResults, nullptr);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ApiErrorType::kRun);
  EXPECT_EQ(e->object.String(), "chunk:2: boom");
  EXPECT_EQ(
      e->stack_trace,
      "stack traceback:\n\t[G]: in function 'error'\n\tchunk:2: in function 'f'\n\tchunk:4: in "
      "main chunk\n\t[G]: ?");
  EXPECT_EQ(e->Error(), e->object.String() + "\n" + e->stack_trace);
  // A handler's result replaces the error.
  auto h = L->LoadString("return 'handled'");
  ASSERT_TRUE(h.ok());
  auto f2 = L->LoadString("error('x')");
  L->Push(LValue::Object(*f2));
  auto e2 = L->PCall(0, 0, *h);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->type, ApiErrorType::kHandler);
  EXPECT_EQ(e2->object.String(), "handled");
  // Syntax errors.
  ApiError se;
  EXPECT_FALSE(L->Load("x = = 1", "c", &se).ok());
  EXPECT_EQ(se.type, ApiErrorType::kSyntax);
  EXPECT_NE(se.object.String().find("c line:1(column:5) near '='"), std::string::npos);
  // Deep recursion.
  EXPECT_EQ(Eval(L.get(), "local function f() return 1 + f() end return pcall(f)"),
            "false,t:1: stack overflow");
  // A host function's own failure.
  L->Push(
      LValue::Object(L->NewFunction(+[](LState*) -> int { throw std::runtime_error("boom"); })));
  auto he = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(he.has_value());
  EXPECT_EQ(he->type, ApiErrorType::kHost);
  EXPECT_EQ(he->object.String(), "boom");
}

// A frame that absorbed a long run of tail calls before an error: the traceback keeps its first
// and last lines (the bottom of the stack among them) and makes no line for the calls between.
TEST(LuaErrors, TracebackOfLongTailCallRun) {
  struct {
    int calls;
    const char* want;
  } cases[] = {
      {2,
       "stack traceback:\n\t[G]: in function 'error'\n\tt:1: in function <t:1>\n\t(tailcall): "
       "?\n\t(tailcall): ?\n\tt:1: in main chunk\n\t[G]: ?"},
      {3000000,
       "stack traceback:\n\t[G]: in function 'error'\n\tt:1: in function <t:1>\n\t(tailcall): "
       "?\n\t(tailcall): ?\n\t(tailcall): ?\n\t(tailcall): ?\n\t(tailcall): ?\n\t...\n\t("
       "tailcall): ?\n\t(tailcall): ?\n\t(tailcall): ?\n\t(tailcall): ?\n\t(tailcall): "
       "?\n\tt:1: in main chunk\n\t[G]: ?"},
  };
  for (const auto& c : cases) {
    auto L = LState::NewState();
    ApiError err;
    auto fn = L->Load("local function g(n) if n == 0 then error('x') end return g(n - 1) end g(" +
                          std::to_string(c.calls) + ")",
                      "t", &err);
    ASSERT_TRUE(fn.ok());
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    L->Push(LValue::Object(*fn));
    auto e = L->PCall(0, kAllResults, nullptr);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->object.String(), "t:1: x");
    EXPECT_EQ(e->stack_trace, c.want) << c.calls;
    // A line per tail call would take about a hundred megabytes here.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << c.calls;  // KiB
  }
}

TEST(LuaMemory, LimitAndCoroutinesShareTheAccount) {
  auto L = LState::NewState();
  L->ResetMemoryUsage();
  L->SetMemoryLimit(1000);
  try {
    L->TrackAlloc(1001);
    FAIL() << "no error";
  } catch (const LuaError& e) {
    EXPECT_NE(e.err.object.String().find(
                  "memory limit exceeded: 1001 bytes allocated, limit is 1000 bytes"),
              std::string::npos);
  }
  EXPECT_EQ(L->GetAllocatedBytes(), 1001);
  L->ResetMemoryUsage();
  L->SetMemoryLimit(10000);
  L->TrackAlloc(9900);
  auto t = L->TryCreateTable(3, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "memory limit exceeded: 10060 bytes allocated, limit is 10000 bytes");
  EXPECT_EQ(L->GetAllocatedBytes(), 9900);
  // Code inside a coroutine is charged to the state's account.
  L->ResetMemoryUsage();
  L->SetMemoryLimit(1 << 20);
  std::string r =
      Eval(L.get(),
           "local co = coroutine.create(function() local t = {} for i = 1, 1e7 do t[i] = "
           "{} end end) return coroutine.resume(co)");
  EXPECT_NE(r.find("memory limit exceeded"), std::string::npos) << r;
  L->SetMemoryLimit(0);
}

// What a pattern match holds (its match list, its backtrack stack, a gsub result being
// built) counts against the limit while it is held and is given back afterwards.
TEST(LuaMemory, PatternMatchesAreChargedWhileHeld) {
  auto L = LState::NewState();
  constexpr int64_t kLimit = 1 << 20;
  L->SetGlobal("big", L->Str(std::string(600000, 'a')));
  L->SetGlobal("small", L->Str(std::string(1000, 'a')));
  L->SetGlobal("wide", L->Str(std::string(10000, 'x')));
  L->SetGlobal("words", L->Str("one two three"));
  ASSERT_EQ(Eval(L.get(), "pair = {big, big}"), "");
  // Each chunk runs on a pooled state whose account is reset and limited before the run.
  auto run = [&](const std::string& code, int64_t* delta) {
    ApiError err;
    auto fn = L->Load(code, "t", &err);
    if (!fn.ok()) return "ERR:" + err.object.String();
    L->ResetMemoryUsage();
    L->SetMemoryLimit(kLimit);
    L->TrackAlloc(1000);  // what the run had charged before the match
    L->Push(LValue::Object(*fn));
    auto e = L->PCall(0, 1, nullptr);
    *delta = L->GetAllocatedBytes() - 1000;
    L->SetMemoryLimit(0);
    std::string out = e ? "ERR:" + e->object.String() : L->Get(-1).String();
    L->SetTop(0);
    return out;
  };
  const std::string limit_error =
      "ERR:t:1: memory limit exceeded: [0-9]+ bytes allocated, limit is " + std::to_string(kLimit) +
      " bytes";
  // want: the result, "LIMIT" for the limit error, "*" for any result; delta: what the run
  // leaves charged (-1: not checked).
  struct {
    const char* code;
    const char* want;
    int64_t delta;
  } cases[] = {
      // Match lists: 600001 empty matches, then 600000 one-byte matches.
      {"for w in string.gmatch(big, '') do end", "LIMIT", 0},
      {"return (string.gsub(big, '', '-'))", "LIMIT", 0},
      {"return (string.gsub(big, 'a', 'b'))", "LIMIT", 0},
      // A backtrack stack of 60000 open choices.
      {"return string.find(big, string.rep('a?', 60000))", "LIMIT", 120000},
      // A result of 1000 x 10000 bytes, from a short match list.
      {"return (string.gsub(small, 'a', wide))", "LIMIT", 0},
      {"return (string.gsub(small, 'a', function() return wide end))", "LIMIT", 56},
      // Ordinary matches: only their results stay charged.
      {"return string.find(big, 'b')", "nil", 0},
      {"return (string.find(big, 'a', 599990))", "599990", 0},
      {"return #string.rep('a', 1000):match(string.rep('a?', 1000))", "1000", 4000},
      {"return string.match(words, '(%a+)$')", "three", 5},
      {"return (string.gsub(words, '%a+', '<%0>'))", "<one> <two> <three>", 19},
      {"return #string.gsub(small, 'a', 'bb', 10)", "1010", 1010},
      {"local n = 0 for w in string.gmatch(words, '%a+') do n = n + #w end return n", "11", -1},
      // Strings built by concatenation and the libraries: a result over the limit is refused
      // before it is made (nothing stays charged); a result within it is charged at its size.
      {"return #(big .. big)", "LIMIT", 0},
      {"return #(big .. 'x')", "600001", 600001},
      {"return #(big .. 1.5)", "600003", 600003},
      {"return #table.concat(pair)", "LIMIT", 0},
      {"return #table.concat(pair, ',', 1, 1)", "600000", 600000},
      {"return #string.format('%s%s', big, big)", "LIMIT", 0},
      {"return #string.format('%s-', big)", "600001", 600001},
      {"return #string.format('%999999d%999999d', 1, 2)", "LIMIT", 0},
      {"return #string.upper(big)", "600000", 600000},
      {"return #string.reverse(big)", "600000", 600000},
  };
  int64_t base = 0;  // what running any chunk charges
  ASSERT_EQ(run("return 1", &base), "1");
  for (const auto& c : cases) {
    int64_t delta = 0;
    std::string got = run(c.code, &delta);
    delta -= base;
    if (std::string(c.want) == "LIMIT") {
      EXPECT_TRUE(std::regex_match(got, std::regex(limit_error))) << c.code << ": " << got;
    } else if (std::string(c.want) != "*") {
      EXPECT_EQ(got, c.want) << c.code;
    }
    if (c.delta >= 0) {
      EXPECT_EQ(delta, c.delta) << c.code;
    }
  }
}

TEST(LuaReadOnly, TablesAndBypass) {
  auto L = LState::NewState();
  LTable* t = L->NewTable();
  L->SetGlobal("ro", LValue::Object(t));
  L->SetTableReadOnly(t, true);
  EXPECT_EQ(Eval(L.get(), "return pcall(function() ro.x = 1 end)"),
            "false,t:1: Attempt to modify a readonly table");
  EXPECT_EQ(Eval(L.get(), "return pcall(rawset, ro, 'x', 1)"),
            "false,t:1: Attempt to modify a readonly table");
  EXPECT_EQ(Eval(L.get(), "return pcall(table.insert, ro, 1)"),
            "false,t:1: Attempt to modify a readonly table");
  EXPECT_EQ(Eval(L.get(), "return pcall(table.sort, ro, 1)"),
            "false,t:1: Attempt to modify a readonly table");
  L->WithTableReadOnlyBypass([&] { EXPECT_EQ(Eval(L.get(), "ro.x = 1 return ro.x"), "1"); });
}

TEST(LuaContext, ValuesByKeyThroughParents) {
  auto parent = Context::Background();
  parent->SetValue("a", 1);
  parent->SetValue("b", 2);
  auto child = Context::WithCancel(parent);
  child->SetValue("b", 20);
  child->SetValue("c", 30);
  child->SetValue("b", 21);  // the first key set again stays in its place
  auto read = [](const Context& c, std::string_view k) {
    const std::any* v = c.Value(k);
    return v == nullptr ? -1 : std::any_cast<int>(*v);
  };
  const std::pair<std::string_view, int> want[] = {{"a", 1}, {"b", 21}, {"c", 30}, {"d", -1}};
  for (const auto& [k, v] : want) EXPECT_EQ(read(*child, k), v) << k;
  EXPECT_EQ(read(*parent, "b"), 2);
  EXPECT_EQ(read(*parent, "c"), -1);
}

TEST(LuaContext, DeadlineStopsLoopsAndHostFunctions) {
  auto L = LState::NewState();
  L->SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)));
  EXPECT_EQ(Eval(L.get(), "while true do end"), "ERR:t:1: context deadline exceeded");
  EXPECT_EQ(Eval(L.get(), "return string.rep('a', 1e8)"), "ERR:t:1: context deadline exceeded");
  L->RemoveContext();
  // One long string operation inside a short loop (too few instructions for the loop's own
  // polls): each operation polls the context as it builds its result.
  ASSERT_EQ(Eval(L.get(),
                 "mib = string.rep('x', 2^20) t = {} for i = 1, 256 do t[i] = mib end "
                 "long = string.rep('a', 2^26)"),
            "");
  const char* long_builds[] = {
      "local s = 'x' for i = 1, 28 do s = s .. s end return #s",
      "return #table.concat(t)",
      "return #string.format(string.rep('%s', 256), unpack(t))",
      "local a = mib for i = 1, 4 do a = a .. a .. a .. a end return #a",
      "return #string.upper(long)",
  };
  for (const char* code : long_builds) {
    L->SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(5)));
    EXPECT_EQ(Eval(L.get(), code), "ERR:t:1: context deadline exceeded") << code;
    L->RemoveContext();
  }
  L->SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)));
  L->RemoveContext();
  auto ctx = Context::WithCancel(Context::Background());
  L->SetContext(ctx);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_EQ(Eval(L.get(), "local co = coroutine.wrap(function() while true do end end) co()"),
            "ERR:t:1: context canceled");
  canceller.join();
  L->RemoveContext();
  EXPECT_EQ(Eval(L.get(), "return 1"), "1");
}

// Each pcall, callback and resume runs its own dispatch loop: however a script splits its
// work into such short runs, the time limit still ends it, and once it has, neither pcall,
// xpcall nor coroutine.resume lets the script go on.
TEST(LuaContext, DeadlineHoldsAcrossNestedRunsAndCaughtErrors) {
  auto nest = [](const std::string& call, const std::string& leaf, int depth) {
    return "local wrap = coroutine.wrap local function leaf() " + leaf +
           " end local function mk(inner) return function() for i = 1, 40 do " + call +
           " end end end local f = leaf for d = 1, " + std::to_string(depth) +
           " do f = mk(f) end f() done = true";
  };
  const std::string loop = "function() while true do end end";
  const std::string codes[] = {
      nest("pcall(inner)", "", 4),
      nest("wrap(inner)()", "", 3),
      "pcall(" + loop + ") done = true",
      "xpcall(" + loop + ", function(e) return e end) done = true",
      "coroutine.resume(coroutine.create(" + loop + ")) done = true",
      "coroutine.wrap(function() pcall(" + loop + ") done = true end)()",
      "return pcall(" + loop + ")",
  };
  auto L = LState::NewState();
  for (const std::string& code : codes) {
    L->SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20)));
    EXPECT_EQ(Eval(L.get(), code), "ERR:t:1: context deadline exceeded") << code;
    L->RemoveContext();
    EXPECT_EQ(Eval(L.get(), "local d = done done = nil return d"), "nil") << code;
  }
  // A cancel (a kill) ends the run the same way, even while every loop is caught at once.
  auto ctx = Context::WithCancel(Context::Background());
  L->SetContext(ctx);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_EQ(Eval(L.get(), nest("pcall(inner)", "while true do end", 3)),
            "ERR:t:1: context canceled");
  canceller.join();
  L->RemoveContext();
  EXPECT_EQ(Eval(L.get(), "return done"), "nil");
}

TEST(LuaGc, PooledStateStaysFlatAndCyclesAreCollected) {
  auto L = LState::NewState();
  L->CollectGarbage();
  size_t base_objects = L->HeapObjects();
  size_t peak = 0;
  for (int i = 0; i < 100000; i++) {
    std::string code =
        "local t = {n = " + std::to_string(i) + "} t.self = t local s = 'x' .. t.n return #s";
    ApiError err;
    auto fn = L->Load(code, "@user_script", &err);
    ASSERT_TRUE(fn.ok());
    L->Push(LValue::Object(*fn));
    auto e = L->PCall(0, 0, nullptr);
    ASSERT_FALSE(e.has_value()) << e->Error();
    peak = std::max(peak, L->HeapObjects());
  }
  L->CollectGarbage();
  EXPECT_LE(L->HeapObjects(), base_objects + 10);
  EXPECT_LT(peak, 400000u);  // collected along the way, not only at the end
  // A suspended coroutine that became garbage is freed with its native stack.
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(Eval(L.get(),
                   "local co = coroutine.create(function() coroutine.yield(1) end) "
                   "return coroutine.resume(co)"),
              "true,1");
  }
  L->CollectGarbage();
  EXPECT_LE(L->HeapObjects(), base_objects + 10);
}

// Objects sealed once built keep alive whatever is stored into them afterwards, by every way a
// store reaches a table (a new key, an existing key, an array slot, table.insert and sort, a
// host's raw store past the read-only flag, a new metatable), a function (a new environment),
// a closed upvalue (a closure assigning it) and a user datum; the objects they dropped, and the
// runs' own garbage, are still collected. Freed tables are reused by the next ones made, so a
// collected value reads as another one's.
TEST(LuaGc, SealedObjectsKeepWhatIsStoredInThem) {
  auto L = LState::NewState();
  ASSERT_EQ(Eval(L.get(),
                 "sealed = {s = {k = 1}, a = {1, 2, 3}, ins = {1, 2}, srt = {3, 1, 2}, "
                 "mt = {}, env = {}} local up = {} sealed_get = function() return up end "
                 "sealed_set = function(v) up = v end sealed_fn = function() return marker end"),
            "");
  LTable* ro = L->CreateTable(0, 1);
  ro->RawSet(L->Str("k"), L->Str("v"));
  L->SetTableReadOnly(ro, true);
  L->SetGlobal("sealed_ro", LValue::Object(ro));
  LUserData* ud = L->NewUserData();
  L->SetGlobal("sealed_ud", LValue::Object(ud));
  L->SealHeap();
  ASSERT_GT(L->SealedObjects(), 100u);
  const size_t base_objects = L->HeapObjects();
  ASSERT_EQ(Eval(L.get(),
                 "sealed.s.k = {m = 'existing'} sealed.s.n = {m = 'new'} "
                 "sealed.a[2] = {m = 'slot'} table.insert(sealed.ins, 1, {m = 'insert'}) "
                 "sealed.srt[1] = {m = 'sorted', n = 3} sealed.srt[2] = {m = 'x', n = 1} "
                 "sealed.srt[3] = {m = 'y', n = 2} "
                 "table.sort(sealed.srt, function(p, q) return p.n < q.n end) "
                 "setmetatable(sealed.mt, {__index = {m = 'meta'}}) "
                 "setfenv(sealed_fn, {marker = {m = 'env'}}) sealed_set({m = 'upvalue'})"),
            "");
  L->WithTableReadOnlyBypass(
      [&] { ro->RawSet(L->Str("k"), LValue::Object(L->CreateTable(0, 0))); });
  LTable* udmt = L->CreateTable(0, 1);
  udmt->RawSet(L->Str("m"), L->Str("userdata"));
  ud->metatable = LValue::Object(udmt);
  for (int round = 0; round < 3; ++round) {
    L->CollectGarbage();
    ASSERT_EQ(Eval(L.get(), "local t = {} for i = 1, 3000 do t[i] = {m = 'other', n = i} end"), "");
  }
  L->CollectGarbage();
  EXPECT_EQ(Eval(L.get(),
                 "return sealed.s.k.m, sealed.s.n.m, sealed.a[2].m, sealed.ins[1].m, "
                 "sealed.srt[3].m, sealed.mt.m, sealed_fn().m, sealed_get().m, "
                 "type(sealed_ro.k), getmetatable(sealed_ud).m"),
            "existing,new,slot,insert,sorted,meta,env,upvalue,table,userdata");
  // Garbage made after the seal goes, and so do young objects a sealed table let go of.
  ASSERT_EQ(Eval(L.get(), "sealed.s.k = nil sealed.s.n = nil sealed_set(nil)"), "");
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(Eval(L.get(), "local t = {n = 1} t.self = t return nil"), "nil");
  }
  L->CollectGarbage();
  EXPECT_LE(L->HeapObjects(), base_objects + 40);
}

// A chunk's constant strings stay valid wherever the chunk stored them after the chunk
// itself is collected.
TEST(LuaGc, ConstantsOutliveTheirChunk) {
  auto L = LState::NewState();
  ASSERT_EQ(Eval(L.get(),
                 "gc_test_key_7f1 = 'gc test value 7f1' gc_test_t = {gc_test_field_7f1 = "
                 "'gc test field 7f1'} gc_test_f = function() return 'gc test upvalue 7f1' end"),
            "");
  for (int i = 0; i < 3; i++) {
    L->CollectGarbage();
    ASSERT_EQ(Eval(L.get(), "local t = {} for i = 1, 2000 do t[i] = {tostring(i)} end"), "");
  }
  EXPECT_EQ(Eval(L.get(),
                 "local n = 0 for k, v in pairs(_G) do if k == 'gc_test_key_7f1' then n = n + 1 "
                 "end end return gc_test_key_7f1, gc_test_t.gc_test_field_7f1, gc_test_f(), n"),
            "gc test value 7f1,gc test field 7f1,gc test upvalue 7f1,1");
}

// type() answers names every state shares: kept as keys and values, they survive the state's
// collections and the closing of another state that answered them too.
TEST(LuaGc, TypeNamesOutliveCollectionsAndOtherStates) {
  auto L = LState::NewState();
  auto other = LState::NewState();
  ASSERT_EQ(Eval(other.get(), "return type({}), type(nil)"), "table,nil");
  ASSERT_EQ(Eval(L.get(),
                 "kinds = {} for _, v in ipairs({1, 's', {}, print, true}) do "
                 "kinds[type(v)] = type(v) .. '!' end kinds[type(nil)] = type(nil)"),
            "");
  other->Close();
  other.reset();
  for (int i = 0; i < 3; i++) {
    L->CollectGarbage();
    ASSERT_EQ(Eval(L.get(), "local t = {} for i = 1, 2000 do t[i] = {type(i) .. i} end"), "");
  }
  EXPECT_EQ(Eval(L.get(),
                 "local n = 0 for k, v in pairs(kinds) do n = n + 1 end return n, kinds.number, "
                 "kinds.string, kinds.table, kinds['function'], kinds.boolean, kinds['nil'], "
                 "type(kinds) == 'table', type(type)"),
            "6,number!,string!,table!,function!,boolean!,nil,true,function");
}

// Tables, closures and upvalues made after a collection reuse the dead ones: each must start
// as a new one does (no keys, metatable, read-only flag or upvalue of its former life) and be
// charged as a new one is.
TEST(LuaGc, ReusedObjectsStartAsNewOnes) {
  auto L = LState::NewState();
  auto charge = [&](const std::string& code) {
    L->ResetMemoryUsage();
    EXPECT_EQ(Eval(L.get(), code), "");
    return L->GetAllocatedBytes();
  };
  const std::string fresh =
      "local t, u, a = {}, {x = 1}, {1, 2, 3} local v = 0 local f = function() v = v + 1 "
      "return v end local b = {} b[#b + 1] = 1 table.insert(b, 2) b[5] = 5";
  L->CollectGarbage();
  int64_t first = charge(fresh);
  // Dead objects with every kind of state: metatables, hash and array parts, read-only
  // tables, closures over open and closed upvalues.
  ASSERT_EQ(Eval(L.get(),
                 "for i = 1, 3000 do local t = setmetatable({a = i, [i] = i, [true] = 1}, "
                 "{__index = function() return 'stale' end}) for j = 1, 40 do t[j] = j end "
                 "local n = i local g = function() n = n + 1 return n end g() end"),
            "");
  for (int i = 0; i < 3000; i++) L->SetTableReadOnly(L->CreateTable(2, 2), true);
  L->CollectGarbage();
  EXPECT_EQ(charge(fresh), first);
  EXPECT_EQ(Eval(L.get(),
                 "local out = {} for i = 1, 2000 do local t = {} local u = {x = i} "
                 "local n = 0 local g = function() n = n + 1 return n end "
                 "if next(t) ~= nil or #t ~= 0 or getmetatable(t) ~= nil or t.a ~= nil or "
                 "t[1] ~= nil or t[true] ~= nil or rawget(u, 'a') ~= nil or u.x ~= i or "
                 "g() ~= 1 or g() ~= 2 or n ~= 2 then return 'stale', i end "
                 "t.k = i out[i] = g end return #out, out[7](), out[2000]()"),
            "2000,3,3");
  // Strings reuse dead ones with their buffers: texts, lengths and hashes are the new ones.
  ASSERT_EQ(Eval(L.get(),
                 "for i = 1, 3000 do local k = 'zolvex:users:user' .. i .. ':parallelismCount:$' "
                 "local s = 'x' .. i end"),
            "");
  L->CollectGarbage();
  EXPECT_EQ(Eval(L.get(),
                 "local t = {} for i = 1, 500 do t['key:' .. i .. ':' .. string.rep('y', i % 50)] "
                 "= i end local n = 0 for i = 1, 500 do local k = 'key:' .. i .. ':' .. "
                 "string.rep('y', i % 50) if t[k] == i and #k == #('key:' .. i) + 1 + i % 50 then "
                 "n = n + 1 end end return n, 'ab' .. 'c' == 'abc', #('q' .. 7)"),
            "500,true,2");
  // A reused table is writable again.
  L->CollectGarbage();
  LTable* t = L->CreateTable(0, 2);
  EXPECT_FALSE(L->IsTableReadOnly(t));
  t->RawSetString(L->NewString("k"), LValue(1.0));
  EXPECT_EQ(t->RawGetString("k").AsNumber(), 1.0);
}

// Strings of every length around the recycled buffers' classes (65 to 1100 bytes), made after
// the dead ones of every length were collected: each holds its own text, length and hash, and
// one made by the host from a moved buffer too.
TEST(LuaGc, LongStringsReuseDeadBuffers) {
  auto L = LState::NewState();
  ASSERT_EQ(Eval(L.get(),
                 "for r = 1, 3 do for n = 60, 1100 do local s = string.rep('d', n - 4) .. "
                 "string.format('%04d', n) end end"),
            "");
  L->CollectGarbage();
  EXPECT_EQ(Eval(L.get(),
                 "local t, bad = {}, 0 for n = 60, 1100 do local s = string.rep(string.char(97 + "
                 "n % 26), n - 4) .. string.format('%04d', n) t[s] = n end "
                 "for n = 60, 1100 do local s = string.rep(string.char(97 + n % 26), n - 4) .. "
                 "string.format('%04d', n) if #s ~= n or t[s] ~= n or s:sub(-4) ~= "
                 "string.format('%04d', n) or s:byte(1) ~= 97 + n % 26 then bad = bad + 1 end end "
                 "return bad"),
            "0");
  L->CollectGarbage();
  for (size_t n : {65u, 128u, 129u, 256u, 257u, 1024u, 1025u}) {
    std::string text(n, 'h');
    text.back() = 'e';
    LString* s = L->NewString(std::string(text));
    EXPECT_EQ(s->view(), text);
    EXPECT_EQ(s->hash(), LString::ComputeHash(text));
    LString* v = L->NewString(std::string_view(text));
    EXPECT_TRUE(s->Equals(v));
  }
}

// A table the host keeps among the host roots outlives collections, and renewed it is what a
// new table would be (empty, writable, no metatable, charged as new), refused at the limit as a
// new one is, with nothing charged and the table left as it was.
TEST(LuaGc, HostRootsSurviveAndRenewedTablesStartAsNewOnes) {
  auto L = LState::NewState();
  LTable* t = L->CreateTable(2, 0);
  t->RawSetInt(1, L->Str("kept"));
  t->SetMetatable(LValue::Object(L->CreateTable(0, 1)));
  t->RawSetString(L->NewString("extra"), LValue(1.0));
  L->SetTableReadOnly(t, true);
  L->G->host_roots.push_back(LValue::Object(t));
  ASSERT_EQ(Eval(L.get(), "for i = 1, 20000 do local g = {i, tostring(i)} end"), "");
  L->CollectGarbage();
  EXPECT_EQ(t->RawGetInt(1).String(), "kept");
  EXPECT_TRUE(t->metatable.IsTable());
  EXPECT_FALSE(t->IsPlainArray());

  L->ResetMemoryUsage();
  L->SetMemoryLimit(1000);
  L->TrackAlloc(900);
  auto refused = L->TryRenewTable(t, 3, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "memory limit exceeded: 1060 bytes allocated, limit is 1000 bytes");
  EXPECT_EQ(L->GetAllocatedBytes(), 900);
  EXPECT_EQ(t->RawGetInt(1).String(), "kept");

  L->ResetMemoryUsage();
  L->SetMemoryLimit(0);
  ASSERT_TRUE(L->TryRenewTable(t, 3, 0).ok());
  EXPECT_EQ(L->GetAllocatedBytes(), 112 + 16 * 3);
  EXPECT_FALSE(L->IsTableReadOnly(t));
  EXPECT_TRUE(t->metatable.IsNil());
  EXPECT_EQ(t->Len(), 0);
  EXPECT_TRUE(t->RawGetString("extra").IsNil());
  for (int i = 1; i <= 3; ++i) t->RawSetInt(i, L->Str(std::to_string(i)));
  EXPECT_TRUE(t->IsPlainArray());
  ASSERT_TRUE(L->TryChargeTable(3, 0).ok());
  EXPECT_EQ(L->GetAllocatedBytes(), 2 * (112 + 16 * 3));
  L->CollectGarbage();
  EXPECT_EQ(t->RawGetInt(3).String(), "3");
  L->G->host_roots.clear();
}

// A collection clears only the value-stack slots written since the last one (up to the reach):
// every way a run writes above the slots it had in use must raise the reach, or a slot above it
// would keep pointing at an object the collection frees. After each run and a collection, no
// slot above the top of the main thread (or of a finished coroutine) holds anything.
TEST(LuaGc, CollectionClearsEverySlotWrittenAboveTheTop) {
  auto L = LState::NewState();
  ASSERT_EQ(Eval(L.get(), "big = {} for i = 1, 2000 do big[i] = {i} end return #big"), "2000");
  const std::pair<const char*, const char*> cases[] = {
      {"local function f(n) local a, b = {}, {} if n > 0 then return f(n - 1) + 1 end return 0 "
       "end return f(150)",
       "150"},
      {"local function v(...) local t = {...} return #t end return v(unpack(big))", "2000"},
      {"local function g(a) return 1 end return g({}, {}, {}, {}, {}, {})", "1"},
      {"local o = setmetatable({}, {__call = function(self, x) return x[1] end}) return o({7})",
       "7"},
      {"local function h(...) return select(2, ...) end return #{h({}, {}, {}, {})}", "3"},
      {"return #{string.byte(string.rep('x', 3000), 1, -1)}", "3000"},
      // A collection while deep frames are live lowers the reach below what they wrote later.
      {"local function d(n, ...) if n == 0 then collectgarbage() return select('#', unpack(big)) "
       "end return (d(n - 1, {}, ...)) end return d(40)",
       "2000"},
      {"co = coroutine.create(function(...) local t = {...} coroutine.yield(#t) return #t end) "
       "local _, n = coroutine.resume(co, unpack(big)) collectgarbage() "
       "local _, m = coroutine.resume(co, unpack(big)) return n + m",
       "4000"},
  };
  auto first_dirty = [](LState* th) {
    for (int i = th->top_, n = PhysicalStackSlots(th->options_); i < n; i++) {
      if (!th->stack_[i].IsNil()) return i;
    }
    return -1;
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(Eval(L.get(), code), want) << code;
    L->CollectGarbage();
    EXPECT_EQ(first_dirty(L.get()), -1) << code;
    LValue co = L->GetGlobal("co");
    if (co.IsThread()) {
      EXPECT_EQ(first_dirty(co.AsThread()), -1) << code;
    }
  }
  // What the cleared slots held is freed, and the state still runs.
  L->SetGlobal("big", kNil);
  L->SetGlobal("co", kNil);
  L->CollectGarbage();
  EXPECT_EQ(Eval(L.get(), "local t = {} for i = 1, 100 do t[i] = {i} end return #t"), "100");
}

TEST(LuaApi, StackIndices) {
  auto L = LState::NewState();
  auto fn = L->NewFunction(+[](LState* s) -> int {
    EXPECT_EQ(s->GetTop(), 2);
    EXPECT_EQ(s->Get(1).String(), "a");
    EXPECT_EQ(s->Get(-1).String(), "b");
    EXPECT_TRUE(s->Get(3).IsNil());
    EXPECT_TRUE(s->Get(-3).IsNil());
    s->SetTop(5);
    EXPECT_EQ(s->GetTop(), 5);
    s->SetTop(-2);
    EXPECT_EQ(s->GetTop(), 4);
    s->SetTop(2);
    s->Insert(s->Str("v"), 1);
    EXPECT_EQ(s->Get(1).String(), "v");
    s->Remove(1);
    EXPECT_EQ(s->Get(1).String(), "a");
    s->PushNumber(42);
    return 1;
  });
  L->SetGlobal("probe", LValue::Object(fn));
  EXPECT_EQ(Eval(L.get(), "return probe('a', 'b')"), "42");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

TEST(LuaChannel, CrossesStatesAsCopies) {
  auto a = LState::NewState();
  ASSERT_EQ(Eval(a.get(), "ch = channel.make(2) return type(ch)"), "channel");
  // Hand the queue to a second state running on another thread.
  LValue chv = a->GetGlobal("ch");
  auto b = LState::NewState();
  auto q = chv.AsChannel()->queue;
  std::thread consumer([&] {
    auto* c = new LChannelObj(q);
    b->Link(c, sizeof(LChannelObj));
    b->SetGlobal("ch", LValue::Object(c));
    EXPECT_EQ(Eval(b.get(),
                   "local ok1, v1 = ch:receive() local ok2, v2 = ch:receive() "
                   "local ok3 = ch:receive() return ok1, v1.k, v1[1], ok2, v2, ok3"),
              "true,v,10,true,hello,false");
  });
  EXPECT_EQ(Eval(a.get(), "ch:send({k = 'v', 10}) ch:send('hello') ch:close() return 1"), "1");
  consumer.join();
  EXPECT_EQ(
      Eval(a.get(), "return pcall(ch.send, ch, setmetatable({}, {}))"),
      "false,t:1: bad argument #2 to (anonymous) (can not send a function, userdata, thread or "
      "table that has a metatable)");
  EXPECT_EQ(Eval(a.get(),
                 "local c = channel.make(1) c:send(5) "
                 "local i, v, ok = channel.select({'|<-', c}, {'default'}) return i, v, ok"),
            "1,5,true");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

TEST(LuaState, OptionsAndLimits) {
  Options o;
  o.registry_size = 200;
  o.registry_max_size = 1000;
  o.skip_open_libs = true;
  auto L = LState::NewState(o);
  EXPECT_EQ(L->options_.registry_grow_step, 32);
  L->ResetMemoryUsage();
  for (int i = 0; i < 201; i++) L->PushNumber(i);
  EXPECT_EQ(L->capacity_, 233);
  EXPECT_EQ(L->GetAllocatedBytes(), 16 * 33);
  EXPECT_THROW(
      {
        for (int i = 0; i < 2000; i++) L->PushNumber(i);
      },
      LuaError);
  Options small;
  small.registry_size = 100;
  auto M = LState::NewState(small);
  EXPECT_EQ(M->capacity_, 5120);
  Options seg;
  seg.call_stack_size = 10;
  seg.minimize_stack_memory = true;
  auto S = LState::NewState(seg);
  EXPECT_EQ(Eval(S.get(),
                 "local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end "
                 "return pcall(f, 13), pcall(f, 20)"),
            "true,false,t:1: stack overflow");
}

TEST(LuaCompiler, LimitsAndListing) {
  std::string ok = "local a1";
  for (int i = 2; i <= 200; i++) ok += ", a" + std::to_string(i);
  EXPECT_EQ(Eval(ok), "");
  EXPECT_EQ(Eval(ok + " return 1"),
            "ERR:compile error near line(1) t: register overflow(too many local variables)");
  EXPECT_EQ(Eval(ok + ", a201 return 1"),
            "ERR:compile error near line(0) t: too many local variables");
  EXPECT_EQ(Eval("return 1 + 2 * 3, -(2 ^ 2), 7 % 0 ~= 7 % 0"), "7,-4,true");
  auto L = LState::NewState();
  auto fn = L->LoadString("local x = 1 return function() return x end");
  ASSERT_TRUE(fn.ok());
  std::string listing = (*fn)->proto->String();
  EXPECT_NE(listing.find("; function [0] definition (level 1)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  ; function [0] definition (level 2)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("CLOSURE      |  1, 0"), std::string::npos) << listing;
  EXPECT_NE(listing.find(".upvalue x ; 0"), std::string::npos) << listing;
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// A chunk loaded once and run again and again reads its globals through the state's cache of
// where it found them: every change of where a name resolves, or of the value found there,
// shows in the next read.
TEST(LuaGlobals, CachedReadsFollowEveryChange) {
  auto L = LState::NewState();
  ApiError err;
  auto load = [&](const std::string& code) {
    auto fn = L->Load(code, "t", &err);
    EXPECT_TRUE(fn.ok());
    return *fn;
  };
  auto run = [&](LFunction* fn) {
    const int top = L->GetTop();
    L->Push(LValue::Object(fn));
    auto e = L->PCall(0, kAllResults, nullptr);
    if (e) return "ERR:" + e->object.String();
    std::string out;
    for (int i = top + 1; i <= L->GetTop(); i++)
      out += (i > top + 1 ? "," : "") + L->Get(i).String();
    L->SetTop(top);
    return out;
  };
  LTable* globals = L->G->global;
  LString* x = L->NewString("x");
  auto behind = [&](LTable* index) {
    LTable* meta = L->NewTable();
    meta->rawSetString(L->G->tm_index, LValue::Object(index));
    return meta;
  };
  LTable* env = L->NewTable();
  LTable* meta = behind(env);
  globals->SetMetatable(LValue::Object(meta));
  LFunction* read = load("return x");
  env->rawSetString(x, LValue(1));
  EXPECT_EQ(run(read), "1");
  EXPECT_EQ(run(read), "1");
  env->rawSetString(x, LValue(2));  // the value in the cached slot
  EXPECT_EQ(run(read), "2");
  for (int i = 0; i < 200; ++i) env->rawSetString(L->NewString("k" + std::to_string(i)), LValue(i));
  EXPECT_EQ(run(read), "2");            // the slots moved
  globals->rawSetString(x, LValue(3));  // the globals gain the name
  EXPECT_EQ(run(read), "3");
  globals->rawSetString(x, kNil);
  EXPECT_EQ(run(read), "2");
  LTable* env2 = L->NewTable();
  env2->rawSetString(x, LValue(4));
  meta->rawSetString(L->G->tm_index, LValue::Object(env2));  // another table behind
  EXPECT_EQ(run(read), "4");
  LTable* env3 = L->NewTable();
  env3->rawSetString(x, LValue(5));
  globals->SetMetatable(LValue::Object(behind(env3)));  // another metatable
  EXPECT_EQ(run(read), "5");
  env3->rawSetString(x, kNil);
  EXPECT_EQ(run(read), "nil");
  globals->metatable = kNil;  // replaced without a store into the globals
  env3->rawSetString(x, LValue(6));
  EXPECT_EQ(run(read), "nil");
  globals->SetMetatable(LValue::Object(behind(env3)));
  EXPECT_EQ(run(read), "6");

  // Plain globals that scripts assign, create and grow.
  globals->SetMetatable(kNil);
  LFunction* bump = load("y = (y or 0) + 1 return y");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run(bump), std::to_string(i));
  EXPECT_EQ(run(load("for i = 1, 300 do _G['g' .. i] = i end")), "");
  EXPECT_EQ(run(bump), "4");
  EXPECT_EQ(run(load("y = nil")), "");
  EXPECT_EQ(run(bump), "1");
  EXPECT_EQ(run(load("local s = 0 for i = 1, 10 do z = i s = s + z end return s, z")), "55,10");
  LFunction* reuse = load("return g7, g300, y");
  EXPECT_EQ(run(reuse), "7,300,1");
  globals->Clear();  // as the collector renews a table
  EXPECT_EQ(run(reuse), "nil,nil,nil");
}

}  // namespace
}  // namespace lua
