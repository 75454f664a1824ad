// The os module of the sandbox: only clock, the seconds since the current run began, on the
// steady clock. No other operating-system function is reachable from a script. The start of the
// run is kept in the state's host word (0 before the first run).
#include <chrono>
#include <cstdint>

#include "kv/scripting/modules.h"
#include "kv/scripting/sandbox.h"

namespace kv::scripting {

using lua::LState;

namespace {
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int clock(LState* L) {
  const int64_t start = L->G->host_word;
  if (start == 0) {
    SetStartTime(L);
    L->PushNumber(0);
    return 1;
  }
  int64_t d = nowNanos() - start;
  L->PushNumber(static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9);
  return 1;
}

int loader(LState* L) {
  L->RegisterModule("os", {{"clock", clock}});
  return 0;
}
}  // namespace

void SetStartTime(LState* L) { SetStartTime(L, std::chrono::steady_clock::now()); }

void SetStartTime(LState* L, std::chrono::steady_clock::time_point start) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  L->G->host_word = ns != 0 ? ns : 1;  // 0 means no run yet
}

base::Status LoadOsModule(LState* L) {
  auto err = L->GPCall(loader, L->Str("os"));
  if (err) return base::Error(err->Error());
  return base::Ok();
}

}  // namespace kv::scripting
