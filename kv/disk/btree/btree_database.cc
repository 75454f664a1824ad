#include "kv/disk/btree/btree_database.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <lmdb.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "kv/disk/btree/clean_close.h"
#include "kv/disk/btree/fault_guard.h"
#include "kv/disk/lsm/sorted_writes.h"

namespace kv::disk::btree {

namespace {

constexpr size_t kKeyRaw = 448;    // longest key kept whole in a stored key
constexpr size_t kCKeyRaw = 168;   // longest key kept whole inside a field's stored key
constexpr size_t kFieldRaw = 268;  // longest field name kept whole
constexpr size_t kDigest = SHA256_DIGEST_LENGTH;
constexpr uint64_t kMinTrim = 10000;
constexpr size_t kBatchUpdates = 400000;  // the most updates the loop hands one commit
constexpr size_t kLargeCommit = 4096;     // see Commit
// The file is mapped (for reading) and the map grows with the store (see ensureRoom): up to
// this size, with room kept free after the pages in use of a quarter of them, and at least this
// much.
constexpr size_t kMaxMapSize = size_t{1} << 38;
constexpr size_t kMinMapRoom = size_t{64} << 20;
constexpr size_t kMapStep = size_t{1} << 20;          // map sizes are whole steps
constexpr std::chrono::milliseconds kGrowWait{10};    // see growMap
constexpr std::chrono::milliseconds kSyncSpacing{2};  // see Sync
constexpr std::string_view kDataSizeName = "::DS";
// The most a batch's buffer is made ready for before it fills (see Prepare).
constexpr size_t kMaxGuessedBytes = size_t{64} << 20;
// A sortable batch of at least this many ops may be sorted by its Commit (see Prepare).
constexpr size_t kLeftSortOps = 4096;

constexpr char kFlagDelete = 1;
constexpr char kFlagMain = 2;
constexpr char kFlagField = 4;

// Whether the last write transaction of this thread failed for want of room in the map.
thread_local bool tl_map_full = false;

base::Error LmdbError(int rc, std::string_view what) {
  if (rc == MDB_MAP_FULL) tl_map_full = true;
  return base::Error(std::string(what) + ": " + mdb_strerror(rc));
}

constexpr size_t RoundUpToStep(size_t n) { return (n + kMapStep - 1) / kMapStep * kMapStep; }

// The size of Part(s, raw), without making it.
constexpr size_t PartSize(size_t size, size_t raw) { return size <= raw ? size : raw + kDigest; }

std::string Part(std::string_view s, size_t raw) {
  if (s.size() <= raw) return std::string(s);
  std::string out(s.substr(0, raw));
  unsigned char d[kDigest];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  out.append(reinterpret_cast<const char*>(d), kDigest);
  return out;
}

void PutU16(std::string& s, size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
void PutU32(std::string& s, size_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

std::string EKey(std::string_view key) { return "E" + Part(key, kKeyRaw); }
std::string CPrefix(std::string_view key) {
  std::string kp = Part(key, kCKeyRaw);
  std::string s = "C";
  PutU16(s, kp.size());
  s += kp;
  return s;
}
std::string CKey(std::string_view key, std::string_view field) {
  return CPrefix(key) + Part(field, kFieldRaw);
}
std::string MKey(std::string_view name) { return "M" + Part(name, kKeyRaw); }
std::string QKey(uint64_t seq) { return "Q" + EncodeU64(seq); }
const std::string kSeqE = "SE";
const std::string kSeqM = "SM";
const std::string kSeqQ = "SQ";

// Splits a stored (part, value) into (text, value).
bool SplitFullText(std::string_view part, size_t raw, std::string_view stored,
                   std::string_view* text, std::string_view* value) {
  if (part.size() <= raw) {
    *text = part;
    *value = stored;
    return true;
  }
  if (stored.size() < 4) return false;
  uint32_t n = GetU32(stored);
  if (stored.size() < 4 + n) return false;
  *text = stored.substr(4, n);
  *value = stored.substr(4 + n);
  return true;
}

std::string_view V(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}
MDB_val M(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() { Abort(); }
  base::Status Begin(MDB_env* env, bool write) {
    int rc = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t_);
    if (rc != 0) {
      t_ = nullptr;
      return LmdbError(rc, "failed to begin a B+tree transaction");
    }
    return base::Ok();
  }
  base::Status Commit() {
    int rc = mdb_txn_commit(t_);
    t_ = nullptr;
    if (rc != 0) return LmdbError(rc, "failed to commit a B+tree transaction");
    return base::Ok();
  }
  void Abort() {
    if (t_) mdb_txn_abort(t_);
    t_ = nullptr;
  }
  MDB_txn* get() const { return t_; }

 private:
  MDB_txn* t_ = nullptr;
};

class Cursor {
 public:
  Cursor(MDB_txn* t, MDB_dbi dbi) { rc_ = mdb_cursor_open(t, dbi, &c_); }
  ~Cursor() {
    if (rc_ == 0) mdb_cursor_close(c_);
  }
  // Positions at the first key >= k; false when there is none.
  bool Seek(std::string_view k) {
    key_ = M(k);
    return Op(MDB_SET_RANGE);
  }
  bool Next() { return Op(MDB_NEXT); }
  bool Prev() { return Op(MDB_PREV); }
  bool Last() { return Op(MDB_LAST); }
  bool Op(MDB_cursor_op op) {
    if (rc_ != 0) return false;
    int rc = mdb_cursor_get(c_, &key_, &val_, op);
    valid_ = rc == 0;
    if (rc != 0 && rc != MDB_NOTFOUND) err_ = rc;
    return valid_;
  }
  int Del() { return mdb_cursor_del(c_, 0); }
  // Positions at k itself; false when it is not stored.
  bool SetKey(std::string_view k) {
    key_ = M(k);
    return Op(MDB_SET_KEY);
  }
  // Writes k (at the cursor's place when `current`: the cursor is on k).
  int Put(std::string_view k, std::string_view v, bool current) {
    MDB_val key = M(k), val = M(v);
    return mdb_cursor_put(c_, &key, &val, current ? MDB_CURRENT : 0);
  }
  // Writes k unless it is stored: MDB_KEYEXIST then, with the cursor on k and its stored value
  // in value(), for a Put at the cursor's place to replace. One search either way.
  int PutNew(std::string_view k, std::string_view v) {
    key_ = M(k);
    val_ = M(v);
    int rc = mdb_cursor_put(c_, &key_, &val_, MDB_NOOVERWRITE);
    valid_ = rc == 0 || rc == MDB_KEYEXIST;
    return rc;
  }
  bool valid() const { return valid_; }
  std::string_view key() const { return V(key_); }
  std::string_view value() const { return V(val_); }
  base::Status status() const {
    if (rc_ != 0) return LmdbError(rc_, "failed to open a B+tree cursor");
    if (err_ != 0) return LmdbError(err_, "failed to read the B+tree");
    return base::Ok();
  }

 private:
  MDB_cursor* c_ = nullptr;
  int rc_ = 0;
  int err_ = 0;
  bool valid_ = false;
  MDB_val key_{0, nullptr}, val_{0, nullptr};
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Appends Part(s, raw) to out.
void AppendPart(std::string& out, std::string_view s, size_t raw) {
  if (s.size() <= raw) {
    out.append(s);
  } else {
    out += Part(s, raw);
  }
}

// A batch made ready for one write transaction: every update's stored key and value (the value
// with the full text of a long name in front), the names to check the stored entries against,
// and the update-queue records, all in one buffer.
struct BtreePrepared final : PreparedBatch {
  enum Kind : uint8_t { kPutMain, kPutField, kDelField, kDelKey };
  struct Op {
    size_t key = 0, value = 0, name = 0;  // offsets in bytes
    uint32_t key_len = 0, part = 0;       // the part of the name starts at key + part
    size_t value_len = 0, plain_len = 0;  // stored value, and the value alone
    size_t name_len = 0;
    Kind kind = kPutMain;
    bool counted = false;                             // a key that counts (not internal)
    bool known_absent = false, known_stored = false;  // the update's hints
    bool name_in_key = false;  // the stored key ends in the whole name (at key + part)
  };
  struct QueueRecord {
    uint64_t seq;
    size_t at, len;
  };

  std::string_view view(size_t at, size_t len) const { return {bytes.data() + at, len}; }
  std::string_view key(const Op& op) const { return view(op.key, op.key_len); }
  std::string_view value(const Op& op) const { return view(op.value, op.value_len); }
  std::string_view name(const Op& op) const { return view(op.name, op.name_len); }
  std::string_view record(const QueueRecord& r) const { return view(r.at, r.len); }

  void add(const Field& u, bool counted) {
    Op op;
    op.counted = counted;
    op.known_absent = u.known_absent;
    op.known_stored = u.known_stored;
    if (!u.value && !u.field) {
      op.kind = kDelKey;
      any_key_delete = true;
    } else {
      op.kind = u.field ? (u.value ? kPutField : kDelField) : kPutMain;
      op.key = bytes.size();
      size_t raw;
      std::string_view name;
      if (u.field) {
        // The key's part (Part(u.key, kCKeyRaw)) and its length, written straight in.
        bytes.push_back('C');
        PutU16(bytes, PartSize(u.key.size(), kCKeyRaw));
        AppendPart(bytes, u.key, kCKeyRaw);
        op.part = static_cast<uint32_t>(bytes.size() - op.key);
        AppendPart(bytes, *u.field, kFieldRaw);
        raw = kFieldRaw;
        name = *u.field;
      } else {
        bytes.push_back('E');
        op.part = 1;
        AppendPart(bytes, u.key, kKeyRaw);
        raw = kKeyRaw;
        name = u.key;
      }
      op.key_len = static_cast<uint32_t>(bytes.size() - op.key);
      op.name_in_key = op.key_len - op.part <= raw;
      op.value = bytes.size();  // right after the key, also when there is none (sort)
      if (u.value) {
        if (op.key_len - op.part > raw) {
          PutU32(bytes, name.size());
          bytes += name;
        }
        bytes += *u.value;
        op.value_len = bytes.size() - op.value;
        op.plain_len = u.value->size();
      }
    }
    // The name is the end of the queue record (after its flags, and a field's key).
    QueueRecord r{u.seq, bytes.size(), 0};
    if (u.field) {
      bytes.push_back(static_cast<char>(kFlagField | (u.value ? 0 : kFlagDelete)));
      PutU16(bytes, u.key.size());
      bytes += u.key;
      op.name = bytes.size();
      bytes += *u.field;
    } else {
      bytes.push_back(static_cast<char>(kFlagMain | (u.value ? 0 : kFlagDelete)));
      op.name = bytes.size();
      bytes += u.key;
    }
    op.name_len = u.field ? u.field->size() : u.key.size();
    r.len = bytes.size() - r.at;
    ops.push_back(op);
    queue.push_back(r);
  }
  // The first `n` (at most 3) bytes of a stored key, zero-padded, then how many of them it has:
  // ordered as the keys' starts are.
  static uint32_t LeadOf(std::string_view k, size_t n) {
    uint32_t lead = 0;
    for (size_t j = 0; j < n; ++j) {
      lead = (lead << 8) | (j < k.size() ? static_cast<uint8_t>(k[j]) : 0);
    }
    return (lead << 2) | static_cast<uint32_t>(std::min(k.size(), n));
  }

  // The bits of an op's entry in sort(): its place in `ops` below them.
  static constexpr uint32_t kEntrySameAsNext = 1u << 31;
  static constexpr uint32_t kEntryAbsent = 1u << 30;
  static constexpr uint32_t kEntryStored = 1u << 29;
  static constexpr uint32_t kEntryIndex = kEntryStored - 1;

  // Whether sort() puts the ops in key order: unless the batch deletes a key (a key delete
  // removes the key's fields wherever they sort, so such a batch keeps the order written), and
  // unless its places do not fit an entry of sort().
  bool sortable() const { return !any_key_delete && ops.size() >= 2 && ops.size() <= kEntryIndex; }

  // The buffers of sort(), kept by the store from one batch to the next.
  struct SortScratch {
    lsm::RadixSortBuffers radix;
    std::vector<lsm::SortedWrite> rows;
    std::vector<uint32_t> order, leads;
    std::vector<std::vector<uint32_t>> runs;
    absl::flat_hash_map<uint32_t, uint32_t> run_of;
  };

  // Orders the ops by stored key (ops of one key keep their order) when sortable(). Of several
  // ops of one stored key, only the last is kept: it leaves the same state and the same counts.
  // The kept ops, with their stored keys, values and names, are copied in that order into
  // `sorted` and `sorted_bytes`, so the commit reads both front to back. A sortable batch only
  // puts main values (a main op without a value is a key delete), so each main key that counts
  // is stored after the batch, and created by it unless it was stored before: its first op's
  // hints tell, or else it is listed in `unsettled` (by its place in `sorted`) for the caller.
  void sort(SortScratch& scratch) {
    if (!sortable()) return;
    // The ops fall in runs by their keys' first three bytes: a field's key starts with its kind
    // and the length of its key's part, which differ within a batch where the bytes after them
    // (often an internal key's long prefix) do not, so a sort of whole keys finds them all alike
    // in its leading bytes. Each run, in the order of those bytes, is sorted on the rest of its
    // keys (its ops in the order written, so one key's ops keep theirs). A small batch is one
    // run.
    const size_t lead_bytes = ops.size() < lsm::kRadixSortFrom ? 0 : 3;
    absl::flat_hash_map<uint32_t, uint32_t>& run_of = scratch.run_of;
    std::vector<uint32_t>& leads = scratch.leads;
    std::vector<std::vector<uint32_t>>& runs = scratch.runs;
    run_of.clear();
    leads.clear();
    // An op's entry in a run (and then in `order`) is its place in `ops` with its hints and,
    // once sorted, whether the next op in order has the same stored key: the walk in key order
    // below reads only the ops it keeps (a batch over 100,000 keys holds each of them about four
    // times under MSET), and the hints of each key's first op come with its entry.
    // Consecutive ops mostly share their lead (one kind of key, or two in turn).
    uint32_t last_lead[2] = {~0u, ~0u}, last_run[2] = {0, 0};
    for (uint32_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const uint32_t lead = LeadOf(key(op), lead_bytes);
      uint32_t at;
      if (lead == last_lead[0]) {
        at = last_run[0];
      } else if (lead == last_lead[1]) {
        at = last_run[1];
        std::swap(last_lead[0], last_lead[1]);
        std::swap(last_run[0], last_run[1]);
      } else {
        auto [it, fresh] = run_of.try_emplace(lead, static_cast<uint32_t>(leads.size()));
        if (fresh) {
          leads.push_back(lead);
          if (runs.size() < leads.size()) runs.emplace_back();
          runs[it->second].clear();
        }
        at = it->second;
        last_lead[1] = last_lead[0];
        last_run[1] = last_run[0];
        last_lead[0] = lead;
        last_run[0] = at;
      }
      runs[at].push_back(i | (op.known_absent ? kEntryAbsent : 0) |
                         (op.known_stored ? kEntryStored : 0));
    }
    std::sort(leads.begin(), leads.end());
    std::vector<uint32_t>& order = scratch.order;
    order.clear();
    order.reserve(ops.size());
    std::vector<lsm::SortedWrite>& rows = scratch.rows;
    for (uint32_t lead : leads) {
      const std::vector<uint32_t>& run = runs[run_of[lead]];
      auto rest_of = [&](size_t j) {
        std::string_view k = key(ops[run[j] & kEntryIndex]);
        return k.substr(std::min(k.size(), lead_bytes));
      };
      lsm::SortWritesByKey(rows, run.size(), {}, rest_of, scratch.radix);
      // The ops of one run share their keys' first bytes: two neighbours have one stored key
      // when the rest of their keys is the same, which their sort rows mostly tell without
      // reading either key.
      for (size_t j = 0; j < rows.size(); ++j) {
        const lsm::SortedWrite& r = rows[j];
        uint32_t entry = run[r.index];
        if (j + 1 < rows.size()) {
          const lsm::SortedWrite& next = rows[j + 1];
          if (lsm::SameKeyRows(r, next, [&] { return rest_of(r.index) == rest_of(next.index); })) {
            entry |= kEntrySameAsNext;
          }
        }
        order.push_back(entry);
      }
    }
    // The batch's buffer holds every op's key, value and name: the kept ones take no more.
    sorted.reserve(order.size());
    sorted_bytes.reserve(bytes.size());
    // The ops kept lie all over the batch: each, and then its bytes, is asked for a few steps
    // ahead.
    constexpr size_t kOpAhead = 16, kBytesAhead = 8;
    auto kept = [](uint32_t entry) { return (entry & kEntrySameAsNext) == 0; };
    uint32_t first = 0;  // the entry of the current key's first op
    bool in_key = false;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kOpAhead < order.size() && kept(order[i + kOpAhead])) {
        __builtin_prefetch(&ops[order[i + kOpAhead] & kEntryIndex]);
      }
      if (i + kBytesAhead < order.size() && kept(order[i + kBytesAhead])) {
        const Op& ahead = ops[order[i + kBytesAhead] & kEntryIndex];
        __builtin_prefetch(bytes.data() + ahead.key);
        __builtin_prefetch(bytes.data() + ahead.name);
      }
      const uint32_t entry = order[i];
      if (!in_key) {
        first = entry;
        in_key = true;
      }
      if (!kept(entry)) continue;
      in_key = false;
      const Op& op = ops[entry & kEntryIndex];
      if (op.kind == kPutMain && op.counted) {
        if (first & kEntryAbsent) {
          ++counts.stored;
        } else if (!(first & kEntryStored)) {
          unsettled.push_back(static_cast<uint32_t>(sorted.size()));
        }
      }
      Op& out = sorted.emplace_back(op);
      // An op's stored value follows its stored key (add): both are copied at once.
      out.key = sorted_bytes.size();
      out.value = out.key + op.key_len;
      sorted_bytes.append(bytes.data() + op.key, op.key_len + op.value_len);
      if (op.name_in_key) {
        out.name = out.key + op.part;
      } else {
        out.name = sorted_bytes.size();
        sorted_bytes += name(op);
      }
    }
  }

  // Whether a key is stored after this batch, for the keys the batch creates, updates or
  // deletes (internal keys aside); none for the others. Called by the next batch's Prepare only
  // (one thread), while the commit thread may read the rest of this one.
  std::optional<bool> storedAfter(std::string_view name) const {
    if (sortable()) {
      // Made on the first question (most batches are never asked), from the ops as written:
      // the commit thread may still be sorting them (sort_left).
      if (!sorted_index_made) {
        sorted_index_made = true;
        stored_after.reserve(ops.size());
        for (const Op& op : ops) {
          if (op.kind == kPutMain && op.counted) {
            stored_after.try_emplace(view(op.name, op.name_len), true);
          }
        }
      }
    }
    auto it = stored_after.find(name);
    if (it == stored_after.end()) return std::nullopt;
    return it->second;
  }

  std::string bytes;
  std::vector<Op> ops;             // in the order written
  std::vector<QueueRecord> queue;  // one per update, in the order written
  // The ops to write in key order (see sort()), their offsets into sorted_bytes; empty: the
  // batch is written as written.
  std::vector<Op> sorted;
  std::string sorted_bytes;
  uint64_t max_seq = 0;
  bool any_key_delete = false;
  // The places in `sorted` of the main keys that count and whose first op's hints leave open
  // whether they were stored before the batch.
  std::vector<uint32_t> unsettled;
  // See storedAfter(): by the keys' names in `bytes` (made by Prepare for a batch kept in the
  // order written, on the first question for a sorted one).
  mutable absl::flat_hash_map<std::string_view, bool> stored_after;
  mutable bool sorted_index_made = false;
  // A sortable batch prepared while the commit thread had nothing to write is sorted by its
  // Commit (see Prepare), and counted by its write.
  bool sort_left = false;
  bool counted_by_write = false;
  // Set once Commit has returned (whatever it answered).
  std::atomic<bool> commit_ended{false};
  // Where the buffers above go once the batch is spent; none: they are freed.
  std::shared_ptr<class BatchBufferPool> pool;

  ~BtreePrepared() override;
};

// The large buffers of spent batches, for the next ones prepared. A batch of the store's size
// fills tens of megabytes: taken fresh from the allocator, those are pages the kernel finds and
// clears on their first touch (page faults were a sixth of the persistence loop's time under
// stream adds over many keys, and these buffers a fifth of its faults). The loop keeps two
// batches alive (one written, one prepared), so two sets are kept; they go once the store falls
// idle (Drop), so that a burst leaves nothing held.
// Thread safety: any thread may give, take or drop at any time.
class BatchBufferPool {
 public:
  void Give(BtreePrepared& p) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() >= kKept) return;
    free_.emplace_back().SwapWith(p);
  }
  // Hands p (a batch not yet filled) the buffers of a spent one, emptied, when there is one.
  void Take(BtreePrepared& p) {
    Buffers b;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (free_.empty()) return;
      b = std::move(free_.back());
      free_.pop_back();
    }
    b.Clear();
    b.SwapWith(p);
  }
  void Drop() {
    std::vector<Buffers> gone;
    std::lock_guard<std::mutex> l(mu_);
    gone.swap(free_);
  }

 private:
  static constexpr size_t kKept = 2;
  // A batch's large buffers (BtreePrepared's of the same names).
  struct Buffers {
    std::string bytes, sorted_bytes;
    std::vector<BtreePrepared::Op> ops, sorted;
    std::vector<BtreePrepared::QueueRecord> queue;

    void SwapWith(BtreePrepared& p) {
      bytes.swap(p.bytes);
      sorted_bytes.swap(p.sorted_bytes);
      ops.swap(p.ops);
      sorted.swap(p.sorted);
      queue.swap(p.queue);
    }
    void Clear() {
      bytes.clear();
      sorted_bytes.clear();
      ops.clear();
      sorted.clear();
      queue.clear();
    }
  };
  std::mutex mu_;
  std::vector<Buffers> free_;
};

