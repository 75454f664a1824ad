// SearchQueue carries the document changes of one search index to its native writer. Writers
// of covered keys never touch the index: each change gets a sequence number, is written as a
// disk-queue item ('C' + sequence under the index's storage key, with "AD" = sequence on the
// index key) and handed to a bounded in-memory queue, from which one background loop applies
// it. The loop commits every 60 s (and on a forced commit), writing "AC" = committed sequence,
// deleting the committed items and writing "AB" after the reload; a commit first waits for the
// writers' commands whose items it covers to join the persistence queue, so that the disk never
// holds a commit without the changes in it. After a restart the items above "AC" are replayed
// from disk by the disk fetcher, which also takes over whenever the memory queue is full, so a
// writer never waits for the index.
//
// States: 0 not started, 1 not started with the initial fill pending, 2 running, 3 running
// with the initial fill pending (changes stay on disk), 4 running with the disk fetcher
// feeding the loop (new changes stay on disk), 5 reindexing (a rebuild owns the native writer;
// changes stay on disk), 6 stopped (final).
//
// Thread safety: every operation may be called from any thread. Enqueues of one index are
// serialised by the queue (so items reach the loop and "AD" is written in sequence order),
// and every change of state, and of the counters that depend on it, happens under the same
// lock; Reset, Stop and StartReindex hold it while they wait for the loop and the fetcher to
// end, so writers wait for them. One loop task and at most one disk fetcher run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "kv/search/context.h"
#include "kv/search/document.h"
#include "kv/store/persistence.h"
#include "kv/store/search_storage.h"

namespace kv::store {

class SearchQueue {
 public:
  enum State : uint32_t {
    kNotStarted = 0,
    kNotStartedSyncing = 1,
    kRunning = 2,
    kRunningSyncing = 3,
    kFetchingDisk = 4,
    kReindexing = 5,
    kStopped = 6,
  };
  static constexpr size_t kMemQueueCapacity = 1000;
  static constexpr int64_t kNoWriter = INT64_MIN;

  struct Options {
    std::string uid;    // the database's identity, named in log lines and task names
    std::string index;  // the index key
    PersistentStorage* ps = nullptr;
    PersistenceView* pv = nullptr;
    std::shared_ptr<search::Context> context;
    uint64_t disk_queue_start = 0;
    uint64_t disk_queue_end = 0;
    bool skip_initial_sync = false;
    // Timings; tests shorten them.
    std::chrono::nanoseconds commit_interval = std::chrono::seconds(60);
    std::chrono::nanoseconds idle_writer = std::chrono::seconds(300);
    std::chrono::nanoseconds idler_unit = std::chrono::milliseconds(10);
    std::chrono::nanoseconds idler_max = std::chrono::seconds(1);
    // Runs before each commit of the loop; an error fails that commit (tests).
    std::function<base::Status()> before_commit;
  };

  // A forced commit in the making (PrepareCommit, Wait, Finish).
  struct Commit {
    uint32_t state = kNotStarted;
    uint64_t disk_queue_end = 0;
  };

  static base::Result<std::unique_ptr<SearchQueue>> New(Options opts);
  ~SearchQueue();
  SearchQueue(const SearchQueue&) = delete;
  SearchQueue& operator=(const SearchQueue&) = delete;

  // Queues one change: add (op kAdd, the document's own key), update (kUpdate) or delete
  // (kDelete, no document). Never waits for the index; a stopped queue drops the change.
  void EnqueueDocument(std::string_view key, std::optional<search::Document> doc, QueueOp op);

  Commit PrepareCommit();
  // Waits until every change up to the recorded end has been taken by the loop. Returns false
  // when `stopped` answered true first (it is asked between pauses of at most 1 s).
  bool Wait(const Commit& c, const std::function<bool()>& stopped = {});
  // Whether a commit was requested, and its outcome.
  std::pair<bool, base::Status> Finish(const Commit& c);

  // Stops the loop and hands the native writer to a rebuild; answers the start sequence (every
  // change up to it is covered by the rebuild).
  base::Result<uint64_t> StartReindex();
  // Waits until no change at or below seq is still staged in another thread's command; false
  // when `stopped` answers true first. The calling thread's own staged changes are not waited
  // for: they join the persistence queue only after its command.
  bool AwaitOtherCommands(uint64_t seq, const std::function<bool()>& stopped);
  void FinishReindex(uint64_t committed, int64_t count);
  void RollbackReindex();
  // Holds changes back for an initial fill: 0 -> 1 while the queue has never run. False when
  // it has (the fill then cannot add documents).
  bool BeginInitialSync();
  void FinalizeInitialSync(int64_t count);
  // Back to state 0 with the disk queue kept for a later replay (before the database turns
  // read-only, and after a failed commit).
  void Reset();
  void Stop();

