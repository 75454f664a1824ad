// The generic key commands: DEL and UNLINK, EXISTS, TYPE, TOUCH, KEYS, RANDOMKEY, SCAN, the
// expiry commands, RENAME, RENAMENX and COPY, MEMORY, DUMP and RESTORE, WAIT and WAITAOF.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/cmd_stream.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/engine/rdb_value_handler.h"
#include "kv/engine/scan_state.h"
#include "kv/errors/errors.h"
#include "kv/rdb/dump.h"
#include "kv/rdb/format.h"
#include "kv/rdb/validate.h"
#include "kv/rdb/verify.h"
#include "kv/search/context.h"
#include "kv/shared/idler/idler.h"
#include "kv/store/attributes.h"
#include "kv/store/glob.h"
#include "kv/store/search_entry.h"
#include "kv/store/store_frame.h"
#include "kv/store/stream_entry.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::KeyIndexes;
using store::RedisDB;

// Times in this part of the code are kept in nanoseconds; these two factors turn the seconds and
// milliseconds of the commands into them, so EXPIRE with 10 becomes 10,000,000,000.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;
// The longest a keyspace walk lets SyncWrites take before it reads the disk, so that a slow disk
// delays KEYS, SCAN and RANDOMKEY by a bounded time.
constexpr Duration kWriteSyncLimit = std::chrono::seconds(1);

// KEYS refuses larger keyspaces and results, and pages the walk by this much.
constexpr int kKeysMaxKeyspace = 100000;
constexpr size_t kKeysMaxResult = 5000;
// One more than kKeysMaxResult, so that a single page can already show that the result is too
// large: 5001 matches in the first page are refused without asking for a second one.
constexpr int kKeysPage = 5001;
// The upper bound on the random draw of RANDOMKEY, and so on how many live resident keys its walk
// counts through.
constexpr int kRandomKeyWindow = 1000;

// SCAN.
constexpr int kScanDefaultCount = 10;
constexpr int kScanMaxCount = 1000;
// A page without matches is followed by up to this many further pages inside the same SCAN call,
// each asking for at most kScanRetryCount keys, so that a sparse pattern does not cost the client
// a round trip for each empty page.
constexpr int kScanRetries = 10;
constexpr int kScanRetryCount = 10;
// A cursor the server does not hold (never issued, or idle for an hour and dropped) and a walk
// that failed part-way both end in an error: answering cursor 0 would tell the caller its walk
// is complete when keys remain unseen.
constexpr std::string_view kUnknownScanCursor =
    "ERR unknown or expired SCAN cursor, start a new scan with cursor 0";
constexpr std::string_view kScanFailed = "ERR failed to scan keys: ";

// MEMORY USAGE: how many stored entries of a stream are read to estimate the rest.
constexpr int64_t kMemoryDefaultSamples = 10;
constexpr int64_t kMemoryMaxSamples = 1000;

constexpr std::string_view kSearchExpire =
    "ERR setting expiration for search indexes is not allowed";
constexpr std::string_view kNegativeCount = "ERR invalid or negative count";
constexpr std::string_view kNumLocalRange = "ERR value is out of range, value must between 0 and 1";

const char* const kScanTypes[] = {"set",   "list",   "zset",   "hash",   "json",
                                  "array", "stream", "string", "search", "vector"};

base::Error textError(std::string_view text) { return base::Error(std::string(text)); }

// The index keys of a key: its covering indexes, then its bound stream index.
std::vector<std::string> indexKeysOf(RedisEngine& e, const std::string& key, KeyIndexes* out) {
  *out = e.Store().indexStore().IndexesOf(key);
  return store::IndexLockNames(*out);
}

// ---- executors: one place that names them ----

void readOne(RedisEngine& e, Client& c, std::string_view name, const std::string& key,
             QueryCommand fn) {
  e.Query(c, name, key, std::move(fn));
}

void readMany(RedisEngine& e, Client& c, std::string_view name, std::span<const std::string> keys,
              QueryCommand fn) {
  e.Query(c, name, keys, std::move(fn));
}

// The exempt flag is set by commands that free memory or leave the values alone (DEL, TOUCH, the
// expiry setters, PERSIST) and cleared by those that can store new data (RENAME, COPY, RESTORE).
// Both spans are views of the caller's vectors, which have to live until Execute returns.
void writeKeys(RedisEngine& e, Client& c, std::string_view name, std::span<const std::string> keys,
               bool exempt, std::span<const std::string> index_keys, WriteCommand fn) {
  ExecOptions opts;
  opts.ExemptFromLimits = exempt;
  opts.IndexKeys = index_keys;
  e.Execute(c, name, keys, std::move(fn), opts);
}

// Within a script or a transaction the outer command already holds the locks, so code that would
// take or release a lock, or sleep, asks this first and leaves that out.
bool insideScriptOrTxn(const Context& ctx) { return ctx.Script.Nested || ctx.Txn.Started; }

// Resident and not expired; an expired entry found under the write lock is dropped.
store::EntryPtr live(RedisDB& db, const std::string& key, bool write) {
  return store::LiveEntry(db, key, write);
}

// ---- DEL, UNLINK ----

// Deletes the keys in order and answers how many existed. A repeated key is deleted once: its
// delete record may not have reached the disk yet when it comes again, and the disk must not
// make it count twice.
int64_t deleteKeys(RedisEngine& e, RedisDB& db, Context& ctx,
                   const std::vector<std::string>& keys) {
  int64_t deleted = 0;
  // Remembers the names handled so far, so DEL a a answers 1 at most, and the second a reaches
  // neither the memory store nor the disk.
  absl::flat_hash_set<std::string> seen;
  for (const std::string& key : keys) {
    if (!seen.insert(key).second) continue;
    store::EntryPtr entry = db.GetEntry(key).first;
    // A resident live key is settled here and the disk is not asked. An entry that is in memory
    // but gone falls through to the steps below, as does a key that is not in memory at all.
    if (entry && !entry->isGone(store::NowNanos())) {
      db.Delete(key);
      ++deleted;
      notifyEvent(e, ctx, notify::kGeneric, key, "del");
      continue;
    }
    if (entry) store::DropExpired(db, key);
    // The index store is checked on its own, since the key was not found live in memory and
    // db.Delete has therefore not run for it.
    if (db.indexStore().HasIndex(key)) db.indexStore().DeleteIndex(key);
    // A key that is not resident may still be stored: delete it there without loading it.
    auto stored = db.view().Exists(key);
    if (stored.ok() && *stored) {
      // Queues a delete record for the stored key, so a value that may be large is removed without
      // being read into memory first.
      db.persistence().Write(shared::record::Field::KeyDelete(key));
      ++deleted;
      notifyEvent(e, ctx, notify::kGeneric, key, "del");
    }
  }
  return deleted;
}

