// Transactions: MULTI, EXEC, DISCARD, WATCH and UNWATCH, with modification-time versions.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "kv/engine/acl_recheck.h"
#include "kv/engine/cmd_stream.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"

namespace kv::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Makes the transaction's keys resident. With a lock, a disk read releases it; meanwhile
// eviction may drop a key loaded before, so the keys are checked again under the lock (unless
// no load let go of it), and after a few rounds what is still missing is loaded without letting
// go.
std::optional<base::Error> loadTxnKeys(RedisEngine& e, std::span<const std::string> keys,
                                       shared::sync::locks::Locker* lock) {
  constexpr int kRounds = 16;
  std::optional<ReleaseCountingLock> counted;
  if (lock != nullptr) counted.emplace(*lock);
  for (int round = 0; round < kRounds && lock != nullptr; ++round) {
    const uint64_t released = counted->Released();
    for (const std::string& k : keys) {
      if (auto st = e.EnsureKeyIsLoaded(k, true, &*counted); !st.ok()) return st.error();
    }
    if (keys.size() <= 1 || counted->Released() == released) return std::nullopt;
    bool all = true;
    for (const std::string& k : keys) {
      all = all && (e.Store().Exists(k) || e.Persistence().IsMissingKey(k));
    }
    if (all) return std::nullopt;
  }
  for (const std::string& k : keys) {
    if (auto st = e.EnsureKeyIsLoaded(k, true); !st.ok()) return st.error();
  }
  return std::nullopt;
}

// Runs a transaction's commands in order. Each stretch of two or more consecutive stream adds
// (`adds`: their places, ascending) runs as a run of adds: the stream's meta head and entries
// added are written once for the stretch, before the next command, which may read or change
// the stream, runs (the whole transaction is one step of the queue already).
void runQueued(std::vector<clients::TxnContext::Command>& commands, std::span<const uint32_t> adds);

// runQueued where the user's rights changed since the commands were queued: a command they no
// longer allow answers its refusal in its place, and the others run one by one.
void runQueuedRechecked(Client& client, std::vector<clients::TxnContext::Command>& commands,
                        std::span<const uint32_t> adds,
                        const std::vector<std::optional<base::Error>>& refusals) {
  bool any = false;
  for (const auto& r : refusals) any = any || r.has_value();
  if (!any) return runQueued(commands, adds);
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i < refusals.size() && refusals[i]) {
      client.WriteError(*refusals[i]);
    } else {
      commands[i]();
    }
  }
}

void runQueued(std::vector<clients::TxnContext::Command>& commands,
               std::span<const uint32_t> adds) {
  size_t next = 0;  // the first of `adds` not yet reached
  bool open = false;
  for (size_t i = 0; i < commands.size(); ++i) {
    const bool add = next < adds.size() && adds[next] == i;
    if (add) {
      ++next;
      if (!open && next < adds.size() && adds[next] == i + 1) {
        BeginStreamAddRun();
        open = true;
      }
    } else if (open) {
      SettleStreamAddRun();
      open = false;
    }
    commands[i]();
  }
  if (open) SettleStreamAddRun();
}

void wrongArgs(Client& client, std::string_view name, bool mark) {
  Context& ctx = clients::GetContext(client);
  if (mark && ctx.Txn.Started) ctx.Txn.Failed = true;
  client.WriteError(errors::WrongArgNumber(name));
}

void cmdMulti(RedisEngine& e, Client& client, std::string_view name, Args args) {
  Context& ctx = clients::GetContext(client);
  // Shown at once, whatever follows. MULTI's table entry keeps the dispatcher from echoing it
  // once the transaction is open, where its line would be held with the queued commands' and
  // dropped by DISCARD; so its line is sent here, under a word that no flag excludes.
  if (e.Monitors().On()) {
    e.Monitors().Notify(client, ctx, commands::Command(), name, args);
  }
  if (!args.empty()) return wrongArgs(client, name, false);
  e.AddAuditLog(client, name, {});
  if (e.ReadonlyModes().Any() || ctx.Script.Readonly) {
    Context probe;
    probe.Script.Readonly = ctx.Script.Readonly;
    probe.Script.Nested = true;
    if (auto err = e.Exec().ErrorIfReadonly(probe)) {
      client.WriteError(*err);
      return;
    }
  }
  if (ctx.Txn.Started) {
    client.WriteError(base::Error("ERR MULTI calls can not be nested"));
    return;
  }
  ctx.Txn.Start();
  ctx.Txn.Failed = false;
  ctx.Txn.RightsVersion = ctx.Auth.RightsVersion();
  client.WriteOK();
}

