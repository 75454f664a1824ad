// Partition: one of the fixed number of partitions of a message database, the handle through
// which a worker takes due tasks, acknowledges them and recovers its pending entries, and
// through which the flow-control state of the partition's keys is read and changed. Every
// operation is one command or one script run in the key-value server, but for the poll (a survey
// of what is due, then a claim); the scripts apply the pause, rate, parallelism and
// global-parallelism rules atomically.
//
// A Partition holds no mutable state of its own beyond its wake-up signals and the sizes its last
// insert saw (atomics, a hint only), all internally synchronised: it may be shared by any number
// of threads. The publisher and the partition's
// worker share one Partition object (the pool's database holds it), so an Insert of a task that
// is already due wakes an idle worker of this process at once. An acknowledgement frees flow-
// control room (parallelism) and may make waiting tasks of any partition of the database ready:
// it wakes the workers of all of them (the partitions of one database share their signals).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/waker.h"

namespace zolvex::partition {

using redisutil::Client;
using redisutil::Context;

// Where a partition keeps its waiting tasks. The ready set holds up to `ReadySetCapacity` of
// them; the rest go to `OverflowSets` further sorted sets ("<ready set>:overflow:<n>"), and
// the overflow index "<ready set>:overflow" names each non-empty overflow set scored by its
// earliest task. No single key then grows past the key-value server's record limit, however
// many tasks wait; inserting stays one O(log n) transaction or script run and a poll merges the
// due tasks of the ready set and of the indexed sets that are due. Small partitions never spill,
// so their tasks stay in the ready set alone.
// While the ready set is more than `Margin` below its capacity and nothing has spilled, an insert
// skips the placing script (the task can only belong in the ready set). A new task (one that
// InsertWithMessage stores with its message, so that no set holds it yet) skips it too while the
// ready set is that far below its capacity, spilled tasks or not, and once the ready set is full:
// it then goes straight to its overflow set, the index updated in the same transaction.
//
// New tasks take the overflow sets in turns: `OverflowTurn` of them go to one set, the next
// turn to the next set, round the sets, so that the inserts of a while meet one set whose
// memory they keep warm, and the sets still grow alike. Any other task goes to the set a hash
// of its bytes names, unless one of the sets holds it already (looked up first): a task
// inserted again is never copied, whichever rule placed it.
//
// A wait list, likewise, holds at most `WaitListCapacity` tasks; the claim parks the tasks past
// them in the wait list's spill (WaitSpillKey) and moves them on into the wait list, oldest
// first, as it empties. The wait list's own key thus holds tasks whenever any wait, and its
// oldest ones.
struct ReadySetLayout {
  int64_t ReadySetCapacity = 200000;
  int64_t OverflowSets = 64;
  int64_t Margin = 1000;
  int64_t WaitListCapacity = 65536;
  int64_t OverflowTurn = 16384;
};

// The spill of the wait list `wait_list` ("zolvex:partition:waitlist:<rest>"): the hash
// "zolvex:partition:waitspill:<rest>", whose fields "head" and "tail" number the first and the
// last of its lists and "count" the tasks they hold, and its n-th list, that name followed by
// ":<n>". The hash is absent while nothing is spilled.
std::string WaitSpillKey(std::string_view wait_list);
std::string WaitSpillList(std::string_view wait_list, int64_t n);
// The tasks waiting in `wait_list`: its length and the tasks in its spill.
base::Result<int64_t> WaitListLength(const Context& ctx, Client& client,
                                     std::string_view wait_list);

// The keys that handing a freed global parallelism slot of `user` on may reach, in a database of
// `partition_count` partitions: the user's global limit and counter, the global waker set and
// every partition's waker set. The scripts that hand slots on run under these keys' locks.
std::vector<std::string> GlobalRoomKeys(std::string_view user, int64_t partition_count);

// Called with each task a poll hands out: its stored bytes and the decoded record.
using TaskCallback = std::function<void(const std::string& bytes, const proto::Task& task)>;
// The same, with the task's message record as the poll read it when it took the task (empty when
// it did not: a task without a message, a missing or a large record).
using TaskWithRecordCallback =
    std::function<void(const std::string& bytes, const proto::Task& task, std::string record)>;

class Partition : public std::enable_shared_from_this<Partition> {
 public:
  // `wakers` holds the wake-up signals of all partitions of the database (indexed by sequence);
  // null: a group of its own.
  static std::shared_ptr<Partition> New(std::string database_id, int64_t sequence,
                                        int64_t partition_count, std::shared_ptr<Client> client,
                                        std::shared_ptr<util::sync::WakerGroup> wakers = nullptr,
                                        ReadySetLayout layout = {});

