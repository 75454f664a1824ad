// The engine's side of the persistence: making keys resident before commands touch them (one
// loader per key, load takeover, the missing-keys cache), the disk view behind DBSIZE, SCAN and
// KEYS, write admission against the disk quota, disk eviction, the disk expiry purge and the
// housekeeping of the periodic task.
#include <absl/container/inlined_vector.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "base/scope_guard.h"
#include "kv/engine/engine.h"
#include "kv/errors/errors.h"
#include "kv/store/disk_expiry.h"
#include "kv/store/encoding.h"
#include "kv/store/glob.h"
#include "kv/store/hash_entry.h"

namespace kv::engine {

using shared::record::Field;
using SlotLocker = shared::sync::locks::Locker;

namespace {

const base::Error& ErrFailedToFetch() {
  static const base::Error e("ERR failed to fetch key");
  return e;
}

constexpr int kStateNothing = 0;
constexpr int kStateLoad = 1;
constexpr int kStateWait = 2;
constexpr int kStateReset = 3;

// Sleeps between lo and hi, with the lock released unless it must be kept.
void BusySpinWait(SlotLocker* lock, std::chrono::microseconds lo, std::chrono::microseconds hi) {
  static thread_local std::minstd_rand rng(std::random_device{}());
  auto span = (hi - lo).count();
  auto d = lo + std::chrono::microseconds(span > 0 ? static_cast<int64_t>(rng() % span) : 0);
  if (lock) lock->Unlock();
  std::this_thread::sleep_for(d);
  if (lock) lock->Lock();
}

// Runs fn with the lock released (when there is one), taking it again afterwards.
template <typename F>
auto WithoutLock(SlotLocker* lock, F&& fn) {
  if (lock) lock->Unlock();
  base::ScopeGuard relock([&] {
    if (lock) lock->Lock();
  });
  return fn();
}

std::string_view TypeNameOf(std::string_view value) {
  if (value.empty()) return "unknown";
  switch (static_cast<uint8_t>(value[0])) {
    case 1:
    case 6:
      return "string";
    case 2:
    case 7:
      return "set";
    case 3:
    case 8:
      return "list";
    case 4:
    case 9:
      return "zset";
    case 5:
    case 10:
      return "hash";
    case 11:
      return "json";
    case 12:
      return "stream";
    case 13:
      return "library";
    case 14:
      return "search";
    case 15:
      return "index";
    case 16:
      return "array";
    case 17:
      return "vector";
    default:
      return "unknown";
  }
}

// Whether a stored hash still holds a field that is live at `now`: a plain record, or an
// expiry-marked one whose expiry has not passed. A hash whose every field has expired is gone,
// as a key whose own expiry has passed is, until a purge takes it out of storage. A failed read
// counts as live: the walks leave out only what they know to be gone.
bool StoredHashHoldsLiveField(disk::DatabaseView& view, const std::string& key, int64_t now) {
  bool live = false;
  disk::ForEachFieldOpts o;
  o.Key = key;
  o.WithValue = true;
  auto r = view.ForEachField(o, [&](std::string_view f, std::string_view v) -> base::Result<bool> {
    live = store::ReadHashFieldExpirationTime(f, v) >= now;
    return !live;
  });
  return live || !r.ok();
}

bool NeverEvicted(std::string_view value) {
  return !value.empty() && (value[0] == 14 || value[0] == 17);
}

}  // namespace

// ---- key loading ----

base::Status RedisEngine::EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck) {
  return EnsureKeyIsLoaded(key, skipSizeCheck, nullptr);
}

base::Status RedisEngine::EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck,
                                            SlotLocker* lock) {
  if (key.size() > kMaxKeySize) {
    return errors::MaxKeySize(static_cast<int64_t>(kMaxKeySize), static_cast<int64_t>(key.size()));
  }
  const bool keepLock = lock == nullptr;
  while (true) {
    WaitGroupPtr wg;
    auto state = markKeyLoading(key, lock, skipSizeCheck, &wg);
    if (!state.ok()) return state.error();
    switch (*state) {
      case kStateNothing:
        return base::Ok();
      case kStateLoad: {
        bool done = false;
        base::Status st = restoreEntry(key, lock, skipSizeCheck, wg, &done);
        if (done) return st;
        break;
      }
      case kStateWait:
        WithoutLock(keepLock ? nullptr : lock, [&] {
          wg->Wait();
          return 0;
        });
        break;
      case kStateReset:
        BusySpinWait(lock, std::chrono::milliseconds(1), std::chrono::milliseconds(10));
        break;
      default:
        return base::Error("unknown entry load state: " + std::to_string(*state));
    }
  }
}

