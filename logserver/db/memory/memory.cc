/*
 * Stores each user's events in append-only vectors, one for messages and one for workflows, and
 * answers queries by walking a vector backwards from a cursor. Inserts go through Add, which
 * decodes the stream id, appends the event and records its position in hash indexes; entries keep
 * their positions, so the indexes stay valid as the vector grows. Queries hold the shared lock,
 * turn the cursor into a start position by binary search and test events with the two Matches
 * functions. Listings return single events, while grouped views and counts first pick messages or
 * runs by an anchor event. DB finds the user's stores and forwards to them.
 */
#include "logserver/db/memory/memory.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "logserver/util/util.h"
#include "service/proto/event.pb.h"

namespace zolvex::logserver::db::memory {

namespace {

using proto::EventState;
using PublicEvent = ::zolvex::types::Event;

constexpr char kRequested[] = "REQUESTED";
// In grouped queries and counts this is not compared with an event's state: FilterMessageIds turns
// it into REQUESTED plus membership in in_progress_. RUN_PROGRESS becomes RUN_STARTED in the same
// way for runs.
constexpr char kInProgress[] = "IN_PROGRESS";
constexpr char kRunStarted[] = "RUN_STARTED";
constexpr char kRunProgress[] = "RUN_PROGRESS";

// A writer-preferring reader/writer lock: a steady stream of queries must not hold back the
// writer that copies new events in.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // With this kind a waiting writer blocks new readers, so a thread that already holds the
    // shared lock must not take it again: with a writer queued in between, both would wait
    // forever. That is why the private helpers of the stores take no lock and rely on their
    // caller's.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    // The lock keeps no tie to the attribute object once initialised, so it can be destroyed here.
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  // The four method names are those the standard library expects, which lets std::unique_lock and
  // std::shared_lock manage this type.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// True when the event carries at least one of the wanted labels; an event without labels gives
// false.
template <typename Repeated>
bool AnyLabel(const std::vector<std::string>& wanted, const Repeated& labels) {
  for (const auto& l : labels) {
    if (Contains(wanted, l)) return true;
  }
  return false;
}

// One log record: the event, its stream id as a number for ordering and cursors, and the id's text
// as received, which Latest hands back unchanged.
template <typename Stored>
struct Entry {
  Stored event;
  uint64_t stream_id = 0;
  std::string raw_stream_id;
};

// The index of the newest entry strictly older than `cursor` (cursor 0: the newest entry), or
// -1 when there is none.
template <typename E>
int64_t IndexForCursor(const std::vector<E>& logs, uint64_t cursor) {
  if (logs.empty()) return -1;
  if (cursor == 0) return static_cast<int64_t>(logs.size()) - 1;
  // Needs `logs` in ascending stream_id order, which Add guarantees. With ids 1000000 to 7000000
  // in steps of 1000000, cursor 5000000 finds position 4 and returns 3, so the entry at the cursor
  // is left out. Cursor 1000000 finds position 0 and returns -1. A cursor above all ids returns
  // the last position.
  auto it = std::lower_bound(logs.begin(), logs.end(), cursor,
                             [](const E& e, uint64_t c) { return e.stream_id < c; });
  return static_cast<int64_t>(it - logs.begin()) - 1;
}

// CANCEL_REQUESTED already ends a message here, before any CANCELED event arrives. States not
// listed, such as ERROR, leave the message in progress.
bool EndsMessage(EventState s) {
  return s == proto::DELIVERED || s == proto::FAILED || s == proto::CANCELED ||
         s == proto::CANCEL_REQUESTED;
}

bool EndsRun(EventState s) {
  return s == proto::RUN_SUCCESS || s == proto::RUN_FAILED || s == proto::RUN_CANCELED;
}

// Run id and creation time together identify a run, so run "r" created at 100 and again at 200
// gives the keys "r-100" and "r-200" with separate indexes and progress.
std::string RunKey(const proto::WorkflowEvent& e) {
  return e.workflowrunid() + "-" + std::to_string(e.workflowcreatedat());
}

types::Event Wrap(const Entry<proto::Event>& e) {
  return types::Event{e.stream_id, e.event.userid(), types::ToPublicEvent(e.event)};
}

types::WorkflowEvent Wrap(const Entry<proto::WorkflowEvent>& e) {
  types::WorkflowEvent w;
  w.StreamId = e.stream_id;
  w.UserId = e.event.userid();
  w.MessageId = e.event.messageid();
  // Some events name their message only in the step info; taking it from there lets Paginate look
  // up the REQUESTED event for them too.
  if (w.MessageId.empty() && e.event.has_stepinfo()) w.MessageId = e.event.stepinfo().messageid();
  w.WorkflowEvent = types::ToPublicWorkflowEvent(e.event);
  return w;
}

// An id that cannot be decoded counts as 0, which Add drops as soon as the log holds an entry.
uint64_t Decode(const std::string& id) { return util::DecodeStreamId(id).value_or(uint64_t{0}); }

class ZolvexStore {
 public:
  void Add(const types::StreamEvent& se) {
    std::unique_lock lock(mu_);
    uint64_t sid = Decode(se.StreamId);
    // Readers resume after the newest stored id, and a user's events arrive in stream order;
    // an id at or below the newest one is a repeat (an old writer flushing late) and would
    // break the order the cursor search relies on.
    if (!logs_.empty() && sid <= logs_.back().stream_id) return;
    // Indexes hold positions rather than pointers, because push_back may reallocate the vector.
    // The reference `e` below is good only until the next append.
    size_t idx = logs_.size();
    logs_.push_back(Entry<proto::Event>{se.Event, sid, se.StreamId});
    const proto::Event& e = logs_.back().event;
    by_message_[e.messageid()].push_back(idx);
    if (EndsMessage(e.state())) {
      in_progress_.erase(e.messageid());
    } else if (e.state() == proto::REQUESTED) {
      // A REQUESTED event without a method still puts the message in progress, but does not
      // replace the event that request fields are taken from. Otherwise the newest REQUESTED event
      // wins.
      if (!e.method().empty()) requested_[e.messageid()] = idx;
      in_progress_.insert(e.messageid());
    }
  }

