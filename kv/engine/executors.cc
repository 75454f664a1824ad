// The executors: the contract through which every command family reads and writes keys.
#include <sched.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/scope_guard.h"
#include "kv/clients/dispatch.h"
#include "kv/commands/table.h"
#include "kv/engine/acl_recheck.h"
#include "kv/engine/cmd_stream.h"
#include "kv/engine/engine.h"
#include "kv/engine/exec_steps.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/shared/audit/audit.h"
#include "kv/shared/strutil/hash_tag.h"
#include "kv/shared/sync/interceptable_lock.h"

namespace kv::engine {

using Clock = std::chrono::steady_clock;
using shared::sync::locks::Locker;

namespace {
constexpr Duration kAliveCheckAfter = std::chrono::milliseconds(100);
constexpr Duration kSlowCommand = std::chrono::milliseconds(500);
constexpr uint64_t kThrottlePending = 95000;
constexpr uint64_t kThrottleBytes = 1ull << 30;
// How many requests behind a write on its key may run under its hold of the key's lock
// (SameKeyHold): a longer hold makes the other writers of a key many clients write wait past
// their spin, and a sleeping writer's wake-up costs more than the hand-overs saved.
constexpr int kMaxSameKeyFollowers = 15;

// Whether the command is a script's, which its dispatch times (LocalDispatch): it is then noted
// as having run its work, for the dispatch to record its latency.
bool timedByDispatch(Context& ctx) {
  if (!ctx.Script.Nested) return false;
  ctx.Script.NestedTimed = true;
  return true;
}

// Holds a locker taken for the rest of a scope and publishes it as the command's lock.
class HeldLock {
 public:
  HeldLock(Locker& l, Context& ctx) : l_(l), ctx_(ctx) {
    l_.Lock();
    ctx_.Exec.Locker = &l_;
  }
  ~HeldLock() {
    ctx_.Exec.Locker = nullptr;
    l_.Unlock();
  }

 private:
  Locker& l_;
  Context& ctx_;
};

// The hold of one key's lock that a plain write keeps while it runs the requests its connection
// sent right behind it that repeat its command on its key (RunsSameKeyFollowers): the lock goes
// from one of them to the next without a hand-over to another thread, which on a key many
// clients write is most of each write's time. Each request is dispatched as usual, and its
// write joins the hold instead of taking the lock again. Anything that would lock something
// else, or wait, lets go of the hold first (Release) and goes on as any other command does.
//
// The writes run under the hold join the persistence queue as one step, numbered and marked
// once, under the lock, when the hold ends: they are one client's writes of one key, whose
// replies all wait for the end of its batch, so the disk store keeping all of them or none
// loses nothing acknowledged, and the queue's per-step work (the shared sequence, the key's
// dirty mark and disk filter) is done once per hold instead of once per write, while every
// other writer of the key waits. For the same reason the writes open no group of their own
// inside the hold's, and the client learns the step's sequence once, when the hold ends
// (NoteWrite), instead of once per write. Release must not be called from inside a write's
// closure (nothing does: commands let go of the hold before they lock or run anything).
class SameKeyHold {
 public:
  // `sequencer`: the queue whose sequence the client learns for its writes, or nullptr when
  // they need none (a storage that cannot lag behind; see applyWrite).
  SameKeyHold(Locker& lock, Context& ctx, const std::string& key, store::PersistentStorage& storage,
              PersistenceService* sequencer)
      : lock_(lock), ctx_(ctx), key_(key), storage_(storage), sequencer_(sequencer) {
    lock_.Lock();
    ctx_.Exec.Locker = &lock_;
    group_.emplace(storage);
    BeginStreamAddRun();
    active_ = this;
  }
  ~SameKeyHold() {
    if (current_ == this) current_ = nullptr;
    Release();
  }
  SameKeyHold(const SameKeyHold&) = delete;
  SameKeyHold& operator=(const SameKeyHold&) = delete;

  // The hold a request of this thread runs under (only while one is dispatched), or nullptr.
  static SameKeyHold* Current() { return current_; }
  // Whether a write of `ctx` whose locks are those of `keys` may run under the hold.
  bool Serves(const Context& ctx, std::span<const std::string> keys) const {
    return !released_ && &ctx == &ctx_ && keys.size() == 1 && keys[0] == key_;
  }
  // The hold this thread holds now (from its start until it is let go of), or nullptr.
  static SameKeyHold* Active() { return active_; }
  // Whether a write of `ctx` runs in the hold's group (Active, and of the hold's client).
  bool Groups(const Context& ctx) const { return !released_ && &ctx == &ctx_; }
  // A write of the hold's client changed something: the client learns the sequence of the
  // hold's step once it is numbered.
  void NoteWrite() { wrote_ = true; }
  Locker& Lock() { return lock_; }
  bool Released() const { return released_; }
  // Dispatches a request under the hold.
  template <typename F>
  void RunUnder(F&& fn) {
    current_ = this;
    base::ScopeGuard clear([] { current_ = nullptr; });
    fn();
  }
  // Lets go of the lock: the rest of the request, and the write that holds the hold, go on
  // without it.
  void Release() {
    if (released_) return;
    released_ = true;
    current_ = nullptr;
    if (active_ == this) active_ = nullptr;
    // What the run's stream adds owe joins their step; the step is numbered while the lock is
    // still held.
    SettleStreamAddRun();
    if (wrote_ && sequencer_ != nullptr) {
      // Every write of the hold is in the step (or in one numbered before it, when the group
      // grew to a full batch): the step's last sequence covers them all.
      Context* c = &ctx_;
      if (!storage_.WhenSequenced([c](uint64_t seq) { c->Exec.SetSequence(seq); }))
        ctx_.Exec.SetSequence(sequencer_->EnqueueSequence());
    }
    group_.reset();
    ctx_.Exec.Locker = nullptr;
    lock_.Unlock();
  }

