// The os module of the sandbox: only clock, the wall-clock seconds since the current run began.
// No other operating-system function is reachable from a script.
#include <chrono>
#include <cstdint>

#include "kv/scripting/modules.h"
#include "kv/scripting/sandbox.h"

namespace kv::scripting {

using lua::LState;
using lua::LValue;

namespace {
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int clock(LState* L) {
  LValue start = L->G->registry->RawGetString(std::string_view(kStartTimeKey));
  if (start.IsNil() || !start.IsNumber()) {
    SetStartTime(L);
    L->PushNumber(0);
    return 1;
  }
  int64_t d = nowNanos() - static_cast<int64_t>(start.AsNumber());
  L->PushNumber(static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9);
  return 1;
}

int loader(LState* L) {
  L->RegisterModule("os", {{"clock", clock}});
  return 0;
}
}  // namespace

void SetStartTime(LState* L) {
  L->WithTableReadOnlyBypass([&] {
    L->G->registry->RawSetString(StaticName(kStartTimeKey),
                                 LValue(static_cast<double>(nowNanos())));
  });
}

base::Status LoadOsModule(LState* L) {
  auto err = L->GPCall(loader, L->Str("os"));
  if (err) return base::Error(err->Error());
  return base::Ok();
}

}  // namespace kv::scripting