BtreePrepared::~BtreePrepared() {
  if (pool) pool->Give(*this);
}

class BtreeDatabase final : public Database, public UpdateQueue {
 public:
  BtreeDatabase(Options opts, MDB_env* env, MDB_dbi dbi, int lock_fd)
      : opts_(std::move(opts)), env_(env), dbi_(dbi), lock_fd_(lock_fd) {
    MDB_stat st;
    if (mdb_env_stat(env_, &st) == 0) page_size_ = st.ms_psize;
  }
  ~BtreeDatabase() override { (void)Close(); }

  // The Guards this thread holds. An open abandoned at a fault (NewDatabaseWith) leaves the
  // ones it held counted; it puts the count back through this.
  static int& HeldGuards() { return Guard::Held(); }

  base::Status Init() {
    if (opts_.VerifyData) {
      // LMDB has no checker of its own: reading every entry touches every page.
      Txn t;
      ZV_RETURN_IF_ERROR(t.Begin(env_, false));
      Cursor c(t.get(), dbi_);
      for (bool ok = c.Op(MDB_FIRST); ok; ok = c.Next()) {
      }
      ZV_RETURN_IF_ERROR(c.status());
    }
    return write([&](Txn& t) -> base::Status {
      std::optional<std::string_view> seq_e = get(t, kSeqE);
      uint64_t seq = seq_e && seq_e->size() >= 8 ? DecodeU64(*seq_e) : 0;
      if (seq == 0) {
        int64_t n = 0;
        Cursor c(t.get(), dbi_);
        for (bool ok = c.Seek("C"); ok && (c.key()[0] == 'C' || c.key()[0] == 'E'); ok = c.Next()) {
          ++n;
        }
        ZV_RETURN_IF_ERROR(c.status());
        seq = static_cast<uint64_t>(n);
        ZV_RETURN_IF_ERROR(put(t, kSeqE, EncodeU64(seq)));
      }
      std::optional<std::string_view> head = get(t, kSeqQ);
      if (!head || head->size() < 8 || DecodeU64(*head) == 0) {
        ZV_RETURN_IF_ERROR(put(t, kSeqQ, EncodeU64(seq + 1)));
      }
      if (!get(t, kSeqM)) {
        auto n = calcSize(t);
        if (!n.ok()) return n.error();
        ZV_RETURN_IF_ERROR(put(t, kSeqM, EncodeU64(static_cast<uint64_t>(*n))));
      }
      return base::Ok();
    });
  }

