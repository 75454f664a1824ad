// The disk storage contract of the key-value engine: Database (the read-write store written by
// the persistence loop alone), DatabaseView (the read-only subset handed to readers) and
// UpdateQueue (the durable log of applied updates kept beside the data), with their open
// options, walk option records and the reserved keys of the disk.
//
// Two adapters implement it: the LSM adapter on RocksDB (kv/disk/lsm) and the B+tree adapter on
// LMDB (kv/disk/btree). ClosedDB fails every call and takes a database's place once it is
// closed.
//
// Thread safety: every DatabaseView and UpdateQueue operation may run on any thread at the same
// time as the others and as the one writer; each read sees one committed state. The Database
// writing operations (Apply, Sync, SetSequence, FinalizeFullSync, Reset, SetNumber, CalcSize)
// are called by one thread at a time. Close is called after the writer has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/record/record.h"
#include "kv/util/reserved_keys.h"

namespace spdlog {
class logger;
}

namespace kv::disk {

using record::Field;
using record::Record;
using record::RecordField;

// ---- reserved keys (UTF-16BE letters followed by one zero byte) ----

// "NLV#": every key that begins with it is internal to the server.
std::string_view ReservedKeyMarker();
// "NLV##": the internal companion key of K is this prefix followed by K.
std::string_view InternalKeyPrefix();
// The exclusive upper bound of the internal key range.
std::string_view InternalKeyPrefixEnd();
// "NLVRSTDB": the key of the update that announces a database reset.
std::string_view ResetMarkerKey();
// Reserved keys (the marker's, and the reset marker): the one test of kv/util.
using util::IsReservedKey;
bool HasInternalKeyPrefix(std::string_view key);
int CompareToInternalKeyPrefix(std::string_view key);

// ---- options ----

// "S", "M", "L", "XL", "XXL", "3XL".
using ResourceSize = std::string;
// "off", "fast", "good" or empty (the adapter's default).
using CompressionMode = std::string;

base::Result<ResourceSize> ParseResourceSize(std::string_view text);
base::Result<CompressionMode> ParseCompressionMode(std::string_view text);

using ShouldSeekFields = std::function<bool(std::string_view main_value)>;
using MaxTrimSequence = std::function<uint64_t()>;
bool AlwaysSeekFields(std::string_view value);
uint64_t NeverTrimUpdateQ();

struct Options {
  std::string Path;  // empty for a database kept in memory
  std::shared_ptr<spdlog::logger> Logger;
  ShouldSeekFields HasFields;    // default AlwaysSeekFields
  MaxTrimSequence TrimSequence;  // default NeverTrimUpdateQ
  disk::ResourceSize ResourceSize = "S";
  disk::CompressionMode Compression;
  bool VerifyData = false;
  bool InMemory = false;
  // The in-memory file system of a database kept in memory (kv/disk/lsm), so that a database
  // closed by a pause opens again with its data; a new, empty one when not given.
  std::shared_ptr<void> MemoryFileSystem;

