// The scripting library without the engine: header parsing, the sandbox, the modules, the
// Lua client's reply shapes, results as replies, and the registry's cache, pool and counters.
// Commands that scripts run go to a fake dispatcher that answers from a table.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kv/clients/context.h"
#include "kv/clients/in_memory_client.h"
#include "kv/scripting/lua_client.h"
#include "kv/scripting/modules.h"
#include "kv/scripting/registry.h"
#include "kv/scripting/run_cache.h"
#include "kv/scripting/sandbox.h"
#include "kv/scripting/shebang.h"

namespace kv::scripting {
namespace {

using V = std::vector<std::string>;

// Answers commands from a table of reply writers and remembers what it was sent.
class FakeDispatcher final : public clients::LocalDispatcher {
 public:
  using Reply = std::function<void(clients::Client&)>;
  std::map<std::string, Reply> replies;
  std::vector<V> sent;
  bool nested_seen = false;

  commands::Command LocalDispatch(clients::Client& c, std::string_view name,
                                  clients::Args args) override {
    V cmd{std::string(name)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    sent.push_back(cmd);
    nested_seen = clients::GetContext(c).Script.Nested;
    auto it = replies.find(std::string(name));
    if (it == replies.end()) {
      c.WriteError(base::Error("ERR unknown command"));
    } else {
      it->second(c);
    }
    return {};
  }
};

std::string Render(clients::InMemoryClient& c) {
  std::string out;
  while (auto v = c.PopResponse()) {
    if (!out.empty()) out += ",";
    out += std::string(clients::ValueKind(*v)) + ":" + clients::ValueText(*v);
  }
  return out;
}

class ScriptTest : public ::testing::Test {
 protected:
  ScriptTest() {
    reg.Init(64 << 20, 3);
    caller = clients::InMemoryClient::NewInMemoryClient();
    clients::GetContext(*caller);
  }

  // Runs a chunk as EVAL would (run mode, KEYS/ARGV, a deadline) and renders its reply, or
  // "error:<text>" when it fails.
  std::string Run(std::string_view code, V keys = {}, V args = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto proto = Compile(code);
    if (!proto.ok()) return "compile:" + proto.error().ToString();
    auto L = reg.GetState(&fake);
    EXPECT_TRUE(L.ok());
    lua::LState* s = L->get();
    EXPECT_TRUE(RunMode(s).ok());
    auto table = [&](const V& items) {
      lua::LTable* t = s->CreateTable(0, 0);
      for (size_t i = 0; i < items.size(); ++i) t->RawSetInt(i + 1, s->Str(items[i]));
      return lua::LValue::Object(t);
    };
    EXPECT_TRUE(setEnvGlobal(s, kRunEnvKey, "KEYS", table(keys)).ok());
    EXPECT_TRUE(setEnvGlobal(s, kRunEnvKey, "ARGV", table(args)).ok());
    auto ctx = lua::Context::WithTimeout(lua::Context::Background(), timeout);
    ctx->SetValue(kClientContextKey, static_cast<clients::Client*>(caller.get()));
    s->Push(lua::LValue::Object(s->newLFunctionL(*proto, s->G->global, 0)));
    s->SetContext(ctx);
    SetStartTime(s);
    auto err = s->PCall(0, lua::kAllResults);
    std::string out;
    if (err) {
      out = "error:" + ClassifyRunError(err->Error(), "SCRIPT KILL").text;
    } else {
      clients::InMemoryClient reply;
      reply.SetProtoVersion(3);
      auto& sc = clients::GetContext(*caller).Script;
      LuaToRedis(s, reply, s->GetTop() >= 1 ? s->Get(1) : lua::kNil, sc.RespVersion == 3);
      out = Render(reply);
    }
    clients::GetContext(*caller).Script.Reset();
    reg.RelState(std::move(*L));
    return out;
  }
  // The first line of an error (the traceback follows a line feed).
  std::string RunErr(std::string_view code) {
    std::string r = Run(code);
    return r.substr(0, r.find('\n'));
  }

  LuaRegistry reg;
  FakeDispatcher fake;
  std::unique_ptr<clients::InMemoryClient> caller;
};

// ---- header line ----

TEST(Shebang, ParsesEngineFlagsNamesAndBody) {
  auto sb = Parse("\n\t #!LUA flags=allow-key-locking\n\n  return 1");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb->Engine, "lua");
  EXPECT_EQ(sb->Flags, V{"allow-key-locking"});
  EXPECT_EQ(sb->CodeWithoutMeta(), "return 1");
  EXPECT_EQ(sb->Code.substr(0, 2), "#!");
  auto q = Parse("#!lua name='a\" script_name=\"s\" flags=,x,\nbody");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Library, "'a\"");
  EXPECT_EQ(q->ScriptName, "s");
  EXPECT_EQ(q->Flags, (V{"", "x", ""}));
  EXPECT_EQ(Parse("#!\n")->Engine, "");
}

TEST(Shebang, RefusalsInWordOrder) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"return 1", "ERR shebang must start with '#!'"},
      {"#!", "ERR shebang must start with '#!'"},
      {"#!lua", "ERR shebang must end with newline"},
      {"#!lua flags= flags=a\n",
       "ERR Invalid metadata value, flags argument was given multiple "
       "times"},
      {"#!lua name=a name=b\n",
       "ERR Invalid metadata value, name argument was given multiple "
       "times"},
      {"#!lua flags=a,b,c,d,e,f,g,h,i,j,k\n",
       "ERR Invalid metadata value, at most 10 flags are allowed"},
      {"#!lua Flags=a\n", "ERR Unknown metadata value: Flags=a"},
      {"#!lua bogus name=a name=b\n", "ERR Unknown metadata value: bogus"},
  };
  for (const Case& c : cases) {
    auto sb = Parse(c.text);
    ASSERT_FALSE(sb.ok()) << c.text;
    EXPECT_EQ(sb.error().ToString(), c.err) << c.text;
  }
  EXPECT_TRUE(Parse("return 1").error() == ErrNoShebang);
  std::string long_flag = "#!lua flags=" + std::string(51, 'f') + "\n";
  EXPECT_EQ(Parse(long_flag).error().ToString(),
            "ERR Invalid metadata value, flag cannot be longer than 50 bytes");
  EXPECT_TRUE(ParseLibrary("#!lua flags=x\n").error() == ErrMissingLibraryName);
}