  const std::string& Id() const { return id_; }  // "<database id>:%04d"
  const std::string& DatabaseId() const { return database_id_; }
  int64_t Sequence() const { return sequence_; }
  int64_t PartitionCount() const { return partition_count_; }
  const std::string& SortedSetKey() const { return sorted_set_key_; }
  const std::string& WakerSetKey() const { return waker_set_key_; }
  const std::string& PELKey() const { return pel_key_; }
  const std::string& ScheduleSortedSetKey() const { return schedule_sorted_set_key_; }
  const std::string& SchedulePelKey() const { return schedule_pel_key_; }
  const ReadySetLayout& Layout() const { return layout_; }
  const std::string& OverflowIndexKey() const { return overflow_index_key_; }
  // The overflow sets, then the ready set with them first: every key that may hold a waiting
  // task of this partition.
  const std::vector<std::string>& OverflowSetKeys() const { return overflow_keys_; }
  std::vector<std::string> ReadySetKeys() const;
  Client& RedisClient() const { return *client_; }
  // Signalled by Insert for a task due now and by every acknowledgement; the partition's worker
  // waits on it when idle.
  util::sync::Waker& ReadyWaker() const { return wakers_->At(static_cast<size_t>(sequence_)); }

  // ---- ready tasks ----
  base::Status Insert(const Context& ctx, const proto::Task& task);
  // Insert, with the task's message record (`message_key` = `message_bytes`) written first in the
  // same script run: one exchange, and a worker that finds the task finds its record. Each
  // write's failure is told apart; a refused record leaves the task out, and a failed exchange
  // fails both.
  //
  // `with` adds writes of the caller's own (such as the event entries that go with a new
  // message): `before` ahead of the record and `after` behind the task, in the same transaction,
  // so that nobody sees the task before them. When the placing script runs instead (the first
  // insert this process makes into the partition, or one while the ready set fills its last
  // `Margin` places), `before` and then `after` go ahead of it in the same pipeline. Either way
  // they are written
  // even when the record or the task is refused: the caller takes back what it must. The
  // exchange is tried once when companions come with it (they need not be idempotent).
  struct Companions {
    std::vector<std::vector<std::string>> before;
    std::vector<std::vector<std::string>> after;
  };
  struct StoreOutcome {
    base::Status message = base::Ok();
    base::Status task = base::Ok();
    // Each companion command's outcome (its reply's text on success), in order; `after` stays
    // empty when it was not sent.
    std::vector<base::Result<std::string>> before;
    std::vector<base::Result<std::string>> after;
  };
  StoreOutcome InsertWithMessage(const Context& ctx, const proto::Task& task,
                                 const std::string& message_key, const std::string& message_bytes,
                                 const Companions* with = nullptr);
  // InsertWithMessage without waiting for the exchange: the writes join the client's next
  // grouped transaction (redis::Client::GroupTxAsync) and `done` gets the outcome on the thread
  // that finished it, so it must not block for long. Where the placing script has to run (see
  // Companions), the insert is made here, as InsertWithMessage makes it, and `done` runs
  // before the call returns. REQUIRES: the partition outlives the call of `done`.
  using StoreDone = std::function<void(StoreOutcome)>;
  void InsertWithMessageAsync(const Context& ctx, const proto::Task& task, std::string message_key,
                              std::string message_bytes, Companions with, StoreDone done);
  base::Result<bool> InsertSchedule(const Context& ctx, int64_t time_ms, const proto::Task& task);
  // Takes up to `limit` due tasks, each into the PEL, and passes them to fn. Runs under the locks
  // of the keys it reaches, not the server's global lock: a survey reads the due tasks and
  // wakers and the heads of their wait lists, and a claim of at most 128 tasks names every key
  // they reach and takes them, applying the flow-control rules; anything that became due in
  // between under keys it was not told of stays for the next survey.
  base::Status ForEachReadyTask(const Context& ctx, int64_t limit, const TaskCallback& fn);
  // `claimed`, when given, runs after the tasks of each claim were passed to fn (a poll may make
  // several claims), so that the caller can start what it gathered of one claim at once.
  base::Status ForEachReadyTaskWithRecord(const Context& ctx, int64_t limit,
                                          const TaskWithRecordCallback& fn,
                                          const std::function<void()>& claimed = nullptr);
  base::Status ForEachReadyScheduleTask(const Context& ctx, int64_t limit, const TaskCallback& fn);
  // Whether the last poll saw tasks waiting for flow-control room (a waker set, or a due task it
  // parked or left): a hint only, for how eagerly the worker polls again once woken.
  bool SawWaitingTasks() const { return waiting_.load(std::memory_order_relaxed); }
  // Acknowledgements from many threads at once are grouped: while one script run is in flight,
  // the ones that arrive wait and then go together in the next run (the ack script runs under the
  // locks of every key it names, the PEL and the user's counters among them, so runs of one
  // partition go one after another in the server, and one run for many tasks is far cheaper
  // than one each). Once enough have queued behind a run in flight, a second run takes them
  // without waiting for the first to come back: the server still runs the two one after the
  // other, but the round trip and the client's work of one overlap the other's.
  // Each caller still gets its own task's outcome.
  base::Result<bool> Ack(const Context& ctx, const std::string& bytes, const proto::Task& task);
  // (PEL entries removed, message keys deleted, cancel markers deleted). `with->before`, when
  // given, are writes of the caller's own (such as the outcome's event entry) sent once, in a
  // pipeline of their own on another connection while the acknowledgement's script runs (the
  // server may run either first); the outcome is told once both are over, and each write's
  // goes to `with_out`.
  base::Result<std::vector<int64_t>> AckAndDeleteMessage(
      const Context& ctx, const std::string& bytes, const proto::Task& task,
      const Companions* with = nullptr, std::vector<base::Result<std::string>>* with_out = nullptr);
  // Ack (`delete_message` false) or AckAndDeleteMessage without waiting for the outcome: `done`
  // gets it (the three figures, or the error) with the outcomes of `with.before`, once the run
  // that carried it ended, on the thread that sent that run (this one, before the call returns,
  // or another caller's) or, when more acknowledgements were queued meanwhile, on a pool thread
  // while the sender goes on with the next run. `done` must be short and must not wait for
  // another acknowledgement.
  // Inside a util::sync::EndOfBatch scope the acknowledgement is only queued, and the scope's
  // end sends what is queued (unless a run in flight took it meanwhile).
  using AckCallback = std::function<void(base::Result<std::vector<int64_t>> outcome,
                                         std::vector<base::Result<std::string>> with_out)>;
  void AckAsync(const Context& ctx, std::string bytes, proto::Task task, bool delete_message,
                Companions with, AckCallback done);
  // Where acknowledgements hand freed global room straight on. With a hand-off set, an
  // acknowledgement run that gives back a user's global parallelism takes, in the same run, up
  // to `room()` of the tasks waiting at the head of that user's unbound wait list (when that list
  // is the user's first global waiter and has nothing spilled) into the PEL, as a claim would,
  // and `take` gets them (stored bytes, without records) once the run's callers were told, on the
  // thread that told them. `take` must not wait for an acknowledgement. A run whose outcome
  // is unknown may have taken tasks nobody was given: `lost` is then called, and the tasks stay
  // in the PEL for the next restart cycle. Null: acknowledgements hand nothing on.
  struct HandOff {
    std::function<int64_t()> room;
    std::function<void(std::vector<std::string>)> take;
    std::function<void()> lost;
  };
  void SetHandOff(std::shared_ptr<HandOff> h);
  // Clears the hand-off if it is still `h` (a later owner's stays).
  void ClearHandOff(const std::shared_ptr<HandOff>& h);
  base::Result<bool> AckScheduleOrWaiter(const Context& ctx, const std::string& bytes,
                                         bool is_schedule);
  base::Result<int64_t> MovePendingEntryList(const Context& ctx);
  base::Result<int64_t> MovePendingScheduleEntryList(const Context& ctx);
  // Waiting tasks in the ready set and its overflow sets.
  base::Result<int64_t> Size(const Context& ctx);
  // ZCARD of any key; -1 on failure.
  int64_t SetSize(std::string_view key);
  base::Result<int64_t> WaitListSize(const Context& ctx, std::string_view user,
                                     std::string_view flow_control_key);

