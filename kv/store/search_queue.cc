#include "kv/store/search_queue.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "kv/shared/idler/idler.h"
#include "kv/store/encoding.h"

namespace kv::store {
namespace {

const base::Error kReadonly(
    "READONLY Writes are temporarily rejected due to either database migration, server upgrade "
    "or disk overload");
const base::Error kReindexInProgress("ERR reindex is already in progress");
const base::Error kQueueStopped("ERR the search index queue stopped");

int64_t Saturated(uint64_t start, uint64_t end) {
  if (start >= end) return 0;
  uint64_t d = end - start;
  return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(d);
}

}  // namespace

void SearchQueue::CommitRequest::Answer(base::Status s) {
  {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    status = std::move(s);
  }
  cv.notify_all();
}

void SearchQueue::Unnumbered::Add(uint64_t seq) {
  std::lock_guard l(mu);
  seqs.emplace(seq, std::this_thread::get_id());
}

void SearchQueue::Unnumbered::Remove(uint64_t seq) {
  {
    std::lock_guard l(mu);
    seqs.erase(seq);
  }
  numbered.notify_all();
}

bool SearchQueue::Unnumbered::Holds(uint64_t seq) {
  std::lock_guard l(mu);
  return seqs.count(seq) != 0;
}

bool SearchQueue::Unnumbered::OthersHoldUpTo(uint64_t seq, std::chrono::nanoseconds pause) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock l(mu);
  return !numbered.wait_for(l, pause, [&] {
    for (auto it = seqs.begin(); it != seqs.end() && it->first <= seq; ++it) {
      if (it->second != self) return false;
    }
    return true;
  });
}

base::Status SearchQueue::CommitRequest::Get() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  return status;
}

std::string_view SearchQueue::StateName(uint32_t s) {
  switch (s) {
    case kNotStarted:
      return "not started";
    case kNotStartedSyncing:
      return "not started, initial syncing";
    case kRunning:
      return "running";
    case kRunningSyncing:
      return "running, initial syncing";
    case kFetchingDisk:
      return "fetching disk";
    case kReindexing:
      return "reindexing";
    case kStopped:
      return "stopped";
    default:
      return "unknown";
  }
}

int64_t SearchQueue::MemoryUsage() {
  return static_cast<int64_t>(sizeof(Item) * kMemQueueCapacity + sizeof(SearchQueue));
}

SearchQueue::SearchQueue(Options opts)
    : opts_(std::move(opts)), storage_key_(SearchStorageKey(opts_.index)), ctx_(opts_.context) {}

base::Result<std::unique_ptr<SearchQueue>> SearchQueue::New(Options opts) {
  std::unique_ptr<SearchQueue> q(new SearchQueue(std::move(opts)));
  auto n = q->ctx_->NumOfDocuments();
  if (!n) return n.error();
  q->approx_count_.store(static_cast<int64_t>(*n));
  // The stored end can be below the stored start: writers' commands end in another order than
  // their items were numbered, so the last "AD" to reach the disk need not be the highest one,
  // while "AC" is the highest item committed. New items are numbered above every committed one:
  // one at or below would count as committed without being so.
  const uint64_t end = std::max(q->opts_.disk_queue_end, q->opts_.disk_queue_start);
  q->last_dequeued_.store(q->opts_.disk_queue_start);
  q->disk_queue_start_.store(q->opts_.disk_queue_start);
  q->disk_queue_end_.store(end);
  q->disk_backlog_.store(Saturated(q->opts_.disk_queue_start, end));
  q->state_.store(q->opts_.skip_initial_sync ? kNotStarted : kNotStartedSyncing);
  return q;
}

SearchQueue::~SearchQueue() {
  Stop();
  std::unique_lock l(mu_);
  done_cv_.wait(l, [&] { return helpers_ == 0; });
}

int64_t SearchQueue::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SearchQueue::warn(std::string_view text) {
  spdlog::warn("SearchQueue: {} Database={} index={}", text, opts_.uid, opts_.index);
}

// ---- enqueueing ----

