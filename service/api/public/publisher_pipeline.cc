#include "service/api/public/publisher_pipeline.h"

#include <random>

#include "service/namespace/keys.h"
#include "service/publish/data_layer.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::api::publicapi {

namespace {

using errors::InternalServerError;

// The handlers' view of a parsed request, with the pipeline's own form kept beside it.
Request FromNative(publish::Request native) {
  Request r;
  r.User = native.User;
  r.Body = native.Body.value_or("");
  r.DeduplicationId = native.DeduplicationId;
  r.ContentBasedDeduplication = native.ContentBasedDeduplication;
  r.CallerIP = native.CallerIP;
  r.QueueName = native.QueueName;
  r.QueueNameWithCreatedAt = native.QueueNameWithCreatedAt;
  r.WorkflowRunId = native.WorkflowRunId;
  r.WorkflowUrl = native.WorkflowUrl;
  r.WorkflowCallType = native.WorkflowCallType;
  r.WorkflowInitialCall = native.WorkflowInitialCall;
  r.WorkflowCreatedAt = native.WorkflowCreatedAt;
  r.FlowControlKey = native.FlowControlKey;
  r.Rate = native.Rate;
  r.Period = native.Period;
  r.Parallelism = native.Parallelism;
  r.RawHeaders = native.RawHeaders;
  r.Label = native.Label;
  r.RedactFields = native.RedactFields;
  r.Retries = native.Retries;
  r.ForwardHeader = native.Header;
  r.CallbackHeader = native.CallbackHeader;
  r.FailureCallbackHeader = native.FailureCallbackHeader;
  r.Callback = native.Callback;
  r.FailureCallback = native.FailureCallback;
  r.Method = native.Method;
  if (native.InvokerContext) {
    r.Invoker =
        InvokerContext{native.InvokerContext->workflowrunid(), native.InvokerContext->workflowurl(),
                       native.InvokerContext->workflowcreatedat()};
  }
  r.Native = std::make_shared<const publish::Request>(std::move(native));
  return r;
}

// The pipeline's form: the one CreateRequest made, or one built from the handler's fields (the
// wait route's deduplication request).
publish::Request ToNative(const Request& r) {
  if (r.Native) return *std::static_pointer_cast<const publish::Request>(r.Native);
  publish::Request n;
  n.User = r.User;
  n.Body = r.Body;
  n.Header = r.ForwardHeader;
  n.RawHeaders = r.RawHeaders;
  n.DeduplicationId = r.DeduplicationId;
  n.ContentBasedDeduplication = r.ContentBasedDeduplication;
  n.WorkflowRunId = r.WorkflowRunId;
  n.WorkflowUrl = r.WorkflowUrl;
  n.WorkflowCreatedAt = r.WorkflowCreatedAt;
  n.CallerIP = r.CallerIP;
  return n;
}

NotifyResponse FromNative(const publish::NotifyResponse& n) {
  NotifyResponse out;
  out.Waiter.Url = n.Waiter.Url;
  out.Waiter.Headers = n.Waiter.Headers;
  out.Waiter.Deadline = n.Waiter.Deadline;
  out.Waiter.TimeoutBody = n.Waiter.TimeoutBody;
  out.Waiter.TimeoutUrl = n.Waiter.TimeoutUrl;
  out.Waiter.TimeoutHeaders = n.Waiter.TimeoutHeaders;
  out.MessageId = n.MessageId;
  out.Deduplicated = n.Deduplicated;
  out.Error = n.Error;
  out.WorkflowRunId = n.WorkflowRunId;
  out.WorkflowCreatedAt = n.WorkflowCreatedAt;
  return out;
}

}  // namespace

PublisherPipeline::PublisherPipeline(std::shared_ptr<publish::Publisher> publisher,
                                     std::shared_ptr<publish::Pool> pool, users::Store* user_store)
    : publisher_(std::move(publisher)), pool_(std::move(pool)), user_store_(user_store) {}

std::pair<Request, MaybeError> PublisherPipeline::CreateRequest(
    const MaybeError& earlier, UserPtr user, std::optional<std::string> body, const Header& headers,
    std::string caller_ip, std::string queue, std::string queue_with_created_at,
    std::string schedule_id) {
  if (earlier) return {Request{}, earlier};
  auto [native, err] =
      publish::CreateRequest(std::nullopt, std::move(user), body, headers, caller_ip, queue,
                             queue_with_created_at, schedule_id, publisher_->Validator());
  if (err) return {Request{}, err};
  return {FromNative(std::move(native)), std::nullopt};
}

std::pair<int64_t, MaybeError> PublisherPipeline::ParseWorkflowCreatedAt(const MaybeError& earlier,
                                                                         const std::string& run_id,
                                                                         const std::string& value) {
  publish::ErrOpt err = earlier;
  int64_t v = publish::ParseWorkflowCreatedAt(err, run_id, value);
  return {v, err};
}

PublishResult PublisherPipeline::Publish(const Context& ctx, const std::string& group,
                                         const std::string& endpoint,
                                         const std::string& destination, const logging::Logger& log,
                                         Request req) {
  auto [resp, wf, err] = publisher_->publish(ctx, group, endpoint, destination, log, ToNative(req));
  PublishResult out;
  out.Resp = Response{resp.MessageId, resp.Url, resp.Deduplicated};
  out.Workflow = WorkflowResponse{wf.WorkflowRunId, wf.WorkflowCreatedAt, wf.Deduplicated};
  out.Err = err;
  return out;
}

