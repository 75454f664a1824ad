#include "kv/disk/lsm/lsm_database.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>
#include <spdlog/spdlog.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kv/disk/lsm/batch_rep.h"
#include "kv/disk/lsm/clean_close.h"
#include "kv/disk/lsm/sorted_memtable.h"
#include "kv/disk/lsm/sorted_writes.h"
#include "kv/shared/fileutil/fileutil.h"

namespace kv::disk::lsm {

namespace {

using rocksdb::Slice;

// A store iterator over the keys from `lo` up to (not including) `hi`, with the other options of
// `ro` (a snapshot, the range-delete rule). The store reads its bounds through pointers for the
// iterator's whole life, so the iterator keeps them; it stays where it is made.
class RangeIterator {
 public:
  RangeIterator(rocksdb::DB* db, Slice lo, Slice hi, rocksdb::ReadOptions ro = {})
      : lo_(lo), hi_(hi) {
    ro.iterate_lower_bound = &lo_;
    ro.iterate_upper_bound = &hi_;
    it_.reset(db->NewIterator(ro));
  }
  RangeIterator(const RangeIterator&) = delete;
  RangeIterator& operator=(const RangeIterator&) = delete;
  rocksdb::Iterator* operator->() const { return it_.get(); }
  rocksdb::Iterator& operator*() const { return *it_; }

 private:
  Slice lo_, hi_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

// Counts, while it lives, the rows of deleted keys that the calling thread's reads pass over,
// with the store's per-thread counters (the loop keeps them off otherwise: they cost a lookup in
// every key comparison).
class SkippedRows {
 public:
  SkippedRows() : level_(rocksdb::GetPerfLevel()) {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
  }
  ~SkippedRows() { rocksdb::SetPerfLevel(level_); }
  SkippedRows(const SkippedRows&) = delete;
  SkippedRows& operator=(const SkippedRows&) = delete;
  uint64_t Count() const { return rocksdb::get_perf_context()->internal_delete_skipped_count; }

 private:
  rocksdb::PerfLevel level_;
};

// Read options at a snapshot (none: the live store).
rocksdb::ReadOptions ReadAt(const rocksdb::Snapshot* snap) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  return ro;
}

// ---- layout ----

constexpr char kMain = 0x01;
constexpr char kFieldBit = 0x02;
constexpr char kNumber = 0x04;
constexpr char kQueueBit = 0x08;
constexpr char kDeleteBit = 0x10;
constexpr char kLengthPrefixed = 0x20;
constexpr char kSep[] = {0x00, 0x24, 0x00, 0x24, 0x00};
constexpr std::string_view kSeparator(kSep, sizeof kSep);
constexpr std::string_view kKeyPrefix = "#:";
constexpr std::string_view kKeyEnd = "#;";
constexpr std::string_view kQueuePrefix = "U:";
constexpr std::string_view kQueueEnd = "U;";
constexpr std::string_view kSeqKey = "SQ:#";
constexpr std::string_view kCountKey = "SQ:C";
constexpr std::string_view kHeadKey = "SQ:U";
constexpr std::string_view kNumberPrefix = "SQ:N:";
// Where the sequences, the key count, the queue head and the numbers live.
constexpr std::string_view kNumberSpace = "SQ:";
constexpr int64_t kPointTrimLimit = 100;

const base::Error& ErrInvalidRequest() {
  static const base::Error e("invalid request");
  return e;
}

// Copies [s, end) to w with a 01 byte after each zero byte; returns the end.
char* EscapeZeros(char* w, const char* s, const char* end) {
  while (s < end) {
    const void* z = std::memchr(s, '\0', static_cast<size_t>(end - s));
    if (z == nullptr) {
      std::memcpy(w, s, static_cast<size_t>(end - s));
      return w + (end - s);
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(z) - s) + 1;
    std::memcpy(w, s, n);
    w += n;
    *w++ = '\x01';
    s += n;
  }
  return w;
}

// Writes `key` escaped (every zero byte followed by 0x01) at w, which has room for its size
// plus `zeros`, the zero bytes it holds; returns the end. The bytes between zero bytes go in
// whole copies: an internal companion's key starts with six zero bytes, and a stream's entries
// key is one of those on every add.
char* EscapeInto(char* w, std::string_view key, size_t zeros) {
  if (zeros == 0) {
    if (!key.empty()) std::memcpy(w, key.data(), key.size());
    return w + key.size();
  }
  return EscapeZeros(w, key.data(), key.data() + key.size());
}

// Writes `key` escaped at w, which has room for twice its size, without counting its zero
// bytes first; returns the end. The internal key prefix that begins every companion key (six
// of its eleven bytes are zero) is written in its escaped form at once.
char* EscapeAnyInto(char* w, std::string_view key) {
  static const std::string escaped_internal = [] {
    const std::string_view k = InternalKeyPrefix();
    std::string e(2 * k.size(), '\0');
    e.resize(static_cast<size_t>(
        EscapeInto(e.data(), k, static_cast<size_t>(std::count(k.begin(), k.end(), '\0'))) -
        e.data()));
    return e;
  }();
  const char* s = key.data();
  const char* end = s + key.size();
  if (!key.empty() && key[0] == '\0' && HasInternalKeyPrefix(key)) {
    std::memcpy(w, escaped_internal.data(), escaped_internal.size());
    w += escaped_internal.size();
    s += InternalKeyPrefix().size();
  }
  return EscapeZeros(w, s, end);
}

// The stored main key, with room for `extra` more bytes (one allocation for most keys).
std::string MainKey(std::string_view key, size_t extra = 0) {
  const size_t zeros = static_cast<size_t>(std::count(key.begin(), key.end(), '\0'));
  std::string s;
  s.reserve(kKeyPrefix.size() + key.size() + zeros + extra);
  s.resize(kKeyPrefix.size() + key.size() + zeros);
  std::memcpy(s.data(), kKeyPrefix.data(), kKeyPrefix.size());
  EscapeInto(s.data() + kKeyPrefix.size(), key, zeros);
  return s;
}
std::string BaseKey(std::string_view key, size_t extra = 0) {
  std::string s = MainKey(key, kSeparator.size() + extra);
  s += kSeparator;
  return s;
}
std::string QueueKey(uint64_t seq) {
  std::string s(kQueuePrefix);
  s += EncodeU64(seq);
  return s;
}
// The user key of a stored main key.
std::string UserKey(Slice stored) {
  return UnescapeKey(std::string_view(stored.data() + 2, stored.size() - 2));
}

std::string_view View(const Slice& s) { return {s.data(), s.size()}; }
Slice ToSlice(std::string_view s) { return Slice(s.data(), s.size()); }

// Steps taken through a key's field rows before a key walk seeks past the rest of them.
constexpr int kFieldStepsBeforeSeek = 8;

// Moves a key walk from the main row `main` (its stored form) to the next row that is not one
// of that key's fields. A collection's field rows usually sit right after its main row, so a
// walk that stepped through them would cost the fields of every collection it passes; past a
// few steps it seeks over them. (Escaped keys hold no separator, but the main row of a key made
// of this one's name and a zero byte sorts before this key's fields: walks skip rows that are
// not main rows, and read a key's fields over their own prefix.)
void NextAfterMain(rocksdb::Iterator& it, const std::string& main) {
  it.Next();
  if (!it.Valid()) return;
  Slice v = it.value();
  if (v.size() > 0 && (v[0] & kMain)) return;
  std::string base = main + std::string(kSeparator);
  for (int i = 0; i < kFieldStepsBeforeSeek; ++i) {
    if (!it.Valid() || !it.key().starts_with(base)) return;
    it.Next();
  }
  if (it.Valid() && it.key().starts_with(base)) it.Seek(PrefixUpperBound(base));
}

// The in-memory file system keeps each file's bytes in one string that grows by doubling as
// the file is appended to, and never gives the slack back: a table file written in pieces of
// the writer's buffer ends up holding, on average, a third more room than it has bytes, and up
// to twice as much. Table and blob files are written once and read only once finished, so
// their bytes are staged here until the writer syncs or closes them and then handed over in
// one piece, which the file system stores in a string of just that size. Other files (the
// manifest, the logs) go straight through.
class OnePieceTableFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  explicit OnePieceTableFile(std::unique_ptr<rocksdb::FSWritableFile> f)
      : FSWritableFileOwnerWrapper(std::move(f)) {}
  ~OnePieceTableFile() override { (void)handOver(rocksdb::IOOptions(), nullptr); }

  rocksdb::IOStatus Append(const Slice& data, const rocksdb::IOOptions&,
                           rocksdb::IODebugContext*) override {
    staged_.append(data.data(), data.size());
    return rocksdb::IOStatus::OK();
  }
  rocksdb::IOStatus Append(const Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo&,
                           rocksdb::IODebugContext* dbg) override {
    return Append(data, o, dbg);
  }
  rocksdb::IOStatus PositionedAppend(const Slice& data, uint64_t offset,
                                     const rocksdb::IOOptions& o,
                                     rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->PositionedAppend(data, offset, o, dbg);
  }
  rocksdb::IOStatus PositionedAppend(const Slice& data, uint64_t offset,
                                     const rocksdb::IOOptions& o,
                                     const rocksdb::DataVerificationInfo&,
                                     rocksdb::IODebugContext* dbg) override {
    return PositionedAppend(data, offset, o, dbg);
  }
  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->Truncate(size, o, dbg);
  }
  rocksdb::IOStatus Close(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->Close(o, dbg);
  }
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->Sync(o, dbg);
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->Fsync(o, dbg);
  }
  rocksdb::IOStatus RangeSync(uint64_t offset, uint64_t nbytes, const rocksdb::IOOptions& o,
                              rocksdb::IODebugContext* dbg) override {
    if (auto st = handOver(o, dbg); !st.ok()) return st;
    return target()->RangeSync(offset, nbytes, o, dbg);
  }
  uint64_t GetFileSize(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    return target()->GetFileSize(o, dbg) + staged_.size();
  }

 private:
  rocksdb::IOStatus handOver(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) {
    if (staged_.empty()) return rocksdb::IOStatus::OK();
    rocksdb::IOStatus st = target()->Append(Slice(staged_), o, dbg);
    std::string().swap(staged_);
    return st;
  }
  std::string staged_;
};

class OnePieceTableFiles final : public rocksdb::FileSystemWrapper {
 public:
  explicit OnePieceTableFiles(const std::shared_ptr<rocksdb::FileSystem>& fs)
      : FileSystemWrapper(fs) {}
  const char* Name() const override { return "kv.OnePieceTableFiles"; }
  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* out,
                                    rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus st = target()->NewWritableFile(name, o, out, dbg);
    if (st.ok() && (name.ends_with(".sst") || name.ends_with(".blob"))) {
      *out = std::make_unique<OnePieceTableFile>(std::move(*out));
    }
    return st;
  }
};

struct MemEnvHolder {
  std::unique_ptr<rocksdb::Env> memory;  // owns the in-memory file system
  std::unique_ptr<rocksdb::Env> env;     // the store's view of it
};

// ---- process-wide state ----

struct CompactionRecord {
  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> durationMs{0};
  std::atomic<uint64_t> inputMB{0};
  std::atomic<uint64_t> outputMB{0};
  std::atomic<int32_t> running{0};
};

struct CompactionLog {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<CompactionRecord>> byName;
  std::atomic<int32_t> running{0};

  std::shared_ptr<CompactionRecord> Get(const std::string& name, bool create) {
    std::lock_guard<std::mutex> l(mu);
    auto it = byName.find(name);
    if (it != byName.end()) return it->second;
    if (!create) return nullptr;
    auto r = std::make_shared<CompactionRecord>();
    byName.emplace(name, r);
    return r;
  }
};

CompactionLog& Log() {
  static CompactionLog* log = new CompactionLog();
  return *log;
}

int Cpus() {
  static const int n = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(n);
}

// Where the update queue's records may lie: only in the memtables, or also in table files. The
// queue's trim looks for the records left in a range of sequences on every batch, and an
// iterator over the whole store (every table file and level, each with its range deletes) was
// most of its cost; the records it looks for were nearly always written a batch or two before,
// and are still in a memtable. Records leave the memtables only by a flush: `flushed_upto` is
// the highest sequence a record had been written at when the latest flush began (at open: the
// highest one stored), so that a trim whose range starts above it reads the memtables alone.
// Both only grow; `written` is raised before a record's batch is written.
struct QueuePlacement {
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> flushed_upto{0};

  static void Raise(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
  }
  void Written(uint64_t seq) { Raise(written, seq); }
  void FlushBegins() { Raise(flushed_upto, written.load(std::memory_order_acquire)); }
  // Whether every record at or above `from` is in a memtable of a view taken before this call.
  bool InMemtables(uint64_t from) const {
    return from > flushed_upto.load(std::memory_order_acquire);
  }
};

class FlushWatch final : public rocksdb::EventListener {
 public:
  explicit FlushWatch(std::shared_ptr<QueuePlacement> p) : placement_(std::move(p)) {}
  void OnFlushBegin(rocksdb::DB*, const rocksdb::FlushJobInfo&) override {
    placement_->FlushBegins();
  }

 private:
  std::shared_ptr<QueuePlacement> placement_;
};

class CompactionListener final : public rocksdb::EventListener {
 public:
  explicit CompactionListener(std::string name) : name_(std::move(name)) {}
  void OnCompactionBegin(rocksdb::DB*, const rocksdb::CompactionJobInfo& ci) override {
    Log().running.fetch_add(1);
    auto r = Log().Get(name_, true);
    r->running.fetch_add(1);
    uint64_t bytes = 0;
    for (const auto& [file, props] : ci.table_properties) {
      if (std::find(ci.input_files.begin(), ci.input_files.end(), file) == ci.input_files.end()) {
        continue;
      }
      if (props) bytes += props->data_size + props->index_size + props->filter_size;
    }
    r->inputMB.fetch_add(bytes >> 20);
  }
  void OnCompactionCompleted(rocksdb::DB*, const rocksdb::CompactionJobInfo& ci) override {
    Log().running.fetch_sub(1);
    auto r = Log().Get(name_, false);
    if (!r) return;
    r->running.fetch_sub(1);
    r->completed.fetch_add(1);
    r->durationMs.fetch_add(static_cast<int64_t>(ci.stats.elapsed_micros / 1000));
    r->outputMB.fetch_add((ci.stats.total_output_bytes + ci.stats.total_output_bytes_blob) >> 20);
  }

 private:
  std::string name_;
};

// Gives RocksDB the database's structured logger.
class LoggerAdaptor final : public rocksdb::Logger {
 public:
  explicit LoggerAdaptor(std::shared_ptr<spdlog::logger> l)
      : rocksdb::Logger(Level(l)), log_(std::move(l)) {}
  using rocksdb::Logger::Logv;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (!log_) return;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL:
      case rocksdb::InfoLogLevel::HEADER_LEVEL:  // the options dump of every open
        log_->debug("{}", buf);
        break;
      case rocksdb::InfoLogLevel::INFO_LEVEL:
        log_->info("{}", buf);
        break;
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        log_->warn("{}", buf);
        break;
      default:
        log_->error("{}", buf);
        break;
    }
  }

 private:
  // RocksDB's informational lines (its options and every flush) reach the log only when the
  // logger is at debug level.
  static rocksdb::InfoLogLevel Level(const std::shared_ptr<spdlog::logger>& l) {
    if (!l) return rocksdb::InfoLogLevel::HEADER_LEVEL;
    switch (l->level()) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return rocksdb::InfoLogLevel::INFO_LEVEL;
      case spdlog::level::info:
      case spdlog::level::warn:
        return rocksdb::InfoLogLevel::WARN_LEVEL;
      case spdlog::level::err:
        return rocksdb::InfoLogLevel::ERROR_LEVEL;
      default:
        return rocksdb::InfoLogLevel::FATAL_LEVEL;
    }
  }
  std::shared_ptr<spdlog::logger> log_;
};

struct SizeRow {
  uint64_t memtable;
  int stopWrites;
  int compactions;
  int fileShards;
  size_t dataBlock;
  size_t indexBlock;
  const char* preset;
};

base::Result<SizeRow> RowFor(std::string_view size) {
  int cpu = Cpus();
  if (size == "S") return SizeRow{2097152, 2, 1, 1, 4096, 4096, "none"};
  if (size == "M") return SizeRow{4194304, 2, 1, 1, 4096, 4096, "none"};
  if (size == "L") {
    return SizeRow{8388608, 4, std::min(cpu, 2), std::min(cpu, 2), 4096, 4096, "none"};
  }
  if (size == "XL") {
    return SizeRow{16777216, 4, std::min(cpu, 2), std::min(cpu, 4), 8192, 32768, "fastest"};
  }
  if (size == "XXL") {
    return SizeRow{33554432, 4, std::min(cpu, 3), std::min(cpu, 8), 16384, 65536, "fastest"};
  }
  if (size == "3XL") {
    return SizeRow{67108864, 8, std::min(cpu, 5), std::min(cpu, 16), 32768, 131072, "fast"};
  }
  return base::Error("invalid resource size: " + std::string(size));
}

// The preset of a store kept in memory when no compression is asked for: LZ4 on every level,
// over data blocks of at least kInMemoryDataBlock bytes. Its tables are written by the store's
// background flushes and compactions and read back only for keys that are not resident (and a
// first write's rare bloom-filter false positive). LZ4 keeps tables about as small as zstd
// here at about two thirds of the flush and compaction CPU, which every write pays for.
constexpr char kInMemoryPreset[] = "memory";
constexpr size_t kInMemoryDataBlock = 16384;
constexpr uint64_t kInMemoryMemtable = 4194304;
// The largest memtable of a store on disk (see NewDatabaseWith).
constexpr uint64_t kDiskMemtable = 8388608;
constexpr uint64_t kInMemoryFlushedMemtable = 8388608;
// Level 0 is compacted at kInMemoryLevel0Files files in memory and kDiskLevel0Files on disk,
// into a level 1 of at most kLevel1Bytes in both (see NewDatabaseWith).
constexpr int kInMemoryLevel0Files = 64;
constexpr int kDiskLevel0Files = 8;
constexpr uint64_t kLevel1Bytes = uint64_t{32} << 20;