base::Result<bool> RedisEngine::shouldLoadKey(const std::string& key, SlotLocker* lock,
                                              bool skipSizeCheck) {
  auto [entry, events] = store_->GetEntry(key);
  (void)events;
  if (!entry) {
    if (persistence_->IsMissingKey(key)) {
      metrics_->totalMisses.Add(1);
      offerAbsentKey(key);
      return false;
    }
    return true;
  }
  base::Status size = checkEntrySize(skipSizeCheck, key, *entry);
  // Most keys have no expiry: only those read the clock.
  static const auto kNever = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(store::kNoExpiry)));
  auto expiry = entry->ExpirationTime();
  // A hash whose every field has expired goes as a key whose own expiry has passed does.
  if ((expiry != kNever && expiry <= std::chrono::system_clock::now()) ||
      (entry->FieldsMayExpire() && entry->holdsNothingLive(store::NowNanos()))) {
    if (Readonly()) {
      store_->DeleteTransient(key);
    } else {
      store::KeyIndexes idx = store_->indexStore().IndexesOf(key);
      store_->Delete(key);
      onKeyExpired(nullptr, key, lock == nullptr, idx);
    }
    persistence_->AddMissingKey(key);
  } else if (size.ok()) {
    offerResidentEntry(key, entry);
  }
  metrics_->totalHits.Add(1);
  if (!size.ok()) return size.error();
  return false;
}

base::Status RedisEngine::checkEntrySize(bool skipSizeCheck, const std::string& key,
                                         const store::Entry& entry) {
  if (skipSizeCheck) return base::Ok();
  uint64_t limit = ConfigRef()->StoreCfg.MaxEntrySize;
  int64_t cost = entry.RecordCost();
  if (cost > 0 && static_cast<uint64_t>(cost) > limit) {
    metrics_->overSizeEntryAccesses.fetch_add(1, std::memory_order_relaxed);
    return errors::MaxEntrySize(key, static_cast<int64_t>(limit), cost);
  }
  return base::Ok();
}

base::Result<int> RedisEngine::markKeyLoading(const std::string& key, SlotLocker* lock,
                                              bool skipSizeCheck, WaitGroupPtr* wg) {
  auto load = shouldLoadKey(key, lock, skipSizeCheck);
  if (!load.ok()) return load.error();
  if (!*load) return kStateNothing;
  const bool keepLock = lock == nullptr;
  if (!keepLock) {
    if (auto cur = persistence_->LoadingWaitGroup(key)) {
      *wg = cur;
      return kStateWait;
    }
  }
  if (persistence_->Resetting()) return kStateReset;
  if (auto d = persistence_->IsDirty(key); d && d->deleted) {
    persistence_->AddMissingKey(key);
    metrics_->totalMisses.Add(1);
    offerAbsentKey(key);
    return kStateNothing;
  }
  auto [mine, fresh] = persistence_->MarkKeyLoading(key, keepLock);
  *wg = mine;
  if (!fresh) return kStateWait;
  // Readers of one key can hold its slot lock together: another one may have restored the key
  // (or found it absent) and dropped its mark between our residency check and our mark. Then
  // there is nothing to load; the next round answers from memory or the missing-keys cache.
  if (store_->GetEntry(key).first || persistence_->IsMissingKey(key)) {
    persistence_->UnmarkLoadingKey(key, mine);
    return kStateWait;
  }
  waitForLastWrite(key, lock);
  waitForLastWrite(std::string(disk::InternalKeyPrefix()) + key, lock);
  return kStateLoad;
}

void RedisEngine::waitForLastWrite(const std::string& key, SlotLocker* lock) {
  while (true) {
    auto d = persistence_->IsDirty(key);
    if (!d || persistence_->WriteSequence() >= d->sequence) return;
    // Woken when the loop writes the batch holding the key's update; the bound lets a stopping
    // engine (whose loop has ended) come back round.
    WithoutLock(lock, [&] {
      return persistence_->AwaitWritten(d->sequence, std::chrono::milliseconds(10));
    });
  }
}

base::Status RedisEngine::restoreEntry(const std::string& key, SlotLocker* lock, bool skipSizeCheck,
                                       const WaitGroupPtr& wg, bool* done) {
  base::ScopeGuard unmark([&] { persistence_->UnmarkLoadingKey(key, wg); });
  auto loaded = WithoutLock(lock, [&] { return persistence_->LoadEntry(key); });
  return applyLoadedEntry(key, skipSizeCheck, wg, loaded, done);
}