TEST(Shebang, ScriptNamesAreCutAtCharacterBoundaries) {
  EXPECT_EQ(truncateName(std::string(150, 'a')), std::string(100, 'a'));
  std::string s = std::string(99, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(truncateName(s), std::string(99, 'a'));
}

// ---- sandbox ----

TEST_F(ScriptTest, GlobalsAreFrozenAndLoadersDisabled) {
  EXPECT_EQ(RunErr("x = 1"), "error:@user_script:1: Attempt to modify a readonly table");
  EXPECT_EQ(RunErr("print = nil"), "error:@user_script:1: Attempt to modify a readonly table");
  EXPECT_EQ(RunErr("rawset(_G, 'x', 1)"),
            "error:@user_script:1: Attempt to modify a readonly table");
  EXPECT_EQ(RunErr("table.insert(KEYS, 'x')"),
            "error:@user_script:1: Attempt to modify a readonly table");
  EXPECT_EQ(RunErr("return y"),
            "error:@user_script:1: Script attempted to access nonexistent global variable 'y'");
  EXPECT_EQ(Run("return rawget(_G, 'y') == nil"), "int64:1");
  for (const char* fn : {"loadstring", "dofile", "loadfile", "load", "require", "getfenv",
                         "setfenv", "collectgarbage", "newproxy", "module"}) {
    EXPECT_EQ(RunErr(std::string("return ") + fn + "('x')"),
              std::string("error:@user_script:1: Function \"") + fn + "\" is not supported")
        << fn;
  }
  EXPECT_EQ(RunErr("return debug.getinfo(1)"),
            "error:@user_script:1: Function \"getinfo\" is not supported");
  EXPECT_EQ(RunErr("return package.loaded"),
            "error:@user_script:1: attempt to index a non-table object(function) with key "
            "'loaded'");
  EXPECT_EQ(RunErr("return io"),
            "error:@user_script:1: Script attempted to access nonexistent global variable 'io'");
  EXPECT_EQ(Run("return print('to nowhere')"), "string:<NULL>");
  EXPECT_EQ(Run("local t = {} t.x = 5 setmetatable(t, {}) return t.x"), "int64:5");
}

TEST_F(ScriptTest, MetatablesAreHiddenAndFrozen) {
  EXPECT_EQ(Run("return {getmetatable('s'), getmetatable(1), getmetatable(print), "
                "getmetatable(_G)}"),
            "int64:4,string:readonly,string:readonly,string:readonly,string:sandbox");
  EXPECT_EQ(RunErr("string.upper = function() return 'owned' end"),
            "error:@user_script:1: Attempt to modify a readonly table");
  EXPECT_EQ(RunErr("setmetatable(1, {})"),
            "error:@user_script:1: cannot change a protected metatable");
  EXPECT_EQ(Run("return ('abc'):upper()"), "string:ABC");
  // Nothing a script did leaks into the next script of the pooled state.
  EXPECT_EQ(Run("local s = 'q' return s:rep(2)"), "string:qq");
}

TEST_F(ScriptTest, EnvironmentsSwitchWithoutRebuilding) {
  auto L = reg.GetState(&fake);
  ASSERT_TRUE(L.ok());
  lua::LState* s = L->get();
  auto field = [&](const char* code) {
    auto p = Compile(code);
    s->Push(lua::LValue::Object(s->newLFunctionL(*p, s->G->global, 0)));
    EXPECT_FALSE(s->PCall(0, 1).has_value());
    std::string r = s->Get(-1).String();
    s->SetTop(0);
    return r;
  };
  EXPECT_EQ(field("return type(redis.call) .. type(redis.register_function)"), "functionnil");
  ASSERT_TRUE(switchModuleEnv(s, kRedisModule, kRestrictedEnvKey).ok());
  EXPECT_EQ(field("return type(redis.call) .. type(redis.register_function)"), "nilfunction");
  EXPECT_EQ(field("return redis.REDIS_VERSION .. ' ' .. redis.REDIS_VERSION_NUM"), "8.4.0 525312");
  lua::LValue mt = s->G->global->metatable;
  ASSERT_TRUE(switchModuleEnv(s, kRedisModule, kRestrictedEnvKey).ok());
  EXPECT_EQ(mt.AsObject(), s->G->global->metatable.AsObject());
  EXPECT_EQ(switchModuleEnv(s, "nomodule", kRunEnvKey).error().ToString(),
            "environment \"_nelvora_run_env\" does not contain module \"nomodule\"");
  reg.RelState(std::move(*L));
}

// ---- modules ----

TEST_F(ScriptTest, BitOperations) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"bit.band(0xFFFFFFFF, 0xFF)", "255"},
      {"bit.tobit(0xFFFFFFFF)", "-1"},
      {"bit.tobit(2^32)", "0"},
      {"bit.tobit(2^31)", "-2147483648"},
      {"bit.tobit(1.5)", "2"},
      {"bit.tobit(2.5)", "2"},
      {"bit.tobit(-1.5)", "-2"},
      {"bit.lshift(1, 31)", "-2147483648"},
      {"bit.lshift(1, 32)", "1"},
      {"bit.lshift(1, -1)", "-2147483648"},
      {"bit.rshift(-1, 28)", "15"},
      {"bit.arshift(-256, 4)", "-16"},
      {"bit.rol(1, 33)", "2"},
      {"bit.ror(1, 1)", "-2147483648"},
      {"bit.bswap(1)", "16777216"},
      {"bit.bswap(255)", "-16777216"},
      {"bit.band('12', 10)", "8"},
      {"bit.bxor(1, 3, 4)", "6"},
      {"bit.tohex(255)", "000000ff"},
      {"bit.tohex(255, -2)", "FF"},
      {"bit.tohex(-1, 4)", "ffff"},
      {"bit.tohex(1, 0)", ""},
      {"bit.tohex(1, 12)", "00000001"},
      {"bit.bnot(0)", "-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("return tostring(") + c.expr + ")"), std::string("string:") + c.want)
        << c.expr;
  }
  EXPECT_EQ(RunErr("return bit.band()"),
            "error:@user_script:1: bad argument #1 to band (number expected, got nil)");
}

TEST_F(ScriptTest, StructLayouts) {
  auto bytes = [&](const std::string& expr) {
    return Run("return {string.byte(" + expr + ", 1, -1)}");
  };
  EXPECT_EQ(bytes("struct.pack('<i2', 1)"), "int64:2,int64:1,int64:0");
  EXPECT_EQ(bytes("struct.pack('>i2', 1)"), "int64:2,int64:0,int64:1");
  EXPECT_EQ(bytes("struct.pack('b', -1)"), "int64:1,int64:255");
  EXPECT_EQ(bytes("struct.pack('!4bi', 1, 2)"),
            "int64:8,int64:1,int64:0,int64:0,int64:0,int64:2,int64:0,int64:0,int64:0");
  EXPECT_EQ(Run("return struct.size('!4bi')"), "int64:8");
  EXPECT_EQ(Run("return #struct.pack('bi', 1, 2)"), "int64:5");
  EXPECT_EQ(Run("return #struct.pack('>i16', -1) .. struct.pack('>i16', -1):byte(9)"),
            "string:16255");
  EXPECT_EQ(Run("return {struct.unpack('i2', '\\255\\255')}"), "int64:2,int64:-1,int64:3");
  EXPECT_EQ(Run("return {struct.unpack('bc0', '\\3abcd')}"), "int64:2,string:abc,int64:5");
  EXPECT_EQ(Run("return struct.pack('s', 'ab') == 'ab\\0'"), "int64:1");
  EXPECT_EQ(RunErr("return struct.pack('c5', 'abc')"),
            "error:@user_script:1: bad argument #2 to pack (string too short)");
  EXPECT_EQ(RunErr("return struct.unpack('s', 'abc')"),
            "error:@user_script:1: unfinished string in data");
  EXPECT_EQ(RunErr("return struct.unpack('i4', 'abc')"),
            "error:@user_script:1: bad argument #2 to unpack (data string too short)");
  EXPECT_EQ(RunErr("return struct.unpack('b', 'a', 0)"),
            "error:@user_script:1: bad argument #3 to unpack (offset must be 1 or greater)");
  EXPECT_EQ(RunErr("return struct.pack('i33', 1)"),
            "error:@user_script:1: integral size 33 is larger than limit of 32");
  EXPECT_EQ(RunErr("return struct.pack('!3i', 1)"),
            "error:@user_script:1: alignment 3 is not a power of 2");
  EXPECT_EQ(RunErr("return struct.pack('q', 1)"),
            "error:@user_script:1: bad argument #1 to pack (invalid format option 'q')");
  EXPECT_EQ(Run("return struct.size('q')"), "int64:0");
}

// The encoders' results count against the state's memory limit before they are built: one
// string packed many times over cannot grow a result past it.
TEST_F(ScriptTest, EncodedResultsAreChargedAgainstTheMemoryLimit) {
  const std::string many =
      "local s = string.rep('x', 2^20) local t = {} for i = 1, 80 do t[i] = s end ";
  for (const char* expr :
       {"cjson.encode(t)", "cmsgpack.pack(t)", "struct.pack(string.rep('c0', 80), unpack(t))"}) {
    // A generous deadline: under the sanitizers encoding 64 MiB takes seconds.
    std::string r = Run(many + "return #" + expr, {}, {}, std::chrono::seconds(120));
    EXPECT_NE(r.find("memory limit exceeded"), std::string::npos)
        << expr << ": " << r.substr(0, 200);
  }
  const std::string few = "local s = string.rep('x', 2^20) local t = {s, s} ";
  EXPECT_EQ(Run(few + "return #cjson.encode(t)"), "int64:2097159");
  EXPECT_EQ(Run(few + "return #cmsgpack.pack(t)"), "int64:2097163");
  EXPECT_EQ(Run(few + "return #struct.pack('c0c0', s, s)"), "int64:2097152");
}