  // The last element of Path ("." for an empty path).
  std::string Name() const;
};

// ---- callbacks and walk options ----

using ForEachPredicate =
    std::function<base::Result<bool>(std::string_view key, std::string_view value)>;
using ForEachFieldPredicate =
    std::function<base::Result<bool>(std::string_view field, std::string_view value)>;
using ForEachRecordPredicate = std::function<base::Status(Record& record)>;
using ViewFieldFunc = std::function<base::Status(std::string_view value)>;
using ViewFieldsFunc = std::function<base::Status(int index, std::string_view value)>;

using Clock = std::chrono::system_clock;

struct ForEachKeyOpts {
  std::string Seek{};  // first key visited (inclusive); empty: from the first key
  bool WithValue = false;
  std::chrono::nanoseconds TxTimeout{0};  // 0 or less: no limit
  Clock::time_point Deadline() const;
};

struct ForEachFieldOpts {
  std::string Key{};
  std::string Seek{};    // first field visited (inclusive); empty: from Prefix or the first field
  std::string Prefix{};  // only names that begin with it
  bool WithValue = false;
  std::function<void()> BeforeIterationFunc{};
};

inline constexpr int64_t kDefaultMaxLoadSize = 52428800;

struct FieldLoadOptions {
  std::string Start{};   // first name (inclusive); empty: the first field (forward only)
  std::string End{};     // last name (inclusive); empty: no bound
  int64_t MaxCount = 0;  // 0: no limit
  int64_t MaxSize = 0;   // 0: kDefaultMaxLoadSize
  bool Reverse = false;
  bool NoValues = false;
};

struct ForEachRecordOpts {
  std::string Seek{};
  std::optional<std::vector<std::string>> Keys{};        // exactly these keys, ascending
  std::optional<std::vector<std::string>> Prefixes{};    // the keys under each prefix in turn
  std::function<bool(const Record&)> RecordPredicate{};  // false skips the key
  int64_t ChunkSize = 0;
  std::function<void()> BeforeIterationFunc{};
  std::chrono::nanoseconds TxTimeout{0};
  // The rows of deleted keys the walk may pass over in all (and rows without a record in one
  // step) before it ends with an error, incomplete (0: no limit). A store that keeps no such
  // rows never meets it.
  uint64_t SkipLimit = 0;
  Clock::time_point Deadline() const;
};

struct LoadedFields {
  std::vector<RecordField> fields;
  int64_t size = 0;  // name + value bytes of every field taken (values counted with NoValues)
};

struct ApplyCounts {
  int stored = 0;   // keys created
  int deleted = 0;  // keys removed
};

// ---- the contract ----

class UpdateQueue {
 public:
  virtual ~UpdateQueue() = default;
  // Updates in ascending sequence from max(from, head) up to the database sequence, within the
  // count and byte limits (the update that reaches max_bytes is included).
  virtual base::Result<std::vector<Field>> FetchUpdates(uint64_t from, int64_t max_count,
                                                        int64_t max_bytes) = 0;
  virtual base::Result<uint64_t> HeadSequence() = 0;
  virtual uint64_t QDataSize() = 0;
};

class DatabaseView {
 public:
  virtual ~DatabaseView() = default;
  virtual bool Exists(std::string_view key) = 0;
  virtual base::Result<std::optional<Record>> Load(std::string_view key) = 0;
  virtual base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                             std::string_view field) = 0;
  virtual base::Result<bool> ViewField(std::string_view key, std::string_view field,
                                       const ViewFieldFunc& fn) = 0;
  virtual base::Status ViewFields(std::string_view key, const std::vector<std::string>& fields,
                                  const ViewFieldsFunc& fn) = 0;
  virtual base::Result<LoadedFields> LoadFields(std::string_view key,
                                                const FieldLoadOptions& opts) = 0;
  // Returns the resume key: the key after the last one visited when the predicate stopped the
  // walk, empty when the walk reached the end.
  virtual base::Result<std::string> ForEachKey(const ForEachKeyOpts& opts,
                                               const ForEachPredicate& fn) = 0;
  virtual base::Result<std::string> ForEachField(const ForEachFieldOpts& opts,
                                                 const ForEachFieldPredicate& fn) = 0;
  virtual base::Status ForEachRecord(const ForEachRecordOpts& opts,
                                     const ForEachRecordPredicate& fn) = 0;
  virtual base::Result<uint64_t> GetNumber(std::string_view name) = 0;
  virtual base::Result<uint64_t> Sequence() = 0;
  virtual int64_t Size() = 0;
  virtual uint64_t DataSize() = 0;
  virtual std::string Dir() = 0;
  virtual Options GetOptions() = 0;
  virtual std::string Type() = 0;
  virtual std::string Stats() = 0;
  virtual base::Status Backup(const std::string& dir) = 0;
  virtual UpdateQueue& UpdateQ() = 0;
  virtual base::Status Close() = 0;
};

// A batch of updates made ready for the store (Database::Prepare), written by Commit.
class PreparedBatch {
 public:
  virtual ~PreparedBatch() = default;
  // What the batch created and deleted: final once a Commit of it has succeeded.
  ApplyCounts counts;
};

class Database : public DatabaseView {
 public:
  virtual base::Result<ApplyCounts> Apply(const std::vector<Field>& updates) = 0;
  // Apply in two steps, so that the writer can make the next batch ready while the store writes
  // the last one: Prepare reads what it needs and builds the batch, Commit writes it. `previous`
  // is the batch prepared before, which may still be being written (its Commit runs on another
  // thread meanwhile): Prepare reads through it, and calls settle_previous, which returns once
  // that Commit has ended, before any read the previous batch cannot answer. Commits run in the
  // order prepared, one at a time. A failed Commit may have written a part of the batch (one
  // written in runs side by side); committed again, the same prepared batch leaves the whole
  // state it was prepared for. The batches prepared after a failed one are dropped. Stores that
  // cannot split Apply answer nullptr.
  virtual base::Result<std::unique_ptr<PreparedBatch>> Prepare(
      const std::vector<Field>& updates, PreparedBatch* previous,
      const std::function<void()>& settle_previous) {
    (void)updates;
    (void)previous;
    (void)settle_previous;
    return std::unique_ptr<PreparedBatch>();
  }
  virtual base::Status Commit(PreparedBatch& batch) {
    (void)batch;
    return base::Error("not supported");
  }
  // The most updates the writer hands to one Prepare (or Apply); 0: the writer's own bound. A
  // store whose commit costs by the pages it touches, not by the updates it takes, asks for
  // more: updates that share a page then share its write.
  virtual size_t BatchUpdates() const { return 0; }
  virtual base::Status Sync() = 0;
  virtual base::Status SetSequence(uint64_t seq) = 0;
  virtual base::Status FinalizeFullSync(uint64_t seq) = 0;
  virtual base::Status Reset(uint64_t seq) = 0;
  virtual base::Status SetNumber(std::string_view name, uint64_t value) = 0;
  virtual base::Result<int64_t> CalcSize() = 0;
  virtual base::Status Compact() = 0;
  // Called once the writer has stayed idle a while after a burst: the store gives back what it
  // holds in memory for the writes made so far, without waiting for that work (a store kept in
  // memory flushes its memtables into its compressed tables). What reads see stays the same.
  virtual void ReleaseMemory() {}
};