// Compression of each of the 7 levels for a preset; LZ4 stands in for the fastest codec.
std::vector<rocksdb::CompressionType> LevelsFor(std::string_view preset) {
  using CT = rocksdb::CompressionType;
  auto v = [](CT low, CT l5, CT l6) { return std::vector<CT>{low, low, low, low, low, l5, l6}; };
  if (preset == "fastest" || preset == kInMemoryPreset) {
    return v(CT::kLZ4Compression, CT::kLZ4Compression, CT::kLZ4Compression);
  }
  if (preset == "fast") return v(CT::kLZ4Compression, CT::kLZ4Compression, CT::kZSTD);
  if (preset == "balanced") return v(CT::kLZ4Compression, CT::kZSTD, CT::kZSTD);
  if (preset == "good") return v(CT::kLZ4Compression, CT::kZSTD, CT::kZSTD);
  return v(CT::kNoCompression, CT::kNoCompression, CT::kNoCompression);
}

base::Status FromRocks(const rocksdb::Status& s) {
  if (s.ok()) return base::Ok();
  return base::Error(s.ToString());
}

// Hashes of the byte strings a batch indexes (keys and fields): XXH3 is several times faster
// than the standard library's hash on the short strings of a batch.
struct ViewHash {
  size_t operator()(std::string_view s) const { return XXH3_64bits(s.data(), s.size()); }
};

// Whether a key begins with the internal key prefix (HasInternalKeyPrefix), with the prefix's
// first byte, zero, looked at inline: the passes over a batch ask it of every main-value
// update, and a user key nearly never begins with a zero byte.
inline bool InternalKey(std::string_view key) {
  return !key.empty() && key[0] == '\0' && HasInternalKeyPrefix(key);
}

// How far ahead of the update it works on a pass over a batch asks for the next updates'
// bytes.
constexpr size_t kPrefetchAhead = 8;
void PrefetchUpdate(const Field& u) {
  __builtin_prefetch(u.key.data());
  if (u.value) __builtin_prefetch(u.value->data());
}

// The bytes of one batch's keys and values, in blocks that never move, so that the batch refers
// to them by view: one allocation per block instead of two strings per write. Reset keeps the
// blocks for the next batch.
class BatchArena {
 public:
  BatchArena() = default;
  BatchArena(const BatchArena&) = delete;
  BatchArena& operator=(const BatchArena&) = delete;
  char* Allocate(size_t n) {
    if (n > left_) grow(n);
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  // Gives back the end of the last allocation, from `end` on.
  void Trim(char* end) {
    left_ += static_cast<size_t>(next_ - end);
    next_ = end;
  }
  std::string_view Copy(std::string_view a) {
    char* p = Allocate(a.size());
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    return {p, a.size()};
  }
  void Reset() {
    used_ = 0;
    next_ = nullptr;
    left_ = 0;
  }
  size_t Bytes() const {
    size_t n = 0;
    for (const Block& b : blocks_) n += b.size;
    return n;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  void grow(size_t n) {
    // The next kept block, if it is large enough; a new one goes in its place otherwise.
    if (used_ == blocks_.size() || blocks_[used_].size < n) {
      const size_t size = std::max(n, kBlock);
      // Left unset: every byte is written before it is read (make_unique would zero the whole
      // block, and a batch of a few writes would pay for clearing 256 KiB).
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(used_),
                     Block{std::make_unique_for_overwrite<char[]>(size), size});
    }
    next_ = blocks_[used_].bytes.get();
    left_ = blocks_[used_].size;
    ++used_;
  }
  std::vector<Block> blocks_;
  size_t used_ = 0;  // blocks handed out since the last Reset
  char* next_ = nullptr;
  size_t left_ = 0;
};

// A store batch made empty with room for `bytes`: one that held a batch before keeps its room
// (Clear keeps the string's capacity). Batches grow under a rising load: room made anew has a
// quarter to spare, so that the next batches, a little larger, fit in it too.
// A store batch's bytes before its records: its sequence and its count.
constexpr size_t kBatchHeader = 12;

void MakeEmpty(rocksdb::WriteBatch& wb, size_t bytes) {
  if (wb.Data().capacity() >= bytes) {
    wb.Clear();
  } else {
    wb = rocksdb::WriteBatch(bytes + bytes / 4);
  }
}

// A growing array of plain records whose places made by ResizeUnset are left unset: a large
// batch's places are each set by one of its build parts, on the part's own thread, and a
// vector's resize wrote every one of them first on the batch's thread (a pass over megabytes,
// a seventh of the loop's time under MSET, whose lines each part's core then took back).
template <typename T>
class UnsetArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  UnsetArray() = default;
  UnsetArray(const UnsetArray&) = delete;
  UnsetArray& operator=(const UnsetArray&) = delete;
  ~UnsetArray() {
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
  }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(const T& v) {
    // Copied first: `v` may be one of the array's own places, which a growth frees.
    const T copy = v;
    if (size_ == cap_) grow(std::max<size_t>(16, 2 * cap_));
    data_[size_++] = copy;
  }
  // Makes the size `n`; the places beyond the old size are left for the caller to set before
  // anything reads them.
  void ResizeUnset(size_t n) {
    if (n > cap_) grow(std::max(n, 2 * cap_));
    size_ = n;
  }

 private:
  void grow(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (size_ != 0) std::memcpy(static_cast<void*>(p), data_, size_ * sizeof(T));
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
    data_ = p;
    cap_ = n;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A large batch of puts is built in up to kBuildParts parts of at least kBuildPartUpdates
// updates (LsmDatabase::build), by the writer and kBuildHelpers threads beside it.
constexpr size_t kBuildParts = 8;
constexpr size_t kBuildPartUpdates = 1024;
constexpr size_t kBuildHelpers = 3;

// The batch of one Apply or Reset: its writes in order, plus an index of what it wrote to main
// keys and numbers so that later steps of the same Apply read their own writes over the
// committed state. Field keys are never read back through it and are not indexed. A batch
// reaches the store sorted by key (writes of one key keep their order), which is the same state
// and makes the memtable's inserts cheap. Its range deletes go first, each with the writes
// before it in the batch that fall in its range left out: a range delete covers only what is
// older than it in the store, so the writes after it (in the batch's order) that fall in its
// range still stand once they come after it, and those before it were to be removed by it.
// Keys and values live in the batch's arena.
class IndexedBatch {
 public:
  // A recent write (noteRepeat): its key's hash and its place.
  static constexpr size_t kRecentSlots = 256;
  struct Recent {
    uint32_t hash = 0;
    uint32_t op = UINT32_MAX;
  };
  // `expected` sizes the batch for that many writes.
  explicit IndexedBatch(size_t expected = 0) : expected_(expected) {
    ops_.reserve(expected);
    records_.reserve(expected);
  }
  IndexedBatch(const IndexedBatch&) = delete;
  IndexedBatch& operator=(const IndexedBatch&) = delete;

  // Empties the batch for the next one, keeping its room (BatchPool).
  void Reset(size_t expected) {
    arena_.Reset();
    for (BatchArena& a : side_arenas_) a.Reset();
    ops_.clear();
    ops_.reserve(expected);
    records_.clear();
    records_.reserve(expected);
    ranges_ = false;
    range_ops_.clear();
    bytes_ = 0;
    overlay_.clear();
    expected_ = expected;
    all_indexed_ = false;
    previous_ = nullptr;
    queued_.clear();
    kept_ = 0;
    kept_bytes_ = 0;
    parts_used_ = 0;
    replaced_ = 0;
  }
  // About the bytes the batch keeps between uses.
  size_t RoomBytes() const {
    size_t n = arena_.Bytes() + ops_.capacity() * sizeof(Op) +
               records_.capacity() * sizeof(uint64_t) + order_.capacity() * sizeof(Sorted) +
               live_.capacity() * sizeof(uint32_t) + rep_end_.capacity() * sizeof(size_t) +
               sort_buffers_.Bytes() + wb_.Data().capacity();
    for (const rocksdb::WriteBatch& b : parts_) n += b.Data().capacity();
    for (const BatchArena& a : side_arenas_) n += a.Bytes();
    return n;
  }

  // A write of `key` (a main key, a number or a queue record) to meta + payload.
  void Put(std::string_view key, char meta, std::string_view payload) {
    add(arena_.Copy(key), value(meta, payload), kPut, false);
  }
  // A write whose value is given whole.
  void Put(std::string_view key, std::string_view v) {
    add(arena_.Copy(key), arena_.Copy(v), kPut, false);
  }
  // The main key of a user key, and one of its fields.
  void PutMain(std::string_view user_key, char meta, std::string_view payload) {
    add(storedKey(user_key, nullptr), value(meta, payload), kPut, false);
  }
  void PutField(std::string_view user_key, std::string_view field, char meta,
                std::string_view payload) {
    add(storedKey(user_key, &field), value(meta, payload), kPut, true);
  }
  void DeleteField(std::string_view user_key, std::string_view field) {
    add(storedKey(user_key, &field), {}, kDelete, true);
  }
  void Delete(std::string_view key) { add(arena_.Copy(key), {}, kDelete, false); }
  void DeleteRange(std::string_view lo, std::string_view hi) {
    range_ops_.push_back(static_cast<uint32_t>(ops_.size()));
    add(arena_.Copy(lo), arena_.Copy(hi), kRange, true);
    ranges_ = true;
  }
  // A run of `n` writes of user keys, made in parts side by side (LsmDatabase::build): Reserve
  // makes their places after the writes so far and returns the first; part p (below
  // kBuildParts, one thread at a time each) then sets the writes of its places with SetPut and
  // SetDelete, into an arena of its own, marking the repeats among its own writes as it goes
  // (PartRepeats); Settle, on the batch's thread once every part has ended, does for them what
  // adding each one at a time does besides (the count of replaced writes, the index). Until
  // then the batch is read by nobody.
  size_t Reserve(size_t n) {
    const size_t at = ops_.size();
    ops_.ResizeUnset(at + n);
    records_.ResizeUnset(at + n);
    return at;
  }
  // Drops the writes from place `at` on, made by parts that have not been settled (Reserve).
  void Truncate(size_t at) {
    ops_.ResizeUnset(at);
    records_.ResizeUnset(at);
  }
  // The recent writes of one part (noteRepeat's, for that part's writes alone): Begin(first)
  // before the part sets its first write, at place `first`. A part marks the repeats among its
  // own writes: the ones across two parts are left to the sort, which drops them as well.
  class PartRepeats {
   public:
    void Begin(size_t first) {
      from_ = static_cast<uint32_t>(first);
      replaced_ = 0;
    }

   private:
    friend class IndexedBatch;
    std::array<Recent, kRecentSlots> recent_{};
    uint32_t from_ = 0;
    size_t replaced_ = 0;
  };
  void SetPut(size_t at, size_t part, PartRepeats& repeats, std::string_view user_key,
              const std::string_view* field, char meta, std::string_view payload) {
    BatchArena& a = arenaOf(part);
    setOp(at, storedKey(a, user_key, field), value(a, meta, payload), kPut, field != nullptr,
          repeats);
  }
  void SetDelete(size_t at, size_t part, PartRepeats& repeats, std::string_view user_key,
                 std::string_view field) {
    setOp(at, storedKey(arenaOf(part), user_key, &field), {}, kDelete, true, repeats);
  }
  // `repeats`: those of every part.
  void Settle(size_t at, const PartRepeats* repeats, size_t parts) {
    for (size_t p = 0; p < parts; ++p) replaced_ += repeats[p].replaced_;
    if (!all_indexed_) return;
    for (size_t i = at; i < ops_.size(); ++i) {
      const Op& op = ops_[i];
      if (!op.unindexed) overlay_.insert_or_assign(op.key, static_cast<uint32_t>(i));
    }
  }
  // The store batch of everything written so far: its range deletes, then the last write of
  // each key in key order (the writes before it leave nothing it does not overwrite, and a
  // write that a later range delete covers leaves nothing that delete does not remove).
  rocksdb::WriteBatch* GetWriteBatch() { return wholeSorted(sortLastWrites()); }
  // The same writes as GetWriteBatch, for writers that insert them side by side: the rows of
  // stored keys (a key's main row and its fields, the keys' internal companions) in up to
  // `parts` runs of whole keys in key order, each of at least `min_rows` rows, and last one
  // batch of everything else (the numbers and the update queue's records), which is to be
  // written once the runs are. Fewer than two runs: one batch, as GetWriteBatch. The runs'
  // batches are left empty, with their room made, for FillRun to fill them, each on the thread
  // that writes it.
  std::vector<rocksdb::WriteBatch*> GetWriteBatches(size_t parts, size_t min_rows) {
    std::vector<rocksdb::WriteBatch*> out;
    run_ranges_.clear();
    if (ranges_ || parts < 2) {
      out.push_back(GetWriteBatch());
      return out;
    }
    const size_t kept = sortLastWrites();
    // Stored keys sort together in bytewise order: their rows lie in one run.
    auto userRow = [&](size_t i) { return order_[i].shares; };
    size_t lo = 0;
    while (lo < kept && !userRow(lo)) ++lo;
    size_t hi = lo;
    while (hi < kept && userRow(hi)) ++hi;
    const size_t runs = std::min(parts, (hi - lo) / std::max<size_t>(min_rows, 1));
    if (runs < 2) {
      out.push_back(wholeSorted(kept));
      return out;
    }
    // A key's fields follow its main row: a run ends only where the main key changes.
    auto mainOf = [&](size_t i) {
      std::string_view k = ops_[order_[i].index].key;
      return k.substr(0, k.find(kSeparator));
    };
    parts_used_ = 0;
    size_t from = lo;
    for (size_t r = 1; r <= runs && from < hi; ++r) {
      size_t to = r == runs ? hi : lo + (hi - lo) * r / runs;
      if (to <= from) continue;
      while (to < hi && mainOf(to) == mainOf(to - 1)) ++to;
      rocksdb::WriteBatch& part = nextPart(sortedBytes(from, to));
      run_ranges_.push_back(RunRange{from, to, false});
      out.push_back(&part);
      from = to;
    }
    // The rest, in key order (before the runs, then after them).
    rocksdb::WriteBatch& rest = nextPart(sortedBytes(0, lo) + sortedBytes(hi, kept));
    emitSorted(rest, 0, lo);
    emitSorted(rest, hi, kept);
    out.push_back(&rest);
    return out;
  }
  // Fills run i of the batches GetWriteBatches left empty (once: a Commit tried again finds it
  // filled), and returns it. Runs may be filled side by side, each by one thread.
  rocksdb::WriteBatch* FillRun(size_t i) {
    rocksdb::WriteBatch& part = parts_[i];
    if (i < run_ranges_.size() && !run_ranges_[i].filled) {
      emitSorted(part, run_ranges_[i].from, run_ranges_[i].to);
      run_ranges_[i].filled = true;
    }
    return &part;
  }
  rocksdb::Status GetFromBatchAndDB(rocksdb::DB* db, const rocksdb::ReadOptions& ro, const Slice& k,
                                    std::string* out) {
    for (IndexedBatch* b = this; b != nullptr; b = b->previous_) {
      std::string_view value;
      if (const rocksdb::Status* st = b->OwnWrite(View(k), &value)) {
        if (st->ok()) out->assign(value);
        return *st;
      }
    }
    return db->Get(ro, k, out);
  }
  // This batch's last write of a main key or number so far: OK with its value (`*value` views
  // the batch's bytes), NotFound for a delete, nullptr when the batch has not written it.
  const rocksdb::Status* OwnWrite(std::string_view k, std::string_view* value) {
    return writeOf(lastWrite(k), value);
  }
  // The same for the batch written before this one.
  const rocksdb::Status* PreviousWrite(std::string_view k, std::string_view* value) {
    return previous_ == nullptr ? nullptr : writeOf(previous_->lastWrite(k), value);
  }
  // Reads go through `previous` (the batch written before this one, possibly still being
  // written) before the store. Only main keys and numbers are read through it: field keys and
  // range deletes are never looked up, and main keys never fall in a field range.
  void ReadThrough(IndexedBatch* previous) { previous_ = previous; }
  bool HasRanges() const { return ranges_; }
  // Whether the previous batch leaves the main key stored (nullopt: it did not write it).
  std::optional<bool> PreviousStores(std::string_view k) {
    std::string_view value;
    const rocksdb::Status* st = PreviousWrite(k, &value);
    if (st == nullptr) return std::nullopt;
    return st->ok();
  }
  // The update-queue records this batch puts, by sequence (the next batch's trim reads them
  // here while this one may still be being written).
  void NoteQueued(uint64_t seq) { queued_.push_back(seq); }
  const std::vector<uint64_t>* PreviousQueued() const {
    return previous_ != nullptr ? &previous_->queued_ : nullptr;
  }

 private:
  enum Kind : uint8_t { kPut, kDelete, kRange };
  struct Op {
    std::string_view key;
    std::string_view value;  // the upper bound of a range delete
    Kind kind;
    bool unindexed;  // a field key or a range: never read back
  };
  static const rocksdb::Status* writeOf(const Op* op, std::string_view* value) {
    static const rocksdb::Status kStored = rocksdb::Status::OK();
    static const rocksdb::Status kDeleted = rocksdb::Status::NotFound();
    if (op == nullptr) return nullptr;
    if (op->kind != kPut) return &kDeleted;
    *value = op->value;
    return &kStored;
  }
  std::string_view value(char meta, std::string_view payload) {
    return value(arena_, meta, payload);
  }
  static std::string_view value(BatchArena& arena, char meta, std::string_view payload) {
    char* p = arena.Allocate(payload.size() + 1);
    p[0] = meta;
    if (!payload.empty()) std::memcpy(p + 1, payload.data(), payload.size());
    return {p, payload.size() + 1};
  }
  // The stored main key of a user key ("#:" and the escaped key), or with a field: the main key,
  // the separator and the field.
  std::string_view storedKey(std::string_view key, const std::string_view* field) {
    return storedKey(arena_, key, field);
  }
  static std::string_view storedKey(BatchArena& arena, std::string_view key,
                                    const std::string_view* field) {
    // A key with zero bytes (every internal companion key has some) is escaped as EscapeKey
    // does, straight into the arena: each zero byte is followed by 0x01. The room for a key
    // whose bytes were all zero is taken, and what the key leaves of it given back.
    const size_t n =
        kKeyPrefix.size() + 2 * key.size() + (field ? kSeparator.size() + field->size() : 0);
    char* p = arena.Allocate(n);
    char* w = p;
    auto put = [&](std::string_view part) {
      if (!part.empty()) std::memcpy(w, part.data(), part.size());
      w += part.size();
    };
    put(kKeyPrefix);
    w = EscapeAnyInto(w, key);
    if (field) {
      put(kSeparator);
      put(*field);
    }
    arena.Trim(w);
    return {p, static_cast<size_t>(w - p)};
  }
  BatchArena& arenaOf(size_t part) { return part == 0 ? arena_ : side_arenas_[part - 1]; }
  void setOp(size_t at, std::string_view key, std::string_view v, Kind kind, bool unindexed,
             PartRepeats& repeats) {
    ops_[at] = Op{key, v, kind, unindexed};
    records_[at] = recordOf(ops_[at]);
    noteRepeat(repeats.recent_, static_cast<uint32_t>(at), RepeatHash(key), repeats.from_,
               repeats.replaced_);
  }
  void add(std::string_view key, std::string_view v, Kind kind, bool unindexed) {
    bytes_ += key.size() + v.size() + 8;
    ops_.push_back(Op{key, v, kind, unindexed});
    records_.push_back(recordOf(ops_.back()));
    if (kind != kRange) noteRepeat();
    index();
  }
  // A hash of a stored key for noteRepeat, from its length and its first and last 8 bytes
  // (the keys of a batch differ in their last bytes, or in their first past the key prefix, or
  // in their length): a few steps where a whole-key hash reads every byte. Keys that share all
  // three only cost a comparison.
  static uint64_t RepeatHash(std::string_view k) {
    uint64_t first = 0, last = 0;
    if (k.size() >= 8) {
      std::memcpy(&first, k.data(), 8);
      std::memcpy(&last, k.data() + k.size() - 8, 8);
      if (k.size() >= 10) std::memcpy(&first, k.data() + 2, 8);
    } else {
      std::memcpy(&last, k.data(), k.size());
    }
    return ((last * 0x9E3779B97F4A7C15ULL) ^ (first * 0xC2B2AE3D27D4EB4FULL) ^ k.size()) *
           0x165667B19E3779F9ULL;
  }
  // Marks the write before the last one to the same key, when it is among the recent writes,
  // as replaced: the sorted batch holds each key's last write only, and a hot key's writes
  // recur every few writes (a stream's main value and its entries' companion on every add),
  // which the sort would otherwise order and then drop. A slot may hold a write of an earlier
  // use of the batch, or one whose key only shares its hash: only an earlier write of this
  // batch to the very same key is ever marked, so nothing needs clearing between uses. A batch
  // with range deletes is written as built, replaced writes and all.
  void noteRepeat() {
    const uint32_t at = static_cast<uint32_t>(ops_.size() - 1);
    noteRepeat(recent_, at, RepeatHash(ops_[at].key), 0, replaced_);
  }
  // The same in `recent`, over the writes from place `from` on (a part's own), counting the
  // writes marked in `replaced`.
  void noteRepeat(std::array<Recent, kRecentSlots>& recent, uint32_t at, uint64_t h, uint32_t from,
                  size_t& replaced) {
    const std::string_view k = ops_[at].key;
    Recent& r = recent[(h >> 24) & (kRecentSlots - 1)];
    const uint32_t h32 = static_cast<uint32_t>(h >> 32);
    if (r.hash == h32 && r.op < at && r.op >= from) {
      uint64_t& before = records_[r.op];
      if ((before & kReplacedRecord) == 0 && ops_[r.op].key == k) {
        before |= kReplacedRecord;
        ++replaced;
      }
    }
    r = Recent{h32, at};
  }
  void emit(rocksdb::WriteBatch& wb, const Op& op) {
    if (op.kind == kPut) {
      wb.Put(ToSlice(op.key), ToSlice(op.value));
    } else if (op.kind == kDelete) {
      wb.Delete(ToSlice(op.key));
    } else {
      wb.DeleteRange(ToSlice(op.key), ToSlice(op.value));
    }
  }
  using Sorted = SortedWrite;
  // Sorts the writes (the range deletes left out) by key into order_, and keeps the last write
  // of each key that no later range delete covers at its front; returns how many are kept.
  size_t sortLastWrites() {
    // The keys of a batch share long prefixes (the key prefix, the keys' own common start). The
    // stored keys fall in groups by their first byte past the key prefix (a user key's first
    // byte; all the internal companions of keys begin with a zero byte), and the keys of one
    // group usually share much more: the sort orders the groups by that byte, and within one
    // group compares the 16 bytes after the prefix its keys share as two numbers, and the rest
    // of the keys only when they are equal. (With one prefix for the whole batch, a batch of
    // keys and their companions shared only the key prefix, and nearly every comparison went on
    // to the bytes of the keys.)
    std::vector<Sorted>& order = order_;
    // A few replaced writes are left to the pass after the sort, which drops them as well:
    // leaving them out costs two passes over the batch. The range deletes are never sorted.
    if (range_ops_.empty() && replaced_ * kReplacedShare < ops_.size()) {
      SortWritesByKey(
          order, ops_.size(), kKeyPrefix, [&](size_t i) -> std::string_view { return ops_[i].key; },
          sort_buffers_);
    } else {
      // Only the writes no later one replaces are sorted; their places in the batch keep the
      // order of the writes of one key.
      live_.clear();
      live_.reserve(ops_.size() - replaced_);
      for (uint32_t i = 0; i < ops_.size(); ++i) {
        if ((records_[i] & kReplacedRecord) == 0 && ops_[i].kind != kRange) live_.push_back(i);
      }
      SortWritesByKey(
          order, live_.size(), kKeyPrefix,
          [&](size_t i) -> std::string_view { return ops_[live_[i]].key; }, sort_buffers_);
      for (Sorted& o : order) o.index = live_[o.index];
      dropCovered();
    }
    // The last write of each key.
    // Both this pass and the emitting one take the writes in key order, which is not the order
    // they lie in: each asks for the writes (and the second one for their bytes) a few steps
    // ahead.
    size_t kept = 0, bytes = 0;
    // rep_end_[k]: the bytes of the store batch's records of the first k kept writes.
    rep_end_.resize(order.size() + 1);
    rep_end_[0] = 0;
    // The pass reads each write's record (records_), not the write itself: the writes lie
    // in key order far apart, each a cache miss, and their records take a fifth of the room.
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kPrefetchAhead < order.size()) {
        __builtin_prefetch(&records_[order[i + kPrefetchAhead].index]);
      }
      if (i + 1 < order.size() && sameKey(order[i], order[i + 1])) continue;
      // A key's last write is replaced by nothing later but a range delete (dropCovered).
      const uint64_t record = records_[order[i].index];
      if ((record & kReplacedRecord) != 0) continue;
      bytes += record;
      order[kept++] = order[i];
      rep_end_[kept] = bytes;
    }
    kept_ = kept;
    kept_bytes_ = bytes;
    return kept;
  }
  // Whether the sorted write `b` after `a` is to the same key (SameKeyRows).
  bool sameKey(const Sorted& a, const Sorted& b) const {
    return SameKeyRows(a, b, [&] { return ops_[b.index].key == ops_[a.index].key; });
  }
  // The bytes a store batch of the sorted writes order_[from, to) takes, its header included.
  size_t sortedBytes(size_t from, size_t to) const {
    return kBatchHeader + (to > from ? rep_end_[to] - rep_end_[from] : 0);
  }
  // The next of the run batches, made empty with room for `bytes` (the batches of an earlier
  // use are taken again; parts_ never shrinks, so the pointers handed out stay valid).
  rocksdb::WriteBatch& nextPart(size_t bytes) {
    if (parts_used_ == parts_.size()) parts_.emplace_back();
    rocksdb::WriteBatch& b = parts_[parts_used_++];
    MakeEmpty(b, bytes);
    return b;
  }

