// Scripts that used to crash the process or break the state, and the library behaviours that
// differed from what they are documented to do. Every crash case must leave an error for the
// script and a state that goes on running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lua/context.h"
#include "lua/fiber.h"
#include "lua/state.h"

namespace lua {
namespace {

// Runs a chunk; its results joined by "," (tostring texts), or "ERR:" and the error text.
std::string Eval(LState* L, const std::string& code) {
  // Results are counted from this height, so values a caller left on the stack are neither printed
  // nor dropped.
  int top = L->GetTop();
  ApiError err;
  // The chunk name "t" and one-line scripts are why expected messages in these tests start with
  // "t:1:".
  auto fn = L->Load(code, "t", &err);
  if (!fn.ok()) return "ERR:" + err.object.String();
  L->Push(LValue::Object(*fn));
  auto e = L->PCall(0, kAllResults, nullptr);
  if (e) return "ERR:" + e->object.String();
  std::string out;
  // An empty string adds nothing between the commas, while nil prints as "nil": the results "",
  // "ab\ncd", nil, "" give ",ab\ncd,nil,". A chunk without results gives "".
  for (int i = top + 1; i <= L->GetTop(); i++) {
    if (i > top + 1) out += ",";
    out += L->Get(i).String();
  }
  L->SetTop(top);
  return out;
}

// The state still runs code and collects garbage.
void ExpectUsable(LState* L) {
  // Three separate parts are exercised: the interpreter with a growing table, a full collection
  // that has to walk what the failed script left behind, and a coroutine that needs a fresh native
  // stack.
  EXPECT_EQ(Eval(L, "local t = {} for i = 1, 100 do t[i] = i end return #t"), "100");
  L->CollectGarbage();
  EXPECT_EQ(Eval(L, "return coroutine.wrap(function() coroutine.yield(7) end)()"), "7");
}

// Each script runs both on the main stack and inside a coroutine (a small fiber stack).
std::string InCoroutine(const std::string& body) {
  return "return select(2, assert(coroutine.resume(coroutine.create(function() " + body +
         " end))))";
}

// Covers the four pattern functions, with unclosed and with balanced parentheses. The smallest
// refused depth here is 300, the largest accepted one is 3.
TEST(LuaCrashes, DeeplyNestedPatternCaptures) {
  auto L = LState::NewState();
  const std::string cases[] = {
      "return pcall(string.find, 'a', string.rep('(', 100000))",
      "return pcall(string.match, 'a', string.rep('(', 5000) .. 'a' .. string.rep(')', 5000))",
      "return pcall(string.gsub, 'a', string.rep('(', 300) .. string.rep(')', 300), 'x')",
      "return pcall(function() for x in string.gmatch('a', string.rep('(', 100000)) do end end)",
  };
  for (const auto& c : cases) {
    for (const auto& code : {c, InCoroutine(c)}) {
      // The 14 characters are exactly "false,t:1: cap", the pcall result, the position and the
      // start of the message. The next check looks for the full message, and by running the script
      // again also shows that a refusal can be repeated on the same state.
      EXPECT_EQ(Eval(L.get(), code).substr(0, 14), "false,t:1: cap") << code;
      EXPECT_NE(Eval(L.get(), code).find("captures nested too deeply"), std::string::npos);
    }
  }
  // Nesting that real patterns use still works, on either stack.
  const std::string ok = "return string.match('abc', '(((a)(b))(c))')";
  // Captures are numbered by their opening parenthesis: the outermost gives "abc", the next "ab",
  // then "a", "b" and "c".
  EXPECT_EQ(Eval(L.get(), ok), "abc,ab,a,b,c");
  EXPECT_EQ(Eval(L.get(), InCoroutine(ok)), "abc,ab,a,b,c");
  ExpectUsable(L.get());
}

// Out-of-range local and upvalue indices answer nil. Levels differ by function: getlocal and
// setlocal raise an argument error, getinfo returns nil, and traceback still returns text.
TEST(LuaCrashes, DebugLevelsAndIndicesAreChecked) {
  auto L = LState::NewState();
  // Numbers such as 2^32 + 1 and 2^40 + 1 have 1 as their low 32 bits, so cutting them to an int
  // before the range check would make them name a real level or local. 1e300 and 0/0 have no
  // integer value at all. The last two cases are ordinary uses that must keep working.
  struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"return debug.getlocal(1, -1000000)", "nil"},
      {"local a = 1 debug.setlocal(1, -3, 5) return a, debug.setlocal(1, -3, 5)", "1,nil"},
      {"return debug.getlocal(1, 0), debug.setlocal(1, 0, 1)", "nil,nil"},
      {"return debug.getlocal(1, 2^31), debug.getlocal(1, 2^40 + 1)", "nil,nil"},
      {"return debug.getlocal(1, 1e300)", "nil"},
      {"return pcall(debug.getlocal, -1, 1)",
       "false,t:1: bad argument #1 to (anonymous) (level out of range)"},
      {"return pcall(debug.setlocal, -5, 1, 2)",
       "false,t:1: bad argument #1 to (anonymous) (level out of range)"},
      {"return pcall(debug.getlocal, 2^32 + 1, 1)",
       "false,t:1: bad argument #1 to (anonymous) (level out of range)"},
      {"return debug.getinfo(-1), debug.getinfo(0/0), debug.getinfo(1e300), debug.getinfo(-2^40)",
       "nil,nil,nil,nil"},
      {"local function f() end return debug.getupvalue(f, -1), debug.setupvalue(f, 2^32 + 1, 1)",
       "nil,nil"},
      {"return #debug.traceback('m', -5) > 0, #debug.traceback('m', 2^40) > 0", "true,true"},
      {"local a, b = 10, 20 return debug.getlocal(1, 2)", "b,20"},
      {"local a = 10 debug.setlocal(1, 1, 11) return a", "11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(L.get(), c.code), c.want) << c.code;
    // Inside the coroutine level 1 is the body function, so its locals keep the same indices and
    // the expected text does not change.
    EXPECT_EQ(Eval(L.get(), InCoroutine(c.code)), c.want) << c.code;
  }
  ExpectUsable(L.get());
}

TEST(LuaCrashes, CoroutineStacksAreChargedAndBounded) {
  auto L = LState::NewState();
  // Each live coroutine charges its value stack and, while it is mapped, its native stack.
  L->ResetMemoryUsage();
  // The coroutine is kept in a global because the later Eval calls must resume the same one; a
  // local would end with this chunk.
  EXPECT_EQ(Eval(L.get(), "co = coroutine.create(function() coroutine.yield() end) return 1"), "1");
  int64_t created = L->GetAllocatedBytes();
  // A stack slot is charged as 16 bytes, the same rate LState::GrowStack uses.
  EXPECT_GE(created, 16 * kDefaultRegistrySize);
  EXPECT_EQ(Eval(L.get(), "return coroutine.resume(co)"), "true");
  // The native stack shows up in the account at the first resume, not at creation, which is why
  // the two steps are measured apart.
  EXPECT_GE(L->GetAllocatedBytes() - created, static_cast<int64_t>(Fiber::kStackSize));
  int64_t resumed = L->GetAllocatedBytes();
  // This second resume runs from the yield to the end of the function, so it also returns a plain
  // true.
  EXPECT_EQ(Eval(L.get(), "return coroutine.resume(co)"), "true");
  // Finished: its native stack is given back.
  EXPECT_LE(L->GetAllocatedBytes(), resumed - static_cast<int64_t>(Fiber::kStackSize) + 4096);

  // A memory limit stops a script that keeps coroutines alive, with the usual error.
  L->ResetMemoryUsage();
  L->SetMemoryLimit(64 << 20);
  // The table keeps the suspended coroutines reachable, so a collection cannot make room. A
  // refusal inside resume comes back as false and a message; error(e, 0) raises it again without
  // adding a position.
  std::string r = Eval(L.get(),
                       "local t = {} for i = 1, 100000 do "
                       "  t[i] = coroutine.create(function() coroutine.yield() end) "
                       "  local ok, e = coroutine.resume(t[i]) if not ok then error(e, 0) end "
                       "end");
  EXPECT_NE(r.find("memory limit exceeded: "), std::string::npos) << r;
  // A limit of 0 means none. Charges are added before they are compared with the limit, so the
  // account may still stand above it; lifting the limit and resetting the count lets the checks
  // below allocate.
  L->SetMemoryLimit(0);
  L->ResetMemoryUsage();
  L->CollectGarbage();
  ExpectUsable(L.get());

  // Resumes nest at most kMaxResumeDepth deep, on the main stack and from a coroutine.
  const std::string nest =
      "local depth = 0 "
      "local function f() depth = depth + 1 "
      "  local ok, e = coroutine.resume(coroutine.create(f)) if not ok then error(e, 0) end end "
      "local ok, e = pcall(f) return depth, e";
  // The first f runs under pcall without a resume and makes depth 1. Each accepted resume adds
  // one, so after kMaxResumeDepth of them depth is kMaxResumeDepth + 1, and the next resume is
  // refused before f runs again. Passing the error up with level 0 keeps the single "t:1:" prefix.
  EXPECT_EQ(Eval(L.get(), nest),
            std::to_string(kMaxResumeDepth + 1) + ",t:1: too many nested coroutine resumes");
  ExpectUsable(L.get());
  // Wrapped: the refusal is raised where the wrapper was called.
  EXPECT_EQ(Eval(L.get(), "local function f() return coroutine.wrap(f)() end return pcall(f)"),
            "false,t:1: too many nested coroutine resumes");
  ExpectUsable(L.get());
}

// load with a reader that never returns nil or "" (a host function such as math.random) stops
// at the memory limit and at the time limit, as other long builds of text do.
TEST(LuaCrashes, LoadFromAReaderThatNeverEndsStopsAtTheLimits) {
  auto L = LState::NewState();
  L->ResetMemoryUsage();
  L->SetMemoryLimit(16 << 20);
  // One reader is a host function and returns numbers, the other is a Lua function whose text
  // would stay valid source at any length. Neither signals an end, so the limit is what stops
  // load.
  for (const char* reader : {"math.random", "function() return '-- a comment line\\n' end"}) {
    const std::string r = Eval(L.get(), std::string("return load(") + reader + ")");
    EXPECT_NE(r.find("memory limit exceeded"), std::string::npos) << reader << ": " << r;
  }
  L->SetMemoryLimit(0);
  L->ResetMemoryUsage();
  // The deadline starts to run here, so it is set right before the script. With the memory limit
  // lifted above, time is the bound being tested.
  L->SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)));
  const auto start = std::chrono::steady_clock::now();
  const std::string r = Eval(L.get(), "return load(math.random)");
  EXPECT_NE(r.find(kContextDeadlineExceeded), std::string::npos) << r;
  // The bound is loose for slow machines; it shows that the deadline is noticed while the text is
  // being gathered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The context has expired by now and would end the scripts that ExpectUsable runs.
  L->RemoveContext();
  L->CollectGarbage();
  ExpectUsable(L.get());
}

