// Publisher: the write side of the message pipeline. It turns one Request and a destination
// into a stored Message plus either a delivery Task in a partition or an entry of an ordered
// queue's stream, and records the events of that moment; it fans requests out over URL groups,
// publishes callbacks as messages of their own, continues parked calls (waiters) when their
// event is notified or their deadline passes, and hands an invoked run's result back to its
// invoker.
//
// A Publisher holds only shared references to the pool, the user store and the URL validator
// and has no mutable state of its own: copy it freely and call it from any number of threads.
// All exclusion between concurrent calls lies in the data layer's atomic steps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/pool/pool.h"
#include "service/publish/request.h"
#include "service/publish/response.h"
#include "service/types/callback.h"
#include "service/users/store.h"

namespace zolvex::publish {

using database::Database;
using util::context::Context;

inline constexpr char kStateActive[] = "ACTIVE";
inline constexpr char kDefaultMethod[] = "POST";

inline constexpr char kErrPutMessage[] = "failed to put message.";
inline constexpr char kLogPutMessage[] = "failed to put message. It wil retry";
inline constexpr char kErrPutTask[] = "failed to put task.";
inline constexpr char kLogPutTask[] = "failed to insert task";
inline constexpr char kErrEnqueue[] = "failed to enqueue task.";
inline constexpr char kLogEnqueue[] = "failed to enqueue task";
inline constexpr char kErrInvokerRunFetch[] = "could not fetch workflowRun to get created At";
inline constexpr char kLogInvokerRunFetch[] = "could not fetch workflowRun to get created at";
inline constexpr char kErrInvokerRunMissing[] = "invoker workflow run is not found!";
inline constexpr char kLogRunFetchInPublisher[] =
    "unexpected error while getting workflow run in publisher.";
inline constexpr char kErrWorkflowRunNotFound[] = "workflow run not found ";
inline constexpr char kErrNotifyRetriesExhausted[] =
    "gave up after repeated conflicting changes of the workflow run";

// The bounds of the compare-and-set loops of waits and notifications: a refused attempt (the run
// changed meanwhile, or the step failed) is repeated after a growing pause, and after
// `attempts` tries the call fails with the last cause instead of spinning.
struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds first_pause{2};
  std::chrono::milliseconds max_pause{200};
};

class Publisher {
 public:
  Publisher(std::shared_ptr<users::Store> user_store, std::shared_ptr<pool::Pool> pool,
            validation::URLValidator validator, RetryPolicy retry = {});
  // Borrows the store and the pool. REQUIRES: both outlive the publisher and its copies.
  Publisher(users::Store& user_store, pool::Pool& pool, validation::URLValidator validator,
            RetryPolicy retry = {});

  const validation::URLValidator& Validator() const { return url_validator_; }
  pool::Pool& DatabasePool() const { return *pool_; }

