#include "kv/engine/persistence_service.h"

#include <absl/container/inlined_vector.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <thread>

#include "base/prefetch.h"
#include "concmap/huge_pages.h"
#include "kv/disk/btree/btree_database.h"
#include "kv/disk/lsm/lsm_database.h"
#include "kv/shared/fileutil/fileutil.h"
#include "kv/shared/sync/deferred_hand_off.h"
#include "kv/shared/sync/locks/futex.h"
#include "kv/shared/uuid/uuid.h"
#include "kv/store/encoding.h"
#include "kv/util/memory_release.h"

namespace kv::engine {

using shared::record::Field;
using Clock = std::chrono::steady_clock;

namespace {

// A store call that throws (out of memory for one batch) fails that write as an error does,
// through the retries: the loop, the one writer of the database, goes on with the next.
template <typename F>
auto StoreCall(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Error(std::string("the store failed: ") + e.what());
  }
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The longest pause between two tries of a refused batch, in retry units (10 s at 250 ms).
constexpr int kRetryMaxUnits = 40;
// How long refused batches are tried again once the queue has closed (a stop), all of them
// together, in retry units (25 s at 250 ms).
constexpr int kShutdownRetryUnits = 100;
// The longest sleep of a retry's pause between two looks at a reset begun meanwhile.
constexpr std::chrono::milliseconds kRetrySlice{50};
// Batches of at least this many updates are made ready while the one before is written; smaller
// ones (a lightly loaded server) are written on the loop, without the hand-over to the commit
// thread.
constexpr size_t kPipelinedBatch = 1024;
constexpr auto kStatsEvery = std::chrono::seconds(5);
// The refresh when the loop falls idle, at most this often: the LSM store's estimate samples
// the database (up to a thousand records while its data is all in the memtable), and an engine
// that falls idle after every few writes would sample constantly (at 200 ms it was a fifth of
// the instructions of a lightly loaded development server). A refresh skipped for it is made at
// the idle loop's next look once the time has passed, so the figures trail the last write by
// about this much at most.
constexpr auto kIdleStatsEvery = std::chrono::seconds(1);
// What a burst left (the loop's buffers, the chunks' room, and the allocator's free pages) goes
// back once the loop has stayed idle for kReleaseAfterIdle, as allocators that decay their free
// pages do: every page given back costs a fault, and the kernel's clearing of it, when it is
// taken again, and a burst that follows within seconds took them all again, in the loop and the
// store's threads, the serial stages every write waits for. With the hand-back at the first idle
// look (100 ms), every burst over 100,000 keys began by faulting the loop's buffers in again
// (about 12,000 faults of the loop per million SETs at -P 16, 21,000-23,000 of the whole
// server). The time counts from the last second in which the loop took at least kBurstUpdates
// updates, not from its last write: a trickle of writes after a burst (a development server's
// schedules and polls) would otherwise keep the burst's pages forever. From then on the loop
// looks at the allocator's free pages every kIdleReleaseStep for kIdleReleaseWatch
// (ReleaseIdleMemory gives them back once a second at most).
constexpr auto kReleaseAfterIdle = std::chrono::seconds(10);
constexpr size_t kBurstUpdates = 1024;
constexpr auto kIdleReleaseWatch = std::chrono::seconds(3);
constexpr auto kIdleReleaseStep = std::chrono::milliseconds(100);
// At most this many dirty marks are purged as soon as the loop falls idle; more wait with the
// rest of the idle release for the first look again.
constexpr size_t kIdlePurgedMarks = 4096;
// And at most this often (ns).
constexpr int64_t kIdlePurgeEveryNs = 2'000'000;
// A loop woken within kGatherWithin of falling idle, to fewer than kGatherUpdates updates and
// no task, with nobody waiting for a write, lets kGatherFor pass before it takes them: writers
// that send one request at a time keep it falling idle every few dozen updates, and each round
// (the sleep and the wake-up, the store's fixed cost of a batch, the idle work) cost about as
// much as the updates it wrote. An update that arrives meanwhile costs its writer no wake-up.
constexpr size_t kGatherUpdates = 128;
constexpr auto kGatherWithin = std::chrono::milliseconds(2);
constexpr auto kGatherFor = std::chrono::microseconds(500);
// The loop holds back a group queued in several steps until its last step is queued, while
// updates keep joining the queue (it gives way once none has for this long), and while the
// chunk it is in holds less than these bytes (and kMaxStoreBatchUpdates updates): past them the
// group is written in several batches. Whoever waits for the loop (for room, a write or a
// task) has it give way at once.
constexpr auto kOpenGroupHold = std::chrono::milliseconds(250);
std::atomic<int64_t> open_group_hold_ms{kOpenGroupHold.count()};
constexpr uint64_t kOpenGroupBytes = 2 * kBatchBytes;

// The coarse monotonic clock (a few milliseconds' resolution, a fraction of the full clock's
// cost): the queue's latency metric only reports waits of many milliseconds.
int64_t CoarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// When the calling thread's step, on its way into the queue, first had to wait (for a ring
// slot, for the queue's bytes or for its room); 0 while it has not. A step that never waits,
// nearly every one, reads no clock: the latency metric counts the waits, the only part of a
// step's way into the queue that can take milliseconds, and a clock read under the keys' locks
// lengthened every writer's hold of a hot key.
thread_local int64_t tl_waited_from_ns = 0;

// Whether the database holds a key under the reserved prefix, which ForEachKey passes over. The
// walk ends at the first such key, after at most two of its fields.
base::Result<bool> HoldsReservedKey(disk::DatabaseView& db) {
  bool found = false;
  disk::ForEachRecordOpts o;
  o.Prefixes = std::vector<std::string>{std::string(disk::InternalKeyPrefix())};
  base::Status st = db.ForEachRecord(o, [&](disk::Record&) -> base::Status {
    found = true;
    return base::Error("stop at the first reserved key");
  });
  if (found) return true;
  if (!st.ok()) return st.error();
  return false;
}
inline void NoteWaitStart() {
  if (tl_waited_from_ns == 0) tl_waited_from_ns = CoarseNowNs();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string NewUuid() { return shared::uuid::NewUuidString(); }

// A read-only view that counts the bytes it hands out.
class CountingView final : public disk::DatabaseView {
 public:
  CountingView(std::shared_ptr<disk::Database> db, std::atomic<uint64_t>& bytes)
      : db_(std::move(db)), bytes_(bytes), queue_(db_->UpdateQ(), bytes) {}

  bool Exists(std::string_view key) override { return db_->Exists(key); }
  base::Result<std::optional<record::Record>> Load(std::string_view key) override {
    auto r = db_->Load(key);
    if (r.ok() && r->has_value()) add((*r)->ByteSize());
    return r;
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override {
    auto r = db_->LoadField(key, field);
    if (r.ok() && r->has_value()) add((*r)->size());
    return r;
  }
  base::Result<bool> ViewField(std::string_view key, std::string_view field,
                               const disk::ViewFieldFunc& fn) override {
    uint64_t n = 0;
    auto r = db_->ViewField(key, field, [&](std::string_view v) {
      n += v.size();
      return fn(v);
    });
    add(n);
    return r;
  }
  base::Status ViewFields(std::string_view key, const std::vector<std::string>& fields,
                          const disk::ViewFieldsFunc& fn) override {
    uint64_t n = 0;
    auto r = db_->ViewFields(key, fields, [&](int i, std::string_view v) {
      n += v.size();
      return fn(i, v);
    });
    add(n);
    return r;
  }
  base::Result<disk::LoadedFields> LoadFields(std::string_view key,
                                              const disk::FieldLoadOptions& o) override {
    auto r = db_->LoadFields(key, o);
    if (r.ok() && r->size > 0) add(static_cast<uint64_t>(r->size));
    return r;
  }
  base::Result<std::string> ForEachKey(const disk::ForEachKeyOpts& o,
                                       const disk::ForEachPredicate& fn) override {
    uint64_t n = 0;
    auto r = db_->ForEachKey(o, [&](std::string_view k, std::string_view v) {
      n += k.size() + v.size();
      return fn(k, v);
    });
    add(n);
    return r;
  }
  base::Result<std::string> ForEachField(const disk::ForEachFieldOpts& o,
                                         const disk::ForEachFieldPredicate& fn) override {
    uint64_t n = 0;
    auto r = db_->ForEachField(o, [&](std::string_view k, std::string_view v) {
      n += k.size() + v.size();
      return fn(k, v);
    });
    add(n);
    return r;
  }
  base::Status ForEachRecord(const disk::ForEachRecordOpts& o,
                             const disk::ForEachRecordPredicate& fn) override {
    uint64_t n = 0;
    auto r = db_->ForEachRecord(o, [&](record::Record& rec) {
      n += rec.ByteSize();
      return fn(rec);
    });
    add(n);
    return r;
  }
  base::Result<uint64_t> GetNumber(std::string_view name) override { return db_->GetNumber(name); }
  base::Result<uint64_t> Sequence() override { return db_->Sequence(); }
  int64_t Size() override { return db_->Size(); }
  uint64_t DataSize() override { return db_->DataSize(); }
  std::string Dir() override { return db_->Dir(); }
  disk::Options GetOptions() override { return db_->GetOptions(); }
  std::string Type() override { return db_->Type(); }
  std::string Stats() override { return db_->Stats(); }
  base::Status Backup(const std::string& dir) override { return db_->Backup(dir); }
  disk::UpdateQueue& UpdateQ() override { return queue_; }
  base::Status Close() override { return db_->Close(); }

 private:
  class Queue final : public disk::UpdateQueue {
   public:
    Queue(disk::UpdateQueue& q, std::atomic<uint64_t>& bytes) : q_(q), bytes_(bytes) {}
    base::Result<std::vector<Field>> FetchUpdates(uint64_t from, int64_t n, int64_t b) override {
      auto r = q_.FetchUpdates(from, n, b);
      if (r.ok()) {
        uint64_t total = 0;
        for (const Field& f : *r) total += f.ByteSize();
        bytes_.fetch_add(total, std::memory_order_relaxed);
      }
      return r;
    }
    base::Result<uint64_t> HeadSequence() override { return q_.HeadSequence(); }
    uint64_t QDataSize() override { return q_.QDataSize(); }

   private:
    disk::UpdateQueue& q_;
    std::atomic<uint64_t>& bytes_;
  };
  void add(uint64_t n) {
    if (n) bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  std::shared_ptr<disk::Database> db_;
  std::atomic<uint64_t>& bytes_;
  Queue queue_;
};

}  // namespace

// ---- WaitGroup, TaskList ----

void WaitGroup::Release() {
  base::MutexLock l(mu_);
  done_ = true;
  cv_.notify_all();
}
void WaitGroup::Wait() {
  base::MutexLock l(mu_);
  cv_.wait(mu_, [&]() ZV_REQUIRES(mu_) { return done_; });
}
bool WaitGroup::Released() {
  base::MutexLock l(mu_);
  return done_;
}

void TaskList::AddOrRun(const std::string& id, std::function<void()> task, bool deferred) {
  if (!deferred) {
    task();
    return;
  }
  if (!id.empty()) {
    auto it = ids_.find(id);
    if (it != ids_.end()) {
      tasks_[it->second] = std::move(task);
      return;
    }
    ids_[id] = tasks_.size();
  }
  tasks_.push_back(std::move(task));
}

void TaskList::Run() {
  if (tasks_.empty()) return;
  std::vector<std::function<void()>> run;
  run.swap(tasks_);
  ids_.clear();
  for (auto& t : run) t();
}

// ---- creation, opening, stopping ----

PersistenceService::PersistenceService(std::string uid, PersistenceOptions o)
    : uid_(std::move(uid)),
      logger_(o.Logger ? o.Logger : spdlog::default_logger()),
      handler_(o.UpdateHandler ? o.UpdateHandler : std::make_shared<record::NopUpdateHandler>()),
      trim_(std::move(o.TrimSequence)),
      has_fields_(o.HasFields ? std::move(o.HasFields)
                              : disk::ShouldSeekFields(disk::AlwaysSeekFields)),
      estimator_(std::move(o.SizeEstimator)),
      factory_(std::move(o.DatabaseFactory)),
      retry_unit_(o.RetryUnit),
      ring_(NewRing()) {
  handler_calls_ = dynamic_cast<record::NopUpdateHandler*>(handler_.get()) == nullptr;
  keeps_every_update_.store(keepsEveryUpdate(), std::memory_order_relaxed);
  auto cfg = std::make_unique<PersistenceConfig>(o.Config);
  cfg->SetDefaults();
  in_memory_ = cfg->DBType == kDBTypeMemory;
  load_limiter_ = std::make_unique<shared::rate::TokenBucketLimiter>(cfg->MaxLoadsPerSec,
                                                                     std::chrono::seconds(1));
  config_.Store(std::move(cfg));
  setDatabase(closed_db_);
}

PersistenceService::~PersistenceService() { StopAndAwait(); }

std::unique_ptr<PersistenceService::RingSlot[], PersistenceService::RingDeleter>
PersistenceService::NewRing() {
  void* m = concmap::MapHugePages(kRingSlots * sizeof(RingSlot));
  if (m == nullptr) throw std::bad_alloc();
  auto* ring = static_cast<RingSlot*>(m);
  std::uninitialized_default_construct_n(ring, kRingSlots);
  return std::unique_ptr<RingSlot[], RingDeleter>(ring);
}

void PersistenceService::RingDeleter::operator()(RingSlot* ring) const {
  std::destroy_n(ring, kRingSlots);
  concmap::UnmapHugePages(ring, kRingSlots * sizeof(RingSlot));
}

std::shared_ptr<disk::Database> PersistenceService::sharedDatabase() const {
  base::MutexLock l(dbs_mu_);
  return current_db_;
}

void PersistenceService::setDatabase(std::shared_ptr<disk::Database> db) {
  base::MutexLock l(dbs_mu_);
  db_.store(db.get(), std::memory_order_release);
  if (std::find(dbs_.begin(), dbs_.end(), db) == dbs_.end()) dbs_.push_back(db);
  current_db_ = std::move(db);
}

base::Result<std::unique_ptr<PersistenceService>> PersistenceService::New(
    std::string uid, PersistenceOptions options) {
  bool paused = options.StartPaused;
  ZV_RETURN_IF_ERROR(options.Config.validate());
  std::unique_ptr<PersistenceService> s(new PersistenceService(std::move(uid), std::move(options)));
  if (paused) {
    s->setSequences(std::numeric_limits<uint64_t>::max());
    s->write_seq_ = std::numeric_limits<uint64_t>::max();
    return s;
  }
  if (auto st = s->OpenDatabase(); !st.ok()) {
    return st.error().Wrap("failed to create persistence service");
  }
  return s;
}

base::Result<std::shared_ptr<disk::Database>> PersistenceService::createDatabase() {
  auto cfg = Config();
  logger_->debug("Persistence directory: {}, Database type: {}", cfg->Dir, cfg->DBType);
  disk::Options o;
  o.Path = cfg->Dir;
  o.Logger = logger_;
  o.HasFields = has_fields_;
  o.TrimSequence = [this] { return trimBound(); };
  o.ResourceSize = cfg->ResourceSize;
  o.Compression = cfg->Compression;
  o.InMemory = cfg->DBType == kDBTypeMemory;
  if (o.InMemory) {
    if (!memory_fs_) memory_fs_ = disk::lsm::NewMemoryFileSystem();
    o.MemoryFileSystem = memory_fs_;
    logger_->warn("The LSM store runs in memory: nothing outlives the process");
  } else {
    std::error_code ec;
    std::filesystem::create_directories(cfg->Dir, ec);
    if (ec) return base::Error("failed to create " + cfg->Dir + ": " + ec.message());
    ::chmod(cfg->Dir.c_str(), 0700);
  }
  base::Result<std::unique_ptr<disk::Database>> db = base::Error("unknown DB type: " + cfg->DBType);
  if (factory_) {
    db = factory_(o);
  } else if (cfg->DBType == kDBTypeBTree) {
    db = disk::btree::NewDatabaseWith(o);
  } else if (cfg->DBType == kDBTypeLSM || cfg->DBType == kDBTypeMemory) {
    db = disk::lsm::NewDatabaseWith(o);
  } else {
    return db.error();
  }
  if (!db.ok()) {
    db_corrupted_ = true;
    return db.error();
  }
  return std::shared_ptr<disk::Database>(std::move(*db));
}

base::Status PersistenceService::OpenDatabase() {
  if (db_corrupted_) return base::Error("database won't be opened as it is likely to be corrupted");
  base::Result<std::shared_ptr<disk::Database>> db = base::Error("");
  try {
    db = createDatabase();
  } catch (const std::exception& e) {
    logger_->error("panic while opening database: {}", e.what());
    return base::Error(std::string("panic while opening database: ") + e.what());
  }
  if (!db.ok()) return db.error().Wrap("failed to open database");
  setDatabase(*db);
  {
    shared::sync::SpinMutexLock l(mu_);
    clearUpdatesLocked();
    chunk_updates_ = batchBound();
    tasks_.clear();
    chan_open_ = true;
    queued_bytes_ = 0;
  }
  open_.store(true, std::memory_order_release);
  // A database without keys (a new one, or the store in memory) arms the disk key filter: from
  // here only the queue writes it. The reserved keys count as well: the function libraries, the
  // index catalogue and the vector indexes are kept under them, and ForEachKey passes over them.
  bool empty = true;
  auto walk = (*db)->ForEachKey(disk::ForEachKeyOpts{},
                                [&](std::string_view, std::string_view) -> base::Result<bool> {
                                  empty = false;
                                  return false;
                                });
  if (walk.ok() && empty) {
    auto reserved = HoldsReservedKey(**db);
    empty = reserved.ok() && !*reserved;
  }
  if (walk.ok() && empty) {
    disk_keys_.Arm();
  } else {
    disk_keys_.Disarm();
  }
  auto seq = (*db)->Sequence();
  if (!seq.ok()) return seq.error().Wrap("failed to read database sequence");
  setSequences(*seq);
  write_seq_.store(*seq);
  return base::Ok();
}

void PersistenceService::StartLoop() {
  if (loop_running_.exchange(true)) return;
  if (loop_.joinable()) loop_.join();
  // The idle loop gives the allocator's free pages back (kReleaseAfterIdle), not the allocator.
  util::HoldFreePagesUntilIdle();
  loop_ = std::jthread([this] {
    // Named for profilers and top: the loop is the one writer of the database.
    pthread_setname_np(pthread_self(), "kv-persist");
    try {
      loop();
    } catch (const std::exception& e) {
      logger_->error("panic while persisting records: {}", e.what());
    }
    loop_running_.store(false);
    wakeWriteWaiters();
  });
}

void PersistenceService::StopAndAwait() {
  logger_->debug("Stopping persistence...");
  // Steps numbered before the stop (their writers may have let go of the keys' locks and not
  // queued them yet) go with the queue's last batch.
  publishDeferred();
  if (loop_running_.load(std::memory_order_acquire)) awaitPublished();
  {
    shared::sync::SpinMutexLock l(mu_);
    if (chan_open_) {
      chan_open_ = false;
      not_full_.notify_all();
    }
  }
  // The loop looks at chan_open_ before it marks itself watching: either it sees the queue
  // closed, or this finds it watching or asleep.
  wakeLoop();
  open_.store(false, std::memory_order_release);
  if (loop_.joinable()) loop_.join();
  {
    shared::sync::SpinMutexLock l(mu_);
    clearUpdatesLocked();
    tasks_.clear();
  }
  auto db = database();
  if (db->Type() != "closed") {
    if (auto st = db->Close(); !st.ok())
      logger_->error("Error while closing database...: {}", st.error().ToString());
    setDatabase(closed_db_);
  }
  releaseLoadingKeys();
  dirty_keys_.Clear();
}

base::Status PersistenceService::Reconfigure(const PersistenceConfig& next) {
  auto cur = Config();
  if (next.Dir != cur->Dir) {
    return base::Error("cannot change DB directory! Current: " + cur->Dir + ", New: " + next.Dir);
  }
  auto cfg = std::make_unique<PersistenceConfig>(next);
  cfg->SetDefaults();
  if (cfg->DBType != cur->DBType) {
    return base::Error("cannot change DB type using reconfiguration! Current: " + cur->DBType +
                       ", New: " + cfg->DBType);
  }
  ZV_RETURN_IF_ERROR(cfg->validate());
  auto size = disk::ParseResourceSize(cfg->ResourceSize);
  if (!size.ok()) return size.error();
  auto comp = disk::ParseCompressionMode(cfg->Compression);
  if (!comp.ok()) return comp.error();
  cfg->ResourceSize = *size;
  cfg->Compression = *comp;
  load_limiter_->Reset(cfg->MaxLoadsPerSec);
  config_.Store(std::move(cfg));
  return base::Ok();
}

// ---- the queue ----

uint64_t PersistenceService::trimBound() {
  if (trim_) return trim_();
  // Everything applied is trimmed unless a reader still needs it (the store keeps its last
  // record: it trims below its own sequence).
  uint64_t bound = std::numeric_limits<uint64_t>::max();
  base::MutexLock l(readers_mu_);
  for (const auto& r : readers_) bound = std::min(bound, r->Position());
  return bound;
}

std::shared_ptr<PersistenceService::QueueReader> PersistenceService::RegisterQueueReader(
    uint64_t from) {
  auto r = std::make_shared<QueueReader>();
  r->Acknowledge(from);
  base::MutexLock l(readers_mu_);
  readers_.push_back(r);
  // From here every update is kept: a group that staged before this saw no reader, and the
  // updates it dropped were replaced within its own step, which the reader gets whole.
  keeps_every_update_.store(keepsEveryUpdate(), std::memory_order_seq_cst);
  return r;
}

void PersistenceService::UnregisterQueueReader(const std::shared_ptr<QueueReader>& r) {
  base::MutexLock l(readers_mu_);
  readers_.erase(std::remove(readers_.begin(), readers_.end(), r), readers_.end());
  keeps_every_update_.store(keepsEveryUpdate(), std::memory_order_seq_cst);
}

namespace {
// The group of updates the calling thread is writing (BeginGroup to EndGroup), and the step it
// has numbered under deferred queueing (BeginDeferredQueueing) that has not joined the queue.
struct UpdateGroup {
  const PersistenceService* owner = nullptr;
  int depth = 0;
  // The thread's updates, in one buffer: the numbered steps waiting to join the queue (all of
  // one service) in [0, pending_n), then what the open group staged in [pending_n, staged_end),
  // then spares, whose strings keep the room of updates queued before (Staged fills one in
  // place, Recycled hands one out).
  std::vector<Field> buf;
  size_t pending_n = 0;
  size_t staged_end = 0;
  uint64_t staged_bytes = 0;
  // The last sequence the group has queued so far.
  uint64_t last = 0;
  // Whether the group has queued a step its next step goes on from (a group larger than a
  // step): the step that ends it says so in its last update (closes_group).
  bool continued = false;
  // The last sequence a step the thread numbered under deferred queueing took, and the service
  // it took it from (RecentEnqueueSequence).
  uint64_t numbered = 0;
  const PersistenceService* numbered_owner = nullptr;
  // Writers waiting to learn the sequence of what they staged (WhenSequenced).
  std::vector<std::function<void(uint64_t)>> sequenced;
  // Deferred queueing: the service it is for and its nesting.
  const PersistenceService* defer_owner = nullptr;
  int defer_depth = 0;
  // The numbered steps waiting to join the queue, in numbering order: each step's first
  // sequence and size (their updates are buf's first pending_n).
  struct PendingStep {
    uint64_t first;
    size_t n;
  };
  PersistenceService* pending_owner = nullptr;
  uint64_t pending_bytes = 0;
  std::vector<PendingStep> pending_steps;

  size_t stagedCount() const { return staged_end - pending_n; }
  Field* stagedData() { return buf.data() + pending_n; }
  // The slot the next staged update is filled in (a spare, or a new one).
  Field& nextSlot() {
    if (staged_end == buf.size()) return buf.emplace_back();
    return buf[staged_end];
  }
};
// Updates of at most this size join the queue as copies under deferred queueing (their strings
// stay in the thread's buffer), which keeps at most kSpareUpdates spares once its steps are queued.
constexpr uint64_t kCopiedBytes = 256;
constexpr size_t kSpareUpdates = 64;
// Numbered steps wait together until they hold this many updates or bytes; the next one then
// makes them join the queue first. Far below the ring's slots, so that no other thread's step
// waits long for a slot behind them.
constexpr size_t kPendingUpdates = 512;
constexpr uint64_t kPendingBytes = 1 << 20;
// The calling thread's group, made on the thread's first use. Reached through a plain
// thread-local pointer, which needs no initialization guard: each use is one load, where the
// object itself (with a destructor) would be reached through a call to its thread-local wrapper,
// several times in every write.
thread_local UpdateGroup* tl_group_ptr = nullptr;
[[gnu::noinline]] UpdateGroup& MakeThreadGroup() {
  thread_local UpdateGroup group;
  tl_group_ptr = &group;
  return group;
}
inline UpdateGroup& ThreadGroup() {
  UpdateGroup* g = tl_group_ptr;
  return __builtin_expect(g != nullptr, 1) ? *g : MakeThreadGroup();
}

// Copies an update into another one whose strings keep their room (a ring slot's).
[[gnu::always_inline]] inline void AssignKeepingRoom(const std::optional<std::string>& from,
                                                     std::optional<std::string>& to) {
  if (!from) {
    to.reset();
  } else if (to) {
    to->assign(*from);
  } else {
    to.emplace(*from);
  }
}
[[gnu::always_inline]] inline void CopyKeepingRoom(const Field& from, Field& to) {
  to.seq = from.seq;
  to.key.assign(from.key);
  AssignKeepingRoom(from.field, to.field);
  AssignKeepingRoom(from.value, to.value);
  to.known_stored = from.known_stored;
  to.known_absent = from.known_absent;
  to.grouped_with_next = from.grouped_with_next;
  to.opens_group = from.opens_group;
  to.closes_group = from.closes_group;
}
// Written updates kept as room for the updates queued next hold strings of at most this room: only
// short updates are built in them.
constexpr size_t kRecycledRoom = 512;
// The drainer stores the last queued sequence at least once every this many updates.
constexpr size_t kPublishEvery = 32;
#ifdef ZV_SANITIZER_THREAD
constexpr std::memory_order kSlotStoreOrder = std::memory_order_seq_cst;
#else
constexpr std::memory_order kSlotStoreOrder = std::memory_order_release;
#endif
// Emptied buffers kept for the loop's batches.
constexpr size_t kEmptyBuffers = 4;
// The room a chunk of `updates` is given: a chunk ends where a step does once it holds that
// many, and a step has at most kBatchUpdates updates (a group goes on in a new step at that
// size), so a chunk outgrows this room only while a group queued in several steps is open in
// it (placedLocked).
constexpr size_t ChunkRoom(size_t updates) { return updates + kBatchUpdates; }
// Written batches kept as the room of the chunks the drainers fill next: enough for a take's
// chunks (up to three batches pending) and the ones written meanwhile. Kept to two, the chunks
// of a burst took fresh buffers, and their fresh pages, as fast as the loop wrote them (SET over
// 100,000 keys spent 3% more CPU than with one long take).
constexpr size_t kFreeChunks = 6;
// Whether a written update's strings are short enough to build a queued update in.
inline bool ShortRoom(const Field& f) {
  return f.key.capacity() <= kRecycledRoom && (!f.field || f.field->capacity() <= kRecycledRoom) &&
         (!f.value || f.value->capacity() <= kRecycledRoom);
}
// The slots a drainer moves into the queue before it lets go of mu_ (more where a step goes on
// past them: a run ends where a step does), and how far ahead it fetches the slots it reads and
// the strings it builds in (their places' updates twice as far, as their strings are found
// through them).
constexpr size_t kDrainRun = 256;
constexpr size_t kBuildAhead = 4;
template <int kWrite>
inline void PrefetchLine(const void* p) {
  if constexpr (kWrite != 0) {
    base::PrefetchForWrite(p);
  } else {
    __builtin_prefetch(p, 0);
  }
}
// Starts fetching every cache line of *p, for writing (kWrite 1) or for reading (0).
template <int kWrite, typename T>
inline void Prefetch(const T* p) {
  const char* b = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) PrefetchLine<kWrite>(b + at);
  PrefetchLine<kWrite>(b + sizeof(T) - 1);
}

// Rounds of waiting for a step numbered on another thread to join the queue: that thread has
// only the queue lock left to take, so a short spin usually sees it done.
void WaitRound(int round) {
  if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else if (round < 256) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Whether `key` is the internal companion of `owner` (the companion prefix followed by it).
inline bool CoveredByOwner(std::string_view key, std::string_view owner, std::string_view prefix) {
  return key.size() == prefix.size() + owner.size() && key.starts_with(prefix) &&
         key.substr(prefix.size()) == owner;
}
}  // namespace

void PersistenceService::prefetchOwnGroup() {
  // The thread's own buffer of updates, which the write fills under its keys' locks (the staged
  // slot and its strings, the numbered step's note): a thread that slept (on its socket or on a
  // lock) or moved to another core finds these lines gone from its caches. Nobody else touches
  // them, so fetching them for writing takes no line from another writer.
  const UpdateGroup* g = tl_group_ptr;
  if (g == nullptr) return;
  Prefetch<1>(g);
  if (g->staged_end < g->buf.size()) {
    const Field& f = g->buf[g->staged_end];
    Prefetch<1>(&f);
    base::PrefetchForWrite(f.key.data());
    if (f.value) base::PrefetchForWrite(f.value->data());
  }
  if (g->pending_steps.capacity() != 0) base::PrefetchForWrite(g->pending_steps.data());
}

bool PersistenceService::BeginGroup() {
  UpdateGroup& tl_group = ThreadGroup();
  if (tl_group.owner != nullptr && tl_group.owner != this) return false;
  tl_group.owner = this;
  ++tl_group.depth;
  return true;
}

void PersistenceService::EndGroup() {
  UpdateGroup& tl_group = ThreadGroup();
  if (tl_group.owner != this || --tl_group.depth > 0) return;
  // The group is closed first: whatever the WhenSequenced functions write goes straight on.
  tl_group.owner = nullptr;
  flushGroup();
  tl_group.last = 0;
  tl_group.continued = false;
}

bool PersistenceService::WhenSequenced(std::function<void(uint64_t)> fn) {
  UpdateGroup& tl_group = ThreadGroup();
  if (tl_group.owner != this) return false;
  tl_group.sequenced.push_back(std::move(fn));
  return true;
}

void PersistenceService::KeepMark(std::string_view key, uint64_t seq) {
  if (seq > write_seq_.load(std::memory_order_acquire)) dirty_keys_.Mark(key, seq, false);
}

void PersistenceService::StampKey(std::string_view key, std::atomic<uint32_t>* at) {
  UpdateGroup* g = tl_group_ptr;
  if (g == nullptr || g->owner != this) return;
  // The key's updates staged last (a write's records and its main value, in either order).
  Field* staged = g->stagedData();
  for (size_t i = g->stagedCount(); i-- > 0 && SameKeyBytes(staged[i].key, key);) {
    staged[i].queued_at = at;
  }
}

void PersistenceService::ForgetStamp(const std::atomic<uint32_t>* at) {
  UpdateGroup* g = tl_group_ptr;
  // Only this thread's group can still name the entry: numbering clears the places it staged.
  if (g == nullptr || g->owner != this) return;
  Field* staged = g->stagedData();
  for (size_t i = 0; i < g->stagedCount(); ++i) {
    if (at == nullptr || staged[i].queued_at == at) staged[i].queued_at = nullptr;
  }
}

void PersistenceService::ForEachStaged(const std::function<void(const Field&)>& fn) {
  UpdateGroup* g = tl_group_ptr;
  if (g == nullptr || g->owner != this) return;
  const Field* staged = g->stagedData();
  for (size_t i = 0; i < g->stagedCount(); ++i) fn(staged[i]);
}

void PersistenceService::BeginDeferredQueueing() {
  UpdateGroup& g = ThreadGroup();
  if (g.defer_owner != nullptr && g.defer_owner != this) return;
  g.defer_owner = this;
  ++g.defer_depth;
}

void PersistenceService::EndDeferredQueueing() {
  UpdateGroup& g = ThreadGroup();
  if (g.defer_owner != this) return;
  if (--g.defer_depth > 0) return;
  g.defer_owner = nullptr;
  // In a pipelined batch the step's slots are filled now and moved into the queue with the
  // batch's other steps, before any of the batch's replies is written (DeferredHandOff).
  publishDeferred(shared::sync::DeferredHandOff::Open());
}

uint64_t PersistenceService::flushGroup(bool goes_on) {
  UpdateGroup& g = ThreadGroup();
  if (g.stagedCount() > (goes_on ? 1 : 0)) {
    // A step the group goes on from leaves its last staged update to the next one: the group's
    // last step always holds an update to say that it ends there.
    const size_t n = g.stagedCount() - (goes_on ? 1 : 0);
    Field* const staged = g.stagedData();
    const uint64_t kept_bytes = goes_on ? staged[n].ByteSize() : 0;
    // The loop cuts its batches only after the step's last update.
    for (size_t i = 0; i + 1 < n; ++i) staged[i].grouped_with_next = true;
    // Of a group queued in several steps, the queue keeps everything from its first update to
    // its last in one batch (placedLocked).
    if (goes_on && !g.continued) {
      staged[0].opens_group = true;
      g.continued = true;
    } else if (!goes_on && g.continued) {
      staged[n - 1].closes_group = true;
      g.continued = false;
    }
    if (g.defer_owner == this) {
      // Numbered now, under the keys' locks; queued once the caller has let go of them, with
      // the steps numbered before it in the same scope (up to a bound: beyond it, or for
      // another service, those go first).
      if (g.pending_n != 0 && (g.pending_owner != this || g.pending_n + n > kPendingUpdates ||
                               g.pending_bytes + g.staged_bytes > kPendingBytes)) {
        publishDeferred();
      }
      const uint64_t first = numberUpdates(g.stagedData(), n);
      prefetchSlots(g.stagedData(), first, n);
      g.last = first + n - 1;
      g.numbered = g.last;
      g.numbered_owner = this;
      g.pending_n += n;
      g.pending_owner = this;
      g.pending_bytes += g.staged_bytes - kept_bytes;
      g.pending_steps.push_back({first, n});
    } else {
      // What is numbered goes first (it moves the staged updates to the buffer's front).
      publishDeferred();
      g.last = enqueueUpdates(g.stagedData(), n);
      // Moved into the queue: the slots stay as spares, and the update kept staged moves to
      // the front.
      if (goes_on) std::swap(g.buf[g.pending_n], g.buf[g.pending_n + n]);
      g.staged_end = g.pending_n + (goes_on ? 1 : 0);
    }
    g.staged_bytes = kept_bytes;
  }
  if (!g.sequenced.empty()) {
    std::vector<std::function<void(uint64_t)>> fns;
    fns.swap(g.sequenced);
    // Nothing queued by the group (a reset dropped what it staged): every sequence so far.
    const uint64_t seq = g.last != 0 ? g.last : EnqueueSequence();
    for (auto& fn : fns) fn(seq);
    // Keeps the room for the thread's next group (unless a function queued more meanwhile).
    fns.clear();
    if (g.sequenced.empty() && fns.capacity() <= 64) g.sequenced.swap(fns);
  }
  return g.last;
}

void PersistenceService::joinLeftSteps(void* service) {
  auto* s = static_cast<PersistenceService*>(service);
  s->handOn();
  s->noteQueueLatency();
}

bool PersistenceService::ringFilling() const {
  // The loop drains between its batches, and it may spend a long while on one (the store's
  // preparation of a large batch, the wait for the one before it): the ring would fill up
  // meanwhile, and every writer would then wait for its slots behind it. A writer that finds
  // the ring past half full moves the filled slots on itself.
  const UpdateGroup* g = tl_group_ptr;
  return g != nullptr && g->numbered_owner == this &&
         g->numbered > published_seq_.load(std::memory_order_relaxed) + kRingSlots / 2;
}

void PersistenceService::handOn() {
  if (loopDrains()) {
    // Against the loop's mark that it is going to sleep and its drain after it (drainRing
    // starts with a fence): either that drain sees these slots, or this look sees the mark and
    // moves them on itself, waking the loop. Under ThreadSanitizer the slots' stores and both
    // sides' looks are sequentially consistent instead.
#ifndef ZV_SANITIZER_THREAD
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    if (loop_wake_.load(std::memory_order_seq_cst) == kLoopAwake &&
        loop_running_.load(std::memory_order_relaxed) && !ringFilling()) {
      return;
    }
  }
  drainRing();
}

void PersistenceService::publishDeferred(bool may_leave) {
  UpdateGroup& g = ThreadGroup();
  if (g.pending_n == 0) {
    // Steps filled into the ring and left for the end of a batch join the queue first.
    if (!may_leave) shared::sync::DeferredHandOff::Flush();
    return;
  }
  PersistenceService* owner = g.pending_owner;
  g.pending_owner = nullptr;
  g.pending_bytes = 0;
  // Every step takes its slots first, and then they move into the queue together: one pass
  // under the queue lock, and one wake-up of the loop. The copied updates keep their strings'
  // room in the buffer for the thread's next ones (the moved ones are left with an empty key).
  // Filled slots need no more of this thread: any drainer moves them on, so that the move may
  // wait for the end of a pipelined batch (the last step's drain moves the batch's steps
  // together), where nothing waits for them meanwhile (DeferredHandOff).
  size_t at = 0;
  if (!shared::sync::DeferredHandOff::Pending()) tl_waited_from_ns = 0;
  for (const UpdateGroup::PendingStep& step : g.pending_steps) {
    owner->fillRing(g.buf.data() + at, step.n, step.first, true);
    at += step.n;
  }
  // A step filled behind these while they were on their way (its filler's drain stopped at
  // them) would wait for the batch too: then they move on now. (Where the loop moves filled
  // slots on itself, nothing waits for the batch: its end wakes the loop if it sleeps.)
  const UpdateGroup::PendingStep& last = g.pending_steps.back();
  if (may_leave && (owner->loopDrains() || !owner->filledBehind(last.first + last.n - 1))) {
    shared::sync::DeferredHandOff::Leave(&PersistenceService::joinLeftSteps, owner);
  } else {
    // Whatever this thread left for the same service moves with these.
    if (!shared::sync::DeferredHandOff::Cancel(&PersistenceService::joinLeftSteps, owner)) {
      shared::sync::DeferredHandOff::Flush();
    }
    owner->handOn();
    owner->noteQueueLatency();
  }
  g.pending_steps.clear();
  // What the open group staged meanwhile moves to the front; the queued slots become spares.
  if (g.staged_end != g.pending_n) {
    std::rotate(g.buf.begin(), g.buf.begin() + static_cast<ptrdiff_t>(g.pending_n),
                g.buf.begin() + static_cast<ptrdiff_t>(g.staged_end));
  }
  g.staged_end -= g.pending_n;
  g.pending_n = 0;
  if (g.buf.size() > kSpareUpdates && g.buf.size() > g.staged_end) {
    g.buf.resize(std::max(kSpareUpdates, g.staged_end));
    // A large group's buffer is not kept.
    if (g.buf.capacity() > 1024 && g.buf.size() <= kSpareUpdates) g.buf.shrink_to_fit();
  }
}

Field* PersistenceService::Staged() {
  UpdateGroup& g = ThreadGroup();
  if (g.owner != this) return nullptr;
  Field& f = g.nextSlot();
  f.seq = 0;
  f.known_stored = false;
  f.known_absent = false;
  f.grouped_with_next = false;
  f.opens_group = false;
  f.closes_group = false;
  f.queued_at = nullptr;
  return &f;
}

void PersistenceService::WriteStaged() {
  UpdateGroup& g = ThreadGroup();
  if (g.owner != this || g.staged_end == g.buf.size()) return;
  Field& f = g.buf[g.staged_end];
  // A main value staged right after another one of its key (a connection's pipelined SETs or
  // INCRs of one key under one hold of its lock) replaces it in the step: nothing can see the
  // first between the two, as the store takes the step whole, and its counts come from the
  // first one's hint (known_stored), which the kept update keeps. The new value moves into the
  // earlier slot, and the earlier value's room stays in the spare slot for the next fill.
  if (g.staged_end > g.pending_n && f.IsMainValue() &&
      !keeps_every_update_.load(std::memory_order_relaxed)) {
    Field& prev = g.buf[g.staged_end - 1];
    if (prev.IsMainValue() && SameKeyBytes(prev.key, f.key)) {
      g.staged_bytes += f.value->size();
      g.staged_bytes -= prev.value->size();
      prev.value->swap(*f.value);
      return;
    }
  }
  g.staged_bytes += f.ByteSize();
  ++g.staged_end;
  // A group larger than a batch goes on in a new step (a step fits the ring's slots and the
  // loop's batches stay bounded); the queue still keeps the group in one batch (placedLocked).
  if (g.stagedCount() > kBatchUpdates || (g.staged_bytes >= kBatchBytes && g.stagedCount() > 1)) {
    flushGroup(true);
  }
}

Field PersistenceService::Recycled() {
  UpdateGroup& g = ThreadGroup();
  while (g.buf.size() > g.staged_end && g.buf.back().key.empty()) g.buf.pop_back();
  if (g.buf.size() == g.staged_end) return {};
  Field f = std::move(g.buf.back());
  g.buf.pop_back();
  f.seq = 0;
  f.known_stored = false;
  f.known_absent = false;
  f.grouped_with_next = false;
  f.opens_group = false;
  f.closes_group = false;
  f.queued_at = nullptr;
  return f;
}

uint64_t PersistenceService::RecentEnqueueSequence() {
  const UpdateGroup* g = tl_group_ptr;
  // Steps numbered and not yet queued, or filled and left for the end of the batch, are the
  // thread's own of the request (or pipelined batch) it serves now.
  if (g != nullptr && g->numbered_owner == this &&
      (g->pending_n != 0 || shared::sync::DeferredHandOff::Pending())) {
    return g->numbered;
  }
  return EnqueueSequence();
}

void PersistenceService::settleOwnGroup(std::string_view key) {
  UpdateGroup& g = ThreadGroup();
  // A numbered step goes first whatever the key: whatever waits for the queue counts it. Steps
  // filled and left for the end of a batch go first before anything but a read of a mark (a
  // mark is there from the numbering on, and a wait for its update joins them itself).
  if (g.pending_n != 0 || key.empty()) publishDeferred();
  if (g.owner != this || (g.stagedCount() == 0 && g.sequenced.empty())) return;
  if (!key.empty() && std::none_of(g.stagedData(), g.stagedData() + g.stagedCount(),
                                   [&](const Field& f) { return f.key == key; })) {
    return;
  }
  flushGroup();
  // Under deferred queueing (a transaction, a key-locking script) the flush only numbered the
  // staged updates: they join the queue now, or a task or wait for everything numbered so far
  // (a keyspace-wide read's drain) would wait for this thread's own step for ever.
  if (g.pending_n != 0) publishDeferred();
}

uint64_t PersistenceService::EnqueueRecordUpdate(Field&& update) {
  UpdateGroup& tl_group = ThreadGroup();
  if (tl_group.owner == this) {
    if (update.seq == 0) {
      tl_group.nextSlot() = std::move(update);
      WriteStaged();
      return 0;
    }
    // A numbered update keeps its place after what the group staged before it.
    flushGroup();
  }
  return enqueueUpdates(&update, 1);
}

uint64_t PersistenceService::numberUpdates(Field* updates, size_t n) {
  // Every key the queue carries may be on disk from now on: marked before the update can reach
  // the loop (the caller holds the key's lock, as does whoever looks the key up).
  // A key the filter never carried is not on disk, and no update of it is queued before these:
  // the store counts it as new without a read. The updates of one key that follow one another
  // share the first one's answer (the filter holds the key after the first).
  const bool filter = disk_keys_.Armed();
  if (n == 1) {
    // A step of one update (most commands): its key is hashed once, for the filter and for
    // the mark.
    Field& u = updates[0];
    const size_t hash = DirtyKeys::HashOf(u.key);
    if (filter) u.known_absent = !disk_keys_.AddHashed(hash);
    const uint64_t seq = enqueue_seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
    u.seq = seq;
    std::atomic<uint32_t>* const stamp = u.queued_at;
    u.queued_at = nullptr;
    // An entry that holds a sequence already stands for its key in place of a mark (StampKey).
    if (stamp == nullptr || stamp->load(std::memory_order_relaxed) == 0 || u.IsKeyDelete()) {
      dirty_keys_.MarkHashed(u.key, hash, seq, u.IsKeyDelete());
    }
    if (stamp != nullptr) stamp->store(static_cast<uint32_t>(seq), std::memory_order_relaxed);
    if (missing_count_.load(std::memory_order_relaxed) > 0) forgetMissing(u);
    return seq;
  }
  // The step's runs of one key's updates (a stream's fields, then its entries key's; each key
  // of an MSET): each run's key is hashed and placed in the disk key filter once, for its
  // filter word and its mark. Nearly every step has at most 32 runs, which are noted without an
  // allocation.
  struct Run {
    uint32_t start;
    uint32_t end;
    size_t hash;
    DiskKeyFilter::Spot spot;
    // Whether the run's key takes a mark (see below).
    bool marked;
    // The place of the run's key's resident entry for its sequence (see below), or nullptr.
    std::atomic<uint32_t>* stamp;
    // Whether the entry there stands for the key in place of a mark.
    bool stamp_only;
  };
  absl::InlinedVector<Run, 32> runs;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && SameKeyBytes(updates[i].key, updates[i - 1].key)) {
      runs.back().end = static_cast<uint32_t>(i + 1);
      continue;
    }
    const size_t hash = DirtyKeys::HashOf(updates[i].key);
    runs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), hash,
                    filter ? DiskKeyFilter::SpotOf(hash) : DiskKeyFilter::Spot{}, true, nullptr,
                    false});
  }
  const size_t run_count = runs.size();
  // A run of a key whose resident entry was named (StampKey) has its sequence stored there.
  // It takes no mark when that entry holds a sequence already (its first update marked the
  // key) and the run deletes nothing: whoever asks the marks whether a resident key is deleted
  // then finds the mark of its making, newer than any of its deletion. No update leaves here
  // with a place to stamp.
  for (Run& run : runs) {
    bool deletes = false;
    for (size_t i = run.start; i < run.end; ++i) {
      Field& each = updates[i];
      if (each.queued_at != nullptr) run.stamp = each.queued_at;
      deletes |= each.IsKeyDelete();
      each.queued_at = nullptr;
    }
    run.stamp_only =
        run.stamp != nullptr && !deletes && run.stamp->load(std::memory_order_relaxed) != 0;
    if (run.stamp_only) run.marked = false;
  }
  // A key's internal companion written in a step that ends with an update of the key itself
  // takes no mark of its own: the key's mark, a later sequence, covers it, and the companion's
  // readers wait for the key's mark as well as for its own. Only the step's last key may become
  // the front key (DirtyKeys::MarkHashedInShard): the others go straight to their shards.
  const std::string_view owner = updates[n - 1].key;
  const std::string_view companion_prefix = disk::InternalKeyPrefix();
  for (size_t r = 0; r + 1 < run_count; ++r) {
    const Field& u = updates[runs[r].end - 1];
    runs[r].marked =
        !runs[r].stamp_only && (u.IsKeyDelete() || !CoveredByOwner(u.key, owner, companion_prefix));
  }
  // A step over several keys (an MSET) fetches its keys' marks and disk-filter words together
  // first: under contention the prefetch made before the locks were taken is often gone (the
  // thread slept on a lock, or moved to another core), and the steps below would take each
  // key's misses one after another. A step of one key (a field and its main value) is left be.
  // A companion that takes no mark has no mark's lines fetched (a stream's entries key, which
  // nothing fetched before the locks: its shard's lines were a miss of every XADD).
  if (run_count > 1) {
    size_t hashes[DirtyKeys::kPrefetchAhead];
    for (size_t at = 0; at < run_count; at += DirtyKeys::kPrefetchAhead) {
      const size_t m = std::min(DirtyKeys::kPrefetchAhead, run_count - at);
      size_t marked = 0;
      for (size_t r = 0; r < m; ++r) {
        const Run& run = runs[at + r];
        if (run.marked) hashes[marked++] = run.hash;
        if (filter) disk_keys_.PrefetchSpot(run.spot);
      }
      dirty_keys_.PrefetchHashes(hashes, marked);
    }
  }
  const uint64_t first = enqueue_seq_.fetch_add(n, std::memory_order_acq_rel) + 1;
  // The dirty marks. The caller holds the keys' write locks until the step is numbered and
  // marked, so no command on them can look for a mark before it is there, nor read the disk
  // for them before their updates are written; a mark already written is dropped when met.
  // Of consecutive updates of one key (a field and the key's main value) only the last one's
  // mark counts.
  for (size_t r = 0; r < run_count; ++r) {
    const Run& run = runs[r];
    for (size_t i = run.start; i < run.end; ++i) updates[i].seq = first + i;
    if (filter) {
      const bool absent = !disk_keys_.AddSpot(run.spot);
      for (size_t i = run.start; i < run.end; ++i) updates[i].known_absent = absent;
    }
    const Field& u = updates[run.end - 1];
    if (run.stamp != nullptr) {
      run.stamp->store(static_cast<uint32_t>(u.seq), std::memory_order_relaxed);
    }
    if (!run.stamp_only) {
      if (r + 1 == run_count) {
        dirty_keys_.MarkHashed(u.key, run.hash, u.seq, u.IsKeyDelete());
      } else if (run.marked) {
        dirty_keys_.MarkHashedInShard(u.key, run.hash, u.seq, u.IsKeyDelete());
      }
    }
  }
  // A key given a main value is no longer known to be missing from the disk (its first main
  // value in the step learns that it is new).
  if (missing_count_.load(std::memory_order_relaxed) > 0) {
    for (size_t i = 0; i < n; ++i) forgetMissing(updates[i]);
  }
  return first;
}

