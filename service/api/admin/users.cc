// Users, signing keys and admin tokens: create or update a user through the coordinator, list
// and inspect users (with their topics, queues, flow controls and global parallelism), replace
// a user's signing keys, remove a user with its content, and mint short-lived admin tokens.
#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>

#include "service/api/admin/internal.h"
#include "service/api/admin/user_update.h"
#include "service/api/public/auth.h"
#include "service/api/public/shared_reads.h"
#include "service/coordinator/coordinator.h"
#include "service/database/flow_control.h"
#include "service/namespace/keys.h"
#include "service/proto/task.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/base64/base64.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::api::admin {

namespace {

using util::context::Context;

constexpr int32_t kNotGiven = 2147483647;
constexpr int64_t kLongestRemoveTimeoutSeconds = int64_t{10} * 366 * 24 * 3600;  // ten years
constexpr char kBothKeys[] = "Both CurrentSigningKey and NextSigningKey must be set";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The body of POST "/v2/users".
struct UpsertUserRequest : server::Validator {
  std::string UserId;
  server::RawJson Active;
  std::string PasswordHash, ReadOnlyPasswordHash;
  int32_t MaxTopics = 0, MaxEndpointsPerTopic = 0, MaxMessageSize = 0, MaxRetries = 0,
          MaxSchedules = 0;
  int32_t MaxMessagesPerDay = kNotGiven;
  int64_t MaxDlqSize = 0, MaxDlqRetentionTimeMillis = 0;
  int32_t HttpTimeout = 0, MaxDelay = 0;
  std::string DatabaseId;
  int32_t MaxRequestsPerSecond = kNotGiven;
  int64_t MaxEventsSize = 0;
  std::string CurrentSigningKey, NextSigningKey;
  int32_t MaxQueues = 0, MaxParallelism = 0, MaxWaitListSize = 0, MaxWorkflowSteps = 0;
  int64_t MaxWorkflowContextSize = 0;
  int32_t MaxGlobalParallelism = 0;
  int64_t MaxBandwidthPerSecond = 0;
  bool active = false;

  void BindJson(server::JsonBinder& b) override {
    b.Field("userId", &UserId);
    b.Field("active", &Active);
    b.Field("passwordHash", &PasswordHash);
    b.Field("readOnlyPasswordHash", &ReadOnlyPasswordHash);
    b.Field("maxTopics", &MaxTopics);
    b.Field("maxEndpointsPerTopic", &MaxEndpointsPerTopic);
    b.Field("maxMessageSize", &MaxMessageSize);
    b.Field("maxRetries", &MaxRetries);
    b.Field("maxSchedules", &MaxSchedules);
    b.Field("maxMessagesPerDay", &MaxMessagesPerDay);
    b.Field("maxDlqSize", &MaxDlqSize);
    b.Field("maxDlqRetentionTimeMillis", &MaxDlqRetentionTimeMillis);
    b.Field("httpTimeout", &HttpTimeout);
    b.Field("maxDelay", &MaxDelay);
    b.Field("databaseId", &DatabaseId);
    b.Field("maxRequestsPerSecond", &MaxRequestsPerSecond);
    b.Field("maxEventsSize", &MaxEventsSize);
    b.Field("currentSigningKey", &CurrentSigningKey);
    b.Field("nextSigningKey", &NextSigningKey);
    b.Field("maxQueues", &MaxQueues);
    b.Field("maxParallelism", &MaxParallelism);
    b.Field("maxWaitListSize", &MaxWaitListSize);
    b.Field("maxWorkflowSteps", &MaxWorkflowSteps);
    b.Field("maxWorkflowContextSize", &MaxWorkflowContextSize);
    b.Field("maxGlobalParallelism", &MaxGlobalParallelism);
    b.Field("maxBandwidthPerSecond", &MaxBandwidthPerSecond);
  }