TEST(LuaCrashes, NoMoreStacksIsAnErrorNotAnAbort) {
  // With every stack of the process in use, resuming one more coroutine fails cleanly.
  auto L = LState::NewState();
  // The cap is shared by the whole process, so it is saved here and put back below for the other
  // tests.
  size_t max = Fiber::MaxLiveStacks();
  Fiber::SetMaxLiveStacks(Fiber::LiveStacks() + 200);
  // Read back from Fiber instead of assumed to be 200, so the loop length follows the cap really
  // in force.
  size_t room = Fiber::MaxLiveStacks() - Fiber::LiveStacks();
  // With room for 200 stacks the loop tries 210 coroutines. They stay suspended and reachable
  // through t, so no stack is given back meanwhile. If no resume failed, the script would return
  // nothing and the check on the message would fail.
  std::string code = "local t = {} for i = 1, " + std::to_string(room + 10) +
                     " do t[i] = coroutine.create(function() coroutine.yield() end) "
                     "local ok, e = coroutine.resume(t[i]) if not ok then return i, e end end";
  std::string r = Eval(L.get(), code);
  EXPECT_NE(r.find("not enough memory for a coroutine stack"), std::string::npos) << r;
  // Restored before ExpectUsable, which needs a coroutine stack of its own.
  Fiber::SetMaxLiveStacks(max);
  L->CollectGarbage();
  ExpectUsable(L.get());
}