void PersistenceService::forgetMissing(Field& u) {
  if (!u.IsMainValue() || !missing_keys_.LoadAndDelete(u.key, nullptr)) return;
  missing_count_.fetch_sub(1);
  // Of a key the disk key filter may have carried (a false positive of its, or any key while it
  // is disarmed), a new main value was the one update the store had to look up: a single one
  // in a batch made the store count the whole batch by reading it, where a batch its hints
  // count whole is built without a look at the disk.
  if (!u.known_stored) u.known_absent = true;
}

uint64_t PersistenceService::appendLocked(Field& update, bool count) {
  if (!chan_open_) {
    if (handler_calls_) handler_->OnUpdate(std::chrono::system_clock::now(), update);
    logger_->error("An update of sequence {} arrived after the persistence queue closed",
                   update.seq);
    return 0;
  }
  // A move into the place's update hands its strings' room to `update`.
  Field& to = nextPlaceLocked();
  to = std::move(update);
  const uint64_t bytes = placedLocked(to);
  if (count) queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return bytes;
}

uint64_t PersistenceService::placedLocked(Field& placed) {
  if (handler_calls_) handler_->OnUpdate(std::chrono::system_clock::now(), placed);
  // From the first update of a group queued in several steps to its last, every update queued
  // (those of other writers' steps between the group's included) is followed by more of a step
  // for the chunks and the batches, which end only after the group's last update. The update
  // handler sees each step as it was.
  if (__builtin_expect(open_groups_ != 0 || placed.opens_group, 0)) {
    if (placed.opens_group) ++open_groups_;
    // (A reset forgets the groups open: their ends count nothing.)
    if (placed.closes_group && open_groups_ != 0) --open_groups_;
    if (open_groups_ != 0) placed.grouped_with_next = true;
  }
  const uint64_t bytes = placed.ByteSize();
  ++items_n_;
  items_bytes_ += bytes;
  return bytes;
}