// One long decode stops at the time limit: the decoders poll the run's context as they go.
TEST_F(ScriptTest, LongDecodesStopAtTheTimeLimit) {
  const char* decodes[] = {
      "return #cjson.decode('[' .. string.rep('1,', 2^22) .. '1]')",
      "return #cmsgpack.unpack(ARGV[1])",
  };
  // A msgpack array of 2^22 small integers (0xdd, a 32-bit count).
  V packed{std::string("\xdd\x00\x40\x00\x00") + std::string(1 << 22, '\x01')};
  for (const char* code : decodes) {
    std::string r = Run(code, {}, packed, std::chrono::milliseconds(5));
    EXPECT_NE(r.find("execution timed out"), std::string::npos) << code << ": " << r.substr(0, 120);
  }
}

TEST_F(ScriptTest, MessagePack) {
  auto bytes = [&](const std::string& expr) {
    return Run("return {string.byte(cmsgpack.pack(" + expr + "), 1, -1)}");
  };
  EXPECT_EQ(bytes("1"), "int64:1,int64:1");
  EXPECT_EQ(bytes("-1"), "int64:1,int64:255");
  EXPECT_EQ(bytes("200"), "int64:2,int64:204,int64:200");
  EXPECT_EQ(bytes("-200"), "int64:3,int64:209,int64:255,int64:56");
  EXPECT_EQ(bytes("65536"), "int64:5,int64:206,int64:0,int64:1,int64:0,int64:0");
  EXPECT_EQ(bytes("0.5"), "int64:5,int64:202,int64:63,int64:0,int64:0,int64:0");
  EXPECT_EQ(bytes("-0.0"), "int64:1,int64:0");
  EXPECT_EQ(bytes("{}"), "int64:1,int64:144");
  EXPECT_EQ(bytes("{[1]=1, [3]=3}"), "int64:5,int64:130,int64:1,int64:1,int64:3,int64:3");
  EXPECT_EQ(bytes("true, nil, 'a'"), "int64:4,int64:195,int64:192,int64:161,int64:97");
  EXPECT_EQ(Run("return #cmsgpack.pack(0.1)"), "int64:9");
  // A table that contains itself ends as nil at depth 16.
  EXPECT_EQ(Run("local t = {} t[1] = t return #cmsgpack.pack(t)"), "int64:17");
  EXPECT_EQ(Run("return {cmsgpack.unpack(cmsgpack.pack('x', 7, false))}"),
            "int64:3,string:x,int64:7,string:<NULL>");
  EXPECT_EQ(Run("local s = cmsgpack.pack(1, 2) return {cmsgpack.unpack_one(s, 0)}"),
            "int64:2,int64:1,int64:1");
  EXPECT_EQ(Run("local s = cmsgpack.pack(1, 2) return {cmsgpack.unpack_one(s, 1)}"),
            "int64:2,int64:-1,int64:2");
  EXPECT_EQ(Run("local s = cmsgpack.pack(1, 2) return {cmsgpack.unpack_limit(s, 0, 1)}"),
            "int64:1,int64:1");
  EXPECT_EQ(RunErr("return cmsgpack.unpack('\\196')"),
            "error:@user_script:1: Bad data format in input.");
  EXPECT_EQ(RunErr("return cmsgpack.unpack('\\163ab')"),
            "error:@user_script:1: Missing bytes in input.");
  EXPECT_EQ(RunErr("return cmsgpack.unpack(5)"),
            "error:@user_script:1: bad argument #1 to unpack (string expected, got number)");
  EXPECT_EQ(RunErr("return cmsgpack.unpack_one('a', -1)"),
            "error:@user_script:1: Invalid request to unpack with offset of -1 and limit of 1.");
  EXPECT_EQ(RunErr("return cmsgpack.unpack('\\129\\192\\1')"),
            "error:@user_script:1: table index is nil");
  // Deep nesting is refused instead of exhausting the stack.
  EXPECT_EQ(RunErr("return cmsgpack.unpack(string.rep('\\145', 100000) .. '\\1')"),
            "error:@user_script:1: Nesting too deep in input.");
}

TEST_F(ScriptTest, JsonNumbersEscapesAndErrors) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"1", "1"},
      {"0.5", "0.5"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"123456789012", "123456789012"},
      {"'<a&b>'", "\"\\u003ca\\u0026b\\u003e\""},
      {"'\\1\\n\"'", "\"\\u0001\\n\\\"\""},
      {"'\\255'", "\"\xEF\xBF\xBD\""},
      {"{}", "[]"},
      {"{b=1, a={true, false}}", "{\"a\":[true,false],\"b\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("return cjson.encode(") + c.expr + ")"),
              std::string("string:") + c.want)
        << c.expr;
  }
  auto failed = [&](const std::string& arg) {
    return Run("local v, e = cjson.encode(" + arg + ") return {v == nil, e}");
  };
  EXPECT_EQ(failed("{1, 2, [4] = 4}"), "int64:2,int64:1,string:cannot encode sparse array");
  EXPECT_EQ(failed("(function() local t = {} return {t, t} end)()"),
            "int64:2,int64:1,string:cannot encode recursively nested tables to JSON");
  EXPECT_EQ(failed("{[true] = 1}"),
            "int64:2,int64:1,string:cannot encode mixed or invalid key types");
  EXPECT_EQ(failed("print"), "int64:2,int64:1,string:cannot encode function to JSON");
  EXPECT_EQ(Run("local t = cjson.decode('[1,null,3]') return {#t, t[2]}"),
            "int64:2,int64:2,int64:3");
  EXPECT_EQ(Run("local t = cjson.decode('{\"a\":null,\"b\":\"\\\\ud83d\\\\ude00\"}') "
                "return {t.a == nil, t.b}"),
            "int64:2,int64:1,string:\xF0\x9F\x98\x80");
  EXPECT_EQ(Run("return cjson.decode('2.5') * 2"), "int64:5");
  EXPECT_EQ(Run("local v, e = cjson.decode('[1,') return v == nil and e ~= nil"), "int64:1");
  EXPECT_EQ(Run("local v, e = cjson.decode(string.rep('[', 5000)) return v == nil"), "int64:1");
  EXPECT_EQ(Run("local d = {} for i = 1, 2000 do d = {d} end return cjson.encode(d) == nil"),
            "int64:1");
}