  // ---- flow control ----
  base::Result<int64_t> AddWakerTask(const Context& ctx, std::string_view user,
                                     std::string_view key, int64_t score, bool only_if_absent);
  base::Result<int64_t> RemoveWakerTask(const Context& ctx, std::string_view user,
                                        std::string_view key);
  base::Status ResetFlowControlRate(const Context& ctx, std::string_view user,
                                    std::string_view key);
  base::Status PauseFlowControl(const Context& ctx, std::string_view user, std::string_view key);
  base::Status ResumeFlowControl(const Context& ctx, std::string_view user, std::string_view key);
  // -1 means "not given".
  base::Status PinFlowControl(const Context& ctx, std::string_view user, std::string_view key,
                              int64_t parallelism, int64_t rate, int64_t period);
  base::Status UnpinFlowControl(const Context& ctx, std::string_view user, std::string_view key,
                                bool unpin_parallelism, bool unpin_rate);
  // Raw stored values (negative when pinned); a missing key gives 0 with the nil error.
  base::Result<int64_t> Parallelism(const Context& ctx, std::string_view user,
                                    std::string_view key);
  base::Result<int64_t> ParallelismCounter(const Context& ctx, std::string_view user,
                                           std::string_view key);
  base::Result<int64_t> Rate(const Context& ctx, std::string_view user, std::string_view key);
  base::Result<int64_t> Timestamp(const Context& ctx, std::string_view user, std::string_view key);
  base::Result<int64_t> Period(const Context& ctx, std::string_view user, std::string_view key);
  base::Result<int64_t> RateCounter(const Context& ctx, std::string_view user,
                                    std::string_view key);
  base::Result<std::vector<std::string>> GlobalWaiters(const Context& ctx, std::string_view user);
  // Empty when nothing was wrong.
  base::Result<std::string> RepairFlowControlWaker(const Context& ctx, std::string_view user,
                                                   std::string_view key);

