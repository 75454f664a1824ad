// Ordered queues: create or change, pause, resume, read with lag, list, delete.
#include <algorithm>

#include "service/api/public/auth.h"
#include "service/api/public/records.h"
#include "service/api/public/shared_reads.h"
#include "service/namespace/keys.h"
#include "service/proto/queue.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/validation/key_part.h"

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

QueueInfo ToInfo(const proto::Queue& q, const std::string& name, int64_t lag) {
  return QueueInfo{q.createdat(), q.updatedat(), name, q.parallelism(), lag, q.paused()};
}

RedactValue QueueValue(const QueueInfo& q) {
  RedactValue r = RedactValue::Record();
  r.Add("createdAt", RedactValue::Int(q.CreatedAt));
  r.Add("updatedAt", RedactValue::Int(q.UpdatedAt));
  r.Add("name", RedactValue::Str(q.Name));
  r.Add("parallelism", RedactValue::Int(q.Parallelism));
  r.Add("lag", RedactValue::Int(q.Lag));
  r.Add("paused", RedactValue::Bool(q.Paused));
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

std::string QueueInfo::ToJson() const { return PlainJson(QueueValue(*this)); }

std::pair<std::vector<QueueInfo>, MaybeError> ListQueuesWithLag(const Context& ctx,
                                                                users::Store& store,
                                                                pool::Pool& pool,
                                                                const proto::User& user,
                                                                bool stored_names) {
  auto queues = store.ListQueues(ctx, user.id());
  if (!queues) return {{}, InternalServerError(queues.error().ToString())};
  auto db = pool.GetDatabase(user.databaseid());
  if (!db) return {{}, InternalServerError(db.error().ToString())};
  std::vector<QueueInfo> out;
  for (const auto& [name, q] : *queues) {
    auto lag = (*db)->GetQueueLag(ctx, ns::OrderedQueueKey(user.id(), q.name()));
    if (!lag) return {{}, InternalServerError(lag.error().ToString())};
    out.push_back(ToInfo(q, stored_names ? q.name() : name, lag->first + lag->second));
  }
  std::stable_sort(out.begin(), out.end(), [](const QueueInfo& a, const QueueInfo& b) {
    return a.CreatedAt < b.CreatedAt;
  });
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
  if (auto bad = validation::CheckKeyPart(kQueueNameParam, req.queueName)) {
    return WriteError(c, BadRequestError(bad->Text()));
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
  return SendRecord(c, 200, QueueValue(ToInfo(*queue, name, lag->first + lag->second)));
}

base::Status ListQueues(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto [list, err] = ListQueuesWithLag(c.Context(), api.UserStore(), *pool, *user, false);
  if (err) return WriteError(c, *err);
  std::vector<RedactValue> out;
  for (const auto& q : list) out.push_back(QueueValue(q));
  return SendRecord(c, 200, RedactValue::List(std::move(out)));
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
  if (auto bad = validation::CheckKeyPart(kQueueNameParam, name)) {
    return WriteError(c, BadRequestError(bad->Text()));
  }
  if (auto err = api.UserStore().DeleteQueue(c.Context(), user->id(), name)) {
    return WriteError(c, *err);
  }
  return c.SendString(200, "");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
