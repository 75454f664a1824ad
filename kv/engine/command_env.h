// CommandEnv: what a data-command family (strings, lists, hashes, sets, sorted sets, bitmaps,
// HyperLogLogs, geo, streams, and any later family over keys) may ask of the engine. A handler
// parses its arguments on the connection's thread, then hands one closure to an executor:
//
//   void cmdGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
//     const std::string& key = args[0];
//     e.Query(client, name, key, [&key](Client& c, store::RedisDB& db, Context& ctx) {
//       ... read `key` from db, write the one reply through c ...
//     });
//   }
//
// The executor takes the key-slot locks, makes the keys resident, refuses writes in the
// read-only modes, runs the closure (or queues it inside MULTI) and wakes the clients blocked
// on the keys the closure notified. The closure writes exactly one reply and records its
// keyspace notifications with Notify while NotifyFlags() is not zero.
//
// Families register their handlers with RegisterCmd from their registration function, run once
// while the handler table is built. The server and administration families (connection,
// server, keyspace, scripting, transactions, pub/sub, MONITOR, ACL) take the whole RedisEngine
// instead (engine.h).
//
// Thread safety: every method may be called from any connection thread at once; a closure runs
// on the calling thread, under the locks of its keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/clients/client.h"
#include "kv/clients/context.h"
#include "kv/clients/dispatch.h"
#include "kv/clients/scan_snapshot.h"
#include "kv/shared/sync/locks/lock_manager.h"
#include "kv/store/redis_db.h"

namespace kv::engine {

using clients::Args;
using clients::Client;
using clients::Context;
using Duration = std::chrono::nanoseconds;

class CommandEnv;
class RedisEngine;

// Closures handed to the executors. They must finish their keyspace work before returning.
using QueryCommand = std::function<void(Client&, store::RedisDB&, Context&)>;
// Answers whether the closure changed anything (only then is the command's write sequence
// waited for and the keyspace's memory checked).
using WriteCommand = std::function<bool(Client&, store::RedisDB&, Context&)>;

// How an executor takes and checks a command's keys.
struct ExecOptions {
  // Skips the data-size and disk-quota admission: commands that free memory, and the server's
  // own writes.
  bool ExemptFromLimits = false;
  // Runs under the exclusive global lock instead of the keys' slot locks.
  bool GlobalLock = false;
  // Refuses reserved keys and keys the client's ACL forbids; off only for a command that
  // checks its keys itself.
  bool Checked = true;
  // Keys of the search indexes covering the keys, locked with them (write access only).
  std::span<const std::string> IndexKeys{};
};

// A data family's command handler: parses its arguments and writes its whole reply through
// the client, through one executor of the environment.
using DataCommandFunc = void (*)(CommandEnv& e, Client& client, std::string_view name, Args args);
// A server or administration family's handler, which needs the whole engine.
using CommandFunc = void (*)(RedisEngine& e, Client& client, std::string_view name, Args args);

// The handler of one command: a data handler or an engine handler.
class Handler {
 public:
  constexpr Handler() = default;
  constexpr Handler(DataCommandFunc f) : data_(f) {}  // NOLINT: implicit by design
  constexpr Handler(CommandFunc f) : engine_(f) {}    // NOLINT: implicit by design

  explicit operator bool() const { return data_ != nullptr || engine_ != nullptr; }
  void operator()(RedisEngine& e, Client& client, std::string_view name, Args args) const;

 private:
  DataCommandFunc data_ = nullptr;
  CommandFunc engine_ = nullptr;
};

// Binds a handler to a command of the table; only from a family's registration function.
void RegisterCmd(std::string_view name, Handler handler);
// A command name with its handler: what a family registers, and what tests install through
// testing::OverrideHandlerForTesting.
struct NamedHandler {
  std::string_view name;
  Handler handler;
};

// Timeouts of blocking commands, in seconds or milliseconds, as nanoseconds.
base::Result<int64_t> parseTimeout(std::string_view text);
base::Result<int64_t> parseTimeoutMs(std::string_view text);

class CommandEnv {
 public:
  // Blocking attempts: run under the keys' write locks, answer whether they served the command.
  using AttemptFn = std::function<bool(Client&, store::RedisDB&, Context&)>;