  std::vector<types::Event> Paginate(uint64_t cursor, int64_t count, const types::Filter& f) {
    std::shared_lock lock(mu_);
    std::vector<types::Event> page;
    if (count <= 0) return page;
    for (int64_t i = IndexForCursor(logs_, cursor); i >= 0; --i) {
      const auto& e = logs_[i];
      // REQUESTED events are not listed themselves; they serve to fill in the others below. A
      // filter on the REQUESTED state therefore gives an empty page.
      if (e.event.state() == proto::REQUESTED) continue;
      // The filter sees the event as stored, before request fields are merged in, so a URL filter
      // tests the URL this very event carries.
      if (!MatchesEvent(e.event, f)) continue;
      page.push_back(Wrap(e));
      if (static_cast<int64_t>(page.size()) >= count) break;
    }
    // Looks up the REQUESTED event through the index, since it may lie far outside the page, and
    // converts it once per message however many of its events are listed.
    std::map<std::string, PublicEvent> requested;
    for (const auto& ev : page) {
      const std::string& id = ev.Event.MessageId;
      if (id.empty() || requested.contains(id)) continue;
      auto r = requested_.find(id);
      if (r != requested_.end())
        requested.emplace(id, types::ToPublicEvent(logs_[r->second].event));
    }
    util::PopulateRequestedFieldsFlat(page, requested);
    return page;
  }

  std::pair<std::vector<types::Event>, uint64_t> Group(uint64_t cursor, int64_t count,
                                                       const types::Filter& f) {
    std::shared_lock lock(mu_);
    int64_t start = IndexForCursor(logs_, cursor);
    if (start < 0) return {{}, 0};
    // The filter only decides which messages appear. Each chosen message is then returned with all
    // its events, including those that do not match and those newer than the cursor.
    auto [ids, last] = FilterMessageIds(start, count, f);
    std::vector<types::Event> out;
    for (const auto& id : ids) {
      auto it = by_message_.find(id);
      if (it == by_message_.end()) continue;
      for (size_t idx : it->second) out.push_back(Wrap(logs_[idx]));
    }
    // Merges the events of the chosen messages into one newest-first list. Stream ids within a log
    // are unique, so there are no ties and the order is fully determined.
    std::sort(out.begin(), out.end(),
              [](const types::Event& a, const types::Event& b) { return a.StreamId > b.StreamId; });
    util::PopulateRequestedFields(out);
    uint64_t next = 0;
    // A full page returns a cursor even when nothing older is left; the following page is then
    // empty and ends the walk with 0. A filter that names messages gets no cursor, however many it
    // finds.
    if (f.MessageIds.empty() && static_cast<int64_t>(ids.size()) >= count) next = last;
    return {std::move(out), next};
  }