// The error every closed database answers.
const base::Error& ErrDatabaseClosed();
// "reverse iterating from the end is not supported".
const base::Error& ErrReverseFromEnd();

class ClosedUpdateQueue final : public UpdateQueue {
 public:
  base::Result<std::vector<Field>> FetchUpdates(uint64_t, int64_t, int64_t) override {
    return ErrDatabaseClosed();
  }
  base::Result<uint64_t> HeadSequence() override { return ErrDatabaseClosed(); }
  uint64_t QDataSize() override { return 0; }
};

class ClosedDB final : public Database {
 public:
  bool Exists(std::string_view) override { return false; }
  base::Result<std::optional<Record>> Load(std::string_view) override {
    return ErrDatabaseClosed();
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view, std::string_view) override {
    return ErrDatabaseClosed();
  }
  base::Result<bool> ViewField(std::string_view, std::string_view, const ViewFieldFunc&) override {
    return ErrDatabaseClosed();
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const ViewFieldsFunc&) override {
    return ErrDatabaseClosed();
  }
  base::Result<LoadedFields> LoadFields(std::string_view, const FieldLoadOptions&) override {
    return ErrDatabaseClosed();
  }
  base::Result<std::string> ForEachKey(const ForEachKeyOpts&, const ForEachPredicate&) override {
    return ErrDatabaseClosed();
  }
  base::Result<std::string> ForEachField(const ForEachFieldOpts&,
                                         const ForEachFieldPredicate&) override {
    return ErrDatabaseClosed();
  }
  base::Status ForEachRecord(const ForEachRecordOpts&, const ForEachRecordPredicate&) override {
    return ErrDatabaseClosed();
  }
  base::Result<uint64_t> GetNumber(std::string_view) override { return ErrDatabaseClosed(); }
  base::Result<uint64_t> Sequence() override { return ErrDatabaseClosed(); }
  int64_t Size() override { return 0; }
  uint64_t DataSize() override { return 0; }
  std::string Dir() override { return ""; }
  Options GetOptions() override {
    Options o;
    o.ResourceSize.clear();
    return o;
  }
  std::string Type() override { return "closed"; }
  std::string Stats() override { return ""; }
  base::Status Backup(const std::string&) override { return ErrDatabaseClosed(); }
  UpdateQueue& UpdateQ() override { return queue_; }
  base::Status Close() override { return base::Ok(); }
  base::Result<ApplyCounts> Apply(const std::vector<Field>&) override {
    return ErrDatabaseClosed();
  }
  base::Status Sync() override { return ErrDatabaseClosed(); }
  base::Status SetSequence(uint64_t) override { return ErrDatabaseClosed(); }
  base::Status FinalizeFullSync(uint64_t) override { return ErrDatabaseClosed(); }
  base::Status Reset(uint64_t) override { return ErrDatabaseClosed(); }
  base::Status SetNumber(std::string_view, uint64_t) override { return ErrDatabaseClosed(); }
  base::Result<int64_t> CalcSize() override { return ErrDatabaseClosed(); }
  base::Status Compact() override { return ErrDatabaseClosed(); }

 private:
  ClosedUpdateQueue queue_;
};

// ---- the cached data-size estimate ----

class CachedSize {
 public:
  uint64_t Value() const { return value_.load(std::memory_order_acquire); }
  void MarkDirty() {
    int64_t valid = 2;
    state_.compare_exchange_strong(valid, 0);
  }

 private:
  friend uint64_t EstimateDataSize(DatabaseView& db, CachedSize& cached);
  std::atomic<uint64_t> value_{0};
  std::atomic<int64_t> state_{0};  // 0 stale, 1 being computed, 2 valid
};

// Samples up to 1,000 records and extrapolates to the whole database; computed by one thread at
// a time, the others answer the previous value meanwhile.
uint64_t EstimateDataSize(DatabaseView& db, CachedSize& cached);

// ---- helpers shared by the adapters ----

// Big-endian 8-byte numbers.
std::string EncodeU64(uint64_t v);
uint64_t DecodeU64(std::string_view b);  // REQUIRES: b.size() >= 8
// The smallest byte string greater than every string that begins with prefix.
std::string PrefixUpperBound(std::string_view prefix);

}  // namespace kv::disk