// Looks up the indexes of each key before Execute, because their names must be known when the
// locks are taken. The callback then deletes the keys, answers, and cleans the indexes from the
// lists gathered here: the names cannot be looked up again by then, since deleting a key may have
// removed its index entry.
void cmdDel(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::vector<std::string> keys(args.begin(), args.end());
  // The index documents of the deleted keys, and the index names to lock with them.
  std::vector<std::vector<std::string>> doc_indexes(keys.size());
  std::vector<std::string> stream_indexes, involved;
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyIndexes idx = e.Store().indexStore().IndexesOf(keys[i]);
    doc_indexes[i] = idx.names;
    if (!idx.stream.empty()) stream_indexes.push_back(idx.stream);
    for (const std::string& n : idx.names) {
      // Each index name enters the lock list once, however many of the deleted keys it covers.
      // With keys a and b both covered by index i, involved holds just i, while doc_indexes names
      // it for both keys.
      if (std::find(involved.begin(), involved.end(), n) == involved.end()) involved.push_back(n);
    }
    if (!idx.stream.empty() &&
        std::find(involved.begin(), involved.end(), idx.stream) == involved.end()) {
      involved.push_back(idx.stream);
    }
  }
  writeKeys(e, client, name, keys, true, involved,
            [&e, keys, doc_indexes, stream_indexes](Client& c, RedisDB& db, Context& ctx) {
              int64_t deleted = deleteKeys(e, db, ctx, keys);
              c.WriteInt(deleted);
              for (size_t i = 0; i < keys.size(); ++i) {
                for (const std::string& index : doc_indexes[i]) {
                  (void)db.searchStore().DeleteDocument(index, keys[i]);
                }
              }
              // An index bound to a stream is emptied as a whole, whereas a covering index above
              // loses just the documents of the deleted keys.
              for (const std::string& s : stream_indexes) db.searchStore().ClearIndex(s);
              // True if at least one key existed; a DEL that found nothing reports no change.
              return deleted > 0;
            });
}

// ---- EXISTS, TYPE, TOUCH ----

void cmdExists(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::vector<std::string> keys(args.begin(), args.end());
  readMany(e, client, name, keys, [&e, keys](Client& c, RedisDB& db, Context& ctx) {
    int64_t n = 0;
    for (const std::string& k : keys) {
      // Every argument counts for itself, so EXISTS a a answers 2 when a exists; DEL, by contrast,
      // counts a repeated key once.
      if (db.Exists(k)) {
        ++n;
      } else {
        notifyKeyMiss(e, ctx, k);
      }
    }
    c.WriteInt(n);
  });
}

void cmdType(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  readOne(e, client, name, key, [&e, key](Client& c, RedisDB& db, Context& ctx) {
    std::string_view t = db.Exists(key) ? db.TypeOf(key) : std::string_view("none");
    if (t == "none") notifyKeyMiss(e, ctx, key);
    c.WriteInline(t);
  });
}

// Runs as a write because Touch updates the entry under the key's lock, yet the callback returns
// false since no value has changed. A key counts if it exists and Touch accepts it; otherwise it
// is reported as a miss.
void cmdTouch(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::vector<std::string> keys(args.begin(), args.end());
  writeKeys(e, client, name, keys, true, {}, [&e, keys](Client& c, RedisDB& db, Context& ctx) {
    int64_t n = 0;
    for (const std::string& k : keys) {
      if (db.Exists(k) && db.Touch(k)) {
        ++n;
      } else {
        notifyKeyMiss(e, ctx, k);
      }
    }
    c.WriteInt(n);
    return false;
  });
}

// ---- KEYS, RANDOMKEY ----

// Holds the global lock in shared mode (with a permit) for a keyspace-wide step, unless a
// script or transaction already holds its locks. False (and "ERR caller gone" answered) when
// the client left while it waited.
class SharedGlobal {
 public:
  SharedGlobal(RedisEngine& e, Context& ctx) {
    // Leaves lock_ empty when the outer command holds its locks already: asking for the global
    // lock again from within could wait on a lock that its own caller keeps.
    if (insideScriptOrTxn(ctx)) return;
    // An empty key list stands for the whole keyspace, so writers of all keys are held off while
    // the lock is in place.
    lock_.emplace(e.Locker().ReadLock(std::span<const std::string>()));
    lock_->Lock();
  }
  ~SharedGlobal() {
    if (lock_) lock_->Unlock();
  }
  // Tells callers whether the constructor had to queue for the lock. Time can have passed in that
  // case alone, so it is then that they check whether the client is still there.
  bool held() const { return lock_.has_value(); }

 private:
  // Empty means the lock was not taken here, and the destructor must then release nothing.
  std::optional<shared::sync::locks::SlotLock> lock_;
};

// Collects the full result before writing any of it: the array length has to be sent first, and an
// error found on a later page could not be reported once part of an array is out. The size checks
// go from cheap to dear: the key count first, then the running total of each page.
void cmdKeys(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string pattern = args[0];
  e.AddAuditLog(client, name, std::span<const std::string>(&pattern, 1));
  e.ExecuteGeneric(
      client, name,
      [&e, pattern](Client& c, store::Keys& keys, Context& ctx) {
        // The walk sees what is stored on disk, so pending writes are flushed first. This is done
        // before the shared lock is taken, so that the wait for the disk does not hold up writers.
        e.Disk().SyncWrites(ctx, kWriteSyncLimit);
        SharedGlobal lock(e, ctx);
        if (lock.held() && !c.CheckAlive()) return c.WriteError(errors::kCallerGone);
        base::Result<int> count = keys.Count();
        if (!count.ok()) return c.WriteError(count.error());
        const int n = *count;
        if (n > kKeysMaxKeyspace) return c.WriteError(errors::kKeysDisabled);
        // When the pattern matches everything, the count is already the size of the result, and
        // the walk can be refused unstarted: 6000 keys with * fail here, while 6000 keys with a
        // narrower pattern are walked and fail only if more than 5000 match.
        if ((pattern.empty() || pattern == "*") && n > static_cast<int>(kKeysMaxResult)) {
          return c.WriteError(errors::kTooManyKeysToFetch);
        }
        std::vector<std::string> all;
        std::string cursor;
        do {
          store::Keys::ScanResult page = keys.ScanKeys(cursor, pattern, "", kKeysPage, false);
          if (page.error)
            return c.WriteError(textError(std::string(kScanFailed) + page.error->ToString()));
          for (std::string& k : page.keys) all.push_back(std::move(k));
          // Checked after each page, which keeps the collected names to at most one page above the
          // limit.
          if (all.size() > kKeysMaxResult) return c.WriteError(errors::kTooManyKeysToFetch);
          cursor = std::move(page.next_cursor);
        } while (!cursor.empty());
        c.BeginArray(static_cast<int64_t>(all.size()));
        for (const std::string& k : all) c.WriteBlob(k);
      },
      false);
}