  // The bytes the range deletes take in a store batch, about.
  size_t rangeBytes() const {
    size_t bytes = 0;
    for (uint32_t r : range_ops_) bytes += ops_[r].key.size() + ops_[r].value.size() + 12;
    return bytes;
  }
  void emitRanges(rocksdb::WriteBatch& wb) {
    for (uint32_t r : range_ops_) emit(wb, ops_[r]);
  }
  // The one store batch of the range deletes and then all `kept` sorted writes.
  rocksdb::WriteBatch* wholeSorted(size_t kept) {
    MakeEmpty(wb_, sortedBytes(0, kept) + rangeBytes());
    emitRanges(wb_);
    emitSorted(wb_, 0, kept);
    return &wb_;
  }
  // Marks as replaced the sorted writes that a range delete after them covers: in key order
  // the writes in one range lie side by side.
  void dropCovered() {
    for (uint32_t r : range_ops_) {
      const std::string_view lo = ops_[r].key, hi = ops_[r].value;
      auto at = std::partition_point(order_.begin(), order_.end(),
                                     [&](const Sorted& o) { return ops_[o.index].key < lo; });
      for (; at != order_.end() && ops_[at->index].key < hi; ++at) {
        if (at->index < r) records_[at->index] |= kReplacedRecord;
      }
    }
  }
  // Appends the sorted writes order_[from, to) to wb, as their records' bytes (BatchRep).
  void emitSorted(rocksdb::WriteBatch& wb, size_t from, size_t to) {
    if (to <= from) return;
    BatchRep::Append(
        wb, static_cast<uint32_t>(to - from), rep_end_[to] - rep_end_[from], [&](char* w) {
          for (size_t i = from; i < to; ++i) {
            if (i + 2 * kPrefetchAhead < to) {
              __builtin_prefetch(&ops_[order_[i + 2 * kPrefetchAhead].index]);
            }
            if (i + kPrefetchAhead < to) {
              const Op& next = ops_[order_[i + kPrefetchAhead].index];
              __builtin_prefetch(next.key.data());
              __builtin_prefetch(next.value.data());
            }
            const Op& op = ops_[order_[i].index];
            w = op.kind == kPut ? BatchRep::Put(w, op.key, op.value) : BatchRep::Delete(w, op.key);
          }
          return w;
        });
  }
  const Op* lastWrite(std::string_view k) {
    if (!all_indexed_ && !k.starts_with(kNumberSpace)) indexAll();
    auto it = overlay_.find(k);
    return it == overlay_.end() ? nullptr : &ops_[it->second];
  }
  // The numbers (few, and read by every Apply) are indexed as they are written; the main keys
  // only from the first read of one on (most batches read none: only a key delete does).
  void index() {
    const Op& op = ops_.back();
    if (op.unindexed) return;
    if (!all_indexed_ && !op.key.starts_with(kNumberSpace)) return;
    overlay_.insert_or_assign(op.key, static_cast<uint32_t>(ops_.size() - 1));
  }
  void indexAll() {
    all_indexed_ = true;
    overlay_.reserve(std::max(expected_, ops_.size()));
    for (uint32_t i = 0; i < ops_.size(); ++i) {
      if (!ops_[i].unindexed) overlay_.insert_or_assign(ops_[i].key, i);
    }
  }
  BatchArena arena_;
  // The arenas of the parts of a build side by side beyond the first (which takes arena_), and
  // the repeat hashes of the writes the parts set (Reserve, Settle).
  std::array<BatchArena, kBuildParts - 1> side_arenas_;
  UnsetArray<Op> ops_;
  // Each write's record in the store batch (the bytes it takes there, BatchRep), with
  // kReplacedRecord once a later write of the batch to the same key replaces it (noteRepeat,
  // dropCovered); a range delete's is 0.
  UnsetArray<uint64_t> records_;
  static constexpr uint64_t kReplacedRecord = uint64_t{1} << 63;
  static uint64_t recordOf(const Op& op) {
    if (op.kind == kPut) return BatchRep::PutBytes(op.key, op.value);
    if (op.kind == kDelete) return BatchRep::DeleteBytes(op.key);
    return 0;
  }
  bool ranges_ = false;
  // The places of the range deletes in ops_.
  std::vector<uint32_t> range_ops_;
  size_t bytes_ = 0;
  // The last write of each main key and number, by its place in ops_: a batch indexes thousands.
  absl::flat_hash_map<std::string_view, uint32_t, ViewHash> overlay_;
  size_t expected_;
  bool all_indexed_ = false;
  IndexedBatch* previous_ = nullptr;
  std::vector<uint64_t> queued_;
  std::vector<Sorted> order_;
  // The recent writes by their key's hash (noteRepeat), the count of writes marked replaced,
  // and the places of the others for the sort.
  std::array<Recent, kRecentSlots> recent_{};
  size_t replaced_ = 0;
  std::vector<uint32_t> live_;
  // The sort leaves out the replaced writes when they are at least this share of the batch.
  static constexpr size_t kReplacedShare = 16;
  // The sort's scratch, kept with the batch's other room.
  RadixSortBuffers sort_buffers_;
  // The writes sortLastWrites kept, and their bytes.
  size_t kept_ = 0;
  size_t kept_bytes_ = 0;
  std::vector<size_t> rep_end_;
  rocksdb::WriteBatch wb_;
  std::deque<rocksdb::WriteBatch> parts_;
  size_t parts_used_ = 0;
  // The sorted writes of each run GetWriteBatches left for FillRun, and whether it has.
  struct RunRange {
    size_t from, to;
    bool filled;
  };
  std::vector<RunRange> run_ranges_;
};

// Prepared batches given back once written, for the next ones to fill. A batch of many thousand
// writes fills megabytes of arena blocks and write batches, and with fresh allocations each page
// of them was a page fault (the allocator soon hands large freed blocks back to the system):
// faults were about 8% of the loop thread's samples on XADD. Emptied whenever the store syncs
// (the loop syncs each time it falls idle), so that an idle store keeps no such room.
class BatchPool {
 public:
  // Keeps at most `kept` batches, each of at most `max_room` bytes of room.
  explicit BatchPool(size_t kept = 2, size_t max_room = size_t{64} << 20)
      : kept_(kept), max_room_(max_room) {}
  std::unique_ptr<IndexedBatch> Take(size_t expected) {
    std::unique_ptr<IndexedBatch> b;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) return std::make_unique<IndexedBatch>(expected);
    b->Reset(expected);
    return b;
  }
  void Give(std::unique_ptr<IndexedBatch> b) {
    if (b->RoomBytes() > max_room_) return;
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < kept_) free_.push_back(std::move(b));
  }
  void Clear() {
    std::vector<std::unique_ptr<IndexedBatch>> gone;
    std::lock_guard<std::mutex> l(mu_);
    gone.swap(free_);
  }

 private:
  const size_t kept_;
  const size_t max_room_;
  std::mutex mu_;
  std::vector<std::unique_ptr<IndexedBatch>> free_;
};

// A store in memory writes a large batch's rows of stored keys as a few runs of keys, inserted
// into the memtable side by side (its inserts are what the commit of a batch spends most of its
// time on, one cache miss after another), and the rest of the batch after them. It has no
// write-ahead log to keep a batch whole across a crash, and its writes are unordered (each
// writer inserts its own batch at once): a reader may see some runs of a batch being written
// before others, but not the batch's sequence, its key count or its update-queue records, which
// come last; readers of a key wait for its updates to be written before they read it.
constexpr size_t kCommitWriters = 4;
constexpr size_t kCommitRunRows = 4096;
// On disk a batch is one write (its log record keeps it whole across a crash), and the thread
// inserting it links its memtable nodes with this many helpers (BatchLinkers).
constexpr size_t kLinkHelpers = 2;

// Threads that help one caller through a job of a few parts (a batch's runs written into the
// memtable of a store in memory, the parts of a large batch built side by side): the caller and
// the helpers take the parts one at a time, and the caller waits only for the parts taken. A
// helper that is late to wake (on a busy machine, by milliseconds) finds every part taken and
// leaves the job alone, so the caller never waits longer than doing it all itself.
class PartWorkers {
 public:
  using Job = std::function<rocksdb::Status(size_t)>;
  PartWorkers(size_t threads, const char* name) : name_(name) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PartWorkers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PartWorkers(const PartWorkers&) = delete;
  PartWorkers& operator=(const PartWorkers&) = delete;

