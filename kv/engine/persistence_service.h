// PersistenceService is the engine's write-behind persistence: every update record the keyspace
// emits gets the next sequence number, marks its key dirty and joins the persistence queue; one
// persistence loop writes the queue in batches into the disk database (the LSM store, in memory
// when no directory is configured, or the B+tree store), syncs it when it falls idle and runs
// the persistence tasks in queue order. It also keeps the state of key loading (keys being
// loaded, keys known to be absent, the load rate), the persistence metrics and the disk views.
//
// While nothing reads the updates one by one (no update handler, trim bound or update-queue
// reader), a step keeps only the last of consecutive main values of one key: the store takes a
// step whole, so it ends the same, with fewer updates to number, queue and write.
//
// A batch that the database refuses is never dropped while the engine runs: the loop retries it
// with back-off, the pending count grows, and the engine's write admission holds writers back
// until it is written. The update queue inside the database is trimmed below what every
// registered reader has fetched (everything written when nobody reads it).
//
// Thread safety: Write, the loading state, the views and the metrics may be used from any
// thread. OpenDatabase, StartLoop, StopAndAwait and ResetSeq are called by the engine under its
// global lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/disk/database.h"
#include "kv/engine/config.h"
#include "kv/engine/persistence_dirty_keys.h"
#include "kv/engine/persistence_disk_keys.h"
#include "kv/record/record.h"
#include "kv/shared/rate/token_bucket.h"
#include "kv/shared/sync/spin_mutex.h"
#include "kv/store/entry.h"
#include "kv/store/keyspace_map.h"
#include "kv/store/persistence.h"
#include "kv/store/published.h"

namespace spdlog {
class logger;
}

namespace kv::engine {

inline constexpr size_t kMaxKeySize = 32768;

// Limits of the queue and its batches.
// The most updates the loop hands a store in one batch, whatever it asks for (the B+tree asks
// for this many; Database::BatchUpdates). Writers get room for three of its batches.
inline constexpr size_t kMaxStoreBatchUpdates = 400000;
// The queue's room: above the largest write admission limit (three of the largest batch a store
// may ask for) and the updates numbered on their way into the queue (the ring's slots), so that
// writers are held back, and refused in time, by the admission (the engine's
// waitForPersistenceQueue) before they would wait, untimed, for a slot. (It was 400,000, a third
// of the B+tree's room: writers over a B+tree that stopped writing all waited for ever.)
inline constexpr size_t kQueueSlots = 3 * kMaxStoreBatchUpdates + 65536;
inline constexpr size_t kBatchUpdates = 32768;
inline constexpr uint64_t kBatchBytes = 104857600;
inline constexpr uint64_t kQueueBytesLimit = 1073741824;
inline constexpr size_t kMissingKeysCap = 10240;
// Past these (updates queued and not yet written, bytes queued) the queue counts as backlogged
// (PersistenceService::Backlogged): writers then look at the exact figures to see whether they
// must wait. They sit below every limit writers are held back at, by more than the updates
// numbered and still on their way into the queue can come to (the ring's 32768 slots).
inline constexpr uint64_t kBacklogUpdates = 57344;
inline constexpr uint64_t kBacklogBytes = uint64_t{1} << 29;

// Released once by its owner; any number of threads wait for it.
class WaitGroup {
 public:
  void Release();
  void Wait();
  bool Released();

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ ZV_GUARDED_BY(mu_) = false;
};
using WaitGroupPtr = std::shared_ptr<WaitGroup>;

// The ordered tasks of one loop run: deferred tasks with an id replace each other in place.
class TaskList {
 public:
  void AddOrRun(const std::string& id, std::function<void()> task, bool deferred);
  void Run();
  bool Empty() const { return tasks_.empty(); }

 private:
  std::vector<std::function<void()>> tasks_;
  std::unordered_map<std::string, size_t> ids_;
};

struct PersistenceMetrics {
  std::atomic<int64_t> entryCount{0};
  std::atomic<int64_t> diskUsage{0};
  std::atomic<uint64_t> dataSize{0};
  std::atomic<uint64_t> loadedEntryCount{0};
  std::atomic<uint64_t> storedEntryCount{0};
  std::atomic<uint64_t> deletedEntryCount{0};
  std::atomic<uint64_t> expiredEntryCount{0};
  std::atomic<uint64_t> evictedEntryCount{0};
  std::atomic<uint64_t> expiredFieldCount{0};
  std::atomic<uint64_t> updateQueueSeq{0};
  std::atomic<uint64_t> updateQueueSize{0};
  std::atomic<uint64_t> dailyReadBytes{0};
  std::atomic<uint64_t> dailyWrittenBytes{0};
  std::atomic<uint64_t> monthlyReadBytes{0};
  std::atomic<uint64_t> monthlyWrittenBytes{0};
  // Batches the database refused (each retry counts) and whether the last attempt failed.
  std::atomic<uint64_t> failedBatchWrites{0};
  std::atomic<bool> writesFailing{false};
  std::atomic<int64_t> maxQueueLatencyNs{0};
  std::atomic<int64_t> dataSizeUpdateTime{0};
};

struct PersistenceOptions {
  PersistenceConfig Config;
  std::shared_ptr<record::UpdateHandler> UpdateHandler;
  // When set, the sequence below which the update queue may be trimmed; by default the queue
  // keeps what its registered readers have not fetched.
  disk::MaxTrimSequence TrimSequence;
  bool StartPaused = false;
  std::shared_ptr<spdlog::logger> Logger;
  // Says whether a main value may have fields (the store's IsCollectionMetadata).
  disk::ShouldSeekFields HasFields;
  // Turns the database's data size and key count into the reported data size.
  std::function<uint64_t(uint64_t data_size, int64_t keys)> SizeEstimator;
  // Opens the database in place of the adapter DBType names (tests inject faults with it).
  std::function<base::Result<std::unique_ptr<disk::Database>>(const disk::Options&)>
      DatabaseFactory;
  // The first pause before a refused batch is written again; each pause doubles, up to 40 of
  // these (tests shorten it).
  std::chrono::milliseconds RetryUnit{250};
};

class PersistenceService final : public store::PersistentStorage, public store::PersistenceView {
 public:
  static base::Result<std::unique_ptr<PersistenceService>> New(std::string uid,
                                                               PersistenceOptions options);
  ~PersistenceService() override;
  PersistenceService(const PersistenceService&) = delete;
  PersistenceService& operator=(const PersistenceService&) = delete;