// Draws from the keys in memory, and turns to the disk listing when that walk yields no candidate.
// The draw is limited to a window of kRandomKeyWindow keys, so the cost does not grow with the
// keyspace.
void cmdRandomKey(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  e.ExecuteGeneric(
      client, name,
      [&e](Client& c, store::Keys& keys, Context& ctx) {
        e.Disk().SyncWrites(ctx, kWriteSyncLimit);
        base::Result<int> count = keys.Count();
        if (!count.ok()) return c.WriteError(count.error());
        const int n = *count;
        if (n <= 0) return c.WriteNull();
        // One generator for each thread, seeded once when the thread first gets here: no lock is
        // needed, and the random device is not asked again for each call.
        thread_local std::mt19937_64 rng(std::random_device{}());
        const int window = std::min(n, kRandomKeyWindow);
        // The keyspace walk starts at a random place; the draw picks how far into it. Expired
        // keys are never candidates: they are gone for every other command.
        int64_t d = static_cast<int64_t>(rng() % static_cast<uint64_t>(window));
        const int64_t now = store::NowNanos();
        std::string candidate;
        int64_t seen = 0;
        RedisDB& db = e.Store();
        db.ForEachEntry([&](const std::string& k, const store::EntryPtr&) {
          // Returning true means carry on to the next entry. Skipped entries do not raise seen, so
          // the draw counts usable keys alone.
          if (store::IsReservedKey(k)) return true;
          auto entry = db.GetEntry(k).first;
          if (!entry || entry->isExpired(now)) return true;
          // Nor is a hash whose every field has expired.
          if (entry->FieldsMayExpire() && e.ResidentHashHoldsNothingLive(k, now)) return true;
          candidate = k;
          // Stops after d + 1 usable keys. With d = 2 the comparisons are 0 < 2, 1 < 2 and 2 < 2,
          // so the third key is kept. If fewer keys are usable the walk runs out, and the last one
          // seen remains the candidate, which is why it is stored on each step.
          return seen++ < d;
        });
        if (candidate.empty()) {
          // No key is in memory (after a restart, or all evicted): draw from the first keys the
          // disk lists instead, which holds every key once the writes above are flushed.
          std::string cursor;
          do {
            store::Keys::ScanResult page = keys.ScanKeys(cursor, "*", "", window, false);
            if (page.error) {
              return c.WriteError(textError(std::string(kScanFailed) + page.error->ToString()));
            }
            // A page may be empty and still have a successor, so the loop goes on until a page
            // holds a key or the cursor runs out.
            if (!page.keys.empty()) {
              candidate = std::move(page.keys[rng() % page.keys.size()]);
              break;
            }
            cursor = std::move(page.next_cursor);
          } while (!cursor.empty());
          if (candidate.empty()) return c.WriteNull();
        }
        c.WriteBlob(candidate);
      },
      true);
}

// ---- SCAN ----

// Whether no key at or after `next` can begin with the prefix.
bool pastPrefix(const std::string& next, const std::string& prefix) {
  return !prefix.empty() && next >= prefix && next.compare(0, prefix.size(), prefix) != 0;
}

// The parsed options of one SCAN call, copied into the callback so that it does not depend on the
// client's argument buffer.
struct ScanArgs {
  uint64_t cursor = 0;
  std::string match;
  bool has_match = false;
  int count = kScanDefaultCount;
  std::string type;
  bool with_type = false;
};

// Serves one page: the numeric cursor is turned back into the key to go on from, the keyspace is
// read from there, and the key after the page is stored under a new number for the next call. The
// reply is the pair of that number and the page, where 0 tells the client that the walk is
// complete.
void scanPage(RedisEngine& e, Client& c, store::Keys& keys, Context& ctx, const ScanArgs& a) {
  std::optional<std::string> seek = e.ScanState().seekKey(a.cursor);
  if (!seek) return c.WriteError(textError(kUnknownScanCursor));
  // The fixed text at the start of the pattern, as user: in user:*. It lets the walk begin at the
  // first possible match and end after the last one, instead of passing over the whole keyspace.
  std::string prefix = a.has_match ? store::GlobLiteralPrefix(a.match) : std::string();
  e.Disk().SyncWrites(ctx, kWriteSyncLimit);
  SharedGlobal lock(e, ctx);
  if (lock.held() && !c.CheckAlive()) return c.WriteError(errors::kCallerGone);
  // An empty seek key means a new walk, which can start at the prefix. A continued walk takes its
  // stored key instead, or it would return the first page again.
  std::string start = seek->empty() ? prefix : *seek;
  store::Keys::ScanResult page = keys.ScanKeys(start, a.match, a.type, a.count, a.with_type);
  // Goes on while pages come back empty but more keys follow. It ends on the first match, on an
  // error, at the end of the keyspace, after kScanRetries further pages, or when the client has
  // left. An empty reply with a cursor other than 0 is therefore normal and does not mean the end.
  for (int retries = 0; page.keys.empty() && !page.error && !page.next_cursor.empty() &&
                        retries < kScanRetries && c.CheckAlive();
       ++retries) {
    if (pastPrefix(page.next_cursor, prefix)) break;
    // Each extra page is counted as a processed command, because the client would otherwise have
    // had to send another SCAN to get it.
    e.Metrics().dailyProcessedCommands.Add(1);
    page = keys.ScanKeys(page.next_cursor, a.match, a.type, std::min(a.count, kScanRetryCount),
                         a.with_type);
  }
  if (page.error) {
    return c.WriteError(textError(std::string(kScanFailed) + page.error->ToString()));
  }
  uint64_t next = 0;
  if (!page.next_cursor.empty()) {
    // The client is given a number, not the key itself, so the pair must be stored in ScanState;
    // seekKey looks it up when the number comes back.
    next = ScanCursorOf(page.next_cursor);
    e.ScanState().addCursor(next, page.next_cursor);
    // With the rest of the keyspace beyond the prefix nothing more can match, so 0 is answered and
    // the client is spared the remaining calls.
    if (pastPrefix(page.next_cursor, prefix)) next = 0;
  }
  c.BeginArray(2);
  c.WriteBlob(std::to_string(next));
  c.BeginArray(static_cast<int64_t>(page.keys.size()));
  for (const std::string& k : page.keys) c.WriteBlob(k);
}