// Each script recurses through host code, so native stack is used at every turn: an __index
// function, __tostring, a gsub callback and xpcall with a handler. In the gsub case f('ab') calls
// f('a'), whose single match is 'a' again, so the recursion has no end.
TEST(LuaCrashes, HostRecursionStopsBeforeTheNativeStackEnds) {
  auto L = LState::NewState();
  const std::string cases[] = {
      "local t = setmetatable({}, {}) getmetatable(t).__index = function(t, k) return t[k] end "
      "return pcall(function() return t.x end)",
      "local mt = {} mt.__tostring = function() return tostring(setmetatable({}, mt)) end "
      "return pcall(tostring, setmetatable({}, mt))",
      "local function f(s) return (s:gsub('.', f)) end return pcall(f, 'ab')",
      "local function f() return select(2, xpcall(f, debug.traceback)) end return f()",
  };
  for (const auto& c : cases) {
    for (const auto& code : {c, InCoroutine(c)}) {
      std::string r = Eval(L.get(), code);
      // Checks for the words alone, because the scripts return the error in different shapes; the
      // last one gets its text back through many nested traceback handlers. The printed result is
      // cut to 80 characters since it can be very long.
      EXPECT_NE(r.find("stack overflow"), std::string::npos) << code << " -> " << r.substr(0, 80);
    }
  }
  ExpectUsable(L.get());
}