TEST_F(ScriptTest, ClockCountsFromTheRunsStart) {
  EXPECT_EQ(Run("return os.clock() >= 0 and type(os.clock()) == 'number'"), "int64:1");
  // A run that spends a while, then runs on the pooled states: each starts its clock afresh,
  // and a coroutine of the run reads the run's clock.
  EXPECT_EQ(Run("while os.clock() < 0.2 do end "
                "return coroutine.wrap(function() return os.clock() >= 0.2 end)()"),
            "int64:1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run("return os.clock() < 0.15"), "int64:1");
  EXPECT_EQ(RunErr("return os.time()").substr(0, 40), "error:@user_script:1: attempt to call a ");
}

// ---- the redis table and the Lua client ----

TEST_F(ScriptTest, CallSendsStringsAndNumbersAndRaisesCommandErrors) {
  fake.replies["SET"] = [](clients::Client& c) { c.WriteOK(); };
  EXPECT_EQ(Run("return redis.call('set', 'k', 10, 1.5)"), "string:OK");
  EXPECT_EQ(fake.sent.back(), (V{"SET", "k", "10", "1.5"}));
  EXPECT_TRUE(fake.nested_seen);
  EXPECT_FALSE(clients::GetContext(*caller).Script.Nested);
  EXPECT_EQ(RunErr("return redis.call('set', true)"),
            "error:@user_script:1: Lua redis() command arguments must be strings or integers");
  EXPECT_EQ(RunErr("return redis.call()"),
            "error:@user_script:1: Please specify at least one argument for redis.call()");
  EXPECT_EQ(RunErr("return redis.call('nope')"), "error:@user_script:1: ERR unknown command");
  EXPECT_EQ(Run("return redis.pcall('nope')"), "error:ERR unknown command");
  EXPECT_EQ(Run("local r = redis.pcall('nope') return r.err"), "string:ERR unknown command");
}

TEST_F(ScriptTest, EachCallSendsOnlyItsOwnArgumentsAndAnUpperCaseName) {
  // The argument strings are reused from call to call: a shorter call after a longer one, and a
  // number after a long string, must send exactly what it was given.
  const std::string longName(40, 'q');
  fake.replies["SET"] = [](clients::Client& c) { c.WriteOK(); };
  fake.replies["GET"] = [](clients::Client& c) { c.WriteBlob("v"); };
  fake.replies[std::string(40, 'Q')] = [](clients::Client& c) { c.WriteInt(7); };
  fake.sent.clear();
  EXPECT_EQ(Run("redis.call('set', KEYS[1], ARGV[1], 'EX', 100) "
                "local g = redis.call('gEt', 'k') "
                "return {g, redis.call('" +
                    longName + "', 2.5), redis.call('Set', 3)}",
                {"a-key-longer-than-the-small-string-buffer"}, {"a-value"}),
            "int64:3,string:v,int64:7,string:OK");
  ASSERT_EQ(fake.sent.size(), 4u);
  EXPECT_EQ(fake.sent[0],
            (V{"SET", "a-key-longer-than-the-small-string-buffer", "a-value", "EX", "100"}));
  EXPECT_EQ(fake.sent[1], (V{"GET", "k"}));
  EXPECT_EQ(fake.sent[2], (V{std::string(40, 'Q'), "2.5"}));
  EXPECT_EQ(fake.sent[3], (V{"SET", "3"}));
  // A bad argument after good ones fails the call without sending it.
  EXPECT_EQ(RunErr("return redis.call('set', 'k', 'v', {})"),
            "error:@user_script:1: Lua redis() command arguments must be strings or integers");
  EXPECT_EQ(fake.sent.size(), 4u);
}

TEST_F(ScriptTest, EachCallStartsFromACleanClientThatSpeaksForTheCaller) {
  // One client serves every call of a thread: what a call leaves in it (an error, a reply cut
  // short, a name of its own) must not reach the next call.
  caller->SetId(4242);
  caller->SetName("the-caller");
  fake.replies["GET"] = [](clients::Client& c) { c.WriteBlob("v"); };
  fake.replies["FAIL"] = [](clients::Client& c) { c.WriteError(base::Error("ERR failed")); };
  fake.replies["CUT"] = [](clients::Client& c) {
    c.BeginArray(3);
    c.WriteBlob("only-one");
  };
  fake.replies["NAMEIT"] = [](clients::Client& c) {
    c.SetName("own");
    c.WriteBlob(c.Name());
  };
  fake.replies["WHO"] = [](clients::Client& c) {
    c.BeginArray(3);
    c.WriteInt(c.Id());
    c.WriteBlob(c.Name());
    c.WriteInt(c.LastError() ? 1 : 0);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"redis.pcall('fail') return redis.call('get', 'k')", "string:v"},
      {"local r = redis.pcall('fail') return {r.err, redis.call('get', 'k')}",
       "int64:2,string:ERR failed,string:v"},
      {"local c = redis.call('cut') return {#c, redis.call('get', 'k')}",
       "int64:2,int64:1,string:v"},
      {"local n = redis.call('nameit') return {n, redis.call('who')}",
       "int64:2,string:own,int64:3,int64:4242,string:the-caller,int64:0"},
      {"redis.pcall('fail') return redis.call('who')",
       "int64:3,int64:4242,string:the-caller,int64:0"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(Run(code), want) << code;
}

TEST_F(ScriptTest, RepliesBecomeLuaValuesInBothProtocols) {
  fake.replies["NULL"] = [](clients::Client& c) { c.WriteNull(); };
  fake.replies["MAP"] = [](clients::Client& c) {
    c.BeginMap(2);
    c.WriteBlob("f");
    c.WriteInt(1);
    c.WriteBlob("g");
    c.WriteDouble(1.5);
  };
  fake.replies["SET3"] = [](clients::Client& c) {
    c.BeginSet(2);
    c.WriteBlob("a");
    c.WriteBlob("b");
  };
  fake.replies["MISC"] = [](clients::Client& c) {
    c.BeginArray(4);
    c.WriteBool(true);
    c.WriteBigNumber("12\n3");
    c.WriteVerbatimString("markdown", "txt");
    c.BeginArray(0);
  };
  EXPECT_EQ(Run("return redis.call('null') == false"), "int64:1");
  EXPECT_EQ(Run("redis.setresp(3) return redis.call('null') == nil"), "bool:true");
  EXPECT_EQ(Run("local r = redis.call('map') return {#r, r[1], r[4]}"),
            "int64:3,int64:4,string:f,string:1.5");
  EXPECT_EQ(Run("redis.setresp(3) local r = redis.call('map') return {r.map.f, r.map.g.double}"),
            "int64:2,int64:1,int64:1");
  EXPECT_EQ(Run("redis.setresp('3.0') local r = redis.call('set3') return {r.set.a, r.set.b}"),
            "int64:2,bool:true,bool:true");
  EXPECT_EQ(Run("local r = redis.call('misc') return {r[1], r[2], r[3], #r[4]}"),
            "int64:4,int64:1,string:12 3,string:txt,int64:0");
  EXPECT_EQ(Run("redis.setresp(3) local r = redis.call('misc') "
                "return {tostring(r[1]), r[2].big_number, r[3].verbatim_string.format}"),
            "int64:3,string:true,string:12\n3,string:mar");
  EXPECT_EQ(RunErr("redis.setresp(4)"), "error:@user_script:1: RESP version must be 2 or 3.");
}

TEST_F(ScriptTest, CallsMadeAsStatementsAnswerAsCallsThatKeepTheirReply) {
  // A call whose results are dropped builds no Lua value of its reply, but it must raise what
  // the kept call raises, and leave the thread's client as clean for the next call.
  fake.replies["GET"] = [](clients::Client& c) { c.WriteBlob("v"); };
  fake.replies["FAIL"] = [](clients::Client& c) { c.WriteError(base::Error("ERR failed")); };
  fake.replies["TWICE"] = [](clients::Client& c) {
    c.WriteBlob("a");
    c.WriteBlob("b");
  };
  fake.replies["LENAFTER"] = [](clients::Client& c) {
    c.WriteBlob("a");
    c.BeginArray(1);
    c.WriteBlob("b");
  };
  fake.replies["FAILINSIDE"] = [](clients::Client& c) {
    c.BeginArray(2);
    c.WriteBlob("a");
    c.WriteError(base::Error("ERR inner"));
  };
  fake.replies["CUT"] = [](clients::Client& c) {
    c.BeginArray(3);
    c.BeginMap(2);
    c.WriteBlob("k");
  };
  fake.replies["ALL"] = [](clients::Client& c) {
    c.BeginArray(7);
    c.BeginMap(1);
    c.WriteBlob("f");
    c.WriteDouble(1.5);
    c.BeginSet(1);
    c.WriteInline("s");
    c.WriteBigNumber("12");
    c.WriteVerbatimString("txt", "t");
    c.WriteNull();
    c.WriteBool(false);
  };
  for (const char* cmd : {"fail", "twice", "lenafter", "failinside"}) {
    const std::string kept = RunErr(std::string("return redis.call('") + cmd + "')");
    EXPECT_NE(kept.find("error:@user_script:1: "), std::string::npos) << kept;
    EXPECT_EQ(RunErr(std::string("redis.call('") + cmd + "') return 1"), kept) << cmd;
    EXPECT_EQ(RunErr(std::string("local function f() redis.call('") + cmd + "') end f()"), kept)
        << cmd;
    EXPECT_EQ(Run(std::string("redis.pcall('") + cmd + "') return 1"), "int64:1") << cmd;
  }
  for (const char* resp : {"", "redis.setresp(3) "}) {
    const std::string kept = Run(std::string(resp) + "return redis.call('all')");
    EXPECT_EQ(
        Run(std::string(resp) + "redis.call('all') redis.call('cut') return redis.call('all')"),
        kept);
    EXPECT_EQ(Run(std::string(resp) + "redis.call('cut') return redis.call('get', 'k')"),
              "string:v");
  }
  // A dropped reply takes no memory: one too large for the limit when kept goes through.
  reg.SetMaxMemory(8 << 20);
  fake.replies["BIG"] = [](clients::Client& c) {
    c.BeginArray(2000000);
    for (int i = 0; i < 2000000; ++i) c.WriteBlob("0123456789");
  };
  EXPECT_EQ(Run("redis.pcall('big') return redis.call('get', 'k')"), "string:v");
  std::string r = Run("return #redis.pcall('big')");
  EXPECT_NE(r.find("memory limit exceeded"), std::string::npos) << r.substr(0, 200);
}

TEST_F(ScriptTest, HelperFunctions) {
  EXPECT_EQ(Run("return redis.sha1hex('')"), "string:da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Run("return redis.sha1hex({}) == redis.sha1hex('')"), "int64:1");
  EXPECT_EQ(Run("return redis.sha1hex(7) == redis.sha1hex('7')"), "int64:1");
  EXPECT_EQ(Run("return redis.error_reply(5)"), "error:ERR wrong number or type of arguments");
  EXPECT_EQ(Run("return redis.error_reply('MY err')"), "error:MY err");
  EXPECT_EQ(Run("return redis.status_reply('fine')"), "string:fine");
  EXPECT_EQ(RunErr("redis.log(1)"), "error:@user_script:1: wrong number of arguments");
  EXPECT_EQ(Run("return redis.log(redis.LOG_WARNING, 'x')"), "string:<NULL>");
  EXPECT_EQ(RunErr("redis.breakpoint()"), "error:@user_script:1: function not supported");
  EXPECT_EQ(Run("return redis.replicate_commands()"), "int64:1");
}

// ---- results as replies ----

TEST_F(ScriptTest, ResultsAsReplies) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"return {1, 2, nil, 4}", "int64:2,int64:1,int64:2"},
      {"return 3.99", "int64:3"},
      {"return -0.5", "int64:0"},
      {"return true", "int64:1"},
      {"return false", "string:<NULL>"},
      {"return {err = 'no class'}", "error:no class"},
      {"return {ok = 5}", "int64:0"},
      {"return {map = {a = 1}}", "int64:1,string:a,int64:1"},
      {"return {set = {a = true}}", "int64:1,string:a"},
      {"return {double = 1.5}", "float64:1.5"},
      {"return {big_number = '1\\n2'}", "string:1 2"},
      {"return {1, {2, {ok = 'x'}}}", "int64:2,int64:1,int64:2,int64:2,string:x"},
      {"return print", "string:<NULL>"},
      {"return", "string:<NULL>"},
      {"redis.setresp(3) return false", "bool:false"},
      {"local t = {} t[1] = t return t",
       "error:ERR Error running script: reply nested more than 1000 levels deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.want) << c.code;
}

// ---- limits ----

TEST_F(ScriptTest, DeadlineAndMemoryLimitEndRuns) {
  EXPECT_EQ(Run("while true do end", {}, {}, std::chrono::milliseconds(50)),
            "error:execution timed out");
  // Library calls that run long on their own (a backtracking match over 1 MiB) end there too.
  EXPECT_EQ(Run("return string.rep('x', 2^20):match('.-y')", {}, {}, std::chrono::milliseconds(50)),
            "error:execution timed out");
  reg.SetMaxMemory(8 << 20);
  std::string r = Run("local t = {} for i = 1, 1e8 do t[i] = i end");
  EXPECT_NE(r.find("memory limit exceeded"), std::string::npos) << r;
  // The state that hit the limit serves the next script.
  EXPECT_EQ(Run("return 1"), "int64:1");
  // A reply too large for the limit fails the script, not the command writing it.
  bool finished = false;
  fake.replies["BIG"] = [&](clients::Client& c) {
    c.BeginArray(2000000);
    for (int i = 0; i < 2000000; ++i) c.WriteInt(i);
    finished = true;
  };
  r = Run("return #redis.pcall('big')");
  EXPECT_TRUE(finished);
  EXPECT_NE(r.find("memory limit exceeded"), std::string::npos) << r.substr(0, 200);
}

// A script cannot outlast its time limit by splitting its work into many short nested runs,
// nor go on after catching the time-out error: nothing it asks for after the limit is run.
TEST_F(ScriptTest, TimedOutScriptsRunNoFurtherCommands) {
  fake.replies["SET"] = [](clients::Client& c) { c.WriteOK(); };
  const std::string set = " redis.call('SET', 'k', 'v') return 'finished'";
  const std::string loop = "function() while true do end end";
  const std::string codes[] = {
      "local function leaf() end local function mk(inner) return function() for i = 1, 40 do "
      "pcall(inner) end end end local f = leaf for d = 1, 4 do f = mk(f) end f()" +
          set,
      "pcall(" + loop + ")" + set,
      "coroutine.resume(coroutine.create(" + loop + "))" + set,
  };
  for (const std::string& code : codes) {
    fake.sent.clear();
    EXPECT_EQ(Run(code, {}, {}, std::chrono::milliseconds(20)), "error:execution timed out")
        << code;
    EXPECT_TRUE(fake.sent.empty()) << code;
  }
}

// ---- registry ----

TEST_F(ScriptTest, CacheEvictsBeyondItsLimitKeepingTheNewScript) {
  for (int i = 0; i < 5; ++i) {
    std::string body = "return " + std::to_string(i);
    ASSERT_TRUE(reg.CompileOrGet(Sha1Hex(body), body).ok());
  }
  int kept = 0;
  for (int i = 0; i < 5; ++i) kept += reg.Exists(Sha1Hex("return " + std::to_string(i)));
  EXPECT_EQ(kept, 3);
  EXPECT_TRUE(reg.Exists(Sha1Hex("return 4")));
  // An EVALSHA miss: sha given as the body.
  auto miss = reg.CompileOrGet("0123", "0123");
  ASSERT_TRUE(miss.ok());
  EXPECT_EQ(*miss, nullptr);
  auto flagged = reg.CompileOrGet("f", "#!lua flags=no-writes\nreturn 1");
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ((*flagged)->Flags, V{"no-writes"});
  auto bad = reg.CompileOrGet("g", "#!lua flags=a flags=b\nreturn 1");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(reg.Exists("g"));
  LuaRegistry none;
  none.Init(1 << 20, 0);
  ASSERT_TRUE(none.CompileOrGet("s", "return 1").ok());
  EXPECT_FALSE(none.Exists("s"));
}

// A script looked up again and again is found as long as it is cached, and not once it has
// left the cache (flushed or evicted), nor through another registry.
TEST_F(ScriptTest, ScriptsLookedUpAgainLeaveWithTheCache) {
  LuaRegistry one;
  one.Init(1 << 20, 1);
  const std::string a = "return 'a'", b = "return 'b'";
  auto lookup = [](LuaRegistry& r, const std::string& body) {
    auto got = r.CompileOrGet(Sha1Hex(body), Sha1Hex(body));
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : nullptr;
  };
  auto made = one.CompileOrGet(Sha1Hex(a), a);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(lookup(one, a), *made);
  EXPECT_EQ(lookup(one, a), *made);
  EXPECT_EQ(lookup(reg, a), nullptr);  // the same script, another registry
  EXPECT_EQ(lookup(one, a), *made);
  ASSERT_TRUE(one.CompileOrGet(Sha1Hex(b), b).ok());  // evicts a
  EXPECT_FALSE(one.Exists(Sha1Hex(a)));
  EXPECT_EQ(lookup(one, a), nullptr);
  auto kept = lookup(one, b);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(lookup(one, b), kept);
  one.FlushCache();
  EXPECT_EQ(lookup(one, b), nullptr);
  ASSERT_TRUE(one.CompileOrGet(Sha1Hex(b), b).ok());
  EXPECT_NE(lookup(one, b), nullptr);
  one.FlushMemory();
  EXPECT_EQ(lookup(one, b), nullptr);
}

TEST_F(ScriptTest, StatesAreReusedAndStaleOnesClosed) {
  auto a = reg.GetState(&fake);
  lua::LState* first = a->get();
  reg.RelState(std::move(*a));
  auto b = reg.GetState(&fake);
  EXPECT_EQ(b->get(), first);  // no state built per call
  auto body = Compile("redis.register_function('F', function() return 1 end)");
  reg.SaveLibrary("lib", {{"F", {}, ""}}, *body);
  EXPECT_EQ(reg.LibVersion(), 0);  // a new library leaves pooled states alone
  auto fn = reg.GetLuaFunction(b->get(), "f", std::chrono::seconds(1));
  ASSERT_TRUE(fn.ok()) << fn.error();
  reg.SaveLibrary("lib", {{"G", {}, ""}}, *body);
  EXPECT_EQ(reg.LibVersion(), 1);
  EXPECT_FALSE(reg.HasFunction("f").has_value());
  EXPECT_TRUE(reg.HasFunction("g").has_value());
  reg.RelState(std::move(*b));
  EXPECT_EQ(reg.PooledStates(), 0);  // stale: closed, not pooled
  auto c = reg.GetState(&fake);
  EXPECT_EQ(reg.GetLuaFunction(c->get(), "nope", std::chrono::seconds(1)).error().ToString(),
            "ERR Function not found");
  reg.RelState(std::move(*c));
  EXPECT_EQ(reg.PooledStates(), 1);
}

// A state goes back to the pool without the last run's KEYS and ARGV (a library body that
// runs on it next must not see another caller's keys), and the run after that sees its own.
TEST_F(ScriptTest, PooledStatesKeepNoKeysOrArgumentsOfTheRunBefore) {
  EXPECT_EQ(Run("return KEYS[1] .. ARGV[1]", {"k1"}, {"a1"}), "string:k1a1");
  auto L = reg.GetState(&fake);
  ASSERT_TRUE(L.ok());
  lua::LState* s = L->get();
  lua::LTable* env = RunEnvTable(s);
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(env->RawGetString("KEYS").IsNil());
  EXPECT_TRUE(env->RawGetString("ARGV").IsNil());
  auto table = [&](std::string_view item) {
    lua::LTable* t = s->CreateTable(1, 0);
    t->RawSetInt(1, s->Str(item));
    return t;
  };
  SetFrozenRunTables(s, env, table("k2"), table("a2"));
  lua::LValue keys = env->RawGetString("KEYS"), argv = env->RawGetString("ARGV");
  ASSERT_TRUE(keys.IsTable() && argv.IsTable());
  EXPECT_EQ(keys.AsTable()->RawGetInt(1).String(), "k2");
  EXPECT_EQ(argv.AsTable()->RawGetInt(1).String(), "a2");
  reg.RelState(std::move(*L));
}

// A state taken ahead for a run may go back to the pool with that run's KEYS and ARGV (tables
// of its run cache) left in place; whoever takes it for anything else finds neither, and one
// given back holding large strings keeps neither either.
TEST_F(ScriptTest, RunTablesLeftInAPooledStateAreClearedForOtherUses) {
  auto takeAhead = [&](const V& keys, const V& args) {
    auto t = reg.TryGetState(&fake);
    EXPECT_NE(t, nullptr);
    lua::LState* s = t.get();
    RunCache& cache = RunCache::Of(s);
    SetFrozenRunTables(s, RunEnvTable(s), *cache.Table(s, 0, false, keys),
                       *cache.Table(s, 0, true, args));
    cache.run_tables_left = true;
    reg.RelState(std::move(t));
    return s;
  };
  auto runTables = [&](lua::LState* s) {
    lua::LTable* env = RunEnvTable(s);
    return std::pair(env->RawGetString("KEYS"), env->RawGetString("ARGV"));
  };
  lua::LState* s = takeAhead({"k1"}, {"a1"});
  auto again = reg.TryGetState(&fake);
  ASSERT_EQ(again.get(), s);
  EXPECT_EQ(runTables(s).first.AsTable()->RawGetInt(1).String(), "k1");  // left for this run
  reg.RelState(std::move(again));
  auto other = reg.GetState(&fake);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->get(), s);
  EXPECT_TRUE(runTables(s).first.IsNil());
  EXPECT_TRUE(runTables(s).second.IsNil());
  reg.RelState(std::move(*other));
  EXPECT_EQ(takeAhead({"k"}, {std::string(RunCache::kMaxHeldBytes + 1, 'x')}), s);
  auto large = reg.TryGetState(&fake);
  ASSERT_EQ(large.get(), s);
  EXPECT_TRUE(runTables(s).first.IsNil());
  EXPECT_TRUE(runTables(s).second.IsNil());
  reg.RelState(std::move(large));
}

// A pooled state's run cache keeps its KEYS and ARGV tables from one run to the next, one for
// each of the last few counts of items, each renewed for the run that takes it, and lets go of
// them when given back holding large strings: a state in the pool keeps no large value of a
// run alive.
TEST_F(ScriptTest, RunTablesAreKeptUnlessTheyHoldLargeStrings) {
  auto L = reg.GetState(&fake);
  ASSERT_TRUE(L.ok());
  lua::LState* s = L->get();
  RunCache& cache = RunCache::Of(s);
  auto keys = [&](const V& items) { return *cache.Table(s, 0, false, items); };
  auto holds = [&](lua::LTable* t, const V& items) {
    EXPECT_EQ(t->Len(), static_cast<int64_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(t->RawGetInt(static_cast<int64_t>(i + 1)).String(), items[i]);
    }
    EXPECT_TRUE(t->RawGetInt(static_cast<int64_t>(items.size() + 1)).IsNil());
    EXPECT_TRUE(s->IsTableReadOnly(t));
  };
  static_assert(RunCache::kSizes == 4);
  lua::LTable* two = keys({"a", "b"});
  lua::LTable* one = keys({"c"});
  EXPECT_NE(one, two);
  EXPECT_EQ(keys({"d", "e"}), two);
  holds(two, {"d", "e"});
  EXPECT_EQ(*cache.Table(s, 0, true, {"x", "y"}), *cache.Table(s, 0, true, {"z", "y"}));
  EXPECT_NE(*cache.Table(s, 0, true, {"x", "y"}), two);  // ARGV's tables are others
  lua::LTable* three = keys({"a", "b", "c"});
  lua::LTable* four = keys({"a", "b", "c", "d"});
  EXPECT_EQ(keys({"f", "g"}), two);
  // Every table is in use: a fifth count renews the one used least recently, then the next.
  EXPECT_EQ(keys({"1", "2", "3", "4", "5"}), one);
  holds(one, {"1", "2", "3", "4", "5"});
  lua::LTable* first = keys({"c"});
  EXPECT_EQ(first, three);
  holds(first, {"c"});
  EXPECT_EQ(keys({"a", "b", "c", "d"}), four);
  reg.RelState(std::move(*L));
  L = reg.GetState(&fake);
  ASSERT_TRUE(L.ok());
  ASSERT_EQ(L->get(), s);
  EXPECT_EQ(keys({"d"}), first);
  *cache.Table(s, 3, true, {std::string(RunCache::kMaxHeldBytes + 1, 'x')});
  reg.RelState(std::move(*L));
  L = reg.GetState(&fake);
  ASSERT_TRUE(L.ok());
  ASSERT_EQ(L->get(), s);
  EXPECT_NE(keys({"e"}), first);
  reg.RelState(std::move(*L));
}

// States taken ahead of a run's locks are bounded, counting every state out in either way,
// and each one given back (pooled or closed as stale) makes room again.
TEST_F(ScriptTest, StatesTakenAheadAreBounded) {
  std::vector<std::unique_ptr<lua::LState>> out;
  auto held = reg.GetState(&fake);
  ASSERT_TRUE(held.ok());
  while (auto s = reg.TryGetState(&fake)) out.push_back(std::move(s));
  EXPECT_EQ(static_cast<int64_t>(out.size()) + 1, LuaRegistry::kMaxStatesOut);
  reg.RelState(std::move(*held));
  auto again = reg.TryGetState(&fake);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(reg.TryGetState(&fake), nullptr);
  reg.FlushMemory();  // the states out are stale now: given back, they are closed
  reg.RelState(std::move(again));
  for (auto& s : out) reg.RelState(std::move(s));
  EXPECT_EQ(reg.PooledStates(), 0);
  auto fresh = reg.TryGetState(&fake);
  EXPECT_NE(fresh, nullptr);
  reg.RelState(std::move(fresh));
}

// States are counted by the thread that took them: one alone takes kMaxStatesOut, another then
// only its share, and states given back on another thread are counted off where they were
// counted, so that the bound stays whole for either thread.
TEST_F(ScriptTest, StatesGivenBackOnAnotherThreadLeaveTheBoundWhole) {
  using States = std::vector<std::unique_ptr<lua::LState>>;
  auto takeAll = [&] {
    States out;
    while (auto s = reg.TryGetState(&fake)) out.push_back(std::move(s));
    return out;
  };
  States first;
  std::thread([&] { first = takeAll(); }).join();
  EXPECT_EQ(static_cast<int64_t>(first.size()), LuaRegistry::kMaxStatesOut);
  States share = takeAll();
  EXPECT_EQ(static_cast<int64_t>(share.size()), LuaRegistry::kOutShare);
  for (auto& s : share) reg.RelState(std::move(s));
  for (auto& s : first) reg.RelState(std::move(s));
  States again = takeAll();
  EXPECT_EQ(static_cast<int64_t>(again.size()), LuaRegistry::kMaxStatesOut);
  std::thread([&] {
    States other = takeAll();
    EXPECT_EQ(static_cast<int64_t>(other.size()), LuaRegistry::kOutShare);
    for (auto& s : other) reg.RelState(std::move(s));
  }).join();
  for (auto& s : again) reg.RelState(std::move(s));
}

TEST_F(ScriptTest, LazyLibraryLoadRunsUnderTheTimeLimit) {
  auto body = Compile("while true do end");
  reg.SaveLibrary("spin", {{"s", {}, ""}}, *body);
  auto L = reg.GetState(&fake);
  auto fn = reg.GetLuaFunction(L->get(), "s", std::chrono::milliseconds(50));
  ASSERT_FALSE(fn.ok());
  EXPECT_EQ(fn.error().ToString(), "execution timed out");
  reg.RelState(std::move(*L));
}

// A library's body loaded into a state registers its own functions only: a name it did not
// have when loaded (another library's here) is refused and leaves that function in place.
TEST_F(ScriptTest, LazyLibraryLoadRegistersOnlyTheLibrarysOwnFunctions) {
  reg.SaveLibrary("victim", {{"vf", {}, ""}},
                  *Compile("redis.register_function('vf', function() return 1 end)"));
  reg.SaveLibrary("caught", {{"cf", {}, ""}},
                  *Compile("redis.register_function('CF', function() return 2 end) "
                           "pcall(redis.register_function, 'vf', function() return 3 end)"));
  reg.SaveLibrary("raised", {{"rf", {}, ""}},
                  *Compile("redis.register_function('vf', function() return 4 end) "
                           "redis.register_function('rf', function() return 5 end)"));
  auto L = reg.GetState(&fake);
  lua::LState* s = L->get();
  auto vf = reg.GetLuaFunction(s, "vf", std::chrono::seconds(1));
  ASSERT_TRUE(vf.ok()) << vf.error();
  ASSERT_TRUE(reg.GetLuaFunction(s, "cf", std::chrono::seconds(1)).ok());
  auto rf = reg.GetLuaFunction(s, "rf", std::chrono::seconds(1));
  ASSERT_FALSE(rf.ok());
  EXPECT_NE(rf.error().ToString().find("ERR function 'vf' does not belong to library 'raised'"),
            std::string::npos)
      << rf.error();
  EXPECT_TRUE(registryGet(s, std::string(kFuncKeyPrefix) + "rf").IsNil());
  auto again = reg.GetLuaFunction(s, "vf", std::chrono::seconds(1));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AsFunction(), vf->AsFunction());
  reg.RelState(std::move(*L));
}