 private:
  Partition() = default;
  std::string database_id_;
  int64_t sequence_ = 0;
  std::string id_;
  std::string sorted_set_key_;
  std::string waker_set_key_;
  std::string pel_key_;
  std::shared_ptr<Client> client_;
  int64_t partition_count_ = 1;
  std::string schedule_sorted_set_key_;
  std::string schedule_pel_key_;
  std::shared_ptr<util::sync::WakerGroup> wakers_;
  ReadySetLayout layout_;
  std::string overflow_index_key_;
  std::vector<std::string> overflow_keys_;
  // The sizes of the ready set and of the overflow index as the last insert of this process saw
  // them (-1: not seen yet). While the ready set is well below its capacity and nothing has
  // spilled, a task can only belong in the ready set: the insert is then one MULTI/EXEC, which
  // the server runs more cheaply than the placing script.
  std::atomic<int64_t> seen_ready_{-1};
  std::atomic<int64_t> seen_spilled_{-1};
  // Whether the last survey found a due overflow set: polls then name the overflow sets (a key
  // named costs its script run the key's lock and loading, and there are many of them). A poll
  // that finds one due without naming them surveys again with them.
  std::atomic<bool> name_overflow_{false};
  // See SawWaitingTasks.
  std::atomic<bool> waiting_{false};
  // Grouped inserts made, to pick those that read the sizes.
  mutable std::atomic<uint64_t> grouped_inserts_{0};
  // New tasks sent to the overflow sets, and the set this process's first turn went to.
  mutable std::atomic<uint64_t> turn_inserts_{0};
  uint64_t first_turn_ = 0;
  // The wait lists and users the last claim reached; the next survey reads the lists' heads and
  // the users' global limits and counters.
  std::mutex lists_mu_;
  std::vector<std::string> recent_lists_;
  std::vector<std::string> recent_users_;
  std::vector<std::string> recent_list_users_;  // the user of each of recent_lists_
  // Acknowledgements waiting to be sent together (see Ack).
  struct AckItem;
  struct AckQueue;
  std::shared_ptr<AckQueue> acks_;
  std::mutex handoff_mu_;
  std::shared_ptr<HandOff> handoff_;
  // The room a run in flight asked for, then the tasks it handed on until they were taken (see
  // sendAcks): kept out of the room the next run asks for. Guarded by handoff_mu_.
  int64_t handoff_reserved_ = 0;
  // (PEL entries removed, message keys deleted, cancel markers deleted) of one task.
  base::Result<std::vector<int64_t>> ack(
      const Context& ctx, const std::string& bytes, const proto::Task& task, bool delete_message,
      const Companions* with = nullptr, std::vector<base::Result<std::string>>* with_out = nullptr);
  // `handed` gets the tasks the run handed on (see SetHandOff), `handoff` the hand-off used and
  // `reserved` the room it asked for, which the caller gives back to handoff_reserved_: what
  // was not handed on at once, the rest once the handed tasks were taken.
  void sendAcks(const Context& ctx, const std::vector<AckItem*>& batch,
                std::vector<std::string>* handed, std::shared_ptr<HandOff>* handoff,
                int64_t* reserved);
  // Sends queued acknowledgements as the queue's sender (see AckItem), `me` the caller's own
  // (null when it does not wait). REQUIRES: `lock` holds the queue's mutex; at most one other
  // caller sends (see AckItem).
  void flushAcks(std::unique_lock<std::mutex>& lock, AckItem* me);
  // Runs the callbacks of a run's acknowledgements that did not wait (and lets them go), then
  // gives the tasks the run handed on to `handoff`, and its `reserved` room back.
  void tellAcks(const std::vector<AckItem*>& told, std::vector<std::string> handed,
                const std::shared_ptr<HandOff>& handoff, int64_t reserved);
  // Sends what is queued unless a run is in flight (or two, or one with few queued behind it).
  void sendQueuedAcks();
  // One survey and claim of at most n due tasks, each passed to fn; `left` gets n less the tasks
  // taken. True when the claim left something due for want of a named key.
  base::Result<bool> claimReady(const Context& ctx, int64_t n, const TaskWithRecordCallback& fn,
                                int64_t* left);
  // Appends the keys an acknowledgement of `t` reaches besides the PEL, the waker set, the
  // message and its marker and the user's global waiters.
  void addAckKeys(const proto::Task& t, std::vector<std::string>* keys) const;
  // The overflow set a task of these bytes belongs to.
  const std::string& overflowSetFor(const std::string& task_bytes) const;
  // The overflow set whose turn it is to take new tasks; counts one more task into the turn.
  const std::string& turnSet() const;
  // The overflow set that holds a task of these bytes (null: none does). Sets hold their tasks
  // until a poll takes them, so a task found here is still there for the placing script but for
  // a poll in between, after which an insert stores it again under any rule.
  base::Result<const std::string*> heldOverflowSet(const Context& ctx,
                                                   const std::string& task_bytes);
  // The set an insert may add the task to in one grouped MULTI/EXEC rather than through the
  // placing script (null: the script places it), from the sizes last seen. `new_task`: no set
  // holds the task yet, so it may go to its overflow set without looking.
  const std::string* groupedSet(bool new_task) const;
  // How a grouped insert's commands are laid out.
  struct Grouped {
    size_t before = 0;          // companions ahead of the record
    bool with_message = false;  // the record's SET follows them
    bool indexed = false;       // the task's ZADD is followed by the overflow index's
    bool sizes = false;         // the two sizes close the commands
  };
  // The grouped insert's commands into `set`: `with.before`, the record (when `message_key` is
  // not empty), the task (and, into an overflow set, the index's update), `with.after`, and,
  // with one insert in SizesEvery() (`layout->sizes` is then true), the two sizes the insert
  // keeps an eye on.
  std::vector<std::vector<std::string>> groupedInsert(const std::string& set,
                                                      std::string task_bytes, int64_t due,
                                                      std::string message_key,
                                                      std::string message_bytes, Companions with,
                                                      Grouped* layout) const;
  size_t SizesEvery() const;
  // The outcome of the grouped insert's commands (in groupedInsert's order), after Exec's `st`.
  StoreOutcome groupedOutcome(std::span<const redis::Cmd* const> cmds, const Grouped& layout,
                              base::Status st);
  // Wakes the partition's worker for a stored task due now (`due`: its not-before time).
  void notifyDue(int64_t due, const StoreOutcome& out) const;
  // The placing script's insert, past the ready set's capacity: the companions (before, then
  // after) and the script's EVALSHA, with the script's keys and arguments for a second run.
  struct SpilledInsert {
    std::vector<std::vector<std::string>> cmds;
    std::vector<std::string> keys;
    std::vector<std::string> args;
  };
  // `spill`: the overflow set the script puts the task in past the capacity, and where it looks
  // for the task held already.
  SpilledInsert spilledInsert(const std::string& task_bytes, const std::string& spill, int64_t due,
                              const std::string* message_key, const std::string* message_bytes,
                              const Companions* with) const;
  // The outcome of a spilled insert's commands (companions first, `before` of them from
  // `with.before`, then the script) after Exec's `st`, running the script once more if the
  // server lost it.
  StoreOutcome spilledOutcome(const Context& ctx, const SpilledInsert& in,
                              std::span<const redis::Cmd* const> cmds, size_t before,
                              base::Status st);
  // The insert script's run, with the message record first when `message_key` is not null.
  StoreOutcome insert(const Context& ctx, const proto::Task& task, const std::string* message_key,
                      const std::string* message_bytes, const Companions* with);
};

}  // namespace zolvex::partition