void cmdExec(RedisEngine& e, Client& client, std::string_view, Args args) {
  Context& ctx = clients::GetContext(client);
  if (!args.empty()) return wrongArgs(client, "exec", true);
  e.AddAuditLog(client, "EXEC", {});
  if (!ctx.Txn.Started) {
    client.WriteError(errors::kExecWithoutMulti);
    return;
  }
  if (ctx.Txn.Failed) {
    client.WriteError(errors::kExecAbort);
    ctx.Txn.Stop();
    return;
  }
  if (auto st = e.Exec().CheckDataSize(); !st.ok()) {
    client.WriteError(st.error());
    ctx.Txn.Stop();
    return;
  }
  auto start = Clock::now();
  std::span<const std::string> lock_keys = ctx.Txn.LockKeys();
  // Under the keys' locks the transaction's step is numbered and its keys marked dirty; it
  // joins the queue once the locks are let go (this scope ends after the unlock below), so
  // that the next writer of these keys need not wait for that part.
  std::optional<DeferredQueueing> deferred;
  if (!ctx.Txn.GlobalLock) deferred.emplace(e.Persistence());
  std::optional<shared::sync::locks::SlotLock> slot_lock;
  shared::sync::locks::Locker* lock;
  if (ctx.Txn.GlobalLock) {
    lock = &e.Locker().Global();
  } else {
    // What the numbering of the step reads for these keys is fetched before the wait.
    e.Persistence().PrefetchKeys(lock_keys);
    slot_lock.emplace(e.Locker().WriteLock(lock_keys));
    lock = &*slot_lock;
  }
  lock->Lock();
  ctx.Exec.Locker = lock;
  // The keys' entries are fetched all at once now that the keys are held (the writers before
  // may have changed them meanwhile): the look-ups below then take their misses side by side.
  if (!ctx.Txn.GlobalLock) e.Store().PrefetchEntries(lock_keys, true);
  // Lets go of the keys once; the early returns below let go as the scope ends.
  struct Unlock {
    shared::sync::locks::Locker* l;
    Context& ctx;
    void now() {
      if (l == nullptr) return;
      ctx.Exec.Locker = nullptr;
      l->Unlock();
      l = nullptr;
    }
    ~Unlock() { now(); }
  } unlock{lock, ctx};
  const auto waited = Clock::now() - start;
  if (!e.Exec().CheckClientIsAlive(client, waited)) {
    ctx.Txn.Stop();
    return;
  }
  e.Metrics().waitHistogram->TryRecordDuration(waited);
  if (auto err = e.Exec().ErrorIfReadonly(ctx)) {
    ctx.Txn.Stop();
    client.WriteError(*err);
    return;
  }
  // The keys are made resident first: a key read from disk lets go of the keys' lock while
  // it is read, so that other writers of these keys do not wait behind the disk. The watched
  // versions are compared once the lock is held for good.
  std::optional<base::Error> load_error =
      loadTxnKeys(e, ctx.Txn.LoadKeys(), ctx.Txn.GlobalLock ? nullptr : lock);
  if (ctx.Txn.WatchedKeys) {
    for (const auto& [key, version] : *ctx.Txn.WatchedKeys) {
      if (e.Store().ModTime(key) != version) {
        ctx.Txn.Stop();
        ctx.Exec.SetSequence(e.Persistence().EnqueueSequence());
        client.WriteNullArray();
        return;
      }
    }
  }
  // The user's rights changed since MULTI: what each queued command was allowed is asked again.
  const bool recheck = ctx.Auth.RightsVersion() != ctx.Txn.RightsVersion;
  std::vector<std::optional<base::Error>> refusals;
  if (recheck) refusals = QueuedRefusals(*ctx.Auth.ACL, ctx.Txn);
  std::vector<clients::TxnContext::Command> commands = ctx.Txn.TakeCommands();
  client.BeginArray(static_cast<int64_t>(commands.size()));
  if (load_error) {
    for (size_t i = 0; i < commands.size(); ++i) client.WriteError(*load_error);
  } else {
    {
      // The transaction reaches the disk whole: its commands' updates are one step of the
      // persistence queue, numbered under the keys' locks.
      store::WriteGroup group(e.Store().persistence());
      if (recheck) {
        runQueuedRechecked(client, commands, ctx.Txn.StreamAdds, refusals);
      } else {
        runQueued(commands, ctx.Txn.StreamAdds);
      }
    }
    if (!ctx.Txn.MonitorMsgs.Empty()) {
      ctx.Txn.MonitorMsgs.ConsumeAll(
          [&](const std::string& line) { e.Monitors().Send(client, ctx, line); });
    }
  }
  e.Exec().NotifyIfNeeded(ctx);
  unlock.now();
  // The commands' closures (and the arguments they own) are freed once the other writers of
  // these keys may go on.
  ctx.Txn.GiveBack(std::move(commands));
  ctx.Txn.Stop();
}

void cmdDiscard(RedisEngine& e, Client& client, std::string_view name, Args args) {
  Context& ctx = clients::GetContext(client);
  if (!args.empty()) return wrongArgs(client, name, true);
  e.AddAuditLog(client, name, {});
  if (!ctx.Txn.Started) {
    client.WriteError(errors::kDiscardWithoutMulti);
    return;
  }
  ctx.Txn.Stop();
  client.WriteOK();
}

void cmdWatch(RedisEngine& e, Client& client, std::string_view name, Args args) {
  Context& ctx = clients::GetContext(client);
  if (args.empty()) return wrongArgs(client, name, true);
  if (ctx.Txn.Started) {
    client.WriteError(errors::kWatchInMulti);
    return;
  }
  std::vector<std::string> keys(args.begin(), args.end());
  e.Query(client, name, keys, [&e, keys](Client& c, store::RedisDB& db, Context& cx) {
    for (const std::string& k : keys) cx.Txn.Watch(k, db.ModTime(k));
    cx.Exec.SetSequence(e.Persistence().EnqueueSequence());
    c.WriteOK();
  });
}

void cmdUnwatch(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name, true);
  e.ExecuteGeneric(
      client, name,
      [](Client& c, store::Keys&, Context& ctx) {
        ctx.Txn.Unwatch();
        c.WriteOK();
      },
      true);
}

}  // namespace

void RegisterTransactionCommands() {
  RegisterCmd("DISCARD", cmdDiscard);
  RegisterCmd("EXEC", cmdExec);
  RegisterCmd("MULTI", cmdMulti);
  RegisterCmd("UNWATCH", cmdUnwatch);
  RegisterCmd("WATCH", cmdWatch);
}

}  // namespace kv::engine
