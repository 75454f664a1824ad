// URL groups of the user store. Every change reads the group and writes it back inside one WATCH
// transaction on the user's topics hash: when another client changed any group of the user
// between the read and the write, the change starts over from a fresh read, so no endpoint
// added or removed by a concurrent call is lost, and two creations cannot both take the last
// group the quota allows.
#include <chrono>
#include <utility>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/topic.pb.h"
#include "service/users/store.h"
#include "service/util/httpconv/header.h"

namespace zolvex::users {
namespace {

constexpr char kTopicResource[] = "topic";
constexpr char kQuotaMaxTopics[] = "maxTopics";
constexpr char kQuotaMaxEndpoints[] = "maxEndpointsPerTopic";
constexpr char kUsedBySchedule[] = "can not delete a topic when it is used by a schedule";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The group in an HGET reply; nullopt for a missing field.
base::Result<std::optional<proto::Topic>> ReadTopic(redis::Cmd& cmd) {
  auto bytes = cmd.Text();
  if (!bytes.ok()) {
    if (bytes.error().Is(redis::Nil())) return std::optional<proto::Topic>();
    return bytes.error().Wrap("unable to load topic");
  }
  proto::Topic t;
  if (auto st = proto::Unmarshal(*bytes, &t); !st.ok()) {
    return st.error().Wrap("unable to unmarshal topic");
  }
  return std::optional<proto::Topic>(std::move(t));
}

// What one transaction decided: a refusal for the caller, or the write to make.
struct TopicChange {
  std::optional<errors::ZolvexError> refusal;
  std::string encoded;  // HSET this value (when not empty)
  bool remove = false;  // or HDEL the field
};

// Endpoints unique by URL; a later endpoint replaces an earlier one of the same URL (so a known
// URL given again under a new name renames it), keeping the place of the first.
std::vector<proto::Endpoint> UniqueByUrl(const std::vector<proto::Endpoint>& in) {
  std::vector<proto::Endpoint> out;
  std::map<std::string, size_t> at;
  for (const auto& e : in) {
    auto [it, fresh] = at.emplace(e.url(), out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

errors::ZolvexError Internal(const base::Error& e) {
  return errors::InternalServerError(e.ToString());
}

// Runs one group change as a WATCH transaction on the topics hash; `decide` gets the stored
// group (nullopt when missing) and the transaction to read more with.
std::optional<errors::ZolvexError> ChangeTopic(
    const Context& ctx, redis::Client& client, const std::string& key, const std::string& field,
    const std::function<base::Result<TopicChange>(std::optional<proto::Topic>, redis::Tx&)>&
        decide) {
  auto [change, st] = redisutil::Transaction<TopicChange>(
      ctx, client,
      [&](const Context& c, redis::Tx& tx) -> base::Result<TopicChange> {
        redis::Cmd got = tx.Do(c, {"HGET", key, field});
        ZV_ASSIGN_OR_RETURN(std::optional<proto::Topic> stored, ReadTopic(got));
        return decide(std::move(stored), tx);
      },
      [&](const Context&, redis::Pipeliner& p, TopicChange& ch) -> base::Status {
        if (ch.refusal.has_value()) return base::Ok();
        if (ch.remove) {
          p.Do({"HDEL", key, field});
        } else if (!ch.encoded.empty()) {
          p.Do({"HSET", key, field, ch.encoded});
        }
        return base::Ok();
      },
      {key});
  if (!st.ok()) {
    if (change.remove)
      return errors::InternalServerError("unable to delete topic: " + st.error().ToString());
    return Internal(st.error());
  }
  return change.refusal;
}

base::Result<std::string> EncodeTopic(const proto::Topic& t) {
  auto bytes = proto::Marshal(t);
  if (!bytes.ok()) return bytes.error().Wrap("unable to marshal topic");
  return *bytes;
}

}  // namespace

base::Status Store::PutTopic(const Context& ctx, std::string_view user_id,
                             const proto::Topic& topic) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, EncodeTopic(topic));
  redis::Cmd c = redis_->Do(ctx, {"HSET", ns::TopicsKey(user_id), topic.name(), bytes});
  if (c.Err().has_value()) return c.Err()->Wrap("unable to set topic");
  return base::Ok();
}

base::Result<std::optional<proto::Topic>> Store::GetTopic(const Context& ctx,
                                                          std::string_view user_id,
                                                          std::string_view name) {
  redis::Cmd c = redis_->Do(ctx, {"HGET", ns::TopicsKey(user_id), std::string(name)});
  return ReadTopic(c);
}

base::Result<int64_t> Store::LenTopics(const Context& ctx, std::string_view user_id) {
  auto n = redis_->Do(ctx, {"HLEN", ns::TopicsKey(user_id)}).Int();
  if (!n.ok()) return n.error().Wrap("unable to get number of topics");
  return *n;
}

base::Result<std::vector<proto::Topic>> Store::ListTopics(const Context& ctx,
                                                          std::string_view user_id) {
  auto all = redis_->Do(ctx, {"HGETALL", ns::TopicsKey(user_id)}).Texts();
  if (!all.ok()) return all.error().Wrap("unable to load topics");
  std::vector<proto::Topic> out;
  out.reserve(all->size() / 2);
  for (size_t i = 0; i + 1 < all->size(); i += 2) {
    proto::Topic t;
    if (auto st = proto::Unmarshal((*all)[i + 1], &t); !st.ok()) {
      return st.error().Wrap("unable to unmarshal topic");
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<errors::ZolvexError> Store::DeleteTopic(const Context& ctx, std::string_view user_id,
                                                      std::string_view name) {
  redis::Cmd c = redis_->Do(ctx, {"HDEL", ns::TopicsKey(user_id), std::string(name)});
  if (c.Err().has_value()) {
    return errors::InternalServerError("unable to delete topic: " + c.Err()->ToString());
  }
  return std::nullopt;
}

std::optional<errors::ZolvexError> Store::AddEndpoints(
    const Context& ctx, std::string_view user_id, int32_t max_topics,
    int32_t max_endpoints_per_topic, std::string_view name,
    const std::vector<proto::Endpoint>& endpoints,
    const std::map<std::string, std::vector<std::string>>* headers) {
  const std::string key = ns::TopicsKey(user_id);
  const std::string field(name);
  return ChangeTopic(
      ctx, *redis_, key, field,
      [&](std::optional<proto::Topic> stored, redis::Tx& tx) -> base::Result<TopicChange> {
        TopicChange ch;
        proto::Topic topic;
        std::vector<proto::Endpoint> candidates;
        if (stored.has_value()) {
          ZV_ASSIGN_OR_RETURN(topic, proto::Copy(&*stored));
          candidates.assign(topic.endpoints().begin(), topic.endpoints().end());
        } else {
          if (endpoints.empty()) {
            ch.refusal = errors::NotFoundError(kTopicResource, field);
            return ch;
          }
          auto n = tx.Do(ctx, {"HLEN", key}).Int();
          if (!n.ok()) return n.error().Wrap("unable to get number of topics");
          if (*n >= max_topics) {
            ch.refusal = errors::QuotaExceededError(kQuotaMaxTopics, max_topics);
            return ch;
          }
          topic.set_createdat(NowMs());
          topic.set_name(field);
        }
        candidates.insert(candidates.end(), endpoints.begin(), endpoints.end());
        std::vector<proto::Endpoint> unique = UniqueByUrl(candidates);
        topic.clear_endpoints();
        for (auto& e : unique) *topic.add_endpoints() = std::move(e);
        if (headers != nullptr) {
          *topic.mutable_headers() = util::httpconv::HttpHeaderToProto(*headers);
        }
        if (topic.endpoints_size() > max_endpoints_per_topic) {
          ch.refusal = errors::QuotaExceededError(kQuotaMaxEndpoints, max_endpoints_per_topic);
          return ch;
        }
        topic.set_updatedat(NowMs());
        ZV_ASSIGN_OR_RETURN(ch.encoded, EncodeTopic(topic));
        return ch;
      });
}

std::optional<errors::ZolvexError> Store::RemoveEndpoints(
    const Context& ctx, std::string_view user_id, std::string_view name, bool may_delete,
    const std::vector<proto::Endpoint>& endpoints) {
  const std::string key = ns::TopicsKey(user_id);
  const std::string field(name);
  return ChangeTopic(
      ctx, *redis_, key, field,
      [&](std::optional<proto::Topic> stored, redis::Tx&) -> base::Result<TopicChange> {
        TopicChange ch;
        if (!stored.has_value()) {
          ch.refusal = errors::NotFoundError(kTopicResource, field);
          return ch;
        }
        ZV_ASSIGN_OR_RETURN(proto::Topic topic, proto::Copy(&*stored));
        std::vector<proto::Endpoint> left(topic.endpoints().begin(), topic.endpoints().end());
        for (const auto& gone : endpoints) {
          std::erase_if(left, [&](const proto::Endpoint& e) {
            return e.url() == gone.url() || (!gone.name().empty() && e.name() == gone.name());
          });
        }
        if (left.empty()) {
          if (!may_delete) {
            ch.refusal = errors::BadRequestError(kUsedBySchedule);
          } else {
            ch.remove = true;
          }
          return ch;
        }
        topic.clear_endpoints();
        for (auto& e : left) *topic.add_endpoints() = std::move(e);
        topic.set_updatedat(NowMs());
        ZV_ASSIGN_OR_RETURN(ch.encoded, EncodeTopic(topic));
        return ch;
      });
}

}  // namespace zolvex::users