  base::Status Validate() const override {
    server::FieldRules r("UpsertUserRequest");
    r.Required("UserId", UserId);
    bool active_ok = Active.present && (Active.text == "true" || Active.text == "false");
    if (!active_ok) r.Fail("Active", "required");
    r.Required("PasswordHash", PasswordHash);
    r.Required("ReadOnlyPasswordHash", ReadOnlyPasswordHash);
    auto nonzero = [&](const char* field, int64_t v) {
      if (v == 0) r.Fail(field, "required");
    };
    nonzero("MaxTopics", MaxTopics);
    nonzero("MaxEndpointsPerTopic", MaxEndpointsPerTopic);
    nonzero("MaxMessageSize", MaxMessageSize);
    nonzero("MaxRetries", MaxRetries);
    nonzero("MaxSchedules", MaxSchedules);
    nonzero("MaxDlqSize", MaxDlqSize);
    nonzero("MaxDlqRetentionTimeMillis", MaxDlqRetentionTimeMillis);
    nonzero("HttpTimeout", HttpTimeout);
    nonzero("MaxDelay", MaxDelay);
    nonzero("MaxEventsSize", MaxEventsSize);
    if (MaxGlobalParallelism < 0) r.Fail("MaxGlobalParallelism", "gte");
    return r.Result();
  }
};

struct SigningKeysRequest : server::Validator {
  std::string CurrentSigningKey, NextSigningKey;
  void BindJson(server::JsonBinder& b) override {
    b.Field("currentSigningKey", &CurrentSigningKey);
    b.Field("nextSigningKey", &NextSigningKey);
  }
  base::Status Validate() const override {
    return server::FieldRules("SigningKeysRequest")
        .Required("CurrentSigningKey", CurrentSigningKey)
        .Required("NextSigningKey", NextSigningKey)
        .Result();
  }
};

base::Status RequireUserId(const std::string& record, const std::string& id) {
  return server::FieldRules(record).Required("UserId", id).Result();
}

}  // namespace

// ---- cleaning ----

// The record as listings show it: no password hashes, no key texts (the key record keeps its
// times), and the display defaults of the quota fields that are 0.
proto::User CleanForListing(const proto::User& stored) {
  proto::User u = stored;
  u.clear_passwordhash();
  u.clear_readonlypasswordhash();
  if (u.has_signingkeys()) {
    u.mutable_signingkeys()->clear_current();
    u.mutable_signingkeys()->clear_next();
  }
  proto::Quota* q = u.mutable_quota();
  if (q->maxqueues() == 0) q->set_maxqueues(10);
  if (q->maxparallelism() == 0) q->set_maxparallelism(1);
  if (q->maxwaitlistsize() == 0) q->set_maxwaitlistsize(1000000);
  if (q->maxworkflowsteps() == 0) q->set_maxworkflowsteps(1000);
  if (q->maxworkflowcontextsize() == 0) q->set_maxworkflowcontextsize(104857600);
  return u;
}

// The record as the upsert answers and logs it: no password hashes and no signing keys.
proto::User CleanForUpsert(const proto::User& stored) {
  proto::User u = stored;
  u.clear_passwordhash();
  u.clear_readonlypasswordhash();
  u.clear_signingkeys();
  return u;
}

std::string UserJson(const proto::User& u) {
  auto j = proto::MarshalJson(u);
  return j.ok() ? *j : "{}";
}

// ---- flow controls ----

struct FlowControlsResult {
  std::vector<std::string> rows;  // JSON objects, sorted by key
  std::optional<errors::ZolvexError> err;
};