  // Only messages in progress count, also when the filter names messages and so carries no
  // state of its own.
  int64_t Count(uint64_t cursor, int64_t limit, types::Filter f) {
    std::shared_lock lock(mu_);
    int64_t start = IndexForCursor(logs_, cursor);
    if (start < 0) return 0;
    // Replaces any state the caller set. `limit` caps the result, so a caller who wants the full
    // number must pass a large one.
    f.State = kInProgress;
    return static_cast<int64_t>(FilterMessageIds(start, limit, f).first.size());
  }

  std::string Latest() {
    std::shared_lock lock(mu_);
    return logs_.empty() ? "0-0" : logs_.back().raw_stream_id;
  }

 private:
  // Messages chosen by their anchor event (REQUESTED unless a state is asked for), newest
  // first from `start`; with the stream number of the anchor of the last one taken.
  std::pair<std::vector<std::string>, uint64_t> FilterMessageIds(int64_t start, int64_t limit,
                                                                 types::Filter f) {
    bool only_in_progress = false;
    if (f.State.empty()) {
      f.State = kRequested;
    } else if (f.State == kInProgress) {
      // in_progress_ reflects the newest stored state, not the state at the cursor: a message that
      // has since ended is left out even when the walk starts before its final event.
      f.State = kRequested;
      only_in_progress = true;
    }
    std::vector<std::string> ids;
    absl::flat_hash_set<std::string> taken;
    uint64_t last = 0;
    if (limit <= 0) return {ids, last};
    for (int64_t i = start; i >= 0; --i) {
      const proto::Event& e = logs_[i].event;
      if (taken.contains(e.messageid())) continue;
      if (!MatchesEvent(e, f)) continue;
      if (only_in_progress && !in_progress_.contains(e.messageid())) continue;
      if (ShownAbove(e.messageid(), start, f)) continue;
      taken.insert(e.messageid());
      ids.push_back(e.messageid());
      // The cursor is the anchor's id, not that of the message's oldest event. For REQUESTED
      // anchors at 1000000 (a), 3000000 (b) and 6000000 (c) and a limit of 2, c and b are taken
      // and `last` is 3000000, so the next page starts below b's anchor and finds a.
      last = logs_[i].stream_id;
      if (static_cast<int64_t>(ids.size()) >= limit) break;
    }
    return {ids, last};
  }

  // Whether the message has an event newer than `start` that matches `f`: such a message was
  // taken by an earlier page, at its newest matching event, and a later page must not take it
  // again for an older one.
  bool ShownAbove(const std::string& id, int64_t start, const types::Filter& f) const {
    auto it = by_message_.find(id);
    if (it == by_message_.end()) return false;
    // Positions in by_message_ ascend, so going from the back meets the newest events first and
    // can stop at `start`. Only the part newer than the page is examined.
    for (auto idx = it->second.rbegin();
         idx != it->second.rend() && static_cast<int64_t>(*idx) > start; ++idx) {
      if (MatchesEvent(logs_[*idx].event, f)) return true;
    }
    return false;
  }

  // Guards all members below. Add takes it exclusively, the public queries shared.
  RwLock mu_;
  std::vector<Entry<proto::Event>> logs_;
  absl::flat_hash_map<std::string, std::vector<size_t>> by_message_;
  absl::flat_hash_set<std::string> in_progress_;
  absl::flat_hash_map<std::string, size_t> requested_;
};

class WorkflowStore {
 public:
  void Add(const types::StreamWorkflowEvent& se) {
    std::unique_lock lock(mu_);
    uint64_t sid = Decode(se.StreamId);
    if (!logs_.empty() && sid <= logs_.back().stream_id) return;
    size_t idx = logs_.size();
    logs_.push_back(Entry<proto::WorkflowEvent>{se.Event, sid, se.StreamId});
    const proto::WorkflowEvent& e = logs_.back().event;
    std::string key = RunKey(e);
    by_run_[key].push_back(idx);
    // Keyed by message id, not by run, since Paginate needs the request of one particular step. A
    // later REQUESTED event for the same message replaces the earlier one.
    if (e.state() == proto::REQUESTED && !e.messageid().empty()) requested_[e.messageid()] = idx;
    if (e.state() == proto::RUN_STARTED) {
      in_progress_.insert(key);
      // Kept apart from in_progress_ and not erased when the run ends, so events of finished runs
      // are still listed with their redact fields. A repeated RUN_STARTED without fields leaves
      // the earlier entry in place.
      if (e.redactfields_size() > 0) started_[key] = idx;
    } else if (EndsRun(e.state())) {
      in_progress_.erase(key);
    }
  }