  // Runs job(0) .. job(parts - 1), each once, on the calling thread and the helpers; returns
  // once all have returned, with the first error.
  rocksdb::Status Run(size_t parts, const Job& job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      job_ = &job;
      parts_ = parts;
      next_ = 0;
      finished_ = 0;
      error_ = rocksdb::Status::OK();
      ++generation_;
    }
    if (parts > 1) start_.notify_all();
    std::unique_lock<std::mutex> l(mu_);
    while (next_ < parts_) {
      const size_t part = next_++;
      l.unlock();
      rocksdb::Status st = job(part);
      l.lock();
      finish(st);
    }
    done_.wait(l, [&] { return finished_ == parts_; });
    job_ = nullptr;
    return error_;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), name_);
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      start_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      while (job_ != nullptr && next_ < parts_) {
        const size_t part = next_++;
        const Job* job = job_;
        l.unlock();
        rocksdb::Status st = (*job)(part);
        l.lock();
        if (finish(st)) done_.notify_one();
      }
    }
  }
  // Under mu_: a part has ended. True once every part has.
  bool finish(const rocksdb::Status& st) {
    if (!st.ok() && error_.ok()) error_ = st;
    return ++finished_ == parts_;
  }

  const char* const name_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  const Job* job_ = nullptr;
  size_t parts_ = 0;
  size_t next_ = 0;
  size_t finished_ = 0;
  rocksdb::Status error_;
  std::vector<std::thread> threads_;
};

// A batch Prepare made ready: its operations are built and indexed, so that the next Prepare
// may read them (and index them) while Commit writes the batch. The store batches themselves
// (the writes sorted by key, their records' bytes) are made by whichever of the two threads
// would otherwise wait for the other: by Prepare when the batch before is still being written
// once this one is built (the loop would wait for that commit next), else by the first Commit.
// The sort and the copy into the records were a quarter of the persistence loop's time, and a
// third of the commit thread's in memory; which of the two holds the other back varies with the
// commands (MSET in memory: the commit thread, whose runs of memtable inserts took twice the
// loop's build of a batch) and with the machine's load. What Commit makes of the batch touches
// none of what the next Prepare reads (the operations' keys, values and kinds, the index, the
// queued sequences), and neither does a Prepare of its own batch's.
struct LsmPrepared final : PreparedBatch {
  LsmPrepared(std::shared_ptr<BatchPool> from, size_t expected)
      : pool(std::move(from)), owned(pool->Take(expected)), batch(*owned) {}
  ~LsmPrepared() override { pool->Give(std::move(owned)); }
  std::shared_ptr<BatchPool> pool;
  std::unique_ptr<IndexedBatch> owned;
  IndexedBatch& batch;
  // The store batches to write: the runs of user keys side by side, then the last one. Empty
  // until Prepare (on disk) or the first Commit makes them; a Commit tried again writes the
  // same ones.
  std::vector<rocksdb::WriteBatch*> ready;
  // Whether they hold a range delete (then there is one batch).
  bool ranges = false;
  // Set once a Commit of the batch has ended (read by the Prepare of the next batch).
  std::atomic<bool> committed{false};
};

// ---- the database ----

// The most updates the loop hands to one Prepare or Apply (LsmDatabase::BatchUpdates).
constexpr size_t kBatchUpdates = 131072;

// The internal companion keys (InternalKeyPrefix followed by a user key) whose main value may
// be stored. Every key delete also deletes its key's companion, which
// nearly every key lacks (only streams, arrays and indexes have one), and finding it absent
// cost a read in every memtable and a filter probe in every table file. Once the store is
// known to have held no companion when it opened (a store in memory always), each companion
// the batches write is noted here by its hash, and a companion not noted is not stored: no
// read is made for it. Entries are never removed (a companion deleted and not written again
// keeps its entry, and two companions with one hash share it), so the set may only say "may be
// stored" too often, never too rarely. Past kMaxCompanions entries it gives up and every
// companion is read again, so that its memory stays bounded. Used by the one writer only.
class CompanionKeys {
 public:
  static constexpr size_t kMaxCompanions = size_t{1} << 20;

  // Starts tracking: the store holds no companion key now.
  void Start() {
    tracking_ = true;
    hashes_.clear();
  }
  bool Tracking() const { return tracking_; }
  // Notes a companion (a user key with the internal prefix) whose main value a batch writes.
  void Note(std::string_view companion) {
    if (tracking_) NoteHash(XXH3_64bits(companion.data(), companion.size()));
  }
  // The same, by the companion's hash (XXH3).
  void NoteHash(uint64_t hash) {
    if (!tracking_) return;
    hashes_.insert(hash);
    if (hashes_.size() > kMaxCompanions) {
      tracking_ = false;
      absl::flat_hash_set<uint64_t>().swap(hashes_);
    }
  }
  // Whether the main value of `companion` may be stored (or written by a batch built so far).
  bool MayBeStored(std::string_view companion) const {
    return !tracking_ || hashes_.contains(XXH3_64bits(companion.data(), companion.size()));
  }

 private:
  bool tracking_ = false;
  absl::flat_hash_set<uint64_t> hashes_;
};

class LsmDatabase final : public Database, public UpdateQueue {
 public:
  LsmDatabase(Options opts, std::shared_ptr<void> env, rocksdb::Options store_opts, rocksdb::DB* db,
              std::shared_ptr<QueuePlacement> placement)
      : opts_(std::move(opts)),
        env_(std::move(env)),
        store_opts_(std::move(store_opts)),
        db_(db),
        placement_(std::move(placement)) {}
  ~LsmDatabase() override { (void)Close(); }

  base::Status InitUpdateQ() {
    // Whatever the queue holds may lie in table files.
    {
      RangeIterator it(db_, kQueuePrefix, kQueueEnd);
      it->SeekToLast();
      if (it->Valid() && it->key().size() == kQueuePrefix.size() + 8) {
        uint64_t last = DecodeU64(std::string_view(it->key().data() + kQueuePrefix.size(), 8));
        placement_->Written(last);
        QueuePlacement::Raise(placement_->flushed_upto, last);
      }
      if (!it->status().ok()) return FromRocks(it->status());
    }
    auto head = getSequence(nullptr, kHeadKey, true);
    if (!head.ok()) return head.error();
    if (found_) return base::Ok();
    auto seq = getSequence(nullptr, kSeqKey, false);
    if (!seq.ok()) return seq.error();
    return setSequenceWithBatch(kHeadKey, *seq + 1);
  }
  base::Status Verify() { return FromRocks(db_->VerifyChecksum()); }

  // ---- DatabaseView ----
  bool Exists(std::string_view key) override {
    Guard g(*this);
    if (!g) return false;
    const std::string mk = MainKey(key);
    std::string v;
    return mainRead([&](const rocksdb::ReadOptions& ro) { return db_->Get(ro, mk, &v); }).ok();
  }