base::Status RedisEngine::applyLoadedEntry(const std::string& key, bool skipSizeCheck,
                                           const WaitGroupPtr& wg,
                                           const base::Result<store::EntryPtr>& loaded,
                                           bool* done) {
  if (loaded.ok() && *loaded) {
    metrics_->totalHits.Add(1);
  } else {
    metrics_->totalMisses.Add(1);
  }
  *done = false;
  if (!persistence_->IsLoadCurrent(key, wg)) return base::Ok();
  *done = true;
  if (loaded.ok()) {
    if (!*loaded) {
      persistence_->AddMissingKey(key);
      return base::Ok();
    }
    ZV_RETURN_IF_ERROR(store_->RestoreEntry(key, *loaded));
    // A key read back adds to memory as a write does: reads alone would otherwise load keys
    // past the threshold until the next periodic pass.
    kickMemoryEviction();
    return checkEntrySize(skipSizeCheck, key, **loaded);
  }
  if (loaded.error().Message() == "entry expired") {
    if (!Readonly()) {
      store::KeyIndexes idx = store_->indexStore().IndexesOf(key);
      persistence_->EnqueueRecordUpdate(Field::KeyDelete(key));
      onKeyExpired(nullptr, key, false, idx);
      persistence_->AddMissingKey(key);
    }
    return base::Ok();
  }
  persistence_->Logger().warn("Failed to fetch key from disk.: {}", loaded.error().ToString());
  return ErrFailedToFetch();
}

// Loading one key lets go of the command's lock, and meanwhile another command or memory
// eviction may change a key checked before: each round checks the keys again that were last
// checked before the lock was let go, until every key is resident or known to be absent. The
// keys a round must read from disk are read together, the lock let go once for all of them.
base::Status RedisEngine::EnsureKeysAreLoaded(std::span<const std::string> keys, bool skipSizeCheck,
                                              ReleaseCountingLock& counted) {
  // The keys (by index) this round checks, and for each key the release count at its last check.
  absl::InlinedVector<uint32_t, 16> todo(keys.size());
  for (uint32_t i = 0; i < todo.size(); ++i) todo[i] = i;
  absl::InlinedVector<uint64_t, 16> checkedAt(keys.size(), 0);
  // Marked for loading in this round; keys another command is loading (or met in a reset).
  std::vector<std::pair<uint32_t, WaitGroupPtr>> pending;
  std::vector<uint32_t> later;
  base::ScopeGuard unmark([&] {
    for (const auto& [i, wg] : pending) persistence_->UnmarkLoadingKey(keys[i], wg);
  });
  for (int round = 0; round < 3; ++round) {
    const uint64_t start = counted.Released();
    for (uint32_t i : todo) {
      const std::string& k = keys[i];
      if (k.size() > kMaxKeySize) {
        return errors::MaxKeySize(static_cast<int64_t>(kMaxKeySize),
                                  static_cast<int64_t>(k.size()));
      }
      WaitGroupPtr wg;
      auto state = markKeyLoading(k, &counted, skipSizeCheck, &wg);
      if (!state.ok()) return state.error();
      if (*state == kStateLoad) {
        pending.emplace_back(i, std::move(wg));
      } else if (*state == kStateNothing) {
        checkedAt[i] = counted.Released();
      } else {
        later.push_back(i);
      }
    }
    if (!pending.empty()) {
      std::vector<base::Result<store::EntryPtr>> loaded;
      loaded.reserve(pending.size());
      WithoutLock(&counted, [&] {
        for (const auto& p : pending) loaded.push_back(persistence_->LoadEntry(keys[p.first]));
        return 0;
      });
      base::Status failed = base::Ok();
      for (size_t j = 0; j < pending.size(); ++j) {
        const auto& [i, wg] = pending[j];
        bool done = false;
        base::Status st = applyLoadedEntry(keys[i], skipSizeCheck, wg, loaded[j], &done);
        persistence_->UnmarkLoadingKey(keys[i], wg);
        if (!done) {
          later.push_back(i);
        } else {
          checkedAt[i] = counted.Released();
          if (!st.ok() && failed.ok()) failed = st;
        }
      }
      pending.clear();
      ZV_RETURN_IF_ERROR(failed);
    }
    for (uint32_t i : later) {
      ZV_RETURN_IF_ERROR(EnsureKeyIsLoaded(keys[i], skipSizeCheck, &counted));
      checkedAt[i] = counted.Released();
    }
    later.clear();
    const uint64_t now = counted.Released();
    if (now == start) return base::Ok();
    todo.clear();
    for (uint32_t i = 0; i < keys.size(); ++i) {
      if (checkedAt[i] == now || store_->Exists(keys[i]) || persistence_->IsMissingKey(keys[i])) {
        continue;
      }
      todo.push_back(i);
    }
    if (todo.empty()) return base::Ok();
  }
  // Each round let go of the locks while keys were read from disk, and meanwhile memory
  // eviction took keys an earlier round had loaded, or the bounded cache of keys known to be
  // absent dropped some the command found absent. Load what is still missing without letting
  // go: the command must never run with a key of its own evicted (a read would answer nil, a
  // write would replace the stored value).
  for (uint32_t i : todo) ZV_RETURN_IF_ERROR(EnsureKeyIsLoaded(keys[i], skipSizeCheck, nullptr));
  return base::Ok();
}

