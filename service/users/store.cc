/*
 * Reads and writes users in Redis, with each user's own hashes under keys that extend the key of
 * the user's record. Single records go through the replicated cache, while lists, counters and
 * hashes are read from the server. A pipelined read only queues commands with callbacks; its
 * results exist once the pipeline has executed, so they live in objects shared with the callbacks.
 * Ids are checked where a record is written or deleted, because the id becomes part of a key.
 */
#include "service/users/store.h"

#include <charconv>
#include <ctime>

#include "service/namespace/keys.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::users {
namespace {

constexpr auto kUserCacheTtl = std::chrono::seconds(60);
constexpr auto kEventLimitTtl = std::chrono::hours(1);
constexpr int64_t kDeleteScanCount = 200;

base::Error WrapErr(const base::Error& e, std::string_view what) {
  return e.Wrap(std::string(what));
}

// A user record element of an MGET reply: nullptr for nil.
base::Result<UserPtr> ConvertUser(const redis::Reply& r) {
  if (r.IsNil()) return UserPtr();
  if (r.type != redis::Reply::Type::kString) {
    return base::Error("unable to convert user data to string, got " + cache::ReplyTypeName(r));
  }
  auto u = std::make_shared<proto::User>();
  if (auto st = proto::Unmarshal(r.str, u.get()); !st.ok()) {
    return WrapErr(st.error(), "unable to unmarshal user");
  }
  return UserPtr(std::move(u));
}

// Keys the map by the id inside the record, not by the Redis key, and skips nil elements, so a
// user deleted between listing the ids and reading the records drops out. One element that does
// not parse fails the whole list.
base::Result<std::map<std::string, proto::User>> ConvertUsers(const redis::Reply& r) {
  std::map<std::string, proto::User> out;
  for (const auto& e : r.elements) {
    ZV_ASSIGN_OR_RETURN(UserPtr u, ConvertUser(e));
    if (u != nullptr) out[u->id()] = *u;
  }
  return out;
}

// A nil reply means that nothing was counted and gives 0. The parse must consume the whole text:
// "12" gives 12, while "12x" stops at the x and is an error, as are empty text and a value beyond
// 64 bits.
base::Result<int64_t> ParseCount(const redis::Cmd& c) {
  auto t = c.Text();
  if (!t.ok()) {
    if (t.error().Is(redis::Nil())) return int64_t{0};
    return t.error();
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) {
    return base::Error("invalid count " + *t);
  }
  return v;
}

}  // namespace

const base::Error& ErrUserInactive() {
  static const base::Error e("user is not active");
  return e;
}

const base::Error& ErrInvalidUserId() {
  static const base::Error e("invalid user id");
  return e;
}

// Refuses only an empty id and one with ":". Other characters such as "*" pass, which is why
// DeleteUser has to escape the id before using it in a pattern.
base::Status CheckUserId(std::string_view user_id) {
  if (user_id.empty()) return base::Error("user id is empty", ErrInvalidUserId());
  if (user_id.find(':') != std::string_view::npos) {
    return base::Error("user id \"" + std::string(user_id) + "\" contains \":\"",
                       ErrInvalidUserId());
  }
  return base::Ok();
}

std::string UserRecordKey(std::string_view user_id) {
  return std::string(ns::UsersKey) + ":" + std::string(user_id);
}

std::string UtcDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the local tm, where gmtime would use storage shared between threads. The year counts
  // from 1900 and the month from 0, hence the offsets below.
  gmtime_r(&s, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}
std::string Today() { return UtcDate(std::chrono::system_clock::now()); }

base::Result<std::map<std::string, proto::User>> ListUsers(const Context& ctx,
                                                           redis::Client& client) {
  redis::Cmd ids = client.Do(ctx, {"SMEMBERS", std::string(ns::UsersKey)});
  auto list = ids.Texts();
  if (!list.ok()) return WrapErr(list.error(), "unable to load user ids");
  // Redis answers an MGET without keys with an error, so an empty set returns before one is sent.
  if (list->empty()) return std::map<std::string, proto::User>();
  std::vector<std::string> args{"MGET"};
  for (const auto& id : *list) args.push_back(UserRecordKey(id));
  redis::Cmd got = client.Do(ctx, std::move(args));
  if (got.Err().has_value()) return WrapErr(*got.Err(), "unable to get users");
  return ConvertUsers(got.Value());
}

base::Result<UserPtr> GetUser(const Context& ctx, redis::Client& client, std::string_view user_id) {
  // Unlike GET, MGET answers nil for a key that holds another type, so such a key reads as a
  // missing user and not as an error.
  redis::Cmd got = client.Do(ctx, {"MGET", UserRecordKey(user_id)});
  if (got.Err().has_value()) return WrapErr(*got.Err(), "unable to get users");
  if (got.Value().elements.empty()) {
    return base::Error("user " + std::string(user_id) + " not found");
  }
  return ConvertUser(got.Value().elements[0]);
}

