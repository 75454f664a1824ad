// Entry is one value of the keyspace: it knows its kind, its memory cost, how to serialise
// itself for persistence, and carries the three attribute times every access reads. Every value
// kind (strings, sets, lists, sorted sets, hashes, JSON documents, streams, function libraries,
// arrays, search and vector indexes, the index catalogue) derives from it.
//
// Thread safety: an entry is changed only under its key's write lock and read under the read
// or write lock; the access time, which readers stamp, and the charged cost, which the cost
// refreshes of some read paths clear, are the fields written concurrently (atomic).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/record/record.h"
#include "kv/shared/record/field.h"
#include "kv/store/attributes.h"

namespace kv::store {

struct Config;

// The kind of an entry; its value is the type byte of the serialised main value.
enum class EntryKind : uint8_t {
  kString = 6,
  kSet = 7,
  kList = 8,
  kSortedSet = 9,
  kHash = 10,
  kJson = 11,
  kStream = 12,
  kLibrary = 13,
  kSearch = 14,
  kIndex = 15,
  kArray = 16,
  kVector = 17,
};

class Entry {
 public:
  virtual ~Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // --- provided by the attributes ---
  std::chrono::system_clock::time_point AccessTime() const { return attrs_.AccessTime(); }
  std::chrono::system_clock::time_point ExpirationTime() const { return attrs_.ExpirationTime(); }
  int64_t ModTime() const { return attrs_.ModTime(); }
  std::chrono::nanoseconds RemainingTTL() const { return attrs_.RemainingTTL(); }
  void clearTTL() { attrs_.clearTTL(); }
  bool isExpired(int64_t now_nanos) const { return attrs_.isExpired(now_nanos); }
  bool isIdle(int64_t now_seconds, std::chrono::nanoseconds max_idle) const {
    return attrs_.isIdle(now_seconds, max_idle);
  }
  void modTime(int64_t nanos) { attrs_.modTime(nanos); }
  void modified() { attrs_.modified(); }
  void setTTL(std::chrono::nanoseconds ttl) { attrs_.setTTL(ttl); }
  void setTTLFrom(int64_t now_nanos, std::chrono::nanoseconds ttl) {
    attrs_.setTTLFrom(now_nanos, ttl);
  }
  void touch() { attrs_.touch(); }
  Attributes& attributes() { return attrs_; }
  const Attributes& attributes() const { return attrs_; }