// ---- the disk view of keyspace-wide readers ----

class DiskKeys final : public store::Keys {
 public:
  explicit DiskKeys(RedisEngine& e) : e_(e) {}

  base::Result<int> Count() override {
    if (base::Status st = e_.SyncPersistence(); !st.ok()) {
      return base::Error("ERR " + st.error().Message());
    }
    return static_cast<int>(e_.Persistence().View()->Size());
  }

  ScanResult ScanKeys(std::string_view cursor, std::string_view match, std::string_view type,
                      int count, bool with_type) override {
    ScanResult out;
    if (count < 0) count = 0;
    out.keys.reserve(static_cast<size_t>(count) * (with_type ? 2 : 1));
    // A pattern that does not compile is the caller's mistake, not an empty keyspace: the
    // walk answers its error (SCAN and KEYS reply it) rather than a final empty page.
    auto pred = store::CompileGlob(match);
    if (!pred.ok()) {
      out.error = pred.error();
      return out;
    }
    // Every page waits for the queued writes, but not for a refresh of the statistics: after
    // much churn the data size estimate reads the metadata of many files, and a walk of small
    // pages paid it once per page.
    if (base::Status st = e_.SyncPersistence(false); !st.ok()) {
      out.error = st.error();
      return out;
    }
    const int limit = std::max(count, 1000);
    int visited = 0, matched = 0;
    int64_t now = store::NowNanos();
    disk::ForEachKeyOpts o;
    o.Seek = std::string(cursor);
    o.WithValue = true;
    o.TxTimeout = std::chrono::seconds(30);
    auto view = e_.Persistence().View();
    // The matches that are hashes with fields of their own expiry, by their place in the page:
    // their fields are read after the walk (which holds the store's cursor), and those with
    // none left live leave the page.
    std::vector<size_t> expiring_hashes;
    auto r = view->ForEachKey(o, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
      if (disk::IsReservedKey(k)) return visited < limit;
      ++visited;
      if (store::ReadExpirationTime(v) < now) return visited < limit;
      std::string_view t = TypeNameOf(v);
      if ((type.empty() || type == t) && (*pred)(k)) {
        ++matched;
        if (store::StoredHashHasExpiringFields(v)) expiring_hashes.push_back(out.keys.size());
        out.keys.emplace_back(k);
        if (with_type) out.keys.emplace_back(t);
        return visited < limit && matched < count;
      }
      return visited < limit;
    });
    if (r.ok() && !expiring_hashes.empty())
      dropHashesWithNothingLive(*view, now, with_type, expiring_hashes, &out);
    if (!r.ok()) {
      // The page is incomplete: returned as the walk's end it would silently drop every key
      // after it, so the walk answers the failure.
      spdlog::warn("Failure while scanning keys with pattern {}: {}", match, r.error().ToString());
      out.error = r.error();
      return out;
    }
    out.next_cursor = *r;
    return out;
  }

 private:
  // Takes the hashes at the given places out of the page when none of their fields is live.
  static void dropHashesWithNothingLive(disk::DatabaseView& view, int64_t now, bool with_type,
                                        const std::vector<size_t>& places, ScanResult* out) {
    const size_t step = with_type ? 2 : 1;
    std::vector<bool> gone(out->keys.size(), false);
    for (size_t at : places) {
      if (!StoredHashHoldsLiveField(view, out->keys[at], now)) {
        for (size_t i = 0; i < step; ++i) gone[at + i] = true;
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < out->keys.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) out->keys[kept] = std::move(out->keys[i]);
      ++kept;
    }
    out->keys.resize(kept);
  }

  RedisEngine& e_;
};