base::Result<std::map<std::string, int64_t>> ListUsages(const Context& ctx, redis::Client& client,
                                                        const std::vector<std::string>& ids) {
  std::string today = Today();
  // The callbacks hold their own reference and fill the map only when the pipeline executes. An id
  // without a counter still gets an entry, with 0.
  auto out = std::make_shared<std::map<std::string, int64_t>>();
  redisutil::Pipeline p(client.Pipeline());
  for (const auto& id : ids) {
    redis::Cmd* c = p.Do({"HGET", ns::UsageKey(id), today});
    p.Add(c, [out, id](redis::Cmd& cmd) -> base::Status {
      auto n = ParseCount(cmd);
      if (!n.ok()) return WrapErr(n.error(), "unable to load user info");
      (*out)[id] = *n;
      return base::Ok();
    });
  }
  ZV_RETURN_IF_ERROR(p.Exec(ctx));
  return *out;
}

base::Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<redis::Client> client,
                                                std::shared_ptr<Notifier> notifier,
                                                std::string node_id, logging::Logger log) {
  // The cache gets a copy of `client` because the store takes over the original further down.
  auto c = cache::ReplicatedKeyValue<proto::User>::New(
      util::context::Background(), client, kUserCacheTtl, false, kUserCacheName, std::move(node_id),
      std::make_shared<cache::ProtoSerializer<proto::User>>());
  if (!c.ok()) return c.error();
  std::unique_ptr<Store> s(new Store());
  s->logger_ = std::move(log);
  s->redis_ = std::move(client);
  s->user_cache_ = std::move(*c);
  s->user_event_limits_ =
      std::make_unique<cache::InMemoryCache<std::string, std::shared_ptr<util::sync::Semaphore>>>(
          kEventLimitTtl);
  s->notifier_ = std::move(notifier);
  return s;
}

void Store::StartInvalidation(const Context& ctx) { user_cache_->StartInvalidation(ctx, logger_); }

// Uses the full record key, the same one PutUser and DeleteUser pass to the cache, so that their
// changes apply to the entry read here.
base::Result<UserPtr> Store::GetUserRecord(const Context& ctx, std::string_view user_id) {
  std::string key = UserRecordKey(user_id);
  logger_.Debug().Str("key", key).Msg("getting user");
  auto u = user_cache_->Get(ctx, key);
  if (!u.ok()) return WrapErr(u.error(), "unable to get user");
  return *u;
}

base::Result<UserPtr> Store::GetUser(const Context& ctx, std::string_view user_id) {
  ZV_ASSIGN_OR_RETURN(UserPtr u, GetUserRecord(ctx, user_id));
  // A missing user passes through as a null pointer without an error, so callers must test the
  // pointer as well as the result.
  if (u != nullptr && !u->active()) {
    return base::Error("user " + std::string(user_id), ErrUserInactive());
  }
  return u;
}

base::Status Store::PutUser(const Context& ctx, const proto::User& user) {
  const std::string& id = user.id();
  if (auto st = CheckUserId(id); !st.ok()) return WrapErr(st.error(), "unable to put user");
  base::Status st =
      user_cache_->SetWithHook(ctx, UserRecordKey(id), user, [&](redis::Pipeliner& p) {
        // Without the set member, GetUser would find the user but ListUserIds and ListUsers would
        // not. Adding an existing member changes nothing, so creating and updating a user can
        // share this path.
        p.Do({"SADD", std::string(ns::UsersKey), id});
      });
  if (!st.ok()) return WrapErr(st.error(), "unable to add user to users set");
  return base::Ok();
}