  std::vector<types::WorkflowEvent> Paginate(uint64_t cursor, int64_t count,
                                             const types::WorkflowFilter& f) {
    std::shared_lock lock(mu_);
    std::vector<types::WorkflowEvent> page;
    if (count <= 0) return page;
    for (int64_t i = IndexForCursor(logs_, cursor); i >= 0; --i) {
      const auto& e = logs_[i];
      if (e.event.state() == proto::REQUESTED) continue;
      if (!MatchesWorkflowEvent(e.event, f)) continue;
      page.push_back(Wrap(e));
      // A run's redaction is named on its RUN_STARTED event only; its other events are shown
      // under it, as the grouped view of the run shows them.
      if (page.back().WorkflowEvent.RedactFields.empty()) {
        auto st = started_.find(RunKey(e.event));
        if (st != started_.end()) {
          const auto& fields = logs_[st->second].event.redactfields();
          page.back().WorkflowEvent.RedactFields.assign(fields.begin(), fields.end());
        }
      }
      if (static_cast<int64_t>(page.size()) >= count) break;
    }
    // The step shown is that of the message's REQUESTED event. If that event has no step info, the
    // step is cleared even when the listed event carried its own; without a stored REQUESTED event
    // it stays untouched.
    for (auto& ev : page) {
      if (ev.MessageId.empty()) continue;
      auto r = requested_.find(ev.MessageId);
      if (r == requested_.end()) continue;
      const proto::WorkflowEvent& req = logs_[r->second].event;
      if (req.has_stepinfo()) {
        ev.WorkflowEvent.Step = ::zolvex::types::FromProtoStepInfo(req.stepinfo());
      } else {
        ev.WorkflowEvent.Step.reset();
      }
    }
    return page;
  }

  std::pair<std::vector<types::WorkflowEvent>, uint64_t> Group(uint64_t cursor, int64_t count,
                                                               const types::WorkflowFilter& f) {
    std::shared_lock lock(mu_);
    int64_t start = IndexForCursor(logs_, cursor);
    if (start < 0) return {{}, 0};
    // Unlike in the message store, the next cursor is already worked out by the helper, which
    // leaves it at 0 for a filter that names runs.
    auto [keys, next] = FilterWorkflowRuns(start, count, f);
    std::vector<types::WorkflowEvent> out;
    for (const auto& key : keys) {
      auto it = by_run_.find(key);
      if (it == by_run_.end()) continue;
      for (size_t idx : it->second) out.push_back(Wrap(logs_[idx]));
    }
    util::PopulateWorkflowFields(out);
    // Oldest first, the reverse of the grouped message view, so that a run reads from its start
    // onwards.
    std::stable_sort(out.begin(), out.end(),
                     [](const types::WorkflowEvent& a, const types::WorkflowEvent& b) {
                       return a.StreamId < b.StreamId;
                     });
    return {std::move(out), next};
  }

  // Only runs in progress count, also when the filter names runs and so carries no state.
  int64_t Count(uint64_t cursor, int64_t limit, types::WorkflowFilter f) {
    std::shared_lock lock(mu_);
    int64_t start = IndexForCursor(logs_, cursor);
    if (start < 0) return 0;
    f.State = kRunProgress;
    return static_cast<int64_t>(FilterWorkflowRuns(start, limit, f).first.size());
  }

  std::string Latest() {
    std::shared_lock lock(mu_);
    return logs_.empty() ? "0-0" : logs_.back().raw_stream_id;
  }