  // Bounds learned from stored "AC" and "AD" updates.
  void updateDiskQueueStart(uint64_t v);
  void updateDiskQueueEnd(uint64_t v);

  // Starts the loop: forced by writes and forced commits, unforced by searches (which start it
  // only to replay a disk backlog).
  void MaybeStartLoop(bool forced);

  uint64_t ApproxDocumentCount() const {
    int64_t n = approx_count_.load(std::memory_order_relaxed);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  uint64_t PendingUpdates() const {
    uint64_t s = disk_queue_start_.load(), e = disk_queue_end_.load();
    return s < e ? e - s : 0;
  }
  bool HasWriter() const { return last_write_ts_.load(std::memory_order_relaxed) != kNoWriter; }
  static int64_t MemoryUsage();

  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  uint64_t diskQueueStart() const { return disk_queue_start_.load(); }
  uint64_t diskQueueEnd() const { return disk_queue_end_.load(); }
  uint64_t lastDequeued() const { return last_dequeued_.load(); }
  int64_t diskBacklog() const { return disk_backlog_.load(); }
  // Runs what the loop's ticker runs, now (tests).
  base::Status TickForTest() { return tick(); }
  static std::string_view StateName(uint32_t s);

 private:
  static constexpr uint8_t kSkip = 255;
  struct Item {
    std::string key;
    std::optional<search::Document> doc;
    uint8_t op = 0;
    uint64_t seq = 0;
  };
  // The disk-queue items whose writes are still staged, unnumbered, in their writer's open
  // group (PersistentStorage::BeginGroup): the storage's sequence does not cover them yet, so a
  // miss of one on disk says nothing of whether it will arrive, and a commit's writes would be
  // numbered before them. Shared with the writers' WhenSequenced functions, which may run after
  // the queue is gone.
  struct Unnumbered {
    std::mutex mu;
    std::condition_variable numbered;
    // Each item with the thread whose command staged it.
    std::map<uint64_t, std::thread::id> seqs;
    void Add(uint64_t seq);
    void Remove(uint64_t seq);
    bool Holds(uint64_t seq);
    // Whether an item at or below seq that another thread than the caller staged is still
    // staged once the last of them is numbered or `pause` has passed.
    bool OthersHoldUpTo(uint64_t seq, std::chrono::nanoseconds pause);
  };
  struct CommitRequest {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status status;
    void Answer(base::Status s);
    base::Status Get();
  };

  explicit SearchQueue(Options opts);

  void startLoopLocked(bool forced);
  void alignDiskQueueStartLocked();
  void startLoopTask();
  void startFetcher(uint64_t next);
  void loop();
  base::Status tick();
  base::Status maybeCommit();
  void apply(Item& item);
  void fetch(uint64_t next);
  // Hands one item to the loop, waiting for room; false when cancelled.
  bool handOver(Item item);
  // Takes the enqueue lock for the fetcher; false (not taken) once the fetcher is cancelled.
  bool lockUnlessCancelled();
  // Cancels the loop and the fetcher, waits for both, drops what the memory queue holds.
  void stopTasks();
  void recomputeBacklog();
  void deleteItems(uint64_t from, uint64_t to);
  int64_t now() const;
  void warn(std::string_view text);

  Options opts_;
  std::string storage_key_;
  std::shared_ptr<search::Context> ctx_;

  // Serialises enqueues and every state change that depends on the counters.
  std::mutex enqueue_mu_;

  std::atomic<uint32_t> state_{kNotStarted};
  std::atomic<int64_t> last_write_ts_{kNoWriter};
  std::atomic<int64_t> approx_count_{0};
  std::atomic<uint64_t> last_dequeued_{0};
  std::atomic<uint64_t> disk_queue_start_{0};
  std::atomic<uint64_t> disk_queue_end_{0};
  std::atomic<int64_t> disk_backlog_{0};
  std::shared_ptr<Unnumbered> unnumbered_ = std::make_shared<Unnumbered>();

  // The loop's inputs and the tasks' bookkeeping.
  std::mutex mu_;
  std::condition_variable wake_cv_;  // the loop: items, commit requests, cancellation
  std::condition_variable room_cv_;  // the fetcher: room in the memory queue, cancellation
  std::condition_variable done_cv_;  // stoppers: the loop and the fetcher ended
  std::deque<Item> mem_;
  std::deque<std::shared_ptr<CommitRequest>> commits_;
  bool cancel_ = false;
  bool loop_running_ = false;
  int fetchers_ = 0;
  int helpers_ = 0;  // tasks resetting the queue after a failed commit
};

}  // namespace kv::store