TEST_F(ScriptTest, KillCancelsOnlyRunsOfItsKind) {
  auto ctx = lua::Context::WithTimeout(lua::Context::Background(), std::chrono::seconds(5));
  EXPECT_EQ(reg.Kill(LuaRegistry::RunKind::kScript).killed, 0);
  {
    auto h = reg.TrackRun(LuaRegistry::RunKind::kFunction, ctx);
    EXPECT_EQ(reg.Kill(LuaRegistry::RunKind::kScript).killed, 0);
    EXPECT_FALSE(ctx->Done());
    EXPECT_EQ(reg.Kill(LuaRegistry::RunKind::kFunction).killed, 1);
    EXPECT_TRUE(ctx->Done());
  }
  EXPECT_EQ(reg.Kill(LuaRegistry::RunKind::kFunction).killed, 0);
}

// A run that has written is never stopped by a kill, which would leave part of its writes
// applied; one killed before its first write does not make it. Each run of a thread is judged
// by its own writes.
TEST_F(ScriptTest, KillSparesRunsThatHaveWritten) {
  EXPECT_TRUE(LuaRegistry::NoteRunWrites()) << "no run on this thread";
  auto outer_ctx = lua::Context::WithTimeout(nullptr, std::chrono::seconds(5));
  auto outer = reg.TrackRun(LuaRegistry::RunKind::kScript, outer_ctx);
  ASSERT_TRUE(LuaRegistry::NoteRunWrites());
  ASSERT_TRUE(LuaRegistry::NoteRunWrites());
  {
    auto ctx = lua::Context::WithTimeout(nullptr, std::chrono::seconds(5));
    auto h = reg.TrackRun(LuaRegistry::RunKind::kScript, ctx);
    LuaRegistry::KillResult r = reg.Kill(LuaRegistry::RunKind::kScript);
    EXPECT_EQ(r.killed, 1);
    EXPECT_EQ(r.unkillable, 1);
    EXPECT_TRUE(ctx->Done());
    EXPECT_FALSE(outer_ctx->Done());
    EXPECT_FALSE(LuaRegistry::NoteRunWrites()) << "killed before its first write";
  }
  // The outer run is current again, and has written.
  EXPECT_TRUE(LuaRegistry::NoteRunWrites());
  LuaRegistry::KillResult r = reg.Kill(LuaRegistry::RunKind::kScript);
  EXPECT_EQ(r.killed, 0);
  EXPECT_EQ(r.unkillable, 1);
  EXPECT_FALSE(outer_ctx->Done());
}