void SearchQueue::EnqueueDocument(std::string_view key, std::optional<search::Document> doc,
                                  QueueOp op) {
  std::lock_guard g(enqueue_mu_);
  startLoopLocked(true);
  const uint32_t st = state_.load();
  if (st == kStopped) return;
  // While a fill or a rebuild runs, its scan may read a key written after the index joined the
  // catalogue (or after the rebuild began): an add queued meanwhile replaces the key's document,
  // as the scan may have added it already. (A plain add gave a new key two documents.)
  if (op == QueueOp::kAdd &&
      (st == kNotStartedSyncing || st == kRunningSyncing || st == kReindexing)) {
    op = QueueOp::kUpdate;
  }
  last_write_ts_.store(now());
  const uint64_t seq = disk_queue_end_.fetch_add(1) + 1;
  std::string value = ToSearchDiskQueueValue(key, op, doc ? &*doc : nullptr);
  writeCollectionValue(storage_key_, SearchQueueField(seq), std::move(value), *opts_.ps);
  writeCollectionValue(opts_.index, "AD", BigEndian64(seq), *opts_.ps);
  // Inside the writer's group the item is numbered only when the group's step joins the
  // storage's queue, after the command: until then the fetcher must not take its absence for a
  // hole. Noted before the enqueue lock goes, which the fetcher takes before it looks.
  if (opts_.ps->WhenSequenced([un = unnumbered_, seq](uint64_t) { un->Remove(seq); })) {
    unnumbered_->Add(seq);
  }
  if (st != kRunning) {
    // Stays on disk: the fetcher, the end of the fill or of the rebuild, or the next start
    // replays it.
    disk_backlog_.fetch_add(1);
    return;
  }
  Item item{std::string(key), std::move(doc), static_cast<uint8_t>(op), seq};
  bool sent = false;
  {
    std::lock_guard l(mu_);
    if (loop_running_ && !cancel_ && mem_.size() < kMemQueueCapacity) {
      mem_.push_back(std::move(item));
      sent = true;
    }
  }
  if (sent) {
    wake_cv_.notify_one();
    return;
  }
  // The loop is behind: from here on the disk fetcher feeds it, starting with this item.
  uint32_t expected = kRunning;
  if (state_.compare_exchange_strong(expected, kFetchingDisk)) {
    disk_backlog_.store(1);
    startFetcher(seq);
  } else {
    disk_backlog_.fetch_add(1);
  }
}

// ---- starting ----

void SearchQueue::MaybeStartLoop(bool forced) {
  if (!forced && state_.load() != kNotStarted) return;
  std::lock_guard g(enqueue_mu_);
  startLoopLocked(forced);
}

void SearchQueue::startLoopLocked(bool forced) {
  const uint32_t st = state_.load();
  if (forced) {
    if (st == kNotStartedSyncing) {
      state_.store(kRunningSyncing);
      startLoopTask();
    } else if (st == kNotStarted) {
      alignDiskQueueStartLocked();
      if (disk_backlog_.load() > 0) {
        state_.store(kFetchingDisk);
        startFetcher(disk_queue_start_.load() + 1);
      } else {
        state_.store(kRunning);
      }
      startLoopTask();
    }
    return;
  }
  if (st != kNotStarted || disk_backlog_.load() <= 0) return;
  state_.store(kFetchingDisk);
  alignDiskQueueStartLocked();
  if (disk_backlog_.load() > 0) {
    startFetcher(disk_queue_start_.load() + 1);
  } else {
    state_.store(kRunning);
  }
  startLoopTask();
}

void SearchQueue::alignDiskQueueStartLocked() {
  auto committed = ctx_->CommittedSequence();
  if (!committed) {
    warn("Failed to read the committed sequence of the search index: " +
         committed.error().ToString());
    return;
  }
  const uint64_t start = disk_queue_start_.load();
  if (*committed <= start) return;
  // As in New: new items are numbered above the committed ones, whatever "AD" says.
  const uint64_t end = std::max(disk_queue_end_.load(), *committed);
  disk_queue_end_.store(end);
  writeCollectionValue(opts_.index, "AC", BigEndian64(*committed), *opts_.ps);
  deleteItems(start + 1, *committed);
  disk_queue_start_.store(*committed);
  last_dequeued_.store(*committed);
  disk_backlog_.store(Saturated(*committed, end));
  warn("Search index is committed past the disk queue start. Disk queue start: " +
       std::to_string(start) + ", committed sequence: " + std::to_string(*committed) +
       ", disk queue end: " + std::to_string(end));
}

void SearchQueue::startLoopTask() {
  {
    std::lock_guard l(mu_);
    if (loop_running_) return;
    loop_running_ = true;
  }
  std::thread([this] { loop(); }).detach();
}

