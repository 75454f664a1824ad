// TxnContext: the MULTI ... EXEC state of one connection (queued commands, the keys they touch,
// further keys to lock, watched key versions, the MONITOR lines held back). It lives in the
// connection's Context and is used only by the thread that serves the connection: no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kv/clients/monitor.h"
#include "kv/shared/collections/set.h"

namespace kv::clients {

class Client;

class TxnContext {
 public:
  using Command = std::function<void()>;

  // Starts a transaction; nothing when one is started already.
  void Start();
  // Ends the transaction, keeping allocated storage for re-use.
  void Stop();
  // REQUIRES: Start has run.
  void Enqueue(Command command, std::span<const std::string> keys);
  void Enqueue(Command command, std::span<const std::string_view> keys);
  void AddLockKeys(std::span<const std::string> keys);
  void AddLockKeys(std::span<const std::string_view> keys);
  // Every key of Keys, then every key of LockOnly not in Keys; each once.
  std::vector<std::string> LockKeys() const;
  void Watch(std::string_view key, int64_t version);
  void Unwatch();

  std::vector<Command> Commands;
  shared::collections::Set<std::string> Keys;
  shared::collections::Set<std::string> LockOnly;  // absent until first used
  std::optional<absl::flat_hash_map<std::string, int64_t>> WatchedKeys;
  MonitorTxnMsgs MonitorMsgs;
  bool GlobalLock = false;
  bool Started = false;
  bool Failed = false;
};

// Sets Failed of the client's transaction when one is started (handlers call it when they
// reject a command while it is being queued); nothing outside MULTI.
void MarkTransactionFailed(Client& client);

}  // namespace kv::clients