TEST(ShaMetrics, RowsSortedAndCapped) {
  LuaShaMetrics m(150);
  for (int i = 0; i < 150; ++i) {
    CallStats s;
    s.Commands = 2;
    s.Duration = std::chrono::nanoseconds(100);
    s.CommandTime = std::chrono::nanoseconds(300);
    for (int k = 0; k <= i % 3; ++k) m.Increase("sha" + std::to_string(100 + i), "n", s);
  }
  auto rows = m.Load();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].Count, 3u);
  EXPECT_GT(rows[0].Sha, rows[1].Sha);
  EXPECT_EQ(rows[0].CommandDurationNs, 300u);  // capped at the run's duration
  EXPECT_EQ(rows[0].LuaDurationNs, 0u);
  EXPECT_EQ(rows[0].AvgCommandDurationNs, 50u);
  LuaShaMetrics full(1);
  full.Increase("a", "", CallStats{5});
  full.Increase("b", "", CallStats{7});
  EXPECT_EQ(full.Size(), 1);
  EXPECT_EQ(full.Commands(), 12u);
}

// Runs counted together read back as the same runs counted one at a time: sums, maxima, and
// the failure kinds.
TEST(ShaMetrics, RunsCountedTogetherMatchRunsCountedAlone) {
  auto run = [](int64_t cmds, int64_t ns, int64_t cmd_ns, uint64_t bytes, bool failed, bool timeout,
                bool memory) {
    CallStats s;
    s.Commands = cmds;
    s.Duration = std::chrono::nanoseconds(ns);
    s.CommandTime = std::chrono::nanoseconds(cmd_ns);
    s.AllocatedBytes = bytes;
    s.Failed = failed;
    s.IsTimeout = timeout;
    s.IsMemoryLimit = memory;
    return s;
  };
  const std::vector<CallStats> runs = {
      run(2, 900, 400, 64, false, false, false), run(1, 300, 500, 16, true, false, false),
      run(0, 5000, 0, 4096, true, true, false), run(3, 700, 100, 0, true, false, true)};
  LuaShaMetrics alone(10), together(10);
  for (const CallStats& s : runs) alone.Increase("sha", "f", s);
  together.Increase("sha", "f", std::span<const CallStats>(runs));
  auto a = alone.Load(), t = together.Load();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  auto fields = [](const LuaShaMetric& m) {
    return std::vector<uint64_t>{
        m.Count,         m.FailureCount,        m.TimeoutCount,     m.MemoryLimitCount,
        m.CommandCount,  m.TotalDurationNs,     m.MaxDurationNs,    m.CommandDurationNs,
        m.LuaDurationNs, m.TotalAllocatedBytes, m.MaxAllocatedBytes};
  };
  EXPECT_EQ(fields(t[0]), fields(a[0]));
  EXPECT_EQ(fields(t[0]),
            (std::vector<uint64_t>{4, 3, 1, 1, 6, 6900, 5000, 800, 6100, 4176, 4096}));
  EXPECT_EQ(t[0].ScriptName, "f");
  EXPECT_EQ(together.Commands(), alone.Commands());
}

