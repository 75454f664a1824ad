// luarun FILE [ARGS...]: runs a Lua file in a fresh state with the standard libraries.
// Options (before FILE): --memory-limit BYTES, --time-limit SECONDS (fractions allowed).
// A syntax or run-time error prints its message to standard error and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua/state.h"

int main(int argc, char** argv) {
  int64_t memory_limit = 0;
  double time_limit = 0;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--memory-limit" && i + 1 < argc) {
      memory_limit = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--time-limit" && i + 1 < argc) {
      time_limit = std::strtod(argv[++i], nullptr);
    } else if (a == "--") {
      i++;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr,
                 "usage: luarun [--memory-limit BYTES] [--time-limit SECONDS] FILE [ARGS...]\n");
    return 2;
  }
  std::string file = argv[i];
  auto L = lua::LState::NewState();
  lua::LTable* arg = L->NewTable();
  arg->rawSetInt(0, L->Str(file));
  for (int k = i + 1; k < argc; k++) arg->rawSetInt(k - i, L->Str(argv[k]));
  L->SetGlobal("arg", lua::LValue::Object(arg));
  if (time_limit > 0) {
    L->SetContext(lua::Context::WithTimeout(
        lua::Context::Background(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(time_limit))));
  }
  lua::ApiError err;
  auto fn = L->LoadFile(file, &err);
  if (!fn.ok()) {
    std::fprintf(stderr, "%s\n", err.object.String().c_str());
    return 1;
  }
  if (memory_limit > 0) {
    L->ResetMemoryUsage();
    L->SetMemoryLimit(memory_limit);
  }
  L->Push(lua::LValue::Object(*fn));
  for (int k = i + 1; k < argc; k++) L->PushString(argv[k]);
  auto run = L->PCall(argc - i - 1, 0, nullptr);
  if (run) {
    std::fprintf(stderr, "%s\n", run->Error().c_str());
    return 1;
  }
  return 0;
}