void cmdScan(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  ScanArgs a;
  {
    const std::string& t = args[0];
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), a.cursor);
    // The whole word must be one unsigned number: an empty word, 12x, -1 and a value above 64 bits
    // are all refused as an invalid cursor.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      return refuse(client, errors::kInvalidCursor);
    }
  }
  for (size_t i = 1; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    bool has_next = i + 1 < args.size();
    if (w == "COUNT") {
      if (!has_next) return refuse(client, errors::kSyntax);
      int64_t n = 0;
      if (!parseInt(client, args[++i], &n)) return;
      // COUNT is brought into range and not refused: 5000 becomes 1000, and 0 or -3 becomes the
      // default of 10. The comparison is made in 64 bits, so the cast to int cannot cut off a
      // large value.
      a.count = n > kScanMaxCount ? kScanMaxCount
                : n <= 0          ? kScanDefaultCount
                                  : static_cast<int>(n);
    } else if (w == "MATCH") {
      if (!has_next) return refuse(client, errors::kSyntax);
      a.match = args[++i];
      a.has_match = true;
    } else if (w == "TYPE") {
      if (!has_next) return refuse(client, errors::kSyntax);
      std::string t = absl::AsciiStrToLower(args[++i]);
      bool known = false;
      // An unknown type name is a syntax error and not an empty result. A type added to the store
      // must be added to kScanTypes as well before SCAN can filter by it.
      for (const char* k : kScanTypes) known = known || t == k;
      if (!known) return refuse(client, errors::kSyntax);
      a.type = std::move(t);
    } else if (w == "WITHTYPE") {
      a.with_type = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // SCAN is logged without its arguments, while KEYS logs its pattern.
  e.AddAuditLog(client, name, {});
  e.ExecuteGeneric(
      client, name,
      [&e, a](Client& c, store::Keys& keys, Context& ctx) { scanPage(e, c, keys, ctx, a); }, false);
}

// ---- WAIT, WAITAOF ----

struct WaitResult {
  int64_t replicas = 0;
  bool local = false;
  // The client left while it waited: nobody is there to answer.
  bool caller_gone = false;
};

// Counts the replicas that have acknowledged at least the target sequence. With acknowledgements
// 5, 9 and 12 and a target of 9 the result is 2.
int64_t replicasAt(RedisEngine& e, uint64_t target) {
  int64_t n = 0;
  for (uint64_t s : e.RuntimeInfo().Cluster().ReplicaSequences()) n += s >= target ? 1 : 0;
  return n;
}

// Polls until the counts reach what is wanted or the time-out is used up. A wait also ends
// when its client has gone (a wait without limit would otherwise keep the connection's
// thread and place for ever) and when the engine stops, so that shutdown never waits on it.
WaitResult waitReplicaAcks(RedisEngine& e, Client& client, Context& ctx, int64_t timeout_ns,
                           int64_t wanted, bool need_local) {
  // Fixed once at the start: the wait covers what has been queued up to now, and writes that other
  // clients add meanwhile do not move the goal away.
  const uint64_t target = e.Persistence().EnqueueSequence();
  // Sleeping here would keep the locks of the script or transaction taken, so the present state is
  // answered at once, whatever time-out was given.
  if (insideScriptOrTxn(ctx)) {
    return {replicasAt(e, target), e.Persistence().WriteSequence() >= target};
  }
  shared::idler::Idler idler(std::chrono::milliseconds(1), std::chrono::milliseconds(10));
  // A time-out of 0 means no limit and is replaced by the largest 64-bit value, about 292 years in
  // nanoseconds, so the loop needs no separate case for it.
  int64_t remaining = timeout_ns == 0 ? std::numeric_limits<int64_t>::max() : timeout_ns;
  bool local = false;
  while (true) {
    // Once the local write has reached the target it stays reached, so it is not asked for again.
    if (!local) local = e.Persistence().WriteSequence() >= target;
    // Tested before the time-out and before the first sleep: a wait that is already satisfied
    // returns without delay, as WAIT with 0 replicas does.
    if (replicasAt(e, target) >= wanted && (!need_local || local)) break;
    if (remaining <= 0 || !e.RunState().Running()) break;
    if (!client.CheckAlive()) return {replicasAt(e, target), local, true};
    Duration slept = idler.Idle();
    // The time slept is added to the context as blocked time and taken off the remaining time.
    // Just the sleeps are counted, not the polling between them.
    ctx.Blocking.BlockedFor += slept;
    remaining -= slept.count();
  }
  return {replicasAt(e, target), local};
}

// When this returns false the client already has its error, from parseInt or from here, so callers
// must return without answering again. The same holds for parseWaitTimeout.
bool parseCount(Client& client, std::string_view text, int64_t* out) {
  if (!parseInt(client, text, out)) return false;
  if (*out < 0) {
    refuse(client, textError(kNegativeCount));
    return false;
  }
  return true;
}

bool parseWaitTimeout(Client& client, std::string_view text, int64_t* out) {
  auto t = parseTimeoutMs(text);
  if (!t.ok()) {
    refuse(client, t.error());
    return false;
  }
  *out = *t;
  return true;
}

// Answers the number of replicas reached even if it is below what was asked for; running out of
// time is not an error.
void cmdWait(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  int64_t wanted = 0, timeout = 0;
  if (!parseCount(client, args[0], &wanted) || !parseWaitTimeout(client, args[1], &timeout)) return;
  e.ExecuteGeneric(
      client, name,
      [&e, wanted, timeout](Client& c, store::Keys&, Context& ctx) {
        WaitResult r = waitReplicaAcks(e, c, ctx, timeout, wanted, false);
        if (r.caller_gone) return c.WriteError(errors::kCallerGone);
        c.WriteInt(r.replicas);
      },
      true);
}

// The first argument is a flag, 0 or 1, for whether the local disk must have the writes too. The
// reply gives the local state first and the replica count second, and reports the true local state
// even when the flag was 0.
void cmdWaitAOF(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  int64_t local = 0, wanted = 0, timeout = 0;
  if (!parseInt(client, args[0], &local)) return;
  if (local != 0 && local != 1) return refuse(client, textError(kNumLocalRange));
  if (!parseCount(client, args[1], &wanted) || !parseWaitTimeout(client, args[2], &timeout)) return;
  e.ExecuteGeneric(
      client, name,
      [&e, local, wanted, timeout](Client& c, store::Keys&, Context& ctx) {
        WaitResult r = waitReplicaAcks(e, c, ctx, timeout, wanted, local == 1);
        if (r.caller_gone) return c.WriteError(errors::kCallerGone);
        c.BeginArray(2);
        c.WriteInt(r.local ? 1 : 0);
        c.WriteInt(r.replicas);
      },
      true);
}

// ---- expiry ----

struct ExpireArgs {
  std::string key;
  int64_t time = 0;
  bool nx = false, xx = false, gt = false, lt = false;
  bool seconds = true, absolute = false;
  KeyIndexes indexes;
};

bool runExpire(RedisEngine& e, Client& c, RedisDB& db, Context& ctx, const ExpireArgs& a) {
  // Checked ahead of the lookup of the entry, so a search index gets an error whatever conditions
  // were given with the command.
  if (db.Exists(a.key) && db.TypeOf(a.key) == "search") {
    c.WriteError(textError(kSearchExpire));
    return false;
  }
  store::EntryPtr entry = live(db, a.key, true);
  if (!entry) {
    c.WriteInt(0);
    return false;
  }
  int64_t current = entry->RemainingTTL().count();
  // A key without expiry reports the value kNoExpiry as its remaining time. As this is the far end
  // of the range, GT refuses such a key, while LT lets any earlier expiry through.
  const bool has_ttl = current != store::kNoExpiry;
  if ((a.nx && has_ttl) || (a.xx && !has_ttl)) {
    c.WriteInt(0);
    return false;
  }
  const int64_t unit = a.seconds ? kSecond : kMillisecond;
  int64_t ttl = 0;
  // Everything is reduced to the time left from now, as that is what SetTTL takes and what GT and
  // LT compare. An absolute time can overflow twice, when it is scaled and when the clock is
  // subtracted, and both are clamped. EXPIREAT with 10,000,000,000 would need 10^19 ns, above the
  // limit of about 9.22 * 10^18, and becomes kNoExpiry - 1.
  if (a.absolute) {
    int64_t at = 0;
    if (__builtin_mul_overflow(a.time, unit, &at)) {
      ttl = a.time > 0 ? store::kNoExpiry - 1 : std::numeric_limits<int64_t>::min();
    } else if (__builtin_sub_overflow(at, store::NowNanos(), &ttl)) {
      ttl = at > 0 ? store::kNoExpiry - 1 : std::numeric_limits<int64_t>::min();
    }
  } else if (__builtin_mul_overflow(a.time, unit, &ttl)) {
    // Beyond the nanosecond range: as far ahead (or behind) as the range allows.
    ttl = a.time > 0 ? store::kNoExpiry - 1 : std::numeric_limits<int64_t>::min();
  }
  // The comparisons are strict, so an expiry equal to the present one is refused by both GT and LT
  // and answered with 0.
  if ((a.gt && !(current < ttl)) || (a.lt && !(current > ttl))) {
    c.WriteInt(0);
    return false;
  }
  store::KeyEvents ev = db.SetTTL(a.key, std::chrono::nanoseconds(ttl));
  // An expiry that is already past removes the key at once. The command still answers 1, but the
  // event is then del instead of expire, and the key's index documents have to go as well.
  const bool deleted = store::IsKeyDeleted(ev);
  notifyEvent(e, ctx, notify::kGeneric, a.key, deleted ? "del" : "expire");
  if (deleted && !a.indexes.empty()) {
    for (const std::string& index : a.indexes.names) {
      if (auto st = db.searchStore().DeleteDocument(index, a.key); !st.ok()) {
        c.WriteError(st.error());
        // Returns true in spite of the error, because the key has been deleted by now and that
        // change must be reported.
        return true;
      }
    }
    if (!a.indexes.stream.empty()) db.searchStore().ClearIndex(a.indexes.stream);
  }
  c.WriteInt(1);
  return true;
}

void cmdXExpire(RedisEngine& e, Client& client, std::string_view name, Args args, bool seconds,
                bool absolute) {
  if (args.size() < 2) return wrongArgs(client, name);
  ExpireArgs a;
  a.key = args[0];
  a.seconds = seconds;
  a.absolute = absolute;
  if (!parseInt(client, args[1], &a.time)) return;
  for (size_t i = 2; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (w == "NX") {
      a.nx = true;
    } else if (w == "XX") {
      a.xx = true;
    } else if (w == "GT") {
      a.gt = true;
    } else if (w == "LT") {
      a.lt = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // NX asks for a key without expiry and the other three conditions are refused beside it. XX may
  // be joined with GT or LT, but GT and LT exclude each other.
  if (a.nx && (a.xx || a.gt || a.lt)) return refuse(client, errors::kNXAndXXGTLT);
  if (a.gt && a.lt) return refuse(client, errors::kGTAndLT);
  std::vector<std::string> index_keys = indexKeysOf(e, a.key, &a.indexes);
  writeKeys(e, client, name, std::span<const std::string>(&a.key, 1), true, index_keys,
            [&e, a](Client& c, RedisDB& db, Context& ctx) { return runExpire(e, c, db, ctx, a); });
}

void cmdExpire(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXExpire(e, c, n, a, true, false);
}
void cmdPExpire(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXExpire(e, c, n, a, false, false);
}
void cmdExpireAt(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXExpire(e, c, n, a, true, true);
}
void cmdPExpireAt(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXExpire(e, c, n, a, false, true);
}

// Answers -2 for a missing key and -1 for a key without expiry, so callers can tell the two apart
// from a time. The lookup is made for reading, and an expired entry is therefore treated as
// missing but not dropped.
void cmdXTTl(RedisEngine& e, Client& client, std::string_view name, Args args, bool seconds,
             bool absolute) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  readOne(e, client, name, key, [&e, key, seconds, absolute](Client& c, RedisDB& db, Context& ctx) {
    store::EntryPtr entry = live(db, key, false);
    if (!entry) {
      notifyKeyMiss(e, ctx, key);
      return c.WriteInt(-2);
    }
    int64_t left = entry->RemainingTTL().count();
    if (left == store::kNoExpiry) return c.WriteInt(-1);
    if (absolute) {
      // Adding half a second before the division rounds to the nearest second: an expiry held as
      // 99.96 s is answered as 100, where plain division would give 99. Milliseconds are cut off
      // instead.
      int64_t at = entry->attributes().ExpirationNanos();
      // The expiry is held to about 50 ms: the nearest second is the one that was set.
      return c.WriteInt(seconds ? (at + kSecond / 2) / kSecond : at / kMillisecond);
    }
    if (seconds) {
      // Rounded to the nearest second as well: 1.4 s left gives 1 and 1.5 s gives 2. A live key
      // with less than half a second left thus answers 0, which is not the same as missing.
      return c.WriteInt(static_cast<int64_t>(std::llround(static_cast<double>(left) / 1e9)));
    }
    c.WriteInt(left / kMillisecond);
  });
}

void cmdTTL(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXTTl(e, c, n, a, true, false);
}
void cmdPTTL(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXTTl(e, c, n, a, false, false);
}
void cmdExpireTime(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXTTl(e, c, n, a, true, true);
}
void cmdPExpireTime(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdXTTl(e, c, n, a, false, true);
}

// Passes no index names, as taking away the expiry leaves the value and its documents untouched. A
// missing key and a key without expiry both answer 0.
void cmdPersist(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  writeKeys(e, client, name, std::span<const std::string>(&key, 1), true, {},
            [&e, key](Client& c, RedisDB& db, Context& ctx) {
              store::EntryPtr entry = live(db, key, true);
              if (!entry || entry->RemainingTTL().count() == store::kNoExpiry) {
                c.WriteInt(0);
                return false;
              }
              db.ClearTTL(key);
              c.WriteInt(1);
              notifyEvent(e, ctx, notify::kGeneric, key, "persist");
              return true;
            });
}

// ---- RENAME, RENAMENX, COPY ----

bool unmovable(std::string_view type) {
  return type == "stream" || type == "search" || type == "vector";
}

// Looks the key up for writing, so an expired entry is dropped first and reported as none rather
// than by its old type.
std::string_view liveType(RedisDB& db, const std::string& key) {
  return live(db, key, true) ? db.TypeOf(key) : std::string_view("none");
}

// Puts a and b, quoted, in place of the two %q marks of the form, in that order. The form must
// hold both marks. The order differs between the forms: the source texts take the type first, the
// destination texts the key. Only the form is searched, so a key that itself contains %q does no
// harm.
base::Error moveRefused(std::string_view form, std::string_view a, std::string_view b) {
  std::string text(form);
  std::string out;
  size_t first = text.find("%q");
  out = text.substr(0, first) + errors::Quote(a);
  size_t second = text.find("%q", first + 2);
  out += text.substr(first + 2, second - first - 2) + errors::Quote(b) + text.substr(second + 2);
  return base::Error(out);
}

constexpr std::string_view kRenameSource = "renaming a %q type key %q is not supported";
constexpr std::string_view kRenameDestination =
    "renaming to an existing newkey %q with %q type is not supported";
constexpr std::string_view kCopySource = "copying a %q type key %q is not supported";
constexpr std::string_view kCopyDestination =
    "copying to an existing newkey %q with %q type is not supported";

struct RenameArgs {
  std::string source, destination;
  KeyIndexes source_indexes, destination_indexes;
  bool nx = false;
};

// All refusals come before db.Rename, so that a refused command has changed nothing. A missing
// source is not tested here; it comes back as an error status from Rename.
bool runRename(RedisEngine& e, Client& c, RedisDB& db, Context& ctx, const RenameArgs& a) {
  if (a.nx && live(db, a.destination, true)) {
    c.WriteInt(0);
    return false;
  }
  std::string_view st = liveType(db, a.source);
  if (unmovable(st)) {
    c.WriteError(moveRefused(kRenameSource, st, a.source));
    return false;
  }
  // With NX a live destination has already ended the command above, so there is no destination
  // type left to check.
  if (!a.nx) {
    std::string_view dt = liveType(db, a.destination);
    if (unmovable(dt)) {
      c.WriteError(moveRefused(kRenameDestination, a.destination, dt));
      return false;
    }
  }
  auto [ev, status] = db.Rename(a.source, a.destination, a.source_indexes, a.destination_indexes);
  if (!status.ok()) {
    c.WriteError(status.error());
    // An error because the source was missing counts as no change; after any other error a change
    // is assumed.
    return !store::IsKeyMissed(ev);
  }
  ctx.Blocking.NotifyKey(a.destination);
  // Renaming a key to itself succeeds but moves nothing, so no events are sent.
  if (a.source != a.destination) {
    notifyEvent(e, ctx, notify::kGeneric, a.source, "rename_from");
    notifyEvent(e, ctx, notify::kGeneric, a.destination, "rename_to");
  }
  if (a.nx) {
    c.WriteInt(1);
  } else {
    c.WriteOK();
  }
  return true;
}

// Looks up the indexes of both keys before Execute, since the value leaves the indexes of the
// source and enters those of the destination, and both sets have to be locked for that.
void renameCommand(RedisEngine& e, Client& client, std::string_view name, Args args, bool nx) {
  if (args.size() != 2) return wrongArgs(client, name);
  RenameArgs a;
  a.source = args[0];
  a.destination = args[1];
  a.nx = nx;
  std::vector<std::string> src_keys = indexKeysOf(e, a.source, &a.source_indexes);
  std::vector<std::string> dst_keys = indexKeysOf(e, a.destination, &a.destination_indexes);
  std::vector<std::string> index_keys;
  if (nx) {
    index_keys = a.source_indexes.names;
    index_keys.insert(index_keys.end(), dst_keys.begin(), dst_keys.end());
  } else {
    index_keys = dst_keys;
    index_keys.insert(index_keys.end(), a.source_indexes.names.begin(),
                      a.source_indexes.names.end());
  }
  std::vector<std::string> keys{a.source, a.destination};
  writeKeys(e, client, name, keys, false, index_keys,
            [&e, a](Client& c, RedisDB& db, Context& ctx) { return runRename(e, c, db, ctx, a); });
}

void cmdRename(RedisEngine& e, Client& c, std::string_view n, Args a) {
  renameCommand(e, c, n, a, false);
}
void cmdRenameNx(RedisEngine& e, Client& c, std::string_view n, Args a) {
  renameCommand(e, c, n, a, true);
}

struct CopyArgs {
  std::string source, destination;
  bool replace = false;
  KeyIndexes destination_indexes;
};

// The type checks are the same as for RENAME, and REPLACE does not lift them: an existing stream,
// search index or vector is not overwritten.
bool runCopy(RedisEngine& e, Client& c, RedisDB& db, Context& ctx, const CopyArgs& a) {
  std::string_view st = liveType(db, a.source);
  if (unmovable(st)) {
    c.WriteError(moveRefused(kCopySource, st, a.source));
    return false;
  }
  std::string_view dt = liveType(db, a.destination);
  if (unmovable(dt)) {
    c.WriteError(moveRefused(kCopyDestination, a.destination, dt));
    return false;
  }
  // Both facts are noted before db.Copy, as afterwards the destination exists and could not be
  // told from one that was there before. They decide between a key miss, a new event and neither.
  const bool source_missing = st == "none";
  const bool destination_new = dt == "none";
  auto [copied, status] = db.Copy(a.source, a.destination, a.replace, a.destination_indexes);
  if (!status.ok()) {
    c.WriteError(status.error());
    return true;
  }
  if (!copied) {
    c.WriteInt(0);
    if (source_missing) notifyKeyMiss(e, ctx, a.source);
    return true;
  }
  ctx.Blocking.NotifyKey(a.destination);
  c.WriteInt(1);
  if (destination_new) notifyEvent(e, ctx, notify::kNew, a.destination, "new");
  notifyEvent(e, ctx, notify::kGeneric, a.destination, "copy_to");
  return true;
}

void cmdCopy(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  CopyArgs a;
  a.source = args[0];
  a.destination = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (w == "REPLACE") {
      a.replace = true;
    } else if (w == "DB") {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      int64_t db = 0;
      if (!parseInt(client, args[++i], &db)) return;
      // DB is accepted for clients that send it, but just with 0, as there is a single database.
      if (db != 0) {
        return refuse(client,
                      textError("ERR Only 0th database is supported! Selected DB: " + args[i]));
      }
    } else {
      return refuse(client, errors::CommandNotAvailable("COPY " + args[i]));
    }
  }
  std::vector<std::string> index_keys = indexKeysOf(e, a.destination, &a.destination_indexes);
  std::vector<std::string> keys{a.source, a.destination};
  writeKeys(e, client, name, keys, false, index_keys,
            [&e, a](Client& c, RedisDB& db, Context& ctx) { return runCopy(e, c, db, ctx, a); });
}

// ---- MEMORY ----

// A stream keeps only its metadata and recent entries in memory (its resident log aside): its
// stored entries count as the average size of a sample of them read from the disk store. -1
// when the sample cannot be read.
int64_t streamMemoryUsage(RedisEngine& e, RedisDB& db, Context& ctx, const std::string& key,
                          const store::StreamEntry& stream, int64_t samples) {
  // Read together with the length below while the lock is still held; the estimate must not mix in
  // values that change once it is released.
  const int64_t base = stream.MemoryCost();
  // The resident log's entries are in memory, its cost counted, and not on disk.
  const int64_t stored =
      stream.Len() - (stream.resident() ? static_cast<int64_t>(stream.resident()->size()) : 0);
  if (stored <= 0) return base;
  // Inside a script or a transaction the locks stay taken, as for DUMP.
  shared::sync::locks::Locker* lock =
      ctx.Script.Nested || ctx.Txn.Started ? nullptr : ctx.Exec.Locker;
  const std::string entries = store::StreamEntriesKey(key);
  // Both the key and its separate entries key are waited for, since the sample is read from disk
  // and would otherwise miss entries that are still in the write queue.
  e.WaitKeyWritten(key, lock);
  e.WaitKeyWritten(entries, lock);
  disk::FieldLoadOptions o;
  o.Start = store::ZeroDiskStreamId();
  o.MaxCount = std::min(samples, kMemoryMaxSamples);
  // The average needs just the number and the size of the sampled entries, so their values are not
  // asked for.
  o.NoValues = true;
  // The lock is released during the disk read so that other commands on the key need not wait for
  // it, and taken again before the result is looked at, so it is held on the error path too.
  if (lock) lock->Unlock();
  auto read = db.view().LoadFields(entries, o);
  if (lock) lock->Lock();
  if (!read.ok()) return -1;
  const auto n = static_cast<int64_t>(read->fields.size());
  if (n == 0) return base;
  // Example: a base of 2000 bytes, 900 stored entries and a sample of 10 entries with 500 bytes in
  // total give 50 bytes each and 2000 + 900 * 50 = 47000. An entry counts as 1 byte at least. The
  // product is formed in 128 bits, as it could exceed 64, and then capped.
  const __int128 total = static_cast<__int128>(base) +
                         static_cast<__int128>(stored) * std::max<int64_t>(1, read->size / n);
  return total > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(total);
}

void cmdMemory(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  char buf[16];
  if (upperWord(args[0], buf) != "USAGE") {
    return refuse(client, errors::CommandNotAvailable("MEMORY " + args[0]));
  }
  if (args.size() != 2 && args.size() != 4) return wrongArgs(client, name);
  int64_t samples = kMemoryDefaultSamples;
  if (args.size() == 4) {
    if (upperWord(args[2], buf) != "SAMPLES") return refuse(client, errors::kSyntax);
    if (!parseInt(client, args[3], &samples)) return;
    // The sample size ends up between 10 and 1000: 5 is raised to 10 here, 50 stays, and 5000 is
    // cut to 1000 in streamMemoryUsage. For types other than streams it has no effect.
    samples = std::max(samples, kMemoryDefaultSamples);
  }
  std::string key = args[1];
  readOne(e, client, name, key, [&e, key, samples](Client& c, RedisDB& db, Context& ctx) {
    store::EntryPtr entry = db.GetEntry(key).first;
    if (!entry) return c.WriteNull();
    // A search index lives in its files, which the memory accounting leaves to the page cache.
    if (entry->Kind() == store::EntryKind::kSearch) {
      if (const search::Context* index = static_cast<const store::SearchEntry&>(*entry).Value()) {
        uint64_t size = 0;
        index->ForEachFile([&size](const std::string&, uint64_t n) { size += n; });
        return c.WriteInt(static_cast<int64_t>(size));
      }
    }
    if (entry->Kind() == store::EntryKind::kStream) {
      return c.WriteInt(streamMemoryUsage(e, db, ctx, key,
                                          static_cast<const store::StreamEntry&>(*entry), samples));
    }
    c.WriteInt(entry->MemoryCost());
  });
}

// ---- DUMP, RESTORE ----

void cmdDump(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  readOne(e, client, name, key, [&e, key](Client& c, RedisDB& db, Context& ctx) {
    store::EntryPtr entry = live(db, key, false);
    if (!entry) {
      notifyKeyMiss(e, ctx, key);
      return c.WriteNull();
    }
    // Stays empty for all types but streams, whose older entries are not in memory. For a stream
    // it supplies the entries from the store when DumpEntry asks for them. It refers to locals of
    // this callback, so it must not be used after the callback has returned.
    rdb::StreamEntriesFn stream_entries;
    if (entry->Kind() == store::EntryKind::kStream) {
      const auto length =
          static_cast<uint64_t>(static_cast<const store::StreamEntry&>(*entry).Len());
      stream_entries = [&e, &c, &db, &ctx, &key, length] {
        return StreamEntriesForDump(e, c, db, ctx, key, length);
      };
    }
    auto payload = rdb::DumpEntry(*entry, stream_entries);
    if (!payload.ok()) return c.WriteError(payload.error());
    c.WriteBlob(*payload);
  });
}

struct RestoreArgs {
  std::string key;
  int64_t ttl = 0;
  std::string payload;
  bool replace = false, absttl = false;
  KeyIndexes indexes;
};

// Works in two halves. First the payload, its type and the room in the indexes are checked, and a
// refusal there leaves the old value in place. Then the old documents and the old value are
// removed, the new value is read in, and expiry, index documents and events follow. A new check
// belongs in the first half.
bool runRestore(RedisEngine& e, Client& c, RedisDB& db, Context& ctx, const RestoreArgs& a) {
  if (!a.replace && live(db, a.key, true)) {
    c.WriteError(errors::kBusyKey);
    return false;
  }
  if (!rdb::VerifyValueChecksum(a.payload).ok()) {
    c.WriteError(errors::kBadDumpPayload);
    return false;
  }
  // The trailer is not part of the value and is cut off once the checksum has passed. The body is
  // a view into a.payload, which must stay alive and unchanged until ReadValue is done.
  std::string_view body =
      std::string_view(a.payload).substr(0, a.payload.size() - rdb::kTrailerLen);
  const store::Config& cfg = *db.config();
  if (auto st = rdb::VerifyValue(body, static_cast<int64_t>(cfg.MaxEntrySize),
                                 static_cast<int64_t>(cfg.MaxValueSize), 0);
      !st.ok()) {
    c.WriteError(st.error());
    return false;
  }
  const uint8_t type = static_cast<uint8_t>(body[0]);
  if (auto st = RdbValueHandler::Accepts(type); !st.ok()) {
    c.WriteError(st.error());
    return false;
  }
  // A valid checksum proves nothing (it is public): a value that would break a store's
  // invariants is refused here, before anything is replaced.
  if (auto st = rdb::ValidateValue(body,
                                   cfg.MaxEntrySize > 0
                                       ? cfg.MaxEntrySize
                                       : static_cast<uint64_t>(rdb::kDefaultVerifyEntrySize),
                                   cfg.MaxValueSize);
      !st.ok()) {
    c.WriteError(st.error());
    return false;
  }
  if (!a.indexes.empty()) {
    // The indexes that would gain a document from this value, chosen by its type, since an index
    // over one kind of value is not concerned by another. Types not listed leave the span empty,
    // and no index is checked.
    std::span<const std::string> checked;
    switch (type) {
      case rdb::kTypeString:
        checked = store::StringIndexNames(a.indexes);
        break;
      case 4:
      case 9:
      case 13:
      case 16:
      case 24:
      case 25:
        checked = store::HashIndexNames(a.indexes);
        break;
      case rdb::kTypeModule2:
        // The names from position strEnd onward: with five names and strEnd 2 the last three are
        // checked.
        checked = std::span<const std::string>(a.indexes.names)
                      .subspan(static_cast<size_t>(a.indexes.strEnd));
        break;
      default:
        break;
    }
    for (const std::string& index : checked) {
      // All indexes are asked before the first document is removed, so a full index refuses the
      // command while key and documents are still whole.
      if (auto st = db.searchStore().CheckMaxDocumentCount(index); !st.ok()) {
        c.WriteError(st.error());
        return false;
      }
    }
    if (auto st = db.searchStore().DeleteDocuments(a.key, a.indexes); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  // Without REPLACE Delete is not called at all. The flag is true if an old value was really
  // removed, and decides whether a del event is sent, also when the restore fails afterwards.
  const bool replaced = a.replace && db.Delete(a.key);
  RdbValueHandler receiver(db, ctx, a.indexes.stream);
  base::Status read = rdb::ReadValue(a.key, body, receiver, 0);
  // Finish is called when reading went well, and its status counts too: a value is restored when
  // both succeed.
  if (read.ok()) read = receiver.Finish();
  if (!read.ok()) {
    // No part of a value that could not be restored whole stays under the key.
    db.Delete(a.key);
    c.WriteError(read.error());
    if (replaced) notifyEvent(e, ctx, notify::kGeneric, a.key, "del");
    return true;
  }
  bool expired = false;
  // A time of 0 means no expiry. Otherwise it is milliseconds from now, or a point in time with
  // ABSTTL. Overflow is clamped as for EXPIRE: far ahead becomes kNoExpiry - 1, so that the key
  // still has an expiry, and far behind becomes -1, which is already past.
  if (a.ttl != 0) {
    int64_t ttl = 0;
    if (a.absttl) {
      int64_t at = 0;
      if (__builtin_mul_overflow(a.ttl, kMillisecond, &at) ||
          __builtin_sub_overflow(at, store::NowNanos(), &ttl)) {
        ttl = a.ttl > 0 ? store::kNoExpiry - 1 : -1;
      }
    } else if (__builtin_mul_overflow(a.ttl, kMillisecond, &ttl)) {
      ttl = a.ttl > 0 ? store::kNoExpiry - 1 : -1;
    }
    expired = store::IsKeyDeleted(db.SetTTL(a.key, std::chrono::nanoseconds(ttl)));
  }
  base::Status idx = base::Ok();
  // A value whose expiry is past is gone again at this point. It must not be added to the indexes,
  // and no new or restore event is sent, yet the command answers OK.
  if (expired) {
    if (!a.indexes.stream.empty()) db.searchStore().ClearIndex(a.indexes.stream);
  } else if (!a.indexes.empty()) {
    idx = db.searchStore().AddDocuments(a.key, a.indexes);
  }
  if (idx.ok()) {
    c.WriteOK();
  } else {
    c.WriteError(idx.error());
  }
  if (replaced) notifyEvent(e, ctx, notify::kGeneric, a.key, "del");
  if (!expired) {
    notifyEvent(e, ctx, notify::kNew, a.key, "new");
    notifyEvent(e, ctx, notify::kGeneric, a.key, "restore");
  }
  return true;
}

void cmdRestore(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  RestoreArgs a;
  a.key = args[0];
  if (!parseInt(client, args[1], &a.ttl)) return;
  a.payload = args[2];
  for (size_t i = 3; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (w == "REPLACE") {
      a.replace = true;
    } else if (w == "ABSTTL") {
      a.absttl = true;
    } else if (w == "IDLETIME" || w == "FREQ") {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      int64_t ignored = 0;
      if (!parseInt(client, args[++i], &ignored)) return;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // Has to come before the move below, which empties a.key.
  std::vector<std::string> index_keys = indexKeysOf(e, a.key, &a.indexes);
  // Held through a shared pointer so that copying the callback copies a pointer and not the
  // payload, which may be large. The key span passed to writeKeys points into this object too, as
  // a no longer holds the key.
  auto state = std::make_shared<RestoreArgs>(std::move(a));
  writeKeys(e, client, name, std::span<const std::string>(&state->key, 1), false, index_keys,
            [&e, state](Client& c, RedisDB& db, Context& ctx) {
              return runRestore(e, c, db, ctx, *state);
            });
}

// Maps command names to handlers. UNLINK shares the handler of DEL, so both behave alike and
// differ just in the name passed along.
constexpr NamedHandler kKeyspaceCommands[] = {
    {"COPY", cmdCopy},
    {"DEL", cmdDel},
    {"EXISTS", cmdExists},
    {"EXPIRE", cmdExpire},
    {"EXPIREAT", cmdExpireAt},
    {"EXPIRETIME", cmdExpireTime},
    {"KEYS", cmdKeys},
    {"PERSIST", cmdPersist},
    {"PEXPIRE", cmdPExpire},
    {"PEXPIREAT", cmdPExpireAt},
    {"PEXPIRETIME", cmdPExpireTime},
    {"PTTL", cmdPTTL},
    {"RANDOMKEY", cmdRandomKey},
    {"RENAME", cmdRename},
    {"RENAMENX", cmdRenameNx},
    {"TOUCH", cmdTouch},
    {"TTL", cmdTTL},
    {"TYPE", cmdType},
    {"SCAN", cmdScan},
    {"UNLINK", cmdDel},
    {"MEMORY", cmdMemory},
    {"DUMP", cmdDump},
    {"RESTORE", cmdRestore},
    {"WAIT", cmdWait},
    {"WAITAOF", cmdWaitAOF},
};

}  // namespace

// The one entry point visible outside this unit: the handlers and their table are local, so the
// commands exist for the engine once this has run.
void RegisterKeyspaceCommands() {
  for (const NamedHandler& h : kKeyspaceCommands) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
