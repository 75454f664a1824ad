// The os module of the sandbox: only clock, the seconds since the current run began, measured
// by the tick clock. No other operating-system function is reachable from a script. The start of
// the run is kept in the state's host word as a tick reading (0 before the first run).
#include <cstdint>

#include "kv/scripting/modules.h"
#include "kv/scripting/sandbox.h"
#include "kv/scripting/tick_clock.h"

namespace kv::scripting {

using lua::LState;

namespace {
int clock(LState* L) {
  const int64_t start = L->G->host_word;
  if (start == 0) {
    SetStartTime(L);
    L->PushNumber(0);
    return 1;
  }
  const int64_t d = TickClock::Nanos(TickClock::Ticks() - start);
  L->PushNumber(static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9);
  return 1;
}

int loader(LState* L) {
  L->RegisterModule("os", {{"clock", clock}});
  return 0;
}
}  // namespace

void SetStartTime(LState* L) { SetStartTicks(L, TickClock::Ticks()); }

void SetStartTicks(LState* L, int64_t ticks) {
  L->G->host_word = ticks != 0 ? ticks : 1;  // 0 means no run yet
}

base::Status LoadOsModule(LState* L) {
  auto err = L->GPCall(loader, L->Str("os"));
  if (err) return base::Error(err->Error());
  return base::Ok();
}

}  // namespace kv::scripting