  base::Result<std::optional<Record>> Load(std::string_view key) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    const std::string mk = MainKey(key);
    std::string v;
    // A value without fields is one read, which needs no snapshot (taking one locks the whole
    // store, and first writes of new keys all come here); a collection is read again with its
    // fields under one snapshot.
    rocksdb::Status st =
        mainRead([&](const rocksdb::ReadOptions& ro) { return db_->Get(ro, mk, &v); });
    if (st.IsNotFound()) return std::optional<Record>();
    if (!st.ok()) return FromRocks(st).error();
    if (v.empty() || !(v[0] & kMain)) return base::Error("invalid key: " + std::string(key));
    Record r;
    r.key = std::string(key);
    if (!opts_.HasFields(std::string_view(v).substr(1))) {
      r.value = v.substr(1);
      return std::optional<Record>(std::move(r));
    }
    Snap snap(db_);
    rocksdb::ReadOptions ro = mainReadAt(snap.s);
    st = db_->Get(ro, mk, &v);
    if (st.IsNotFound()) return std::optional<Record>();
    if (!st.ok()) return FromRocks(st).error();
    if (v.empty() || !(v[0] & kMain)) return base::Error("invalid key: " + std::string(key));
    r.value = v.substr(1);
    if (!opts_.HasFields(r.value)) return std::optional<Record>(std::move(r));
    std::string lo = BaseKey(key), hi = PrefixUpperBound(lo);
    ro.ignore_range_deletions = false;  // the key's fields are what a collection delete removes
    RangeIterator it(db_, lo, hi, ro);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Slice val = it->value();
      if (val.size() == 0 || !(val[0] & kFieldBit)) continue;
      r.fields.push_back(
          RecordField{std::string(it->key().data() + lo.size(), it->key().size() - lo.size()),
                      std::string(val.data() + 1, val.size() - 1)});
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return std::optional<Record>(std::move(r));
  }

  base::Result<bool> ViewField(std::string_view key, std::string_view field,
                               const ViewFieldFunc& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    rocksdb::PinnableSlice v;
    std::string fk = BaseKey(key);
    fk += field;
    rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), fk, &v);
    if (st.IsNotFound()) return false;
    if (!st.ok()) return FromRocks(st).error();
    std::string_view payload = v.size() > 0 ? std::string_view(v.data() + 1, v.size() - 1) : "";
    base::Status cb = fn(payload);
    if (!cb.ok()) return cb.error();
    return true;
  }

  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override {
    std::optional<std::string> out;
    auto r = ViewField(key, field, [&](std::string_view v) {
      out = std::string(v);
      return base::Ok();
    });
    if (!r.ok()) return r.error();
    return out;
  }

  base::Status ViewFields(std::string_view key, const std::vector<std::string>& fields,
                          const ViewFieldsFunc& fn) override {
    if (fields.empty()) return base::Ok();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Snap snap(db_);
    std::string base = BaseKey(key);
    std::string lo = base + fields.front();
    std::string hi = PrefixUpperBound(base + fields.back());
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string fk = base + fields[i];
      it->Seek(fk);
      if (!it->Valid()) break;
      if (View(it->key()) != fk) continue;
      Slice v = it->value();
      std::string_view payload = v.size() > 0 ? std::string_view(v.data() + 1, v.size() - 1) : "";
      ZV_RETURN_IF_ERROR(fn(static_cast<int>(i), payload));
    }
    return FromRocks(it->status());
  }

  base::Result<LoadedFields> LoadFields(std::string_view key, const FieldLoadOptions& o) override {
    if (o.Reverse && o.Start.empty()) return ErrReverseFromEnd();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Snap snap(db_);
    int64_t max_count = o.MaxCount == 0 ? std::numeric_limits<int64_t>::max() : o.MaxCount;
    int64_t max_size = o.MaxSize == 0 ? kDefaultMaxLoadSize : o.MaxSize;
    std::string base = BaseKey(key);
    std::string lo, hi;
    if (!o.Reverse) {
      lo = base + o.Start;
      hi = PrefixUpperBound(base + o.End);
    } else {
      hi = PrefixUpperBound(base + o.Start);
      lo = base + o.End;
    }
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    LoadedFields out;
    if (o.Reverse) {
      it->SeekToLast();
    } else {
      it->SeekToFirst();
    }
    for (; it->Valid(); o.Reverse ? it->Prev() : it->Next()) {
      Slice v = it->value();
      if (v.size() > 0 && (v[0] & kMain)) continue;
      RecordField f;
      f.k.assign(it->key().data() + base.size(), it->key().size() - base.size());
      size_t vlen = v.size() > 0 ? v.size() - 1 : 0;
      if (!o.NoValues && vlen > 0) f.v.assign(v.data() + 1, vlen);
      out.size += static_cast<int64_t>(f.k.size() + vlen);
      out.fields.push_back(std::move(f));
      if (out.size >= max_size || static_cast<int64_t>(out.fields.size()) >= max_count) break;
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return out;
  }

  base::Result<std::string> ForEachKey(const ForEachKeyOpts& o,
                                       const ForEachPredicate& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string internal_lo = MainKey(InternalKeyPrefix());
    std::string internal_hi = PrefixUpperBound(internal_lo);
    if (o.Seek.empty() || o.Seek < InternalKeyPrefix()) {
      bool stopped = false;
      auto first = forEach(fn, MainKey(o.Seek), internal_lo, &stopped);
      if (!first.ok()) return first;
      if (stopped) {
        if (!first->empty()) return first;
        // The next main key lies above the internal range, if anywhere.
        return nextMainKey(internal_hi, std::string(kKeyEnd));
      }
      return forEach(fn, internal_hi, std::string(kKeyEnd), &stopped);
    }
    bool stopped = false;
    return forEach(fn, MainKey(o.Seek), std::string(kKeyEnd), &stopped);
  }

  base::Result<std::string> ForEachField(const ForEachFieldOpts& o,
                                         const ForEachFieldPredicate& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string base = BaseKey(o.Key);
    std::string prefix_key = base + o.Prefix;
    std::string hi = PrefixUpperBound(prefix_key);
    std::string lo = o.Seek.empty() ? prefix_key : base + o.Seek;
    Snap snap(db_);
    if (o.BeforeIterationFunc) o.BeforeIterationFunc();
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Slice v = it->value();
      if (v.size() > 0 && (v[0] & kMain)) continue;
      std::string_view name(it->key().data() + base.size(), it->key().size() - base.size());
      std::string_view payload = v.size() > 0 ? std::string_view(v.data() + 1, v.size() - 1) : "";
      auto more = fn(name, payload);
      if (!more.ok()) return more.error();
      if (!*more) {
        for (it->Next(); it->Valid(); it->Next()) {
          Slice nv = it->value();
          if (nv.size() > 0 && (nv[0] & kMain)) continue;
          return std::string(it->key().data() + base.size(), it->key().size() - base.size());
        }
        if (!it->status().ok()) return FromRocks(it->status()).error();
        return std::string();
      }
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return std::string();
  }

  base::Status ForEachRecord(const ForEachRecordOpts& o,
                             const ForEachRecordPredicate& fn) override {
    if ((o.Keys && o.Keys->empty()) || (o.Prefixes && o.Prefixes->empty())) return base::Ok();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string start = !o.Seek.empty() ? MainKey(o.Seek)
                        : o.Prefixes    ? MainKey(o.Prefixes->front())
                                        : std::string(kKeyPrefix);
    std::string end(kKeyEnd);
    Snap snap(db_);
    if (o.BeforeIterationFunc) o.BeforeIterationFunc();
    rocksdb::ReadOptions ro = ReadAt(snap.s);
    // A bounded walk: one step passes over at most SkipLimit rows without a record, and the
    // rows of deleted keys that every step passed over are counted.
    std::optional<SkippedRows> skipped;
    if (o.SkipLimit > 0) {
      ro.max_skippable_internal_keys = o.SkipLimit;
      skipped.emplace();
    }
    RangeIterator it(db_, start, end, ro);
    it->SeekToFirst();
    size_t key_i = 0, prefix_i = 0;
    std::string cur_prefix = o.Prefixes ? MainKey(o.Prefixes->front()) : "";
    Record rec;
    while (it->Valid()) {
      if (o.Keys) {
        bool found = false;
        while (key_i < o.Keys->size()) {
          std::string k = MainKey((*o.Keys)[key_i++]);
          it->Seek(k);
          if (!it->Valid()) break;
          if (View(it->key()) == k) {
            found = true;
            break;
          }
        }
        if (!found) break;
      } else if (o.Prefixes) {
        bool found = false;
        while (true) {
          if (it->key().starts_with(cur_prefix)) {
            found = true;
            break;
          }
          if (++prefix_i >= o.Prefixes->size()) break;
          cur_prefix = MainKey((*o.Prefixes)[prefix_i]);
          it->Seek(cur_prefix);
          if (!it->Valid()) break;
        }
        if (!found) break;
      }
      Slice v = it->value();
      if (v.size() == 0 || !(v[0] & kMain)) {
        it->Next();
        continue;
      }
      std::string stored_key = it->key().ToString();
      rec.seq = 0;
      rec.key = UserKey(it->key());
      rec.value.assign(v.data() + 1, v.size() - 1);
      rec.fields.clear();
      if (o.RecordPredicate && !o.RecordPredicate(rec)) {
        it->Next();
        continue;
      }
      // The key's fields are read over their own prefix: the main row of a key made of this
      // one's name and a zero byte sorts between this main row and its fields, so the rows after
      // a main row are not necessarily its fields.
      std::string base = stored_key + std::string(kSeparator);
      std::string base_end = PrefixUpperBound(base);
      RangeIterator fit(db_, base, base_end, ReadAt(snap.s));
      int64_t running = static_cast<int64_t>(rec.key.size() + rec.value.size());
      for (fit->SeekToFirst(); fit->Valid(); fit->Next()) {
        Slice fv = fit->value();
        if (fv.size() == 0 || !(fv[0] & kFieldBit)) continue;
        RecordField f{std::string(fit->key().data() + base.size(), fit->key().size() - base.size()),
                      std::string(fv.data() + 1, fv.size() - 1)};
        int64_t add = static_cast<int64_t>(f.k.size() + f.v.size());
        if (!rec.fields.empty() && o.ChunkSize < running + add) {
          ZV_RETURN_IF_ERROR(fn(rec));
          rec.fields.clear();
          running = static_cast<int64_t>(rec.key.size() + rec.value.size());
        }
        rec.fields.push_back(std::move(f));
        running += add;
      }
      if (!fit->status().ok()) return FromRocks(fit->status());
      ZV_RETURN_IF_ERROR(fn(rec));
      if (skipped && skipped->Count() > o.SkipLimit) {
        return FromRocks(rocksdb::Status::Incomplete("the walk passed over too many deleted rows"));
      }
      // On to the next main row (the main loop passes over field rows it meets).
      NextAfterMain(*it, stored_key);
    }
    return FromRocks(it->status());
  }

  base::Result<uint64_t> GetNumber(std::string_view name) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string k(kNumberPrefix);
    k += name;
    return getSequence(nullptr, k, false);
  }
  base::Result<uint64_t> Sequence() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    return getSequence(nullptr, kSeqKey, false);
  }
  int64_t Size() override {
    Guard g(*this);
    if (!g) return 0;
    auto n = getSequence(nullptr, kCountKey, false);
    return n.ok() ? static_cast<int64_t>(*n) : 0;
  }
  uint64_t DataSize() override {
    uint64_t est = 0;
    {
      Guard g(*this);
      if (!g) return 0;
      est = approximateSize(kKeyPrefix, kKeyEnd);
    }
    if (est != 0) return est;
    return EstimateDataSize(*this, size_cache_);
  }
  std::string Dir() override { return opts_.Path; }
  Options GetOptions() override { return opts_; }
  std::string Type() override { return std::string(kType); }
  std::string Stats() override {
    Guard g(*this);
    if (!g) return "";
    std::string s;
    db_->GetProperty("rocksdb.stats", &s);
    return s;
  }

  base::Status Backup(const std::string& dir) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    rocksdb::Checkpoint* cp = nullptr;
    ZV_RETURN_IF_ERROR(FromRocks(rocksdb::Checkpoint::Create(db_, &cp)));
    std::unique_ptr<rocksdb::Checkpoint> owned(cp);
    std::string target = dir + "/" + std::string(kSubdir);
    ZV_RETURN_IF_ERROR(FromRocks(cp->CreateCheckpoint(target, 0)));
    rocksdb::DB* copy = nullptr;
    ZV_RETURN_IF_ERROR(FromRocks(rocksdb::DB::OpenForReadOnly(store_opts_, target, &copy)));
    rocksdb::Status st = copy->Close();
    delete copy;
    return FromRocks(st);
  }

  UpdateQueue& UpdateQ() override { return *this; }

  base::Status Close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return base::Ok();
    std::unique_lock<std::shared_mutex> l(mu_);
    runs_.reset();
    builders_.reset();
    linkers_.reset();
    pool_->Clear();
    apply_pool_.Clear();
    rocksdb::Status st = db_->Close();
    delete db_;
    db_ = nullptr;
    store_opts_.table_factory.reset();
    // The files of a store on disk closed cleanly are recorded for its next open to check
    // (clean_close.h). A store that never got here (a crash) opens from its files alone.
    if (st.ok() && !opts_.InMemory) {
      if (auto w = WriteCleanClose(opts_.Path + "/" + std::string(kSubdir));
          !w.ok() && opts_.Logger) {
        opts_.Logger->warn("Could not record the clean close of the LSM store: {}",
                           w.error().ToString());
      }
    }
    return FromRocks(st);
  }

  // ---- Database ----
  base::Result<ApplyCounts> Apply(const std::vector<Field>& updates) override {
    if (updates.empty()) return ApplyCounts{};
    // The store's per-thread performance counters (on by default) cost a thread-local lookup in
    // every key comparison of the memtable inserts; nothing here reads them.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    // Batches written at once (small ones, and those of tasks) take no room from the prepared
    // batches' pool, nor leave any there: they reuse the one kept for them (apply_pool_).
    std::unique_ptr<IndexedBatch> batch = apply_pool_.Take(updates.size() + 8);
    auto counts = build(*batch, updates, nullptr);
    if (counts.ok()) {
      const rocksdb::Status st = write(batch->GetWriteBatch(), batch->HasRanges());
      apply_pool_.Give(std::move(batch));
      ZV_RETURN_IF_ERROR(FromRocks(st));
    }
    return counts;
  }

  base::Result<std::unique_ptr<PreparedBatch>> Prepare(
      const std::vector<Field>& updates, PreparedBatch* previous,
      const std::function<void()>& settle_previous) override {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    auto p = std::make_unique<LsmPrepared>(pool_, updates.size() + 8);
    if (previous != nullptr) p->batch.ReadThrough(&static_cast<LsmPrepared*>(previous)->batch);
    auto counts = build(p->batch, updates, &settle_previous);
    if (!counts.ok()) return counts.error();
    p->counts = *counts;
    p->ranges = p->batch.HasRanges();
    // The previous batch is not read again: Commit of this one may run once it has ended.
    p->batch.ReadThrough(nullptr);
    // Made here while the batch before is still being written (LsmPrepared).
    if (previous != nullptr &&
        !static_cast<LsmPrepared*>(previous)->committed.load(std::memory_order_acquire)) {
      makeReady(*p);
    }
    return std::unique_ptr<PreparedBatch>(std::move(p));
  }

  base::Status Commit(PreparedBatch& prepared) override {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    LsmPrepared& p = static_cast<LsmPrepared&>(prepared);
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag.store(true, std::memory_order_release); }
    } ended{p.committed};
    if (p.ready.empty()) makeReady(p);
    std::vector<rocksdb::WriteBatch*>& ready = p.ready;
    if (ready.size() > 1) {
      // Each run's writer copies its writes into the run's batch first: the copy reads every
      // write's key and value (in key order, not the order they lie in) and was a tenth of the
      // commit thread's time before the runs could start.
      if (!runs_) runs_ = std::make_unique<PartWorkers>(kCommitWriters - 1, "kv-persist-r");
      const rocksdb::WriteOptions wo = writeOptions();
      ZV_RETURN_IF_ERROR(FromRocks(runs_->Run(
          ready.size() - 1, [&](size_t r) { return db_->Write(wo, p.batch.FillRun(r)); })));
    }
    return FromRocks(write(ready.back(), p.ranges));
  }

  // Makes the store batches of a prepared batch: in memory, the runs of stored keys that the
  // commit writes side by side and the rest; on disk, one batch (its log record keeps it whole
  // across a crash).
  void makeReady(LsmPrepared& p) {
    if (opts_.InMemory) {
      p.ready = p.batch.GetWriteBatches(kCommitWriters, kCommitRunRows);
    } else {
      p.ready.push_back(p.batch.GetWriteBatch());
    }
  }

  // Builds the batch of updates (Apply and Prepare); settle, when given, is called before a
  // read that the batch's previous one cannot answer.
  base::Result<ApplyCounts> build(IndexedBatch& batch, const std::vector<Field>& updates,
                                  const std::function<void()>* settle) {
    // A batch the hints count whole holds no key delete, which leaves its deletes nothing to
    // read: the pass over the batch that looks for them is left out (each pass reads the
    // updates again, a batch of them far larger than this core's own cache).
    DiskReads reads;
    // Whether the updates' sequences never fall (the loop's batches are in queue order): then
    // the update queue's pass finds the updates it keeps without reading the others.
    bool ascending = true;
    uint64_t highest = 0;
    // A large batch is built in parts side by side, which count it from the hints as they go
    // (nearly every batch of a load is counted whole that way); a batch they cannot count is
    // dropped and built again below. The batch reaches the store as the last write of each key
    // (GetWriteBatch), whatever it wrote before: a key updated many times in it costs one
    // write, also when the batch deletes a collection (a range delete), whose writes before
    // the delete are left out there.
    std::optional<ApplyCounts> counts;
    if (updates.size() >= 2 * kBuildPartUpdates) {
      counts = buildInParts(batch, updates, ascending, highest);
    }
    const bool built = counts.has_value();
    if (!built) counts = hintedCounts(updates);
    if (!counts) {
      planDeleteReads(batch, updates, reads);
      auto read = entryCounts(batch, updates, reads);
      if (!read.ok()) return read.error();
      counts = *read;
    }
    auto seq = batchSequence(batch, kSeqKey);
    if (!seq.ok()) return seq.error();
    uint64_t running = *seq;
    if (built) {
      running = std::max(running, highest);
    } else {
      for (size_t i = 0; i < updates.size(); ++i) {
        if (i + kPrefetchAhead < updates.size()) PrefetchUpdate(updates[i + kPrefetchAhead]);
        const Field& u = updates[i];
        if (i > 0 && u.seq < updates[i - 1].seq) ascending = false;
        running = std::max(running, u.seq);
        if (u.value && u.field) {
          batch.PutField(u.key, *u.field, kFieldBit, *u.value);
        } else if (u.value) {
          if (InternalKey(u.key)) companions_.Note(u.key);
          batch.PutMain(u.key, kMain, *u.value);
        } else if (u.field) {
          batch.DeleteField(u.key, *u.field);
        } else {
          ZV_RETURN_IF_ERROR(deleteValue(batch, u, reads));
        }
      }
    }
    ZV_RETURN_IF_ERROR(setWithMetadata(batch, kSeqKey, EncodeU64(running), kNumber));
    ZV_RETURN_IF_ERROR(updateCount(batch, counts->stored, counts->deleted));
    ZV_RETURN_IF_ERROR(addUpdateQ(batch, updates, running, ascending, settle));
    size_cache_.MarkDirty();
    return *counts;
  }

  // Adds the updates of a large batch in parts side by side, each on its own thread, counting
  // them from their hints as hintedCounts does, and returns the counts with their highest
  // sequence in `highest`; `ascending` is cleared unless their sequences never fall. A batch
  // the hints do not count whole (a key delete, or a key the hints cannot tell) is left out
  // again: nullopt, the batch as it was. Copying the updates' keys and values into the batch
  // was most of the loop's time: the writers made them on their own cores, and each of a
  // stream entry's strings is a cache miss of its own here, which the parts wait for side by
  // side; the count's own pass over the batch, before the parts, took each main key's miss
  // once more, on the loop alone.
  // Each part counts its own keys created (a key delete or an unhinted key stops every part);
  // a key created in two parts, or whose run of updates goes on from the part before, makes
  // the count fall back to hintedCounts, which reads the batch whole.
  std::optional<ApplyCounts> buildInParts(IndexedBatch& batch, const std::vector<Field>& updates,
                                          bool& ascending, uint64_t& top) {
    const size_t parts = std::min(kBuildParts, updates.size() / kBuildPartUpdates);
    if (!builders_) builders_ = std::make_unique<PartWorkers>(kBuildHelpers, "kv-persist-b");
    const size_t at = batch.Reserve(updates.size());
    std::array<uint64_t, kBuildParts> highest{};
    std::array<bool, kBuildParts> part_ascending{};
    std::array<int, kBuildParts> stored{};
    std::atomic<bool> unhinted{false};
    builders_->Run(parts, [&](size_t part) {
      const size_t lo = updates.size() * part / parts, hi = updates.size() * (part + 1) / parts;
      std::vector<uint64_t>& companions = part_companions_[part];
      companions.clear();
      std::vector<std::string_view>& created_keys = part_created_[part];
      created_keys.clear();
      IndexedBatch::PartRepeats& repeats = part_repeats_[part];
      repeats.Begin(at + lo);
      uint64_t running = 0;
      bool rising = true;
      HintedRuns runs(lo);
      for (size_t i = lo; i < hi; ++i) {
        // Another part found the batch not counted by its hints: nothing more to build.
        if ((i & 1023) == 0 && unhinted.load(std::memory_order_relaxed)) break;
        if (i + kPrefetchAhead < hi) PrefetchUpdate(updates[i + kPrefetchAhead]);
        const Field& u = updates[i];
        const bool internal = !u.field && u.value && InternalKey(u.key);
        if (!u.field && !internal) {
          const HintedRuns::Verdict v = runs.Note(updates, i);
          if (v == HintedRuns::kUnhinted) {
            unhinted.store(true, std::memory_order_relaxed);
            break;
          }
          if (v == HintedRuns::kCreates) {
            created_keys.push_back(u.key);
            ++stored[part];
          }
        }
        if (u.seq < running) rising = false;
        running = std::max(running, u.seq);
        if (u.field) {
          const std::string_view field = *u.field;
          if (u.value) {
            batch.SetPut(at + i, part, repeats, u.key, &field, kFieldBit, *u.value);
          } else {
            batch.SetDelete(at + i, part, repeats, u.key, field);
          }
          continue;
        }
        // Every main-key update of a batch the hints count has a value.
        if (internal) companions.push_back(XXH3_64bits(u.key.data(), u.key.size()));
        batch.SetPut(at + i, part, repeats, u.key, nullptr, kMain, *u.value);
      }
      highest[part] = running;
      part_ascending[part] = rising;
      return rocksdb::Status::OK();
    });
    // A key created twice (also in one part: hintedCounts' set) is left to the count of the
    // whole batch. The parts have ended by now, so their shared flag is read once, into
    // `counted`.
    ApplyCounts counts;
    bool counted = !unhinted.load(std::memory_order_relaxed);
    if (counted) {
      created_.clear();
      for (size_t part = 0; part < parts && counted; ++part) {
        counts.stored += stored[part];
        for (std::string_view k : part_created_[part]) {
          if (!created_.insert(k).second) {
            counted = false;
            break;
          }
        }
      }
    }
    if (!counted) {
      batch.Truncate(at);
      return std::nullopt;
    }
    // Each part's own sequences rise, and each part starts at or above the highest before it.
    for (size_t part = 0; part < parts && ascending; ++part) {
      const size_t lo = updates.size() * part / parts;
      if (!part_ascending[part] || (part > 0 && updates[lo].seq < highest[part - 1])) {
        ascending = false;
      }
    }
    for (size_t part = 0; part < parts; ++part) {
      for (uint64_t h : part_companions_[part]) companions_.NoteHash(h);
    }
    batch.Settle(at, part_repeats_.data(), parts);
    top = *std::max_element(highest.begin(), highest.end());
    return counts;
  }

  // The loop hands over all it has taken from its queue (up to 100,000 updates) as one batch,
  // and the writers get room for three such batches (the engine's write admission).
  size_t BatchUpdates() const override { return kBatchUpdates; }

  base::Status Sync() override {
    pool_->Clear();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    // A store in memory has no log to sync: nothing of it outlives the process.
    if (opts_.InMemory) return base::Ok();
    // Nothing written since the last sync that succeeded: all of it is durable already. The
    // loop syncs every time it falls idle, and a reader that waits for the loop (a SCAN page,
    // RANDOMKEY) makes it fall idle once per call: each such sync wrote an empty record to the
    // log and waited for the disk (a full SCAN of 63,000 keys on a fresh store took 12 s).
    // A write that ends after the count is read counts for the next Sync.
    const uint64_t writes = writes_.load(std::memory_order_acquire);
    if (writes == synced_writes_) return base::Ok();
    rocksdb::WriteBatch b;
    b.PutLogData(Slice());
    rocksdb::WriteOptions wo;
    wo.sync = true;
    rocksdb::Status st = db_->Write(wo, &b);
    if (st.ok()) synced_writes_ = writes;
    return FromRocks(st);
  }

  base::Status SetSequence(uint64_t seq) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    return setSequenceWithBatch(kSeqKey, seq);
  }

  base::Status FinalizeFullSync(uint64_t seq) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    rocksdb::WriteBatch b;
    b.Put(ToSlice(kSeqKey), Number(seq));
    b.DeleteRange(ToSlice(kQueuePrefix), ToSlice(kQueueEnd));
    b.Put(ToSlice(kHeadKey), Number(seq + 1));
    return FromRocks(written(db_->Write(writeOptions(), &b)));
  }

  base::Status Reset(uint64_t seq) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    IndexedBatch batch;
    // Before the write: a main-key read that may see it must not skip range deletes.
    main_ranges_.store(true);
    batch.DeleteRange(kKeyPrefix, kKeyEnd);
    size_cache_.MarkDirty();
    ZV_RETURN_IF_ERROR(setWithMetadata(batch, kCountKey, EncodeU64(0), kNumber));
    ZV_RETURN_IF_ERROR(setWithMetadata(batch, kSeqKey, EncodeU64(seq), kNumber));
    placement_->Written(seq);
    ZV_RETURN_IF_ERROR(setWithMetadata(batch, QueueKey(seq), ResetMarkerKey(), kQueueBit));
    ZV_RETURN_IF_ERROR(trimUpdateQ(batch, 0, seq, seq));
    return FromRocks(written(db_->Write(writeOptions(), batch.GetWriteBatch())));
  }

  base::Status SetNumber(std::string_view name, uint64_t value) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string k(kNumberPrefix);
    k += name;
    return setSequenceWithBatch(k, value);
  }

  base::Result<int64_t> CalcSize() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Snap snap(db_);
    std::string lo(kKeyPrefix), hi(kKeyEnd);
    std::string internal_lo = MainKey(InternalKeyPrefix());
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    int64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Slice v = it->value();
      if (v.size() == 0 || !(v[0] & kMain)) continue;
      if (it->key().starts_with(internal_lo)) continue;
      ++n;
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    ZV_RETURN_IF_ERROR(setSequenceWithBatch(kCountKey, static_cast<uint64_t>(n)));
    return n;
  }

  void ReleaseMemory() override {
    // On disk the memtables' writes are in the log already, and a flush of what a burst left
    // would only write a small level-0 file sooner.
    if (!opts_.InMemory) return;
    Guard g(*this);
    if (!g) return;
    rocksdb::FlushOptions fo;
    fo.wait = false;
    fo.allow_write_stall = true;
    if (rocksdb::Status st = db_->Flush(fo); !st.ok() && opts_.Logger) {
      opts_.Logger->warn("Could not flush the memtables of the store kept in memory: {}",
                         st.ToString());
    }
  }

  base::Status Compact() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string lo(1, '\0'), hi(1, '\xFF');
    Slice los(lo), his(hi);
    rocksdb::CompactRangeOptions co;
    return FromRocks(db_->CompactRange(co, &los, &his));
  }

  // ---- UpdateQueue ----
  base::Result<std::vector<Field>> FetchUpdates(uint64_t from, int64_t max_count,
                                                int64_t max_bytes) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::vector<Field> out;
    if (max_count <= 0 || max_bytes <= 0) return out;
    Snap snap(db_);
    auto head = getSequence(snap.s, kHeadKey, false);
    if (!head.ok()) return head.error();
    auto dbseq = getSequence(snap.s, kSeqKey, false);
    if (!dbseq.ok()) return dbseq.error();
    std::string lo = QueueKey(std::max(from, *head));
    std::string hi = *dbseq == std::numeric_limits<uint64_t>::max() ? std::string(kQueueEnd)
                                                                    : QueueKey(*dbseq + 1);
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    int64_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (static_cast<int64_t>(out.size()) >= max_count || bytes >= max_bytes) break;
      Slice k = it->key();
      if (k.size() != kQueuePrefix.size() + 8) continue;
      uint64_t seq = DecodeU64(std::string_view(k.data() + 2, 8));
      Slice v = it->value();
      if (v.size() == 0) continue;
      uint8_t flags = static_cast<uint8_t>(v[0]);
      std::string_view payload(v.data() + 1, v.size() - 1);
      Field f;
      f.seq = seq;
      if (payload == ResetMarkerKey()) {
        f.key = std::string(ResetMarkerKey());
        bytes += static_cast<int64_t>(f.key.size());
        out.push_back(std::move(f));
        continue;
      }
      bool del = flags & kDeleteBit, field = flags & kFieldBit;
      if (flags & kLengthPrefixed) {
        if (payload.size() < 4) continue;
        size_t kl = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        size_t fl = (static_cast<uint8_t>(payload[2]) << 8) | static_cast<uint8_t>(payload[3]);
        if (payload.size() < 4 + kl + fl) continue;
        f.key = std::string(payload.substr(4, kl));
        if (field) f.field = std::string(payload.substr(4 + kl, fl));
        if (!del) f.value = std::string(payload.substr(4 + kl + fl));
      } else {
        std::string lookup;
        if (field) {
          if (payload.size() < 2) continue;
          size_t kl = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
          if (payload.size() < 2 + kl) continue;
          f.key = std::string(payload.substr(2, kl));
          f.field = std::string(payload.substr(2 + kl));
          lookup = BaseKey(f.key) + *f.field;
        } else {
          f.key = std::string(payload);
          lookup = MainKey(f.key);
        }
        if (!del) {
          std::string cur;
          rocksdb::ReadOptions pr = field ? rocksdb::ReadOptions() : mainReadAt(snap.s);
          pr.snapshot = snap.s;
          rocksdb::Status st = db_->Get(pr, lookup, &cur);
          if (st.ok() && !cur.empty()) {
            f.value = cur.substr(1);
          } else if (!st.ok() && !st.IsNotFound()) {
            return FromRocks(st).error();
          }
        }
      }
      bytes += static_cast<int64_t>(f.ByteSize());
      out.push_back(std::move(f));
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return out;
  }

  base::Result<uint64_t> HeadSequence() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    return getSequence(nullptr, kHeadKey, false);
  }

  uint64_t QDataSize() override {
    Guard g(*this);
    if (!g) return 0;
    return approximateSize(kQueuePrefix, kQueueEnd);
  }

 private:
  // Holds the store open for one call; false once the database is closed. RocksDB gives
  // undefined behaviour on a closed handle, so every call checks first.
  class Guard {
   public:
    explicit Guard(LsmDatabase& d) : l_(d.mu_) { ok_ = d.db_ != nullptr; }
    explicit operator bool() const { return ok_; }

   private:
    std::shared_lock<std::shared_mutex> l_;
    bool ok_;
  };
  struct Snap {
    rocksdb::DB* db;
    const rocksdb::Snapshot* s;
    explicit Snap(rocksdb::DB* d) : db(d), s(d->GetSnapshot()) {}
    ~Snap() { db->ReleaseSnapshot(s); }
  };

  static std::string Number(uint64_t v) {
    std::string s(1, kNumber);
    s += EncodeU64(v);
    return s;
  }

  // The options of a point read of a number. No range delete ever covers the numbers' keys
  // (ranges are deleted only among the keys and in the update queue), so their reads do not
  // look at range deletes: the first read after a range delete in the memtable would otherwise
  // rebuild the memtable's list of them.
  static rocksdb::ReadOptions NumberRead(const rocksdb::Snapshot* snap = nullptr) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap;
    ro.ignore_range_deletions = true;
    return ro;
  }

  // Runs `read` (a read of main keys only, with no snapshot of its own) with options that skip
  // range deletes when none may cover a main key. A Reset that sets main_ranges_ after the first
  // look commits after it: when the read saw that commit, the second look sees the flag (the
  // store publishes a commit's sequence with release, and the read acquires it), and the read
  // is done again over the range deletes.
  template <typename Read>
  rocksdb::Status mainRead(Read&& read) const {
    rocksdb::ReadOptions ro;
    const bool ranges = main_ranges_.load(std::memory_order_acquire);
    ro.ignore_range_deletions = !ranges;
    rocksdb::Status st = read(ro);
    if (!ranges && main_ranges_.load(std::memory_order_acquire)) {
      ro.ignore_range_deletions = false;
      st = read(ro);
    }
    return st;
  }
  auto mainReader() const {
    return [this](auto&& read) { return mainRead(read); };
  }

  // The options of a read of main keys on `snap`, taken before: a Reset not in the snapshot
  // cannot matter, and one in it set main_ranges_ before it committed.
  rocksdb::ReadOptions mainReadAt(const rocksdb::Snapshot* snap) const {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap;
    ro.ignore_range_deletions = !main_ranges_.load(std::memory_order_acquire);
    return ro;
  }

 public:
  // Called once at open, before any read: whether the store may already hold a range delete
  // over main keys. Table files say how many range deletes they hold but not over which keys,
  // so any range delete in them counts; the memtables are empty after an open (what the log
  // held is flushed into table files as it is replayed), and ones that are not count too.
  void RangeDeletesAtOpen() {
    bool any = false;
    rocksdb::TablePropertiesCollection tables;
    if (!db_->GetPropertiesOfAllTables(&tables).ok()) {
      any = true;
    }
    for (const auto& [name, props] : tables) {
      if (props && props->num_range_deletions > 0) any = true;
    }
    uint64_t entries = 0;
    for (const std::string& p : {rocksdb::DB::Properties::kNumEntriesActiveMemTable,
                                 rocksdb::DB::Properties::kNumEntriesImmMemTables}) {
      uint64_t n = 0;
      if (!db_->GetIntProperty(p, &n)) n = 1;
      entries += n;
    }
    main_ranges_.store(any || entries > 0);
  }

  // Called once at open, before any write: a store whose range of companion keys holds nothing
  // (a store in memory, a new one, one whose keys have no companions) starts noting the ones
  // its batches write (CompanionKeys); any other reads each deleted key's companion.
  void CompanionsAtOpen() {
    const std::string lo = MainKey(InternalKeyPrefix());
    const std::string hi = PrefixUpperBound(lo);
    RangeIterator it(db_, lo, hi);
    it->SeekToFirst();
    if (!it->Valid() && it->status().ok()) companions_.Start();
  }

 private:
  // Reads one number: from the snapshot when given, else the live database; absent gives 0.
  // found_ tells whether it was stored (used by the queue's set-up).
  base::Result<uint64_t> getSequence(const rocksdb::Snapshot* snap, std::string_view key,
                                     bool track) {
    rocksdb::ReadOptions ro = NumberRead(snap);
    std::string v;
    rocksdb::Status st = db_->Get(ro, ToSlice(key), &v);
    if (track) found_ = st.ok();
    if (st.IsNotFound()) return uint64_t{0};
    if (!st.ok()) return FromRocks(st).error();
    if (v.size() < 9 || !(v[0] & kNumber)) return ErrInvalidRequest();
    return DecodeU64(std::string_view(v).substr(1));
  }

  base::Result<uint64_t> batchSequence(IndexedBatch& b, std::string_view key) {
    std::string v;
    rocksdb::Status st = b.GetFromBatchAndDB(db_, NumberRead(), ToSlice(key), &v);
    if (st.IsNotFound()) return uint64_t{0};
    if (!st.ok()) return FromRocks(st).error();
    if (v.size() < 9 || !(v[0] & kNumber)) return ErrInvalidRequest();
    return DecodeU64(std::string_view(v).substr(1));
  }

  static base::Status setWithMetadata(IndexedBatch& b, std::string_view key,
                                      std::string_view payload, char meta) {
    b.Put(key, meta, payload);
    return base::Ok();
  }

  base::Status setSequenceWithBatch(std::string_view key, uint64_t n) {
    rocksdb::WriteBatch b;
    b.Put(ToSlice(key), Number(n));
    return FromRocks(written(db_->Write(writeOptions(), &b)));
  }

  uint64_t approximateSize(std::string_view lo, std::string_view hi) {
    rocksdb::Range r(ToSlice(lo), ToSlice(hi));
    uint64_t size = 0;
    rocksdb::SizeApproximationOptions so;
    so.include_files = true;
    so.include_memtables = false;
    if (!db_->GetApproximateSizes(so, db_->DefaultColumnFamily(), &r, 1, &size).ok()) return 0;
    return size;
  }

  // The counts of a batch whose writers' hints answer for every key (and that deletes none),
  // without a lookup per key; nullopt otherwise. The queue marks a key "known absent" only on
  // the updates of the first step that carries it since the store was empty (they follow one
  // another in the batch), and every later main value of it is "known stored" or unhinted: each
  // run of a key's updates that is known absent creates the key once, at its first main value,
  // and a known stored one creates nothing. A key known absent in two runs of one batch breaks
  // that rule: the batch is counted key by key instead.
  //
  // Only main values are counted, so only their keys are read: the field updates between them
  // (all of a stream add's, in the steady state) are passed over unread, their keys' bytes left
  // to the build, which runs on other threads. A main value is in the run of the last one that
  // created its key when every update from there to it has its key; the look back from it
  // stops at the first other key, the update right before it nearly always.
  static std::optional<ApplyCounts> hintedCounts(const std::vector<Field>& updates) {
    ApplyCounts c;
    HintedRuns runs(0);
    absl::flat_hash_set<std::string_view, ViewHash> created_keys;
    const size_t n = updates.size();
    for (size_t i = 0; i < n; ++i) {
      // The batch's first look at the main values' keys (built on other cores).
      if (i + kPrefetchAhead < n && !updates[i + kPrefetchAhead].field) {
        __builtin_prefetch(updates[i + kPrefetchAhead].key.data());
      }
      const Field& u = updates[i];
      if (u.field || (u.value && InternalKey(u.key))) continue;
      switch (runs.Note(updates, i)) {
        case HintedRuns::kUnhinted:
          return std::nullopt;
        case HintedRuns::kCreates:
          if (!created_keys.insert(u.key).second) return std::nullopt;
          ++c.stored;
          break;
        case HintedRuns::kCreatesNothing:
          break;
      }
    }
    return c;
  }
  // The verdicts of hintedCounts on the main values of user keys from place `from` of a batch
  // on, taken in order (the look back from one stops at `from`): whether it creates its key,
  // creates nothing, or cannot be counted from the hints. A main value whose run of updates
  // reaches back past `from` (a build part's start) cannot be told here: only the count of the
  // whole batch can.
  class HintedRuns {
   public:
    enum Verdict { kCreatesNothing, kCreates, kUnhinted };
    explicit HintedRuns(size_t from) : from_(from), created_at_(from) {}
    Verdict Note(const std::vector<Field>& updates, size_t i) {
      const Field& u = updates[i];
      if (!u.value) return kUnhinted;
      if (!u.known_absent) return u.known_stored ? kCreatesNothing : kUnhinted;
      bool created = created_any_;
      for (size_t k = i; created && k > created_at_; --k) created = updates[k - 1].key == u.key;
      created_at_ = i;
      created_any_ = true;
      if (created) return kCreatesNothing;
      // From place 0 (the whole batch) every run starts within the count.
      if (from_ == 0) return kCreates;
      size_t k = i;
      while (k > from_ && updates[k - 1].key == u.key) --k;
      if (k == from_ && updates[from_ - 1].key == u.key) return kUnhinted;
      return kCreates;
    }

   private:
    const size_t from_;
    // The place of the last main value that created its key (its run's), if any.
    size_t created_at_;
    bool created_any_ = false;
  };

  // The committed main values a batch reads: the keys its counts cannot tell from the hints or
  // from the batch before, and those its key deletes look at (each deleted key and its internal
  // companion). They are read together in one multi-get before the batch is built: a key delete
  // read its key and then its companion (nearly always absent, which costs a filter probe in
  // every table file) one point read at a time, and the delete of a key whose count was
  // unknown read it twice. Only the persistence loop writes, and a key the batch before writes
  // is read from that batch, so a value read here is the one a read at the update would see.
  class DiskReads {
   public:
    DiskReads() = default;
    DiskReads(const DiskReads&) = delete;
    DiskReads& operator=(const DiskReads&) = delete;
    // Asks for the stored main key `mk`; returns its place.
    uint32_t Add(std::string mk) {
      auto it = places_.find(std::string_view(mk));
      if (it != places_.end()) return it->second;
      const uint32_t at = static_cast<uint32_t>(keys_.size());
      keys_.push_back(std::move(mk));
      places_.emplace(std::string_view(keys_.back()), at);
      return at;
    }
    bool Empty() const { return keys_.empty(); }
    // Makes room for `n` more keys.
    void Reserve(size_t n) { places_.reserve(places_.size() + n); }
    // Reads the main keys asked for through `read` (LsmDatabase::mainRead).
    template <typename MainRead>
    void Read(rocksdb::DB* db, MainRead&& read) {
      if (keys_.empty()) return;
      std::vector<Slice> slices(keys_.begin(), keys_.end());
      values_ = std::vector<rocksdb::PinnableSlice>(slices.size());
      statuses_.assign(slices.size(), rocksdb::Status());
      read([&](const rocksdb::ReadOptions& ro) {
        for (rocksdb::PinnableSlice& v : values_) v.Reset();
        db->MultiGet(ro, db->DefaultColumnFamily(), slices.size(), slices.data(), values_.data(),
                     statuses_.data(), false);
        return rocksdb::Status::OK();
      });
    }
    const rocksdb::Status& StatusAt(uint32_t at) const { return statuses_[at]; }
    // The read of `mk`, or nullptr when it was not asked for.
    const rocksdb::Status* Find(std::string_view mk, std::string_view* value) const {
      auto it = places_.find(mk);
      if (it == places_.end()) return nullptr;
      const rocksdb::Status& st = statuses_[it->second];
      if (st.ok()) *value = View(values_[it->second]);
      return &st;
    }

   private:
    // A deque keeps each key where it was put: the map refers to them.
    std::deque<std::string> keys_;
    absl::flat_hash_map<std::string_view, uint32_t, ViewHash> places_;
    std::vector<rocksdb::PinnableSlice> values_;
    std::vector<rocksdb::Status> statuses_;
  };

  // Asks `reads` for the committed main values the batch's key deletes look at: the deleted key
  // and its companion, unless the batch has written that main key by then (its own write
  // answers), the batch before wrote it, or the delete's key is known absent (it is the first
  // update of a step that brings the key to a store where it is not stored).
  void planDeleteReads(IndexedBatch& batch, const std::vector<Field>& updates,
                       DiskReads& reads) const {
    // The main keys the deletes look at (each deleted key and its companion), each with whether
    // the batch has written or deleted it before the update the walk is at. Only those are
    // looked up on the walk, in a map as small as the deletes are few: a set of every main key
    // the batch wrote took a tenth of a small batch's Apply, most of it growing the set.
    size_t deletes = 0;
    for (const Field& u : updates) deletes += u.IsKeyDelete() ? 1 : 0;
    if (deletes == 0) return;
    absl::flat_hash_map<std::string_view, bool, ViewHash> touched;
    touched.reserve(2 * deletes);
    reads.Reserve(2 * deletes);
    std::deque<std::string> companions;
    for (const Field& u : updates) {
      if (!u.IsKeyDelete()) continue;
      touched.try_emplace(u.key, false);
      if (InternalKey(u.key)) continue;
      std::string& companion = companions.emplace_back(InternalKeyPrefix());
      companion += u.key;
      if (!touched.try_emplace(companion, false).second) companions.pop_back();
    }
    // Marks a looked-at key as touched; whether it was before.
    auto touch = [&](std::string_view k) {
      auto it = touched.find(k);
      return it != touched.end() && std::exchange(it->second, true);
    };
    std::string companion;
    for (const Field& u : updates) {
      if (u.field) continue;
      if (u.value) {
        touch(u.key);
        continue;
      }
      if (!touch(u.key) && !u.known_absent) {
        std::string mk = MainKey(u.key);
        if (!batch.PreviousStores(mk)) reads.Add(std::move(mk));
      }
      if (InternalKey(u.key)) continue;
      companion.assign(InternalKeyPrefix());
      companion += u.key;
      if (!touch(companion) && companions_.MayBeStored(companion)) {
        std::string mk = MainKey(companion);
        if (!batch.PreviousStores(mk)) reads.Add(std::move(mk));
      }
    }
  }

  // How many keys the batch creates and deletes: a key exists before the batch when its first
  // update says it is stored, does not when it says the key is new to the store, else after one
  // point read (in the batch's one multi-get, DiskReads). A read never walks over deleted rows,
  // and keys the hints cover cost no read at all.
  // REQUIRES: the hints do not count the batch (hintedCounts).
  base::Result<ApplyCounts> entryCounts(IndexedBatch& batch, const std::vector<Field>& updates,
                                        DiskReads& reads) {
    struct KeyState {
      int8_t exists;  // -1 until read
      uint32_t read;  // the key's place in the reads
    };
    // Each counted update's key, by its place in `states` (kNotCounted for fields and internal
    // keys): the second pass needs no lookup.
    constexpr uint32_t kNotCounted = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> place(updates.size(), kNotCounted);
    std::vector<KeyState> states;
    states.reserve(updates.size());
    absl::flat_hash_map<std::string_view, uint32_t, ViewHash> keys;
    keys.reserve(updates.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      // The writers built the updates on other cores: their keys and values are rarely in this
      // one's cache, and this is the batch's first look at them.
      if (i + kPrefetchAhead < updates.size()) PrefetchUpdate(updates[i + kPrefetchAhead]);
      const Field& u = updates[i];
      if (u.field || InternalKey(u.key)) continue;
      auto [it, fresh] = keys.try_emplace(u.key, static_cast<uint32_t>(states.size()));
      place[i] = it->second;
      if (!fresh) continue;
      states.push_back(KeyState{1, 0});
      KeyState& st = states.back();
      if (u.known_absent) {
        st.exists = 0;
      } else if (!u.known_stored) {
        std::string mk = MainKey(u.key);
        if (auto stored = batch.PreviousStores(mk)) {
          st.exists = *stored ? 1 : 0;
        } else {
          st = KeyState{-1, reads.Add(std::move(mk))};
        }
      }
    }
    reads.Read(db_, mainReader());
    ApplyCounts c;
    for (KeyState& st : states) {
      if (st.exists >= 0) continue;
      const rocksdb::Status& r = reads.StatusAt(st.read);
      if (!r.ok() && !r.IsNotFound()) return FromRocks(r).error();
      st.exists = r.ok() ? 1 : 0;
    }
    for (size_t i = 0; i < updates.size(); ++i) {
      if (place[i] == kNotCounted) continue;
      KeyState& st = states[place[i]];
      bool has_value = updates[i].value.has_value();
      if (has_value && !st.exists) ++c.stored;
      if (!has_value && st.exists) ++c.deleted;
      st.exists = has_value ? 1 : 0;
    }
    return c;
  }

  base::Status updateCount(IndexedBatch& b, int created, int deleted) {
    if (created == deleted) return base::Ok();
    auto count = batchSequence(b, kCountKey);
    if (!count.ok()) return count.error();
    int64_t n = static_cast<int64_t>(*count) + created - deleted;
    if (n < 0) {
      if (opts_.Logger) {
        opts_.Logger->error(
            "LSM store entry count would turn negative: {} (count {}, difference {})", n, *count,
            created - deleted);
      }
      n = 0;
    }
    return setWithMetadata(b, kCountKey, EncodeU64(static_cast<uint64_t>(n)), kNumber);
  }

  // Deletes the main key of `key` and, when its value may have fields, its fields. Its value
  // is the batch's own last write of it, else none when `known_absent`, else the batch before's,
  // else the committed one from `reads` (or a point read when the reads did not ask for it).
  base::Status deleteMainKey(IndexedBatch& b, std::string_view key, bool known_absent,
                             const DiskReads& reads) {
    std::string mk = MainKey(key);
    std::string_view v;
    std::string got;
    rocksdb::Status st;
    if (const rocksdb::Status* own = b.OwnWrite(mk, &v)) {
      st = *own;
    } else if (known_absent) {
      st = rocksdb::Status::NotFound();
    } else if (const rocksdb::Status* prev = b.PreviousWrite(mk, &v)) {
      st = *prev;
    } else if (const rocksdb::Status* read = reads.Find(mk, &v)) {
      st = *read;
    } else {
      st = mainRead([&](const rocksdb::ReadOptions& ro) { return db_->Get(ro, mk, &got); });
      v = got;
    }
    if (st.IsNotFound()) return base::Ok();
    if (!st.ok()) return FromRocks(st);
    if (v.empty() || !(v[0] & kMain)) return base::Error("invalid key: " + std::string(key));
    const bool fields = opts_.HasFields(v.substr(1));
    b.Delete(mk);
    if (fields) {
      std::string base = mk + std::string(kSeparator);
      std::string hi = PrefixUpperBound(base);
      // A range delete keeps the batch in the order written. Nothing reads field keys through
      // the batch.
      b.DeleteRange(base, hi);
    }
    return base::Ok();
  }

  base::Status deleteValue(IndexedBatch& b, const Field& u, const DiskReads& reads) {
    base::Status first = deleteMainKey(b, u.key, u.known_absent, reads);
    if (!InternalKey(u.key)) {
      std::string companion(InternalKeyPrefix());
      companion += u.key;
      // A companion never noted is neither stored nor written by this batch or the one
      // before (both noted theirs as they were built).
      base::Status second = deleteMainKey(b, companion, !companions_.MayBeStored(companion), reads);
      if (first.ok()) return second;
    }
    return first;
  }

  static std::string QueueRecord(const Field& u) {
    char flags = kQueueBit;
    if (!u.value) flags |= kDeleteBit;
    if (u.field) flags |= kFieldBit;
    size_t fl = u.field ? u.field->size() : 0;
    std::string r;
    if (u.key.size() > 0xFFFF || fl > 0xFFFF) {
      // Too long for the length-prefixed form: the short form names the key (and field) only,
      // and a reader gets the value stored when it fetches.
      r.push_back(flags);
      if (u.field) {
        r.push_back(static_cast<char>(u.key.size() >> 8));
        r.push_back(static_cast<char>(u.key.size() & 0xFF));
        r += u.key;
        r += *u.field;
      } else {
        r += u.key;
      }
      return r;
    }
    flags |= kLengthPrefixed;
    r.reserve(5 + u.ByteSize());
    r.push_back(flags);
    r.push_back(static_cast<char>(u.key.size() >> 8));
    r.push_back(static_cast<char>(u.key.size() & 0xFF));
    r.push_back(static_cast<char>(fl >> 8));
    r.push_back(static_cast<char>(fl & 0xFF));
    r += u.key;
    if (u.field) r += *u.field;
    if (u.value) r += *u.value;
    return r;
  }

  // Appends the queue records of an Apply and trims below the trim bound. Records that the
  // trim of this very batch would remove are not written at all: the committed state is the
  // same, and a queue nobody reads then costs nothing.
  // `ascending`: the updates' sequences never fall.
  base::Status addUpdateQ(IndexedBatch& b, const std::vector<Field>& updates, uint64_t dbseq,
                          bool ascending, const std::function<void()>* settle) {
    auto head = batchSequence(b, kHeadKey);
    if (!head.ok()) return head.error();
    uint64_t bound = opts_.TrimSequence();
    bool trim = *head < bound;
    uint64_t limit = trim ? std::min(dbseq, bound) : 0;
    // Only the updates from the first one the queue keeps on: with the sequences in order they
    // are the batch's last ones (without a replica, one), found without a pass over the batch's
    // updates, which read a cache line of each.
    auto from = updates.begin();
    if (ascending) {
      const uint64_t keep = std::max(*head, limit);
      from = std::partition_point(updates.begin(), updates.end(),
                                  [&](const Field& u) { return u.seq < keep; });
    }
    for (auto it = from; it != updates.end(); ++it) {
      const Field& u = *it;
      if (u.seq < *head) continue;
      if (trim && u.seq < limit) continue;
      placement_->Written(u.seq);
      b.Put(QueueKey(u.seq), QueueRecord(u));
      b.NoteQueued(u.seq);
    }
    if (trim) return trimUpdateQ(b, *head, bound, dbseq, settle);
    return base::Ok();
  }

  // Drops the records in [from, min(dbseq, to)) and moves the head there. Only records that
  // exist are deleted: with fewer than 100 of them one by one, else in one range delete.
  base::Status trimUpdateQ(IndexedBatch& b, uint64_t from, uint64_t to, uint64_t dbseq,
                           const std::function<void()>* settle = nullptr) {
    uint64_t limit = std::min(dbseq, to);
    if (limit > from) {
      // The walk reads the store itself. A previous batch still being written is not waited
      // for: the walk's iterator sees the store either before or after it, and the records it
      // puts in the range are added from its own list (it deletes none there: its trim ended
      // at the head this one starts from).
      const std::vector<uint64_t>* previous = b.PreviousQueued();
      if (previous == nullptr && settle != nullptr && *settle) (*settle)();
      std::string lo = from == 0 ? std::string(kQueuePrefix) : QueueKey(from);
      std::string hi = QueueKey(limit);
      Slice los(lo), his(hi);
      rocksdb::ReadOptions ro;
      ro.iterate_lower_bound = &los;
      ro.iterate_upper_bound = &his;
      // Range deletes are not looked at: a record one of them covers is deleted again, which
      // leaves the same state (and only the queue's own trims delete queue ranges).
      ro.ignore_range_deletions = true;
      // The memtables alone when they hold every record of the range (QueuePlacement), asked
      // once the view is taken: a flush that began before it is seen.
      ro.read_tier = rocksdb::kMemtableTier;
      std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
      if (!placement_->InMemtables(from)) {
        ro.read_tier = rocksdb::kReadAllTier;
        it.reset(db_->NewIterator(ro));
      }
      std::vector<std::string> keys;
      for (it->SeekToFirst(); it->Valid() && static_cast<int64_t>(keys.size()) < kPointTrimLimit;
           it->Next()) {
        keys.push_back(it->key().ToString());
      }
      if (!it->status().ok()) return FromRocks(it->status());
      if (previous != nullptr && static_cast<int64_t>(keys.size()) < kPointTrimLimit) {
        for (uint64_t s : *previous) {
          if (s >= from && s < limit) keys.push_back(QueueKey(s));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      }
      if (static_cast<int64_t>(keys.size()) < kPointTrimLimit) {
        for (const std::string& k : keys) b.Delete(k);
      } else {
        b.DeleteRange(lo, hi);
      }
    }
    return setWithMetadata(b, kHeadKey, EncodeU64(std::max(limit, from)), kNumber);
  }

  // One walk of ForEachKey over [lo, hi). Returns the resume key (empty at the end of the
  // range); *stopped tells whether the predicate ended the walk.
  base::Result<std::string> forEach(const ForEachPredicate& fn, const std::string& lo,
                                    const std::string& hi, bool* stopped) {
    Snap snap(db_);
    RangeIterator it(db_, lo, hi, ReadAt(snap.s));
    std::string main;  // the stored form of the last main row
    it->SeekToFirst();
    while (it->Valid()) {
      Slice v = it->value();
      if (v.size() == 0 || !(v[0] & kMain)) {
        it->Next();
        continue;
      }
      main.assign(it->key().data(), it->key().size());
      std::string key = UserKey(it->key());
      auto more = fn(key, std::string_view(v.data() + 1, v.size() - 1));
      if (!more.ok()) return more.error();
      NextAfterMain(*it, main);
      if (!*more) {
        *stopped = true;
        for (; it->Valid(); it->Next()) {
          Slice nv = it->value();
          if (nv.size() > 0 && (nv[0] & kMain)) return UserKey(it->key());
        }
        if (!it->status().ok()) return FromRocks(it->status()).error();
        return std::string();
      }
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return std::string();
  }

  base::Result<std::string> nextMainKey(const std::string& lo, const std::string& hi) {
    RangeIterator it(db_, lo, hi);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Slice v = it->value();
      if (v.size() > 0 && (v[0] & kMain)) return UserKey(it->key());
    }
    if (!it->status().ok()) return FromRocks(it->status()).error();
    return std::string();
  }

  // The writes of a store in memory skip the write-ahead log: the log would be a second copy in
  // memory of what the memtable holds, and nothing replays it after the process ends. Closing
  // the store flushes its memtables, so a pause and a resume keep the data. They give no
  // per-batch insert hint: the memtable starts each concurrent insert from where its thread's
  // last one ended, and RocksDB looks a batch's hint up in a hash map on every insert.
  rocksdb::WriteOptions writeOptions() const {
    rocksdb::WriteOptions wo;
    wo.disableWAL = opts_.InMemory;
    return wo;
  }

  // Writes one store batch of an Apply. On disk, the memtable links the nodes of a batch
  // without range deletes all at once (BatchInsertScope): the search for each one's place in a
  // large memtable is a few cache misses in a row, and together they overlap. A large batch is
  // linked on kLinkHelpers threads beside the one inserting it (BatchLinkers): it is still one
  // batch, one record in the log. (A batch with range deletes adds to two memtable lists, and a
  // store in memory inserts concurrently.)
  rocksdb::Status write(rocksdb::WriteBatch* wb, bool ranges) {
    if (opts_.InMemory || ranges) return written(db_->Write(writeOptions(), wb));
    const uint32_t n = wb->Count();
    BatchLinkers* linkers = nullptr;
    if (n >= 2 * BatchLinkers::kChunk) {
      std::call_once(linkers_made_,
                     [&] { linkers_ = std::make_unique<BatchLinkers>(kLinkHelpers); });
      linkers = linkers_.get();
    }
    BatchInsertScope held(n, linkers);
    return written(db_->Write(writeOptions(), wb));
  }

  // Counts a write that has reached the log (whatever its status: a failed one may have left
  // part of itself there), for Sync, and returns its status.
  rocksdb::Status written(rocksdb::Status st) {
    writes_.fetch_add(1, std::memory_order_release);
    return st;
  }

  Options opts_;
  std::shared_ptr<void> env_;  // the in-memory file system, if any (a MemEnvHolder)
  rocksdb::Options store_opts_;
  rocksdb::DB* db_;
  std::shared_mutex mu_;
  std::atomic<bool> closed_{false};
  CachedSize size_cache_;
  bool found_ = false;
  // Writes that reached the log, and how many of them the last successful Sync made durable
  // (none known at open: the first Sync always syncs). Sync runs on the persistence loop alone.
  std::atomic<uint64_t> writes_{0};
  uint64_t synced_writes_ = std::numeric_limits<uint64_t>::max();
  // The threads that write a batch's runs beside the commit thread (a store in memory).
  std::unique_ptr<PartWorkers> runs_;
  // The threads that link a large batch's memtable nodes beside the thread inserting it (a store
  // on disk), made for the first such batch.
  std::once_flag linkers_made_;
  std::unique_ptr<BatchLinkers> linkers_;
  // The threads that build a large batch's parts beside the writer (buildInParts), and the
  // companion keys each part wrote.
  std::unique_ptr<PartWorkers> builders_;
  std::array<std::vector<uint64_t>, kBuildParts> part_companions_;
  // The keys each part of a build created (buildInParts), and all of them.
  std::array<std::vector<std::string_view>, kBuildParts> part_created_;
  absl::flat_hash_set<std::string_view, ViewHash> created_;
  // The recent writes of each part (IndexedBatch::PartRepeats).
  std::array<IndexedBatch::PartRepeats, kBuildParts> part_repeats_;
  // The room of written batches, for the next ones (shared with the prepared batches, which
  // may outlive the store).
  // The loop prepares one batch while the last one is written: two are in use at a time.
  std::shared_ptr<BatchPool> pool_ = std::make_shared<BatchPool>();
  // The batch of the small Applies. A fresh batch per Apply cost the loop an allocation of its
  // arena's first block (256 KiB) and of its lists, and giving them back right after: the
  // allocator's cache overflowed on every few batches and handed the blocks on (about a tenth
  // of the loop's time in the development server, whose batches are small). One is kept while
  // the store is open, idle or not, as long as its room stays within 2 MiB; a second writer at
  // the same time makes its own.
  BatchPool apply_pool_{1, size_t{2} << 20};
  std::shared_ptr<QueuePlacement> placement_;
  CompanionKeys companions_;
  // Whether a range delete may cover main keys. Only Reset writes one (the others cover one
  // key's fields or update-queue records, and an escaped main key never holds the separator a
  // field range starts with), so until a Reset, reads of main keys skip range deletes: a read of
  // an absent key then costs no rebuild of the memtable's range deletes, whose number grows
  // with every collection deleted. Set before Reset's write and never cleared; set at open when
  // the store may hold one already (RangeDeletesAtOpen).
  std::atomic<bool> main_ranges_{true};
};

}  // namespace