Field& PersistenceService::nextPlaceLocked() {
  // A chunk ends where a step does, once it holds a batch.
  if (__builtin_expect(
          (items_n_ >= chunk_updates_ || items_bytes_ - sealed_bytes_ >= kBatchBytes) &&
              items_n_ != 0 && !items_[items_n_ - 1].grouped_with_next,
          0)) {
    sealChunkLocked();
  }
  if (items_n_ == items_.size()) return items_.emplace_back();
  return items_[items_n_];
}

void PersistenceService::sealChunkLocked() {
  sealed_updates_ += items_n_;
  items_.resize(items_n_);
  sealed_.push_back(Chunk{std::move(items_), items_bytes_ - sealed_bytes_});
  sealed_bytes_ = items_bytes_;
  items_.clear();
  items_n_ = 0;
  if (!free_chunks_.empty()) takeFreeChunkLocked();
  if (items_.capacity() < ChunkRoom(chunk_updates_)) items_.reserve(ChunkRoom(chunk_updates_));
}

void PersistenceService::takeFreeChunkLocked() {
  items_ = std::move(free_chunks_.back());
  free_chunks_.pop_back();
  free_room_ -= items_.size();
}

size_t PersistenceService::batchBound() const {
  const size_t bound = StoreBatchUpdates();
  return bound != 0 ? bound : kBatchUpdates;
}