void SearchQueue::startFetcher(uint64_t next) {
  {
    std::lock_guard l(mu_);
    ++fetchers_;
  }
  std::thread([this, next] { fetch(next); }).detach();
}

// ---- the loop ----

void SearchQueue::loop() {
  auto next_tick = std::chrono::steady_clock::now() + opts_.commit_interval;
  while (true) {
    std::unique_lock l(mu_);
    wake_cv_.wait_until(l, next_tick,
                        [&] { return cancel_ || !commits_.empty() || !mem_.empty(); });
    if (cancel_) break;
    if (!commits_.empty()) {
      auto req = std::move(commits_.front());
      commits_.pop_front();
      l.unlock();
      req->Answer(maybeCommit());
      continue;
    }
    if (!mem_.empty()) {
      Item item = std::move(mem_.front());
      mem_.pop_front();
      l.unlock();
      room_cv_.notify_all();
      apply(item);
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + opts_.commit_interval;
      l.unlock();
      (void)tick();
    }
  }
  // Whoever asked for a commit gets an answer.
  std::deque<std::shared_ptr<CommitRequest>> pending;
  {
    // Notified under the lock: once it is let go the queue may be freed (Stop, then the
    // destructor), so the loop touches nothing of it afterwards.
    std::lock_guard l(mu_);
    pending.swap(commits_);
    loop_running_ = false;
    done_cv_.notify_all();
  }
  for (auto& r : pending) r->Answer(kQueueStopped);
}

base::Status SearchQueue::tick() {
  const uint32_t st = state_.load();
  const int64_t last = last_write_ts_.load();
  if (st == kRunningSyncing || last == kNoWriter) return base::Ok();
  base::Status s = maybeCommit();
  int64_t expected = last;
  if (now() - last > opts_.idle_writer.count() &&
      disk_queue_start_.load() >= last_dequeued_.load() &&
      last_write_ts_.compare_exchange_strong(expected, kNoWriter)) {
    if (auto r = ctx_->ResetWriter(); !r) warn("Failed to reset writer: " + r.error().ToString());
  }
  return s;
}

void SearchQueue::apply(Item& item) {
  // The sequence counts as taken once its change is in the writer.
  struct Taken {
    std::atomic<uint64_t>& last;
    uint64_t seq;
    ~Taken() { last.store(seq); }
  } taken{last_dequeued_, item.seq};
  base::Status s;
  switch (item.op) {
    case static_cast<uint8_t>(QueueOp::kAdd):
      s = ctx_->AddDocument(*item.doc);
      if (s) approx_count_.fetch_add(1);
      break;
    case static_cast<uint8_t>(QueueOp::kDelete):
      s = ctx_->DeleteDocument(item.key);
      if (s) approx_count_.fetch_sub(1);
      break;
    case static_cast<uint8_t>(QueueOp::kUpdate):
      s = ctx_->UpdateDocument(*item.doc);
      break;
    default:
      return;
  }
  if (!s) warn("Failed to add, delete, or update document: " + s.error().ToString());
}

base::Status SearchQueue::maybeCommit() {
  const uint64_t end = last_dequeued_.load();
  const uint64_t start = disk_queue_start_.load();
  if (start >= end) return base::Ok();
  // An item handed straight to the loop may still be staged in its writer's command. Were the
  // commit's writes numbered before that command's step, a crash between the two would keep a
  // document whose key's change never reached the disk, and the item would be written after
  // its deletion, for good. Commands never wait for the index, so the commit waits for them.
  if (!AwaitOtherCommands(end, [&] {
        std::lock_guard l(mu_);
        return cancel_;
      })) {
    return kQueueStopped;
  }
  base::Status committed = opts_.before_commit ? opts_.before_commit() : base::Ok();
  if (committed) committed = ctx_->Commit(end);
  if (auto s = committed; !s) {
    warn("Failed to commit documents: " + s.error().ToString());
    // The writer's changes since the last commit are gone with it: start over from the last
    // commit and replay the disk queue, which still holds every item above it.
    // The loop cannot wait for itself, so a helper task does it.
    {
      std::lock_guard l(mu_);
      ++helpers_;
    }
    std::thread([this] {
      Reset();
      MaybeStartLoop(false);
      std::lock_guard l(mu_);
      --helpers_;
      done_cv_.notify_all();
    }).detach();
    return s;
  }
  writeCollectionValue(opts_.index, "AC", BigEndian64(end), *opts_.ps);
  deleteItems(start + 1, end);
  disk_queue_start_.store(end);
  if (auto s = ctx_->Reload(); !s) {
    warn("Failed to reload index: " + s.error().ToString());
    return s;
  }
  writeCollectionValue(opts_.index, "AB", "R", *opts_.ps);
  if (auto s = ctx_->GarbageCollect(); !s) {
    warn("Failed to garbage collect deleted files: " + s.error().ToString());
  } else if (auto n = ctx_->NumOfDocuments(); !n) {
    warn("Failed to get the number of documents: " + n.error().ToString());
  } else {
    approx_count_.store(static_cast<int64_t>(*n));
  }
  return base::Ok();
}

