/*
 * Adapts the public API's pipeline interface to the Publisher, the database pool and the user
 * store. Publishing calls go to the Publisher with little more than the shape of the answer
 * changed, while the waiter, timeout-task and run calls first resolve the user's own database and
 * then use the data layer. WaitListSize keeps state between calls: it tries the thread's last
 * reading, then the shared map under readings_mu_, and only then reads Redis. Failures travel as
 * values, in the returned pair or as a failed Result.
 */
#include "service/publish/pipeline/pipeline.h"

#include <atomic>

#include "service/database/waiters.h"
#include "service/database/workflow_runs.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/publish/schedule.h"
#include "service/validation/url_validator.h"

namespace zolvex::publish::pipeline {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;

// The last wait-list reading a thread was served, with the time it was taken: every publish
// asks for its user's global list, and this answers it within the reuse window without the
// readings' lock that all serving threads share, nor building the reading's key.
struct LastReading {
  uint64_t pipeline = 0;  // 0: none
  std::string user;
  std::string key;
  int64_t size = 0;
  // When the list was read, not when this thread was served, so that copying a reading does not
  // make it younger.
  std::chrono::steady_clock::time_point at;
};

// One slot per thread, shared by all pipelines in the process, which is why a reading carries its
// pipeline's id. A thread alternating between two keys misses here and falls back to the map.
LastReading& ThreadLastReading() {
  thread_local LastReading last;
  return last;
}

// Ids start at 1, so an empty slot's 0 matches no pipeline. An id is used rather than an address
// because a thread's slot can outlive the pipeline, and a later one could get the same address.
// Relaxed order is enough: only uniqueness matters.
uint64_t NextPipelineId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void KeepReading(uint64_t pipeline, const std::string& user, const std::string& key,
                 int64_t size, std::chrono::steady_clock::time_point at) {
  LastReading& last = ThreadLastReading();
  last.pipeline = pipeline;
  // Assigning into the kept strings reuses their room from one reading to the next.
  last.user.assign(user);
  last.key.assign(key);
  last.size = size;
  last.at = at;
}
}  // namespace

PublisherPipeline::PublisherPipeline(std::shared_ptr<Publisher> publisher,
                                     std::shared_ptr<pool::Pool> pool,
                                     std::shared_ptr<users::Store> users)
    : publisher_(std::move(publisher)),
      pool_(std::move(pool)),
      users_(std::move(users)),
      id_(NextPipelineId()) {}

// The empty deleters let borrowed objects fit the owning constructor: the last reference going
// away destroys neither. The Publisher made here is truly owned.
PublisherPipeline::PublisherPipeline(users::Store& users, pool::Pool& pool,
                                     validation::URLValidator validator)
    : PublisherPipeline(std::make_shared<Publisher>(users, pool, std::move(validator)),
                        std::shared_ptr<pool::Pool>(&pool, [](pool::Pool*) {}),
                        std::shared_ptr<users::Store>(&users, [](users::Store*) {})) {}

base::Result<std::shared_ptr<database::Database>> PublisherPipeline::UserDb(
    const proto::User& user) const {
  return pool_->GetDatabase(user.databaseid());
}

std::pair<api::Request, api::MaybeError> PublisherPipeline::CreateRequest(
    const api::MaybeError& earlier, api::UserPtr user, std::optional<std::string> body,
    api::Header headers, std::string caller_ip, std::string queue,
    std::string queue_with_created_at, std::string schedule_id) {
  // The namespace must be spelled out, as the plain name would find this member. Passing the
  // publisher's own validator gives requests parsed here the same URL rules as those it parses
  // itself for topics and callbacks.
  return publish::CreateRequest(earlier, std::move(user), std::move(body), std::move(headers),
                                caller_ip,
                                queue, queue_with_created_at, schedule_id, publisher_->Validator());
}

std::pair<int64_t, api::MaybeError> PublisherPipeline::ParseWorkflowCreatedAt(
    const api::MaybeError& earlier, const std::string& run_id, const std::string& value) {
  // The parser updates the error in place, so it works on a copy of the caller's constant one.
  ErrOpt err = earlier;
  int64_t v = publish::ParseWorkflowCreatedAt(err, run_id, value);
  return {v, err};
}

api::PublishResult PublisherPipeline::Publish(const Context& ctx, const std::string& group,
                                              const std::string& endpoint,
                                              const std::string& destination,
                                              const logging::Logger& log, api::Request req) {
  auto [resp, wf, err] =
      publisher_->publish(ctx, group, endpoint, destination, log, std::move(req));
  // The null stands where PublishAsync passes on the store's state.
  return {std::move(resp), std::move(wf), std::move(err), nullptr};
}