// Removes the record, then the set member, then the user's own keys, and notifies last. A failure
// returns at once, so the notification goes out only after every removal has succeeded, and an
// error can leave the later parts in place.
base::Status Store::DeleteUser(const Context& ctx, std::string_view user_id) {
  // An id such as "u:topics" would make user u's topics hash the record to delete.
  if (auto st = CheckUserId(user_id); !st.ok()) return WrapErr(st.error(), "unable to delete user");
  std::string key = UserRecordKey(user_id);
  if (auto st = user_cache_->Delete(ctx, key); !st.ok()) {
    return WrapErr(st.error(), "unable to delete user");
  }
  redis::Cmd rem = redis_->Do(ctx, {"SREM", std::string(ns::UsersKey), std::string(user_id)});
  if (rem.Err().has_value()) return WrapErr(*rem.Err(), "unable to delete user");
  // The id is outside data: escaped, a "*" or "[" in it matches only itself, and the ":" after
  // it keeps "u1" from reaching "u10"'s keys.
  std::string prefix = redisutil::EscapeScanPattern(key + ":");
  base::Status st = redisutil::ScanBatch(
      ctx, *redis_, prefix, "*", kDeleteScanCount,
      [&](const std::vector<std::string>& keys) -> base::Status {
        std::vector<std::string> args{"DEL"};
        args.insert(args.end(), keys.begin(), keys.end());
        redis::Cmd del = redis_->Do(ctx, std::move(args));
        // The number of keys DEL really removed. It can be lower than the batch size, since a scan
        // may return a key twice and a key may vanish in between.
        auto n = del.Int();
        if (!n.ok()) return n.error();
        logger_.Info()
            .Str("userId", user_id)
            .Int("deleted", *n)
            .Msgf("deleted {} keys from user store", keys.size());
        return base::Ok();
      },
      logger_);
  if (!st.ok()) return WrapErr(st.error(), "unable to delete user and its content");
  // A failed notification becomes the result of the call, although the user's data is already gone
  // by then.
  if (notifier_ != nullptr) return notifier_->Notify(ctx, kResyncQueues);
  return base::Ok();
}

base::Result<std::vector<std::string>> Store::ListUserIds(const Context& ctx) {
  auto ids = redis_->Do(ctx, {"SMEMBERS", std::string(ns::UsersKey)}).Texts();
  if (!ids.ok()) return WrapErr(ids.error(), "unable to load user ids");
  return *ids;
}

base::Result<std::map<std::string, proto::User>> Store::ListUsers(const Context& ctx) {
  // Qualified because the member's own name hides the free function.
  return users::ListUsers(ctx, *redis_);
}

// Queues seven reads and returns an object that still holds its defaults. The caller must execute
// `p` and check the status before reading it. The callbacks share ownership, so the object
// outlives this call.
std::shared_ptr<UserInfo> Store::GetUserInfoWithPipeline(const Context&, std::string_view user_id,
                                                         redisutil::Pipeline& p) {
  auto info = std::make_shared<UserInfo>();
  // Taken once, so all four counters read the same day even if midnight UTC passes meanwhile.
  std::string today = Today();
  std::string id(user_id);
  // This lambda runs only inside the method and can capture by reference; the callback inside it
  // runs later and so holds copies. The member pointer selects the field that receives the count.
  auto counter = [&](std::string key, int64_t UserInfo::*field) {
    redis::Cmd* c = p.Do({"HGET", std::move(key), today});
    p.Add(c, [info, field](redis::Cmd& cmd) -> base::Status {
      auto n = ParseCount(cmd);
      if (!n.ok()) return WrapErr(n.error(), "unable to load user info");
      (*info).*field = *n;
      return base::Ok();
    });
  };
  counter(ns::UsageKey(id), &UserInfo::Requests);
  counter(ns::BandwidthKey(id), &UserInfo::Bandwidth);
  counter(ns::WorkflowUsageKey(id), &UserInfo::WorkflowRequests);
  counter(ns::WorkflowRunUsageKey(id), &UserInfo::WorkflowRunRequests);
  redis::Cmd* topics = p.Do({"HGETALL", ns::TopicsKey(id)});
  p.Add(topics, [info](redis::Cmd& cmd) -> base::Status {
    auto all = cmd.Texts();
    if (!all.ok()) return WrapErr(all.error(), "unable to load user info");
    // HGETALL answers with a flat list of field, value, field, value, so four texts hold records
    // at 1 and 3. The field is ignored, as only the stored record is kept.
    for (size_t i = 0; i + 1 < all->size(); i += 2) {
      proto::Topic t;
      if (auto st = proto::Unmarshal((*all)[i + 1], &t); !st.ok()) {
        return WrapErr(st.error(), "unable to unmarshal topic");
      }
      info->Topics.push_back(std::move(t));
    }
    return base::Ok();
  });
  redis::Cmd* queues = p.Do({"HLEN", ns::QueuesKey(id)});
  p.Add(queues, [info](redis::Cmd& cmd) -> base::Status {
    auto n = cmd.Int();
    if (!n.ok()) return WrapErr(n.error(), "unable to load user info");
    info->QueueCount = *n;
    return base::Ok();
  });
  redis::Cmd* tel = p.Do({"HGETALL", ns::TelemetryKey(id)});
  p.Add(tel, [info](redis::Cmd& cmd) -> base::Status {
    auto all = cmd.Texts();
    if (!all.ok()) return WrapErr(all.error(), "unable to load telemetry");
    for (size_t i = 0; i + 1 < all->size(); i += 2) {
      const std::string& v = (*all)[i + 1];
      uint64_t n = 0;
      // Parsed as unsigned, so a minus sign is refused like trailing text, and one bad value fails
      // the whole read.
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || ptr != v.data() + v.size()) {
        return WrapErr(base::Error("invalid number " + v), "unable to parse telemetry value");
      }
      info->Telemetry[(*all)[i]] = n;
    }
    return base::Ok();
  });
  return info;
}