std::shared_ptr<void> NewMemoryFileSystem() {
  auto h = std::make_shared<MemEnvHolder>();
  h->memory.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
  h->env =
      rocksdb::NewCompositeEnv(std::make_shared<OnePieceTableFiles>(h->memory->GetFileSystem()));
  return h;
}

uint64_t MemoryFileSystemBytes(const std::shared_ptr<void>& fs, const std::string& path) {
  rocksdb::Env* env = static_cast<MemEnvHolder*>(fs.get())->env.get();
  const std::string dir = path + "/" + std::string(kSubdir);
  std::vector<std::string> names;
  if (!env->GetChildren(dir, &names).ok()) return 0;
  uint64_t total = 0;
  for (const std::string& name : names) {
    uint64_t size = 0;
    if (env->GetFileSize(dir + "/" + name, &size).ok()) total += size;
  }
  return total;
}

std::string EscapeKey(std::string_view key) {
  const size_t zeros = static_cast<size_t>(std::count(key.begin(), key.end(), '\0'));
  std::string out(key.size() + zeros, '\0');
  EscapeInto(out.data(), key, zeros);
  return out;
}

std::string UnescapeKey(std::string_view stored) {
  if (stored.find('\0') == std::string_view::npos) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    out.push_back(stored[i]);
    if (stored[i] == '\0' && i + 1 < stored.size() && stored[i + 1] == '\x01') ++i;
  }
  return out;
}