void PersistenceService::clearUpdatesLocked() {
  sealed_.clear();
  sealed_updates_ = 0;
  sealed_bytes_ = 0;
  items_.clear();
  items_n_ = 0;
  items_bytes_ = 0;
  open_groups_ = 0;
}

void PersistenceService::publishUpdates(Field* updates, size_t n, uint64_t first, bool copy_short) {
  tl_waited_from_ns = 0;
  fillRing(updates, n, first, copy_short);
  handOn();
  noteQueueLatency();
}

void PersistenceService::fillRing(Field* updates, size_t n, uint64_t first, bool copy_short) {
  if (n == 0) return;
  // A slot is free once the update kRingSlots before it has moved on. The last queued sequence
  // is read once for the whole step when it frees every slot the step needs (nearly always):
  // the drainer writes its line as it goes, so each read of it is a transfer from that core.
  const bool all_free =
      published_seq_.load(std::memory_order_acquire) + kRingSlots >= first + n - 1;
  RingSlot* const ring = ring_.get();
  // The step's first slot is filled last: a drainer moves slots on in sequence order and stops
  // at the first one not filled, so it never finds a step's first slot before the others, and
  // never moves part of a step into the queue, where the loop could take it into a batch of its
  // own (a batch never ends inside a step). Each of the others has room without the first one
  // moved on while a step holds at most kRingSlots updates (a longer one, which no writer
  // makes, is filled in order instead, as it could not be otherwise).
  static_assert(kBatchUpdates <= kRingSlots, "a step of a batch's size fits in the ring");
  static_assert(kQueueSlots >= 3 * kMaxStoreBatchUpdates + 2 * kRingSlots,
                "the queue holds what writers are given room for, with the ring's updates");
  const bool first_last = n <= kRingSlots;
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = first_last ? k % n : k - 1;
    const uint64_t seq = first + i;
    for (int round = 0;
         !all_free && published_seq_.load(std::memory_order_acquire) + kRingSlots < seq; ++round) {
      if (round == 0) NoteWaitStart();
      drainRing();
      WaitRound(round);
    }
    RingSlot& slot = ring[seq % kRingSlots];
    Field& u = updates[i];
    const size_t size = u.ByteSize();
    if (copy_short && size <= kInlineBytes) {
      // The update's bytes go into the slot; its strings stay with the caller.
      char* at = slot.bytes;
      std::memcpy(at, u.key.data(), u.key.size());
      at += u.key.size();
      uint8_t parts = kSlotInline;
      if (u.field) {
        std::memcpy(at, u.field->data(), u.field->size());
        at += u.field->size();
        parts |= kSlotField;
      }
      if (u.value) {
        std::memcpy(at, u.value->data(), u.value->size());
        parts |= kSlotValue;
      }
      if (u.known_stored) parts |= kSlotKnownStored;
      if (u.known_absent) parts |= kSlotKnownAbsent;
      if (u.grouped_with_next) parts |= kSlotGrouped;
      if (u.opens_group) parts |= kSlotOpensGroup;
      if (u.closes_group) parts |= kSlotClosesGroup;
      slot.parts = parts;
      slot.key_len = static_cast<uint16_t>(u.key.size());
      slot.field_len = static_cast<uint16_t>(u.field ? u.field->size() : 0);
      slot.value_len = static_cast<uint16_t>(u.value ? u.value->size() : 0);
    } else {
      slot.parts = 0;
      if (copy_short && size <= kCopiedBytes) {
        CopyKeepingRoom(u, slot.update);
      } else {
        slot.update = std::move(u);
        // Moved from: nothing left to keep.
        u.key.clear();
      }
    }
    // Release: the update is in the slot before its sequence is. The drainer's look that must
    // see it is ordered by the fence drainRing starts with (ThreadSanitizer knows no fences:
    // there every store is sequentially consistent instead).
    slot.seq.store(seq, kSlotStoreOrder);
  }
}

void PersistenceService::prefetchSlots(const Field* updates, uint64_t first, size_t n) const {
  // The slots were last written by the drainer that emptied them, on another core, and their
  // fill comes once the keys' locks are let go: fetched now, while the command finishes, their
  // lines are on their way before the fill stores into them. Only the lines the update takes:
  // a short one's bytes follow the sequence (one line for a few dozen bytes).
  RingSlot* const ring = ring_.get();
  constexpr size_t kFirstLineBytes = 64 - kSlotHeaderBytes;
  for (size_t i = 0; i < std::min(n, kPrefetchedSlots); ++i) {
    const RingSlot& slot = ring[(first + i) % kRingSlots];
    const size_t size = updates[i].ByteSize();
    base::PrefetchForWrite(&slot);
    if (size > kFirstLineBytes) base::PrefetchForWrite(reinterpret_cast<const char*>(&slot) + 64);
    if (size > kInlineBytes) Prefetch<1>(&slot.update);
  }
}

void PersistenceService::buildFromSlot(const RingSlot& slot, uint64_t seq, Field& f) {
  const uint8_t parts = slot.parts;
  const char* at = slot.bytes;
  f.seq = seq;
  f.key.assign(at, slot.key_len);
  at += slot.key_len;
  if ((parts & kSlotField) != 0) {
    if (f.field) {
      f.field->assign(at, slot.field_len);
    } else {
      f.field.emplace(at, slot.field_len);
    }
    at += slot.field_len;
  } else {
    f.field.reset();
  }
  if ((parts & kSlotValue) != 0) {
    if (f.value) {
      f.value->assign(at, slot.value_len);
    } else {
      f.value.emplace(at, slot.value_len);
    }
  } else {
    f.value.reset();
  }
  f.known_stored = (parts & kSlotKnownStored) != 0;
  f.known_absent = (parts & kSlotKnownAbsent) != 0;
  f.grouped_with_next = (parts & kSlotGrouped) != 0;
  f.opens_group = (parts & kSlotOpensGroup) != 0;
  f.closes_group = (parts & kSlotClosesGroup) != 0;
}

bool PersistenceService::filledBehind(uint64_t seq) const {
  // Against a later filler's store of its slot and its drain's look at this one (both
  // sequentially consistent, as in drainRing): either its drain saw this thread's slots, or this
  // look sees its slot.
#ifndef ZV_SANITIZER_THREAD
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  return ring_[(seq + 1) % kRingSlots].seq.load(std::memory_order_seq_cst) == seq + 1;
}

void PersistenceService::noteQueueLatency() {
  if (tl_waited_from_ns == 0) return;
  int64_t took = CoarseNowNs() - tl_waited_from_ns;
  tl_waited_from_ns = 0;
  // The maximum starts at 0 and only grows: a step the coarse clock saw take no time (almost
  // every one) leaves it as it is without reading its line, which the loop's counters share.
  if (took <= 0) return;
  int64_t max = metrics_.maxQueueLatencyNs.load(std::memory_order_relaxed);
  if (took > max && metrics_.maxQueueLatencyNs.compare_exchange_strong(max, took) &&
      took > 10'000'000) {
    logger_->info("Max disk queue latency within the last hour {}ms", took / 1'000'000);
  }
}