base::Result<UserInfo> Store::GetUserInfo(const Context& ctx, std::string_view user_id) {
  redisutil::Pipeline p(redis_->Pipeline());
  auto info = GetUserInfoWithPipeline(ctx, user_id, p);
  ZV_RETURN_IF_ERROR(p.Exec(ctx));
  return *info;
}

// A user counts as active here with at least one request today, whatever the `active` flag of the
// record says. With counts 0, 4 and 0 for three users, UserCount is 3, but only one info and one
// record are read. Idle users cost a single HGET each.
base::Result<ActiveUserInfos> Store::ListActiveUserInfosAndQuotas(const Context& ctx) {
  ActiveUserInfos out;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListUserIds(ctx));
  if (ids.empty()) return out;
  out.UserCount = static_cast<int64_t>(ids.size());
  ZV_ASSIGN_OR_RETURN(auto usages, ListUsages(ctx, *redis_, ids));
  redisutil::Pipeline p(redis_->Pipeline());
  std::vector<std::pair<std::string, std::shared_ptr<UserInfo>>> infos;
  std::vector<std::string> args{"MGET"};
  for (const auto& id : ids) {
    if (usages[id] <= 0) continue;
    infos.emplace_back(id, GetUserInfoWithPipeline(ctx, id, p));
    args.push_back(UserRecordKey(id));
  }
  ZV_RETURN_IF_ERROR(p.Exec(ctx));
  // With nobody active, `args` holds only the command name, which Redis would refuse.
  if (infos.empty()) return out;
  // Copied only now because Exec has filled the infos. A user whose record is missing still has an
  // entry here, but none in Users.
  for (auto& [id, info] : infos) out.Infos[id] = *info;
  redis::Cmd got = redis_->Do(ctx, std::move(args));
  if (got.Err().has_value()) return WrapErr(*got.Err(), "unable to get users");
  auto users = ConvertUsers(got.Value());
  if (!users.ok()) return WrapErr(users.error(), "unable to convert to users map");
  out.Users = std::move(*users);
  return out;
}

// Adds to the stored counters: 5 stored and 3 given make 8, so passing the same counts twice
// counts them twice. A failure is logged and not returned.
void Store::PersistTelemetry(const std::map<std::string, std::map<std::string, uint64_t>>& counts) {
  if (counts.empty()) return;
  redis::Pipeliner p = redis_->Pipeline();
  for (const auto& [user, counters] : counts) {
    std::string key = ns::TelemetryKey(user);
    // HINCRBY leaves an existing expiry in place, so PERSIST has to remove it. On a missing key
    // PERSIST does nothing, and HINCRBY then creates the key without an expiry.
    p.Do({"PERSIST", key});
    for (const auto& [name, n] : counters) {
      p.Do({"HINCRBY", key, name, std::to_string(static_cast<int64_t>(n))});
    }
  }
  base::Status st = p.Exec(util::context::Background());
  if (!st.ok()) logging::LogError(st.error(), "could not persist telemetry", logger_);
}

std::shared_ptr<util::sync::Semaphore> Store::SemaphoreForEvents(const std::string& user_id) {
  if (auto [s, ok] = user_event_limits_->TouchAndGet(user_id); ok) return s;
  // Two threads may both miss above and each make a semaphore; using the one GetOrSet returns, and
  // not the one just made, lets them share permits. The permits are held in memory, so they limit
  // a user per process and not across nodes.
  auto [s, loaded] =
      user_event_limits_->GetOrSet(user_id, std::make_shared<util::sync::Semaphore>(kEventPermits));
  (void)loaded;
  return s;
}

RedisStats Store::GetRedisStats() const {
  redis::PoolStats s = redis_->Stats();
  RedisStats out;
  out.Hits = static_cast<uint32_t>(s.Hits);
  out.Misses = static_cast<uint32_t>(s.Misses);
  out.Timeouts = static_cast<uint32_t>(s.Timeouts);
  out.TotalConns = s.TotalConns;
  out.IdleConns = s.IdleConns;
  out.StaleConns = s.StaleConns;
  // The configured size, while the connection counts above come from the pool's statistics.
  out.PoolSize = redis_->Opts().PoolSize;
  return out;
}

}  // namespace zolvex::users