uint64_t CacheBytesFor(std::string_view size) {
  if (size == "M") return 4194304;
  if (size == "L") return 16777216;
  if (size == "XL") return 67108864;
  if (size == "XXL") return 134217728;
  if (size == "3XL") return 268435456;
  return 0;
}

Compactions CompactionsOf(const std::string& name) {
  auto r = Log().Get(name, false);
  Compactions c;
  if (!r) return c;
  c.Running = r->running.load();
  c.Completed = r->completed.load();
  c.DurationMs = r->durationMs.load();
  c.InputMB = r->inputMB.load();
  c.OutputMB = r->outputMB.load();
  return c;
}

void RestoreCompactions(const std::string& name, const Compactions& c) {
  auto r = Log().Get(name, true);
  r->completed.fetch_add(c.Completed);
  r->durationMs.fetch_add(c.DurationMs);
  r->inputMB.fetch_add(c.InputMB);
  r->outputMB.fetch_add(c.OutputMB);
}

void ResetCompactions(const std::string& name) {
  std::lock_guard<std::mutex> l(Log().mu);
  Log().byName.erase(name);
}

int RunningCompactions() { return Log().running.load(); }

bool HasDatabase(const std::string& dir) {
  std::string current = dir + "/" + std::string(kSubdir) + "/CURRENT";
  return rocksdb::Env::Default()->FileExists(current).ok();
}