std::unique_ptr<store::Keys> NewDiskKeys(RedisEngine& e) { return std::make_unique<DiskKeys>(e); }

std::function<uint64_t(uint64_t, int64_t)> NewSmoothingSizeEstimator() {
  struct Window {
    std::mutex mu;
    std::deque<double> values;
    double sum = 0, sq = 0;
  };
  auto w = std::make_shared<Window>();
  return [w](uint64_t data_size, int64_t keys) -> uint64_t {
    if (keys <= 0) return 0;
    double r = 0.8 * static_cast<double>(data_size) / static_cast<double>(keys);
    std::lock_guard<std::mutex> l(w->mu);
    double n = static_cast<double>(w->values.size());
    double mean = n > 0 ? w->sum / n : r;
    double dev = n > 0 ? std::sqrt(std::max(0.0, w->sq / n - mean * mean)) : 0;
    double z = dev != 0 ? (r - mean) / dev : 0;
    w->values.push_back(r);
    w->sum += r;
    w->sq += r * r;
    if (w->values.size() > 1000) {
      double old = w->values.front();
      w->values.pop_front();
      w->sum -= old;
      w->sq -= old * old;
    }
    return static_cast<uint64_t>((z > 0 ? mean : r) * static_cast<double>(keys));
  };
}

bool RedisEngine::ResidentHashHoldsNothingLive(const std::string& key, int64_t now) {
  if (store_->ResidentOnly() || !persistence_->Open()) return false;
  if (auto d = persistence_->IsDirty(key); d && d->sequence > persistence_->WriteSequence()) {
    return false;
  }
  return !StoredHashHoldsLiveField(*persistence_->View(), key, now);
}

// A client waits for the disk while it takes writes, however slowly, and waits out a refusal
// that passes, but not a disk that refuses every write (full): it gets the store's error once
// the refusals have lasted this long.
constexpr auto kRefusingFor = std::chrono::seconds(5);

base::Status RedisEngine::SyncPersistence(bool update_stats) {
  // The queued writes stay queued until the disk takes them again.
  if (!run_state_.Serving() || !persistence_->Open()) return base::Ok();
  return persistence_->AwaitPendingWrites(update_stats, kRefusingFor);
}

base::Status RedisEngine::ResetData(uint64_t seq) {
  auto& g = locker_.Global();
  g.Lock();
  base::ScopeGuard unlock([&] { g.Unlock(); });
  return ResetDataLocked(seq);
}

base::Status RedisEngine::ResetDataLocked(uint64_t seq) {
  // A store that refuses every write would refuse the reset too: the flush answers its error
  // and leaves the keyspace and the queued writes as they were.
  if (persistence_->Open()) {
    if (auto st = persistence_->AwaitWritesTaken(kRefusingFor); !st.ok()) {
      return base::Error("ERR " + st.error().Message());
    }
  }
  base::Status st = persistence_->ResetSeq(seq);
  store_->Reset();
  return st;
}

std::unique_ptr<disk::DatabaseView> RedisEngine::Database() {
  if (Paused()) (void)Resume();
  return persistence_->View();
}

// ---- disk quota and disk eviction ----

base::Status RedisEngine::CheckDataSize() {
  // Every write asks: the engine's own configuration (the same settings) is one plain load.
  const PersistenceConfig* cfg = &ConfigRef()->PersistenceCfg;
  uint64_t size = persistence_->Metrics().dataSize.load(std::memory_order_relaxed);
  if (size < cfg->DiskThreshold) return base::Ok();
  if (cfg->EvictionPolicy == "allKeysRandom" || cfg->EvictionPolicy == "optimisticVolatile") {
    return base::Ok();
  }
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = persistence_->LastForcedPurge().load();
  if (now - last > 10'000'000'000 && persistence_->EvictSampler().load() > 50 &&
      persistence_->LastForcedPurge().compare_exchange_strong(last, now)) {
    if (purgeExpiredInDatabase() > 0) return base::Ok();
  }
  base::Error err = errors::DBCapacityQuota(cfg->DiskThreshold, size);
  if (persistence_->SampledErrorAllowed()) persistence_->Logger().warn("{}", err.ToString());
  return err;
}