  // ---- lifecycle ----
  base::Status OpenDatabase();
  void StartLoop();
  // Closes the queue, waits for the loop to write what was queued, closes the database.
  void StopAndAwait();
  base::Status Reconfigure(const PersistenceConfig& config);
  const PersistenceConfig* Config() const { return config_.Load(); }
  bool Open() const { return open_.load(std::memory_order_acquire); }

  // ---- PersistentStorage ----
  uint64_t EnqueueSequence() override { return enqueue_seq_.load(std::memory_order_acquire); }
  uint64_t Write(shared::record::Field update) override {
    return EnqueueRecordUpdate(std::move(update));
  }
  uint64_t WriteFrom(shared::record::Field& update) override {
    return EnqueueRecordUpdate(std::move(update));
  }
  bool BeginGroup() override;
  void EndGroup() override;
  void SettleGroup() override { settleOwnGroup(); }
  void JoinNumbered() override { publishDeferred(); }
  bool WhenSequenced(std::function<void(uint64_t)> fn) override;
  void StampKey(std::string_view key, std::atomic<uint32_t>* at) override;
  void KeepMark(std::string_view key, uint64_t seq) override;
  void ForgetStamp(const std::atomic<uint32_t>* at) override;
  void ForEachStaged(const std::function<void(const shared::record::Field&)>& fn) override;
  uint64_t WriteSequence() override { return write_seq_.load(std::memory_order_acquire); }
  // The store in memory, while nothing reads the updates one by one.
  bool KeepsValuesBehind() const override {
    return in_memory_ && !keeps_every_update_.load(std::memory_order_relaxed);
  }
  bool MayHoldValuesBehind() const override { return in_memory_; }
  // Under deferred queueing the queue gets copies of a step's short updates, and the thread
  // keeps their strings for its next ones.
  shared::record::Field Recycled() override;
  shared::record::Field* Staged() override;
  void WriteStaged() override;
  // Waits until the update of sequence `target` has reached the database, at most `max`; true
  // when it has. Wakes as the loop writes the batch holding it.
  bool AwaitWritten(uint64_t target, std::chrono::microseconds max);
  // Whether writers may have to wait for the queue to drain.
  bool MayBacklog() const { return true; }
  // Whether the queue may be past kBacklogUpdates or kBacklogBytes. While it is not, a writer
  // needs no other figure of the queue: this reads a flag that changes only as the queue crosses
  // the marks, so the writers' cores keep its line, where the counters it stands for are written
  // by every step (or every batch). It may lag a crossing briefly: it is set again by the
  // next step that joins the queue, and cleared by the next batch written.
  bool Backlogged() const { return backlogged_.load(std::memory_order_relaxed); }
  uint64_t PendingBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  // The last sequence numbered as the calling thread saw it lately: while it serves a request
  // or pipelined batch whose steps it numbered and has not yet moved into the queue, its own
  // last step's (a reading of the shared counter taken moments ago, short by at most what
  // other writers numbered since), else the counter itself (EnqueueSequence). The counter is
  // written by every step on every writer's core, so each read of it costs a transfer of its
  // line: the write admission reads this one where it may.
  uint64_t RecentEnqueueSequence();
  // Whether keys dropped from memory can be loaded again.
  bool CanReload() const { return true; }

  // Takes the update (left moved from).
  uint64_t EnqueueRecordUpdate(shared::record::Field&& update);
  // Called before taking the locks of the keys a step will update: starts loading what numbering
  // the step reads for them (their disk key filter words), and the thread's own buffer the step
  // is staged in, so that their misses are not taken under the locks. Only a hint. The keys'
  // dirty marks are not fetched: a write of a resident key is stamped in its entry (StampKey),
  // and fetching the marks' lines for writing would take them from the other writers for
  // nothing; numbering fetches those a step needs itself.
  void PrefetchKeys(std::span<const std::string> keys) const {
    prefetchOwnGroup();
    if (!disk_keys_.Armed()) return;
    for (const std::string& key : keys) disk_keys_.PrefetchHashed(DirtyKeys::HashOf(key));
  }
  // Until the matching EndDeferredQueueing, the steps this thread numbers under its keys' locks
  // get their sequences and dirty marks at once, but join the queue (and reach the update
  // handler) only at EndDeferredQueueing, which the caller reaches after letting go of the
  // locks: the rest of the step costs no other writer of those keys any wait. Anything the
  // thread waits for or queues in between (a task, a wait for a write, a read of a dirty mark)
  // joins its numbered steps to the queue first. Calls nest. In a pipelined batch that allows
  // it (shared::sync::DeferredHandOff), the outermost EndDeferredQueueing only fills the step's
  // ring slots and leaves their move into the queue to the batch, which makes it before any of
  // its replies is written or the thread waits; a wait for a write makes it first as well.
  void BeginDeferredQueueing();
  void EndDeferredQueueing();
  std::optional<Dirty> IsDirty(std::string_view key);
  // Drops the dirty marks whose update is written.
  void PurgeDirtyKeys();
  size_t DirtyCount() const { return dirty_keys_.Size(); }
  // Returns once every update queued before the call has been handed to the database.
  void DrainPendingWrites(bool update_stats);
  // DrainPendingWrites for a reader that answers a client: gives up, with the store's error,
  // once the database has refused every write for at least `failing_for` (a full disk), as the
  // queued updates then stay queued until it takes writes again. Transient refusals are waited
  // out.
  base::Status AwaitPendingWrites(bool update_stats, std::chrono::milliseconds failing_for);
  // Waits, up to `failing_for`, for a database that refuses writes to take them again: the same
  // error as AwaitPendingWrites once it has refused every write that long, else Ok (at once
  // when it takes writes). It waits for no queued write, only for the store.
  base::Status AwaitWritesTaken(std::chrono::milliseconds failing_for);
  // Empties the database at seq (FLUSHDB, FLUSHALL); the reset's error. A batch the database
  // refuses meanwhile is given up: the reset supersedes it.
  base::Status ResetSeq(uint64_t seq);
  bool Resetting() const { return resetting_.load(std::memory_order_acquire); }

