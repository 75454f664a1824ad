/*
 * Builds, walks, measures and empties the resident keyspace of a RedisDB, and holds the reserved
 * key names and the process-wide hook that purges hash fields. Lookups and walks go through data_
 * and see only what is in memory. Settings are copied, completed with defaults and published, so
 * readers take them from config() without a lock. The constructor wires up storage and indexes;
 * Init then creates the eviction policy, if asked for, and restores the indexes. Reset and
 * EvictAll both empty the keyspace through dropAll, but EvictAll first hands the persistence queue
 * what it still needs.
 */
#include "kv/store/redis_db.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/store/glob.h"
#include "kv/store/search_entry.h"
#include "kv/store/vector_entry.h"
#include "kv/util/reserved_keys.h"

namespace kv::store {

namespace {
// The explicit lengths are required: both literals start with a NUL byte, so construction from a
// plain C string would give an empty string.
const std::string kMarker("\x00N\x00L\x00V\x00#\x00", 9);
const std::string kPrefix("\x00N\x00L\x00V\x00#\x00#\x00", 11);

// A function-local static is built on first use, so the hook can be installed from another file's
// static initialiser whatever the initialisation order.
std::mutex& purger_mu() {
  static std::mutex mu;
  return mu;
}
HashFieldPurger& purger() {
  static HashFieldPurger p;
  return p;
}
}  // namespace

std::string_view ReservedKeyMarker() { return kMarker; }
std::string_view ReservedKeyPrefix() { return kPrefix; }

const std::string& indexCatalogueSuffix() {
  // The literal is split before the D because a hex escape takes every hex digit that follows:
  // unsplit, the D would become part of the escape. libraryKey splits before each F for the same
  // reason.
  static const std::string s(
      "\x00M\x00T\x00I\x00"
      "D\x00X\x00",
      11);
  return s;
}
const std::string& indexCatalogueKey() {
  static const std::string s = kPrefix + indexCatalogueSuffix();
  return s;
}
const std::string& libraryKey() {
  static const std::string s = kPrefix + std::string(
                                             "\x00"
                                             "F\x00"
                                             "F\x00N\x00#\x00#\x00",
                                             11);
  return s;
}

void SetHashFieldPurger(HashFieldPurger p) {
  std::lock_guard<std::mutex> lock(purger_mu());
  purger() = std::move(p);
}

// Returns a copy, so the caller runs the purger after the mutex is released and a concurrent
// SetHashFieldPurger cannot destroy it mid-call.
HashFieldPurger CurrentHashFieldPurger() {
  std::lock_guard<std::mutex> lock(purger_mu());
  return purger();
}

// Null storage or view falls back to the no-op members, so persistence_ and view_ are never null
// and need no checks elsewhere.
RedisDB::RedisDB(PersistentStorage* storage, PersistenceView* view, bool use_wtinylfu,
                 std::string uid, const Config& config)
    : persistence_(storage ? storage : &nop_persistence_),
      view_(view ? view : &nop_view_),
      uid_(std::move(uid)),
      use_wtinylfu_(use_wtinylfu) {
  index_store_.SetPersistence(persistence_);
  search_store_.Bind(this);
  auto c = std::make_unique<Config>(config);
  c->SetDefaults();
  // Init aborts the process if the sample count, once defaults are set, lies outside 10 to 1000.
  purge_sampler_.Init(c->purgeSampleCount, 10, 1000);
  config_.Store(std::move(c));
}

RedisDB::~RedisDB() {
  data_.Range([](std::string_view, const EntryPtr& e) {
    e->Free();
    return true;
  });
}

base::Status RedisDB::Init() {
  // A repeated Init keeps the existing policy and what it has tracked; after Dispose, Init builds
  // a new one.
  if (use_wtinylfu_ && !eviction_) {
    eviction_ =
        std::make_unique<shared::wtinylfu::WTinyLFU<std::string>>(config()->MemoryThreshold);
  }
  return index_store_.RestoreIndexes(*view_);
}

// Pointers obtained earlier from config() stay valid, since Published keeps replaced versions, but
// they go on showing the old settings. Code that needs consistent values should load once and
// reuse the pointer.
void RedisDB::Reconfigure(const Config& config) {
  auto c = std::make_unique<Config>(config);
  c->SetDefaults();
  config_.Store(std::move(c));
}

void RedisDB::Dispose() {
  eviction_.reset();
  Reset();
}

void RedisDB::Reset() {
  dropAll();
  index_store_.ResetIndexes();
}

void RedisDB::EvictAll() {
  // The caller holds every key's lock (the global lock).
  std::string k;
  data_.Range([&](std::string_view key, const EntryPtr& e) {
    k.assign(key);
    queueBehind(k, *e);
    // Marks must be handed over before dropAll, which makes the queue forget its stamps and frees
    // the entries they are read from. An entry with no unwritten update gives 0 and needs no mark.
    if (const uint64_t queued = QueuedSequence(*e)) persistence_->KeepMark(k, queued);
    return true;
  });
  dropAll();
}

void RedisDB::dropAll() {
  resetPageCache();
  resetKvCache();
  // The queue is reset with the keyspace, or the caller has handed it what the entries were
  // stamped with (EvictAll).
  persistence_->ForgetStamp(nullptr);
  data_.DeleteMatching([](std::string_view, const EntryPtr& e) {
    e->set_resident(false);
    e->Free();
    return std::make_pair(true, false);
  });
  data_.Clear();
  search_store_.resetAggregationLimits();
  if (eviction_) eviction_->Reset();
  stats_.reset();
  // Init also sets the ratio back to 1.0, so the next sample grows only on a full hit: 10 of 10
  // raises it to 20, while 9 of 10 leaves it at the minimum.
  purge_sampler_.Init(10, 10, 1000);
}

// An entry can outlive its expiry until a purge removes it, so presence in the map is not enough.
bool RedisDB::Exists(std::string_view key) const {
  EntryPtr e;
  return data_.Load(key, &e) && !e->isGone(NowNanos());
}

uint64_t RedisDB::QueuedSequence(const Entry& entry) const {
  const uint32_t stamp = entry.queued_stamp();
  if (stamp == 0) return 0;
  // The stamp holds a sequence's low 32 bits: the sequence is the last one numbered with those
  // bits, as what the queue holds unwritten is far less than 2^32 updates. An older stamp may
  // read as one of those (a wait for an update of another key, at worst), never as a written
  // one when its own update is not; one from before a reset of the sequences to a lower one
  // reads as nothing or as one of those.
  const uint64_t last = persistence_->EnqueueSequence();
  // Unsigned subtraction gives the distance back even across a 32-bit wrap: with last 0x100000005
  // and stamp 0xFFFFFFFE, back is 7 and the sequence 0xFFFFFFFE. With last 3 and stamp 10, back
  // exceeds last, so no such sequence exists and the result is 0.
  const uint32_t back = static_cast<uint32_t>(last) - stamp;
  if (back > last) return 0;
  const uint64_t seq = last - back;
  return seq > persistence_->WriteSequence() ? seq : 0;
}

// Expiry is not tested here: an expired entry that is still resident is returned as a hit, so
// callers must check it.
std::pair<EntryPtr, KeyEvents> RedisDB::GetEntry(std::string_view key) const {
  EntryPtr e;
  if (data_.Load(key, &e)) return {std::move(e), 0};
  return {nullptr, kKeyMissed};
}

int64_t RedisDB::ModTime(std::string_view key) const {
  EntryPtr e;
  return data_.Load(key, &e) ? e->ModTime() : 0;
}

std::string_view RedisDB::TypeOf(std::string_view key) const {
  EntryPtr e;
  if (!data_.Load(key, &e)) return "none";
  return EntryTypeName(e.get());
}

// One string is reused for every visit, so a visitor that keeps the key must copy it.
void RedisDB::ForEachKey(const KeyVisitor& visitor) const {
  std::string key;
  data_.Range([&](std::string_view k, const EntryPtr& e) {
    key.assign(k);
    return visitor(key, EntryTypeName(e.get()), e->MemoryCost(), e->AccessTime());
  });
}

void RedisDB::ForEachEntry(
    const std::function<bool(const std::string& key, const EntryPtr& entry)>& visitor) const {
  std::string key;
  data_.Range([&](std::string_view k, const EntryPtr& e) {
    key.assign(k);
    return visitor(key, e);
  });
}

// A pattern that fails to compile gives an empty page with no error set.
Keys::ScanResult RedisDB::ScanKeys(std::string_view cursor, std::string_view match,
                                   std::string_view type, int count, bool with_type) {
  ScanResult out;
  auto pred = CompileGlob(match);
  if (!pred.ok()) return out;
  // The limit counts strings, not keys: count 5 with types allows 10, which is five pairs. A count
  // of zero or less gives limit 0, so the walk stops at the first key not before the cursor.
  size_t limit = static_cast<size_t>(count > 0 ? count : 0) * (with_type ? 2 : 1);
  int64_t now = NowNanos();
  bool ended = true;
  data_.Range([&](std::string_view k, const EntryPtr& e) {
    if (k < cursor) return true;
    // Tested before the filters, so next_cursor is the first key not examined, which may itself
    // not match. The cursor is inclusive, as only smaller keys are skipped.
    if (out.keys.size() >= limit) {
      out.next_cursor = k;
      ended = false;
      return false;
    }
    std::string_view t = EntryTypeName(e.get());
    if (!type.empty() && t != type) return true;
    if (e->isExpired(now)) return true;
    if (!(*pred)(k)) return true;
    out.keys.emplace_back(k);
    if (with_type) out.keys.emplace_back(t);
    return true;
  });
  if (ended) out.next_cursor.clear();
  return out;
}

void RedisDB::EvictIfNeeded(KeyLockSession& session, bool readonly,
                            const KeyExpiredFn& on_key_expired,
                            const FieldExpiredFn& on_field_expired) {
  evictForTargetSpace(session, config()->MemoryThreshold, readonly, on_key_expired,
                      on_field_expired);
}

base::Status RedisDB::CheckValueLen(size_t len) const {
  uint64_t limit = config()->MaxValueSize;
  if (len > limit) {
    return errors::MaxValueSize(static_cast<int64_t>(limit), static_cast<int64_t>(len));
  }
  return base::Ok();
}

base::Status RedisDB::checkFieldValueSize(std::string_view field, size_t value_len) const {
  size_t n = value_len;
  // Only a name longer than kLargeFieldLimit counts towards the value: a 40000-byte name with a
  // 100-byte value is checked as 40104, while a name of exactly 32768 bytes adds nothing.
  if (field.size() > kLargeFieldLimit) n += field.size() + 4;
  return CheckValueLen(n);
}

base::Status RedisDB::checkFieldValueSizes(const std::vector<std::string>& pairs) const {
  // Names and values alternate; the bound i + 1 leaves out a trailing name without a value. The
  // first oversized pair ends the check.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    ZV_RETURN_IF_ERROR(checkFieldValueSize(pairs[i], pairs[i + 1].size()));
  }
  return base::Ok();
}