void SearchQueue::deleteItems(uint64_t from, uint64_t to) {
  for (uint64_t s = from; s <= to && s != 0; ++s) {
    deleteCollectionValue(storage_key_, SearchQueueField(s), *opts_.ps);
  }
}

// ---- the disk fetcher ----

bool SearchQueue::lockUnlessCancelled() {
  // Stoppers hold the enqueue lock while they wait for the fetcher, so it must not block on it.
  while (!enqueue_mu_.try_lock()) {
    {
      std::lock_guard l(mu_);
      if (cancel_) return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

bool SearchQueue::handOver(Item item) {
  std::unique_lock l(mu_);
  room_cv_.wait(l, [&] { return cancel_ || mem_.size() < kMemQueueCapacity; });
  if (cancel_) return false;
  mem_.push_back(std::move(item));
  l.unlock();
  wake_cv_.notify_one();
  return true;
}

void SearchQueue::fetch(uint64_t next) {
  auto cancelled = [&] {
    std::lock_guard l(mu_);
    return cancel_;
  };
  // The back-off pause: unit, doubling up to the ceiling; wakes early when cancelled.
  int steps = 0;
  auto idle = [&] {
    auto pause = opts_.idler_unit * (int64_t{1} << std::min(steps, 20));
    if (pause > opts_.idler_max) pause = opts_.idler_max;
    ++steps;
    std::unique_lock l(mu_);
    room_cv_.wait_for(l, pause, [&] { return cancel_; });
  };
  uint64_t noted = 0;
  int misses = 0;
  while (state_.load() == kFetchingDisk && !cancelled()) {
    const uint64_t start = disk_queue_start_.load(), end = disk_queue_end_.load();
    if (end < start) {
      warn("Illegal state while fetching disk queue items. Disk queue start(" +
           std::to_string(start) + ") is greater than disk queue end(" + std::to_string(end) +
           "). Current backlog: " + std::to_string(disk_backlog_.load()));
      uint32_t e = kFetchingDisk;
      state_.compare_exchange_strong(e, kRunning);
      break;
    }
    if (next <= start) {
      warn("Illegal state while fetching disk queue items. Next sequence(" + std::to_string(next) +
           ") is less than or equal to disk queue start(" + std::to_string(start) + ")");
      next = start + 1;
    }
    if (next > end) {
      warn("Illegal state while fetching disk queue items. Next sequence(" + std::to_string(next) +
           ") is greater than disk queue end(" + std::to_string(end) + ")");
      if (!lockUnlessCancelled()) break;
      uint32_t e = kFetchingDisk;
      state_.compare_exchange_strong(e, kRunning);
      enqueue_mu_.unlock();
      break;
    }
    Item item{std::string(), std::nullopt, kSkip, next};
    auto r = opts_.pv->LoadField(storage_key_, SearchQueueField(next));
    if (!r) {
      warn("Failed to load document from disk: " + r.error().ToString());
    } else if (r->has_value()) {
      auto d = FromSearchDiskQueueValue(**r);
      if (!d) {
        warn("Failed to deserialize document: " + d.error().ToString());
      } else {
        item.key = std::move(d->key);
        item.op = static_cast<uint8_t>(d->op);
        if (d->doc) item.doc.emplace(std::move(*d->doc));
        if (item.op != static_cast<uint8_t>(QueueOp::kDelete) && !item.doc) item.op = kSkip;
      }
    } else {
      if (state_.load() != kFetchingDisk) break;
      // The item may still be on its way to disk: staged in its writer's group, not yet
      // numbered (the storage's sequences cannot tell when it is written), or numbered and
      // not yet written (it is there once the storage has written what it had numbered).
      // Under the enqueue lock no enqueue is half done: an item not staged is numbered.
      if (!lockUnlessCancelled()) break;
      const bool staged = unnumbered_->Holds(next);
      const uint64_t numbered = opts_.ps->EnqueueSequence();
      enqueue_mu_.unlock();
      if (staged) {
        misses = 0;
        idle();
        continue;
      }
      if (misses == 0) {
        noted = numbered;
        ++misses;
        idle();
        continue;
      }
      if (opts_.ps->WriteSequence() < noted) {
        idle();
        continue;
      }
      warn(
          "Illegal state while loading the document from disk queue. There is a hole at the "
          "sequence " +
          std::to_string(next));
    }
    if (!handOver(std::move(item))) break;
    // The switch back to direct hand-offs and the enqueues that decide by the state must not
    // interleave: an item left on disk after the switch would never be fetched.
    if (!lockUnlessCancelled()) break;
    const bool caught_up = disk_backlog_.fetch_sub(1) - 1 <= 0;
    if (caught_up) {
      uint32_t e = kFetchingDisk;
      state_.compare_exchange_strong(e, kRunning);
    }
    enqueue_mu_.unlock();
    if (caught_up) break;
    steps = 0;
    misses = 0;
    noted = 0;
    ++next;
  }
  {
    std::lock_guard l(mu_);  // see the end of loop()
    --fetchers_;
    done_cv_.notify_all();
  }
}

// ---- forced commit ----

SearchQueue::Commit SearchQueue::PrepareCommit() {
  MaybeStartLoop(true);
  return Commit{state_.load(), disk_queue_end_.load()};
}

bool SearchQueue::Wait(const Commit& c, const std::function<bool()>& stopped) {
  if (c.state == kStopped) return true;
  shared::idler::Idler idler(opts_.idler_unit, opts_.idler_max);
  auto stop = [&] { return stopped && stopped(); };
  if (c.state == kRunningSyncing) {
    while (state_.load() == kRunningSyncing) {
      if (stop()) return false;
      idler.Idle();
    }
  }
  while (last_dequeued_.load() < c.disk_queue_end) {
    const uint32_t st = state_.load();
    if (st == kStopped || st == kNotStarted) return true;
    if (stop()) return false;
    idler.Idle();
  }
  return true;
}

std::pair<bool, base::Status> SearchQueue::Finish(const Commit&) {
  const uint32_t st = state_.load();
  if (st != kRunning && st != kRunningSyncing && st != kFetchingDisk) return {false, base::Ok()};
  last_write_ts_.store(now());
  auto req = std::make_shared<CommitRequest>();
  {
    std::lock_guard l(mu_);
    if (!loop_running_ || cancel_) return {false, base::Ok()};
    commits_.push_back(req);
  }
  wake_cv_.notify_one();
  return {true, req->Get()};
}

// ---- stopping the tasks ----

void SearchQueue::stopTasks() {
  std::deque<Item> dropped;
  {
    std::unique_lock l(mu_);
    cancel_ = true;
    wake_cv_.notify_all();
    room_cv_.notify_all();
    done_cv_.wait(l, [&] { return !loop_running_ && fetchers_ == 0; });
    dropped.swap(mem_);
    cancel_ = false;
  }
  room_cv_.notify_all();
}

void SearchQueue::recomputeBacklog() {
  disk_backlog_.store(Saturated(disk_queue_start_.load(), disk_queue_end_.load()));
}

// ---- reindex ----

base::Result<uint64_t> SearchQueue::StartReindex() {
  std::lock_guard g(enqueue_mu_);
  const uint32_t prev = state_.load();
  if (prev == kStopped) return kReadonly;
  if (prev == kReindexing || prev == kNotStartedSyncing || prev == kRunningSyncing) {
    return kReindexInProgress;
  }
  state_.store(kReindexing);
  if (prev == kRunning || prev == kFetchingDisk) stopTasks();
  last_dequeued_.store(0);
  last_write_ts_.store(kNoWriter);
  return disk_queue_end_.load();
}

bool SearchQueue::AwaitOtherCommands(uint64_t seq, const std::function<bool()>& stopped) {
  while (unnumbered_->OthersHoldUpTo(seq, opts_.idler_unit)) {
    if (stopped()) return false;
  }
  return true;
}

void SearchQueue::FinishReindex(uint64_t committed, int64_t count) {
  std::lock_guard g(enqueue_mu_);
  if (state_.load() != kReindexing) return;
  const uint64_t start = disk_queue_start_.load();
  writeCollectionValue(opts_.index, "AC", BigEndian64(committed), *opts_.ps);
  deleteItems(start + 1, committed);
  disk_queue_start_.store(committed);
  last_dequeued_.store(committed);
  recomputeBacklog();
  approx_count_.store(count);
  last_write_ts_.store(kNoWriter);
  if (disk_backlog_.load() == 0) {
    state_.store(kNotStarted);
    return;
  }
  state_.store(kFetchingDisk);
  startFetcher(committed + 1);
  startLoopTask();
}

void SearchQueue::RollbackReindex() {
  std::lock_guard g(enqueue_mu_);
  uint32_t e = kReindexing;
  if (!state_.compare_exchange_strong(e, kNotStarted)) return;
  recomputeBacklog();
  last_dequeued_.store(disk_queue_start_.load());
  last_write_ts_.store(kNoWriter);
  if (auto s = ctx_->ResetWriter(); !s) {
    warn("Failed to reset search writer while rolling back reindex: " + s.error().ToString());
  }
}

bool SearchQueue::BeginInitialSync() {
  std::lock_guard g(enqueue_mu_);
  uint32_t e = kNotStarted;
  if (disk_queue_end_.load() != disk_queue_start_.load()) return false;
  return state_.compare_exchange_strong(e, kNotStartedSyncing) || e == kNotStartedSyncing;
}

void SearchQueue::FinalizeInitialSync(int64_t count) {
  std::lock_guard g(enqueue_mu_);
  const uint32_t st = state_.load();
  if (st != kNotStartedSyncing && st != kRunningSyncing) return;
  approx_count_.store(count);
  if (st == kNotStartedSyncing) {
    state_.store(kNotStarted);
  } else if (disk_backlog_.load() != 0) {
    state_.store(kFetchingDisk);
    startFetcher(disk_queue_start_.load() + 1);
  } else {
    state_.store(kRunning);
  }
}

void SearchQueue::Reset() {
  std::lock_guard g(enqueue_mu_);
  const uint32_t prev = state_.load();
  if (prev == kStopped) return;
  state_.store(kNotStarted);
  if (prev == kRunning || prev == kRunningSyncing || prev == kFetchingDisk) stopTasks();
  if (auto s = ctx_->ResetWriter(); !s) {
    warn("Failed to reset search writer: " + s.error().ToString());
  }
  recomputeBacklog();
  last_dequeued_.store(disk_queue_start_.load());
  last_write_ts_.store(kNoWriter);
}

void SearchQueue::Stop() {
  std::lock_guard g(enqueue_mu_);
  const uint32_t prev = state_.exchange(kStopped);
  if (prev == kRunning || prev == kRunningSyncing || prev == kFetchingDisk) stopTasks();
}

void SearchQueue::updateDiskQueueStart(uint64_t v) {
  std::lock_guard g(enqueue_mu_);
  if (state_.load() != kNotStarted) {
    warn("Illegal state in the search queue while setting the disk queue start. Queue state: " +
         std::string(StateName(state_.load())) +
         ", current disk queue start: " + std::to_string(disk_queue_start_.load()) +
         ", current disk queue end: " + std::to_string(disk_queue_end_.load()) +
         ", current disk backlog: " + std::to_string(disk_backlog_.load()) +
         ", current last dequeued: " + std::to_string(last_dequeued_.load()) +
         ", new disk queue start: " + std::to_string(v));
  }
  disk_queue_start_.store(v);
  last_dequeued_.store(v);
  recomputeBacklog();
}

void SearchQueue::updateDiskQueueEnd(uint64_t v) {
  std::lock_guard g(enqueue_mu_);
  if (state_.load() != kNotStarted) {
    warn("Illegal state in the search queue while setting the disk queue end. Queue state: " +
         std::string(StateName(state_.load())) +
         ", current disk queue start: " + std::to_string(disk_queue_start_.load()) +
         ", current disk queue end: " + std::to_string(disk_queue_end_.load()) +
         ", current disk backlog: " + std::to_string(disk_backlog_.load()) +
         ", current last dequeued: " + std::to_string(last_dequeued_.load()) +
         ", new disk queue end: " + std::to_string(v));
  }
  disk_queue_end_.store(v);
  recomputeBacklog();
}

}  // namespace kv::store
