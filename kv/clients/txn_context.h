// TxnContext: the MULTI ... EXEC state of one connection (queued commands, the keys they touch,
// further keys to lock, watched key versions, the MONITOR lines held back). ScriptContext: the
// state of a running script (read-only and locking modes, declared hash tags, the count and time
// of the commands scripts issued). Both live in the connection's Context and are used only by
// the thread that serves the connection: no locking.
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

class ScriptContext {
 public:
  // The RESP version nested replies are given in: RespVersion, or 2 for 0.
  unsigned NestedRespVersion() const { return RespVersion == 0 ? 2 : RespVersion; }
  // Adds the hash tag of every key.
  void AddKeys(std::span<const std::string> keys);
  void AddKeys(std::span<const std::string_view> keys);
  // Returns NestedCount and sets it and NestedNanos to 0.
  int64_t ResetCount() {
    int64_t n = NestedCount;
    NestedCount = 0;
    NestedNanos = 0;
    return n;
  }
  // Clears the flags, RESP version back to 2, hash tags emptied; the counts stay.
  void Reset();

  bool Readonly = false;
  bool GlobalLock = false;
  bool ValidateKeys = false;
  bool Nested = false;
  int64_t NestedCount = 0;
  int64_t NestedNanos = 0;
  unsigned RespVersion = 2;
  shared::collections::Set<std::string> HashTags;  // absent until first used
};

}  // namespace kv::clients