  // ---- tasks ----
  bool SubmitTask(std::string id, std::function<void()> task);
  void RunTask(std::function<void()> task);
  // Runs op on the database in queue order, without waiting; "database is closed" when the
  // queue is closed. What op writes bypasses the queue: the disk key filter stops answering.
  base::Status RunAndForget(std::string id, std::function<base::Status(disk::Database&)> op);
  base::Status RunAndWait(std::string id, std::function<base::Status(disk::Database&)> op);
  base::Status SetDatabaseSequence(uint64_t seq);
  base::Status SetDatabaseSequenceAfterFullSync(uint64_t seq);
  base::Status SetDatabaseNumber(std::string name, uint64_t value);
  base::Status SetDatabaseNumberIfChanged(std::string name, uint64_t value);

  // ---- key loading ----
  // (wait group, new): force takes any load over.
  std::pair<WaitGroupPtr, bool> MarkKeyLoading(const std::string& key, bool force);
  WaitGroupPtr LoadingWaitGroup(std::string_view key);
  bool IsLoadCurrent(std::string_view key, const WaitGroupPtr& wg);
  void UnmarkLoadingKey(const std::string& key, const WaitGroupPtr& wg);
  // Reads a key from disk at the load rate and builds its entry; nullptr when absent. The
  // error "entry expired" when the stored entry's time to live has passed.
  base::Result<store::EntryPtr> LoadEntry(const std::string& key);
  void AddMissingKey(const std::string& key);
  // Whether the key is known to have no copy on disk: it is in the missing-keys cache, or the
  // queue has never carried it since the database was found empty (DiskKeyFilter).
  bool IsMissingKey(std::string_view key) const;
  // Whether the disk key filter answers (tests).
  bool DiskKeyFilterArmedForTesting() const { return disk_keys_.Armed(); }
  // How long the loop holds back an open group that stopped growing (250 ms); for tests that
  // must not see a slow machine's pause as a stopped group.
  static void SetOpenGroupHoldForTesting(std::chrono::milliseconds hold);
  void ResetMissingKeys();
  size_t MissingKeysCount() const { return missing_keys_.Size(); }

  // ---- store::PersistenceView: direct disk reads ----
  base::Result<std::optional<record::Record>> Load(std::string_view key) override;
  base::Result<bool> Exists(std::string_view key) override;
  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override;
  base::Result<bool> ViewField(std::string_view key, std::string_view field,
                               const std::function<base::Status(std::string_view)>& fn) override;
  base::Status ViewFields(std::string_view key, const std::vector<std::string>& fields,
                          const std::function<base::Status(int, std::string_view)>& fn) override;
  base::Result<disk::LoadedFields> LoadFields(std::string_view key,
                                              const disk::FieldLoadOptions& opts) override;

  // ---- views for readers outside the loop ----
  // A read-only view of the database open now (a closed one when none), counting the bytes it
  // reads into the metrics.
  std::unique_ptr<disk::DatabaseView> View();
  // The database itself, for the loop's own tasks and tests; may be a ClosedDB.
  // What the caller writes through it bypasses the queue, so the disk key filter stops
  // answering.
  std::shared_ptr<disk::Database> DatabaseForTesting() {
    disk_keys_.Disarm();
    return sharedDatabase();
  }

  // The most updates the open store takes in one batch (Database::BatchUpdates, at most
  // kMaxStoreBatchUpdates; 0 for the loop's own bound, kBatchUpdates).
  size_t StoreBatchUpdates() const {
    const disk::Database* db = database();
    return db != nullptr ? std::min(db->BatchUpdates(), kMaxStoreBatchUpdates) : 0;
  }

  // Update-queue readers: the queue keeps every update from the position a reader has
  // acknowledged on.
  class QueueReader {
   public:
    void Acknowledge(uint64_t seq) { position_.store(seq, std::memory_order_release); }
    uint64_t Position() const { return position_.load(std::memory_order_acquire); }

   private:
    std::atomic<uint64_t> position_{0};
  };
  std::shared_ptr<QueueReader> RegisterQueueReader(uint64_t from);
  void UnregisterQueueReader(const std::shared_ptr<QueueReader>& r);

  // ---- metrics and statistics ----
  PersistenceMetrics& Metrics() { return metrics_; }
  void UpdateDataStatsNow(bool force);
  void UpdateDiskUsage();
  std::string EvictionPolicy() const { return Config()->EvictionPolicy; }
  // The scan cursor shared by disk eviction and the disk expiry purge.
  std::string LastPrefix() const;
  void SetLastPrefix(std::string p);
  std::atomic<int64_t>& EvictSampler() { return evict_sampler_; }
  // The sample size of the disk expiry purge and its last hit ratio.
  std::atomic<int64_t>& ExpSampler() { return exp_sampler_; }
  std::atomic<double>& ExpRatio() { return exp_ratio_; }
  std::atomic<int64_t>& LastForcedPurge() { return last_forced_purge_; }
  spdlog::logger& Logger() { return *logger_; }
  // One warning per second at most.
  bool SampledErrorAllowed();