// The answer may come on this thread before the call returns, as for a duplicate or an early
// failure, or later on another thread. A caller must therefore hold no lock that its callback also
// takes.
void PublisherPipeline::PublishAsync(const Context& ctx, const std::string& destination,
                                     const logging::Logger& log, api::Request req,
                                     std::function<void(api::PublishResult)> done) {
  publisher_->PublishAsync(
      ctx, destination, log, std::move(req),
      [done = std::move(done)](Publisher::PublishOutcome out, Publisher::Held held) {
        auto& [resp, wf, err] = out;
        done({std::move(resp), std::move(wf), std::move(err), std::move(held)});
      });
}

// The outer error means no endpoint was tried. Without it, single entries may still hold errors,
// one endpoint's failure not stopping the rest.
std::pair<std::vector<api::ResponseOrError>, api::MaybeError> PublisherPipeline::PublishToTopic(
    const Context& ctx, const std::string& group, const logging::Logger& log, api::Request req) {
  return publisher_->PublishToTopic(ctx, group, log, req);
}

base::Result<std::pair<bool, std::string>> PublisherPipeline::Deduplicate(
    const Context& ctx, const std::string& candidate_id, const std::string& destination,
    const logging::Logger& log, const api::Request& req) {
  return publisher_->Deduplicate(ctx, candidate_id, destination, log, req);
}

std::pair<std::vector<api::NotifyResponse>, api::MaybeError> PublisherPipeline::Notify(
    const Context& ctx, api::UserPtr user, const std::string& event_id, const std::string& body,
    const logging::Logger& log, const std::string& caller_ip) {
  return publisher_->Notify(ctx, user, event_id, body, log, caller_ip);
}

std::pair<api::NotifyResponse, api::MaybeError> PublisherPipeline::NotifyWaiterOrSaveNotification(
    const Context& ctx, api::UserPtr user, const std::string& run_id, const std::string& event_id,
    const proto::Notification& notification, const logging::Logger& log,
    const std::string& caller_ip) {
  NotifyResponse resp;
  ErrOpt err = publisher_->NotifyWaiterOrSaveNotification(ctx, user, run_id, event_id, notification,
                                                          log, caller_ip, resp);
  return {std::move(resp), std::move(err)};
}

api::MaybeError PublisherPipeline::ConsumeNotificationOrSaveWaiter(
    const Context& ctx, api::UserPtr user, const std::string& run_id, int64_t run_created_at,
    const std::string& event_id, const logging::Logger& log, const proto::Waiter& waiter,
    int64_t deadline_ms, const std::string& caller_ip) {
  return publisher_->ConsumeNotificationOrSaveWaiter(ctx, user, run_id, run_created_at, event_id,
                                                     log, waiter, deadline_ms, caller_ip);
}

// On success the string is the queue's full name, the given one with a suffix: "orders" gives
// "orders-" and more. That full name is what CreateRequest takes as queue_with_created_at.
std::pair<std::string, api::MaybeError> PublisherPipeline::PutQueue(const Context& ctx,
                                                                    const proto::User& user,
                                                                    const std::string& queue) {
  if (auto bad = validation::CheckResourceName("queueName", queue)) {
    return {"", BadRequestError(bad->Text())};
  }
  return users_->PutQueue(ctx, user.id(), queue, user.quota().maxqueues(), std::nullopt,
                          std::nullopt);
}

base::Result<int64_t> PublisherPipeline::WaitListSize(const Context& ctx, const proto::User& user,
                                                      const std::string& key) {
  // Taken before the lock. If another thread stores a newer reading while this one waits, the age
  // comes out negative and still counts as fresh.
  const auto now = std::chrono::steady_clock::now();
  if (const LastReading& last = ThreadLastReading();
      last.pipeline == id_ && now - last.at < kWaitListReuse && last.key == key &&
      last.user == user.id()) {
    return last.size;
  }
  // The newline keeps pairs apart: user "u1" with key "2k" and user "u12" with key "k" would
  // otherwise both give "u12k".
  std::string name = user.id() + "\n" + key;
  // True only for the caller that marks an existing entry. First readers of a new name leave it
  // false, and several of them may read at once.
  bool refresh = false;
  {
    std::lock_guard lock(readings_mu_);
    auto it = readings_.find(name);
    if (it != readings_.end()) {
      if (now - it->second.at < kWaitListReuse) {
        // The original time is passed on. With the current time instead, a reading picked up at 9
        // ms would serve until 19 ms rather than 10.
        KeepReading(id_, user.id(), key, it->second.size, it->second.at);
        return it->second.size;
      }
      if (it->second.refreshing) return it->second.size;
      // Checked and set under one lock, so a single caller takes on the refresh.
      it->second.refreshing = refresh = true;
    }
  }
  // Read with the lock released, since a round trip under it would stall every caller that needs
  // the map.
  base::Result<int64_t> size = readWaitListSize(ctx, user, key);
  std::lock_guard lock(readings_mu_);
  if (!size) {
    // Looked up again because inserts made meanwhile can invalidate the earlier iterator. The mark
    // must be cleared on failure, or later callers would be given the old size for good. The old
    // time stays, so the next caller tries again.
    if (auto it = readings_.find(name); refresh && it != readings_.end()) {
      it->second.refreshing = false;
    }
    return size;
  }
  // Old readings serve nobody: they go once the map has grown.
  if (readings_.size() >= 4096) {
    // Entries being refreshed stay, as they still answer other callers. 4096 starts a sweep and is
    // no hard limit: fresh entries survive it.
    std::erase_if(readings_, [&](const auto& r) {
      return !r.second.refreshing && now - r.second.at >= kWaitListReuse;
    });
  }
  // The age runs from the end of the read. Counted from the start, a 12 ms read would be stored
  // already older than the 10 ms window.
  const auto at = std::chrono::steady_clock::now();
  // The new Reading also resets the refreshing mark to false.
  readings_[std::move(name)] = Reading{*size, at};
  KeepReading(id_, user.id(), key, *size, at);
  return size;
}