  // ---- publishing ----
  using PublishOutcome = std::tuple<Response, WorkflowResponse, ErrOpt>;
  PublishOutcome publish(const Context& ctx, const std::string& topic_name,
                         const std::string& endpoint_name, const std::string& destination,
                         const logging::Logger& log, Request r);
  // publish without waiting for the store of the message and its task: `done` gets what
  // publish would return once the store has answered, on the thread that finished it (see
  // redis::Client::GroupTxAsync); taking a refused store back runs on the shared pool. A
  // publish answered before its store, or whose store cannot go without waiting (a queue, a
  // message kept apart from its events, the placing script), calls `done` before it returns.
  // `held` is what the publish made and kept for the store's answer (its record among it),
  // handed over so that the caller lets it go where it was made (on the thread that answers
  // the request) rather than on the thread that finished the store; it may be empty.
  using Held = std::shared_ptr<void>;
  using PublishDone = std::function<void(PublishOutcome, Held held)>;
  void PublishAsync(const Context& ctx, const std::string& destination, const logging::Logger& log,
                    Request&& r, PublishDone done);
  std::pair<Response, ErrOpt> PublishToUrl(const Context& ctx, const std::string& destination,
                                           const logging::Logger& log, Request r);
  std::pair<WorkflowResponse, ErrOpt> PublishToWorkflow(const Context& ctx,
                                                        const std::string& workflow_url,
                                                        const logging::Logger& log, Request r);
  std::pair<std::vector<ResponseOrError>, ErrOpt> PublishToTopic(const Context& ctx,
                                                                 const std::string& topic_name,
                                                                 const logging::Logger& log,
                                                                 const Request& r);
  // (duplicate, earlier id)
  base::Result<std::pair<bool, std::string>> Deduplicate(const Context& ctx,
                                                         const std::string& message_id,
                                                         const std::string& destination,
                                                         const logging::Logger& log,
                                                         const Request& r);
  static proto::Message CreateMessage(const std::string& message_id, const std::string& topic_name,
                                      const std::string& endpoint_name,
                                      const std::string& destination, const Request& r);
  // CreateMessage into a record given (one on an arena, say).
  static void FillMessage(proto::Message& m, const std::string& message_id,
                          const std::string& topic_name, const std::string& endpoint_name,
                          const std::string& destination, const Request& r);
  // The task that delivers a published message, and the entry of one that goes to a queue.
  static proto::Task taskForPublish(const proto::Message& m, const Request& r);
  static proto::Task taskForEnqueue(const proto::Message& m, const Request& r);
  // taskForPublish into a task given (a cleared one).
  static void fillTaskForPublish(proto::Task& t, const proto::Message& m, const Request& r);
  // The task of a stored message; a failure is logged and returned.
  base::Status storeForPublish(const Context& ctx, Database& db, const proto::Message& m,
                               const logging::Logger& log, const Request& r);

  // ---- callbacks ----
  std::pair<Response, std::optional<base::Error>> PublishToCallback(
      const Context& ctx, const std::string& callback_url, const types::CallbackMessage& cb,
      const UserPtr& user, const proto::HeaderMap& callback_header, const proto::WorkflowRun* run,
      const logging::Logger& log);

  // ---- invoke results ----
  ErrOpt Invoke(const Context& ctx, const proto::InvokerContext* invoker, const UserPtr& user,
                const std::string& body, bool is_canceled, bool is_failed,
                const logging::Logger& log);
  void logInvokeFailureResultStep(const Context& ctx, const UserPtr& user,
                                  const proto::InvokerContext& invoker, const std::string& body,
                                  bool is_canceled, bool is_failed, const logging::Logger& log,
                                  const Request& r);

  // ---- waiters and notifications ----
  std::pair<std::vector<NotifyResponse>, ErrOpt> Notify(const Context& ctx, const UserPtr& user,
                                                        const std::string& event_id,
                                                        const std::string& body,
                                                        const logging::Logger& log,
                                                        const std::string& caller_ip);
  ErrOpt NotifyWaiterOrSaveNotification(const Context& ctx, const UserPtr& user,
                                        const std::string& run_id, const std::string& event_id,
                                        const proto::Notification& notification,
                                        const logging::Logger& log, const std::string& caller_ip,
                                        NotifyResponse& response);
  ErrOpt ConsumeNotificationOrSaveWaiter(const Context& ctx, const UserPtr& user,
                                         const std::string& run_id, int64_t run_created_at,
                                         const std::string& event_id, const logging::Logger& log,
                                         const proto::Waiter& waiter, int64_t deadline,
                                         const std::string& caller_ip);
  ErrOpt TimeoutWaiter(const Context& ctx, const UserPtr& user, const std::string& waiter_id,
                       const std::string& event_id, Database& db, const logging::Logger& log);

  // (response, notified, error)
  std::tuple<std::optional<NotifyResponse>, bool, ErrOpt> notifyOne(
      const Context& ctx, const UserPtr& user, Database& db, const std::string& event_id,
      const proto::Waiter& waiter, bool timed_out, const logging::Logger& log,
      const std::string& body, const std::string& caller_ip);
  std::tuple<std::optional<NotifyResponse>, bool, ErrOpt> notifyOneZolvex(
      const Context& ctx, const UserPtr& user, Database& db, const std::string& event_id,
      const proto::Waiter& waiter, bool timed_out, const logging::Logger& log,
      const std::string& body, const std::string& caller_ip);
  std::optional<NotifyResponse> notifyOneWorkflow(
      const Context& ctx, const UserPtr& user, Database& db, proto::WorkflowRun run,
      const std::string& stored_run, const proto::Waiter& waiter, const logging::Logger& log,
      const std::string& run_id, const std::string& event_id, const std::string& body,
      bool timed_out, const std::string& caller_ip, ErrOpt* refusal = nullptr);