template <typename T>
std::pair<std::string, std::vector<T>> RedisEngine::fetchDatabaseKeys(
    const std::string& seek, int64_t maxFound, int64_t maxVisited,
    const std::function<base::Result<std::optional<T>>(std::string_view, std::string_view)>&
        offer) {
  std::vector<T> out;
  int64_t visited = 0, found = 0;
  disk::ForEachKeyOpts o;
  o.Seek = seek;
  o.WithValue = true;
  auto view = Database();
  auto r = view->ForEachKey(o, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
    if (disk::HasInternalKeyPrefix(k)) return visited != maxVisited && found != maxFound;
    if (!v.empty()) {
      auto el = offer(k, v);
      if (!el.ok()) return el.error();
      if (el->has_value()) {
        out.push_back(std::move(**el));
        ++found;
      }
    }
    ++visited;
    return visited != maxVisited && found != maxFound;
  });
  if (!r.ok()) {
    spdlog::warn("Failure while fetching keys from database: {}", r.error().ToString());
    return {std::string(), std::move(out)};
  }
  return {*r, std::move(out)};
}

void RedisEngine::EvictDiskIfNeeded() {
  auto cfg = persistence_->Config();
  if (Readonly() || cfg->EvictionPolicy.empty()) return;
  auto& sampler = persistence_->EvictSampler();
  uint64_t size = persistence_->Metrics().dataSize.load();
  uint64_t threshold = cfg->DiskThreshold;
  auto low = static_cast<uint64_t>(0.975 * static_cast<double>(threshold));
  if (size < low) {
    if (sampler.load() > 50) sampler.fetch_sub(50);
    return;
  }
  if (size >= threshold) {
    double over = static_cast<double>(size - threshold) / static_cast<double>(threshold);
    int64_t n = sampler.load();
    sampler.store(
        std::min<int64_t>(30000, n + 50 + 50 * static_cast<int64_t>(std::trunc(10 * over))));
  }
  int64_t n = sampler.load();
  int64_t now = store::NowNanos();
  std::vector<std::string> keys;
  std::vector<std::string> side;
  auto candidate = [](std::string_view v) { return !NeverEvicted(v); };
  auto volatile_key = [&](std::string_view v) {
    return store::ReadExpirationTime(v) != std::numeric_limits<int64_t>::max();
  };
  std::function<base::Result<std::optional<std::string>>(std::string_view, std::string_view)> offer;
  int64_t maxVisited = n;
  if (cfg->EvictionPolicy == "allKeysRandom") {
    offer = [&](std::string_view k,
                std::string_view v) -> base::Result<std::optional<std::string>> {
      if (!candidate(v)) return std::optional<std::string>();
      return std::optional<std::string>(std::string(k));
    };
  } else if (cfg->EvictionPolicy == "volatileRandom") {
    maxVisited = 10 * n;
    offer = [&](std::string_view k,
                std::string_view v) -> base::Result<std::optional<std::string>> {
      if (!candidate(v) || !volatile_key(v)) return std::optional<std::string>();
      return std::optional<std::string>(std::string(k));
    };
  } else {
    maxVisited = 5 * n;
    offer = [&](std::string_view k,
                std::string_view v) -> base::Result<std::optional<std::string>> {
      if (!candidate(v)) return std::optional<std::string>();
      if (!volatile_key(v)) {
        side.emplace_back(k);
        return std::optional<std::string>();
      }
      return std::optional<std::string>(std::string(k));
    };
  }
  (void)now;
  auto [resume, found] =
      fetchDatabaseKeys<std::string>(persistence_->LastPrefix(), n, maxVisited, offer);
  persistence_->SetLastPrefix(resume);
  keys = std::move(found);
  for (size_t i = 0; i < side.size() && static_cast<int64_t>(keys.size()) < n; ++i) {
    keys.push_back(side[i]);
  }
  evictKeys(keys);
}

void RedisEngine::evictKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto session = locker_.NewSession();
  base::ScopeGuard close([&] { session->Close(); });
  SessionLocker sl(*session);
  for (const std::string& key : keys) {
    store::KeyIndexes idx = store_->indexStore().IndexesOf(key);
    auto body = [&] {
      store_->DeleteTransient(key);
      persistence_->EnqueueRecordUpdate(Field::KeyDelete(key));
      onKeyEvicted(&sl, key, idx);
    };
    if (idx.empty()) {
      sl.WithWriteLock(key, body);
    } else {
      std::vector<std::string> all = idx.names;
      if (!idx.stream.empty()) all.push_back(idx.stream);
      all.push_back(key);
      sl.WithWriteLocks(all, body);
    }
  }
  spdlog::debug("Evicted {} entries", keys.size());
  persistence_->Metrics().evictedEntryCount.fetch_add(keys.size());
}

// ---- the disk expiry purge ----