base::Result<std::unique_ptr<Database>> NewDatabaseWith(Options opts) {
  auto row = RowFor(opts.ResourceSize);
  if (!row.ok()) return row.error();
  std::string preset = row->preset;
  if (opts.Compression == "off") {
    preset = "none";
  } else if (opts.Compression == "fast") {
    preset = "balanced";
  } else if (opts.Compression == "good") {
    preset = "good";
  } else if (!opts.Compression.empty()) {
    return base::Error("invalid compression: " + opts.Compression);
  } else if (opts.InMemory) {
    // A store kept in memory is the process's second copy of every key, paid for in RAM: its
    // table blocks are compressed whatever the size (the sizes' defaults weigh disk speed).
    preset = kInMemoryPreset;
  }
  if (!opts.HasFields) opts.HasFields = AlwaysSeekFields;
  if (!opts.TrimSequence) opts.TrimSequence = NeverTrimUpdateQ;

  rocksdb::Options so;
  so.create_if_missing = true;
  so.info_log = std::make_shared<LoggerAdaptor>(opts.Logger);
  // A store kept in memory caps its memtables at kInMemoryMemtable: every write of the
  // persistence loop is a skip-list insert into the memtable, and one that fits in the
  // processor's cache costs about half of one spread over 64 MiB; its flushes write to memory.
  // Its flushes write twice the size's memtable, up to kInMemoryFlushedMemtable, at a time
  // (flushBytes): the larger sizes flush four 4 MiB memtables where they flushed two of 8 MiB.
  // Over 100,000 keys at -P 16 that cut the memtable inserts' CPU per update (the commit thread
  // and its run writers together) by 13-20% (INCR 0.29 -> 0.21-0.25 us, SET 0.27 -> 0.23-0.25,
  // HSET 0.33 -> 0.27-0.29, MSET of 10 keys 2.8-3.1 -> 2.4-2.5; 3 pairs each), the flushes'
  // CPU unchanged: they merge as many bytes at a time as before. Flushes of sixteen memtables
  // at 3XL (a cap of 32 MiB) cut RocksDB's CPU per XADD from 1.5 to 0.5-0.8 us and per MSET
  // from 1.1-1.25 to 0.7 on a fresh store, but once it held three rounds of a million each of
  // SET, INCR, LPUSH, HSET, SADD, ZADD and XADD, MSET ran at 578-625k/s instead of 767-817k
  // (2 pairs): not kept. What a burst leaves in the memtables is flushed once the writer has
  // stayed idle (ReleaseMemory).
  //
  // A store on disk caps its memtables at kDiskMemtable, and its flushes write the size's
  // memtable bytes at a time (several memtables merged into one level-0 file, as large as
  // before): on disk one commit thread does every memtable insert, and every write waits for
  // it. Over 100,000 keys at -P 16 (3XL, three pairs) its CPU per command fell from 4.65-5.10 to
  // 3.50-3.75 us for MSET of 10 keys and from 1.75-1.84 to 1.18-1.49 for XADD; the flushes,
  // which merge eight memtables instead of walking one, took 0.4-0.6 us more per command,
  // outside that thread.
  const uint64_t memtable = opts.InMemory ? std::min<uint64_t>(row->memtable, kInMemoryMemtable)
                                          : std::min<uint64_t>(row->memtable, kDiskMemtable);
  const uint64_t flushBytes = 2 * std::min<uint64_t>(row->memtable, kInMemoryFlushedMemtable);
  const int perFlush = static_cast<int>(std::max<uint64_t>(2, flushBytes / memtable));
  so.write_buffer_size = memtable;
  // No bloom filter over the memtable's keys. Its update is a cache miss in every put of the
  // commit thread, the one thread every write waits for (on disk, 18-20% of the commit thread's
  // samples on XADD, 11% on SET, once the memtable's own inserts had got cheaper); what it
  // saves is a memtable search for reads of keys the memtable does not hold (a first write of a
  // key that is not resident loads it), which the table files' own bloom filters still answer
  // after that search. On disk, without it: commit-thread CPU per XADD 0.75 and 0.81 of with
  // it, per SET 0.82; and HSET over keys that are all loaded from disk after a restart cost the
  // server 0.80 of the CPU per command. A store in memory never had one: it starts empty, and
  // the disk key filter answers those reads.
  so.memtable_prefix_bloom_size_ratio = 0;
  so.memtable_whole_key_filtering = false;
  // One writer: the memtable inserts need no atomic steps.
  so.allow_concurrent_memtable_write = false;
  if (opts.InMemory) {
    // A store in memory writes a batch's runs of keys side by side (PartWorkers).
    so.allow_concurrent_memtable_write = true;
    so.unordered_write = true;
  }
  // Each batch reaches the memtable sorted, but its keys are spread over the whole key space, a
  // few stored keys apart. The memtable is the store's own skip list (sorted_memtable.h): each
  // insert climbs from the last one's position only as far as the new key needs, and compares
  // keys inline. On disk one thread writes it; a store in memory writes a batch's runs side by
  // side, each run from its own position (writeOptions).
  so.memtable_factory = NewSortedInsertMemTableFactory(!so.allow_concurrent_memtable_write);
  so.max_write_buffer_number = std::max(2, row->stopWrites);
  // A store in memory flushes several full memtables at a time (two, or four of the larger
  // sizes' 4 MiB ones), merged into one level-0 file: a key written in more than one is written
  // to the file once (a key written again: its last value; a message stored in one and deleted
  // in the next: the delete alone, its body in no blob file), and is compacted once. Over
  // 100,000 keys, MSET -P 16 took the compaction thread 0.61 us per command with two merged
  // instead of 1.67 with one (median of 3 pairs), the flushes as long as before. It holds as
  // many memtables more before flushing, so that as many fill while the others are flushed and
  // writes do not wait for a longer flush; in bytes, as many as with two of 8 MiB.
  if (opts.InMemory) {
    so.min_write_buffer_number_to_merge = perFlush;
    so.max_write_buffer_number = std::max(3 * perFlush, row->stopWrites * perFlush / 2);
  } else if (row->memtable > memtable) {
    // On disk: the size's memtable in parts of kDiskMemtable, flushed together; as many parts
    // more may fill while they are flushed (in bytes, half what the size's memtables may hold).
    const int parts = static_cast<int>(row->memtable / memtable);
    so.min_write_buffer_number_to_merge = parts;
    so.max_write_buffer_number = std::max(2 * parts, row->stopWrites * parts / 2);
  }
  // A store in memory compacts its level 0 into level 1 only once 64 files are there, the
  // disk stores at 8. Level 1 spans every kind of key, so each of these compactions rewrites
  // most of level 1: with the in-memory store's small flushes (two 2 MiB memtables, about 650
  // KiB once compressed) a trigger of 4 rewrote it every few megabytes flushed, and the
  // compaction work per write grew with the stored data (its write amplification rose from 6 to
  // 21 over the first half million stored messages). 32 files made that 8 times rarer; 64 halve
  // it again: over 2,000,000 stored messages (the development server's capacity run, four runs
  // side by side) the compactions wrote 14% fewer bytes for the same 2.3 GB written (1.56 GB
  // instead of 1.82), their merge CPU 12% less, and RocksDB's threads took 12.0 instead of 13.4
  // us per publish (mean of the 20 windows), the loop's own CPU unchanged. The reads that reach
  // the table files (loads of keys that are not resident, the loop's reads of new keys) check
  // each level-0 file's bloom filter first; 128 files saved nothing more. The memtables stay at
  // the size's 2 MiB: larger ones would hold more memory before the first flush, which a small
  // store (100,000 messages) pays per message.
  //
  // A store on disk has the same trouble: every batch writes the database sequence and an
  // update-queue record besides its keys, so each level-0 file spans from its lowest key to the
  // queue's range, and its compaction rewrites every level-1 file in between, whatever those
  // hold. A load that writes the same keys again flushes small files (MSET of 10 keys over
  // 100,000 keys: about 1.3 MB per flush of 64 MiB of memtables), and with level 1 left at the
  // default 256 MiB, every four of them rewrote all the other data of the store: after a round
  // of the other commands' loads (85 MB of lists, sets, hashes and streams, all in level 1)
  // each compaction read 8 million rows. With level 1 capped at kLevel1Bytes, in files of
  // the memtable's size (so that a compaction below level 1 takes one file and the few it
  // overlaps), the data that is not written again moves below level 1 and stays there; and
  // level 0 is compacted at 8 files, not 4. Over 3,600,000 MSETs at -P 16 after such a round
  // (6 pairs), the compaction threads took 0.51-0.69 us per MSET instead of 4.81-4.94, the
  // server 16.1-17.8 us instead of 20.5-21.5. (The cap alone: 1.67 us; with 16 files: 0.43,
  // for twice as many files for every read of the table files to look at.) XADD, whose entries
  // are new rows that stay, compacts less too: 1.36-2.10 us per XADD instead of 2.72-3.85, the
  // server 11.1-11.9 us instead of 12.4-13.4 (3 pairs).
  so.level0_file_num_compaction_trigger = opts.InMemory ? kInMemoryLevel0Files : kDiskLevel0Files;
  // Level 1 of a store in memory holds kLevel1Bytes, about what its level-0 files
  // bring at a time once compressed, and spills into the levels below from there. With the
  // default (256 MiB) every level-0 compaction rewrote all of level 1, which grew with the
  // stored data until it reached that size: the development server's compaction CPU per
  // publish rose from 9 to about 95 us over its first 2,000,000 stored messages. Capped, each
  // compaction below level 1 merges one file into the ten or so it overlaps, and the cost per
  // write levels off (about 35 us at 2,000,000); a smaller store never reaches the cap. A store
  // on disk has the same cap (above).
  //
  // RocksDB also compacts level 0 once its files hold more bytes than this cap, whatever their
  // count: the cap bounds level 0 too. Under kvserver's write loads (MSET, XADD and the
  // collections over 100,000 keys) a store in memory reaches it at 10-33 level-0 files, before
  // the 64 above, and those compactions are most of RocksDB's CPU once the store holds some
  // data. A larger cap trades memory for that CPU: at 128 MiB, after three rounds of a million
  // of each such load, RocksDB had taken 40% less CPU (29% after six), but RSS per key was 5%
  // higher (3,000,000 SETs over 1,000,000 keys), the development server's capacity run kept
  // 9.5% more per stored message for 3% less CPU per publish, and kvserver's XADD and MSET over
  // 100,000 keys ran no faster (the compactions the other loads no longer paid for fell into
  // theirs). Left at the cap that keeps the memory.
  so.max_bytes_for_level_base = kLevel1Bytes;
  if (opts.InMemory) {
    // Every key a flush or merge of a store in memory writes goes out in order already; checking
    // it again costs a key comparison per key in every flush and merge (6% of RocksDB's CPU under
    // stream adds). Stores on disk keep the check: their files outlive the process.
    so.check_flush_compaction_key_order = false;
  }
  so.level0_slowdown_writes_trigger = 500;
  so.level0_stop_writes_trigger = 1000;
  so.max_bytes_for_level_multiplier = 10;
  so.target_file_size_base = memtable;
  so.max_background_jobs = row->compactions + 1;
  // A store flushes two sets of memtables side by side. In memory it holds one set more for
  // it: once the persistence loop had shed its sort, the one flush thread (three quarters of
  // the wall time under XADD) held the commits back whenever the memtables filled faster than
  // it merged them. XADD over 100,000 keys at -P 16 went from 389-592k to 432-600k requests/s
  // (4 pairs on a shared machine, each faster, median +8%), for at most one more set of the
  // size's memtables (4 MiB at size S). On disk the one flush thread was at 94% of a core under
  // the same XADD load (its compaction thread at 91%), and the larger sizes' memtables hold
  // several sets already: 1.27-1.39M instead of 0.94-1.19M requests/s (4 pairs, each faster,
  // median +13%); MSET, whose limit is the loop, ran as before (0.94-1.02 of it).
  so.max_background_flushes = 2;
  so.max_background_compactions = row->compactions;
  so.max_subcompactions = 1;
  so.table_cache_numshardbits = row->fileShards > 1 ? 2 : 1;
  so.bytes_per_sync = 0;
  so.wal_bytes_per_sync = 0;
  so.avoid_flush_during_shutdown = false;
  so.num_levels = 7;
  so.compression_per_level = LevelsFor(preset);
  // Values of 1 KiB and more go to blob files on disk, so that compactions move less data. A
  // store in memory keeps its values in its tables: a blob file holds every value written to it
  // until a compaction rewrites the tables that point into it, and the tables of a store in
  // memory, small and compacted seldom, rarely get there: 2 KB values written 20 times over
  // 100,000 keys held 2.8 GB of blob files for 200 MB of live data.
  so.enable_blob_files = !opts.InMemory;
  so.min_blob_size = 1024;
  so.enable_blob_garbage_collection = true;
  so.blob_garbage_collection_age_cutoff = 0.25;
  so.blob_garbage_collection_force_threshold = 0.2;
  so.listeners.push_back(std::make_shared<CompactionListener>(opts.Name()));
  auto placement = std::make_shared<QueuePlacement>();
  so.listeners.push_back(std::make_shared<FlushWatch>(placement));
  rocksdb::BlockBasedTableOptions to;
  to.block_size = opts.InMemory && preset == kInMemoryPreset
                      ? std::max<size_t>(row->dataBlock, kInMemoryDataBlock)
                      : row->dataBlock;
  to.metadata_block_size = row->indexBlock;
  to.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  to.format_version = 5;
  // A store in memory reads its table files from memory: a block cache would be a third copy
  // of the blocks it reads, and the few reads it serves (key loads, and the bloom filters'
  // false positives of first writes) need none.
  uint64_t cache = opts.InMemory ? 0 : CacheBytesFor(opts.ResourceSize);
  if (cache > 0) {
    to.block_cache = rocksdb::NewLRUCache(cache);
  } else {
    to.no_block_cache = true;
  }
  so.table_factory.reset(rocksdb::NewBlockBasedTableFactory(to));

  std::shared_ptr<void> env;
  if (opts.InMemory) {
    env = opts.MemoryFileSystem ? opts.MemoryFileSystem : NewMemoryFileSystem();
    so.env = static_cast<MemEnvHolder*>(env.get())->env.get();
  }
  std::string path = (opts.Path.empty() ? std::string() : opts.Path) + "/" + std::string(kSubdir);
  // Made first, a new store's directory is not reported missing (as an error line) when the
  // store opens: on disk as in the in-memory file system, which starts empty.
  if (auto made = so.env->CreateDirIfMissing(path); !made.ok()) return base::Error(made.ToString());
  // A store on disk closed cleanly opens only with its files as the close left them, and its
  // logs hold no torn tail then: any damage in them refuses the open instead of dropping what
  // follows it. The store is not opened otherwise, so that it deletes nothing.
  bool closedCleanly = false;
  if (!opts.InMemory) {
    auto clean = CheckCleanClose(path);
    if (!clean.ok()) return clean.error();
    closedCleanly = *clean;
  }
  const rocksdb::WALRecoveryMode recovery = so.wal_recovery_mode;
  if (closedCleanly) so.wal_recovery_mode = rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  rocksdb::DB* db = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(so, path, &db);
  if (!st.ok() && closedCleanly && st.IsCorruption()) {
    return base::Error(st.ToString())
        .Wrap("the LSM store in " + path + " was closed cleanly, but its files are damaged");
  }
  if (!st.ok()) return base::Error(st.ToString());
  so.wal_recovery_mode = recovery;
  auto out =
      std::make_unique<LsmDatabase>(std::move(opts), std::move(env), so, db, std::move(placement));
  // The open has replayed the logs and let go of the files it no longer needs: the record no
  // longer describes the store. A failure closes the store again, which records it anew.
  if (closedCleanly) {
    if (auto removed = RemoveCleanClose(path); !removed.ok()) {
      (void)out->Close();
      return removed.error();
    }
  }
  out->RangeDeletesAtOpen();
  out->CompanionsAtOpen();
  if (out->GetOptions().VerifyData) {
    if (auto v = out->Verify(); !v.ok()) {
      (void)out->Close();
      return v.error();
    }
  }
  if (auto q = out->InitUpdateQ(); !q.ok()) {
    (void)out->Close();
    return q.error();
  }
  return std::unique_ptr<Database>(std::move(out));
}

}  // namespace kv::disk::lsm

// RocksDB checksums every record of its write-ahead log and manifest with CRC-32C through
// rocksdb::crc32c::Extend (the crc of some bytes and more bytes -> the crc of both). The packaged
// library is built for any x86-64 processor and so never uses the processor's crc32 instruction:
// it computes the checksum through tables, 4.1 us for a 5 KB record (0.3 us to hash the same
// bytes with XXH3), and on disk the commit thread that every write waits for checksums every
// batch it logs. The programs link the library's archive with every call to Extend sent here
// instead (the linker's --wrap, set in CMakeLists.txt): the same function of the same bytes,
// fileutil's, with the instruction where the processor has it. Table blocks carry XXH3
// checksums and do not come here.
extern "C" uint32_t __wrap__ZN7rocksdb6crc32c6ExtendEjPKcm(uint32_t crc, const char* data,
                                                           size_t n) {
  return kv::shared::fileutil::Crc32cExtend(crc, data, n);
}
