/*
 * Builds and serves the table that maps a command's ID to the code that runs it. The first lookup
 * triggers the build: the table is sized to the command list, the families fill their slots
 * through RegisterCmd, a few listed names get a not-implemented reply, and the table is closed.
 * Later lookups reach it through an atomic pointer, and an empty slot yields that same reply. A
 * registration mistake ends the process.
 */
#include "kv/engine/handlers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_list.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/engine.h"
#include "kv/errors/errors.h"

namespace kv::engine {

namespace {

struct Table {
  std::vector<Handler> slots;
  bool closed = false;
};

// Function-local static, so the table exists for whichever caller comes first. RegisterCmd must
// use this and not BuiltTable: it runs inside the call_once there, and entering that again would
// deadlock.
Table& RawTable() {
  static Table t;
  return t;
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// Set once the table is built: every command reads the table, and after the first one a load
// of this pointer is all it costs (std::call_once is a library call each time).
std::atomic<const Table*> g_built{nullptr};

const Table& BuiltTable() {
  // Acquire pairs with the release store at the end of the build, so a thread that sees the
  // pointer also sees the filled slots.
  if (const Table* t = g_built.load(std::memory_order_acquire)) return *t;
  static std::once_flag once;
  std::call_once(once, [] {
    Table& t = RawTable();
    t.slots.assign(commands::NumCommands(), Handler());
    RegisterConnectionCommands();
    RegisterPubSubCommands();
    RegisterTransactionCommands();
    RegisterMonitorCommand();
    RegisterAclCommands();
    RegisterStringCommands();
    RegisterListCommands();
    RegisterHashCommands();
    RegisterSetCommands();
    RegisterBitmapCommands();
    RegisterHyperLogLogCommands();
    RegisterSortedSetCommands();
    RegisterGeoCommands();
    RegisterStreamCommands();
    RegisterVectorCommands();
    RegisterJsonCommands();
    RegisterArrayCommands();
    RegisterKeyspaceCommands();
    RegisterServerCommands();
    RegisterScriptingCommands();
    RegisterSearchCommands();
    // Commands this server lists but does not run.
    for (const char* name : {"SWAPDB", "MIGRATE", "MOVE", "OBJECT", "SORT"}) {
      size_t id = commands::Lookup(name).ID();
      // Fills only an empty slot, so a family that registers one of these names keeps its own
      // handler.
      if (!commands::Lookup(name).IsZero() && !t.slots[id]) {
        t.slots[id] = cmdNotImplemented;
      }
    }
    t.closed = true;
    g_built.store(&t, std::memory_order_release);
  });
  return RawTable();
}

}  // namespace

void RegisterCmd(std::string_view name, Handler handler) {
  Table& t = RawTable();
  std::string upper = absl::AsciiStrToUpper(std::string(name));
  if (t.closed) Die("Commands cannot be registered after init()");
  Command word = commands::Lookup(upper);
  if (word.IsZero()) Die("command \"" + upper + "\" is not registered in 'commands' package");
  size_t id = word.ID();
  if (t.slots[id]) Die("command already registered: " + upper);
  t.slots[id] = handler;
}

// data_ takes precedence; engine_ is called without a check, so an empty Handler must not be
// invoked. HandlerOf hands out cmdNotImplemented in place of an empty slot for this reason.
void Handler::operator()(RedisEngine& e, Client& client, std::string_view name, Args args) const {
  if (data_ != nullptr) {
    data_(e, client, name, args);
  } else {
    engine_(e, client, name, args);
  }
}

Handler HandlerOf(size_t id) {
  const Table& t = BuiltTable();
  if (id >= t.slots.size() || !t.slots[id]) return cmdNotImplemented;
  return t.slots[id];
}

void cmdNotImplemented(RedisEngine&, Client& client, std::string_view name, Args) {
  client.WriteError(errors::CommandNotAvailable(name));
}

namespace testing {
Handler OverrideHandlerForTesting(std::string_view name, Handler handler) {
  // Forces the build first; otherwise a later build would reset the slots and lose the override.
  // The slot is then written directly, since RegisterCmd refuses a closed table.
  BuiltTable();
  Command word = commands::Lookup(absl::AsciiStrToUpper(std::string(name)));
  if (word.IsZero()) Die("unknown command " + std::string(name));
  Handler previous = RawTable().slots[word.ID()];
  RawTable().slots[word.ID()] = handler;
  return previous;
}
}  // namespace testing

}  // namespace kv::engine