 private:
  Locker& lock_;
  Context& ctx_;
  const std::string& key_;
  store::PersistentStorage& storage_;
  std::optional<store::WriteGroup> group_;
  PersistenceService* const sequencer_;
  bool wrote_ = false;
  bool released_ = false;
  static inline thread_local SameKeyHold* current_ = nullptr;
  static inline thread_local SameKeyHold* active_ = nullptr;
};

// A command that takes locks of its own: a hold it runs under is let go of first.
inline void letGoOfSameKeyHold() {
  if (SameKeyHold* h = SameKeyHold::Current()) h->Release();
}

}  // namespace

bool RunsSameKeyFollowers(std::string_view name) {
  // Each of these locks its first argument alone (string, list, set, hash and stream writes of
  // one key; with search indexes over the key it locks theirs too, and lets go of the hold).
  // Sorted-set writes stay out: each costs an ordered insert, and on a key many clients write a
  // run of them measured slower than one write per hold (the run holds the lock longer than the
  // key's other writers spin for). Stream adds run their repeats: the run writes the stream's
  // meta head and entries added once for all of them (BeginStreamAddRun), which makes a run
  // cheaper than the same adds one per hold.
  static constexpr std::string_view kNames[] = {
      "SET",    "INCR",   "DECR",    "INCRBY",       "DECRBY", "INCRBYFLOAT", "LPUSH",
      "RPUSH",  "LPUSHX", "RPUSHX",  "SADD",         "SREM",   "HSET",        "HMSET",
      "HSETNX", "HDEL",   "HINCRBY", "HINCRBYFLOAT", "XADD"};
  if (name.size() < 3 || name.size() > 12) return false;
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

clients::Dispatcher::ReadAhead ReadsAhead(std::string_view name) {
  using RA = clients::Dispatcher::ReadAhead;
  // A run of pipelined scripts over many keys took a miss on each key's map block and entry,
  // one script after another, each under the locks it runs under: read ahead, the run's misses
  // overlap before any of them is taken. (GETs read ahead so saved nothing: a lookup of its own is
  // most of what a GET does, and the fetch ahead hashed and probed each key once more.)
  if (name == "EVALSHA" || name == "EVAL" || name == "FCALL") return RA::kWrites;
  if (name == "EVALSHA_RO" || name == "EVAL_RO" || name == "FCALL_RO") return RA::kReads;
  return RA::kNone;
}

size_t AheadKeys(std::string_view name, clients::Args args, std::span<std::string_view> out) {
  // A script or function call: its body, SHA-1 or function name, the number of keys, the keys.
  // A count that is not a plain number leaves nothing to fetch (the command answers it).
  if (ReadsAhead(name) == clients::Dispatcher::ReadAhead::kNone) return 0;
  if (args.size() < 2 || out.empty() || args[1].empty() || args[1].size() > 9) return 0;
  size_t declared = 0;
  for (char c : args[1]) {
    if (c < '0' || c > '9') return 0;
    declared = declared * 10 + static_cast<size_t>(c - '0');
  }
  const size_t n = std::min({declared, args.size() - 2, out.size()});
  for (size_t i = 0; i < n; ++i) out[i] = args[2 + i];
  return n;
}

ReleaseCountingLock::ReleaseCountingLock(Locker& lock) : lock_(lock) {}
void ReleaseCountingLock::Lock() { lock_.Lock(); }
void ReleaseCountingLock::Unlock() {
  ++released_;
  lock_.Unlock();
}

namespace {

// Makes a command's keys resident (RedisEngine::EnsureKeysAreLoaded).
//
// `let_go` (when given) is set when the locks were let go on the way: what an earlier key's
// check found may have changed since. (A single key's check that finds it resident is the last
// one made; the lock is not let go after it.)
base::Status loadKeys(RedisEngine& e, std::span<const std::string> keys, bool skipSizeCheck,
                      Locker* lock, bool* let_go = nullptr) {
  if (keys.size() <= 1 || lock == nullptr) {
    for (const std::string& k : keys) {
      ZV_RETURN_IF_ERROR(e.EnsureKeyIsLoaded(k, skipSizeCheck, lock));
    }
    return base::Ok();
  }
  ReleaseCountingLock counted(*lock);
  base::ScopeGuard report([&] {
    if (let_go != nullptr && counted.Released() != 0) *let_go = true;
  });
  return e.EnsureKeysAreLoaded(keys, skipSizeCheck, counted);
}

// The resident entry of the key a one-key read on this thread makes resident: `key` is set
// (to the read's own key object) from before the read makes its key resident until its closure
// returns; `entry` holds what shouldLoadKey found resident for it meanwhile, for the closure to
// take. Anything else leaves both empty.
struct ResidentOffer {
  const std::string* key = nullptr;
  store::EntryPtr entry;
  // Set when the check found the key neither resident nor on disk (offerAbsentKey).
  bool absent = false;
};
thread_local ResidentOffer t_resident_offer;

// The resident entries of a plain write's keys (`keys`, the very objects its executor was given,
// the first kMaxOffered of them): bit i of `offered` is set once the loading check found keys[i]
// resident, live and within the size limit, and `entries[i]` then holds that entry. They serve
// the write closure numbered `write` (t_writes when it runs) alone: a closure started after it
// on this thread (a nested command of a script) may have changed the keys. Offers are dropped
// when loading the keys let go of their locks, as another command may have changed them then.
struct WriteOffer {
  static constexpr size_t kMaxOffered = 64;
  const std::string* keys = nullptr;
  size_t n = 0;
  uint64_t offered = 0;
  // Bit i: the loading check found keys[i] neither resident nor on disk.
  uint64_t absent = 0;
  uint64_t write = 0;
  std::array<store::EntryPtr, kMaxOffered> entries;

  void Drop() {
    for (uint64_t bits = offered; bits != 0; bits &= bits - 1) {
      entries[static_cast<size_t>(__builtin_ctzll(bits))].reset();
    }
    offered = 0;
    absent = 0;
  }
};
thread_local WriteOffer t_write_offer;
// Write closures started on this thread (applyWrite), to tell the closure an offer serves.
thread_local uint64_t t_writes = 0;

// Asks for the resident entries of a plain write's keys for the span of its lock.
class OfferWriteEntries {
 public:
  explicit OfferWriteEntries(std::span<const std::string> keys) {
    WriteOffer& w = t_write_offer;
    w.Drop();
    w.keys = keys.data();
    w.n = std::min(keys.size(), WriteOffer::kMaxOffered);
    w.write = 0;
  }
  ~OfferWriteEntries() {
    WriteOffer& w = t_write_offer;
    w.Drop();
    w.keys = nullptr;
    w.n = 0;
  }
  OfferWriteEntries(const OfferWriteEntries&) = delete;
  OfferWriteEntries& operator=(const OfferWriteEntries&) = delete;
  // The entries serve the next write closure to start on this thread.
  void ServeNextWrite() { t_write_offer.write = t_writes + 1; }
  void DropAll() { t_write_offer.Drop(); }
};

// The index of `key` among the offered keys, or -1.
inline int writeOfferIndex(const std::string& key) {
  const WriteOffer& w = t_write_offer;
  if (w.n == 0) return -1;
  const auto p = reinterpret_cast<uintptr_t>(&key);
  const auto b = reinterpret_cast<uintptr_t>(w.keys);
  if (p < b) return -1;
  const size_t i = (p - b) / sizeof(std::string);
  if (i >= w.n || &w.keys[i] != &key) return -1;
  return static_cast<int>(i);
}

// Whether the loading check that made `key` (the very object the executor was given) resident
// found it neither resident nor on disk, for the closure the check served; once only.
bool takeAbsentKey(const std::string& key) {
  if (t_resident_offer.key == &key) return std::exchange(t_resident_offer.absent, false);
  const int i = writeOfferIndex(key);
  if (i < 0) return false;
  WriteOffer& w = t_write_offer;
  const uint64_t bit = uint64_t{1} << i;
  if ((w.absent & bit) == 0) return false;
  w.absent &= ~bit;
  return w.write == t_writes;
}

// Asks for the resident entry of `key` for the span of the read (nothing when `key` is null).
class WantResidentEntry {
 public:
  explicit WantResidentEntry(const std::string* key) : active_(key != nullptr) {
    // An enclosing read (a read-only script's) may have left its own key's entry there.
    if (active_) {
      t_resident_offer.key = key;
      t_resident_offer.entry.reset();
      t_resident_offer.absent = false;
    }
  }
  ~WantResidentEntry() {
    if (!active_) return;
    t_resident_offer.key = nullptr;
    t_resident_offer.entry.reset();
    t_resident_offer.absent = false;
  }
  WantResidentEntry(const WantResidentEntry&) = delete;
  WantResidentEntry& operator=(const WantResidentEntry&) = delete;

 private:
  bool active_;
};

// The keys a script run holds and has found resident, since the last nested command that was
// not a read: under their locks nothing but the run itself changes them (eviction and the
// expiry purge take the same locks), and a read changes nothing. `resident` has bit i set once
// keys[i] was found resident without an expiry (so time cannot take it away), `sized` once it
// was also found within the entry-size limit; both stand while the run's next nested command
// is the one after `mark` (a nested read moves the mark on). `recheck` has bit i set for a key
// that a nested write may have changed: the next command to ask looks it up (a run's last write
// is seldom followed by another command on its keys, so the look-up waits until one is).
// What a nested command's own key checks note (mark set to its number) holds for the rest of
// its checks too: its closure has not run yet.
// `absent` has bit i set once keys[i] was found neither resident nor on disk: only a command
// naming the key can change that under its lock, so the bit outlives the run's nested writes
// of other keys (a write of the key itself clears it).
struct HeldKeysRecord {
  const Context* ctx = nullptr;
  std::span<const std::string> keys;
  uint64_t resident = 0;
  uint64_t sized = 0;
  uint64_t recheck = 0;
  uint64_t absent = 0;
  int64_t mark = -1;
};
thread_local HeldKeysRecord t_held;

// Whether what the record holds is current for the nested command now running: noted up to the
// command before it, or by this command's own checks of its other keys.
[[gnu::always_inline]] inline bool heldCurrent(const Context& ctx) {
  return t_held.mark + 1 == ctx.Script.NestedCount || t_held.mark == ctx.Script.NestedCount;
}

// Whether `a` and `b` are the same key. A run's keys often share a long prefix (a user's or a
// partition's key space) and differ at their ends: the last bytes are compared first.
[[gnu::always_inline]] inline bool sameKey(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    if (x != y) return false;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// The index of `key` among the run's declared keys that the record covers, or -1.
[[gnu::always_inline]] inline int heldIndex(const Context& ctx, const std::string& key) {
  if (t_held.ctx != &ctx) return -1;
  const size_t n = std::min<size_t>(t_held.keys.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    if (sameKey(t_held.keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Notes in the record what key i's entry is: resident without an expiry (or not, with none),
// and whether it is within `limit` in size, the entry-size check's own test.
void noteHeldEntry(int i, const store::Entry* entry, uint64_t limit) {
  const uint64_t bit = uint64_t{1} << i;
  t_held.absent &= ~bit;
  if (entry == nullptr || entry->attributes().ExpireUnits() != 0) {
    t_held.resident &= ~bit;
    t_held.sized &= ~bit;
    return;
  }
  t_held.resident |= bit;
  const int64_t cost = entry->RecordCost();
  if (cost <= 0 || static_cast<uint64_t>(cost) <= limit) {
    t_held.sized |= bit;
  } else {
    t_held.sized &= ~bit;
  }
}

// Whether the record vouches that `key` is resident (and within the size limit, unless the
// command skips that check) for the nested command now running. A key left to recheck after a
// write is looked up here first; when it is vouched for, `offer` (if given) takes the entry
// found, as the full check would offer it to a read's closure.
bool heldResident(const store::RedisDB& db, uint64_t limit, const Context& ctx, int i,
                  bool skipSizeCheck, store::EntryPtr* offer = nullptr) {
  if (i < 0 || !heldCurrent(ctx)) return false;
  const uint64_t bit = uint64_t{1} << i;
  const bool rechecked = (t_held.recheck & bit) != 0;
  store::EntryPtr found;
  if (rechecked) {
    t_held.recheck &= ~bit;
    found = db.GetEntry(t_held.keys[static_cast<size_t>(i)]).first;
    noteHeldEntry(i, found.get(), limit);
  }
  const bool vouched = (t_held.resident & bit) && (skipSizeCheck || (t_held.sized & bit));
  if (vouched && rechecked && offer != nullptr) *offer = std::move(found);
  return vouched;
}

// Whether the record vouches that key i is neither resident nor on disk for the nested command
// now running: the full check would find nothing to load.
bool heldAbsent(const Context& ctx, int i) {
  return i >= 0 && heldCurrent(ctx) && (t_held.absent & (uint64_t{1} << i)) != 0;
}

// Notes what the full check of key i found (`entry`: the resident entry it offered, if any;
// `absent`: that it found the key neither resident nor on disk).
void noteHeld(const Context& ctx, int i, const store::Entry* entry, bool absent, uint64_t limit) {
  if (i < 0) return;
  if (!heldCurrent(ctx)) {
    t_held.resident = t_held.sized = t_held.recheck = t_held.absent = 0;
  }
  t_held.mark = ctx.Script.NestedCount;
  t_held.recheck &= ~(uint64_t{1} << i);
  noteHeldEntry(i, entry, limit);
  if (absent && entry == nullptr) t_held.absent |= uint64_t{1} << i;
}

// After a nested write: the write may have changed any of its keys, so the record starts afresh
// for them; the run's next command looks up those among the declared keys (heldResident) rather
// than checking them in full. Keys the write does not name stay absent.
void noteHeldAfterWrite(const Context& ctx, std::span<const std::string> keys) {
  if (t_held.ctx != &ctx) return;
  t_held.resident = t_held.sized = t_held.recheck = 0;
  t_held.mark = ctx.Script.NestedCount;
  for (const std::string& k : keys) {
    const int i = heldIndex(ctx, k);
    if (i >= 0) {
      t_held.recheck |= uint64_t{1} << i;
      t_held.absent &= ~(uint64_t{1} << i);
    }
  }
}

}  // namespace

HeldKeysScope::HeldKeysScope(const Context& ctx, std::span<const std::string> keys,
                             uint64_t maxEntrySize)
    : active_(t_held.ctx == nullptr) {
  if (!active_) return;
  t_held = HeldKeysRecord{&ctx, keys, 0, 0, 0, 0, ctx.Script.NestedCount};
  // The entries the run's executor found resident as it made the keys resident, under the
  // locks the run holds (TakeResidentEntry), and the keys it found absent: the run's first
  // command need not check them again.
  const size_t n = std::min<size_t>(keys.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    if (takeAbsentKey(keys[i])) {
      t_held.absent |= uint64_t{1} << i;
    } else if (store::EntryPtr e = TakeResidentEntry(keys[i])) {
      noteHeldEntry(static_cast<int>(i), e.get(), maxEntrySize);
    }
  }
}

HeldKeysScope::~HeldKeysScope() {
  if (active_) t_held = HeldKeysRecord{};
}

void RedisEngine::offerResidentEntry(const std::string& key, store::EntryPtr& entry) {
  if (t_resident_offer.key == &key) {
    t_resident_offer.entry = std::move(entry);
    return;
  }
  const int i = writeOfferIndex(key);
  if (i < 0) return;
  t_write_offer.entries[static_cast<size_t>(i)] = std::move(entry);
  t_write_offer.offered |= uint64_t{1} << i;
}

void RedisEngine::offerAbsentKey(const std::string& key) {
  if (t_resident_offer.key == &key) {
    t_resident_offer.absent = true;
    return;
  }
  const int i = writeOfferIndex(key);
  if (i >= 0) t_write_offer.absent |= uint64_t{1} << i;
}

store::EntryPtr TakeResidentEntry(const std::string& key) {
  if (t_resident_offer.key == &key) {
    t_resident_offer.key = nullptr;
    return std::move(t_resident_offer.entry);
  }
  const int i = writeOfferIndex(key);
  if (i < 0) return nullptr;
  WriteOffer& w = t_write_offer;
  const uint64_t bit = uint64_t{1} << i;
  if ((w.offered & bit) == 0) return nullptr;
  w.offered &= ~bit;
  store::EntryPtr e = std::move(w.entries[static_cast<size_t>(i)]);
  if (w.write != t_writes) return nullptr;
  return e;
}

void RedisEngine::writeAuditLog(Client& client, std::string_view name,
                                std::span<const std::string> keys,
                                std::optional<std::string_view> user) {
  if (!user) {
    const Context* ctx = client.Context();
    user = ctx != nullptr ? ctx->Auth.Username() : std::string_view();
  }
  audit_logger_->Log(0, std::string(client.Addr()), std::string(client.Name()), std::string(*user),
                     std::string(name), std::vector<std::string>(keys.begin(), keys.end()));
}

bool RedisEngine::checkKeys(Client& client, Context& ctx, std::span<const std::string> keys) {
  bool allowed = ctx.Auth.ACL->AllowKeysAccess(keys);
  // Keys under the reserved-key marker are the server's own (function libraries, the index
  // catalogue, companion keys): no client may name them.
  for (const std::string& k : keys) allowed = allowed && !store::IsReservedKey(k);
  if (allowed) {
    if (ctx.Txn.Started && !ctx.Script.Nested) ctx.Txn.NoteKeys(keys);
    return true;
  }
  if (ctx.Txn.Started) ctx.Txn.Failed = true;
  client.WriteError(errors::kNoPermissionForKeys);
  return false;
}

bool RedisEngine::CheckClientIsAlive(Client& client, Duration waited) {
  if (waited <= kAliveCheckAfter || client.CheckAlive()) return true;
  client.WriteError(errors::kCallerGone);
  return false;
}

bool RedisEngine::checkScriptKeys(Client& client, Context& ctx, std::span<const std::string> keys) {
  if (ctx.Script.GlobalLock || !ctx.Script.ValidateKeys) return true;
  for (const std::string& k : keys) {
    std::string_view tag = shared::strutil::ExtractHashTag(k);
    if (!ctx.Script.HashTags.Contains(tag)) {
      client.WriteError(errors::ScriptUnsafeDynamicKey(k));
      return false;
    }
  }
  return true;
}

static_assert(kBacklogUpdates <= kThrottlePending && kBacklogBytes <= kThrottleBytes,
              "the queue counts as backlogged before writers are held back");

bool RedisEngine::waitForPersistenceQueue(Client& client) {
  // Most writes find the queue well under its limits, and learn it from one flag that stays in
  // their cores' caches: the sequences and byte count are every writer's and the loop's lines.
  if (!persistence_->MayBacklog() || !persistence_->Backlogged()) return true;
  // A store that asks for larger batches than the loop's own gets room for three of them (the
  // one written, the one made ready meanwhile, the one gathering): held back at kThrottlePending,
  // writers would cut its batches to a third of that whenever they outrun it, and a B+tree writes
  // each page its batch touches whole, so smaller batches write more pages per update.
  const uint64_t limit =
      std::max<uint64_t>(kThrottlePending, 3 * uint64_t{persistence_->StoreBatchUpdates()});
  // Whether the queue has room, counting the updates numbered up to `numbered`.
  auto has_room = [&](uint64_t numbered) {
    const uint64_t w = persistence_->WriteSequence();
    return (numbered > w ? numbered - w : 0) <= limit &&
           persistence_->PendingBytes() <= kThrottleBytes;
  };
  // While backlogged, a writer in the middle of a pipelined batch counts from its own last
  // step's sequence, numbered moments ago, instead of reading the shared counter (every other
  // writer's line) on each write: it is short only by what the others numbered since, as any
  // reading is by what they number before this write is numbered. Once a wait has begun, the
  // counter itself is read.
  if (has_room(persistence_->RecentEnqueueSequence()) ||
      has_room(persistence_->EnqueueSequence())) {
    return true;
  }
  metrics_->throttledCommands.fetch_add(1, std::memory_order_relaxed);
  int64_t limit_ms = config_.Load()->PersistenceCfg.ThrottleTimeoutMs;
  Duration total(0), step = std::chrono::milliseconds(1);
  while (total <= std::chrono::milliseconds(limit_ms)) {
    // One back-off step at most: the wait ends early once the loop has written enough for the
    // queue to be back under its limits (or, over the byte limit, once it writes anything), so
    // a writer does not oversleep the room a batch frees.
    const auto slept_from = std::chrono::steady_clock::now();
    const uint64_t e = persistence_->EnqueueSequence();
    const uint64_t target = persistence_->PendingBytes() > kThrottleBytes
                                ? persistence_->WriteSequence() + 1
                                : (e > limit ? e - limit : 0);
    persistence_->AwaitWritten(target, std::chrono::duration_cast<std::chrono::microseconds>(step));
    total += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - slept_from);
    step = step < std::chrono::milliseconds(64) ? step * 2 : std::chrono::milliseconds(100);
    if (has_room(persistence_->EnqueueSequence())) {
      if (total < kAliveCheckAfter || client.CheckAlive()) return true;
      client.WriteError(errors::kCallerGone);
      return false;
    }
  }
  client.WriteError(errors::kReadonlyDiskOverload);
  return false;
}

void RedisEngine::NotifyIfNeeded(Context& ctx) {
  if (ctx.Blocking.NotifyKeys.empty()) return;
  base::ScopeGuard clear([&] { ctx.Blocking.NotifyKeys.clear(); });
  blocked_.notify(ctx.Blocking.NotifyKeys);
}

Clock::time_point RedisEngine::CommandNow() const {
  if (metrics_->preciseTiming()) return Clock::now();
  // The coarse variant of the steady clock's own clock, so both readings share one origin.
  static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool RedisEngine::recordCommandLatency(Context& ctx, std::string_view name,
                                       Clock::time_point start) {
  return recordLatency(name, CommandNow() - start - ctx.Blocking.BlockedFor);
}

bool RedisEngine::recordLatency(std::string_view name, Duration latency) {
  if (latency >= kSlowCommand) {
    Command word = commands::Lookup(name);
    if (word.IsZero()) {
      spdlog::warn("Unknown slow command is detected. Command: \"{}\", Latency: {}ns", name,
                   latency.count());
    } else {
      SlowCommandCounters& s = metrics_->slowCommands[word.ID()];
      int64_t l = latency.count();
      int64_t mn = s.min.load();
      if (mn == 0 || mn > l) s.min.compare_exchange_strong(mn, l);
      int64_t mx = s.max.load();
      if (mx == 0 || mx < l) s.max.compare_exchange_strong(mx, l);
      s.count.fetch_add(1);
    }
  }
  return metrics_->cmdHistogram->TryRecordDuration(latency);
}

std::optional<base::Error> RedisEngine::ErrorIfReadonly(const Context& ctx) const {
  if (ctx.Script.Readonly) {
    if (ctx.Script.Nested) return errors::kReadonlyScript;
    return std::nullopt;
  }
  int64_t mode = readonly_.Bits();
  if (mode == 0) return std::nullopt;
  auto has = [&](ReadonlyMode m) { return (mode >> static_cast<int>(m)) & 1; };
  if (has(ReadonlyMode::Migration)) return errors::kReadonlyMigration;
  if (has(ReadonlyMode::Shutdown)) return errors::kReadonlyUpgrade;
  if (has(ReadonlyMode::BackupReplica)) return errors::kReadonlyBackupReplica;
  return errors::kReadonly;
}

void RedisEngine::queryEntriesInternal(std::string_view name, const QueryCommand& fn,
                                       Client& client, Context& ctx, Clock::time_point start) {
  if (start == Clock::time_point{} && timedByDispatch(ctx)) {
    fn(client, *store_, ctx);
    return;
  }
  if (start == Clock::time_point{}) start = CommandNow();
  base::ScopeGuard record([&] { recordCommandLatency(ctx, name, start); });
  fn(client, *store_, ctx);
}

bool RedisEngine::executeOnEntriesInternal(std::string_view name, const WriteCommand& fn,
                                           Client& client, Context& ctx, Clock::time_point start) {
  if (start == Clock::time_point{} && timedByDispatch(ctx)) return applyWrite(fn, client, ctx);
  if (start == Clock::time_point{}) start = CommandNow();
  base::ScopeGuard record([&] { recordCommandLatency(ctx, name, start); });
  return applyWrite(fn, client, ctx);
}

bool RedisEngine::applyWrite(const WriteCommand& fn, Client& client, Context& ctx) {
  if (auto err = ErrorIfReadonly(ctx)) {
    client.WriteError(*err);
    return true;
  }
  bool changed;
  ++t_writes;
  if (SameKeyHold* hold = SameKeyHold::Active(); hold != nullptr && hold->Groups(ctx)) {
    // Under a hold of the client's: the hold's group is the write's, and the hold gives the
    // client the step's sequence.
    changed = fn(client, *store_, ctx);
    if (changed) {
      hold->NoteWrite();
      kickMemoryEviction();
    }
    return changed;
  }
  {
    // The command's updates (its keys' records and the index, search and vector records they
    // cause) join the persistence queue as one step, so the disk store keeps all of them or
    // none. The keys' locks are held until the step is queued.
    store::WriteGroup group(store_->persistence());
    changed = fn(client, *store_, ctx);
  }
  // Only a storage that may lag behind has sequences worth waiting for (SyncWrites).
  if (changed) {
    if (persistence_->MayBacklog()) {
      // Inside an enclosing group (a transaction) the updates have no sequence yet: the reply
      // waits for the step's, known when that group ends.
      Context* c = &ctx;
      if (!store_->persistence().WhenSequenced([c](uint64_t seq) { c->Exec.SetSequence(seq); }))
        ctx.Exec.SetSequence(persistence_->EnqueueSequence());
    }
    kickMemoryEviction();
  }
  return changed;
}

void RedisEngine::ExecuteGeneric(Client& client, std::string_view name, GenericCommand fn,
                                 bool audit) {
  letGoOfSameKeyHold();
  if (audit) AddAuditLog(client, name, {});
  Context& ctx = clients::GetContext(client);
  std::string n(name);
  auto run = [this, &client, &ctx, n, fn = std::move(fn)] {
    if (timedByDispatch(ctx)) {
      fn(client, Keys(), ctx);
      return;
    }
    auto start = CommandNow();
    fn(client, Keys(), ctx);
    recordCommandLatency(ctx, n, start);
  };
  // A script's command that only reads (TIME, say) leaves what the run knows of its keys
  // standing, as a read of keys does; any other one makes the run's next command check afresh.
  if (ctx.Script.Nested && t_held.ctx == &ctx && t_held.mark + 1 == ctx.Script.NestedCount &&
      commands::Lookup(name).Readonly()) {
    run();
    t_held.mark = ctx.Script.NestedCount;
    return;
  }
  if (ctx.Txn.Started && !ctx.Script.Nested) {
    ctx.Txn.Enqueue(std::move(run), std::span<const std::string>());
    client.WriteInline(kQueued);
    return;
  }
  run();
}

bool RedisEngine::ensureNestedKeys(Client& client, Context& ctx, std::span<const std::string> keys,
                                   bool skipSizeCheck) {
  // A key the run declared has its hash tag among the declared ones: only the others need the
  // look-up, all of them before any key is made resident. The indexes of the first keys (as
  // many as a script's deletion of a batch's keys names) are kept for the second pass.
  constexpr size_t kKept = 32;
  int kept[kKept];
  const uint64_t limit = ConfigRef()->StoreCfg.MaxEntrySize;
  for (size_t j = 0; j < keys.size(); ++j) {
    const int i = heldIndex(ctx, keys[j]);
    if (j < kKept) kept[j] = i;
    if (i < 0 && !checkScriptKeys(client, ctx, keys.subspan(j, 1))) return false;
  }
  for (size_t j = 0; j < keys.size(); ++j) {
    const std::string& k = keys[j];
    const int i = j < kKept ? kept[j] : heldIndex(ctx, k);
    // A one-key read whose key must be looked up again takes the entry that look-up finds.
    store::EntryPtr* offer = t_resident_offer.key == &k ? &t_resident_offer.entry : nullptr;
    if (heldResident(*store_, limit, ctx, i, skipSizeCheck, offer)) {
      metrics_->totalHits.Add(1);  // as the check would count it
      continue;
    }
    if (heldAbsent(ctx, i)) {
      metrics_->totalMisses.Add(1);  // as the check would count it
      continue;
    }
    // Asks for the entry the check finds, to learn whether it is resident for good; a read's
    // closure may still take it (it asked for it already), a write's must not hold it.
    const bool asked = t_resident_offer.key == &k;
    if (i >= 0 && !asked) {
      t_resident_offer.key = &k;
      t_resident_offer.entry.reset();
    }
    if (i >= 0) t_resident_offer.absent = false;
    base::Status st = EnsureKeyIsLoaded(k, skipSizeCheck);
    if (i >= 0) {
      const bool mine = t_resident_offer.key == &k;
      noteHeld(ctx, i, mine ? t_resident_offer.entry.get() : nullptr,
               mine && t_resident_offer.absent && st.ok(), limit);
      t_resident_offer.absent = false;
      if (!asked) {
        t_resident_offer.key = nullptr;
        t_resident_offer.entry.reset();
      }
    }
    if (!st.ok()) {
      client.WriteError(st.error());
      return false;
    }
  }
  return true;
}

void RedisEngine::runRead(Client& client, Context& ctx, std::string_view name,
                          std::span<const std::string> keys, QueryCommand fn) {
  if (ctx.Script.Nested) {
    // A one-key read's closure may take the entry found while its key is checked (see below).
    WantResidentEntry want(keys.size() == 1 ? &keys[0] : nullptr);
    if (!ensureNestedKeys(client, ctx, keys, true)) return;
    queryEntriesInternal(name, fn, client, ctx);
    // A read leaves the keys as they were: what the run knows of them stands.
    if (t_held.ctx == &ctx && t_held.mark + 1 == ctx.Script.NestedCount) {
      t_held.mark = ctx.Script.NestedCount;
    }
    return;
  }
  if (ctx.Txn.Started) {
    ctx.Txn.Enqueue([this, &client, &ctx, n = std::string(name),
                     fn = std::move(fn)] { queryEntriesInternal(n, fn, client, ctx); },
                    keys);
    client.WriteInline(kQueued);
    return;
  }
  letGoOfSameKeyHold();
  auto start = CommandNow();
  auto lock = locker_.ReadLock(keys);
  HeldLock held(lock, ctx);
  const auto locked = CommandNow();
  Duration waited = locked - start;
  if (!CheckClientIsAlive(client, waited)) return;
  metrics_->waitHistogram->TryRecordDuration(waited);
  // A one-key read's closure may take the entry found while the key is made resident instead
  // of looking it up again: the key's lock is held from that lookup until the closure returns.
  WantResidentEntry want(keys.size() == 1 ? &keys[0] : nullptr);
  if (auto st = loadKeys(*this, keys, true, &lock); !st.ok()) {
    client.WriteError(st.error());
    return;
  }
  queryEntriesInternal(name, fn, client, ctx, locked);
}

void RedisEngine::runWrite(Client& client, Context& ctx, std::string_view name,
                           std::span<const std::string> lockKeys, const ExecOptions& opts,
                           WriteCommand fn) {
  const bool exemptFromLimits = opts.ExemptFromLimits;
  const bool globalLock = opts.GlobalLock;
  metrics_->dailyWriteCommands.Add(1);
  if (ctx.Script.Nested) {
    if (!ensureNestedKeys(client, ctx, lockKeys, exemptFromLimits)) return;
    executeOnEntriesInternal(name, fn, client, ctx);
    noteHeldAfterWrite(ctx, lockKeys);
    return;
  }
  if (ctx.Txn.Started) {
    ctx.Txn.Enqueue([this, &client, &ctx, n = std::string(name),
                     fn = std::move(fn)] { executeOnEntriesInternal(n, fn, client, ctx); },
                    lockKeys);
    if (globalLock) ctx.Txn.GlobalLock = true;
    client.WriteInline(kQueued);
    return;
  }
  // Whether the write's admission is sure to pass at once: its data-size check finds the store
  // under the threshold that makes it look further, and the persistence queue has room.
  auto admitted_at_once = [&] {
    return persistence_->Metrics().dataSize.load(std::memory_order_relaxed) <
               ConfigRef()->PersistenceCfg.DiskThreshold &&
           (!persistence_->MayBacklog() || !persistence_->Backlogged());
  };
  // A request run under the hold of the write before it on its key (SameKeyHold), admitted as
  // that one was: it waits for nothing.
  SameKeyHold* joined = SameKeyHold::Current();
  if (joined != nullptr && (globalLock || !joined->Serves(ctx, lockKeys) || !admitted_at_once())) {
    joined->Release();
    joined = nullptr;
  }
  if (joined == nullptr) {
    if (auto st = CheckDataSize(); !st.ok() && !exemptFromLimits) {
      client.WriteError(st.error());
      ctx.Txn.Stop();
      return;
    }
  }
  auto start = CommandNow();
  if (joined == nullptr && !waitForPersistenceQueue(client)) return;
  if (joined == nullptr) assistMemoryEviction();
  // The latency, from the moment the locks were taken, is recorded once they are given back:
  // other writers of the keys need not wait for the reading.
  std::optional<Clock::time_point> ran_from;
  int cpu = -1;
  base::ScopeGuard record([&] {
    if (ran_from) recordCommandLatency(ctx, name, *ran_from);
  });
  // Runs the command with its locks held (published as ctx.Exec.Locker).
  auto body = [&](shared::sync::locks::Locker& lock) {
    const auto locked = CommandNow();
    Duration waited = locked - start;
    if (!CheckClientIsAlive(client, waited)) return;
    metrics_->waitHistogram->TryRecordDuration(waited);
    // The keys' lines were fetched before the locks were taken, into the caches of the core the
    // thread ran on then. A thread that slept for a lock may wake on another core: there the
    // command's lookups would take their misses one after another under the locks, so the
    // fetch is started again, for all the keys at once.
    if (lockKeys.size() > 1 && !globalLock && sched_getcpu() != cpu) {
      store_->PrefetchEntries(lockKeys, true);
      persistence_->PrefetchKeys(lockKeys);
    }
    // The closure may take the entries the keys' loading checks found instead of looking each
    // key up again (TakeResidentEntry): the locks are held from those checks on.
    std::optional<OfferWriteEntries> offer;
    if (!globalLock) offer.emplace(lockKeys);
    bool let_go = false;
    if (auto st =
            loadKeys(*this, lockKeys, exemptFromLimits, globalLock ? nullptr : &lock, &let_go);
        !st.ok()) {
      client.WriteError(st.error());
      return;
    }
    if (offer) {
      if (let_go) offer->DropAll();
      offer->ServeNextWrite();
    }
    ran_from = locked;
    applyWrite(fn, client, ctx);
    NotifyIfNeeded(ctx);
  };
  if (globalLock) {
    // Scripts that need the whole keyspace queue on the global lock; whoever holds it runs the
    // queued ones too before letting go (so each body may run on another connection's thread,
    // with its own client and context). The lock is the combiner's: the body sees a locker
    // that stays taken, as no command may step out of a global-lock script's hold.
    const errors::PlatformCode platform = errors::CurrentPlatform();
    locker_.RunGlobal([&] {
      const auto own = errors::UnmarkPlatformTask();
      base::ScopeGuard restore([&] {
        errors::UnmarkPlatformTask();
        if (own.second) errors::MarkPlatformTask(own.first);
      });
      if (platform != errors::kDefaultPlatform) errors::MarkPlatformTask(platform);
      shared::sync::locks::NopLocker nop;
      HeldLock held(nop, ctx);
      body(nop);
    });
  } else if (joined != nullptr) {
    body(joined->Lock());
  } else {
    // The command's step is numbered and its keys marked dirty under the keys' locks; it joins
    // the queue once they are let go, so that the next writer of these keys need not wait for
    // that part.
    DeferredQueueing deferred(*persistence_);
    persistence_->PrefetchKeys(lockKeys);
    cpu = lockKeys.size() > 1 ? sched_getcpu() : -1;
    auto lock = locker_.WriteLock(lockKeys);
    if (lockKeys.size() != 1 || !RunsSameKeyFollowers(name)) {
      HeldLock held(lock, ctx);
      body(lock);
      return;
    }
    SameKeyHold hold(lock, ctx, lockKeys[0], store_->persistence(),
                     persistence_->MayBacklog() ? persistence_.get() : nullptr);
    body(lock);
    // The requests behind this one that repeat it on its key, read by the network layer
    // already, run under the same hold, each as it would on its own, while nothing needs a wait:
    // keyspace events and MONITOR lines are sent, and a full queue is waited for, without it.
    // While clients are blocked on keys, a write that serves one lets it run before the next.
    clients::Followers* followers = ran_from ? clients::Followers::TakeOffered() : nullptr;
    if (followers == nullptr) return;
    for (int taken = 0; taken < kMaxSameKeyFollowers; ++taken) {
      std::string_view next;
      clients::Args args;
      if (hold.Released() || !followers->PeekReady(&next, &args) || next != name || args.empty() ||
          args[0] != lockKeys[0] || monitor_mode_.load(std::memory_order_relaxed) ||
          NotifyFlags() != 0 || blocked_.clientCount() != 0 || !admitted_at_once()) {
        return;
      }
      // This write's latency ends here, not with the hold.
      if (ran_from) {
        recordCommandLatency(ctx, name, *ran_from);
        ran_from.reset();
      }
      followers->EndReply();
      followers->Take();
      hold.RunUnder([&] { LocalDispatch(client, next, args); });
    }
  }
}

void RedisEngine::Query(Client& client, std::string_view name, std::span<const std::string> keys,
                        QueryCommand fn, const ExecOptions& opts) {
  Context& ctx = clients::GetContext(client);
  if (opts.Checked) {
    AddAuditLog(client, name, keys);
    if (!checkKeys(client, ctx, keys)) return;
  }
  runRead(client, ctx, name, keys, std::move(fn));
}

void RedisEngine::Execute(Client& client, std::string_view name, std::span<const std::string> keys,
                          WriteCommand fn, const ExecOptions& opts) {
  Context& ctx = clients::GetContext(client);
  if (opts.Checked) {
    AddAuditLog(client, name, keys);
    if (!checkKeys(client, ctx, keys)) return;
  }
  // A nested script command holds its keys' locks already, unless the script runs under the
  // global lock, where the index keys need no lock of their own either.
  if (opts.IndexKeys.empty() || (ctx.Script.Nested && !ctx.Script.GlobalLock)) {
    runWrite(client, ctx, name, keys, opts, std::move(fn));
    return;
  }
  std::vector<std::string> all(opts.IndexKeys.begin(), opts.IndexKeys.end());
  all.insert(all.end(), keys.begin(), keys.end());
  runWrite(client, ctx, name, all, opts, std::move(fn));
}

// Only the key's own updates matter: waiting for the whole queue would make every disk read
// wait for the writes of every other client (and for the reader's own other updates).
void RedisEngine::WaitKeyWritten(const std::string& key, shared::sync::locks::Locker* locker) {
  auto dirty = persistence_->IsDirty(key);
  // A resident entry may hold a newer sequence than the marks (an update stamped in it). Read
  // after the marks: IsDirty numbers what this thread staged of the key first.
  uint64_t target = dirty ? dirty->sequence : 0;
  if (store::EntryPtr entry = store_->GetEntry(key).first) {
    target = std::max(target, store_->QueuedSequence(*entry));
  }
  if (target == 0) return;
  while (persistence_->WriteSequence() < target && Running()) {
    if (locker) locker->Unlock();
    persistence_->AwaitWritten(target, std::chrono::milliseconds(10));
    if (locker) locker->Lock();
  }
}

bool RedisEngine::SyncWrites(Context& ctx, Duration maxIdle) {
  Duration idle(0);
  while (true) {
    if (persistence_->WriteSequence() >= ctx.Exec.Sequence) {
      ctx.Exec.Idler.Reset();
      return true;
    }
    if (idle > maxIdle) {
      ctx.Exec.Idler.Reset();
      return false;
    }
    idle += ctx.Exec.Idler.Idle();
  }
}

// ---- blocking commands ----

namespace {
// condition_variable_any needs lower-case lock/unlock.
struct Lockable {
  Locker& l;
  void lock() { l.Lock(); }
  void unlock() { l.Unlock(); }
};

base::Result<int64_t> ParseScaledTimeout(std::string_view text, double factor) {
  std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return errors::kInvalidTimeout;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isnan(v)) return errors::kInvalidTimeout;
  v *= factor;
  if (v < 0) return errors::kNegativeTimeout;
  if (v > 0 && v < 1) return int64_t{1};
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}
}  // namespace

base::Result<int64_t> parseTimeout(std::string_view text) { return ParseScaledTimeout(text, 1e9); }
base::Result<int64_t> parseTimeoutMs(std::string_view text) {
  return ParseScaledTimeout(text, 1e6);
}

void RedisEngine::ExecuteBlocking(Client& client, std::string_view name, Duration timeout,
                                  std::span<const std::string> keys, AttemptFn attempt,
                                  std::function<void(Client&)> onTimeout) {
  letGoOfSameKeyHold();
  Context& ctx = clients::GetContext(client);
  AddAuditLog(client, name, keys);
  if (!checkKeys(client, ctx, keys)) return;
  std::string n(name);
  if (ctx.Txn.Started) {
    // Inside a transaction a blocking command never waits.
    ctx.Txn.Enqueue(
        [this, &client, &ctx, n, attempt, onTimeout] {
          if (!executeOnEntriesInternal(n, attempt, client, ctx)) onTimeout(client);
        },
        keys);
    client.WriteInline(kQueued);
    return;
  }
  std::vector<std::string> key_list(keys.begin(), keys.end());
  auto lock = locker_.WriteLock(keys);
  shared::sync::InterceptableLock intercept(lock);
  intercept.afterUnlock = [this] { blocked_.tryWakeupAnyDeadClient(); };
  Waiter waiter;
  waiter.client = &client;
  Lockable lockable{intercept};
  bool timed_out = timeout.count() == -1;
  // A time-out beyond what the clock can represent waits without limit.
  auto deadline = Clock::time_point::max();
  if (timeout.count() > 0) {
    const auto now = Clock::now();
    if (timeout < Clock::time_point::max() - now) deadline = now + timeout;
  }
  bool pass_on = false;
  bool registered = false;
  // Rights that change while the command waits are asked again before it is served.
  const uint64_t rights = ctx.Auth.RightsVersion();
  lock.Lock();
  ctx.Exec.Locker = &lock;
  for (int attempts = 0;; ++attempts) {
    if (attempts > 0 && ctx.Auth.RightsVersion() != rights) {
      const Command word = commands::Lookup(n);
      if (auto refused =
              RefusalNow(*ctx.Auth.ACL,
                         word.IsZero() ? clients::QueuedRights::kNoCommand : word.ID(), key_list)) {
        client.WriteError(*refused);
        pass_on = true;
        break;
      }
    }
    bool failed_load = false;
    for (const std::string& k : key_list) {
      if (auto st = EnsureKeyIsLoaded(k, true); !st.ok()) {
        client.WriteError(st.error());
        failed_load = true;
        break;
      }
    }
    if (failed_load) break;
    if (executeOnEntriesInternal(n, attempt, client, ctx)) {
      pass_on = true;
      break;
    }
    if (timed_out || (timeout.count() > 0 && Clock::now() >= deadline)) {
      onTimeout(client);
      break;
    }
    if (run_state_.Load() == RunState::kStopped) {
      client.WriteError(errors::kServerStopping);
      break;
    }
    std::string woken = waiter.Woken().first;
    if (attempts > 0 && !woken.empty()) {
      // Woken for a key that could not serve this command: keep our place and hand the
      // wake-up to the next waiter of that key.
      blocked_.register_(&waiter, key_list, false);
      blocked_.passOn(&waiter, woken);
    } else {
      blocked_.register_(&waiter, key_list, attempts == 0);
    }
    registered = true;
    waiter.ClearWoken();
    auto wait_start = Clock::now();
    ctx.Exec.Locker = nullptr;
    std::cv_status st = std::cv_status::no_timeout;
    if (deadline == Clock::time_point::max()) {
      waiter.cv.wait(lockable);
    } else {
      st = waiter.cv.wait_until(lockable, deadline);
    }
    ctx.Exec.Locker = &lock;
    ctx.Blocking.BlockedFor += Clock::now() - wait_start;
    if (st == std::cv_status::timeout || (timeout.count() > 0 && Clock::now() >= deadline)) {
      pass_on = true;
      onTimeout(client);
      break;
    }
    if (!client.CheckAlive()) {
      pass_on = true;
      client.WriteError(errors::kCallerGone);
      break;
    }
  }
  if (registered) blocked_.deregister(&waiter, key_list);
  if (pass_on) {
    ctx.Blocking.NotifyKeys.clear();
    blocked_.notify(key_list);
  }
  ctx.Exec.Locker = nullptr;
  lock.Unlock();
}

}  // namespace kv::engine
