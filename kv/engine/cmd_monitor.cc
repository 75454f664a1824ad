// MONITOR: turns the connection into a monitor of every command the server runs.
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"

namespace kv::engine {

namespace {

// Puts the connection in monitor mode and writes OK before the monitor joins the manager, so the
// reply precedes anything the manager feeds it. When Add returns false the command ends there,
// with no second count or close hook. The hook lowers the count only if Remove reports true.
void cmdMonitor(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) {
    client.WriteError(errors::WrongArgNumber(name));
    return;
  }
  Context& ctx = clients::GetContext(client);
  auto monitor = ctx.Async.StartMonitor();
  e.AddAuditLog(client, name, {});
  client.WriteOK();
  if (!e.Monitors().Manager().Add(monitor)) return;
  e.Metrics().monitorCount.fetch_add(1, std::memory_order_relaxed);
  Context* cp = &ctx;
  client.OnClose([&e, cp] {
    if (!cp->Async.Monitor) return;
    if (e.Monitors().Manager().Remove(cp->Async.Monitor)) {
      e.Metrics().monitorCount.fetch_sub(1, std::memory_order_relaxed);
    }
    cp->Async.Monitor->Close();
    cp->Async.EndMonitor();
  });
}

}  // namespace

void RegisterMonitorCommand() { RegisterCmd("MONITOR", cmdMonitor); }

}  // namespace kv::engine