// Runs counted on many threads (each adding to its own stripe) read back as their sums and the
// largest of their maxima; a reset clears every thread's share.
TEST(ShaMetrics, RunsOnManyThreadsSumAndReset) {
  LuaShaMetrics m(10);
  constexpr int kThreads = 12, kRuns = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kRuns; ++i) {
        CallStats s;
        s.Commands = 2;
        s.Duration = std::chrono::nanoseconds(10 + t);
        s.CommandTime = std::chrono::nanoseconds(4);
        s.AllocatedBytes = static_cast<uint64_t>(t);
        s.Failed = i % 5 == 0;
        m.Increase("sha", "name", s);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = m.Load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Count, uint64_t{kThreads * kRuns});
  EXPECT_EQ(rows[0].FailureCount, uint64_t{kThreads * kRuns / 5});
  EXPECT_EQ(rows[0].CommandCount, uint64_t{2 * kThreads * kRuns});
  uint64_t total = 0, allocated = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += uint64_t{kRuns} * (10 + t);
    allocated += uint64_t{kRuns} * t;
  }
  EXPECT_EQ(rows[0].TotalDurationNs, total);
  EXPECT_EQ(rows[0].CommandDurationNs, uint64_t{4 * kThreads * kRuns});
  EXPECT_EQ(rows[0].LuaDurationNs, total - 4 * kThreads * kRuns);
  EXPECT_EQ(rows[0].MaxDurationNs, uint64_t{10 + kThreads - 1});
  EXPECT_EQ(rows[0].TotalAllocatedBytes, allocated);
  EXPECT_EQ(rows[0].MaxAllocatedBytes, uint64_t{kThreads - 1});
  EXPECT_EQ(rows[0].ScriptName, "name");
  EXPECT_EQ(m.Commands(), uint64_t{2 * kThreads * kRuns});
  m.Reset();
  EXPECT_EQ(m.Commands(), 0u);
  EXPECT_EQ(m.Size(), 0);
  m.Increase("sha", "name", CallStats{3});
  rows = m.Load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Count, 1u);
  EXPECT_EQ(m.Commands(), 3u);
}

}  // namespace
}  // namespace kv::scripting