int RedisEngine::purgeExpiredInDatabase() {
  if (Readonly() || persistence_->Metrics().entryCount.load() == 0) return 0;
  struct Candidate {
    std::string key;
    bool isExp = false;
    bool isHFE = false;
    store::EntryPtr entry;
  };
  const store::DiskHashExpiry hooks = store::CurrentDiskHashExpiry();
  int64_t now = store::NowNanos();
  std::atomic<int64_t>& sampler = persistence_->ExpSampler();
  std::atomic<double>& ratio = persistence_->ExpRatio();
  int64_t c = sampler.load();
  double score = 0;
  std::function<base::Result<std::optional<Candidate>>(std::string_view, std::string_view)> offer =
      [&](std::string_view k, std::string_view v) -> base::Result<std::optional<Candidate>> {
    int64_t e = store::ReadExpirationTime(v);
    if (e <= now) {
      score += 1;
      return std::optional<Candidate>(Candidate{std::string(k), true, false, nullptr});
    }
    double w = 0;
    if (e != std::numeric_limits<int64_t>::max()) {
      double r = static_cast<double>(e - now) / 30e9;
      w = r <= 1 ? 1.0 : std::max(0.0, 1 - std::log(r) / std::log(2880.0));
      score += w;
    }
    if (!hooks.installed()) return std::optional<Candidate>();
    auto [hash, has_expiring] = hooks.ReadHashEntryMainValue(now, v);
    if (!hash || !has_expiring) return std::optional<Candidate>();
    if (w < 0.5) score += 0.5;
    return std::optional<Candidate>(Candidate{std::string(k), false, true, hash});
  };
  auto [resume, candidates] = fetchDatabaseKeys<Candidate>(persistence_->LastPrefix(), c, c, offer);
  int keys = 0;
  int fields = 0;
  std::string stopped_at;
  if (!candidates.empty()) {
    auto session = locker_.NewSession();
    base::ScopeGuard close([&] { session->Close(); });
    SessionLocker sl(*session);
    auto on_field = [this](store::KeyLockSession* l, const std::string& k, const store::EntryPtr& h,
                           const std::vector<std::string>& ix,
                           bool script) { onFieldExpired(l, k, h, ix, script); };
    for (const Candidate& cand : candidates) {
      bool go_on = false;
      store::KeyIndexes idx = store_->indexStore().IndexesOf(cand.key);
      // The expired fields of a hash are found without its locks, and removed under them
      // (ExpireFields checks a resident hash's own fields again).
      std::vector<std::string> names;
      if (cand.isHFE) names = expiredFieldsOnDisk(cand.key, c, now, hooks);
      auto step = [&] {
        if (Readonly()) {
          stopped_at = cand.key;
          return;
        }
        go_on = true;
        if (persistence_->IsDirty(cand.key)) return;
        auto [entry, ev] = store_->GetEntry(cand.key);
        (void)ev;
        if (entry && store_->QueuedSequence(*entry) != 0) return;
        if (cand.isHFE) {
          if (names.empty()) return;
          // A hash left with no live field is gone as a whole, as a key whose own expiry has
          // passed is: its records leave the disk and the key count with the key's delete. No
          // update of the key is pending, so what is stored is the hash.
          const int64_t at = store::NowNanos();
          if (entry ? entry->FieldsMayExpire() && entry->holdsNothingLive(at)
                    : !StoredHashHoldsLiveField(*Database(), cand.key, at)) {
            if (entry) {
              store_->Delete(cand.key);
            } else {
              persistence_->EnqueueRecordUpdate(Field::KeyDelete(cand.key));
            }
            onKeyExpired(&sl, cand.key, false, idx);
            ++keys;
            fields += static_cast<int>(names.size());
            return;
          }
          store::EntryPtr hash =
              entry && store::EntryTypeName(entry.get()) == "hash" ? entry : cand.entry;
          if (hash == entry) {
            // The store removes the records of fields a resident hash does not hold: those of
            // the scan that a memory purge removed since are left out (nothing of the key is
            // pending, so the disk shows what is stored now).
            std::vector<std::string> stored;
            auto st = Database()->ViewFields(cand.key, names, [&](int i, std::string_view) {
              stored.push_back(names[static_cast<size_t>(i)]);
              return base::Ok();
            });
            if (!st.ok()) return;
            names = std::move(stored);
            if (names.empty()) return;
          }
          std::vector<std::string> hash_indexes(
              idx.names.begin(),
              idx.names.begin() + std::min<size_t>(idx.names.size(), idx.hashEnd));
          hooks.ExpireFields(*store_, &sl, cand.key, hash, names, on_field, hash_indexes);
          fields += static_cast<int>(names.size());
          return;
        }
        if (!entry) {
          persistence_->EnqueueRecordUpdate(Field::KeyDelete(cand.key));
          onKeyExpired(&sl, cand.key, false, idx);
          ++keys;
        } else if (entry->ExpirationTime() < std::chrono::system_clock::now()) {
          store_->Delete(cand.key);
          onKeyExpired(&sl, cand.key, false, idx);
          ++keys;
        }
      };
      if (idx.empty()) {
        sl.WithWriteLock(cand.key, step);
      } else {
        std::vector<std::string> all = idx.names;
        if (!idx.stream.empty()) all.push_back(idx.stream);
        all.push_back(cand.key);
        sl.WithWriteLocks(all, step);
      }
      if (!go_on) break;
    }
  }
  spdlog::debug("Purged {} expired entries / {} expired fields in the database", keys, fields);
  // The adaptive sample size: grows while hits per sampled key do not fall.
  int64_t hits = static_cast<int64_t>(std::llround(score));
  int64_t v = sampler.load();
  if (hits <= 0) {
    ratio.store(1.0 / 30000);
    v -= 50;
  } else {
    double r = static_cast<double>(std::min(v, hits)) / static_cast<double>(v);
    v = r >= ratio.load() ? v + 50 : v - 50;
    ratio.store(r);
  }
  sampler.store(std::min<int64_t>(30000, std::max<int64_t>(50, v)));
  persistence_->SetLastPrefix(stopped_at.empty() ? resume : stopped_at);
  persistence_->Metrics().expiredEntryCount.fetch_add(keys);
  persistence_->Metrics().expiredFieldCount.fetch_add(fields);
  return keys + fields;
}