  // ---- DatabaseView ----
  bool Exists(std::string_view key) override {
    Guard g(*this);
    if (!g) return false;
    Txn t;
    if (!t.Begin(env_, false).ok()) return false;
    return findMain(t, key).has_value();
  }

  base::Result<std::optional<Record>> Load(std::string_view key) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    auto v = findMain(t, key);
    if (!v) return std::optional<Record>();
    Record r;
    r.key = std::string(key);
    r.value = std::string(*v);
    if (opts_.HasFields(r.value)) ZV_RETURN_IF_ERROR(readFields(t, key, &r.fields, nullptr));
    return std::optional<Record>(std::move(r));
  }

  base::Result<bool> ViewField(std::string_view key, std::string_view field,
                               const ViewFieldFunc& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    auto v = findField(t, key, field);
    if (!v) return false;
    base::Status st = fn(*v);
    if (!st.ok()) return st.error();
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
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    for (size_t i = 0; i < fields.size(); ++i) {
      auto v = findField(t, key, fields[i]);
      if (v) ZV_RETURN_IF_ERROR(fn(static_cast<int>(i), *v));
    }
    return base::Ok();
  }

  base::Result<LoadedFields> LoadFields(std::string_view key, const FieldLoadOptions& o) override {
    if (o.Reverse && o.Start.empty()) return ErrReverseFromEnd();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    int64_t max_count = o.MaxCount == 0 ? std::numeric_limits<int64_t>::max() : o.MaxCount;
    int64_t max_size = o.MaxSize == 0 ? kDefaultMaxLoadSize : o.MaxSize;
    std::string prefix = CPrefix(key);
    Cursor c(t.get(), dbi_);
    bool ok;
    if (!o.Reverse) {
      ok = c.Seek(prefix + Part(o.Start, kFieldRaw));
    } else {
      std::string start = prefix + Part(o.Start, kFieldRaw);
      ok = c.Seek(start);
      if (!ok) {
        ok = c.Last();
      } else if (c.key() != start) {
        ok = c.Prev();
      }
    }
    LoadedFields out;
    for (; ok && StartsWith(c.key(), prefix); ok = o.Reverse ? c.Prev() : c.Next()) {
      std::string_view name, value;
      std::string_view part = c.key().substr(prefix.size());
      if (!SplitFullText(part, kFieldRaw, c.value(), &name, &value)) continue;
      if (!o.End.empty()) {
        if (!o.Reverse && name > o.End) break;
        if (o.Reverse && name < o.End) break;
      }
      RecordField f;
      f.k = std::string(name);
      if (!o.NoValues) f.v = std::string(value);
      out.size += static_cast<int64_t>(name.size() + value.size());
      out.fields.push_back(std::move(f));
      if (out.size >= max_size || static_cast<int64_t>(out.fields.size()) >= max_count) break;
    }
    ZV_RETURN_IF_ERROR(c.status());
    return out;
  }

  base::Result<std::string> ForEachKey(const ForEachKeyOpts& o,
                                       const ForEachPredicate& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::string pos = EKey(o.Seek);
    while (true) {
      Txn t;
      ZV_RETURN_IF_ERROR(t.Begin(env_, false));
      auto deadline = o.Deadline();
      Cursor c(t.get(), dbi_);
      bool ok = c.Seek(pos);
      bool reopen = false;
      for (; ok && c.key()[0] == 'E'; ok = c.Next()) {
        std::string_view key, value;
        if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &key, &value)) continue;
        if (HasInternalKeyPrefix(key)) continue;
        if (Clock::now() > deadline) {
          pos = std::string(c.key());
          reopen = true;
          break;
        }
        auto more = fn(key, o.WithValue ? value : std::string_view());
        if (!more.ok()) return more.error();
        if (!*more) {
          for (ok = c.Next(); ok && c.key()[0] == 'E'; ok = c.Next()) {
            std::string_view nk, nv;
            if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &nk, &nv)) continue;
            if (!HasInternalKeyPrefix(nk)) return std::string(nk);
          }
          ZV_RETURN_IF_ERROR(c.status());
          return std::string();
        }
      }
      ZV_RETURN_IF_ERROR(c.status());
      if (!reopen) return std::string();
    }
  }

  base::Result<std::string> ForEachField(const ForEachFieldOpts& o,
                                         const ForEachFieldPredicate& fn) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    if (o.BeforeIterationFunc) o.BeforeIterationFunc();
    auto main = findMain(t, o.Key);
    if (!main || !opts_.HasFields(*main)) return std::string();
    std::string prefix = CPrefix(o.Key);
    Cursor c(t.get(), dbi_);
    std::string from = !o.Seek.empty() ? o.Seek : o.Prefix;
    for (bool ok = c.Seek(prefix + Part(from, kFieldRaw)); ok && StartsWith(c.key(), prefix);
         ok = c.Next()) {
      std::string_view name, value;
      if (!SplitFullText(c.key().substr(prefix.size()), kFieldRaw, c.value(), &name, &value)) {
        continue;
      }
      if (HasInternalKeyPrefix(name)) continue;
      if (!StartsWith(name, o.Prefix)) return std::string();
      auto more = fn(name, o.WithValue ? value : std::string_view());
      if (!more.ok()) return more.error();
      if (!*more) {
        for (ok = c.Next(); ok && StartsWith(c.key(), prefix); ok = c.Next()) {
          std::string_view nn, nv;
          if (!SplitFullText(c.key().substr(prefix.size()), kFieldRaw, c.value(), &nn, &nv)) {
            continue;
          }
          return std::string(nn);
        }
        return std::string();
      }
    }
    ZV_RETURN_IF_ERROR(c.status());
    return std::string();
  }

  base::Status ForEachRecord(const ForEachRecordOpts& o,
                             const ForEachRecordPredicate& fn) override {
    if ((o.Keys && o.Keys->empty()) || (o.Prefixes && o.Prefixes->empty())) return base::Ok();
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    size_t ki = 0, pi = 0;
    // The stored key at or after which the walk goes on (plain and prefix walks).
    std::string pos = o.Prefixes ? PrefixPos(o.Prefixes->front()) : EKey(o.Seek);
    Record rec;
    while (true) {
      Txn t;
      ZV_RETURN_IF_ERROR(t.Begin(env_, false));
      if (o.BeforeIterationFunc) o.BeforeIterationFunc();
      auto deadline = o.Deadline();
      Cursor c(t.get(), dbi_);
      while (true) {
        std::string_view key, value;
        if (o.Keys) {
          if (ki >= o.Keys->size()) return base::Ok();
          const std::string& want = (*o.Keys)[ki++];
          std::string ek = EKey(want);
          if (!c.Seek(ek) || c.key()[0] != 'E') return c.status();
          if (c.key() != ek) continue;
          if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &key, &value)) continue;
        } else {
          bool ok = c.Seek(pos);
          if (o.Prefixes) {
            std::string_view pfx = (*o.Prefixes)[pi];
            std::string raw = "E" + std::string(pfx.substr(0, kKeyRaw));
            if (!ok || !StartsWith(c.key(), raw)) {
              ZV_RETURN_IF_ERROR(c.status());
              if (++pi >= o.Prefixes->size()) return base::Ok();
              pos = PrefixPos((*o.Prefixes)[pi]);
              continue;
            }
            pos = std::string(c.key()) + '\0';
            if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &key, &value)) continue;
            if (!StartsWith(key, pfx)) continue;
          } else {
            if (!ok || c.key()[0] != 'E') return c.status();
            pos = std::string(c.key()) + '\0';
            if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &key, &value)) continue;
          }
        }
        rec.seq = 0;
        rec.key = std::string(key);
        rec.value = std::string(value);
        rec.fields.clear();
        if (o.RecordPredicate && !o.RecordPredicate(rec)) continue;
        if (opts_.HasFields(rec.value)) {
          const int64_t base_size = static_cast<int64_t>(rec.key.size() + rec.value.size());
          int64_t running = base_size;
          ZV_RETURN_IF_ERROR(
              readFields(t, rec.key, &rec.fields, [&](RecordField& f) -> base::Status {
                int64_t add = static_cast<int64_t>(f.ByteSize());
                if (!rec.fields.empty() && o.ChunkSize < running + add) {
                  ZV_RETURN_IF_ERROR(fn(rec));
                  rec.fields.clear();
                  running = base_size;
                }
                rec.fields.push_back(std::move(f));
                running += add;
                return base::Ok();
              }));
        }
        ZV_RETURN_IF_ERROR(fn(rec));
        if (Clock::now() > deadline) break;
      }
    }
  }

  base::Result<uint64_t> GetNumber(std::string_view name) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    auto v = get(t, MKey(name));
    if (!v) return uint64_t{0};
    if (v->size() < 8) return base::Error("incompatible value");
    return DecodeU64(*v);
  }

  base::Result<uint64_t> Sequence() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    return seqOf(t, kSeqE);
  }

  int64_t Size() override {
    Guard g(*this);
    if (!g) return 0;
    Txn t;
    if (!t.Begin(env_, false).ok()) return 0;
    return static_cast<int64_t>(seqOf(t, kSeqM));
  }

  uint64_t DataSize() override {
    Guard g(*this);
    if (!g) return 0;
    Txn t;
    if (!t.Begin(env_, false).ok()) return 0;
    auto v = get(t, MKey(kDataSizeName));
    return v && v->size() >= 8 ? DecodeU64(*v) : 0;
  }

  std::string Dir() override { return opts_.Path; }
  Options GetOptions() override { return opts_; }
  std::string Type() override { return std::string(kType); }

  std::string Stats() override {
    Guard g(*this);
    if (!g) return "";
    MDB_stat st;
    MDB_envinfo info;
    if (mdb_env_stat(env_, &st) != 0 || mdb_env_info(env_, &info) != 0) return "";
    return "page_size=" + std::to_string(st.ms_psize) + " depth=" + std::to_string(st.ms_depth) +
           " branch_pages=" + std::to_string(st.ms_branch_pages) +
           " leaf_pages=" + std::to_string(st.ms_leaf_pages) +
           " overflow_pages=" + std::to_string(st.ms_overflow_pages) +
           " entries=" + std::to_string(st.ms_entries) +
           " last_page=" + std::to_string(info.me_last_pgno) +
           " map_size=" + std::to_string(info.me_mapsize) +
           " readers=" + std::to_string(info.me_numreaders);
  }

  base::Status Backup(const std::string& dir) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    int rc = mdb_env_copy(env_, dir.c_str());
    if (rc != 0) return LmdbError(rc, "failed to copy the B+tree database");
    ::chmod((dir + "/" + std::string(kFileName)).c_str(), 0600);
    MDB_env* copy = nullptr;
    if ((rc = mdb_env_create(&copy)) != 0) return LmdbError(rc, "failed to verify the backup");
    rc = mdb_env_open(copy, dir.c_str(), MDB_RDONLY | MDB_NOTLS, 0600);
    mdb_env_close(copy);
    if (rc != 0) return LmdbError(rc, "failed to verify the backup");
    return base::Ok();
  }

  UpdateQueue& UpdateQ() override { return *this; }

  base::Status Close() override {
    std::unique_lock<std::shared_timed_mutex> l(mu_);
    if (!env_) return base::Ok();
    // The environment is closed whatever the last sync answers; a failed sync is the close's
    // error, so the caller learns that the last writes may not be on disk.
    int rc = mdb_env_sync(env_, 1);
    MDB_envinfo info;
    const bool known = rc == 0 && mdb_env_info(env_, &info) == 0;
    mdb_env_close(env_);
    env_ = nullptr;
    // The file of a store closed cleanly is recorded for its next open to check (clean_close.h),
    // while the lock still keeps other openers out. A store that never got here (a crash) opens
    // from its file alone.
    if (known) {
      if (auto w = WriteCleanClose(opts_.Path, info.me_last_txnid); !w.ok() && opts_.Logger) {
        opts_.Logger->warn("Could not record the clean close of the B+tree store: {}",
                           w.error().ToString());
      }
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    if (rc != 0) return LmdbError(rc, "failed to sync the B+tree database on close");
    return base::Ok();
  }

  // ---- Database ----
  base::Result<ApplyCounts> Apply(const std::vector<Field>& updates) override {
    if (updates.empty()) return ApplyCounts{};
    auto p = Prepare(updates, nullptr, {});
    if (!p.ok()) return p.error();
    ZV_RETURN_IF_ERROR(Commit(**p));
    return (*p)->counts;
  }

  // Prepare turns the updates into the stored keys and values, in key order when the batch
  // deletes no key, and counts the keys it creates and deletes; it reads only the main keys that
  // neither their update's hint nor the previous batch settle (the previous batch leaves every
  // other key as the store has it, written or not). Commit writes them in one transaction.
  base::Result<std::unique_ptr<PreparedBatch>> Prepare(
      const std::vector<Field>& updates, PreparedBatch* previous,
      const std::function<void()>& settle_previous) override {
    (void)settle_previous;
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    auto p = std::make_unique<BtreePrepared>();
    p->pool = buffer_pool_;
    buffer_pool_->Take(*p);
    const auto* prev = static_cast<const BtreePrepared*>(previous);
    p->ops.reserve(updates.size());
    p->queue.reserve(updates.size());
    // The buffer is sized by the bytes per update of the batch before, not by a pass over these
    // updates (that took a tenth of Prepare's own time); the ops refer to its bytes by offset,
    // so it may still grow as it fills. A spent batch's buffer (the pool's) mostly holds the
    // next one, but the loop's takes range up to the whole queue: grown as it filled, a buffer
    // short of a larger batch was copied at each doubling into memory new to the process, whose
    // first touches were a sixth of the loop's time under stream adds over 100,000 keys.
    // The guess is bounded: one large value in the batch before (a 2 MB field) times the many
    // small updates of this one asked for terabytes.
    if (const size_t per = bytes_per_update_.load(std::memory_order_relaxed); per != 0) {
      p->bytes.reserve(std::min(updates.size() * per + updates.size() * per / 8, kMaxGuessedBytes));
    }
    // Each update's texts lie apart on the heap: they are asked for a few updates ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < updates.size(); ++i) {
      if (i + kAhead < updates.size()) {
        const Field& next = updates[i + kAhead];
        __builtin_prefetch(next.key.data());
        if (next.field) __builtin_prefetch(next.field->data());
        if (next.value) __builtin_prefetch(next.value->data());
      }
      const Field& u = updates[i];
      p->max_seq = std::max(p->max_seq, u.seq);
      p->add(u, !HasInternalKeyPrefix(u.key));
    }
    if (!updates.empty()) {
      bytes_per_update_.store(p->bytes.size() / updates.size() + 1, std::memory_order_relaxed);
    }
    std::optional<Txn> reader;
    // Whether a key the batch's hints leave open was stored before it: as the previous batch
    // leaves it when that one wrote the key, else as the store has it.
    auto stored_before = [&](std::string_view name) -> base::Result<bool> {
      if (prev != nullptr) {
        if (std::optional<bool> after = prev->storedAfter(name)) return *after;
      }
      if (!reader) {
        reader.emplace();
        ZV_RETURN_IF_ERROR(reader->Begin(env_, false));
      }
      return findMain(*reader, name).has_value();
    };
    if (p->sortable()) {
      // The sort of a large batch (most of Prepare's time under MSET) is left to the commit
      // thread when that one has nothing to write: the batch before is written, or there is
      // none. While it writes, the loop sorts, as it would otherwise wait for that write.
      // Under MSET over many keys the loop's build and sort held it at a full core while the
      // commit thread wrote for a third of the time; the two now share the sorts: MSET of 10
      // keys at -P 16 over 100,000 keys ran at 772-844k/s against 724-833k (medians 835k and
      // 783k, 4 pairs on a shared machine), XADD as before (3 pairs). Building and sorting in
      // parts on helper threads instead cost 3.5 us more of their CPU per MSET than it took off
      // the loop's (each part's updates and bytes then reach the next step's core cold) and ran
      // slower.
      if (p->ops.size() >= kLeftSortOps &&
          (prev == nullptr || prev->commit_ended.load(std::memory_order_acquire))) {
        p->sort_left = true;
        return std::unique_ptr<PreparedBatch>(std::move(p));
      }
      {
        std::lock_guard<std::mutex> l(sort_mu_[0]);
        p->sort(sort_scratch_[0]);
      }
      for (uint32_t at : p->unsettled) {
        const BtreePrepared::Op& op = p->sorted[at];
        auto before =
            stored_before(std::string_view(p->sorted_bytes.data() + op.name, op.name_len));
        if (!before.ok()) return before.error();
        if (!*before) ++p->counts.stored;
      }
      return std::unique_ptr<PreparedBatch>(std::move(p));
    }
    // Whether each key is stored before its updates, then after each: keyed by the key's name
    // in the batch's own buffer, which no longer grows.
    p->stored_after.reserve(updates.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      const Field& u = updates[i];
      const BtreePrepared::Op& op = p->ops[i];
      if (u.field || !op.counted) continue;
      const std::string_view name = p->name(op);
      auto [it, fresh] = p->stored_after.try_emplace(name, true);
      if (fresh && u.known_absent) {
        it->second = false;
      } else if (fresh && !u.known_stored) {
        auto before = stored_before(name);
        if (!before.ok()) return before.error();
        it->second = *before;
      }
      if (u.value && !it->second) ++p->counts.stored;
      if (!u.value && it->second) ++p->counts.deleted;
      it->second = u.value.has_value();
    }
    return std::unique_ptr<PreparedBatch>(std::move(p));
  }

  base::Status Commit(PreparedBatch& prepared) override {
    auto& p = static_cast<BtreePrepared&>(prepared);
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag.store(true, std::memory_order_release); }
    } ended{p.commit_ended};
    if (p.sort_left) {
      std::lock_guard<std::mutex> l(sort_mu_[1]);
      p.sort(sort_scratch_[1]);
      p.sort_left = false;
      p.counted_by_write = true;
    }
    ApplyCounts written;
    ZV_RETURN_IF_ERROR(write([&](Txn& t) { return writeOps(t, p, written); }));
    // The counts of the keys the batch created that its hints left open, read by the write.
    if (p.counted_by_write) p.counts = written;
    if (p.ops.size() < kLargeCommit) return base::Ok();
    // LMDB reuses the pages a commit frees only in the commits after the next: the previous
    // commit's tree is the other meta page's until then. After a large commit, the next large
    // one would take as many new pages at the file's end (which the file must grow by) as this
    // one freed; a commit of one small write in between makes this one's pages free for the
    // next large one. It writes the sequence as it is, and a failure leaves the store as it
    // was: the batch is committed all the same.
    base::Status st = write([&](Txn& t) { return put(t, kSeqE, EncodeU64(seqOf(t, kSeqE))); });
    if (!st.ok() && opts_.Logger) {
      opts_.Logger->warn("B+tree store: the write after a large commit failed: {}",
                         st.error().ToString());
    }
    return base::Ok();
  }

  // A commit writes every page it touched once, however many of its updates each page takes:
  // over a large tree the pages per update fall as batches grow (from 1.35 pages per stream add
  // at the loop's usual 32,768 updates to 0.54 at 131,070, by the file writes of the commit),
  // so a backlog is written in large batches. The queue is sealed in chunks of this bound, each
  // one batch, and while writers outrun the store the loop takes the sealed chunks and leaves
  // the one being filled to fill up. Half the bound cut the takes of stream adds over 100,000
  // keys (270,000 to 330,000 updates) into one batch of 200,000 and one of the rest, which cost
  // nearly as much per update (0.55 us of the commit thread per update left after the batch's
  // own overwrites); whole takes cut the commit thread's time for the same adds by 15% (3.3 s
  // instead of 3.9 s for 7.5 M updates, medians of five runs). Writers get room for three such
  // batches (the engine's write admission), which the queue holds (kQueueSlots). A batch that
  // touches more pages than LMDB keeps dirty in one transaction (131,071) still commits: LMDB
  // writes some of them out to the file before the commit (300,000 updates over 154,000 leaves
  // commit and read back).
  size_t BatchUpdates() const override { return kBatchUpdates; }

  // A sync writes the pages the commits since the last one wrote out to the device and waits
  // for them (an fdatasync of the file). On one hot key under pipelined writers the loop falls
  // idle about 900 times a second, after a few commits each time (one batch and the few updates
  // that arrived while it was written), each over the same few pages (each commit copies the
  // key's leaf and the free-page list into pages freed two commits before, and writes one of
  // the two meta pages). So a sync that comes within kSyncSpacing of the last one, after commits
  // that came back to back (more than one since), first waits for the rest of that time: it
  // still makes everything committed before it durable before it returns, the batches gather
  // meanwhile, and syncs stay at most 500 a second. A spacing of 5 ms held the loop back long
  // enough to cost writers throughput on a machine short of cores. A loop that writes once and
  // falls idle (one commit per sync) never waits.
  base::Status Sync() override {
    // The loop syncs as it falls idle: a burst's buffers are not kept past it.
    buffer_pool_->Drop();
    {
      std::lock_guard<std::mutex> l(sort_mu_[1]);
      sort_scratch_[1] = BtreePrepared::SortScratch();
    }
    const auto now = std::chrono::steady_clock::now();
    if (commits_since_sync_.load(std::memory_order_relaxed) > 1 &&
        now < last_sync_ + kSyncSpacing) {
      std::this_thread::sleep_until(last_sync_ + kSyncSpacing);
    }
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    commits_since_sync_.store(0, std::memory_order_relaxed);
    int rc = mdb_env_sync(env_, 1);
    last_sync_ = std::chrono::steady_clock::now();
    if (rc != 0) return LmdbError(rc, "failed to sync the B+tree database");
    return base::Ok();
  }

  base::Status SetSequence(uint64_t seq) override {
    return write([&](Txn& t) { return put(t, kSeqE, EncodeU64(seq)); });
  }

  base::Status FinalizeFullSync(uint64_t seq) override {
    return write([&](Txn& t) -> base::Status {
      ZV_RETURN_IF_ERROR(put(t, kSeqE, EncodeU64(seq)));
      ZV_RETURN_IF_ERROR(deletePrefix(t, "Q"));
      return put(t, kSeqQ, EncodeU64(seq + 1));
    });
  }

  base::Status Reset(uint64_t seq) override {
    return write([&](Txn& t) -> base::Status {
      ZV_RETURN_IF_ERROR(deletePrefix(t, "E"));
      ZV_RETURN_IF_ERROR(deletePrefix(t, "C"));
      ZV_RETURN_IF_ERROR(put(t, kSeqE, EncodeU64(seq)));
      ZV_RETURN_IF_ERROR(put(t, kSeqM, EncodeU64(0)));
      ZV_RETURN_IF_ERROR(put(t, MKey(kDataSizeName), EncodeU64(0)));
      ZV_RETURN_IF_ERROR(put(t, QKey(seq), ResetMarkerKey()));
      return trimUpdateQ(t, seq, std::numeric_limits<uint64_t>::max());
    });
  }

  base::Status SetNumber(std::string_view name, uint64_t value) override {
    return write([&](Txn& t) { return put(t, MKey(name), EncodeU64(value)); });
  }

  base::Result<int64_t> CalcSize() override {
    int64_t n = 0;
    ZV_RETURN_IF_ERROR(write([&](Txn& t) -> base::Status {
      auto counted = calcSize(t);
      if (!counted.ok()) return counted.error();
      n = *counted;
      return put(t, kSeqM, EncodeU64(static_cast<uint64_t>(n)));
    }));
    return n;
  }

  base::Status Compact() override { return base::Ok(); }

  // ---- UpdateQueue ----
  base::Result<std::vector<Field>> FetchUpdates(uint64_t from, int64_t max_count,
                                                int64_t max_bytes) override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    std::vector<Field> out;
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    uint64_t start = std::max(from, seqOf(t, kSeqQ));
    uint64_t end = seqOf(t, kSeqE);
    int64_t bytes = 0;
    Cursor c(t.get(), dbi_);
    for (bool ok = c.Seek(QKey(start)); ok && c.key().size() == 9 && c.key()[0] == 'Q';
         ok = c.Next()) {
      uint64_t seq = DecodeU64(c.key().substr(1));
      if (seq > end) break;
      if (static_cast<int64_t>(out.size()) >= max_count || bytes >= max_bytes) break;
      std::string_view rec = c.value();
      if (rec.empty()) continue;
      Field f;
      f.seq = seq;
      if (rec == ResetMarkerKey()) {
        f.key = std::string(ResetMarkerKey());
      } else if (rec[0] & kFlagField) {
        if (rec.size() < 3) continue;
        size_t kl = (static_cast<uint8_t>(rec[1]) << 8) | static_cast<uint8_t>(rec[2]);
        if (rec.size() < 3 + kl) continue;
        f.key = std::string(rec.substr(3, kl));
        f.field = std::string(rec.substr(3 + kl));
        if (!(rec[0] & kFlagDelete)) {
          auto v = findField(t, f.key, *f.field);
          if (v) f.value = std::string(*v);
        }
      } else {
        f.key = std::string(rec.substr(1));
        if (!(rec[0] & kFlagDelete)) {
          auto v = findMain(t, f.key);
          if (v) f.value = std::string(*v);
        }
      }
      bytes += static_cast<int64_t>(f.ByteSize());
      out.push_back(std::move(f));
    }
    ZV_RETURN_IF_ERROR(c.status());
    return out;
  }

  base::Result<uint64_t> HeadSequence() override {
    Guard g(*this);
    if (!g) return ErrDatabaseClosed();
    Txn t;
    ZV_RETURN_IF_ERROR(t.Begin(env_, false));
    return seqOf(t, kSeqQ);
  }

  uint64_t QDataSize() override { return 0; }

 private:
  // A shared hold of the store for one call. The lock lets readers in while others read, so a
  // steady flow of reads would keep a map growth (growMap) out: a thread's first Guard waits
  // first for a growth that is waiting (or trying). (A Guard taken under another, as a read inside
  // a walk's callback, does not: its thread holds the lock the growth waits for.)
  class Guard {
   public:
    explicit Guard(BtreeDatabase& d) : l_(d.mu_, std::defer_lock) {
      if (tl_guards == 0 && d.growing_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> wait(d.grow_mu_);
      }
      l_.lock();
      ++tl_guards;
      ok_ = d.env_ != nullptr;
    }
    ~Guard() { --tl_guards; }
    static int& Held() { return tl_guards; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    static thread_local int tl_guards;  // the Guards this thread holds
    std::shared_lock<std::shared_timed_mutex> l_;
    bool ok_ = false;
  };

  static std::string PrefixPos(std::string_view prefix) {
    return "E" + std::string(prefix.substr(0, kKeyRaw));
  }

  // Runs fn in a write transaction and commits it. The pages a transaction writes must lie in
  // the map (LMDB refuses one that outgrows it): room is made first (ensureRoom), and a
  // transaction that still runs out of it is dropped and run again over a map twice as large. fn
  // must leave the store as it was when its transaction is dropped (it writes only through t).
  base::Status write(const std::function<base::Status(Txn&)>& fn) {
    ZV_RETURN_IF_ERROR(ensureRoom());
    while (true) {
      size_t map_size = 0;
      {
        Guard g(*this);
        if (!g) return ErrDatabaseClosed();
        Txn t;
        ZV_RETURN_IF_ERROR(t.Begin(env_, true));
        tl_map_full = false;
        base::Status st = fn(t);
        if (st.ok()) st = t.Commit();
        if (st.ok()) {
          commits_since_sync_.fetch_add(1, std::memory_order_relaxed);
        }
        if (st.ok() || !tl_map_full) return st;
        t.Abort();
        MDB_envinfo info;
        if (mdb_env_info(env_, &info) != 0 || info.me_mapsize >= kMaxMapSize) return st;
        map_size = info.me_mapsize;
      }
      ZV_RETURN_IF_ERROR(growMap(2 * map_size, /*wait=*/true));
    }
  }

  // The bytes of the file's pages in use, by the last committed state.
  size_t usedBytes(const MDB_envinfo& info) const { return (info.me_last_pgno + 1) * page_size_; }

  // Grows the map when the room after the pages in use falls under a quarter of them
  // (kMinMapRoom at least), to twice that room: the map stays within about 1.5 times the pages
  // in use, and is rarely grown, or a transaction run again. The growth waits only briefly for
  // the reads under way (a walk over the store holds its Guard throughout): if they go on, the
  // next write tries again, with the room there is meanwhile.
  base::Status ensureRoom() {
    size_t want = 0;
    {
      Guard g(*this);
      if (!g) return ErrDatabaseClosed();
      MDB_envinfo info;
      if (mdb_env_info(env_, &info) != 0) return base::Ok();
      const size_t used = usedBytes(info);
      const size_t room = std::max(kMinMapRoom, used / 4);
      if (info.me_mapsize >= kMaxMapSize || info.me_mapsize >= used + room) return base::Ok();
      want = used + 2 * room;
    }
    return growMap(want, /*wait=*/false);
  }

  // Sets the map to `size` (in whole steps, at most kMaxMapSize): no transaction of this process
  // may be open meanwhile, and every one runs under a Guard. Unless it must `wait` for the
  // reads under way, it leaves the map as it is once they keep it out for kGrowWait.
  base::Status growMap(size_t size, bool wait) {
    std::lock_guard<std::mutex> gate(grow_mu_);
    growing_.store(true, std::memory_order_release);
    struct Done {
      std::atomic<bool>& growing;
      ~Done() { growing.store(false, std::memory_order_release); }
    } done{growing_};
    std::unique_lock<std::shared_timed_mutex> l(mu_, std::defer_lock);
    if (wait) {
      l.lock();
    } else if (!l.try_lock_for(kGrowWait)) {
      return base::Ok();
    }
    if (!env_) return ErrDatabaseClosed();
    size = std::min(RoundUpToStep(size), kMaxMapSize);
    MDB_envinfo info;
    if (mdb_env_info(env_, &info) == 0 && info.me_mapsize >= size) return base::Ok();
    int rc = mdb_env_set_mapsize(env_, size);
    if (rc != 0) return LmdbError(rc, "failed to grow the B+tree map");
    return base::Ok();
  }

  std::optional<std::string_view> get(Txn& t, std::string_view key) {
    MDB_val k = M(key), v;
    if (mdb_get(t.get(), dbi_, &k, &v) != 0) return std::nullopt;
    return V(v);
  }
  base::Status put(Txn& t, std::string_view key, std::string_view value) {
    MDB_val k = M(key), v = M(value);
    int rc = mdb_put(t.get(), dbi_, &k, &v, 0);
    if (rc != 0) return LmdbError(rc, "failed to write the B+tree");
    return base::Ok();
  }
  base::Status del(Txn& t, std::string_view key) {
    MDB_val k = M(key);
    int rc = mdb_del(t.get(), dbi_, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc, "failed to delete from the B+tree");
    return base::Ok();
  }
  uint64_t seqOf(Txn& t, const std::string& name) {
    auto v = get(t, name);
    return v && v->size() >= 8 ? DecodeU64(*v) : 0;
  }

  // The main value of a key, or none.
  std::optional<std::string_view> findMain(Txn& t, std::string_view key) {
    std::string ek = EKey(key);
    auto v = get(t, ek);
    if (!v) return std::nullopt;
    std::string_view text, value;
    if (!SplitFullText(std::string_view(ek).substr(1), kKeyRaw, *v, &text, &value)) {
      return std::nullopt;
    }
    if (text != key) return std::nullopt;
    return value;
  }
  std::optional<std::string_view> findField(Txn& t, std::string_view key, std::string_view field) {
    std::string ck = CKey(key, field);
    auto v = get(t, ck);
    if (!v) return std::nullopt;
    std::string_view text, value;
    std::string_view part = std::string_view(ck).substr(CPrefix(key).size());
    if (!SplitFullText(part, kFieldRaw, *v, &text, &value) || text != field) return std::nullopt;
    return value;
  }

  // Reads a key's fields in order. With each set, it is called before a field is appended (the
  // chunking of ForEachRecord); else every field is appended.
  base::Status readFields(Txn& t, std::string_view key, std::vector<RecordField>* out,
                          const std::function<base::Status(RecordField&)>& each) {
    std::string prefix = CPrefix(key);
    Cursor c(t.get(), dbi_);
    for (bool ok = c.Seek(prefix); ok && StartsWith(c.key(), prefix); ok = c.Next()) {
      std::string_view name, value;
      if (!SplitFullText(c.key().substr(prefix.size()), kFieldRaw, c.value(), &name, &value)) {
        continue;
      }
      RecordField f{std::string(name), std::string(value)};
      if (each) {
        ZV_RETURN_IF_ERROR(each(f));
      } else {
        out->push_back(std::move(f));
      }
    }
    return c.status();
  }

  base::Result<int64_t> calcSize(Txn& t) {
    int64_t n = 0;
    Cursor c(t.get(), dbi_);
    for (bool ok = c.Seek("E"); ok && c.key()[0] == 'E'; ok = c.Next()) {
      std::string_view key, value;
      if (!SplitFullText(c.key().substr(1), kKeyRaw, c.value(), &key, &value)) continue;
      if (!HasInternalKeyPrefix(key)) ++n;
    }
    ZV_RETURN_IF_ERROR(c.status());
    return n;
  }

  base::Status deletePrefix(Txn& t, std::string_view prefix) {
    Cursor c(t.get(), dbi_);
    // Seeks again after each delete: the cursor's place after a delete is LMDB's business.
    for (bool ok = c.Seek(prefix); ok && StartsWith(c.key(), prefix); ok = c.Seek(prefix)) {
      int rc = c.Del();
      if (rc != 0) return LmdbError(rc, "failed to delete from the B+tree");
    }
    return c.status();
  }

  // Removes a key's main value and its fields; the bytes they held.
  base::Result<int64_t> removeRecord(Txn& t, std::string_view key) {
    auto v = findMain(t, key);
    if (!v) return int64_t{0};
    int64_t size = static_cast<int64_t>(key.size() + v->size());
    if (opts_.HasFields(*v)) {
      std::vector<RecordField> fields;
      ZV_RETURN_IF_ERROR(readFields(t, key, &fields, nullptr));
      for (const RecordField& f : fields) size += static_cast<int64_t>(f.ByteSize());
    }
    ZV_RETURN_IF_ERROR(del(t, EKey(key)));
    ZV_RETURN_IF_ERROR(deletePrefix(t, CPrefix(key)));
    return size;
  }

  // Writes a prepared batch within t. The stored entry at an op's key is looked up by the cursor
  // that then replaces it in place, so an op costs one search of the tree, and a batch in key
  // order mostly finds the next key on the page the cursor is on.
  // `c`: the keys the write created and deleted.
  base::Status writeOps(Txn& t, const BtreePrepared& p, ApplyCounts& c) {
    c = ApplyCounts();
    const uint64_t s = std::max(seqOf(t, kSeqE), p.max_seq);
    int64_t delta = 0;
    const bool in_order = !p.sorted.empty();
    const std::vector<BtreePrepared::Op>& ops = in_order ? p.sorted : p.ops;
    const char* buf = in_order ? p.sorted_bytes.data() : p.bytes.data();
    auto key_of = [buf](const BtreePrepared::Op& op) {
      return std::string_view(buf + op.key, op.key_len);
    };
    auto value_of = [buf](const BtreePrepared::Op& op) {
      return std::string_view(buf + op.value, op.value_len);
    };
    auto name_of = [buf](const BtreePrepared::Op& op) {
      return std::string_view(buf + op.name, op.name_len);
    };
    Cursor cur(t.get(), dbi_);
    ZV_RETURN_IF_ERROR(cur.status());
    for (size_t i = 0; i < ops.size(); ++i) {
      const BtreePrepared::Op& op = ops[i];
      if (op.kind == BtreePrepared::kDelKey) {
        std::string_view key = name_of(op);
        auto own = removeRecord(t, key);
        if (!own.ok()) return own.error();
        delta -= *own;
        if (op.counted) {
          std::string companion(InternalKeyPrefix());
          companion += key;
          auto other = removeRecord(t, companion);
          if (!other.ok()) return other.error();
          delta -= *other;
          if (*own != 0) ++c.deleted;
        }
        continue;
      }
      std::string_view key = key_of(op);
      const bool main = op.kind == BtreePrepared::kPutMain;
      const size_t raw = main ? kKeyRaw : kFieldRaw;
      std::optional<std::string_view> old;
      // What is stored at the key: a field delete looks for it; a put writes a key not stored
      // in the same search, and otherwise learns its stored value there.
      bool stored = false;
      if (op.kind == BtreePrepared::kDelField) {
        stored = cur.SetKey(key);
        ZV_RETURN_IF_ERROR(cur.status());
      } else {
        const int rc = cur.PutNew(key, value_of(op));
        if (rc != 0 && rc != MDB_KEYEXIST) return LmdbError(rc, "failed to write the B+tree");
        stored = rc == MDB_KEYEXIST;
      }
      if (op.name_in_key) {
        // The stored key found is this one, which ends in the whole name.
        if (stored) old = cur.value();
      } else if (stored) {
        std::string_view text, value;
        if (SplitFullText(key.substr(op.part), raw, cur.value(), &text, &value) &&
            text == name_of(op)) {
          old = value;
        }
      }
      const int64_t name_size = static_cast<int64_t>(op.name_len);
      if (op.kind == BtreePrepared::kDelField) {
        if (!old) continue;
        delta -= name_size + static_cast<int64_t>(old->size());
        int rc = cur.Del();
        if (rc != 0) return LmdbError(rc, "failed to delete from the B+tree");
        continue;
      }
      const int64_t size = static_cast<int64_t>(op.plain_len);
      if (old) {
        delta += size - static_cast<int64_t>(old->size());
      } else {
        delta += name_size + size;
        if (main && op.counted) ++c.stored;
      }
      if (!stored) continue;  // written by PutNew
      int rc = cur.Put(key, value_of(op), true);
      if (rc != 0) return LmdbError(rc, "failed to write the B+tree");
    }
    ZV_RETURN_IF_ERROR(put(t, kSeqE, EncodeU64(s)));
    int64_t count = static_cast<int64_t>(seqOf(t, kSeqM)) + c.stored - c.deleted;
    ZV_RETURN_IF_ERROR(
        put(t, kSeqM, EncodeU64(static_cast<uint64_t>(std::max<int64_t>(0, count)))));
    if (delta != 0) {
      auto cur_size = get(t, MKey(kDataSizeName));
      int64_t prev =
          cur_size && cur_size->size() >= 8 ? static_cast<int64_t>(DecodeU64(*cur_size)) : 0;
      int64_t next = prev + delta;
      if (next < 0) {
        if (opts_.Logger) {
          opts_.Logger->error("B+tree store data size would turn negative: {} (was {}, delta {})",
                              next, prev, delta);
        }
        next = 0;
      }
      ZV_RETURN_IF_ERROR(put(t, MKey(kDataSizeName), EncodeU64(static_cast<uint64_t>(next))));
    }
    return addUpdateQ(t, p, s);
  }

  base::Status addUpdateQ(Txn& t, const BtreePrepared& p, uint64_t dbseq) {
    uint64_t head = seqOf(t, kSeqQ);
    uint64_t bound = opts_.TrimSequence();
    uint64_t limit = std::max<uint64_t>(kMinTrim, p.queue.size());
    // Records the trim below removes at once are not written: the committed state is the same.
    uint64_t trimmed_below = bound > head ? std::min({bound, dbseq, head + limit}) : 0;
    for (const BtreePrepared::QueueRecord& r : p.queue) {
      if (r.seq < head || r.seq < trimmed_below) continue;
      ZV_RETURN_IF_ERROR(put(t, QKey(r.seq), p.record(r)));
    }
    if (bound > head) return trimUpdateQ(t, bound, limit);
    return base::Ok();
  }

  base::Status trimUpdateQ(Txn& t, uint64_t upper, uint64_t limit) {
    uint64_t head = seqOf(t, kSeqQ);
    uint64_t end = std::min(upper, seqOf(t, kSeqE));
    if (end <= head) return base::Ok();
    uint64_t stop = end - head > limit ? head + limit : end;
    Cursor c(t.get(), dbi_);
    std::string from = QKey(head);
    for (bool ok = c.Seek(from);
         ok && c.key().size() == 9 && c.key()[0] == 'Q' && DecodeU64(c.key().substr(1)) < stop;
         ok = c.Seek(from)) {
      int rc = c.Del();
      if (rc != 0) return LmdbError(rc, "failed to trim the B+tree update queue");
    }
    ZV_RETURN_IF_ERROR(c.status());
    return put(t, kSeqQ, EncodeU64(stop));
  }

  Options opts_;
  MDB_env* env_;
  MDB_dbi dbi_;
  int lock_fd_;
  std::shared_timed_mutex mu_;
  // A map growth waiting for mu_ (or under way), and the mutex it holds meanwhile: see Guard.
  std::atomic<bool> growing_{false};
  std::mutex grow_mu_;
  // The buffers of the batch sort (BtreePrepared::sort), kept between batches: Prepare's, and
  // the commit thread's (see Prepare), which goes when the store falls idle.
  std::mutex sort_mu_[2];
  BtreePrepared::SortScratch sort_scratch_[2];
  // Shared with the batches prepared, which may outlive the store.
  std::shared_ptr<BatchBufferPool> buffer_pool_ = std::make_shared<BatchBufferPool>();
  // The bytes per update of the last batch prepared (see Prepare).
  std::atomic<size_t> bytes_per_update_{0};
  // See Sync. The commits are counted by whichever thread writes (the loop or its commit
  // thread); the time is the syncing thread's alone.
  std::atomic<uint32_t> commits_since_sync_{0};
  std::chrono::steady_clock::time_point last_sync_{};
  size_t page_size_ = 0;  // LMDB's page size, read once at open
};