FlowControlsResult ListFlowControls(const Context& ctx, pool::Pool& pool,
                                    const std::string& user_id, const logging::Logger& log) {
  struct Row {
    std::string key;
    std::string json;
  };
  std::vector<Row> rows;
  for (const auto& [db_id, db] : pool.ListDatabases()) {
    redis::Client& client = db->RedisClient();
    redis::Cmd all = client.Do(ctx, {"HGETALL", ns::FlowControlRegistryKey(user_id)});
    std::map<std::string, std::string> registry;
    if (all.Err().has_value() && !all.Err()->Is(redis::Nil())) {
      return {{}, errors::InternalServerError(ErrorText(*all.Err()))};
    }
    const auto& el = all.Value().elements;
    for (size_t i = 0; i + 1 < el.size(); i += 2) registry[el[i].str] = el[i + 1].str;
    registry["$"] = "true";
    database::FlowControlDatabase fdb{client, static_cast<int64_t>(db->Partitions().size())};
    for (const auto& [key, value] : registry) {
      int64_t last_used = 0;
      if (value != "true") {
        auto r = std::from_chars(value.data(), value.data() + value.size(), last_used);
        if (r.ec != std::errc() || r.ptr != value.data() + value.size()) last_used = -1;
      }
      auto [fc, st] = database::GetFlowControl(ctx, fdb, user_id, key);
      if (!st.ok()) return {{}, errors::InternalServerError(ErrorText(st.error()))};
      const auto& parts = db->Partitions();
      if (parts.empty()) return {{}, errors::InternalServerError("database has no partitions")};
      const auto& part = parts[util::KeyHash(key) % parts.size()];
      proto::Task t;
      t.set_userid(user_id);
      t.set_flowcontrolkey(key);
      auto member = proto::Marshal(t);
      if (!member.ok()) return {{}, errors::InternalServerError(ErrorText(member.error()))};
      auto score = [&](const std::string& set) -> int64_t {
        redis::Cmd z = client.Do(ctx, {"ZSCORE", set, *member});
        if (z.Err().has_value()) return z.Err()->Is(redis::Nil()) ? -1 : 0;
        const std::string& s = z.Value().str;
        int64_t v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
      };
      int64_t partition_score = score(part->WakerSetKey());
      int64_t global_score = key == "$" ? score(std::string(ns::kGlobalWakerKey)) : -1;
      if (key == "$") last_used = 0;
      std::string json = fc.ToJson();
      json.pop_back();  // the closing brace: the admin's own keys follow
      boost::json::object extra{{"partitionWakerSetTaskScore", partition_score},
                                {"globalWakerSetTaskScore", global_score},
                                {"databaseId", db_id},
                                {"lastUsed", last_used}};
      std::string tail = boost::json::serialize(extra);
      json += (json.size() > 1 ? "," : "") + tail.substr(1);
      rows.push_back({key, std::move(json)});
    }
  }
  (void)log;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.key < b.key; });
  FlowControlsResult out;
  for (auto& r : rows) out.rows.push_back(std::move(r.json));
  return out;
}

// ---- handlers ----