namespace kv::scripting {
namespace {

// Idle states wait in slots by thread: a state given back on one thread serves another thread
// rather than a new state being built, and flushing empties every slot.
TEST(RegistryPool, StatesGivenBackOnOneThreadServeAnother) {
  LuaRegistry reg;
  reg.Init(64 << 20, 8);
  FakeDispatcher fake;
  std::vector<lua::LState*> given;
  for (int t = 0; t < 3; ++t) {
    std::thread([&] {
      auto L = reg.GetState(&fake);
      ASSERT_TRUE(L.ok());
      given.push_back(L->get());
      reg.RelState(std::move(*L));
    }).join();
  }
  // One state served the three threads in turn: each found the one given back before.
  EXPECT_EQ(given[0], given[1]);
  EXPECT_EQ(given[1], given[2]);
  EXPECT_EQ(reg.PooledStates(), 1);
  // Three threads holding a state each at once give back three; any thread takes them all
  // before a new one is built.
  std::vector<std::unique_ptr<lua::LState>> held(3);
  std::vector<lua::LState*> out;
  {
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        auto L = reg.GetState(&fake);
        ASSERT_TRUE(L.ok());
        held[t] = std::move(*L);
        taken++;
        while (taken.load() < 3) std::this_thread::yield();
        reg.RelState(std::move(held[t]));
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(reg.PooledStates(), 3);
  std::vector<std::unique_ptr<lua::LState>> again;
  for (int i = 0; i < 3; ++i) {
    auto L = reg.GetState(&fake);
    ASSERT_TRUE(L.ok());
    again.push_back(std::move(*L));
  }
  EXPECT_EQ(reg.PooledStates(), 0);
  for (auto& L : again) reg.RelState(std::move(L));
  EXPECT_EQ(reg.PooledStates(), 3);
  reg.FlushMemory();
  EXPECT_EQ(reg.PooledStates(), 0);
}

// Several threads take, run and give back states while libraries are replaced and scripts
// cached: every state handed out is exclusive, stale states never come back, the cache holds
// its limit.
TEST(RegistryConcurrency, StatesLibrariesAndCacheFromManyThreads) {
  LuaRegistry reg;
  reg.Init(64 << 20, 8);
  FakeDispatcher fake;
  auto body = Compile("redis.register_function('f', function() return 1 end)");
  ASSERT_TRUE(body.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto L = reg.GetState(&fake);
        if (!L.ok()) {
          failures++;
          continue;
        }
        lua::LState* s = L->get();
        if (s->GetTop() != 0) failures++;
        s->PushNumber(t);
        std::string src = "return " + std::to_string(i % 16);
        if (!reg.CompileOrGet(Sha1Hex(src), src).ok()) failures++;
        if (t == 0 && i % 20 == 0) reg.SaveLibrary("lib", {{"f", {}, ""}}, *body);
        if (t == 1 && i % 50 == 0) reg.FlushMemory();
        reg.RelState(std::move(*L));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto [libs, fns] = reg.FunctionStats();
  EXPECT_LE(libs, 1);
  EXPECT_LE(fns, 1);
  int cached = 0;
  for (int i = 0; i < 16; ++i) cached += reg.Exists(Sha1Hex("return " + std::to_string(i)));
  EXPECT_LE(cached, 8);
  EXPECT_LE(reg.PooledStates(), 4);
}

}  // namespace
}  // namespace kv::scripting