thread_local int BtreeDatabase::Guard::tl_guards = 0;

}  // namespace

bool HasDatabase(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/" + std::string(kFileName)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::unique_ptr<Database>> NewDatabaseWith(Options opts) {
  if (opts.InMemory) return base::Error("the B+tree store does not support in-memory storage");
  if (!opts.HasFields) opts.HasFields = AlwaysSeekFields;
  if (!opts.TrimSequence) opts.TrimSequence = NeverTrimUpdateQ;
  auto fail = [](const base::Error& e) {
    return base::Error("failed to open or read the B+tree database", e);
  };
  // A store closed cleanly opens only with its file as the close left it: LMDB would make a new
  // store of a missing or empty file, so nothing is opened (or created) when it is refused.
  auto clean = CheckCleanClose(opts.Path);
  if (!clean.ok()) return fail(clean.error());
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return fail(LmdbError(rc, "mdb_env_create"));
  // The file is mapped for reading, and a commit writes the pages it changed with file writes:
  // through a writable map (MDB_WRITEMAP) the kernel makes the whole folio of the page cache a
  // written page lies in dirty, and the page cache holds the file in large folios (up to 2 MiB)
  // once it has read it ahead, so each sync wrote whole folios back: with 1,000,000 keys stored,
  // single SETs 5 ms apart wrote 2.3 MB each to the device (some 400 MB/s for 170 writes a
  // second); with file writes only the blocks written go out, 42 KB per SET. A stray write of
  // the server's own into the map cannot reach the file either. The map starts as large as the
  // file is (LMDB raises it to the pages in use) and grows as the store does (ensureRoom).
  // Commits leave the syncs to Sync.
  struct stat file;
  const std::string path = opts.Path + "/" + std::string(kFileName);
  const size_t file_size =
      ::stat(path.c_str(), &file) == 0 && file.st_size > 0 ? static_cast<size_t>(file.st_size) : 0;
  mdb_env_set_mapsize(env,
                      std::min(RoundUpToStep(std::max(file_size, 2 * kMinMapRoom)), kMaxMapSize));
  mdb_env_set_maxreaders(env, 4096);
  // LMDB reads the file through its map, so a damaged file (one shorter than the pages its meta
  // page names, or on a device that fails a read) faults on the read instead of failing it. A
  // short file is refused before its pages are read; a fault while opening is caught and the
  // open fails with it. What the abandoned open held is left as it was (see
  // RunCatchingMemoryFaults): its store is not closed but dropped, and only the environment
  // and the lock are let go.
  int fd = -1;
  std::unique_ptr<BtreeDatabase> db;
  const int held_guards = BtreeDatabase::HeldGuards();
  bool faulted = false;
  base::Status opened = RunCatchingMemoryFaults(
      [&]() -> base::Status {
        rc = mdb_env_open(env, opts.Path.c_str(), MDB_NOTLS | MDB_NOSYNC, 0600);
        if (rc != 0) {
          mdb_env_close(env);
          return LmdbError(rc, "mdb_env_open " + opts.Path);
        }
        // One opener at a time: LMDB itself lets processes share a file, this store does not.
        // Wait up to a second for another holder.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool locked = false;
        for (int i = 0; fd >= 0 && i < 100 && !locked; ++i) {
          locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!locked) {
          if (fd >= 0) ::close(fd);
          mdb_env_close(env);
          return base::Error("timeout waiting for the lock of " + opts.Path);
        }
        MDB_envinfo info;
        MDB_stat ms;
        struct stat now;
        if (mdb_env_info(env, &info) == 0 && mdb_env_stat(env, &ms) == 0 &&
            ::fstat(fd, &now) == 0) {
          const uint64_t expected = (static_cast<uint64_t>(info.me_last_pgno) + 1) * ms.ms_psize;
          if (static_cast<uint64_t>(now.st_size) < expected) {
            ::close(fd);
            mdb_env_close(env);
            return base::Error(
                "the file is shorter than its pages: " + std::to_string(now.st_size) + " bytes, " +
                std::to_string(expected) + " expected");
          }
          if (*clean) {
            if (auto older = CheckLastTxn(opts.Path, **clean, info.me_last_txnid); !older.ok()) {
              ::close(fd);
              mdb_env_close(env);
              return older;
            }
          }
        }
        MDB_txn* txn = nullptr;
        MDB_dbi dbi = 0;
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
        if (rc == 0) {
          rc = mdb_txn_commit(txn);
        } else if (txn) {
          mdb_txn_abort(txn);
        }
        if (rc != 0) {
          ::close(fd);
          mdb_env_close(env);
          return LmdbError(rc, "mdb_dbi_open");
        }
        const std::string dir = opts.Path;
        db = std::make_unique<BtreeDatabase>(std::move(opts), env, dbi, fd);
        // Open, the store no longer is as the record describes it. A failure closes the store
        // again, which records it anew.
        if (*clean) {
          if (auto removed = RemoveCleanClose(dir); !removed.ok()) {
            (void)db->Close();
            return removed;
          }
        }
        if (auto st = db->Init(); !st.ok()) {
          (void)db->Close();
          return st.error();
        }
        return base::Ok();
      },
      &faulted);
  if (faulted) {
    (void)db.release();
    BtreeDatabase::HeldGuards() = held_guards;
    mdb_env_close(env);
    if (fd >= 0) ::close(fd);
  }
  if (!opened.ok()) return fail(opened.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace kv::disk::btree
