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
#include "absl/container/flat_hash_set.h"
#include "kv/clients/monitor.h"

namespace kv::clients {

class Client;

// Keys, each once, in the order first added. The strings keep their storage from one
// transaction to the next, so that a connection's transactions over keys of about the same
// lengths allocate nothing for them once warm.
class TxnKeyList {
 public:
  void Add(std::string_view key);
  bool Contains(std::string_view key) const;
  // The keys, first added first; valid until the next Add or Clear.
  std::span<const std::string> View() const { return {items_.data(), n_}; }
  size_t Size() const { return n_; }
  bool Empty() const { return n_ == 0; }
  void Clear();

 private:
  // Lists longer than this are searched through index_.
  static constexpr size_t kScanned = 8;
  // Strings kept beyond a transaction's end; the rest are freed.
  static constexpr size_t kKept = 64;
  static constexpr size_t kKeptBytes = 1024;
  std::vector<std::string> items_;  // [0, n_) in use; the rest keep their storage
  size_t n_ = 0;
  // Views of items_[0, n_) once there are more than kScanned; rebuilt when items_ moves.
  absl::flat_hash_set<std::string_view> index_;
};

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
  // The queued commands' keys, each once, in the order first queued.
  std::span<const std::string> Keys() const { return keys_.View(); }
  // Every key of Keys, then every lock-only key not among them; each once. Valid until the
  // transaction changes.
  std::span<const std::string> LockKeys();
  void Watch(std::string_view key, int64_t version);
  void Unwatch();
  // Takes the queued commands, leaving the queue empty; GiveBack returns the storage of a
  // taken queue once its commands ran, for the next transaction's queue.
  std::vector<Command> TakeCommands();
  void GiveBack(std::vector<Command> taken);

  std::vector<Command> Commands;
  std::optional<absl::flat_hash_map<std::string, int64_t>> WatchedKeys;
  MonitorTxnMsgs MonitorMsgs;
  bool GlobalLock = false;
  bool Started = false;
  bool Failed = false;

 private:
  // Queues of more commands than this do not keep their storage.
  static constexpr size_t kKeptCommands = 1024;
  TxnKeyList keys_;
  TxnKeyList lock_only_;
  TxnKeyList lock_keys_;  // what LockKeys built last
};

// Sets Failed of the client's transaction when one is started (handlers call it when they
// reject a command while it is being queued); nothing outside MULTI.
void MarkTransactionFailed(Client& client);

}  // namespace kv::clients