 private:
  // Picks runs by their newest matching anchor at or below `start`: RUN_STARTED unless another
  // state is asked for. The caller must hold the lock.
  std::pair<std::vector<std::string>, uint64_t> FilterWorkflowRuns(int64_t start, int64_t limit,
                                                                   types::WorkflowFilter f) {
    bool only_in_progress = false;
    if (f.State.empty()) {
      f.State = kRunStarted;
    } else if (f.State == kRunProgress) {
      f.State = kRunStarted;
      only_in_progress = true;
    }
    std::vector<std::string> keys;
    absl::flat_hash_set<std::string> taken;
    uint64_t last = 0;
    if (limit <= 0) return {keys, 0};
    for (int64_t i = start; i >= 0; --i) {
      const proto::WorkflowEvent& e = logs_[i].event;
      std::string key = RunKey(e);
      if (taken.contains(key)) continue;
      if (!MatchesWorkflowEvent(e, f)) continue;
      if (only_in_progress && !in_progress_.contains(key)) continue;
      if (ShownAbove(key, start, f)) continue;
      taken.insert(key);
      keys.push_back(key);
      last = logs_[i].stream_id;
      if (static_cast<int64_t>(keys.size()) >= limit) break;
    }
    uint64_t next = 0;
    if (f.WorkflowRuns.empty() && static_cast<int64_t>(keys.size()) >= limit) next = last;
    return {keys, next};
  }

  // As for messages: a run with a matching event newer than `start` was on an earlier page.
  bool ShownAbove(const std::string& key, int64_t start, const types::WorkflowFilter& f) const {
    auto it = by_run_.find(key);
    if (it == by_run_.end()) return false;
    for (auto idx = it->second.rbegin();
         idx != it->second.rend() && static_cast<int64_t>(*idx) > start; ++idx) {
      if (MatchesWorkflowEvent(logs_[*idx].event, f)) return true;
    }
    return false;
  }

