// Bulk actions: creating one for a cancellation by filter (joining an identical running one),
// waiting for it, and the routes that list them and show one with its progress.
#include <thread>

#include "service/api/public/auth.h"
#include "service/api/public/bulk.h"
#include "service/api/public/records.h"
#include "service/backgroundworker/active_bulk_action.h"
#include "service/backgroundworker/background_worker.h"
#include "service/backgroundworker/bulk_cancel.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

namespace {

using backgroundworker::ActiveBulkActionMap;
using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;
using std::chrono::steady_clock;

constexpr char kNoBackgroundWorker[] = "bulk actions are not available on this node";
constexpr char kNoEventServer[] = "the events server is not configured on this node";
constexpr char kBulkCancelRequests[] = "bulkCancelRequests";
constexpr char kBulkCancelRequest[] = "bulkCancelRequest";
constexpr char kBulkAction[] = "bulk action";
constexpr char kAbandonedRestarted[] = "an abandoned bulkAction is restarted";
constexpr char kEnqueueFailed[] = "failed to enqueue cancel_request task ";
constexpr char kRemoveFailed[] = "failed to remove the bulk action";
constexpr char kEntryNotRemoved[] = "failed to remove the in-progress bulk action entry";
constexpr char kReasonStore[] = "failed to store the bulk action";
constexpr char kReasonEnqueue[] = "failed to enqueue the cancel_request task";
constexpr char kNotFinishedPrefix[] = "bulk cancel request with id(";
constexpr char kNotFinishedSuffix[] =
    ") did not finish within the timeout, it is still running in the background. Background "
    "jobs can be listed via /v2/bulkActions and /v2/workflows/bulkActions";
constexpr char kCountPositive[] = "count must be a positive integer";
constexpr char kCursorInvalid[] = "cursor is not valid";
constexpr char kStateOneOf[] = R"(state must be one of "IN_PROGRESS" or "FINISHED")";
constexpr int64_t kAbandonedAfterMs = 604800000;  // 7 days
constexpr auto kRecordWait = std::chrono::seconds(20);
constexpr auto kActionWait = std::chrono::seconds(60);
constexpr auto kEventServerWait = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::seconds(1);
constexpr int64_t kDefaultListCount = 100;
constexpr int64_t kMaxListCount = 1000;

// Sleeps one poll interval; false when the context ended first.
bool Pause(const Context& ctx) {
  auto until = steady_clock::now() + kPoll;
  while (steady_clock::now() < until) {
    if (ctx.Err()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !ctx.Err();
}

// The stored record of a running identical action; none when it is abandoned (older than 7
// days, or its record did not appear within 20 s).
std::pair<std::optional<proto::BulkAction>, MaybeError> RunningBulkAction(
    Public& api, const Context& ctx, database::Database& db, const std::string& user_id,
    const std::string& mode, const std::string& dedup_id, int64_t created_at) {
  if (api.NowMs() - created_at > kAbandonedAfterMs) return {std::nullopt, std::nullopt};
  const auto deadline = steady_clock::now() + kRecordWait;
  const std::string id = types::ActionIdAt(dedup_id, created_at);
  while (true) {
    auto found = db.GetBulkAction(ctx, user_id, mode, id);
    if (found && !found->has_value()) found = db.GetBulkAction(ctx, user_id, mode, dedup_id);
    if (!found) return {std::nullopt, InternalServerError(found.error().ToString())};
    if (found->has_value()) return {std::move(*found), std::nullopt};
    if (steady_clock::now() >= deadline || !Pause(ctx)) return {std::nullopt, std::nullopt};
  }
}

void RemoveEntry(const Context& ctx, ActiveBulkActionMap& map, const logging::Logger& log,
                 const std::string& user_id, const std::string& mode, const std::string& kind,
                 const std::string& dedup_id, const std::string& action_id, const char* reason) {
  if (auto st = backgroundworker::RemoveActiveBulkAction(ctx, map, user_id, mode, kind, dedup_id);
      !st) {
    log.Error()
        .Str("userId", user_id)
        .Str("actionId", action_id)
        .Str("reason", reason)
        .Err(st.error())
        .Msg(kEntryNotRemoved);
  }
}

struct Created {
  std::string action_id;
  int64_t total = 0;
  MaybeError err;
};

Created CreateBulkAction(Public& api, const Context& ctx, const proto::User& user,
                         database::Database& db, const std::string& mode, const std::string& kind,
                         types::CancelFilter filter, int64_t total) {
  backgroundworker::BackgroundWorker* worker = api.BackgroundWorker();
  if (worker == nullptr) return {"", 0, InternalServerError(kNoBackgroundWorker)};
  ActiveBulkActionMap& map = worker->ActiveBulkActions();
  const logging::Logger& log = api.Log();
  const int64_t now = api.NowMs();
  auto [dedup_id, action_id] = types::NewActionIds(mode, kind, filter, now);
  proto::BulkAction record;
  record.set_actionid(action_id);
  record.set_mode(mode);
  record.set_kind(kind);
  record.set_filter(types::EncodeFilter(filter));
  record.set_total(total);
  record.set_createdat(now);

  auto added =
      backgroundworker::AddActiveBulkAction(ctx, map, user.id(), mode, kind, dedup_id, now, filter);
  if (!added) return {"", 0, InternalServerError(added.error().ToString())};
  if (added->Full) {
    return {
        "", 0,
        errors::QuotaExceededError(kBulkCancelRequests, backgroundworker::kMaxActiveBulkActions)};
  }
  if (added->Existing) {
    auto [running, rerr] =
        RunningBulkAction(api, ctx, db, user.id(), mode, dedup_id, added->Existing->CreatedAt);
    if (rerr) return {"", 0, rerr};
    if (running) return {running->actionid(), running->total(), std::nullopt};
    log.Error()
        .Str("userId", user.id())
        .Str("actionId", types::ActionIdAt(dedup_id, added->Existing->CreatedAt))
        .Msg(kAbandonedRestarted);
    if (auto st = backgroundworker::ReplaceActiveBulkAction(ctx, map, user.id(), mode, kind,
                                                            dedup_id, now, filter);
        !st) {
      return {"", 0, InternalServerError(st.error().ToString())};
    }
  }
  if (auto st = db.PutBulkAction(ctx, user.id(), record); !st) {
    RemoveEntry(ctx, map, log, user.id(), mode, kind, dedup_id, action_id, kReasonStore);
    return {"", 0, InternalServerError(st.error().ToString())};
  }
  if (auto st = worker->EnqueueCancelMessages(ctx, user.id(), mode, action_id); !st) {
    log.Error().Str("userId", user.id()).Str("actionId", action_id).Msg(kEnqueueFailed);
    RemoveEntry(ctx, map, log, user.id(), mode, kind, dedup_id, action_id, kReasonEnqueue);
    if (auto removed = db.RemoveBulkAction(ctx, user.id(), mode, action_id); !removed) {
      log.Error().Str("userId", user.id()).Str("actionId", action_id).Msg(kRemoveFailed);
    }
    return {"", 0, InternalServerError(st.error().ToString())};
  }
  return {action_id, total, std::nullopt};
}

MaybeError WaitBulkAction(Public& api, const Context& ctx, bool async, database::Database& db,
                          const std::string& user_id, const std::string& mode,
                          const std::string& kind, const std::string& action_id) {
  if (async) return std::nullopt;
  ActiveBulkActionMap& map = api.BackgroundWorker()->ActiveBulkActions();
  const std::string dedup_id = types::ParseToDeduplicationId(action_id);
  const auto deadline = steady_clock::now() + kActionWait;
  while (true) {
    auto stored = db.GetBulkAction(ctx, user_id, mode, action_id);
    if (!stored) return InternalServerError(stored.error().ToString());
    if (stored->has_value()) {
      auto entry = backgroundworker::GetActiveBulkAction(ctx, map, user_id, mode, kind, dedup_id);
      if (!entry) return InternalServerError(entry.error().ToString());
      if (!entry->has_value() || (*entry)->CreatedAt != (*stored)->createdat()) {
        return std::nullopt;
      }
    }
    if (steady_clock::now() >= deadline || !Pause(ctx)) {
      if (stored->has_value()) {
        return errors::ToManyRequestError(kNotFinishedPrefix + action_id + kNotFinishedSuffix);
      }
      return NotFoundError(kBulkCancelRequest, action_id);
    }
  }
}

// (total, action id, error)
std::tuple<int64_t, std::string, MaybeError> BulkCancel(Public& api, const Context& ctx,
                                                        const proto::User& user,
                                                        const types::CancelFilter& filter,
                                                        bool async, const std::string& mode) {
  auto [db, dberr] = UserDatabase(api, user);
  if (dberr) return {0, "", dberr};
  if (api.BackgroundWorker() == nullptr) {
    return {0, "", InternalServerError(kNoBackgroundWorker)};
  }
  const elasticsearch::EventServerRestClient* events = api.EventServerClient();
  if (events == nullptr) return {0, "", InternalServerError(kNoEventServer)};
  if (auto err = backgroundworker::WaitForEventServerSync(ctx, *events, *db, user.id(), mode,
                                                          kEventServerWait)) {
    if (!err->Is<errors::EventServiceUnavailableError>()) return {0, "", err};
    api.Log().Warn().Str("userId", user.id()).Msg(err->Text());
  }
  auto count = mode == types::kModeMessages
                   ? events->InProgressMessageCount(ctx, user.id(), filter)
                   : events->InProgressWorkflowRunCount(ctx, user.id(), filter);
  if (!count.ok()) return {0, "", count.error};
  Created c =
      CreateBulkAction(api, ctx, user, *db, mode, types::kBulkActionCancel, filter, count.value);
  if (c.err) return {0, "", c.err};
  if (auto err = WaitBulkAction(api, ctx, async, *db, user.id(), mode, types::kBulkActionCancel,
                                c.action_id)) {
    return {0, "", err};
  }
  return {c.total, c.action_id, std::nullopt};
}

std::string CancelledJson(int64_t n, const std::string& action_id) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("cancelled").Int(n);
  if (!action_id.empty()) w.Key("actionId").String(action_id);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> GetBulkActionState(Public& api, const Context& ctx,
                                             const std::string& user_id, const std::string& mode,
                                             const database::BulkActionInfo& info) {
  auto entry = backgroundworker::GetActiveBulkAction(
      ctx, api.BackgroundWorker()->ActiveBulkActions(), user_id, mode, info.Kind,
      types::ParseToDeduplicationId(info.ActionId));
  if (!entry) return entry.error();
  if (entry->has_value() && (*entry)->CreatedAt == info.CreatedAt) {
    return std::string(types::kBulkActionInProgress);
  }
  return std::string(types::kBulkActionFinished);
}

RedactValue BulkActionValue(const database::BulkActionInfo& info) {
  std::vector<RedactValue::MapEntry> filter;
  for (const auto& [k, vs] : info.Filter) {
    std::vector<RedactValue> l;
    for (const auto& v : vs) l.push_back(RedactValue::Str(v));
    filter.push_back({k, RedactValue::List(std::move(l))});
  }
  RedactValue r = RedactValue::Record();
  r.Add("actionId", RedactValue::Str(info.ActionId));
  r.Add("total", RedactValue::Int(info.Total));
  r.Add("processed", RedactValue::Int(info.Processed));
  r.Add("createdAt", RedactValue::Int(info.CreatedAt));
  r.Add("completedAt", RedactValue::Int(info.CompletedAt), false, true);
  r.Add("state", RedactValue::Str(info.State));
  r.Add("filter", RedactValue::Map(std::move(filter)));
  r.Add("kind", RedactValue::Str(info.Kind));
  return r;
}

base::Status GetBulkAction(Public& api, server::Ctx& c, const std::string& mode) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  if (api.BackgroundWorker() == nullptr) {
    return WriteError(c, InternalServerError(kNoBackgroundWorker));
  }
  const std::string id = c.Param("actionId");
  auto info = db->GetBulkActionInfo(c.Context(), user->id(), mode, id);
  if (!info) return WriteError(c, InternalServerError(info.error().ToString()));
  if (!info->has_value()) return WriteError(c, NotFoundError(kBulkAction, id));
  auto state = GetBulkActionState(api, c.Context(), user->id(), mode, **info);
  if (!state) return WriteError(c, InternalServerError(state.error().ToString()));
  (*info)->State = *state;
  std::string body = (*info)->ToJson();
  SetRedactableResponse(c, BulkActionValue(**info));
  return c.SendJson(200, std::move(body));
}

base::Status ListBulkActions(Public& api, server::Ctx& c, const std::string& mode) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  int64_t count = kDefaultListCount;
  if (auto q = c.Query("count")) {
    auto n = ParseInt(*q);
    if (!n || *n <= 0) return WriteError(c, BadRequestError(kCountPositive));
    count = std::min(*n, kMaxListCount);
  }
  uint64_t cursor = 0;
  if (auto q = c.Query("cursor")) {
    auto n = ParseInt(*q);
    if (!n || *n < 0 || (*q)[0] == '+') return WriteError(c, BadRequestError(kCursorInvalid));
    cursor = static_cast<uint64_t>(*n);
  }
  std::string state = c.Query("state").value_or("");
  if (!state.empty() && state != types::kBulkActionInProgress &&
      state != types::kBulkActionFinished) {
    return WriteError(c, BadRequestError(kStateOneOf));
  }
  if (api.BackgroundWorker() == nullptr) {
    return WriteError(c, InternalServerError(kNoBackgroundWorker));
  }
  auto page = db->ListBulkActions(c.Context(), user->id(), mode, cursor, count);
  if (!page) return WriteError(c, InternalServerError(page.error().ToString()));
  util::jsonutil::JsonWriter w;
  std::vector<RedactValue> listed;
  w.BeginObject().Key("bulkActions").BeginArray();
  for (auto& info : page->first) {
    auto st = GetBulkActionState(api, c.Context(), user->id(), mode, info);
    if (!st) return WriteError(c, InternalServerError(st.error().ToString()));
    info.State = *st;
    if (!state.empty() && info.State != state) continue;
    info.WriteJson(w);
    listed.push_back(BulkActionValue(info));
  }
  w.EndArray();
  RedactValue reply = RedactValue::Record();
  reply.Add("bulkActions", RedactValue::List(std::move(listed)));
  if (page->second != 0) {
    w.Key("cursor").String(std::to_string(page->second));
    reply.Add("cursor", RedactValue::Str(std::to_string(page->second)), false, true);
  }
  w.EndObject();
  SetRedactableResponse(c, std::move(reply));
  return c.SendJson(200, w.Take());
}

}  // namespace

base::Status ReplyBulkCancel(Public& api, server::Ctx& c, const UserPtr& user,
                             types::CancelFilter filter, bool async, const std::string& mode,
                             int status) {
  return api.Deferred(
      c, [&api, user, filter = std::move(filter), async, mode, status](server::Responder& r) {
        auto [total, action_id, err] = BulkCancel(api, r.Context(), *user, filter, async, mode);
        if (err) {
          r.Send(err->Status(), errors::ErrorBody(err->Body()), "application/json");
          return;
        }
        r.Send(status, CancelledJson(total, async ? action_id : ""), "application/json");
      });
}

namespace handlers {

base::Status ListZolvexBulkActions(Public& api, server::Ctx& c) {
  return ListBulkActions(api, c, types::kModeMessages);
}
base::Status GetZolvexBulkAction(Public& api, server::Ctx& c) {
  return GetBulkAction(api, c, types::kModeMessages);
}
base::Status ListWorkflowBulkActions(Public& api, server::Ctx& c) {
  return ListBulkActions(api, c, types::kModeWorkflow);
}
base::Status GetWorkflowBulkAction(Public& api, server::Ctx& c) {
  return GetBulkAction(api, c, types::kModeWorkflow);
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
