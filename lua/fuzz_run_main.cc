// lua_fuzz_run: runs Lua chunks read from standard input, each ended by a NUL byte, each under
// a memory limit and a time limit, and prints one line per chunk: "ok", "error" (a run-time
// error) or "syntax" (the chunk did not compile). A crash of the interpreter ends the process
// early, so a driver sees fewer lines than chunks. fuzz_e2e.py feeds it random programs.
//
// The chunks run in a sandbox: no os, io, channel, package, file loading or printing, so that
// random code can touch nothing outside the state. Every 64 chunks the state is replaced, so
// that chunks also run after the leftovers (globals, metatables, garbage) of earlier ones.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "lua/state.h"

namespace {

constexpr int64_t kMemoryLimit = 32 << 20;
constexpr auto kTimeLimit = std::chrono::milliseconds(200);
constexpr int kChunksPerState = 64;

constexpr const char* kSandbox = R"(
os, io, channel, package, require, dofile, loadfile = nil, nil, nil, nil, nil, nil, nil
print = function() end
a, b, c, n = 1, 2.5, -3, 0
s = 'abc'
t = setmetatable({1, 2, 3, x = 'y'}, {__index = function(t, k) return k end,
  __add = function(x, y) return 1 end, __concat = function(x, y) return 'c' end,
  __call = function(self, ...) return ... end, __lt = function() return true end})
f = function(...) return ... end
co = coroutine.create(function(...) coroutine.yield(...) return 1 end)
)";

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::unique_ptr<lua::LState> L;
  int in_state = 0;
  size_t start = 0;
  for (;;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) break;
    std::string_view chunk(input.data() + start, end - start);
    start = end + 1;
    if (!L || in_state++ == kChunksPerState) {
      L = lua::LState::NewState();
      if (auto err = L->DoString(kSandbox)) {
        std::fprintf(stderr, "sandbox: %s\n", err->Error().c_str());
        return 2;
      }
      L->SetTop(0);
      in_state = 1;
    }
    const char* result = "ok";
    L->ResetMemoryUsage();
    L->SetMemoryLimit(kMemoryLimit);
    L->SetContext(lua::Context::WithTimeout(lua::Context::Background(), kTimeLimit));
    lua::ApiError err;
    auto fn = L->Load(chunk, "fuzz", &err);
    if (!fn.ok()) {
      result = "syntax";
    } else {
      L->Push(lua::LValue::Object(*fn));
      if (L->PCall(0, 0, nullptr)) result = "error";
    }
    L->RemoveContext();
    L->SetMemoryLimit(0);
    L->SetTop(0);
    std::printf("%s\n", result);
    std::fflush(stdout);
  }
  return 0;
}
