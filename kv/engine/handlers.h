// The handler table: one Handler per command of the command table, indexed by the command's
// ID. It is filled once, on first use, by the families' registration functions and is
// read-only afterwards, so lookups need no lock.
#pragma once

#include <cstddef>
#include <string>

#include "kv/engine/command_env.h"
#include "kv/store/entry.h"

namespace kv::engine {

// The handler of a command ID (cmdNotImplemented for any slot without one).
Handler HandlerOf(size_t id);

// Family registration functions, run in this order when the table is built.
void RegisterConnectionCommands();
void RegisterPubSubCommands();
void RegisterTransactionCommands();
void RegisterMonitorCommand();
void RegisterAclCommands();
// The data and server families, one file each (cmd_<family>.cc).
void RegisterHashCommands();
void RegisterSearchCommands();
void RegisterSetCommands();
void RegisterBitmapCommands();
void RegisterHyperLogLogCommands();
void RegisterSortedSetCommands();
void RegisterGeoCommands();
void RegisterStreamCommands();
void RegisterVectorCommands();
void RegisterJsonCommands();
void RegisterArrayCommands();
void RegisterKeyspaceCommands();
void RegisterServerCommands();
void RegisterScriptingCommands();

// The entry that a one-key read, or a plain write (for each of its keys), found resident while
// its key was made resident, when the command's closure asks for `key` (the very object the
// executor was given) while it runs; null otherwise, and on every later call. The key's lock
// has been held since the entry was found, so it is the keyspace's entry still, unless the
// closure itself has changed the key since (a write that writes a key twice must look it up
// again); whether it has expired is the caller's to check.
store::EntryPtr TakeResidentEntry(const std::string& key);

// For the span of a script run (or a group of runs) that holds the locks of `keys`, its
// declared keys, on this thread: lets the run's nested commands skip making a declared key
// resident again while nothing but reads ran since it was found resident (by the run's executor,
// whose offered entries the scope takes, or by a nested command); `maxEntrySize` is the
// entry-size limit the record tests entries against. Only the outermost scope on a thread counts.
// REQUIRES: the keys outlive the scope; made in the run's executor closure, before any nested
// command, when `keys` are the very objects that executor was given.
class HeldKeysScope {
 public:
  HeldKeysScope(const Context& ctx, std::span<const std::string> keys, uint64_t maxEntrySize);
  ~HeldKeysScope();
  HeldKeysScope(const HeldKeysScope&) = delete;
  HeldKeysScope& operator=(const HeldKeysScope&) = delete;

 private:
  bool active_;
};

namespace testing {
// Replaces the handler of a table command in a test binary (before any engine dispatches) and
// returns the one it replaced, so that a suite can put it back when it ends.
Handler OverrideHandlerForTesting(std::string_view name, Handler handler);
}  // namespace testing

}  // namespace kv::engine