  // --- supplied by each kind ---
  virtual EntryKind Kind() const = 0;
  // The kind's name: "string", "hash", "list", "set", "zset", "json", "stream", "library",
  // "array", "search", "index" or "vector".
  virtual std::string_view Type() const = 0;
  // An independent copy with the same attributes, to be stored under another key.
  virtual std::shared_ptr<Entry> Duplicate() const = 0;
  // Bytes charged for the value (the key and its header are added by the keyspace); positive.
  virtual int64_t MemoryCost() const = 0;
  // What the single-record size limit counts of the value: its cost, less what it holds in
  // memory in place of records of their own (a stream's resident log of entries).
  virtual int64_t RecordCost() const { return MemoryCost(); }
  // Releases what the value holds outside ordinary memory; called when it leaves the keyspace.
  virtual void Free() {}
  // Calls the visitor for each field in the kind's own form; the first error stops the walk.
  using FieldVisitor = std::function<base::Status(std::string_view name,
                                                  std::chrono::system_clock::time_point expiry)>;
  virtual base::Status ForEachField(const FieldVisitor&) const { return base::Ok(); }
  // Applies one field update or field delete taken from the update stream.
  virtual base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config);
  // Calls the visitor once per persisted field with its stored name and value bytes.
  virtual void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>&) const {}
  // Installs all fields of a whole-key record loaded from disk.
  virtual base::Status setFieldValues(std::vector<record::RecordField>& fields);
  // Whether a resident value with all its fields installed has nothing left that a reader may
  // see (a hash whose every field has expired): such a key is gone, as if its own time to live
  // had run out, although the purge has not taken it out yet.
  virtual bool holdsNothingLive(int64_t /*now_nanos*/) const { return false; }
  // Whether holdsNothingLive may answer true: only a hash's fields expire one by one (and a
  // hash left without fields is gone). A kind that overrides holdsNothingLive is listed here.
  bool FieldsMayExpire() const { return Kind() == EntryKind::kHash; }
  // Expired by its time to live, or holding nothing live: gone for every reader.
  bool isGone(int64_t now_nanos) const {
    return isExpired(now_nanos) || holdsNothingLive(now_nanos);
  }

  // Length of the serialised main value without its type byte: 12 plus the kind's payload.
  size_t mainValueLen() const { return kHeaderLen + payloadLen(); }
  // Writes the header and the payload into a buffer of mainValueLen() bytes.
  void writeMainValue(char* out) const {
    attrs_.writeHeader(out);
    writePayload(out + kHeaderLen);
  }
  // Parses a serialised main value (after the type byte): header, then the kind's payload.
  base::Status readMainValue(int64_t now_seconds, std::string_view bytes) {
    attrs_.readHeader(now_seconds, bytes.data());
    return readPayload(bytes.substr(kHeaderLen));
  }

  // Set on entries built from a legacy main value (type bytes 1 to 5).
  bool legacy() const { return flag(kLegacy); }
  void set_legacy(bool v) { set_flag(kLegacy, v); }

  // Whether the key's main value, as this entry was last written or loaded, is on disk or
  // queued to it: the disk then holds the key when the entry's next update is applied. Unknown
  // (false) on new entries and copies; changed under the key's write lock.
  bool stored() const { return flag(kStored); }
  void set_stored(bool v) const { set_flag(kStored, v); }
  // Whether the stored main value is older than this entry: a write left it as stored. For a
  // collection that is its header (the modification time; the rest is as stored); for a string
  // kept behind (PersistentStorage::KeepsValuesBehind) its value and header, with the kind and
  // expiry as stored. An entry dropped from memory queues its main value first, so that the key
  // read back is what it was (with the version a transaction's WATCH compares). Changed under
  // the key's write lock.
  bool header_behind() const { return flag(kHeaderBehind); }
  void set_header_behind(bool v) const { set_flag(kHeaderBehind, v); }
  // Whether the main value as this entry was last written or loaded had an expiry. A string
  // whose stored value is behind (PersistentStorage::KeepsValuesBehind) keeps the stored kind
  // and expiry, which the disk's own readers go by (a scan's type and expiry filter, the disk
  // expiry purge). Changed under the key's write lock.
  bool stored_expiring() const { return flag(kStoredExpiring); }
  // Marks the entry as its key's stored main value stands now (just written or loaded): stored,
  // with its expiry or without.
  void set_stored_as_is() const {
    set_stored(true);
    set_flag(kStoredExpiring, attrs_.ExpireUnits() != 0);
  }
  // Whether the collection's fields (members, with their scores) are held only by this entry:
  // made while the storage lets values stay behind (PersistentStorage::KeepsValuesBehind), it
  // queues no record of a field as it changes, and the disk holds none of its key's field
  // records until it leaves memory, where its fields are queued whole (RedisDB::queueBehind).
  // Cleared as the entry's fields are queued whole otherwise (setNewEntry). Changed under the
  // key's write lock.
  bool fields_behind() const { return flag(kFieldsBehind); }
  void set_fields_behind(bool v) const { set_flag(kFieldsBehind, v); }
  // Whether the entry is its key's value in the keyspace now (set as it enters the keyspace,
  // cleared as it leaves): only such an entry is named to the queue (queued_stamp). Changed
  // under the key's write lock.
  bool resident() const { return flag(kResident); }
  void set_resident(bool v) const { set_flag(kResident, v); }

  // The low 32 bits of the sequence of the last update of the key the persistence queue
  // numbered for this entry while it was the key's value (shared::record::Field::queued_at):
  // while the queue has not written it, the key's disk copy is behind this entry, and the queue
  // may keep no mark of the key for it (RedisDB::QueuedSequence reads the whole sequence back
  // from it). 0 until the first one (set back to 0 as the entry enters the keyspace; copies
  // start from 0): the queue marks the key for that one. Stamped and read under the key's lock.
  uint32_t queued_stamp() const { return queued_.load(std::memory_order_relaxed); }
  void set_queued_stamp(uint32_t stamp) const { queued_.store(stamp, std::memory_order_relaxed); }
  std::atomic<uint32_t>* queued_slot() const { return &queued_; }

  // The total cost the keyspace last charged this entry with in the eviction policy, when the
  // keyspace knows it (0 when not: a new entry, one that left the keyspace, one charged by some
  // other path, or a cost above kMaxChargedCost). A write whose cost is within the policy's
  // slack of it leaves the policy alone. It is kept in the word's 24 bits below the flags, as a
  // 20-bit count and a 4-bit shift: exact below 2^20 bytes, and above within a millionth of
  // itself (rounded down), which the slack (an eighth of a large cost) never notices; so a
  // large collection growing by an item a write is charged once it has grown by an eighth, not
  // on each write. The count and the shift:
  static constexpr int kCostBits = 20;
  static constexpr int kMaxCostShift = 15;
  static constexpr uint32_t kCostMask = (uint32_t{1} << 24) - 1;
  static constexpr uint64_t kMaxChargedCost = ((uint64_t{1} << kCostBits) - 1) << kMaxCostShift;
  uint64_t charged_cost() const {
    const uint32_t c = word_.load(std::memory_order_relaxed) & kCostMask;
    return uint64_t{c & ((uint32_t{1} << kCostBits) - 1)} << (c >> kCostBits);
  }
  // Remembers `cost`, or nothing (0) when it is not above 0 or is above kMaxChargedCost.
  void set_charged_cost(int64_t cost) const {
    uint32_t c = 0;
    if (cost > 0 && static_cast<uint64_t>(cost) <= kMaxChargedCost) {
      const uint64_t u = static_cast<uint64_t>(cost);
      const int width = std::bit_width(u);
      const uint32_t shift = width > kCostBits ? static_cast<uint32_t>(width - kCostBits) : 0;
      c = (shift << kCostBits) | static_cast<uint32_t>(u >> shift);
    }
    uint32_t w = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(w, (w & ~kCostMask) | c, std::memory_order_relaxed)) {
    }
  }

 protected:
  Entry() = default;
  // Copies the attributes (for Duplicate).
  explicit Entry(const Attributes& a) : attrs_(a) {}

  virtual size_t payloadLen() const { return 0; }
  virtual void writePayload(char*) const {}
  virtual base::Status readPayload(std::string_view) { return base::Ok(); }

 private:
  // The flags, in the word's top byte above the charged cost: marks that copies of an entry
  // do not inherit (a copy is another key's value, and starts with none). The word is atomic
  // because the paths that recompute a cost on reads may clear the cost side by side; the flags
  // change under the key's write lock.
  static constexpr uint32_t kLegacy = uint32_t{1} << 24;
  static constexpr uint32_t kStored = uint32_t{1} << 25;
  static constexpr uint32_t kHeaderBehind = uint32_t{1} << 26;
  static constexpr uint32_t kResident = uint32_t{1} << 27;
  static constexpr uint32_t kStoredExpiring = uint32_t{1} << 28;
  static constexpr uint32_t kFieldsBehind = uint32_t{1} << 29;
  bool flag(uint32_t f) const { return (word_.load(std::memory_order_relaxed) & f) != 0; }
  void set_flag(uint32_t f, bool v) const {
    if (flag(f) == v) return;
    if (v) {
      word_.fetch_or(f, std::memory_order_relaxed);
    } else {
      word_.fetch_and(~f, std::memory_order_relaxed);
    }
  }

  Attributes attrs_;
  mutable std::atomic<uint32_t> word_{0};
  mutable std::atomic<uint32_t> queued_{0};
};

static_assert(sizeof(Entry) == 32, "an entry's common part is 32 bytes");

using EntryPtr = std::shared_ptr<Entry>;

// The name of a kind as the keyspace reports it: library entries and the index catalogue
// report "unknown", as does no entry.
std::string_view EntryTypeName(const Entry* e);

// Makers of empty entries by type byte, filled in by each value kind at start-up (before the
// first database is built). CreateEntry uses them to rebuild entries from disk.
using EntryFactory = std::function<EntryPtr()>;
void RegisterEntryFactory(EntryKind kind, EntryFactory factory);
// Installs a factory and returns the one it replaces (tests put the old one back).
EntryFactory ReplaceEntryFactory(EntryKind kind, EntryFactory factory);
EntryPtr NewEmptyEntry(EntryKind kind);

}  // namespace kv::store
