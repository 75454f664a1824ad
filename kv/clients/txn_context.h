// TxnContext: the MULTI ... EXEC state of one connection (queued commands, the keys they touch,
// further keys to lock, watched key versions, the MONITOR lines held back). It lives in the
// connection's Context and is used only by the thread that serves the connection: no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// Strings in the order pushed. Like TxnKeyList they keep their storage from one transaction to
// the next.
class TxnStringList {
 public:
  void Push(std::string_view s);
  // The strings [from, to).
  std::span<const std::string> View(size_t from, size_t to) const {
    return {items_.data() + from, to - from};
  }
  size_t Size() const { return n_; }
  void Clear();

 private:
  static constexpr size_t kKept = 64;
  static constexpr size_t kKeptBytes = 1024;
  std::vector<std::string> items_;  // [0, n_) in use
  size_t n_ = 0;
};

// What a queued command was allowed while it was queued: its command, the keys and channels
// its checks passed (ranges of TxnContext's lists). EXEC asks the user's rights about them
// again when the rights changed in between.
struct QueuedRights {
  static constexpr uint32_t kNoCommand = UINT32_MAX;
  uint32_t command = kNoCommand;  // the command's index in the command table
  uint32_t keys_from = 0, keys_to = 0;
  uint32_t channels_from = 0, channels_to = 0;
  uint32_t patterns_from = 0, patterns_to = 0;
};

// A queued command: a move-only callable that keeps a closure of up to kInline bytes in the
// entry itself, so that queueing a command's run (the handler's function, its name and the
// connection it answers) allocates nothing once the queue's storage is warm. Larger closures
// go to the heap.
class QueuedCommand {
 public:
  static constexpr size_t kInline = 120;

  QueuedCommand() = default;
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, QueuedCommand> &&
                                     std::is_invocable_r_v<void, D&>>>
  QueuedCommand(F&& f) {  // NOLINT(google-explicit-constructor): any callable queues
    if constexpr (Fits<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
      ops_ = &kHeapOps<D>;
    }
  }
  QueuedCommand(QueuedCommand&& o) noexcept : ops_(o.ops_) {
    if (ops_ != nullptr) {
      ops_->relocate(buf_, o.buf_);
      o.ops_ = nullptr;
    }
  }
  QueuedCommand& operator=(QueuedCommand&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_ != nullptr) {
        o.ops_->relocate(buf_, o.buf_);
        ops_ = o.ops_;
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  QueuedCommand(const QueuedCommand&) = delete;
  QueuedCommand& operator=(const QueuedCommand&) = delete;
  ~QueuedCommand() { reset(); }

  // REQUIRES: holds a callable.
  void operator()() { ops_->call(buf_); }
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  struct Ops {
    void (*call)(void*);
    // Moves the callable at src into the raw storage at dst, and ends the one at src.
    void (*relocate)(void* dst, void* src);
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr bool Fits() {
    return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }
  template <class D>
  static constexpr Ops kInlineOps = {[](void* p) { (*static_cast<D*>(p))(); },
                                     [](void* dst, void* src) {
                                       ::new (dst) D(std::move(*static_cast<D*>(src)));
                                       static_cast<D*>(src)->~D();
                                     },
                                     [](void* p) { static_cast<D*>(p)->~D(); }};
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* p) { (**static_cast<D**>(p))(); },
      [](void* dst, void* src) { ::new (dst) D*(*static_cast<D**>(src)); },
      [](void* p) { delete *static_cast<D**>(p); }};

  void reset() {
    if (ops_ != nullptr) {
      ops_->destroy(buf_);
      ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

class TxnContext {
 public:
  using Command = QueuedCommand;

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
  // Every key of Keys, then every lock-only key and every watched key not among them; each
  // once. Valid until the transaction changes.
  std::span<const std::string> LockKeys();
  // The keys EXEC makes resident before it runs: the queued commands' and the watched ones,
  // whose versions are read from their entries (a watched key out of memory has none there).
  std::span<const std::string> LoadKeys();
  void Watch(std::string_view key, int64_t version);
  void Unwatch();
  // What the command being queued is allowed, noted by the dispatch (its command) and by the
  // checks of its keys and channels; Enqueue ties it to the queued command.
  void NoteCommand(uint32_t index);
  void NoteKeys(std::span<const std::string> keys);
  // `literal`: channel names, else subscription patterns.
  void NoteChannels(std::span<const std::string> names, bool literal);
  // One entry per queued command, in the order of Commands; valid until the transaction ends.
  std::span<const QueuedRights> Rights() const { return rights_; }
  std::span<const std::string> RightsKeys(const QueuedRights& r) const {
    return checked_keys_.View(r.keys_from, r.keys_to);
  }
  std::span<const std::string> RightsChannels(const QueuedRights& r) const {
    return checked_channels_.View(r.channels_from, r.channels_to);
  }
  std::span<const std::string> RightsPatterns(const QueuedRights& r) const {
    return checked_patterns_.View(r.patterns_from, r.patterns_to);
  }

  // Takes the queued commands, leaving the queue empty; GiveBack returns the storage of a
  // taken queue once its commands ran, for the next transaction's queue.
  std::vector<Command> TakeCommands();
  void GiveBack(std::vector<Command> taken);

  std::vector<Command> Commands;
  // The places in Commands of the queued XADDs that EXEC may run in a run of adds (those of a
  // stream without a search index), ascending.
  std::vector<uint32_t> StreamAdds;
  std::optional<absl::flat_hash_map<std::string, int64_t>> WatchedKeys;
  MonitorTxnMsgs MonitorMsgs;
  // The change count of the user's rights when MULTI started (AuthContext::RightsVersion).
  uint64_t RightsVersion = 0;
  bool GlobalLock = false;
  bool Started = false;
  bool Failed = false;

 private:
  // Queues of more commands than this do not keep their storage.
  static constexpr size_t kKeptCommands = 1024;
  void noteQueued();

  TxnKeyList keys_;
  TxnKeyList lock_only_;
  TxnKeyList lock_keys_;  // what LockKeys built last
  TxnKeyList load_keys_;  // what LoadKeys built last
  QueuedRights noted_;    // of the command being queued
  std::vector<QueuedRights> rights_;
  TxnStringList checked_keys_;
  TxnStringList checked_channels_;
  TxnStringList checked_patterns_;
};

// Sets Failed of the client's transaction when one is started (handlers call it when they
// reject a command while it is being queued); nothing outside MULTI.
void MarkTransactionFailed(Client& client);

}  // namespace kv::clients