void PersistenceService::drainRing(bool by_loop) {
  // A filler stores its slots' sequences, then (after this fence) looks whether a drainer is at
  // work and tries to become it; a drainer stops and then looks at the slot after the last
  // queued one (sequentially consistent): either the filler becomes the drainer or the drainer
  // sees its slot. A filler that sees the flag set takes no part: its look comes before the
  // drainer's store that clears it, and so before the drainer's own look at the slot. The flag
  // is read before the exchange so that fillers arriving while one drains leave its line
  // shared instead of taking it from each other.
#ifndef ZV_SANITIZER_THREAD
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  for (;;) {
    const uint64_t next = published_seq_.load(std::memory_order_seq_cst) + 1;
    if (ring_[next % kRingSlots].seq.load(std::memory_order_seq_cst) != next) return;
    if (draining_.load(std::memory_order_seq_cst) ||
        draining_.exchange(true, std::memory_order_seq_cst)) {
      // Where an update handler sees the updates, a writer's have reached it once the writer
      // returns: another writer that moves them on returns only after it has.
      return;
    }
    // Back-pressure on bytes (the loop gives them back as it takes them), then on slots. The
    // loop itself leaves the slots where they are instead: it is what frees the room.
    while (queued_bytes_.load(std::memory_order_relaxed) > kQueueBytesLimit &&
           loop_running_.load(std::memory_order_relaxed)) {
      if (by_loop) {
        draining_.store(false, std::memory_order_seq_cst);
        return;
      }
      NoteWaitStart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool full = false;
    for (;;) {
      bool wake = false;
      // A run of filled slots at a time, under mu_: each short update is built from its slot in
      // the place it takes in the chunk being filled (a written update handed back, whose
      // strings keep their room), a longer one moves from its slot.
      size_t run = 0;
      {
        shared::sync::SpinMutexLock l(mu_);
        // The last queued sequence and the bytes queued are kept here and stored every
        // kPublishEvery updates (a filler waiting for its slot goes on soon after it is free),
        // and whenever mu_ is let go: whoever takes mu_ next sees both as they are.
        RingSlot* const ring = ring_.get();
        uint64_t p = published_seq_.load(std::memory_order_relaxed);
        uint64_t bytes = 0;
        size_t since = 0;
        // Whether the last update moved on is followed by more of its step.
        bool mid_step = false;
        for (;; ++run) {
          if (run >= kDrainRun && !mid_step) break;
          const uint64_t seq = p + 1;
          RingSlot& slot = ring[seq % kRingSlots];
          if (slot.seq.load(std::memory_order_acquire) != seq) break;
          // A full queue stops the drain only where a step ends: the loop may take what is
          // queued while this waits, and must find no step cut short.
          if (!mid_step && queuedLocked() >= kQueueSlots) {
            if (by_loop) {
              full = true;
              break;
            }
            published_seq_.store(p, std::memory_order_release);
            queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            bytes = 0;
            NoteWaitStart();
            waitForRoom();
            // A sequence reset may have moved on while mu_ was let go.
            p = published_seq_.load(std::memory_order_relaxed);
            --run;
            continue;
          }
          // What the next builds read and write was last written on other cores (the slots by
          // their fillers, the places' strings by the store's threads): fetched a few updates
          // ahead, so that their misses overlap. (A slot ahead is fetched for reading: its
          // filler may be writing it still.)
          const char* ahead =
              reinterpret_cast<const char*>(&ring[(seq + kBuildAhead) % kRingSlots]);
          __builtin_prefetch(ahead, 0);
          __builtin_prefetch(ahead + 64, 0);
          if (const size_t at = items_n_ + 2 * kBuildAhead; at < items_.size()) {
            Prefetch<1>(&items_[at]);
          }
          if (const size_t at = items_n_ + kBuildAhead; at < items_.size()) {
            const Field& next = items_[at];
            base::PrefetchForWrite(next.key.data());
            if (next.field) base::PrefetchForWrite(next.field->data());
            if (next.value) base::PrefetchForWrite(next.value->data());
          }
          if ((slot.parts & kSlotInline) != 0) {
            mid_step = (slot.parts & kSlotGrouped) != 0;
            if (chan_open_) {
              Field& to = nextPlaceLocked();
              // A batch handed back whole may hold long strings: they would keep their room for
              // nothing.
              if (!ShortRoom(to)) to = Field{};
              buildFromSlot(slot, seq, to);
              bytes += placedLocked(to);
            } else {
              // As appendLocked has it: the handler sees it, the closed queue does not.
              Field late;
              buildFromSlot(slot, seq, late);
              bytes += appendLocked(late, false);
            }
          } else {
            mid_step = slot.update.grouped_with_next;
            // The move leaves the slot's update with the room of the one it replaces.
            bytes += appendLocked(slot.update, false);
            if (!ShortRoom(slot.update)) slot.update = Field{};
          }
          p = seq;
          if (++since == kPublishEvery) {
            since = 0;
            published_seq_.store(p, std::memory_order_release);
          }
        }
        published_seq_.store(p, std::memory_order_release);
        if (bytes != 0) queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        wake = loop_waiting_;
        loop_waiting_ = false;
      }
      // A loop found waiting is woken now, not once the drain ends: with the mark cleared, a
      // later run that fills the queue would wait for room (waitForRoom) on a loop nobody wakes.
      if (wake) wakeLoop();
      if (full) break;
      // The run ended at the first slot not filled, unless it stopped at its bound.
      if (run < kDrainRun) break;
    }
    draining_.store(false, std::memory_order_seq_cst);
    updateBacklogged();
    if (full) return;
  }
}

void PersistenceService::updateBacklogged() {
  // Each side looks again after its own change (a drainer after queueing, the loop after a
  // write), and again after each store of the flag: a flag stored from a reading that another
  // thread's change has just made stale is put right by that thread's own look, or by the next
  // step or batch. The flag only spares writers the exact figures, so a brief lag costs nothing
  // but a late or needless look at them.
  for (;;) {
    const uint64_t numbered = published_seq_.load(std::memory_order_seq_cst);
    const uint64_t written = write_seq_.load(std::memory_order_seq_cst);
    const bool over = (numbered > written && numbered - written > kBacklogUpdates) ||
                      queued_bytes_.load(std::memory_order_seq_cst) > kBacklogBytes;
    if (backlogged_.load(std::memory_order_seq_cst) == over) return;
    backlogged_.store(over, std::memory_order_seq_cst);
  }
}

uint64_t PersistenceService::enqueueUpdates(Field* updates, size_t n) {
  // This thread's numbered step goes first.
  publishDeferred();
  if (n == 1 && updates[0].seq != 0) {
    // An update numbered elsewhere (a replica's stream) takes its sequence as it is, once every
    // step numbered here has joined the queue.
    Field& update = updates[0];
    const uint64_t seq = update.seq;
    const bool deleted = update.IsKeyDelete();
    const bool main_value = update.IsMainValue();
    std::string key = update.key;
    if (disk_keys_.Armed()) disk_keys_.Add(key);
    awaitPublished();
    while (queued_bytes_.load(std::memory_order_relaxed) > kQueueBytesLimit &&
           loop_running_.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool wake = false;
    {
      shared::sync::SpinMutexLock l(mu_);
      if (queuedLocked() >= kQueueSlots) waitForRoom();
      uint64_t prev = enqueue_seq_.load(std::memory_order_relaxed);
      if (seq < prev) {
        logger_->warn(
            "Clearing dirty keys after receiving an update with an earlier sequence than "
            "enqueueded so far. Previous sequence: {}, current sequence: {}",
            prev, seq);
        dirty_keys_.Clear();
      }
      enqueue_seq_.store(seq, std::memory_order_release);
      published_seq_.store(seq, std::memory_order_release);
      appendLocked(update);
      wake = loop_waiting_;
      loop_waiting_ = false;
    }
    if (wake) wakeLoop();
    updateBacklogged();
    markDirty(key, seq, deleted);
    if (main_value && missing_count_.load(std::memory_order_relaxed) > 0 &&
        missing_keys_.LoadAndDelete(key, nullptr)) {
      missing_count_.fetch_sub(1);
    }
    return seq;
  }
  const uint64_t first = numberUpdates(updates, n);
  publishUpdates(updates, n, first);
  return first + n - 1;
}

void PersistenceService::setSequences(uint64_t seq) {
  // Whatever is filled goes on first, in order; the sequences after this start from seq. Only
  // mu_ is taken (a drainer waiting for room lets go of it, and this may run on the loop).
  {
    shared::sync::SpinMutexLock l(mu_);
    uint64_t p = published_seq_.load(std::memory_order_relaxed);
    for (;; ++p) {
      RingSlot& slot = ring_[(p + 1) % kRingSlots];
      if (slot.seq.load(std::memory_order_acquire) != p + 1) break;
      if ((slot.parts & kSlotInline) != 0) {
        Field f;
        buildFromSlot(slot, p + 1, f);
        appendLocked(f);
      } else {
        appendLocked(slot.update);
        slot.update.field.reset();
        slot.update.value.reset();
      }
      slot.seq.store(0, std::memory_order_relaxed);
    }
    // A slot filled out of order would be read as a later sequence's: none is left. (The slots
    // moved on keep their sequences, at most the last queued one: the drainer leaves their lines
    // as the fillers wrote them.)
    for (size_t i = 0; i < kRingSlots; ++i) {
      if (ring_[i].seq.load(std::memory_order_relaxed) > p) {
        logger_->error("Dropping the queued update of sequence {} at a sequence reset to {}",
                       ring_[i].seq.load(std::memory_order_relaxed), seq);
        ring_[i].update = Field{};
        ring_[i].parts = 0;
      }
      ring_[i].seq.store(0, std::memory_order_relaxed);
    }
    enqueue_seq_.store(seq, std::memory_order_release);
    published_seq_.store(seq, std::memory_order_release);
    seq_epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  updateBacklogged();
}

void PersistenceService::awaitPublished() {
  // The epoch is read first: a reset or a sequence set after it ends the wait (what was
  // numbered before it has been dropped or queued).
  const uint64_t epoch = seq_epoch_.load(std::memory_order_acquire);
  const uint64_t seq = enqueue_seq_.load(std::memory_order_acquire);
  for (int round = 0; published_seq_.load(std::memory_order_acquire) < seq; ++round) {
    if (seq_epoch_.load(std::memory_order_acquire) != epoch) return;
    drainRing();
    WaitRound(round);
  }
}

namespace {
// Past this many marks, each written batch purges the marks of kPurgedShards shards (a whole
// round every eight batches).
constexpr size_t kPurgedMarks = 8192;
constexpr size_t kPurgedShards = DirtyKeys::kShardCount / 8;
}  // namespace

void PersistenceService::advanceWriteSeq(uint64_t seq) {
  // Sequentially consistent with the waiters' count: a waiter either counts itself before this
  // store (and is woken) or reads the new sequence when it checks.
  write_seq_.store(seq, std::memory_order_seq_cst);
  if (write_waiters_.load(std::memory_order_seq_cst) > 0) {
    // One waiter is woken here; the first to see the new sequence wakes the others
    // (AwaitWritten). Under write admission dozens of writers wait, and waking each of them
    // from here would cost the thread that writes the batches a kernel call per writer.
    base::MutexLock l(written_mu_);
    written_cv_.notify_one();
  }
  if (backlogged_.load(std::memory_order_relaxed)) updateBacklogged();
  // The marks of what is written go a few shards per batch.
  if (dirty_keys_.Size() > kPurgedMarks) dirty_keys_.PurgeSome(seq, kPurgedShards);
}

void PersistenceService::wakeWriteWaiters() {
  base::MutexLock l(written_mu_);
  written_cv_.notify_all();
}

bool PersistenceService::AwaitWritten(uint64_t target, std::chrono::microseconds max) {
  settleOwnGroup();
  if (write_seq_.load(std::memory_order_acquire) >= target) return true;
  // What waits for the loop moves the filled slots before the target on, in case their
  // filler left them for the end of its batch.
  if (published_seq_.load(std::memory_order_acquire) < target) drainRing();
  write_waiters_.fetch_add(1, std::memory_order_seq_cst);
  wakeHoldingLoop();
  bool done;
  {
    base::MutexLock l(written_mu_);
    done = written_cv_.wait_for(written_mu_, max, [&]() ZV_REQUIRES(written_mu_) {
      const uint64_t seq = write_seq_.load(std::memory_order_seq_cst);
      if (seq != woken_seq_) {
        woken_seq_ = seq;
        written_cv_.notify_all();
      }
      return seq >= target;
    });
  }
  write_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

void PersistenceService::markDirty(std::string_view key, uint64_t seq, bool deleted) {
  dirty_keys_.Mark(key, seq, deleted);
}

void PersistenceService::waitForRoom() {
  // Only the loop makes room, and a loop asleep is woken by whoever queues, once it lets go of
  // mu_: a drainer that filled the queue in one go (the loop slept through it, writers refilling
  // the ring behind it) would otherwise wait here for a loop nobody wakes, and every writer
  // behind it for its ring slot.
  if (loop_waiting_) {
    loop_waiting_ = false;
    wakeLoop();
  }
  ++full_waiters_;
  not_full_.wait(mu_,
                 [&]() ZV_REQUIRES(mu_) { return !chan_open_ || queuedLocked() < kQueueSlots; });
  --full_waiters_;
}

void PersistenceService::SetOpenGroupHoldForTesting(std::chrono::milliseconds hold) {
  open_group_hold_ms.store(hold.count(), std::memory_order_relaxed);
}

bool PersistenceService::holdsOpenGroupLocked(Clock::time_point& until, size_t& seen) {
  if (__builtin_expect(open_groups_ == 0, 1)) return false;
  if (items_n_ == 0 || !sealed_.empty() || !chan_open_ || full_waiters_ != 0 ||
      write_waiters_.load(std::memory_order_seq_cst) != 0 ||
      task_waiters_.load(std::memory_order_seq_cst) != 0 || items_n_ >= kMaxStoreBatchUpdates ||
      items_bytes_ - sealed_bytes_ >= kOpenGroupBytes) {
    return false;
  }
  const Clock::time_point now = Clock::now();
  if (until == Clock::time_point{} || items_n_ != seen) {
    until = now + std::chrono::milliseconds(open_group_hold_ms.load(std::memory_order_relaxed));
    seen = items_n_;
  }
  return now < until;
}

void PersistenceService::wakeHoldingLoop() {
  bool wake = false;
  {
    shared::sync::SpinMutexLock l(mu_);
    if (open_groups_ != 0 && loop_waiting_) {
      loop_waiting_ = false;
      wake = true;
    }
  }
  if (wake) wakeLoop();
}

void PersistenceService::wakeLoop() {
  if (loop_wake_.exchange(kLoopAwake, std::memory_order_acq_rel) == kLoopAsleep) {
    shared::sync::locks::FutexWakeOne(loop_wake_);
  }
}

bool PersistenceService::sleepUntilWoken(std::optional<Clock::time_point> until) {
  uint32_t state = kLoopWatching;
  // A writer that came while the loop let go of mu_ has woken it already.
  if (!loop_wake_.compare_exchange_strong(state, kLoopAsleep, std::memory_order_acq_rel)) {
    return true;
  }
  for (;;) {
    bool in_time = true;
    if (until) {
      in_time = shared::sync::locks::FutexWaitUntil(loop_wake_, kLoopAsleep, *until);
    } else {
      shared::sync::locks::FutexWait(loop_wake_, kLoopAsleep);
    }
    if (loop_wake_.load(std::memory_order_acquire) != kLoopAsleep) return true;
    if (!in_time) {
      // A writer that saw the loop waiting before it looks again finds it awake: no kernel call.
      uint32_t asleep = kLoopAsleep;
      return !loop_wake_.compare_exchange_strong(asleep, kLoopAwake, std::memory_order_acq_rel);
    }
    // A signal or a stale wake-up: asleep still.
  }
}

void PersistenceService::releaseIdleBuffers(std::vector<Field>& taken) {
  // A burst grew the queue's two buffers up to its slot limit and left a mark per key it
  // wrote; an idle loop gives them back, and with them the allocator's free pages.
  constexpr size_t kKeptSlots = 4096;
  std::vector<Field> spare;
  std::vector<QueuedTask> spare_tasks;
  std::vector<std::vector<Field>> empties, chunks;
  {
    shared::sync::SpinMutexLock l(mu_);
    // The chunk being filled goes with its room (the slots keep what they hold).
    if (items_n_ == 0 && (items_.capacity() > kKeptSlots || !items_.empty())) spare.swap(items_);
    chunks.swap(free_chunks_);
    free_room_ = 0;
    if (tasks_.empty()) spare_tasks.swap(tasks_);
    empties.swap(empty_buffers_);
  }
  empties.clear();
  chunks.clear();
  if (taken.capacity() > kKeptSlots) std::vector<Field>().swap(taken);
  // The next take's buffer starts small again (prepareTakeBuffer).
  last_take_ = 0;
  spare = std::vector<Field>();
  // Everything queued is written: no mark is needed any more.
  dirty_keys_.Purge(write_seq_.load(std::memory_order_acquire));
  // The store's own buffers too, once per burst (a store in memory flushes its memtables; the
  // pages that frees go back at the idle loop's next looks). A loop that falls idle between
  // writes that come one at a time makes no burst: a flush at each of its idle moments would
  // write a small table for every few writes.
  if (const int64_t burst = last_burst_ns_.load(std::memory_order_relaxed);
      burst != released_burst_ns_) {
    released_burst_ns_ = burst;
    database()->ReleaseMemory();
  }
  util::ReleaseIdleMemory();
}

void PersistenceService::prepareTakeBuffer(std::vector<Field>& taken, size_t batch_updates) {
  // The buffer becomes the one writers append to under the queue lock: as it grows there, each
  // growth moves every update queued so far into fresh pages while every drainer waits (the
  // written batch's buffer often comes back without room, and under XADD a buffer grew from
  // nothing to a whole chunk a dozen times per million requests). So it gets its room here,
  // outside the lock: as much as the last take needed, twice over, up to a whole chunk.
  const size_t want = std::min(ChunkRoom(batch_updates), std::max<size_t>(64, 2 * last_take_));
  if (taken.empty() && taken.capacity() < want) taken.reserve(want);
}

void PersistenceService::takeQueued(std::vector<Chunk>& chunks, std::vector<Field>& updates,
                                    uint64_t& bytes, std::vector<QueuedTask>& tasks,
                                    size_t batch_updates) {
  // A burst: at least kBurstUpdates updates taken within a second.
  if (const size_t n = sealed_.empty() ? items_n_ : sealed_updates_; n != 0) {
    const int64_t now = NowNs();
    if (now - burst_window_ns_ >= 1'000'000'000) {
      burst_window_ns_ = now;
      burst_window_updates_ = 0;
    }
    burst_window_updates_ += n;
    if (burst_window_updates_ >= kBurstUpdates) {
      last_burst_ns_.store(now, std::memory_order_relaxed);
    }
  }
  loop_idle_.store(false, std::memory_order_relaxed);
  chunk_updates_ = batch_updates;
  if (!sealed_.empty()) {
    // Writers outran the store: the sealed chunks are taken, each a whole batch, and the chunk
    // being filled stays to fill up for a later take. Taken with the rest, it was a batch of
    // whatever it held: with the B+tree's batches (which cost by the pages they touch), takes of
    // two sealed chunks and a short one cost the store half as much again per stream add.
    // The tasks up to the last sealed update go with the chunks; the others stay, their places
    // counted from the chunk being filled.
    const size_t taken = sealed_updates_;
    last_take_ = taken;
    chunks.swap(sealed_);
    bytes = sealed_bytes_;
    items_bytes_ -= sealed_bytes_;
    sealed_updates_ = 0;
    sealed_bytes_ = 0;
    updates.clear();
    // The places never fall along the list: those taken come first.
    const auto kept = std::find_if(tasks_.begin(), tasks_.end(),
                                   [taken](const QueuedTask& t) { return t.at > taken; });
    tasks.assign(std::make_move_iterator(tasks_.begin()), std::make_move_iterator(kept));
    tasks_.erase(tasks_.begin(), kept);
    for (QueuedTask& t : tasks_) t.at -= taken;
  } else {
    // The buffer taken holds the room after its updates too (the loop lets go of it once it
    // has let go of mu_); the chunk being filled goes on in a written batch handed back.
    last_take_ = items_n_;
    updates.swap(items_);
    items_n_ = 0;
    if (!free_chunks_.empty()) {
      // The empty buffer the loop gave is kept for a batch to come.
      if (items_.capacity() != 0 && empty_buffers_.size() < kEmptyBuffers) {
        empty_buffers_.push_back(std::move(items_));
      }
      takeFreeChunkLocked();
    }
    bytes = items_bytes_;
    items_bytes_ = 0;
    tasks.swap(tasks_);
    tasks_.clear();
  }
  if (full_waiters_ > 0) not_full_.notify_all();
}

std::optional<Dirty> PersistenceService::IsDirty(std::string_view key) {
  settleOwnGroup(key);
  std::optional<Dirty> d = dirty_keys_.Find(key);
  if (!d || write_seq_.load(std::memory_order_acquire) < d->sequence) return d;
  dirty_keys_.DropIf(key, d->sequence);
  return std::nullopt;
}

void PersistenceService::PurgeDirtyKeys() {
  if (dirty_keys_.Size() != 0) dirty_keys_.Purge(write_seq_.load(std::memory_order_acquire));
  // Nothing left unwritten and the loop idle long enough: what the store's flushes and
  // compactions freed since goes back too.
  if (dirty_keys_.Size() == 0 && loop_idle_.load(std::memory_order_relaxed) &&
      NowNs() >= releaseFromNs()) {
    util::ReleaseIdleMemory();
  }
}

int64_t PersistenceService::releaseFromNs() const {
  return last_burst_ns_.load(std::memory_order_relaxed) +
         std::chrono::duration_cast<std::chrono::nanoseconds>(kReleaseAfterIdle).count();
}

bool PersistenceService::enqueueTask(TaskEntry task) {
  // A task runs after the updates numbered before it, the caller's staged ones included: it
  // joins the queue once they have.
  settleOwnGroup();
  const uint64_t epoch = seq_epoch_.load(std::memory_order_acquire);
  const uint64_t numbered = enqueue_seq_.load(std::memory_order_acquire);
  bool wake;
  for (int round = 0;; ++round) {
    {
      shared::sync::SpinMutexLock l(mu_);
      if (!chan_open_) return false;
      if (published_seq_.load(std::memory_order_relaxed) >= numbered ||
          seq_epoch_.load(std::memory_order_relaxed) != epoch) {
        if (queuedLocked() >= kQueueSlots) waitForRoom();
        if (!chan_open_) return false;
        tasks_.push_back(QueuedTask{queuedUpdatesLocked(), std::move(task)});
        wake = loop_waiting_;
        loop_waiting_ = false;
        break;
      }
    }
    drainRing();
    WaitRound(round);
  }
  if (wake) wakeLoop();
  return true;
}

bool PersistenceService::SubmitTask(std::string id, std::function<void()> task) {
  return enqueueTask(TaskEntry{std::move(id), std::move(task), true});
}

void PersistenceService::RunTask(std::function<void()> task) {
  (void)enqueueTask(TaskEntry{"", std::move(task), false});
}

std::optional<std::future<void>> PersistenceService::submitDrain(bool update_stats) {
  // Nothing drains the queue before the loop starts (an engine not started yet).
  if (!loop_running_.load(std::memory_order_acquire)) return std::nullopt;
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  bool ok = SubmitTask("drain_pending_writes__" + NewUuid(), [this, done, update_stats] {
    if (update_stats) UpdateDataStatsNow(true);
    done->set_value();
  });
  if (!ok) return std::nullopt;
  return f;
}

void PersistenceService::DrainPendingWrites(bool update_stats) {
  if (auto f = submitDrain(update_stats)) {
    TaskWaiter waiting(*this);
    f->wait();
  }
}

base::Status PersistenceService::AwaitPendingWrites(bool update_stats,
                                                    std::chrono::milliseconds failing_for) {
  auto f = submitDrain(update_stats);
  if (!f) return base::Ok();
  const int64_t limit_ns = std::chrono::nanoseconds(failing_for).count();
  TaskWaiter waiting(*this);
  // The task stays queued when the wait gives up: it only sets a promise nobody reads.
  while (f->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int64_t since = failing_since_ns_.load(std::memory_order_acquire);
    if (since == 0 || SteadyNanos() - since < limit_ns) continue;
    return refusedError(since);
  }
  return base::Ok();
}

base::Status PersistenceService::AwaitWritesTaken(std::chrono::milliseconds failing_for) {
  const int64_t limit_ns = std::chrono::nanoseconds(failing_for).count();
  for (;;) {
    const int64_t since = failing_since_ns_.load(std::memory_order_acquire);
    if (since == 0) return base::Ok();
    if (SteadyNanos() - since >= limit_ns) return refusedError(since);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Error PersistenceService::refusedError(int64_t since) {
  std::string error;
  {
    shared::sync::SpinMutexLock l(mu_);
    error = last_write_error_;
  }
  const int64_t secs = (SteadyNanos() - since) / 1'000'000'000;
  return base::Error("the disk store has refused every write for " + std::to_string(secs) +
                     " s (" + error + "); the queued writes wait for it, try again later");
}

base::Status PersistenceService::ResetSeq(uint64_t seq) {
  // What the caller's group staged goes with the rest of the queue.
  UpdateGroup& tl_group = ThreadGroup();
  if (tl_group.owner == this) {
    tl_group.staged_end = tl_group.pending_n;
    tl_group.staged_bytes = 0;
    tl_group.continued = false;
  }
  // Steps numbered before the reset (their writers may have let go of the keys' locks and not
  // queued them yet) are dropped with the rest of the queue.
  publishDeferred();
  awaitPublished();
  resetting_.store(true, std::memory_order_release);
  TaskList local;
  {
    shared::sync::SpinMutexLock l(mu_);
    for (QueuedTask& t : tasks_) {
      local.AddOrRun(t.entry.id, std::move(t.entry.task), t.entry.deferred);
    }
    tasks_.clear();
    queued_bytes_.fetch_sub(items_bytes_, std::memory_order_relaxed);
    clearUpdatesLocked();
    not_full_.notify_all();
  }
  DrainPendingWrites(false);
  dirty_keys_.Clear();
  releaseLoadingKeys();
  ResetMissingKeys();
  SetLastPrefix("");
  setSequences(seq);
  handler_->OnUpdate(std::chrono::system_clock::now(),
                     Field{seq, std::string(disk::ResetMarkerKey()), std::nullopt, std::nullopt});
  auto result = std::make_shared<std::promise<base::Status>>();
  auto f = result->get_future();
  auto local_tasks = std::make_shared<TaskList>(std::move(local));
  bool sent = enqueueTask(TaskEntry{
      "",
      [this, seq, result, local_tasks] {
        base::Status st = database()->Reset(seq);
        if (!st.ok()) {
          logger_->error("Failed to reset database at sequence {}: {}", seq, st.error().ToString());
          disk_keys_.Disarm();
        } else {
          // The database is empty, and the reset's caller holds every writer back meanwhile.
          disk_keys_.Arm();
        }
        advanceWriteSeq(seq);
        UpdateDataStatsNow(true);
        local_tasks->Run();
        resetting_.store(false, std::memory_order_release);
        result->set_value(st);
      },
      false});
  if (!sent) {
    resetting_.store(false, std::memory_order_release);
    return disk::ErrDatabaseClosed();
  }
  return f.get();
}

// ---- the loop ----

void PersistenceService::loop() {
  {
    base::MutexLock l(commit_mu_);
    commit_stop_ = false;
  }
  inflight_.reset();
  committer_ = std::thread([this] { commitLoop(); });
  // The commit thread ends with the loop, after the batch it writes (also when the loop throws).
  struct StopCommitter {
    PersistenceService* s;
    ~StopCommitter() {
      {
        base::MutexLock l(s->commit_mu_);
        s->commit_stop_ = true;
      }
      s->commit_cv_.notify_all();
      s->committer_.join();
    }
  } stop_committer{this};
  UpdateDataStatsNow(true);
  std::vector<Field> batch;
  batch.reserve(kBatchUpdates);
  TaskList tasks;
  std::vector<Field> taken;
  uint64_t taken_bytes = 0;
  std::vector<QueuedTask> taken_tasks;
  // The updates of a take after the batch cut from its front (a take past the batch bound).
  std::vector<Field> rest;
  // The sealed chunks of a take, and the tasks of one of them.
  std::vector<Chunk> taken_chunks;
  std::vector<QueuedTask> chunk_tasks;
  bool closed = false;
  // Whether nothing was taken since the loop last fell idle (and did its idle work), and until
  // when an idle loop looks again at what the allocator holds free.
  bool idle_done = false;
  // Whether the idle loop still has to give back what the last burst left (releaseIdleBuffers).
  bool release_due = false;
  // Whether the idle loop still has to drop the dirty marks of what it wrote (at its first look).
  bool purge_due = false;
  int64_t last_idle_purge_ns = 0;
  // When the idle loop gives back what the burst left.
  Clock::time_point release_from{};
  // Whether the idle loop still owes the statistics a refresh for what it wrote.
  bool stats_due = false;
  // When the loop last fell idle, and whether it lets updates gather before it takes them.
  Clock::time_point idle_at{};
  bool gather = false;
  Clock::time_point watch_until{};
  // Until when the loop may still hold back an open group (holdsOpenGroupLocked; unset from
  // each take on).
  Clock::time_point hold_until{};
  size_t hold_seen = 0;
  // The store's batch bound, read as each take is made (below): the queue seals its chunks at
  // it from then on, and each is one batch.
  size_t batch_updates = 0;
  while (!closed) {
    // Step 1: nothing queued means the loop falls idle. That is the flush point: everything
    // acknowledged so far is made durable before the loop sleeps. Slots the writers left filled
    // join the queue first.
    if (loopDrains()) drainRing(true);
    bool idle;
    {
      shared::sync::SpinMutexLock l(mu_);
      idle = queuedLocked() == 0 && chan_open_;
    }
    if (idle && !idle_done) {
      // Falling idle: make what was written durable, refresh the statistics, run the tasks.
      dropInFlight();
      if (auto st = database()->Sync(); !st.ok() && SampledErrorAllowed()) {
        logger_->error("Error while sync'ing database: {}", st.error().ToString());
      }
      int64_t now = NowNs();
      stats_due = true;
      refreshIdleStats(now, stats_due);
      tasks.Run();
      // What a burst left goes once the loop has stayed idle for kReleaseAfterIdle, and its dirty
      // marks at its first look again: a loop that keeps up with its writers falls idle between
      // most bursts (about one batch in ten on a hot key), and each release emptied the chunks'
      // room, so that the updates queued next allocated their strings again. A few dirty marks
      // are dropped at once.
      // At most once every kIdlePurgeEveryNs: a loop that keeps up with writers one request at a
      // time falls idle every few dozen updates, and each purge visits every shard holding a
      // mark (about 3% of the loop's time there); marks of written updates only cost a reader
      // that meets one a drop.
      const size_t marks = dirty_keys_.Size();
      if (marks != 0 && marks <= kIdlePurgedMarks &&
          now - last_idle_purge_ns >= kIdlePurgeEveryNs) {
        dirty_keys_.Purge(write_seq_.load(std::memory_order_acquire));
        last_idle_purge_ns = now;
      }
      purge_due = true;
      release_due = true;
      idle_done = true;
      idle_at = Clock::now();
      release_from =
          std::max(idle_at, Clock::time_point(std::chrono::nanoseconds(releaseFromNs())));
      watch_until = release_from + kIdleReleaseWatch;
      loop_idle_.store(true, std::memory_order_relaxed);
    }
    // Step 2: sleep until a writer queues something (writers wake the loop only when it sleeps),
    // then take the whole queue at once, so that writers append to an empty buffer meanwhile.
    // Soon after falling idle the loop wakes now and then: the store's last flushes and
    // compactions free their tables' room after the loop has given the free pages back (and
    // that hand-back is rate-limited), so a burst would otherwise leave the process at its peak
    // size until the next memory maintenance.
    bool look_again = false;
    std::optional<Clock::time_point> wake_by;
    if (idle) {
      // Every kIdleReleaseStep while the statistics or the marks wait for their look and once
      // the release is due; in between, at the release.
      const Clock::time_point now = Clock::now();
      if (now < watch_until) {
        wake_by =
            now < release_from && !stats_due && !purge_due ? release_from : now + kIdleReleaseStep;
      }
    }
    for (bool timed_out = false;;) {
      // Read again after each sleep (outside the lock writers take): the take uses it.
      batch_updates = batchBound();
      prepareTakeBuffer(taken, batch_updates);
      {
        shared::sync::SpinMutexLock l(mu_);
        // An open group held back: the loop sleeps until it ends or the hold gives way.
        const bool hold = holdsOpenGroupLocked(hold_until, hold_seen);
        if (hold) {
          wake_by = hold_until;
        } else if (queuedLocked() != 0 || !chan_open_ || !idle) {
          // (A reset may have emptied the queue since the loop looked: then nothing is taken.)
          loop_waiting_ = false;
          if (queuedLocked() == 0 && !chan_open_) {
            closed = true;
          } else if (idle && chan_open_ && queuedUpdatesLocked() < kGatherUpdates &&
                     tasks_.empty() && Clock::now() - idle_at < kGatherWithin &&
                     write_waiters_.load(std::memory_order_relaxed) == 0) {
            gather = true;
          } else {
            takeQueued(taken_chunks, taken, taken_bytes, taken_tasks, batch_updates);
            hold_until = {};
            idle_done = false;
          }
          break;
        } else if (timed_out) {
          // Nothing queued: the idle work is done already.
          loop_waiting_ = false;
          look_again = true;
          break;
        }
        // Marked as waiting each time it goes back to sleep: a writer's wake-up clears the mark,
        // and a reset may empty the queue before the loop looks, so the next writer must wake
        // it again.
        loop_waiting_ = true;
        loop_wake_.store(kLoopWatching, std::memory_order_seq_cst);
      }
      // Writers that saw the loop awake left their filled slots to it: this drain, after the
      // mark, moves them on (and wakes the loop), or those writers see the mark (handOn).
      if (loopDrains()) drainRing(true);
      timed_out = !sleepUntilWoken(wake_by);
    }
    if (gather) {
      // Writers see the loop awake meanwhile (loop_waiting_ is clear) and wake nobody.
      gather = false;
      std::this_thread::sleep_for(kGatherFor);
      if (loopDrains()) drainRing(true);
      batch_updates = batchBound();
      prepareTakeBuffer(taken, batch_updates);
      {
        shared::sync::SpinMutexLock l(mu_);
        // (A group that opened meanwhile is held back at the next round.)
        if (!holdsOpenGroupLocked(hold_until, hold_seen)) {
          takeQueued(taken_chunks, taken, taken_bytes, taken_tasks, batch_updates);
          hold_until = {};
        }
      }
      idle_done = false;
    }
    // The room the take's buffer held after its updates goes (a take of sealed chunks leaves
    // it empty).
    if (taken.size() > last_take_) taken.resize(last_take_);
    if (look_again) {
      refreshIdleStats(NowNs(), stats_due);
      if (purge_due) {
        // Everything queued is written: no mark is needed any more.
        dirty_keys_.Purge(write_seq_.load(std::memory_order_acquire));
        purge_due = false;
      }
      if (Clock::now() >= release_from) {
        if (release_due) {
          releaseIdleBuffers(taken);
          release_due = false;
        } else {
          util::ReleaseIdleMemory();
        }
      }
      continue;
    }
    // Step 3: everything taken is written in queue order, in batches of at most kBatchUpdates
    // updates (or the store's own bound, Database::BatchUpdates) and kBatchBytes bytes, cut
    // only where a step of the queue ends (a group's updates share one batch); a task runs once
    // the batch holding the updates before it is written. Large batches let the store write a
    // key updated many times once per batch. The take comes in chunks sealed at those bounds
    // (sealChunkLocked), each written as one batch.
    // The bytes taken are handed back to the writers' budget once per batch: the counter's
    // cache line is one every writer reads.
    uint64_t bytes = 0;
    auto write_batch = [&] {
      queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      persistBatch(batch, tasks, bytes);
      bytes = 0;
      // What the writers filled meanwhile joins the queue for the next round, so that the ring
      // keeps room while the loop works through a long one.
      if (loopDrains()) drainRing(true);
    };
    // Writes one part of the take (a chunk, or the updates after the last one) and the tasks
    // among them (their places counted from the part's start); leaves `part` empty.
    auto write_part = [&](std::vector<Field>& part, uint64_t part_bytes,
                          std::vector<QueuedTask>& part_tasks) {
      // A part with no task before its last update, under the byte bound, is handed over as it
      // stands, in batches cut from its front at the store's bound (a sealed chunk is one): the
      // first batch is the part's own vector, with what follows the cut moved out of it first.
      // Not while a part before it left updates in the batch (a task inside it cut its
      // batches): those are written first, with the part's first ones.
      const bool whole =
          batch.empty() && part_bytes < kBatchBytes &&
          std::all_of(part_tasks.begin(), part_tasks.end(),
                      [&](const QueuedTask& t) { return t.at == part.size() && t.entry.deferred; });
      if (whole) {
        while (!part.empty()) {
          size_t cut = std::min(batch_updates, part.size());
          while (cut < part.size() && part[cut - 1].grouped_with_next) ++cut;
          uint64_t rest_bytes = 0;
          rest.clear();
          if (cut < part.size()) {
            rest.reserve(part.size() - cut);
            for (size_t i = cut; i < part.size(); ++i) {
              rest_bytes += part[i].ByteSize();
              rest.push_back(std::move(part[i]));
            }
            part.erase(part.begin() + static_cast<std::ptrdiff_t>(cut), part.end());
          } else {
            // The part's tasks follow its last batch, as they follow its last update.
            for (QueuedTask& t : part_tasks)
              tasks.AddOrRun(t.entry.id, std::move(t.entry.task), true);
            part_tasks.clear();
          }
          batch.swap(part);
          // The bytes go back to the writers' budget batch by batch, as the batches are taken.
          queued_bytes_.fetch_sub(part_bytes - rest_bytes, std::memory_order_relaxed);
          persistBatch(batch, tasks, part_bytes - rest_bytes);
          // The spent buffer persistBatch left in `batch` takes the next updates.
          part.swap(batch);
          part.clear();
          part_bytes = rest_bytes;
          if (!rest.empty()) {
            part.swap(rest);
            if (loopDrains()) drainRing(true);
          }
        }
        for (QueuedTask& t : part_tasks) tasks.AddOrRun(t.entry.id, std::move(t.entry.task), true);
        part_tasks.clear();
        return;
      }
      size_t next_task = 0;
      auto tasks_at = [&](size_t at) {
        for (; next_task < part_tasks.size() && part_tasks[next_task].at == at; ++next_task) {
          TaskEntry& t = part_tasks[next_task].entry;
          if (!t.deferred) {
            // It runs now, after the updates queued before it are written (the batch gathered
            // so far goes first, unless it ends inside a step, which a batch never splits);
            // what it writes is not in the batch in flight, so the next batch reads the
            // database itself.
            if (!batch.empty() && !batch.back().grouped_with_next) write_batch();
            dropInFlight();
          }
          tasks.AddOrRun(t.id, std::move(t.task), t.deferred);
        }
      };
      for (size_t i = 0; i < part.size(); ++i) {
        tasks_at(i);
        Field& f = part[i];
        const bool step_ends = !f.grouped_with_next;
        bytes += f.ByteSize();
        batch.push_back(std::move(f));
        if (step_ends && (batch.size() >= batch_updates || bytes >= kBatchBytes)) write_batch();
      }
      tasks_at(part.size());
      part.clear();
      part_tasks.clear();
    };
    if (!taken_chunks.empty()) {
      // Each chunk with the tasks up to its end (a task at a chunk's end follows its last
      // update); the ones after the last chunk stay with the rest of the take.
      size_t offset = 0;
      size_t next = 0;
      for (Chunk& c : taken_chunks) {
        const size_t end = offset + c.updates.size();
        chunk_tasks.clear();
        for (; next < taken_tasks.size() && taken_tasks[next].at <= end; ++next) {
          taken_tasks[next].at -= offset;
          chunk_tasks.push_back(std::move(taken_tasks[next]));
        }
        taken_bytes -= c.bytes;
        write_part(c.updates, c.bytes, chunk_tasks);
        offset = end;
      }
      taken_tasks.erase(taken_tasks.begin(),
                        taken_tasks.begin() + static_cast<std::ptrdiff_t>(next));
      for (QueuedTask& t : taken_tasks) t.at -= offset;
      {
        // The emptied buffers serve the chunks the drainers seal next.
        shared::sync::SpinMutexLock l(mu_);
        for (Chunk& c : taken_chunks) {
          if (empty_buffers_.size() < kEmptyBuffers && c.updates.capacity() >= batch_updates) {
            empty_buffers_.push_back(std::move(c.updates));
          }
        }
      }
      taken_chunks.clear();
    }
    write_part(taken, taken_bytes, taken_tasks);
    taken_bytes = 0;
    if (bytes > 0) queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    if (!batch.empty()) {
      if (closed) logger_->info("Persisting {} entries before shutdown", batch.size());
      persistBatch(batch, tasks, bytes);
    }
  }
  // Step 4: the queue closed (shutdown): the last flush point, then the tasks still pending.
  dropInFlight();
  if (auto st = database()->Sync(); !st.ok()) {
    logger_->error("Error while sync'ing database: {}", st.error().ToString());
  }
  tasks.Run();
  queued_bytes_.store(0);
}

void PersistenceService::refreshIdleStats(int64_t now_ns, bool& due) {
  if (!due) return;
  if (now_ns - last_stats_ns_.load() <=
      std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleStatsEvery).count()) {
    return;
  }
  UpdateDataStatsNow(true);
  due = false;
}

// A batch the database refused: counted, flagged and logged (sampled).
void PersistenceService::noteFailedWrite(size_t keys, const base::Error& error) {
  metrics_.failedBatchWrites.fetch_add(1, std::memory_order_relaxed);
  metrics_.writesFailing.store(true, std::memory_order_relaxed);
  {
    shared::sync::SpinMutexLock l(mu_);
    last_write_error_ = error.Message();
  }
  if (failing_since_ns_.load(std::memory_order_relaxed) == 0) {
    failing_since_ns_.store(SteadyNanos(), std::memory_order_release);
  }
  if (SampledErrorAllowed()) {
    logger_->error("Error while persisting batch of {} keys: {}", keys, error.ToString());
  }
}

bool PersistenceService::tryPersist(std::vector<Field>& batch) {
  auto db = database();
  auto r = StoreCall([&] { return db->Apply(batch); });
  if (!r.ok()) {
    noteFailedWrite(batch.size(), r.error());
    return false;
  }
  uint64_t bytes = 0;
  for (const Field& f : batch) bytes += f.ByteSize();
  countWritten(batch, *r, bytes);
  return true;
}

void PersistenceService::countWritten(const std::vector<Field>& batch, disk::ApplyCounts counts,
                                      uint64_t bytes) {
  metrics_.writesFailing.store(false, std::memory_order_relaxed);
  failing_since_ns_.store(0, std::memory_order_release);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (it->seq != 0) {
      advanceWriteSeq(it->seq);
      break;
    }
  }
  metrics_.dailyWrittenBytes.fetch_add(bytes, std::memory_order_relaxed);
  metrics_.storedEntryCount.fetch_add(counts.stored, std::memory_order_relaxed);
  metrics_.deletedEntryCount.fetch_add(counts.deleted, std::memory_order_relaxed);
}

void PersistenceService::commitLoop() {
  pthread_setname_np(pthread_self(), "kv-persist-w");
  for (;;) {
    InFlight* job;
    {
      base::MutexLock l(commit_mu_);
      commit_cv_.wait(commit_mu_, [&]() ZV_REQUIRES(commit_mu_) {
        return commit_job_ != nullptr || commit_stop_;
      });
      if (commit_job_ == nullptr) return;
      job = commit_job_;
    }
    base::Status st = job->db->Commit(*job->prepared);
    // Counted here, as soon as it is written: writers waiting for it wake now. Its updates become
    // the chunks' room on the loop, once the next batch is handed over (persistBatch): this
    // thread's next commit waited for that hand-back, a third of its time under MSET, where
    // the loop waited for this thread.
    if (st.ok()) countWritten(job->batch, job->prepared->counts, job->bytes);
    {
      base::MutexLock l(commit_mu_);
      job->result = std::move(st);
      job->done = true;
      commit_job_ = nullptr;
    }
    commit_cv_.notify_all();
  }
}

void PersistenceService::dropInFlight() {
  if (!inflight_) return;
  settleInFlight();
  recycleWritten(inflight_->batch);
  inflight_.reset();
}

void PersistenceService::recycleWritten(std::vector<Field>& spent) {
  if (spent.empty()) return;
  // A written batch becomes the room of a chunk to be filled, as it stands: the drainers build
  // the short updates they queue in its updates' strings, and move longer ones in with a swap
  // of their strings' room. (Built in a supply of their own and then moved into the chunk,
  // each update cost the one drainer at work twice: the drain was the limit of every writer
  // under MSET.) The room kept is bounded: three of the store's batches cover the batch being
  // committed, the one the loop makes ready and the chunks filled meanwhile.
  const size_t cap = 3 * std::max(kBatchUpdates, StoreBatchUpdates());
  std::vector<Field> buffer;
  bool kept = false;
  {
    shared::sync::SpinMutexLock l(mu_);
    if (free_chunks_.size() < kFreeChunks && free_room_ + spent.size() <= cap) {
      free_room_ += spent.size();
      free_chunks_.push_back(std::move(spent));
      kept = true;
      if (!empty_buffers_.empty()) {
        buffer = std::move(empty_buffers_.back());
        empty_buffers_.pop_back();
      }
    }
  }
  // `spent` is left empty, with a vector's room for the next batch.
  if (kept) spent = std::move(buffer);
  spent.clear();
}

void PersistenceService::settleInFlight() {
  if (!inflight_ || inflight_settled_) return;
  {
    base::MutexLock l(commit_mu_);
    InFlight* f = inflight_.get();
    commit_cv_.wait(commit_mu_, [&]() ZV_REQUIRES(commit_mu_) { return f->done; });
  }
  inflight_settled_ = true;
  if (!inflight_->result.ok()) {
    noteFailedWrite(inflight_->batch.size(), inflight_->result.error());
    // Nothing prepared after the batch counts (it read through this one). The failed commit
    // may have written a part of the batch (a batch written in runs side by side can fail in
    // one run), so it is not built again from the database, which would count the keys of that
    // part as there before: the prepared batch holds the whole state it leaves, and written
    // again over any part of it, it leaves that state.
    InFlight& f = *inflight_;
    if (f.db == database()) {
      retryUntilWritten(f.batch.size(), [&] { return tryCommit(f); });
    } else {
      persistRetrying(f.batch);
    }
  }
}

// Writes a batch. A batch the database refuses is retried with back-off for as long as the
// engine runs: its writes were acknowledged, and dropping it would let later loads read older
// values. The pending count meanwhile holds new writers back (write admission).
void PersistenceService::persistBatch(std::vector<Field>& batch, TaskList& tasks, uint64_t bytes) {
  disk::Database* db = database();
  if (inflight_ && inflight_->db != db) dropInFlight();
  if (batch.size() >= kPipelinedBatch) {
    // Made ready while the batch before is written, reading through it; written once that one
    // is, by the commit thread, which stays the only one writing to the database meanwhile.
    InFlight* prev = inflight_.get();
    auto prepared = StoreCall([&] {
      return db->Prepare(batch, prev != nullptr ? prev->prepared.get() : nullptr,
                         [this] { settleInFlight(); });
    });
    const bool prev_ok = prev == nullptr || (settleInFlight(), prev->result.ok());
    if (prepared.ok() && *prepared && prev_ok) {
      updateDataStats(Clock::now(), false);
      auto job = std::make_unique<InFlight>();
      job->db = db;
      job->prepared = std::move(*prepared);
      job->batch.swap(batch);
      job->bytes = bytes;
      std::unique_ptr<InFlight> spent = std::move(inflight_);
      inflight_ = std::move(job);
      inflight_settled_ = false;
      {
        base::MutexLock l(commit_mu_);
        commit_job_ = inflight_.get();
      }
      commit_cv_.notify_all();
      if (spent) {
        // The spent batch's updates become the chunks' room while the commit thread
        // writes the next one, and its buffer serves the batch after.
        recycleWritten(spent->batch);
        batch.swap(spent->batch);
      }
      // The tasks queued with the batch run once it is written; what they write is not in the
      // batch, so the next one reads the database itself.
      if (!tasks.Empty()) {
        dropInFlight();
        tasks.Run();
      }
      return;
    }
  }
  // Written on the loop, after the batch in flight.
  dropInFlight();
  persistRetrying(batch);
  updateDataStats(Clock::now(), false);
  recycleWritten(batch);
  tasks.Run();
}

void PersistenceService::persistRetrying(std::vector<Field>& batch) {
  retryUntilWritten(batch.size(), [&] { return tryPersist(batch); });
}

bool PersistenceService::tryCommit(InFlight& f) {
  base::Status st = StoreCall([&] { return f.db->Commit(*f.prepared); });
  if (!st.ok()) {
    noteFailedWrite(f.batch.size(), st.error());
    return false;
  }
  countWritten(f.batch, f.prepared->counts, f.bytes);
  return true;
}

void PersistenceService::retryUntilWritten(size_t keys, const std::function<bool()>& attempt) {
  bool ok = attempt();
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(retry_unit_);
  const auto max_pause = pause * kRetryMaxUnits;
  while (!ok) {
    // A reset (FLUSHALL) empties the database after the batch: what it would write is dropped
    // with the rest of the queue, and the reset waits for this loop.
    if (resetting_.load(std::memory_order_acquire)) {
      logger_->warn("Dropped a refused batch of {} keys: the database is being reset", keys);
      break;
    }
    // Once the queue has closed the batches left share one span of retries from the close: on
    // a full disk a stop ends within it however many batches are queued, each batch after it
    // getting its one try.
    Clock::time_point stop_by = Clock::time_point::max();
    {
      shared::sync::SpinMutexLock l(mu_);
      if (!chan_open_) {
        if (!retries_end_) retries_end_ = Clock::now() + retry_unit_ * kShutdownRetryUnits;
        stop_by = *retries_end_;
      }
    }
    const auto now = Clock::now();
    if (now >= stop_by) {
      logger_->error(
          "Failed to persist batch of {} keys after retries; the engine stops without them", keys);
      break;
    }
    // In slices, so that a reset begun meanwhile is seen within one.
    const auto wake = now + std::min<std::chrono::nanoseconds>(pause, stop_by - now);
    for (auto t = now; t < wake && !resetting_.load(std::memory_order_acquire);
         t = Clock::now()) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kRetrySlice, wake - t));
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, max_pause);
    ok = attempt();
  }
}

// ---- tasks on the database ----

base::Status PersistenceService::RunAndForget(std::string id,
                                              std::function<base::Status(disk::Database&)> op) {
  // The op may write keys the queue never carried.
  disk_keys_.Disarm();
  return runAndForget(std::move(id), std::move(op));
}

base::Status PersistenceService::RunAndWait(std::string id,
                                            std::function<base::Status(disk::Database&)> op) {
  disk_keys_.Disarm();
  return runAndWait(std::move(id), std::move(op));
}

base::Status PersistenceService::runAndForget(std::string id,
                                              std::function<base::Status(disk::Database&)> op) {
  bool ok = SubmitTask(id, [this, id, op] {
    if (auto st = op(*database()); !st.ok()) {
      logger_->error("Failed to run database task {}: {}", id, st.error().ToString());
    }
  });
  if (!ok) return disk::ErrDatabaseClosed();
  return base::Ok();
}

base::Status PersistenceService::runAndWait(std::string id,
                                            std::function<base::Status(disk::Database&)> op) {
  auto result = std::make_shared<std::promise<base::Status>>();
  auto f = result->get_future();
  bool ok =
      SubmitTask(id + "__" + NewUuid(), [this, op, result] { result->set_value(op(*database())); });
  if (!ok) return disk::ErrDatabaseClosed();
  TaskWaiter waiting(*this);
  return f.get();
}

base::Status PersistenceService::SetDatabaseSequence(uint64_t seq) {
  logger_->debug("Setting database sequence to {}", seq);
  return runAndForget("set_db_sequence", [this, seq](disk::Database& db) -> base::Status {
    setSequences(seq);
    ZV_RETURN_IF_ERROR(db.SetSequence(seq));
    advanceWriteSeq(seq);
    return base::Ok();
  });
}

base::Status PersistenceService::SetDatabaseSequenceAfterFullSync(uint64_t seq) {
  logger_->debug("Setting database sequence to {} after full sync", seq);
  // A full sync fills the database from elsewhere.
  disk_keys_.Disarm();
  return runAndWait("set_db_sequence_after_full_sync",
                    [this, seq](disk::Database& db) -> base::Status {
                      ZV_RETURN_IF_ERROR(db.FinalizeFullSync(seq));
                      setSequences(seq);
                      advanceWriteSeq(seq);
                      return base::Ok();
                    });
}

base::Status PersistenceService::SetDatabaseNumber(std::string name, uint64_t value) {
  logger_->debug("Setting database number {} to {}", name, value);
  return runAndForget("set_db_number__" + name,
                      [name, value](disk::Database& db) { return db.SetNumber(name, value); });
}

base::Status PersistenceService::SetDatabaseNumberIfChanged(std::string name, uint64_t value) {
  logger_->debug("Setting database number {} to {} if it differs", name, value);
  return runAndForget("set_db_number__" + name, [name, value](disk::Database& db) -> base::Status {
    auto cur = db.GetNumber(name);
    if (!cur.ok()) return cur.error();
    if (*cur == value) return base::Ok();
    return db.SetNumber(name, value);
  });
}

// ---- statistics ----

void PersistenceService::updateDataStats(Clock::time_point now, bool force) {
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (!force &&
      t <= last_stats_ns_.load() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(kStatsEvery).count()) {
    return;
  }
  last_stats_ns_.store(t);
  auto db = database();
  int64_t n = db->Size();
  metrics_.entryCount.store(n);
  uint64_t ds = db->DataSize();
  metrics_.dataSize.store(estimator_ ? estimator_(ds, n) : ds);
  auto head = db->UpdateQ().HeadSequence();
  if (head.ok()) metrics_.updateQueueSeq.store(*head);
  metrics_.updateQueueSize.store(db->UpdateQ().QDataSize());
  metrics_.dataSizeUpdateTime.store(t);
}

void PersistenceService::UpdateDataStatsNow(bool force) { updateDataStats(Clock::now(), force); }

void PersistenceService::UpdateDiskUsage() {
  auto cfg = Config();
  metrics_.diskUsage.store(cfg->DBType == kDBTypeMemory ? 0 : shared::fileutil::DirSize(cfg->Dir));
}

std::string PersistenceService::LastPrefix() const {
  base::MutexLock l(prefix_mu_);
  return last_prefix_;
}

void PersistenceService::SetLastPrefix(std::string p) {
  base::MutexLock l(prefix_mu_);
  last_prefix_ = std::move(p);
}

bool PersistenceService::SampledErrorAllowed() {
  int64_t now = NowNs(), last = last_error_log_ns_.load();
  if (now - last >= 1'000'000'000 && last_error_log_ns_.compare_exchange_strong(last, now)) {
    return true;
  }
  static thread_local std::minstd_rand rng(std::random_device{}());
  return rng() % 1000 == 0;
}

// ---- key loading ----

std::pair<WaitGroupPtr, bool> PersistenceService::MarkKeyLoading(const std::string& key,
                                                                 bool force) {
  auto wg = std::make_shared<WaitGroup>();
  WaitGroupPtr result = wg;
  bool fresh = true;
  loading_keys_.Compute(key, [&](WaitGroupPtr& cur, bool present) {
    if (present && cur) {
      if (!force) {
        result = cur;
        fresh = false;
        return store::ComputeOp::kKeep;
      }
      cur->Release();
    }
    cur = wg;
    return store::ComputeOp::kStore;
  });
  return {result, fresh};
}

WaitGroupPtr PersistenceService::LoadingWaitGroup(std::string_view key) {
  WaitGroupPtr wg;
  if (!loading_keys_.Load(key, &wg)) return nullptr;
  return wg;
}

bool PersistenceService::IsLoadCurrent(std::string_view key, const WaitGroupPtr& wg) {
  WaitGroupPtr cur;
  return loading_keys_.Load(key, &cur) && cur == wg;
}

void PersistenceService::UnmarkLoadingKey(const std::string& key, const WaitGroupPtr& wg) {
  loading_keys_.Compute(key, [&](WaitGroupPtr& cur, bool present) {
    if (present && cur == wg) {
      cur->Release();
      return store::ComputeOp::kDelete;
    }
    return store::ComputeOp::kKeep;
  });
}

void PersistenceService::releaseLoadingKeys() {
  loading_keys_.DeleteMatching([](const std::string&, const WaitGroupPtr& wg) {
    if (wg) wg->Release();
    return std::pair<bool, bool>(true, false);
  });
}

base::Result<store::EntryPtr> PersistenceService::LoadEntry(const std::string& key) {
  load_limiter_->Take();
  auto db = database();
  auto rec = db->Load(key);
  if (!rec.ok()) return rec.error();
  metrics_.loadedEntryCount.fetch_add(1, std::memory_order_relaxed);
  if (!rec->has_value()) return store::EntryPtr();
  record::Record& r = **rec;
  if (!r.fields.empty()) load_limiter_->TakeN(static_cast<int64_t>(r.fields.size()));
  countRead(r.ByteSize());
  auto e = store::CreateEntry(&r);
  if (e.ok() && *e) (*e)->set_stored_as_is();
  return e;
}

void PersistenceService::AddMissingKey(const std::string& key) {
  if (missing_keys_.Size() >= kMissingKeysCap) {
    size_t over = missing_keys_.Size() - (kMissingKeysCap - 1);
    size_t n = 0;
    missing_keys_.DeleteMatching([&](const std::string&, const bool&) {
      bool del = n < over;
      if (del) ++n;
      return std::pair<bool, bool>(del, n >= over);
    });
  }
  missing_keys_.Store(key, true);
  missing_count_.store(static_cast<int64_t>(missing_keys_.Size()), std::memory_order_relaxed);
}

bool PersistenceService::IsMissingKey(std::string_view key) const {
  if (!disk_keys_.MayBeOnDisk(key)) return true;
  if (missing_count_.load(std::memory_order_relaxed) <= 0) return false;
  return missing_keys_.Load(key, nullptr);
}

void PersistenceService::ResetMissingKeys() {
  missing_keys_.Clear();
  missing_count_.store(0);
}

// ---- direct reads ----

// A direct read must not see a key whose last queued update deletes it: the disk would still
// show the old value until the queue reaches the delete. A whole-key read with other updates
// in flight waits for them, so it returns what the key holds now.
bool PersistenceService::settledOnDisk(std::string_view key, bool wait_for_writes) {
  auto d = IsDirty(key);
  if (!d) return true;
  if (d->deleted) return false;
  while (wait_for_writes && loop_running_.load(std::memory_order_acquire) &&
         !AwaitWritten(d->sequence, std::chrono::milliseconds(100))) {
  }
  return true;
}

base::Result<std::optional<record::Record>> PersistenceService::Load(std::string_view key) {
  if (!settledOnDisk(key, true)) return std::optional<record::Record>();
  auto r = database()->Load(key);
  if (r.ok() && r->has_value()) countRead((*r)->ByteSize());
  return r;
}

base::Result<bool> PersistenceService::Exists(std::string_view key) {
  if (auto d = IsDirty(key)) return !d->deleted;
  return database()->Exists(key);
}

base::Result<std::optional<std::string>> PersistenceService::LoadField(std::string_view key,
                                                                       std::string_view field) {
  if (!settledOnDisk(key, false)) return std::optional<std::string>();
  auto r = database()->LoadField(key, field);
  if (r.ok() && r->has_value()) countRead((*r)->size());
  return r;
}

base::Result<bool> PersistenceService::ViewField(
    std::string_view key, std::string_view field,
    const std::function<base::Status(std::string_view)>& fn) {
  if (!settledOnDisk(key, false)) return false;
  uint64_t n = 0;
  auto r = database()->ViewField(key, field, [&](std::string_view v) {
    n += v.size();
    return fn(v);
  });
  countRead(n);
  return r;
}

base::Status PersistenceService::ViewFields(
    std::string_view key, const std::vector<std::string>& fields,
    const std::function<base::Status(int, std::string_view)>& fn) {
  if (!settledOnDisk(key, false)) return base::Ok();
  uint64_t n = 0;
  auto r = database()->ViewFields(key, fields, [&](int i, std::string_view v) {
    n += v.size();
    return fn(i, v);
  });
  countRead(n);
  return r;
}

base::Result<disk::LoadedFields> PersistenceService::LoadFields(
    std::string_view key, const disk::FieldLoadOptions& opts) {
  if (!settledOnDisk(key, false)) return disk::LoadedFields{};
  auto r = database()->LoadFields(key, opts);
  if (r.ok() && r->size > 0) countRead(static_cast<uint64_t>(r->size));
  return r;
}

std::unique_ptr<disk::DatabaseView> PersistenceService::View() {
  return std::make_unique<CountingView>(sharedDatabase(), metrics_.dailyReadBytes);
}

}  // namespace kv::engine