std::pair<std::vector<ResponseOrError>, MaybeError> PublisherPipeline::PublishToTopic(
    const Context& ctx, const std::string& group, const logging::Logger& log, Request req) {
  auto [list, err] = publisher_->PublishToTopic(ctx, group, log, ToNative(req));
  if (err) return {{}, err};
  std::vector<ResponseOrError> out;
  for (const auto& e : list) {
    ResponseOrError r;
    if (e.Response)
      r.Resp = Response{e.Response->MessageId, e.Response->Url, e.Response->Deduplicated};
    r.Err = e.Err;
    out.push_back(std::move(r));
  }
  return {std::move(out), std::nullopt};
}

base::Result<std::pair<bool, std::string>> PublisherPipeline::Deduplicate(
    const Context& ctx, const std::string& candidate_id, const std::string& destination,
    const logging::Logger& log, const Request& req) {
  return publisher_->Deduplicate(ctx, candidate_id, destination, log, ToNative(req));
}

std::pair<std::vector<NotifyResponse>, MaybeError> PublisherPipeline::Notify(
    const Context& ctx, UserPtr user, const std::string& event_id, const std::string& body,
    const logging::Logger& log, const std::string& caller_ip) {
  auto [list, err] = publisher_->Notify(ctx, user, event_id, body, log, caller_ip);
  if (err) return {{}, err};
  std::vector<NotifyResponse> out;
  for (const auto& n : list) out.push_back(FromNative(n));
  return {std::move(out), std::nullopt};
}

std::pair<NotifyResponse, MaybeError> PublisherPipeline::NotifyWaiterOrSaveNotification(
    const Context& ctx, UserPtr user, const std::string& run_id, const std::string& event_id,
    const proto::Notification& notification, const logging::Logger& log,
    const std::string& caller_ip) {
  publish::NotifyResponse resp;
  auto err = publisher_->NotifyWaiterOrSaveNotification(ctx, user, run_id, event_id, notification,
                                                        log, caller_ip, resp);
  if (err) return {{}, err};
  return {FromNative(resp), std::nullopt};
}

MaybeError PublisherPipeline::ConsumeNotificationOrSaveWaiter(
    const Context& ctx, UserPtr user, const std::string& run_id, int64_t run_created_at,
    const std::string& event_id, const logging::Logger& log, const proto::Waiter& waiter,
    int64_t deadline_ms, const std::string& caller_ip) {
  return publisher_->ConsumeNotificationOrSaveWaiter(ctx, user, run_id, run_created_at, event_id,
                                                     log, waiter, deadline_ms, caller_ip);
}

std::pair<std::string, MaybeError> PublisherPipeline::PutQueue(const Context& ctx,
                                                               const proto::User& user,
                                                               const std::string& queue) {
  return user_store_->PutQueue(ctx, user.id(), queue, user.quota().maxqueues(), std::nullopt,
                               std::nullopt);
}

base::Result<int64_t> PublisherPipeline::WaitListSize(const Context& ctx, const proto::User& user,
                                                      const std::string& key) {
  // The global wait list is measured in one database chosen at random for each request; a
  // key's list lives in the database its key chooses.
  std::shared_ptr<publish::MessageDb> db =
      key == "$" ? pool_->GetRandomDatabase() : pool_->GetDatabaseWithHash(key);
  const auto& parts = db->Partitions();
  const auto& p = *parts[util::KeyHash(key) % parts.size()];
  return db->RedisClient()
      .Do(ctx, {"LLEN", ns::FlowControlWaitList(p.Sequence(), user.id(), key)})
      .Int();
}

base::Status PublisherPipeline::AddWaiter(const Context& ctx, const proto::User& user,
                                          const std::string& waiter_id, const std::string& event_id,
                                          const proto::Waiter& waiter) {
  auto db = pool_->GetDatabase(user.databaseid());
  if (!db) return db.error();
  auto bytes = proto::Marshal(waiter);
  if (!bytes) return bytes.error().Wrap("failed to marshal waiter");
  redis::Cmd c = (*db)->RedisClient().Do(
      ctx, {"HSET", ns::WaitersKey(user.id(), event_id), waiter_id, *bytes});
  if (c.Err()) return c.Err()->Wrap("failed to add the waiter");
  return base::Ok();
}

base::Result<std::map<std::string, proto::Waiter>> PublisherPipeline::FetchWaiters(
    const Context& ctx, const proto::User& user, const std::string& event_id) {
  auto db = pool_->GetDatabase(user.databaseid());
  if (!db) return db.error();
  return publish::FetchWaiters(ctx, (*db)->RedisClient(), user.id(), event_id);
}

base::Status PublisherPipeline::AddTimeoutTask(const Context& ctx, const proto::User& user,
                                               const proto::Task& task) {
  auto db = pool_->GetDatabase(user.databaseid());
  if (!db) return db.error();
  return (*db)->RandomPartition().Insert(ctx, task);
}

base::Result<bool> PublisherPipeline::WorkflowRunExists(const Context& ctx, const proto::User& user,
                                                        const std::string& run_id) {
  auto db = pool_->GetDatabase(user.databaseid());
  if (!db) return db.error();
  auto run = publish::GetWorkflowRun(ctx, (*db)->RedisClient(), user.id(), run_id);
  if (!run) return run.error();
  return run->has_value();
}

base::Status PublisherPipeline::CheckDatabase(const proto::User& user) {
  auto db = pool_->GetDatabase(user.databaseid());
  if (!db) return db.error();
  return base::Ok();
}

}  // namespace zolvex::api::publicapi
