// Ordered queues of the user store: one hash per user, field = the queue name, value = the
// Queue record, whose stored name carries the creation time. Creating or changing a queue is a
// WATCH transaction on the hash, so two creations racing for the last free slot cannot both
// succeed and a change that loses a race starts over.
#include <chrono>
#include <utility>

#include "service/namespace/keys.h"
#include "service/proto/queue.pb.h"
#include "service/users/store.h"
#include "service/validation/url_validator.h"

namespace zolvex::users {
namespace {

constexpr char kQueueNameField[] = "queueName";
constexpr char kQuotaMaxQueues[] = "maxQueues";
// The queue limit of a quota whose maxQueues is not set.
constexpr int32_t kDefaultMaxQueues = 10;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::optional<proto::Queue>> ReadQueue(redis::Cmd& cmd) {
  auto bytes = cmd.Text();
  if (!bytes.ok()) {
    if (bytes.error().Is(redis::Nil())) return std::optional<proto::Queue>();
    return bytes.error().Wrap("unable to load queue");
  }
  proto::Queue q;
  if (auto st = proto::Unmarshal(*bytes, &q); !st.ok()) {
    return st.error().Wrap("unable to unmarshal queue");
  }
  return std::optional<proto::Queue>(std::move(q));
}

// Whether the stored queue already has the options asked for (an option not given is equal).
bool SameOptions(const proto::Queue& q, std::optional<int32_t> parallelism,
                 std::optional<bool> paused) {
  return (!parallelism.has_value() || q.parallelism() == *parallelism) &&
         (!paused.has_value() || q.paused() == *paused);
}

// What the queue transaction decided.
struct QueueChange {
  bool aborted = false;     // nothing to change: `name` is the stored name
  bool over_quota = false;  // a new queue beyond the limit
  std::string name;         // the stored name
  std::string encoded;      // the record to write
};

}  // namespace

std::string QueueNameWithCreatedAt(std::string_view queue_name, int64_t created_at_ms) {
  return std::string(queue_name) + "-" + std::to_string(created_at_ms);
}

std::pair<std::string, std::optional<errors::ZolvexError>> Store::PutQueue(
    const Context& ctx, std::string_view user_id, std::string_view queue_name, int32_t max_queues,
    std::optional<int32_t> parallelism, std::optional<bool> paused) {
  const std::string key = ns::QueuesKey(user_id);
  const std::string field(queue_name);
  redis::Cmd first = redis_->Do(ctx, {"HGET", key, field});
  auto existing = ReadQueue(first);
  if (!existing.ok()) return {"", errors::InternalServerError(existing.error().ToString())};
  if (!existing->has_value()) {
    if (auto st = validation::ValidateResourceName(kQueueNameField, field); !st.ok()) {
      return {"", errors::BadRequestError(st.error().ToString())};
    }
  } else if (SameOptions(**existing, parallelism, paused)) {
    return {(*existing)->name(), std::nullopt};
  }

  const int32_t limit = max_queues == 0 ? kDefaultMaxQueues : max_queues;
  auto [change, st] = redisutil::Transaction<QueueChange>(
      ctx, *redis_,
      [&](const Context& c, redis::Tx& tx) -> base::Result<QueueChange> {
        QueueChange ch;
        redis::Cmd got = tx.Do(c, {"HGET", key, field});
        ZV_ASSIGN_OR_RETURN(std::optional<proto::Queue> stored, ReadQueue(got));
        if (stored.has_value() && SameOptions(*stored, parallelism, paused)) {
          ch.aborted = true;
          ch.name = stored->name();
          return ch;
        }
        auto n = tx.Do(c, {"HLEN", key}).Int();
        if (!n.ok()) return n.error().Wrap("unable to get number of queues");
        if (!stored.has_value() && *n >= limit) {
          ch.over_quota = true;
          return ch;
        }
        int64_t now = NowMs();
        proto::Queue q;
        if (stored.has_value()) {
          q = *stored;
        } else {
          q.set_createdat(now);
          q.set_name(QueueNameWithCreatedAt(field, now));
          q.set_parallelism(1);
          q.set_paused(false);
        }
        q.set_updatedat(now);
        if (parallelism.has_value()) q.set_parallelism(*parallelism);
        if (paused.has_value()) q.set_paused(*paused);
        auto bytes = proto::Marshal(q);
        if (!bytes.ok()) return bytes.error().Wrap("unable to marshal queue");
        ch.name = q.name();
        ch.encoded = std::move(*bytes);
        return ch;
      },
      [&](const Context&, redis::Pipeliner& p, QueueChange& ch) -> base::Status {
        if (!ch.aborted && !ch.over_quota) p.Do({"HSET", key, field, ch.encoded});
        return base::Ok();
      },
      {key});
  if (!st.ok()) {
    // With a record prepared, the failure was the write's.
    base::Error e = change.encoded.empty() ? st.error() : st.error().Wrap("unable to set queue");
    return {"", errors::InternalServerError(e.ToString())};
  }
  if (change.aborted) return {change.name, std::nullopt};
  if (change.over_quota) return {"", errors::QuotaExceededError(kQuotaMaxQueues, limit)};
  if (notifier_ != nullptr) (void)notifier_->Notify(ctx, kResyncQueues);
  return {change.name, std::nullopt};
}

Store::QueueResult Store::GetQueue(const Context& ctx, std::string_view user_id,
                                   std::string_view queue_name) {
  redis::Cmd c = redis_->Do(ctx, {"HGET", ns::QueuesKey(user_id), std::string(queue_name)});
  auto q = ReadQueue(c);
  if (!q.ok()) return {std::nullopt, errors::InternalServerError(q.error().ToString())};
  return {std::move(*q), std::nullopt};
}

base::Result<std::map<std::string, proto::Queue>> Store::ListQueues(const Context& ctx,
                                                                    std::string_view user_id) {
  auto all = redis_->Do(ctx, {"HGETALL", ns::QueuesKey(user_id)}).Texts();
  if (!all.ok()) return all.error().Wrap("unable to load queues");
  std::map<std::string, proto::Queue> out;
  for (size_t i = 0; i + 1 < all->size(); i += 2) {
    proto::Queue q;
    if (auto st = proto::Unmarshal((*all)[i + 1], &q); !st.ok()) {
      return st.error().Wrap("unable to unmarshal queue");
    }
    out.emplace((*all)[i], std::move(q));
  }
  return out;
}

base::Result<int64_t> Store::LenQueue(const Context& ctx, std::string_view user_id) {
  auto n = redis_->Do(ctx, {"HLEN", ns::QueuesKey(user_id)}).Int();
  if (!n.ok()) return n.error().Wrap("unable to get number of queues");
  return *n;
}

std::optional<errors::ZolvexError> Store::DeleteQueue(const Context& ctx, std::string_view user_id,
                                                      std::string_view queue_name) {
  const std::string key = ns::QueuesKey(user_id);
  const std::string deleted = ns::DeletedQueuesKey(user_id);
  const std::string field(queue_name);
  // The record goes and its stored name is noted in one transaction: a queue deleted before any
  // node synced it has no supervisor to stop, and only the note tells the coordinator that its
  // stream may still hold messages to cancel.
  // found: a record to remove; stored: its stored name, empty when the record cannot be read.
  struct Found {
    bool found = false;
    std::string stored;
  };
  auto [got, st] = redisutil::Transaction<Found>(
      ctx, *redis_,
      [&](const Context& c, redis::Tx& tx) -> base::Result<Found> {
        auto bytes = tx.Do(c, {"HGET", key, field}).Text();
        Found f;
        if (!bytes.ok()) {
          if (bytes.error().Is(redis::Nil())) return f;
          return bytes.error().Wrap("unable to load queue");
        }
        f.found = true;
        // An undecodable record is still removed; it names no stream to cancel.
        proto::Queue q;
        if (proto::Unmarshal(*bytes, &q).ok()) f.stored = q.name();
        return f;
      },
      [&](const Context&, redis::Pipeliner& p, Found& f) -> base::Status {
        if (!f.found) return base::Ok();
        p.Do({"HDEL", key, field});
        if (!f.stored.empty()) p.Do({"HSET", deleted, f.stored, field});
        return base::Ok();
      },
      {key});
  if (!st.ok()) {
    return errors::InternalServerError("unable to delete queue: " + st.error().ToString());
  }
  if (notifier_ != nullptr) (void)notifier_->Notify(ctx, kResyncQueues);
  return std::nullopt;
}

base::Result<std::map<std::string, std::string>> Store::ListDeletedQueues(
    const Context& ctx, std::string_view user_id) {
  auto all = redis_->Do(ctx, {"HGETALL", ns::DeletedQueuesKey(user_id)}).Texts();
  if (!all.ok()) return all.error().Wrap("unable to load deleted queues");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < all->size(); i += 2) out.emplace((*all)[i], (*all)[i + 1]);
  return out;
}

base::Status Store::ForgetDeletedQueue(const Context& ctx, std::string_view user_id,
                                       std::string_view stored_name) {
  return redis_->Do(ctx, {"HDEL", ns::DeletedQueuesKey(user_id), std::string(stored_name)})
      .Status();
}

}  // namespace zolvex::users