 private:
  // Starts fetching what the calling thread's next step fills under its keys' locks.
  static void prefetchOwnGroup();
  // Whether a direct read may go to disk for the key (false: its last queued update deletes
  // it); waits for the key's queued writes first when asked.
  bool settledOnDisk(std::string_view key, bool wait_for_writes);
  // RunAndForget and RunAndWait for the service's own ops, which write no keys.
  base::Status runAndForget(std::string id, std::function<base::Status(disk::Database&)> op);
  base::Status runAndWait(std::string id, std::function<base::Status(disk::Database&)> op);
  struct TaskEntry {
    std::string id;
    std::function<void()> task;
    bool deferred = true;
  };
  // A task queued with its place among the updates: it follows the first `at` of them.
  struct QueuedTask {
    size_t at = 0;
    TaskEntry entry;
  };
  // A sealed chunk of the queue: its updates, in queue order, and their bytes.
  struct Chunk {
    std::vector<shared::record::Field> updates;
    uint64_t bytes = 0;
  };

  PersistenceService(std::string uid, PersistenceOptions options);
  // The database open now. Readers take the plain pointer, which costs no shared reference
  // count: every database the service opened stays allocated until the service ends (a closed
  // one answers "database is closed"), so the pointer never dangles.
  disk::Database* database() const { return db_.load(std::memory_order_acquire); }
  std::shared_ptr<disk::Database> sharedDatabase() const;
  void setDatabase(std::shared_ptr<disk::Database> db);
  base::Result<std::shared_ptr<disk::Database>> createDatabase();
  uint64_t trimBound();
  void loop();
  // `bytes` is what the batch's updates hold (Field::ByteSize).
  void persistBatch(std::vector<shared::record::Field>& batch, TaskList& tasks, uint64_t bytes);
  // persistBatch without the tasks: writes the batch, retrying until it is written.
  void persistRetrying(std::vector<shared::record::Field>& batch);
  bool tryPersist(std::vector<shared::record::Field>& batch);
  // Queues a task that ends once what was queued before it is written; none before the loop
  // runs or once the queue has closed.
  std::optional<std::future<void>> submitDrain(bool update_stats);
  // The error of a wait that gave up on a database refusing writes since `since`.
  base::Error refusedError(int64_t since);
  // Calls attempt (a write of a batch of `keys` updates) until it succeeds, with back-off, for
  // as long as the engine runs; once it stops, a few times more, shared by every batch left.
  void retryUntilWritten(size_t keys, const std::function<bool()>& attempt);
  // When the retries of refused batches end, set at the first retry after the queue closed.
  std::optional<std::chrono::steady_clock::time_point> retries_end_ ZV_GUARDED_BY(mu_);
  // Since when the database has refused every write (steady clock, ns; 0 while it takes
  // them), and the last refusal's text, for readers that give up waiting.
  std::atomic<int64_t> failing_since_ns_{0};
  std::string last_write_error_ ZV_GUARDED_BY(mu_);
  // What a batch written successfully counts: the write sequence, the written bytes, the keys.
  void countWritten(const std::vector<shared::record::Field>& batch, disk::ApplyCounts counts,
                    uint64_t bytes);
  // The batch being written by the commit thread while the loop makes the next one ready
  // (large batches on stores that can split Apply). Only the loop touches inflight_; the
  // commit thread takes the job under commit_mu_.
  struct InFlight {
    disk::Database* db = nullptr;
    std::unique_ptr<disk::PreparedBatch> prepared;
    std::vector<shared::record::Field> batch;
    uint64_t bytes = 0;
    bool done = false;  // guarded by commit_mu_
    base::Status result = base::Ok();
  };
  // Waits until the batch in flight is written (a failed commit is committed again, with
  // retries); the loop calls it before anything that must follow the batch.
  void settleInFlight();
  // Commits the batch in flight again; false (counted and logged) when refused.
  bool tryCommit(InFlight& f);
  void noteFailedWrite(size_t keys, const base::Error& error);
  // Ends the batch in flight (settled first): its updates become room for the queue's next.
  void dropInFlight();
  // Keeps a written batch's updates as the room of a chunk to fill (within a bound), else
  // frees them; `spent` is left empty, with a vector's room. Called by the loop only.
  void recycleWritten(std::vector<shared::record::Field>& spent);
  void commitLoop();
  void updateDataStats(std::chrono::steady_clock::time_point now, bool force);
  // The idle loop's refresh (when `due`, and kIdleStatsEvery has passed since the last one);
  // clears `due` once made.
  void refreshIdleStats(int64_t now_ns, bool& due);
  void countRead(uint64_t bytes) {
    metrics_.dailyReadBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  bool enqueueTask(TaskEntry task);
  // Waits (with mu_ held) until the queue has room or is closed, waking the loop if it sleeps.
  void waitForRoom() ZV_REQUIRES(mu_);
  // Wakes the loop, which a writer found marked as waiting (loop_waiting_, cleared under mu_).
  void wakeLoop();
  // The loop's sleep once it set kLoopWatching: until a writer wakes it or, when `until` is
  // set, until then (false: the time passed with no wake-up).
  bool sleepUntilWoken(std::optional<std::chrono::steady_clock::time_point> until);
  // Gives back what a burst left (the queue's grown buffers, the chunks' room, the marks of
  // written updates, the allocator's free pages), once the loop has stayed idle a while.
  void releaseIdleBuffers(std::vector<shared::record::Field>& taken);
  // Takes what is queued (the updates, their bytes and the tasks between them), waking writers
  // that wait for room; the loop is busy from then on, and a take counts towards a burst.
  // `chunks` gets the sealed chunks (it must be empty) and, when there are none, `updates` the
  // one being filled (else it is left empty, and the chunk stays queued to fill up); `bytes` the
  // bytes of what is taken; `batch_updates` is the chunks' bound from now on.
  void takeQueued(std::vector<Chunk>& chunks, std::vector<shared::record::Field>& updates,
                  uint64_t& bytes, std::vector<QueuedTask>& tasks, size_t batch_updates)
      ZV_REQUIRES(mu_);
  // Gives the loop's empty buffer, which the next take hands to the writers, room for twice what
  // the last take held (up to a chunk), before the queue lock is taken.
  void prepareTakeBuffer(std::vector<shared::record::Field>& taken, size_t batch_updates);
  // When what the last burst left may go back (NowNs): kReleaseAfterIdle after it.
  int64_t releaseFromNs() const;
  // What the queue holds, updates and tasks.
  size_t queuedLocked() const ZV_REQUIRES(mu_) { return queuedUpdatesLocked() + tasks_.size(); }
  size_t queuedUpdatesLocked() const ZV_REQUIRES(mu_) { return sealed_updates_ + items_n_; }
  // Whether the loop leaves the queue as it stands for now: a group queued in several steps is
  // open in the chunk being filled, nothing is sealed before it, and nobody waits for the loop
  // (for room, a write or a task). It gives way, and the group is written in more than one
  // batch, once the chunk holds kMaxStoreBatchUpdates updates or kOpenGroupBytes, or `until`
  // has passed: kOpenGroupHold after the first hold following a take, or after the hold that
  // last found the chunk grown past `seen` (its updates then).
  bool holdsOpenGroupLocked(std::chrono::steady_clock::time_point& until, size_t& seen)
      ZV_REQUIRES(mu_);
  // A thread about to wait for the loop (a write, a task): a loop that holds an open group
  // back (holdsOpenGroupLocked) is woken to give way.
  void wakeHoldingLoop();
  // Counts the calling thread in task_waiters_ for its lifetime (waking a holding loop).
  struct TaskWaiter {
    explicit TaskWaiter(PersistenceService& s) : s(s) {
      s.task_waiters_.fetch_add(1, std::memory_order_seq_cst);
      s.wakeHoldingLoop();
    }
    ~TaskWaiter() { s.task_waiters_.fetch_sub(1, std::memory_order_relaxed); }
    TaskWaiter(const TaskWaiter&) = delete;
    TaskWaiter& operator=(const TaskWaiter&) = delete;
    PersistenceService& s;
  };
  // Seals the chunk being filled and starts the next one.
  void sealChunkLocked() ZV_REQUIRES(mu_);
  // The place of the next update queued in the chunk being filled: sealed first where it ends.
  shared::record::Field& nextPlaceLocked() ZV_REQUIRES(mu_);
  // Starts the chunk being filled in the last free chunk.
  void takeFreeChunkLocked() ZV_REQUIRES(mu_);
  // The updates of a batch: the store's bound, else kBatchUpdates.
  size_t batchBound() const;
  // Drops every queued update (open, stop, reset); the bytes counter is the caller's.
  void clearUpdatesLocked() ZV_REQUIRES(mu_);
  void markDirty(std::string_view key, uint64_t seq, bool deleted);
  // A key given a main value is no longer known to be missing from the disk. A key that was
  // known to be missing has no main value stored where its update lands in queue order (no disk
  // copy, and whatever was queued for it before leaves it absent): the update says so
  // (known_absent), so that the store counts it as new without reading the disk for it.
  void forgetMissing(shared::record::Field& update);
  // Queues updates[0, n) as one step: consecutive sequences, then the queue. Returns the last
  // sequence.
  uint64_t enqueueUpdates(shared::record::Field* updates, size_t n);
  // The part of a step that must happen under the keys' locks: the sequences (from one atomic
  // add), the disk key filter, the dirty marks and the missing-keys cache. Returns the first
  // sequence.
  uint64_t numberUpdates(shared::record::Field* updates, size_t n);
  // Hands a numbered step [first, first + n) to the queue: each update goes into its slot of
  // the ring, and the run of filled slots after the last queued sequence moves into the queue
  // in sequence order (drainRing).
  // With `copy_short`, updates of at most kCopiedBytes go in as copies (their strings stay
  // with the caller for reuse).
  void publishUpdates(shared::record::Field* updates, size_t n, uint64_t first,
                      bool copy_short = false);
  // The first part of publishUpdates: the updates into their ring slots (waiting for a slot
  // still in use), without moving them into the queue.
  void fillRing(shared::record::Field* updates, size_t n, uint64_t first, bool copy_short);
  struct RingSlot;
  // Builds a slot's short update into `to` (strings keeping their room).
  static void buildFromSlot(const RingSlot& slot, uint64_t seq, shared::record::Field& to);
  // The queue latency metric for the calling thread's step that has just joined the queue: the
  // time since it first had to wait on its way in (nothing when it never waited).
  void noteQueueLatency();
  // Moves the filled slots that follow the last queued sequence into the queue, unless another
  // thread is doing so (it looks again once it stops, so nothing filled is left behind).
  // `by_loop`: the loop's own drain, which stops where a writer's would wait for the loop (the
  // queue at its slot or byte limit).
  void drainRing(bool by_loop = false);
  // A writer's hand-on of the slots it has filled: where the loop moves them into the queue
  // itself (loopDrains) and is awake, they are left to it; else they move now (drainRing).
  void handOn();
  // Whether the slots the calling thread has just filled lie past the ring's first half beyond
  // the last queued sequence: then it moves them on even while the loop is awake (handOn).
  bool ringFilling() const;
  // Whether the loop moves filled slots into the queue itself, so that writers need not while
  // it is awake: when no update handler must see each update as it joins the queue (a handler
  // sees them at once, in sequence order, on the writer's thread).
  bool loopDrains() const { return !handler_calls_; }
  // Appends one update in sequence order (mu_ held): the update handler and the queue. The
  // update is moved into its place, and leaves with the room of the written update there.
  // Returns its bytes, which it adds to queued_bytes_ when `count` (else the caller adds them
  // before it lets go of mu_).
  uint64_t appendLocked(shared::record::Field& update, bool count = true) ZV_REQUIRES(mu_);
  // Counts the update just put in the next place of the chunk being filled as queued (after
  // the update handler); returns its bytes, which the caller adds to queued_bytes_.
  // Inside a group queued in several steps it marks the update as followed by more.
  uint64_t placedLocked(shared::record::Field& placed) ZV_REQUIRES(mu_);
  // Queues what this thread numbered under deferred queueing (BeginDeferredQueueing). With
  // `may_leave` (the thread serves a pipelined batch that allows it) the steps only take their
  // ring slots, and their move into the queue is left to the batch (DeferredHandOff), which
  // makes it once for all of its steps; else whatever the thread left joins as well.
  void publishDeferred(bool may_leave = false);
  // Starts fetching the ring slots of a step just numbered [first, first + n) (its first
  // kPrefetchedSlots) for the fill that follows: the lines each update takes there.
  void prefetchSlots(const shared::record::Field* updates, uint64_t first, size_t n) const;
  // Whether the slot after sequence `seq` is filled already (a step behind it waits for it).
  bool filledBehind(uint64_t seq) const;
  // The work left to a batch: moves the filled slots into the queue.
  static void joinLeftSteps(void* service);
  // Waits until every step numbered before the call has joined the queue.
  void awaitPublished();
  // Sets the sequence of the last update numbered and queued (open, reset, sequence changes).
  void setSequences(uint64_t seq);
  // Queues what this thread's group has staged as one step and hands the step's last sequence
  // to the group's WhenSequenced functions; the group stays open. Returns that sequence (0 when
  // the group has queued nothing yet). With `goes_on` (a group larger than a step) the step
  // leaves its last update staged and the queue keeps the group's steps in one batch, up to the
  // step that ends it: any other flush, made before the thread waits for the queue or as the
  // group ends.
  uint64_t flushGroup(bool goes_on = false);
  // Before the thread's own task, wait or read of `key` (empty: any) reaches the queue or the
  // disk: what its open group staged is queued first, so that it counts.
  void settleOwnGroup(std::string_view key = {});
  // Moves the write sequence and wakes the threads waiting for it (AwaitWritten).
  void advanceWriteSeq(uint64_t seq);
  // Sets or clears the backlog flag from the queue's figures now; it is written only when it
  // changes.
  void updateBacklogged();
  void wakeWriteWaiters();
  void releaseLoadingKeys();

  const std::string uid_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<record::UpdateHandler> handler_;
  disk::MaxTrimSequence trim_;
  disk::ShouldSeekFields has_fields_;
  std::function<uint64_t(uint64_t, int64_t)> estimator_;
  std::function<base::Result<std::unique_ptr<disk::Database>>(const disk::Options&)> factory_;
  const std::chrono::milliseconds retry_unit_;
  // The file system of the store kept in memory: a pause closes the database, a resume opens
  // it again with its data.
  std::shared_ptr<void> memory_fs_;
  store::Published<PersistenceConfig> config_;
  std::atomic<disk::Database*> db_{nullptr};
  mutable base::Mutex dbs_mu_;
  std::shared_ptr<disk::Database> current_db_ ZV_GUARDED_BY(dbs_mu_);
  // Every database the service opened (and the one closed stand-in), kept until it ends.
  std::vector<std::shared_ptr<disk::Database>> dbs_ ZV_GUARDED_BY(dbs_mu_);
  const std::shared_ptr<disk::Database> closed_db_ = std::make_shared<disk::ClosedDB>();
  bool db_corrupted_ = false;

  // The queue (chanLock and persistChan). A step's sequences come from one atomic add under
  // its keys' locks, with its dirty marks; its updates then wait in the ring (below) until the
  // ones before them have arrived, and the update handler's call and the send follow under mu_
  // in sequence order, so that queue order, sequence order and the handler's order agree. The loop
  // takes everything queued at once. Writers wake the loop only when it sleeps, and the loop wakes
  // writers only when some wait for room. While the loop is awake and no handler must see the
  // updates as they join (loopDrains), writers leave their filled slots to the loop, which moves
  // them on between its batches: a writer's step then touches neither mu_ nor the queue.
  // What a writer touches under mu_ shares mu_'s cache
  // line: writers on many cores hand the line to each other once per step, not once per
  // counter.
  alignas(64) shared::sync::SpinMutex mu_;
  bool chan_open_ ZV_GUARDED_BY(mu_) = false;
  bool loop_waiting_ ZV_GUARDED_BY(mu_) = false;
  int full_waiters_ ZV_GUARDED_BY(mu_) = 0;
  // Groups queued in several steps whose first update is queued and whose last is not
  // (placedLocked): while one is, chunks and batches end nowhere, and the loop leaves the chunk
  // being filled in the queue (holdsOpenGroupLocked).
  int open_groups_ ZV_GUARDED_BY(mu_) = 0;
  // The updates queued, in queue order, and the tasks between them. The updates are kept apart
  // so that the loop hands a take to the store as its batch, with no move of each update into
  // one (that move, and the pass that freed what it left, were a fifth of the loop's time under
  // MSET).
  // The updates are held in chunks of at most a batch: once the one being filled (items_)
  // holds a batch's updates or bytes where a step ends, it is sealed and the next one starts,
  // so that the loop hands each sealed chunk to the store as its batch as it stands. (A take
  // of several batches was cut into batches by moving every update after each cut: under XADD
  // and MSET a third of the updates were moved again, and the one buffer grew again and again
  // into fresh pages.) items_bytes_ counts the bytes of every chunk; a task's place counts the
  // updates of every chunk before it (Chunk).
  std::vector<Chunk> sealed_ ZV_GUARDED_BY(mu_);
  size_t sealed_updates_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t sealed_bytes_ ZV_GUARDED_BY(mu_) = 0;
  std::vector<shared::record::Field> items_ ZV_GUARDED_BY(mu_);
  // The updates queued in items_: its first items_n_ updates. Those after them are written
  // updates handed back, whose strings keep their room for the updates built in their place.
  size_t items_n_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t items_bytes_ ZV_GUARDED_BY(mu_) = 0;
  std::vector<QueuedTask> tasks_ ZV_GUARDED_BY(mu_);
  // The updates of a chunk (the store's batch bound, set by the loop).
  size_t chunk_updates_ ZV_GUARDED_BY(mu_) = kBatchUpdates;
  // Written batches handed back whole (recycleWritten), each the room of a chunk to fill: the
  // drainers build the updates they queue in its updates' strings, so that an update's strings
  // are neither allocated on one thread and freed on another nor moved once more on the way
  // in. free_room_ counts their updates.
  std::vector<std::vector<shared::record::Field>> free_chunks_ ZV_GUARDED_BY(mu_);
  size_t free_room_ ZV_GUARDED_BY(mu_) = 0;
  // The updates of the last take: the loop alone makes the takes and reads it.
  size_t last_take_ = 0;
  // Emptied buffers (of written chunks, and of the loop's takes), for the loop's next batches.
  std::vector<std::vector<shared::record::Field>> empty_buffers_ ZV_GUARDED_BY(mu_);
  // The last sequence queued: every step up to it is in items_ (or taken by the loop). Written
  // under mu_ (by a drainer every few updates); read without it by those who wait for it.
  // With the bytes queued, on a line of its own: the drainer writes both as it goes, and every
  // filler reads the sequence once per step.
  alignas(64) std::atomic<uint64_t> published_seq_{0};
  // Bytes queued and not yet taken into a batch: added under mu_, given back by the loop.
  std::atomic<uint64_t> queued_bytes_{0};
  // Numbered updates on their way into items_, one slot per sequence (seq % kRingSlots). A
  // writer fills its slots after letting go of its keys' locks; a slot's sequence is set once
  // its update is in it (a slot moved on keeps it, an earlier sequence of the slot's than
  // any to come until the sequences are set again). draining_ elects the one thread that moves
  // filled slots into items_.
  // Nothing after a slot not filled yet moves on: a writer descheduled between numbering its
  // step and filling its slots (tens of milliseconds on a loaded machine) holds back every other
  // writer once the ring is full behind it. The ring is sized to absorb such a gap at a few
  // hundred thousand updates a second; with 8192 slots it filled in every few milliseconds of a
  // gap, and the writers behind it spun and yielded (their cores competing with the one they
  // waited for).
  // Each slot on lines of its own: consecutive sequences are filled by different writers at
  // about the same time, and a slot whose tail shared a line with the next one's sequence had
  // both fillers (and the drainer looking at that sequence) take the line from each other.
  // A short update (key, field and value of at most kInlineBytes together, nearly every one)
  // rides in the slot's own bytes, after its sequence: its filler writes the one or two lines it
  // takes (one for a key and a value of a few dozen bytes), where a copy into the slot's
  // strings wrote the slot's three lines and each string's own, every one of them last written
  // on the drainer's core. The drainer builds the queued update from those bytes in its place in
  // the chunk being filled, in the strings of the written update there. A longer update goes
  // into `update`, on the slot's last two lines, as it is.
  struct alignas(64) RingSlot {
    std::atomic<uint64_t> seq{0};
    // The carried update's lengths and parts (kSlot* bits); kSlotInline clear: `update` holds it.
    uint16_t key_len = 0;
    uint16_t field_len = 0;
    uint16_t value_len = 0;
    uint8_t parts = 0;
    char bytes[113];
    alignas(64) shared::record::Field update;
  };
  // The sequence, the lengths and the parts, ahead of the bytes.
  static constexpr size_t kSlotHeaderBytes = 15;
  static constexpr size_t kInlineBytes = sizeof(RingSlot::bytes);
  static_assert(kSlotHeaderBytes + kInlineBytes == 128,
                "a short update takes the slot's first lines");
  static constexpr uint8_t kSlotInline = 1, kSlotField = 2, kSlotValue = 4, kSlotKnownStored = 8,
                           kSlotKnownAbsent = 16, kSlotGrouped = 32, kSlotOpensGroup = 64,
                           kSlotClosesGroup = 128;
  static constexpr size_t kRingSlots = 32768;
  static constexpr size_t kPrefetchedSlots = 8;
  // The slots sit on large pages (concmap::MapHugePages): a writer's consecutive steps are dozens
  // of sequences apart, a page apart on small ones, and each fill took a miss of the address
  // translation cache.
  struct RingDeleter {
    void operator()(RingSlot* ring) const;
  };
  static std::unique_ptr<RingSlot[], RingDeleter> NewRing();
  // Read by every filler and almost never written: a line of its own.
  alignas(64) std::unique_ptr<RingSlot[], RingDeleter> ring_;
  // Whether something reads the updates one by one as they were written: an update handler
  // that does anything, an embedder's trim bound or a registered update-queue reader. While
  // nothing does, a main value that the next update of its step replaces by another main value
  // of its key is dropped (WriteStaged): the step reaches the store whole, so the store ends as
  // it would with both. Read by every writer of a group, written only as readers come and go
  // (under readers_mu_): on the ring's read-mostly line.
  std::atomic<bool> keeps_every_update_{true};
  // What keeps_every_update_ is to be, from the handler, the trim bound and the readers.
  bool keepsEveryUpdate() const ZV_REQUIRES(readers_mu_) {
    return handler_calls_ || static_cast<bool>(trim_) || !readers_.empty();
  }
  // Bumped whenever the sequences are set (open, reset): waits for what was numbered before
  // end there.
  std::atomic<uint64_t> seq_epoch_{0};
  // Taken by each drainer in turn: a line of its own.
  alignas(64) std::atomic<bool> draining_{false};
  // The loop's sleep: one futex word. The loop sets kLoopWatching (with loop_waiting_, under
  // mu_) once it finds the queue empty, and turns it into kLoopAsleep as it goes to sleep in the
  // kernel; a writer that finds loop_waiting_ set swaps in kLoopAwake, and makes the wake-up call
  // only when it swapped out kLoopAsleep. So a loop woken before it really sleeps costs neither
  // side a kernel call, and a wake-up costs one call on each side, with no lock of its own.
  static constexpr uint32_t kLoopAwake = 0, kLoopWatching = 1, kLoopAsleep = 2;
  alignas(64) std::atomic<uint32_t> loop_wake_{kLoopAwake};
  std::condition_variable_any not_full_;
  // Whether the update handler does anything (the default one does not).
  bool handler_calls_ = true;
  // Whether the store is kept in memory (the configured type, which never changes).
  bool in_memory_ = false;
  std::atomic<bool> open_{false};
  std::jthread loop_;
  std::atomic<bool> loop_running_{false};
  // Whether the loop is idle, and when it last took a burst of updates (NowNs): the idle loop
  // and the memory maintenance give free pages back only a while after the last burst.
  std::atomic<bool> loop_idle_{false};
  std::atomic<int64_t> last_burst_ns_{0};
  // The burst whose leftovers the store was last asked to give back (releaseIdleBuffers; the
  // loop's alone).
  int64_t released_burst_ns_ = 0;
  // The updates the loop has taken since burst_window_ns_ (a second at most).
  int64_t burst_window_ns_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t burst_window_updates_ ZV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<InFlight> inflight_;
  bool inflight_settled_ = true;
  base::Mutex commit_mu_;
  std::condition_variable_any commit_cv_;
  InFlight* commit_job_ ZV_GUARDED_BY(commit_mu_) = nullptr;
  bool commit_stop_ ZV_GUARDED_BY(commit_mu_) = false;
  std::thread committer_;

  // Read by every writer, written only as the queue crosses its backlog marks.
  alignas(64) std::atomic<bool> backlogged_{false};
  alignas(64) std::atomic<uint64_t> write_seq_{0};
  // Threads in AwaitWritten: the loop takes written_mu_ to wake them only when there are some.
  std::atomic<int> write_waiters_{0};
  // Threads waiting for a task of the queue to run (a drain, RunAndWait).
  std::atomic<int> task_waiters_{0};
  base::Mutex written_mu_;
  std::condition_variable_any written_cv_;
  // The write sequence the waiters were last all woken for.
  uint64_t woken_seq_ ZV_GUARDED_BY(written_mu_) = 0;
  std::atomic<bool> resetting_{false};

  DirtyKeys dirty_keys_;
  // The last sequence numbered: one atomic add per step, under the keys' locks, not under mu_.
  // It lives in the marks' front line (DirtyKeys::Sequence), where the step's hot key is
  // marked next.
  std::atomic<uint64_t>& enqueue_seq_ = dirty_keys_.Sequence();
  // Keys that may be on disk: every key queued since the database was last seen empty. Read by
  // every writer before it takes its keys' locks (PrefetchKeys): a line of its own, apart from
  // the loading state that the loaders write.
  alignas(64) DiskKeyFilter disk_keys_;
  alignas(64) store::ConcurrentMap<std::string, WaitGroupPtr> loading_keys_;
  store::ConcurrentMap<std::string, bool> missing_keys_;
  std::atomic<int64_t> missing_count_{0};
  std::unique_ptr<shared::rate::TokenBucketLimiter> load_limiter_;

  base::Mutex readers_mu_;
  std::vector<std::shared_ptr<QueueReader>> readers_ ZV_GUARDED_BY(readers_mu_);

  PersistenceMetrics metrics_;
  std::atomic<int64_t> evict_sampler_{50};
  std::atomic<int64_t> exp_sampler_{1000};
  std::atomic<double> exp_ratio_{1.0};
  std::atomic<int64_t> last_forced_purge_{0};
  mutable base::Mutex prefix_mu_;
  std::string last_prefix_ ZV_GUARDED_BY(prefix_mu_);
  std::atomic<int64_t> last_stats_ns_{0};
  std::atomic<int64_t> last_error_log_ns_{0};
};

// Deferred queueing (PersistenceService::BeginDeferredQueueing) for the scope's lifetime: the
// keys' locks taken inside the scope are let go before it ends.
class DeferredQueueing {
 public:
  explicit DeferredQueueing(PersistenceService& s) : s_(s) { s_.BeginDeferredQueueing(); }
  ~DeferredQueueing() { s_.EndDeferredQueueing(); }
  DeferredQueueing(const DeferredQueueing&) = delete;
  DeferredQueueing& operator=(const DeferredQueueing&) = delete;

 private:
  PersistenceService& s_;
};

}  // namespace kv::engine
