// Ordered queues: create or change, pause, resume, read with lag, list, delete.
#include <algorithm>

#include "service/api/public/auth.h"
#include "service/api/public/records.h"
#include "service/namespace/keys.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;
using errors::QuotaExceededError;

constexpr char kQueue[] = "queue";
constexpr char kQueueNameParam[] = "queueName";
constexpr char kPositiveParallelism[] = "Parallelism must be a positive integer.";
constexpr char kQueueNameMissing[] = "queue name must be specified";
constexpr char kQueuesPrefix[] = "/v2/queues/";

struct Int32Holder : server::Validator {
  int32_t v = 0;
  void BindJson(server::JsonBinder& b) override { b.Field("v", &v); }
  base::Status Validate() const override { return base::Ok(); }
};

struct BoolHolder : server::Validator {
  bool v = false;
  void BindJson(server::JsonBinder& b) override { b.Field("v", &v); }
  base::Status Validate() const override { return base::Ok(); }
};

// POST "/v2/queues/": an absent parallelism or pause state keeps the stored one.
struct PutQueueRequest : server::Validator {
  std::string queueName;
  server::RawJson parallelism_raw, paused_raw;
  std::optional<int32_t> parallelism;
  std::optional<bool> paused;
  void BindJson(server::JsonBinder& b) override {
    b.Field("queueName", &queueName);
    b.Field("parallelism", &parallelism_raw);
    b.Field("paused", &paused_raw);
  }
  base::Status Validate() const override {
    auto* self = const_cast<PutQueueRequest*>(this);
    if (parallelism_raw.present) {
      Int32Holder h;
      ZV_RETURN_IF_ERROR(server::ParseJson("{\"v\":" + parallelism_raw.text + "}", h));
      self->parallelism = h.v;
    }
    if (paused_raw.present) {
      BoolHolder h;
      ZV_RETURN_IF_ERROR(server::ParseJson("{\"v\":" + paused_raw.text + "}", h));
      self->paused = h.v;
    }
    return server::FieldRules("PutQueueRequest").Required("QueueName", queueName).Result();
  }
};

RedactValue QueueValue(const proto::Queue& q, const std::string& name, int64_t lag) {
  RedactValue r = RedactValue::Record();
  r.Add("createdAt", RedactValue::Int(q.createdat()));
  r.Add("updatedAt", RedactValue::Int(q.updatedat()));
  r.Add("name", RedactValue::Str(name));
  r.Add("parallelism", RedactValue::Int(q.parallelism()));
  r.Add("lag", RedactValue::Int(lag));
  r.Add("paused", RedactValue::Bool(q.paused()));
  return r;
}

std::pair<std::string, MaybeError> QueueNameParam(server::Ctx& c, const char* record) {
  std::string name = c.Param(kQueueNameParam);
  if (auto st = server::FieldRules(record).Required("QueueName", name).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {name, std::nullopt};
}

base::Status SetQueuePaused(Public& api, server::Ctx& c, bool paused) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = QueueNameParam(c, "PauseQueueRequest");
  if (nerr) return WriteError(c, *nerr);
  auto [stored, err] = api.UserStore().PutQueue(c.Context(), user->id(), name,
                                                user->quota().maxqueues(), std::nullopt, paused);
  if (err) return WriteError(c, *err);
  return c.SendString(200, "");
}

}  // namespace

// The user's queues with their lag (lag plus pending entries of the queue's stream), oldest
// first; `stored_names` shows the names with their creation-time suffix (the admin view).
std::pair<std::vector<RedactValue>, MaybeError> ListQueuesWithLag(Public& api, const Context& ctx,
                                                                  const proto::User& user,
                                                                  bool stored_names) {
  auto queues = api.UserStore().ListQueues(ctx, user.id());
  if (!queues) return {{}, InternalServerError(queues.error().ToString())};
  auto [db, dberr] = UserDatabase(api, user);
  if (dberr) return {{}, dberr};
  std::vector<std::pair<int64_t, RedactValue>> rows;
  for (const auto& [name, q] : *queues) {
    auto lag = db->GetQueueLag(ctx, ns::OrderedQueueKey(user.id(), q.name()));
    if (!lag) return {{}, InternalServerError(lag.error().ToString())};
    rows.emplace_back(q.createdat(),
                      QueueValue(q, stored_names ? q.name() : name, lag->first + lag->second));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RedactValue> out;
  for (auto& [at, v] : rows) out.push_back(std::move(v));
  return {std::move(out), std::nullopt};
}

namespace handlers {

base::Status PutQueue(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  PutQueueRequest req;
  if (auto st = server::ParseBodyAsJson(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  int32_t limit = user->quota().maxparallelism();
  if (limit == 0) limit = 1;
  if (req.parallelism) {
    if (*req.parallelism > limit) {
      return WriteError(c, QuotaExceededError("maxParallelism", limit));
    }
    if (*req.parallelism <= 0) return WriteError(c, BadRequestError(kPositiveParallelism));
  }
  auto [stored, err] =
      api.UserStore().PutQueue(c.Context(), user->id(), req.queueName, user->quota().maxqueues(),
                               req.parallelism, req.paused);
  if (err) return WriteError(c, *err);
  return c.SendString(200, "");
}

base::Status PauseQueue(Public& api, server::Ctx& c) { return SetQueuePaused(api, c, true); }
base::Status ResumeQueue(Public& api, server::Ctx& c) { return SetQueuePaused(api, c, false); }

base::Status GetQueue(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = QueueNameParam(c, "GetQueueRequest");
  if (nerr) return WriteError(c, *nerr);
  auto [queue, err] = api.UserStore().GetQueue(c.Context(), user->id(), name);
  if (err) return WriteError(c, *err);
  if (!queue) return WriteError(c, NotFoundError(kQueue, name));
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto lag = db->GetQueueLag(c.Context(), ns::OrderedQueueKey(user->id(), queue->name()));
  if (!lag) return WriteError(c, InternalServerError(lag.error().ToString()));
  return SendRecord(c, 200, QueueValue(*queue, name, lag->first + lag->second));
}

base::Status ListQueues(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [list, err] = ListQueuesWithLag(api, c.Context(), *user, false);
  if (err) return WriteError(c, *err);
  return SendRecord(c, 200, RedactValue::List(std::move(list)));
}

base::Status DeleteQueue(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  std::string name = c.Param("*");
  if (name.empty()) {
    // Routes match without regard to case: cut the prefix as sent.
    std::string path(c.Path());
    if (path.size() > sizeof(kQueuesPrefix) - 1) name = path.substr(sizeof(kQueuesPrefix) - 1);
  }
  if (name.empty()) return WriteError(c, BadRequestError(kQueueNameMissing));
  if (auto err = api.UserStore().DeleteQueue(c.Context(), user->id(), name)) {
    return WriteError(c, *err);
  }
  return c.SendString(200, "");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