namespace {

std::string JoinArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

base::Status upsertUser(Admin& a, server::Ctx& c) {
  const logging::Logger& log = a.Logger();
  log.Debug().Msg("upsertUser");
  base::Status answered = base::Ok();
  UpsertUserRequest req;
  if (auto st = server::ParseBodyAsJson(c, req); !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  if (!UsableUserId(c, req.UserId, &answered)) return answered;
  auto hash = util::base64::Decode(req.PasswordHash);
  if (!hash.ok())
    return BadRequest(c, "passwordHash is not base64 encoded: " + ErrorText(hash.error()));
  auto ro_hash = util::base64::Decode(req.ReadOnlyPasswordHash);
  if (!ro_hash.ok()) {
    return BadRequest(c,
                      "readOnlyPasswordHash is not base64 encoded: " + ErrorText(ro_hash.error()));
  }
  proto::User u;
  u.set_id(req.UserId);
  u.set_active(req.Active.text == "true");
  u.set_passwordhash(*hash);
  u.set_readonlypasswordhash(*ro_hash);
  u.set_databaseid(req.DatabaseId);
  proto::Quota* q = u.mutable_quota();
  q->set_maxtopics(req.MaxTopics);
  q->set_maxendpointspertopic(req.MaxEndpointsPerTopic);
  q->set_maxmessagesize(req.MaxMessageSize);
  q->set_maxretries(req.MaxRetries);
  q->set_maxschedules(req.MaxSchedules);
  q->set_maxmessagesperday(req.MaxMessagesPerDay);
  q->set_maxdlqsize(req.MaxDlqSize);
  q->set_maxdlqretentiontimemillis(req.MaxDlqRetentionTimeMillis);
  q->set_httptimeout(req.HttpTimeout);
  q->set_maxdelay(req.MaxDelay);
  q->set_maxrequestspersecond(req.MaxRequestsPerSecond);
  q->set_maxeventssize(req.MaxEventsSize);
  q->set_maxqueues(req.MaxQueues);
  q->set_maxparallelism(req.MaxParallelism);
  q->set_maxwaitlistsize(req.MaxWaitListSize);
  q->set_maxworkflowsteps(req.MaxWorkflowSteps);
  q->set_maxworkflowcontextsize(req.MaxWorkflowContextSize);
  q->set_maxglobalparallelism(req.MaxGlobalParallelism);
  q->set_maxbandwidthpersecond(req.MaxBandwidthPerSecond);
  // The record is logged without its password hashes.
  log.Info().Str("user", UserJson(CleanForUpsert(u))).Msg("upserting user");

  std::optional<proto::SigningKeys> keys;
  bool has_current = !req.CurrentSigningKey.empty(), has_next = !req.NextSigningKey.empty();
  if (has_current != has_next) return BadRequest(c, kBothKeys);
  if (has_current) {
    proto::SigningKeys k;
    int64_t now = NowMs();
    k.set_created_at(now);
    k.set_updated_at(now);
    k.set_current(req.CurrentSigningKey);
    k.set_next(req.NextSigningKey);
    keys = k;
  }
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto stored = co->UpsertUser(c.Context(), u, keys);
  if (!stored.ok()) return InternalError(c, ErrorText(stored.error()));
  return c.SendJson(201, UserJson(CleanForUpsert(*stored)));
}

base::Status listUsers(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto users = co->UserStore().ListUsers(c.Context());
  if (!users.ok()) return InternalError(c, ErrorText(users.error()));
  std::vector<std::string> items;
  for (const auto& [id, u] : *users) items.push_back(UserJson(CleanForListing(u)));
  return prettyJson(c, "{\"users\":" + JoinArray(items) + "}");
}

base::Status getUser(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  auto param = PathParam(c, "userId", &answered);
  if (!param) return answered;
  std::string user_id = std::move(*param);
  if (auto st = RequireUserId("getUserRequest", user_id); !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  if (!UsableUserId(c, user_id, &answered)) return answered;
  bool details = c.Query("details").value_or("") == "true";
  if (auto d = c.Query("details");
      d && (*d == "1" || *d == "t" || *d == "T" || *d == "TRUE" || *d == "True")) {
    details = true;
  }
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  users::Store& store = co->UserStore();
  auto user = store.GetUserRecord(c.Context(), user_id);
  if (!user.ok()) return InternalError(c, ErrorText(user.error()));
  if (*user == nullptr)
    return WriteError(c, errors::UserNotFoundError(user_id, a.GetConfig().Region));
  std::string topics = "null", queues = "null", flows = "null", global = "null";
  if (details) {
    auto t = store.ListTopics(c.Context(), user_id);
    if (!t.ok()) return InternalError(c, ErrorText(t.error()));
    std::vector<std::string> items;
    for (const auto& topic : *t) {
      auto j = proto::MarshalJson(topic);
      items.push_back(j.ok() ? *j : "{}");
    }
    topics = JoinArray(items);
    pool::Pool& pl = *co->GetConfig().Pool;
    auto [qs, qerr] = publicapi::ListQueuesWithLag(c.Context(), store, pl, **user, true);
    if (qerr.has_value()) return WriteError(c, *qerr);
    items.clear();
    for (const auto& q : qs) items.push_back(q.ToJson());
    queues = JoinArray(items);
    auto fcs = ListFlowControls(c.Context(), pl, user_id, a.Logger());
    if (fcs.err.has_value()) return WriteError(c, *fcs.err);
    flows = JoinArray(fcs.rows);
    auto [gp, gerr] = publicapi::ListGlobalParallelismDetailed(c.Context(), pl, user_id);
    if (gerr.has_value()) return InternalError(c, gerr->Text());
    global = "{";
    bool first = true;
    for (const auto& [db, g] : gp) {
      if (!first) global += ",";
      first = false;
      global += JsonQuote(db) + ":" + g.ToJson();
    }
    global += "}";
  }
  std::string body = "{\"user\":" + UserJson(CleanForListing(**user)) + ",\"topics\":" + topics +
                     ",\"queues\":" + queues + ",\"flowControls\":" + flows +
                     ",\"globalParallelism\":" + global + "}";
  return prettyJson(c, body);
}

base::Status generateAdminToken(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  auto param = PathParam(c, "userId", &answered);
  if (!param) return answered;
  std::string user_id = std::move(*param);
  if (user_id.empty()) return BadRequest(c, "userId is empty");
  if (!UsableUserId(c, user_id, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto user = co->UserStore().GetUserRecord(c.Context(), user_id);
  if (!user.ok()) return InternalError(c, ErrorText(user.error()));
  if (*user == nullptr)
    return WriteError(c, errors::UserNotFoundError(user_id, a.GetConfig().Region));
  const auto& tokens = a.GetConfig().RedactedTokenService;
  if (tokens == nullptr) return InternalError(c, "admin tokens are not configured");
  auto [password, expiration] = tokens->Generate(user_id);
  publicapi::UserToken t{user_id, password, "admin", expiration};
  auto token = t.Encode();
  if (!token.ok()) return InternalError(c, ErrorText(token.error()));
  if (c.Query("redirect").value_or("false") == "true") {
    // The token and the region are query values: encoded, so that they arrive as they are.
    std::string url = a.GetConfig().ConsoleUrl + "?zolvex_token=" + QueryEscape(*token) +
                      "&zolvex_region=" + QueryEscape(a.GetConfig().Region);
    c.SetHeader("Location", url);
    return c.SendString(302, "");
  }
  return c.SendString(200, *token);
}

base::Status signingKeysUpdate(Admin& a, server::Ctx& c) {
  SigningKeysRequest req;
  if (auto st = server::ParseBodyAsJson(c, req); !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  base::Status answered = base::Ok();
  auto param = PathParam(c, "userId", &answered);
  if (!param) return answered;
  std::string user_id = std::move(*param);
  if (!UsableUserId(c, user_id, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  // Only the two key texts change; a change of any other field made meanwhile is kept.
  auto found = UpdateUserRecord(c.Context(), co->UserStore(), user_id, [&](proto::User& u) {
    u.mutable_signingkeys()->set_current(req.CurrentSigningKey);
    u.mutable_signingkeys()->set_next(req.NextSigningKey);
    return base::Result<bool>(true);
  });
  if (!found.ok()) return InternalError(c, ErrorText(found.error()));
  if (!*found) return WriteError(c, errors::UserNotFoundError(user_id, a.GetConfig().Region));
  return c.SendString(200, "OK");
}

base::Status removeUser(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  auto param = PathParam(c, "userId", &answered);
  if (!param) return answered;
  std::string user_id = std::move(*param);
  if (auto st = RequireUserId("RemoveUserRequest", user_id); !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  // Checked before anything is touched: the clean-up of an unknown user below runs over the
  // id's key prefix in every database, and "u:schedules" is a prefix of user u's own keys.
  if (!UsableUserId(c, user_id, &answered)) return answered;
  int64_t timeout = 100;
  if (auto t = c.Query("timeout"); t.has_value()) {
    int64_t v = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), v);
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) timeout = v;
  }
  // A deadline past the clock's range would wrap around into the past and fail the removal at
  // once; one this far ahead is as good as none. Below 0 the deadline has passed, as at 0.
  timeout = std::clamp<int64_t>(timeout, 0, kLongestRemoveTimeoutSeconds);
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto [ctx, cancel] = util::context::WithTimeout(c.Context(), std::chrono::seconds(timeout));
  struct Guard {
    util::context::CancelFunc& f;
    ~Guard() { f(); }
  } guard{cancel};
  const logging::Logger& log = a.Logger();
  if (ctx.Done()) return InternalError(c, ErrorText(*ctx.Err()));
  users::Store& store = co->UserStore();
  pool::Pool& pl = *co->GetConfig().Pool;
  auto user = store.GetUserRecord(ctx, user_id);
  if (!user.ok()) return InternalError(c, ErrorText(user.error()));
  if (*user != nullptr) {
    const std::string& db_id = (*user)->databaseid();
    log.Info().Str("userId", user_id).Msg("removing user from assigned database " + db_id);
    auto db = pl.GetDatabase(db_id);
    if (!db.ok()) return InternalError(c, ErrorText(db.error()));
    if (auto st = (*db)->RemoveUserContent(ctx, user_id); !st.ok()) {
      return InternalError(c, ErrorText(st.error()));
    }
  } else {
    for (const auto& [db_id, db] : pl.ListDatabases()) {
      log.Info().Str("userId", user_id).Msg("removing user from database " + db_id);
      if (auto st = db->RemoveUserContent(ctx, user_id); !st.ok()) {
        return InternalError(c, ErrorText(st.error()));
      }
    }
  }
  log.Info().Str("userId", user_id).Msg("removing user from user store");
  if (auto st = store.DeleteUser(ctx, user_id); !st.ok()) {
    return InternalError(c, ErrorText(st.error()));
  }
  return c.SendString(200, "");
}

}  // namespace

EndpointSection UserEndpoints(Routes& r) {
  Admin* a = &r.admin();
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("POST", "/v2/users", Access::kChange, bind(upsertUser));
  RegisterQuotaRoutes(r);
  r.Add("GET", "/v2/users", Access::kRead, bind(listUsers));
  r.Add("GET", "/v2/users/:userId", Access::kRead, bind(getUser));
  r.Add("GET", "/v2/users/:userId/redactedToken", Access::kRead, bind(generateAdminToken));
  r.Add("POST", "/v2/users/:userId/keys", Access::kChange, bind(signingKeysUpdate));
  r.Add("DELETE", "/v2/users/:userId", Access::kChange, bind(removeUser));
  return {"User",
          {
              {"List Users", "/v2/users/", "Lists all zolvex users"},
              {"Get a User", "/v2/users/:userId?details=false",
               "Returns single user provided by user id"},
              {"Add a User", "/v2/users/:userId", "Add users with Http POST"},
              {"Delete a User ", "/v2/users/:userId?timeout=100",
               "Deletes the user given with userId with Http DEL"},
              {"Generate Admin Token", "/v2/users/:userId/redactedToken",
               "Generates a redacted admin token with 10 minute TTL"},
              {"Redirect To User Console", "/v2/users/:userId/redactedToken?redirect=true",
               "View user console"},
              {"Update Signing Keys of a User", "/v2/users/:userId/keys",
               "Updates the singing keys of given user with Http POST"},
              {"Update All Quotas", "/v2/quotas/updateAll", "Update All Quotas"},
              {"List Quotas Fields", "/v2/quotas", "List All Quota Fields"},
              {"Get Quotas Values", "/v2/quotas/:field", "Get Value Distribution of a Quota Field"},
          }};
}

}  // namespace zolvex::api::admin