  // The records of a continuation step (defined in waiters.cc, its only user).
  struct Continuation;
  // What a publish keeps for the answer of its store.
  struct Stored;
  // None when the waiter's headers or body make no valid request (logged, and the refusal
  // given to `refusal`): the continuation never proceeds with an empty request.
  std::optional<Continuation> prepareNotifyForWorkflow(
      const UserPtr& user, Database& db, const std::string& url, const HeaderMap& headers,
      const std::string& body, const logging::Logger& log, const proto::Waiter& waiter,
      proto::WorkflowRun run, bool timed_out, const std::string& caller_ip,
      ErrOpt* refusal = nullptr);
  std::optional<std::pair<proto::Task, proto::Message>> prepareNotifyZolvex(
      const UserPtr& user, Database& db, const std::string& url, const HeaderMap& headers,
      const std::string& body, const logging::Logger& log, const std::string& caller_ip,
      ErrOpt* refusal = nullptr);

 private:
  // publish, or (with `async`) PublishAsync: none when `async` took the publish over.
  std::optional<PublishOutcome> publishTo(const Context& ctx, const std::string& topic_name,
                                          const std::string& endpoint_name,
                                          const std::string& destination,
                                          const logging::Logger& log, Request&& r,
                                          PublishDone* async);
  // The answer of a publish once its message and task were stored, or refused (taken back).
  // It needs nothing of the publisher, whose copy would cost every stored publish.
  static PublishOutcome finishStore(Stored& s, partition::Partition::StoreOutcome out);
  // One pause of a bounded loop; false when the attempts are used up or the context ended.
  bool PauseBeforeRetry(const Context& ctx, int attempt) const;
  // The outcome of one compare-and-set attempt: done, or the cause of the refusal.
  struct Attempt {
    bool done = false;
    std::string cause;
    ErrOpt refusal;  // the waiter can never be continued: no use trying again
  };
  Attempt notifyConsume(const Context& ctx, const UserPtr& user, Database& db,
                        const proto::WorkflowRun& run, const std::string& stored_run,
                        const proto::Notification& n, const logging::Logger& log,
                        const std::string& event_id, const proto::Waiter& waiter,
                        const std::string& caller_ip);
  Attempt saveWaiter(const Context& ctx, const UserPtr& user, Database& db, proto::WorkflowRun run,
                     const std::string& stored_run, const proto::Waiter& waiter,
                     const logging::Logger& log, const std::string& run_id,
                     const std::string& event_id, int64_t deadline, const std::string& caller_ip);
  // The database of the user's events, runs and deduplication records.
  base::Result<std::shared_ptr<Database>> UserDatabase(const proto::User& user) const;
  static void ClearDeduplication(const Context& ctx, Database& user_db,
                                 const std::string& message_id, const std::string& destination,
                                 const Request& r, const logging::Logger& log);

  std::shared_ptr<users::Store> user_store_;
  std::shared_ptr<pool::Pool> pool_;
  validation::URLValidator url_validator_;
  RetryPolicy retry_;
};

// ---- functions of the waiting and invoke paths ----

bool isStaleWaiter(const proto::Waiter& waiter, const proto::WorkflowRun& run);
void deleteStaleWaiter(const Context& ctx, Database& db, const std::string& user_id,
                       const std::string& event_id, const std::string& waiter_id,
                       const logging::Logger& log);
std::vector<proto::Waiter> sortWaiters(const std::map<std::string, proto::Waiter>& waiters);
base::Result<std::string> mergeWaiterStepAndNotifyData(const proto::Waiter& waiter, bool timed_out,
                                                       const std::string& body);
base::Result<std::string> mergeInvokeStepAndResultData(const proto::Step& step,
                                                       const std::string& body, bool is_canceled,
                                                       bool is_failed);

}  // namespace zolvex::publish