base::Status RedisDB::checkValueSizes(const std::vector<std::string>& values) const {
  for (const std::string& v : values) ZV_RETURN_IF_ERROR(CheckValueLen(v.size()));
  return base::Ok();
}

StoreMetrics RedisDB::Metrics() const {
  StoreMetrics m = stats_.toMetrics();
  m.EntryCount = Size();
  m.MemoryUsage = MemoryUsage();
  m.IndexCount = static_cast<int>(index_store_.IndexCount());
  m.IndexWrites = search_store_.IndexWrites();
  m.ExpirationSamples = static_cast<int>(purge_sampler_.Count());
  // The guard avoids dividing by zero on an empty keyspace; the average is rounded down to whole
  // bytes.
  m.AverageEntrySize = m.EntryCount > 0 ? static_cast<int>(m.MemoryUsage / m.EntryCount) : 0;
  return m;
}

StoreMetrics RedisDB::CheckpointMetrics() const {
  StoreMetrics m;
  m.ExpiredEntryCount = stats_.expiredEntries.load();
  m.ExpiredFieldCount = stats_.expiredFields.load();
  m.EvictedEntryCount = stats_.evictedEntries.load();
  m.IdledEntryCount = stats_.idleEntries.load();
  m.IndexWrites = search_store_.IndexWrites();
  return m;
}