base::Result<int64_t> PublisherPipeline::readWaitListSize(const Context& ctx,
                                                          const proto::User& user,
                                                          const std::string& key) {
  if (key == ns::kUnboundFlowControlKey) {
    // Tasks without a key land in any database: each has its own unbound list.
    int64_t total = 0;
    // One failing database fails the whole sum, so a total that is too low never passes for the
    // real one. Lists of 3 and 2 in two databases give 5.
    for (const auto& [id, db] : pool_->ListDatabases()) {
      auto n = partition::WaitListLength(ctx, db->RedisClient(), ns::UnboundWaitList(user.id()));
      if (!n) return n.error().Wrap("failed to get wait list size");
      total += *n;
    }
    return total;
  }
  // The key's hash picks the database just as it does when a message with that key is published
  // outside a queue.
  ZV_ASSIGN_OR_RETURN(auto db, pool_->GetDatabaseWithHash(key));
  return db->PartitionWithHash(key).WaitListSize(ctx, user.id(), key);
}

// Waiters must go to the database FetchWaiters reads, so both resolve it through UserDb.
base::Status PublisherPipeline::AddWaiter(const Context& ctx, const proto::User& user,
                                          const std::string& waiter_id, const std::string& event_id,
                                          const proto::Waiter& waiter) {
  ZV_ASSIGN_OR_RETURN(auto db, UserDb(user));
  return database::AddWaiter(ctx, db->RedisClient(), user.id(), waiter_id, event_id, waiter);
}

base::Result<std::map<std::string, proto::Waiter>> PublisherPipeline::FetchWaiters(
    const Context& ctx, const proto::User& user, const std::string& event_id) {
  ZV_ASSIGN_OR_RETURN(auto db, UserDb(user));
  return database::FetchWaiters(ctx, db->RedisClient(), user.id(), event_id);
}

base::Status PublisherPipeline::AddTimeoutTask(const Context& ctx, const proto::User& user,
                                               const proto::Task& task) {
  ZV_ASSIGN_OR_RETURN(auto db, UserDb(user));
  return db->PartitionRandom().Insert(ctx, task);
}

base::Result<bool> PublisherPipeline::WorkflowRunExists(const Context& ctx, const proto::User& user,
                                                        const std::string& run_id) {
  ZV_ASSIGN_OR_RETURN(auto db, UserDb(user));
  ZV_ASSIGN_OR_RETURN(
      auto run, database::GetWorkflowRun(ctx, db->RedisClient(), user.id(), run_id, false, 0));
  // A missing run is a plain false; a failed read has already returned its error above.
  return run.has_value();
}

// Ok means the pool resolved the user's database id. No command is sent to the database from here.
base::Status PublisherPipeline::CheckDatabase(const proto::User& user) {
  auto db = UserDb(user);
  if (!db) return db.error();
  return base::Ok();
}

std::pair<std::optional<proto::Schedule>, api::MaybeError> PublisherPipeline::CreateSchedule(
    const std::optional<std::string>& body, const api::Header& headers,
    const std::string& caller_ip, api::UserPtr user, const std::string& destination) {
  return publish::CreateSchedule(body, headers, caller_ip, user, destination,
                                 publisher_->Validator());
}

// A null invoker is a success with nothing published.
api::MaybeError PublisherPipeline::Invoke(const Context& ctx, const proto::InvokerContext* invoker,
                                          api::UserPtr user, const std::string& body,
                                          bool cancelled, bool failed, const logging::Logger& log) {
  return publisher_->Invoke(ctx, invoker, user, body, cancelled, failed, log);
}

}  // namespace zolvex::publish::pipeline