  // Read access: read locks on the keys' slots (none inside a script or a transaction, which
  // hold theirs), the keys made resident, then the closure. Inside MULTI the closure is queued.
  virtual void Query(Client& client, std::string_view name, std::span<const std::string> keys,
                     QueryCommand fn, const ExecOptions& opts = {}) = 0;
  void Query(Client& client, std::string_view name, const std::string& key, QueryCommand fn,
             const ExecOptions& opts = {}) {
    Query(client, name, std::span<const std::string>(&key, 1), std::move(fn), opts);
  }

  // Write access: admission (data size, persistence backlog), write locks on the keys' slots
  // and the covering index keys (or the global lock), the keys made resident, the read-only
  // modes, the closure, and the blocked clients of the notified keys woken.
  virtual void Execute(Client& client, std::string_view name, std::span<const std::string> keys,
                       WriteCommand fn, const ExecOptions& opts = {}) = 0;
  void Execute(Client& client, std::string_view name, const std::string& key, WriteCommand fn,
               const ExecOptions& opts = {}) {
    Execute(client, name, std::span<const std::string>(&key, 1), std::move(fn), opts);
  }

  // Blocking commands. timeout: -1 do not block, 0 no limit, else the longest wait. `attempt`
  // runs under the keys' write locks and answers whether it served the command; otherwise the
  // client waits (holding no lock) until a key is notified, the time-out or the client's end,
  // when `onTimeout` writes the reply.
  virtual void ExecuteBlocking(Client& client, std::string_view name, Duration timeout,
                               std::span<const std::string> keys, AttemptFn attempt,
                               std::function<void(Client&)> onTimeout) = 0;

  // The keyspace. Outside an executor's closure only for work that takes its own locks.
  virtual store::RedisDB& Store() = 0;

  // Makes a key resident, loading it from the persistence when it is stored only there (for a
  // closure that reaches a key other than the ones its executor loaded).
  virtual base::Status EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck) = 0;

  // Waits until the last update queued for a stored key has reached the disk database, so that
  // a direct disk read sees it. `locker` (the executor's, ctx.Exec.Locker) is released during
  // each pause; a null locker is kept throughout (locks held by a script or a transaction).
  // Returns at once when the key has no pending update, and when the engine stops.
  virtual void WaitKeyWritten(const std::string& key, shared::sync::locks::Locker* locker) = 0;

  // The slot locks alone of `keys` (no global hold), for a closure that works a while without
  // touching the keyspace: released with shared::sync::WithoutLock, they let other commands on
  // those keys run meanwhile, while the executor's shared global hold stays taken, so
  // whole-server operations (FLUSHDB, pause, stop) still wait for the closure. `keys` are all
  // the keys its executor was given and `write` is the executor's mode (Execute: true, Query:
  // false). Never inside a script or a transaction (their locks stay held until they end); the
  // work done meanwhile must not ask for locks of those keys.
  virtual shared::sync::locks::SlotLock KeySlotLocks(std::span<const std::string> keys,
                                                     bool write) = 0;

  // The byte budget of the name snapshots that walks of large collections keep (HSCAN, SSCAN).
  virtual const std::shared_ptr<clients::ScanSnapshotBudget>& ScanSnapshots() = 0;

  // The keyspace-notification classes on (util::notify flags); zero when notifications are off.
  virtual uint32_t NotifyFlags() const = 0;
  // Records a keyspace notification of the command in `ctx`, sent after its reply when its
  // class is on.
  virtual void Notify(Context& ctx, uint32_t classes, std::string_view key,
                      std::string_view event) = 0;

 protected:
  CommandEnv() = default;
  ~CommandEnv() = default;
};

}  // namespace kv::engine