TEST(LuaCompiler, LongOperatorChainsCompile) {
  auto L = LState::NewState();
  // n counts operands, not operators: chain("+", 3) is "a+a+a".
  auto chain = [](const std::string& op, int n) {
    std::string s = "a";
    for (int i = 1; i < n; i++) s += op + "a";
    return s;
  };
  // Expected values follow from associativity. A thousand subtractions chained from the left give
  // 1 - 999 = -998. For "==", 1 == 1 is true, true == 1 is false, and it stays false to the end.
  // The table, argument, assignment and parenthesised cases place long chains where other values
  // are already held in the expression.
  struct {
    std::string code;
    std::string want;
  } cases[] = {
      {"local a = 1 return " + chain("+", 1000), "1000"},
      {"local a = 2 return " + chain("*", 30) + " == 2^30", "true"},
      {"local a = 1 return " + chain("-", 1000), "-998"},
      {"local a = 'x' return #(" + chain("..", 1000) + ")", "1000"},
      {"local a = 3 return " + chain(" and ", 1000), "3"},
      {"local a = false return " + chain(" or ", 1000), "false"},
      {"local a = 1 return " + chain(" == ", 1000), "false"},
      {"a = 1 return " + chain("+", 1000), "1000"},  // globals: every operand a fresh load
      {"local a = 1 local t = {" + chain("+", 1000) + ", " + chain("..", 1000) +
           "} return t[1], #t[2]",
       "1000,1000"},
      {"local a = 1 return select('#', " + chain("+", 1000) + ", " + chain("..", 1000) + ", " +
           chain(" and ", 1000) + ")",
       "3"},
      {"local a = 1 local x = 0 x = " + chain("+", 1000) + " return x", "1000"},
      {"local a = 1 return (" + chain("+", 500) + ") + (" + chain("+", 500) + ")", "1000"},
      {"local a = 1 return 1 + " + chain("+", 999), "1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(L.get(), c.code), c.want) << c.code.substr(0, 60);
    // Compiled inside a coroutine, on its small stack.
    EXPECT_EQ(Eval(L.get(), "return coroutine.wrap(function() return assert(loadstring([==[" +
                                c.code + "]==]))() end)()"),
              c.want)
        << c.code.substr(0, 60);
  }
  // A long concatenation keeps left-to-right evaluation and right-to-left metamethods within
  // its groups.
  EXPECT_EQ(Eval(
                L.get(),
                "local log = {} local function v(s) log[#log + 1] = s return s end "
                "local r = " +
                    [] {
                      // Each v(...) logs its operand when evaluated, so 300 entries running from
                      // '1' to '300' show one evaluation each, started from the left. The length
                      // is 9 * 1 + 90 * 2 + 201 * 3 = 792.
                      std::string s = "v('1')";
                      for (int i = 2; i <= 300; i++) s += " .. v('" + std::to_string(i) + "')";
                      return s;
                    }() +
                    " return #log, log[1], log[300], r:sub(1, 5), #r"),
            "300,1,300,12345,792");
  // The handler replaces a table operand by 'T' and returns a string, so joins after it are plain.
  // One 'T' followed by the 399 appended letters means that no operand was lost or doubled where
  // groups meet.
  std::string meta =
      "local t = setmetatable({}, {__concat = function(a, b) "
      "return (type(a) == 'table' and 'T' or a) .. (type(b) == 'table' and 'T' "
      "or b) end}) return t";
  for (int i = 1; i < 400; i++) meta += " .. 'a'";
  EXPECT_EQ(Eval(L.get(), meta), "T" + std::string(399, 'a'));
}

// ---------------------------------------------------------------------------------------
// Library behaviours

class LuaLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/lua_robust_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before a script opens it. Binary mode keeps "\r\n" as written.
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(LuaLibraries, IoAsDocumented) {
  auto L = LState::NewState();
  // There is no newline after "cd"; it must still count as a line, with nil after it.
  Write("lines", "ab\ncd");
  // '*n' skips the blanks and takes 42.5e1 as 425, leaving "xyz". After '*l' the next character is
  // a newline, which '*n' does not skip, so that read fails.
  Write("num", "  42.5e1xyz\n\n7");
  Write("long", "hello world");
  Write("crlf", "one\r\ntwo\r\n");
  std::string pre = "local d = '" + dir_ + "/' ";
  // Details worth knowing: read(0) gives "" while data remains and nil at the end, whereas '*a' at
  // the end gives "". Formats that are neither number nor string are passed over. io.output on an
  // existing file writes over its start without emptying it, hence "Jello world". Closing a
  // process gives its exit status, or -1 when a signal ended it.
  struct {
    std::string code;
    std::string want;
  } cases[] = {
      {"return io.open(d .. 'missing')", "nil," + dir_ + "/missing: No such file or directory,1"},
      {"return io.stdin:write('x')", "nil,file /dev/stdin is opened for only reading.,1"},
      {"return io.stdout:read(1)", "nil,file /dev/stdout is opened for only writing.,1"},
      {"local f = io.open(d .. 'w', 'w') return f:write('a', 1, 2.5), f:flush(), f:close()",
       "true,true,true"},
      {"local f = io.open(d .. 'lines') return f:read('*l', '*l', '*l')", "ab,cd,nil"},
      {"local f = io.open(d .. 'lines') return f:read(0), f:read('*a'), f:read(0), f:read('*a')",
       ",ab\ncd,nil,"},
      {"local f = io.open(d .. 'lines') return f:read(1, 5)", "a,b\ncd"},
      {"local f = io.open(d .. 'num') return f:read('*n', '*a')", "425,xyz\n\n7"},
      {"local f = io.open(d .. 'num') f:read('*l') return f:read('*n')",
       "nil,read number failed,1"},
      {"local f = io.open(d .. 'lines') return f:read({}, 1, true, '*l')", "a,b"},
      {"local f = io.open(d .. 'crlf') return f:read('*l', '*l', '*l')", "one,two,nil"},
      {"return select('#', io.lines(d .. 'missing'))", "0"},
      {"return select('#', io.lines())", "2"},
      {"local it, f = io.lines() return f == io.stdin", "true"},
      {"local n = 0 for l in io.lines(d .. 'lines') do n = n + 1 end return n", "2"},
      {"local f = io.open(d .. 'lines') for l in f:lines() do end return io.type(f)", "file"},
      {"io.output(d .. 'long') io.write('J') io.close() io.output(io.stdout) "
       "return io.open(d .. 'long'):read('*a')",
       "Jello world"},
      {"local p = io.popen('echo hi; echo err 1>&2') return p:read('*l'), p:close()", "hi,0"},
      {"return io.popen('exit 3'):close(), io.popen('kill -9 $$'):close()", "3,-1"},
      {"local p = io.popen('cat', 'w') return p:write('x'), p:close()", "true,0"},
      {"return io.popen('true'):seek()", "nil,can not seek a process."},
      {"return pcall(io.open, 'x', 'rw')",
       "false,t:1: bad argument #2 to (anonymous) (invalid option: rw (must be one of "
       "r,rb,w,wb,a,ab,r+,rb+,w+,wb+,a+,ab+))"},
      {"local f = io.open(d .. 'lines') f:close() return pcall(f.read, f)",
       "false,t:1: bad argument #1 to (anonymous) (file is closed)"},
      {"local f = io.open(d .. 'rw', 'w+') f:write('abcdef') f:seek('set', 2) "
       "local c = f:read(1) f:write('X') f:seek('set') return c, f:read('*a')",
       "c,abcXef"},
  };
  // The cases share one state, so a script that changes the default output sets it back to
  // io.stdout for those that follow.
  for (const auto& c : cases) EXPECT_EQ(Eval(L.get(), pre + c.code), c.want) << c.code;
  // Files the library creates are the owner's alone.
  EXPECT_EQ(Eval(L.get(), pre + "io.open(d .. 'mode', 'w'):close() io.output(d .. 'mode2') "
                                "io.output(io.stdout) return 1"),
            "1");
  for (const char* f : {"mode", "mode2"}) {
    struct stat st;
    ASSERT_EQ(stat(Path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Written by the 'w' case in the table above; numbers go out in their tostring form.
  EXPECT_EQ(Read("w"), "a12.5");

  // A process's other streams are the null device, never the server's own.
  fflush(stderr);
  // Descriptor 2 is pointed at a file for a while, so that anything a child process wrote to an
  // inherited error stream would show up there.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  FILE* err = fopen(Path("stderr").c_str(), "w");
  ASSERT_NE(err, nullptr);
  dup2(fileno(err), 2);
  // The process opened for reading may not pass on its error stream; the one opened for writing
  // may pass on neither that nor the output of cat.
  std::string r = Eval(L.get(),
                       "local p = io.popen('echo out; echo leaked 1>&2') "
                       "local o = p:read('*a') p:close() "
                       "p = io.popen('cat; echo leaked 1>&2', 'w') p:write('x') "
                       "return o, p:close()");
  // Put back before the checks, so descriptor 2 is the original stream whatever they find.
  dup2(saved, 2);
  close(saved);
  fclose(err);
  EXPECT_EQ(r, "out\n,0");
  EXPECT_EQ(Read("stderr"), "");

  // io.lines with a name closes its file after the last line, not when it is collected.
  auto open_fds = [] {
    int n = 0;
    // Walking the directory opens a descriptor on it, which would count itself; it refers to a
    // directory and is left out by this test.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      n += !e.is_directory();
    return n;
  };
  // Files dropped by earlier scripts are closed now, so a later collection cannot change the
  // count.
  L->CollectGarbage();
  int before = open_fds();
  // With the collector stopped, reaching the last line is what can close the 20 files. Twenty
  // passes over two lines give 40.
  EXPECT_EQ(Eval(L.get(), pre + "collectgarbage('stop') local n = 0 for i = 1, 20 do "
                                "for l in io.lines(d .. 'lines') do n = n + 1 end end "
                                "return n"),
            "40");
  EXPECT_EQ(open_fds(), before);
  Eval(L.get(), "collectgarbage('restart')");
}

TEST_F(LuaLibraries, OsBaseStringChannelAsDocumented) {
  // os.time and the local forms of os.date depend on the zone, and tzset makes the new value take
  // effect.
  setenv("TZ", "UTC", 1);
  tzset();
  auto L = LState::NewState();
  // An hour or minute that is not numeric falls back to 12 and 0: with sec '003' that is 12:00:03,
  // 1709812803. Base 0 reads the base from the prefix, so '010' is 8. A base of 2^32 + 10 must not
  // wrap to 10. Format widths count characters: the two-byte letter in %5s gets four blanks, while
  // bytes that are not valid UTF-8 count one each.
  struct {
    std::string code;
    std::string want;
  } cases[] = {
      {"return os.date('!%c', 0)", "01 Jan 70 00:00 UTC"},
      {"return os.date('!%Y-%m-%d %H:%M:%S', 0), os.date('!%x', 3723)",
       "1970-01-01 00:00:00,01/02/03"},
      {"return os.time({year = 2024, month = 3, day = 7, hour = 9, min = 5, sec = 3})",
       "1709802303"},
      {"return os.time({year = 2024, month = 3, day = ' 07', hour = 9, min = 5, sec = 3})",
       "1709802303"},
      {"return os.time({year = 2024, month = 3, day = 7, hour = {}, min = 'x', sec = '003'})",
       "1709812803"},
      {"return os.time({year = 2024, month = 3, day = 7, hour = 9, min = 5, sec = 3, isdst = {}})",
       "1709802303"},
      {"return tonumber('-0x10'), tonumber('0x10'), tonumber('0x-1'), tonumber('0x10', 16)",
       "nil,16,nil,nil"},
      {"return tonumber('1_0', 0), tonumber('010', 0), tonumber('0x1F', 0), tonumber('1e2', 0)",
       "10,8,31,nil"},
      {"return tonumber('10', 2^32 + 10), tonumber('10', 2^32 + 2), tonumber('10', -2^32 + 16)",
       "nil,nil,nil"},
      {"return tonumber('z', 36), tonumber('1e5'), tonumber('1.5e3'), tonumber(' 10 ')",
       "35,nil,1500,10"},
      {"return string.format('[%5s][%-4s][%3s][%05s]', '\xc3\xa9', '\xc3\xb1u', 'ab', "
       "'\xe2\x82\xac')",
       "[    \xc3\xa9][\xc3\xb1u  ][ ab][0000\xe2\x82\xac]"},
      {"return string.format('[%4s]', '\xff\xfe')", "[  \xff\xfe]"},
      {"return pcall(channel.make, -1)",
       "false,t:1: bad argument #1 to (anonymous) (negative channel capacity)"},
      {"return channel.make(2) ~= nil, channel.make() ~= nil", "true,true"},
      {"local f = coroutine.wrap(function() end) f() return pcall(f)",
       "false,t:1: can not resume a dead thread"},
      {"local f f = coroutine.wrap(function() return f() end) return pcall(f)",
       "false,t:1: can not resume a running thread"},
      {"local f = coroutine.wrap(function() error({code = 7}) end) "
       "local ok, e = pcall(f) return ok, e.code",
       "false,7"},
      {"local f = coroutine.wrap(function() error('x') end) return pcall(f)", "false,t:1: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(L.get(), c.code), c.want) << c.code;
}

TEST_F(LuaLibraries, SearchPathFromTheEnvironment) {
  // An empty variable behaves like an unset one. Where ";;" occurs the default path is put between
  // the two semicolons, so "a;;b" keeps a in front and b behind.
  struct {
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "./?.lua;/usr/local/share/lua/5.1/?.lua;/usr/local/share/lua/5.1/?/init.lua"},
      {"", "./?.lua;/usr/local/share/lua/5.1/?.lua;/usr/local/share/lua/5.1/?/init.lua"},
      {"x/?.lua;;",
       "x/?.lua;./?.lua;/usr/local/share/lua/5.1/?.lua;/usr/local/share/lua/5.1/?/init.lua;"},
      {"a;;b", "a;./?.lua;/usr/local/share/lua/5.1/?.lua;/usr/local/share/lua/5.1/?/init.lua;b"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("LUA_PATH", c.env, 1);
    } else {
      unsetenv("LUA_PATH");
    }
    // The state is made after the variable is set, since the path is taken up when the libraries
    // open.
    auto L = LState::NewState();
    EXPECT_EQ(Eval(L.get(), "return package.path"), c.want) << (c.env ? c.env : "(unset)");
  }
  setenv("LUA_PATH", (dir_ + "/?.lua").c_str(), 1);
  Write("mod.lua", "return {v = 5}");
  auto L = LState::NewState();
  EXPECT_EQ(Eval(L.get(), "return require('mod').v"), "5");
  // The message lists the places tried, the preload table first and then one file for each
  // template in the path.
  EXPECT_EQ(Eval(L.get(), "return pcall(require, 'nomod')"),
            "false,t:1: module nomod not found:\n\tno field package.preload['nomod']\n\tno file '" +
                dir_ + "/nomod.lua', ");
  // The environment belongs to the process, so the directory, soon to be deleted, must not stay in
  // it.
  unsetenv("LUA_PATH");
}

}  // namespace
}  // namespace lua