  RwLock mu_;
  std::vector<Entry<proto::WorkflowEvent>> logs_;
  absl::flat_hash_map<std::string, std::vector<size_t>> by_run_;
  absl::flat_hash_set<std::string> in_progress_;
  absl::flat_hash_map<std::string, size_t> requested_;
  // Run key to the run's RUN_STARTED event, for runs that name redact fields.
  absl::flat_hash_map<std::string, size_t> started_;
};

}  // namespace

// Each store has its own lock, so copying in messages does not hold back workflow queries of the
// same user.
class UserStores {
 public:
  ZolvexStore zolvex;
  WorkflowStore workflow;
};

// All criteria that are set must hold, and within a list one match is enough. Empty strings, empty
// lists and unset dates impose nothing, so a default filter passes every event.
bool MatchesEvent(const proto::Event& e, const types::Filter& f) {
  if (!f.MessageId.empty() && e.messageid() != f.MessageId) return false;
  if (!f.State.empty() && types::StateName(e.state()) != f.State) return false;
  if (!f.Url.empty() && !Contains(f.Url, e.url())) return false;
  if (!f.TopicName.empty() && !Contains(f.TopicName, e.topicname())) return false;
  if (!f.ScheduleId.empty() && !Contains(f.ScheduleId, e.scheduleid())) return false;
  if (!f.QueueName.empty() && !Contains(f.QueueName, e.queuename())) return false;
  // Both date bounds are inclusive: an event at exactly FromDate or ToDate passes.
  if (f.FromDate && *f.FromDate > e.time()) return false;
  if (f.ToDate && *f.ToDate < e.time()) return false;
  if (!f.MessageIds.empty() && !Contains(f.MessageIds, e.messageid())) return false;
  if (!f.FlowControlKey.empty() && !Contains(f.FlowControlKey, e.flowcontrolkey())) return false;
  if (!f.Label.empty() && !AnyLabel(f.Label, e.label())) return false;
  if (!f.CallerIp.empty() && !Contains(f.CallerIp, e.callerip())) return false;
  if (!f.Host.empty() && !Contains(f.Host, e.host())) return false;
  if (!f.Path.empty() && !Contains(f.Path, e.path())) return false;
  return true;
}

bool MatchesWorkflowEvent(const proto::WorkflowEvent& e, const types::WorkflowFilter& f) {
  if (!f.MessageId.empty() && e.messageid() != f.MessageId) return false;
  if (!f.State.empty() && types::StateName(e.state()) != f.State) return false;
  // Dates apply to the run's creation time, not to the time of the event, so the events of one run
  // pass or fail this test together.
  if (f.FromDate && *f.FromDate > e.workflowcreatedat()) return false;
  if (f.ToDate && *f.ToDate < e.workflowcreatedat()) return false;
  if (!f.WorkflowUrl.empty() && !Contains(f.WorkflowUrl, e.workflowurl())) return false;
  if (!f.WorkflowUrlPrefix.empty()) {
    bool any = false;
    for (const auto& p : f.WorkflowUrlPrefix) {
      if (e.workflowurl().starts_with(p)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!f.WorkflowRunId.empty() && e.workflowrunid() != f.WorkflowRunId) return false;
  if (f.WorkflowCreatedAt && *f.WorkflowCreatedAt != e.workflowcreatedat()) return false;
  if (!f.Label.empty() && !AnyLabel(f.Label, e.label())) return false;
  if (!f.CallerIp.empty() && !Contains(f.CallerIp, e.callerip())) return false;
  if (!f.FlowControlKey.empty() && !Contains(f.FlowControlKey, e.flowcontrolkey())) return false;
  if (!f.WorkflowRuns.empty()) {
    bool any = false;
    for (const auto& r : f.WorkflowRuns) {
      // Id and creation time must match within the same list element, just as RunKey joins the
      // two.
      if (r.WorkflowRunId == e.workflowrunid() && r.WorkflowCreatedAt == e.workflowcreatedat()) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!f.Host.empty() && !Contains(f.Host, e.host())) return false;
  if (!f.Path.empty() && !Contains(f.Path, e.path())) return false;
  return true;
}

DB::DB() = default;
DB::~DB() = default;

// Loading first avoids building stores for a known user. If two threads meet a new user at once,
// LoadOrStore settles on one object for both. The map keeps a share of it, so the reference
// outlives the temporary pointer. Queries create stores too, which is why an unknown user reads as
// an empty log.
UserStores& DB::Stores(const std::string& user_id) {
  if (auto s = users_.Load(user_id)) return **s;
  return *users_.LoadOrStore(user_id, std::make_shared<UserStores>()).first;
}

base::Status DB::InsertEventBatch(const std::string& user_id,
                                  const std::vector<types::StreamEvent>& events) {
  auto& s = Stores(user_id);
  // The lock is taken per event, so a concurrent query may see only the first part of a batch.
  // Events dropped as repeats do not turn the result into an error.
  for (const auto& e : events) s.zolvex.Add(e);
  return base::Ok();
}

base::Status DB::InsertWorkflowEventBatch(const std::string& user_id,
                                          const std::vector<types::StreamWorkflowEvent>& events) {
  auto& s = Stores(user_id);
  for (const auto& e : events) s.workflow.Add(e);
  return base::Ok();
}

base::Result<std::vector<types::Event>> DB::SelectEvents(const types::LogRequest& r) {
  return Stores(r.UserId).zolvex.Paginate(r.Cursor, r.Count, r.Filter);
}

base::Result<std::pair<std::vector<types::Event>, uint64_t>> DB::GroupEvents(
    const types::LogRequest& r) {
  return Stores(r.UserId).zolvex.Group(r.Cursor, r.Count, r.Filter);
}

base::Result<std::vector<types::WorkflowEvent>> DB::SelectWorkflowEvents(
    const types::LogWorkflowRequest& r) {
  return Stores(r.UserId).workflow.Paginate(r.Cursor, r.Count, r.Filter);
}

base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>> DB::GroupWorkflowEvents(
    const types::LogWorkflowRequest& r) {
  return Stores(r.UserId).workflow.Group(r.Cursor, r.Count, r.Filter);
}

base::Result<std::string> DB::LatestEventId(const std::string& user_id) {
  return Stores(user_id).zolvex.Latest();
}

base::Result<std::string> DB::LatestWorkflowEventId(const std::string& user_id) {
  return Stores(user_id).workflow.Latest();
}

base::Result<int64_t> DB::CountInProgressMessages(const types::LogRequest& r) {
  return Stores(r.UserId).zolvex.Count(r.Cursor, r.Count, r.Filter);
}

base::Result<int64_t> DB::CountInProgressWorkflowRuns(const types::LogWorkflowRequest& r) {
  return Stores(r.UserId).workflow.Count(r.Cursor, r.Count, r.Filter);
}

}  // namespace zolvex::logserver::db::memory