// Overwrites the counters rather than adding to them, and covers the same fields as
// CheckpointMetrics: a counter added to one must be added to the other to survive a restore.
void RedisDB::RestoreMetrics(const StoreMetrics& m) {
  stats_.expiredEntries.store(m.ExpiredEntryCount);
  stats_.expiredFields.store(m.ExpiredFieldCount);
  stats_.evictedEntries.store(m.EvictedEntryCount);
  stats_.idleEntries.store(m.IdledEntryCount);
  search_store_.SetIndexWrites(m.IndexWrites);
}

void RedisDB::PrepareForReadonly() {
  // Vector index entries pause their maintenance loops and search indexes reset their queues;
  // other kinds need nothing.
  data_.Range([](std::string_view, const EntryPtr& e) {
    if (e->Kind() == EntryKind::kVector) static_cast<VectorEntry&>(*e).PrepareForReadonly();
    if (e->Kind() == EntryKind::kSearch) static_cast<SearchEntry&>(*e).PrepareForReadonly();
    return true;
  });
}

std::pair<int, bool> RedisDB::purgeFields(KeyLockSession* locker, int64_t now_nanos,
                                          const std::string& key,
                                          const FieldExpiredFn& on_field_expired,
                                          const EntryPtr& entry, int limit,
                                          const std::vector<std::string>& hash_indexes) {
  if (entry->Kind() != EntryKind::kHash) return {0, false};
  HashFieldPurger p = CurrentHashFieldPurger();
  if (!p) return {0, false};
  // The false is memory_only, so removals are persisted and on_field_expired may run.
  return p(*this, locker, now_nanos, key, entry, false, on_field_expired, limit, hash_indexes);
}

}  // namespace kv::store