std::vector<std::string> RedisEngine::expiredFieldsOnDisk(const std::string& key, int64_t max,
                                                          int64_t now,
                                                          const store::DiskHashExpiry& hooks) {
  std::vector<std::string> names;
  int64_t visited = 0;
  disk::ForEachFieldOpts o;
  o.Key = key;
  o.Prefix = std::string(store::kExpiringFieldPrefix);
  o.WithValue = true;
  auto view = Database();
  auto r = view->ForEachField(o, [&](std::string_view f, std::string_view v) -> base::Result<bool> {
    if (!v.empty() && hooks.ReadHashFieldExpirationTime(f, v) <= now) names.emplace_back(f);
    ++visited;
    return visited != max && static_cast<int64_t>(names.size()) != max;
  });
  if (!r.ok())
    spdlog::warn("Failure while fetching fields from database: {}", r.error().ToString());
  return names;
}

// ---- periodic housekeeping ----

void RedisEngine::runDiskMaintenance() {
  purgeExpiredInDatabase();
  EvictDiskIfNeeded();
}

namespace {
// Set by a write that left the keyspace at more than twice its memory threshold: the thread's
// next write evicts kAssistVictims keys before it takes its own locks.
thread_local bool t_assist_eviction = false;
constexpr size_t kAssistVictims = 16;
}  // namespace

void RedisEngine::kickMemoryEviction() {
  // A write that added to the accounted memory knows the usage it left from that addition's
  // own result: a read of the counter here cost each such write a transfer of the line every
  // growing write changes. Any other write reads the counter.
  uint64_t usage = store_->TakeGrownUsage();
  if (usage == 0) usage = store_->stats().memoryUsage.load(std::memory_order_relaxed);
  const uint64_t threshold = ConfigRef()->StoreCfg.MemoryThreshold;
  if (usage <= threshold) return;
  // One eviction thread drops fewer keys a second than many writers of new keys add: without a
  // share of the work from the writers, the keyspace would grow as long as such a load lasts.
  if (usage / 2 >= threshold) t_assist_eviction = true;
  if (eviction_kicked_.exchange(true, std::memory_order_acq_rel)) return;
  { base::MutexLock l(periodic_mu_); }
  periodic_cv_.notify_all();
}

void RedisEngine::assistMemoryEviction() {
  if (!t_assist_eviction) return;
  t_assist_eviction = false;
  RunIfNotPaused([this] {
    auto session = locker_.NewSession();
    base::ScopeGuard close([&] { session->Close(); });
    SessionLocker sl(*session);
    store_->EvictSome(sl, kAssistVictims, Readonly(),
                      [this](store::KeyLockSession* l, const std::string& k, bool script,
                             const store::KeyIndexes& idx) { onKeyExpired(l, k, script, idx); });
  });
}

}  // namespace kv::engine
