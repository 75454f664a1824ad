#include "service/backgroundworker/queue_cancel.h"

#include <fmt/format.h>

#include "service/backgroundworker/background_worker.h"
#include "service/events/event_logger.h"
#include "service/memlimit/memlimit.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/nogrouperr/no_group.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::backgroundworker {

namespace {

constexpr char kUserReadFailed[] =
    "an error occurred while getting user, closing background worker";
constexpr char kUserMissingQueue[] = "user not found, skipping cancel queue";
constexpr char kUserDbMissing[] = "user database not found, closing background worker";
constexpr char kLagFailed[] = "Could not get queue lag";
constexpr char kUnexpectedPending[] = "consuming unexpected pending messages";
constexpr char kUnknownOutcome[] = "consume pending again: outcome of the read is unknown";
constexpr char kStreamDeleted[] = "Stream is deleted. Ignoring background worker task.";
constexpr char kReadFailed[] = "encountered an error while reading queue";
constexpr char kDone[] =
    "cancelled messages when deleting stream = totalCancelled {}, pendingCancelled {}";
constexpr char kGroupFailed[] = "could not create the cancelled queue's consumer group";
constexpr char kPelFailed[] = "Could not get PEL";
constexpr char kPelCount[] = "cancelling with {} entries in the PEL";
constexpr char kNoMessageField[] = "task `message` field is nil";
constexpr char kUndecodable[] = "error while reading a task from ordered queue";
constexpr char kMovedAside[] =
    "the undecodable entry is kept in {} and acknowledged, so the queue's cancellation goes on";
constexpr char kMoveAsideFailed[] = "could not keep the undecodable entry aside";
constexpr char kMessageNotFound[] =
    "message not found, acknowledge as if it is delivered and continue to unblock the queue";
constexpr char kMessageReadFailed[] = "Unexpected error while getting the message";
constexpr char kMessageRemoveFailed[] = "could not remove the cancelled message";
constexpr char kStreamDeleteFailed[] = "could not delete the cancelled queue's stream";
constexpr char kPendingNoProgress[] =
    "no pending entry of the queue could be acknowledged, the cancellation is tried again later";

// XACK and its log lines; true when the entry is no longer pending (also when it was not).
bool AckAndLog(const Context& ctx, database::Database& db, const std::string& key,
               const std::string& id, const logging::Logger& log) {
  auto r = db.Ack(ctx, key, id);
  if (!r.ok()) {
    log.Error().Err(r.error()).Str("eventId", id).Msg(kLogAckFailed);
    return false;
  }
  if (!*r) log.Warn().Str("eventId", id).Msg(kLogAckNothing);
  return true;
}

// The state of one queue's cancellation.
struct QueueCancel {
  const Context& ctx;
  database::Database& db;
  const std::string& user_id;
  std::string key;
  std::chrono::nanoseconds message_wait;
  const logging::Logger& log;
  int64_t total = 0;
  int64_t pending = 0;

  // Whether the entry left the pending list.
  bool cancelEntry(const stream::Entry& e) {
    types::StreamFields fields;
    for (const auto& [f, v] : e.Values) fields[f] = v;
    auto it = fields.find("message");
    if (it == fields.end()) {
      log.Error().Str("eventId", e.ID).Msg(kNoMessageField);
      return ack(e.ID, fields, log);
    }
    proto::Task task;
    if (base::Status st = proto::Unmarshal(it->second, &task); !st.ok()) {
      log.Error().Err(st.error()).Str("eventId", e.ID).Msg(kUndecodable);
      // Left pending it would come back in every pass and the queue would never be cancelled.
      const std::string aside = UndecodableQueueEntriesKey(user_id);
      auto add = db.RedisClient().Do(
          ctx, {"XADD", aside, "*", "queue", key, "id", e.ID, "message", it->second});
      if (add.Err()) {
        log.Error().Err(*add.Err()).Str("eventId", e.ID).Msg(kMoveAsideFailed);
        return false;
      }
      log.Warn().Str("eventId", e.ID).Msg(fmt::format(kMovedAside, aside));
      return ack(e.ID, fields, log);
    }
    logging::Logger l =
        log.With({logging::Str("messageId", task.messageid()), logging::Str("eventId", e.ID)});
    database::MessageToDeliver m = db.GetMessageToDeliver(ctx, task, db, message_wait, l);
    if (!m.Err.ok()) {
      logging::LogError(
          m.Err.error(),
          m.Err.error().Is(database::ErrMessageNotFound()) ? kMessageNotFound : kMessageReadFailed,
          l);
      return ack(e.ID, fields, l);
    }
    if (!m.Message) return false;  // the context ended while the read waited
    if (!m.Cancelled) db.EventLogger().LogCancelled(ctx, user_id, *m.Message, "", l);
    bool acked = ack(e.ID, fields, l);
    if (!m.Cancelled) {
      // The entry is acknowledged either way; a message record left behind is only logged.
      if (auto r = db.RemoveMessage(ctx, user_id, m.Message->messageid()); !r.ok()) {
        logging::LogError(r.error(), kMessageRemoveFailed, l);
      }
    }
    return acked;
  }

  bool ack(const std::string& id, const types::StreamFields&, const logging::Logger& l) {
    return AckAndLog(ctx, db, key, id, l);
  }

  // The entries handed out earlier; returns how many left the pending list.
  int64_t takeOverPending() {
    // Its own context: a cancelled task must still be able to look at what it holds.
    auto entries = db.PendingEntries(util::context::Background(), key);
    if (!entries.ok() && !util::nogrouperr::OkToIgnore(entries.error())) {
      logging::LogError(entries.error(), kPelFailed, log);
    }
    size_t n = entries.ok() ? entries->size() : 0;
    log.Info().Msg(fmt::format(kPelCount, n));
    int64_t progressed = 0;
    if (entries.ok()) {
      for (const stream::Entry& e : *entries) {
        if (cancelEntry(e)) ++progressed;
      }
    }
    total += static_cast<int64_t>(n);
    pending += static_cast<int64_t>(n);
    return progressed;
  }
};

}  // namespace

std::string UndecodableQueueEntriesKey(std::string_view user_id) {
  return "zolvex:users:" + std::string(user_id) + ":undecodableQueueEntries";
}

void ackTask(const util::context::Context& ctx, database::Database& db, const std::string& key,
             const std::string& id, const types::StreamFields& fields, const logging::Logger& log) {
  (void)fields;
  AckAndLog(ctx, db, key, id, log);
}

bool BackgroundWorker::handleQueueCancel(const Context& ctx,
                                         const types::BackgroundWorkerTask& task) {
  logging::Logger log = logger_.With(
      {logging::Str("userId", task.UserId), logging::Str("queueName", task.QueueName)});
  auto user = userStore_.GetUserRecord(ctx, task.UserId);
  if (!user.ok()) {
    log.Error().Err(user.error()).Msg(kUserReadFailed);
    return false;
  }
  if (*user == nullptr) {
    log.Warn().Msg(kUserMissingQueue);
    return true;
  }
  auto db = pool_.GetDatabase((*user)->databaseid());
  if (!db.ok()) {
    log.Error().Err(db.error()).Msg(kUserDbMissing);
    return false;
  }
  log = log.With({logging::Str("task", "cancelQueue")});
  QueueCancel q{ctx,
                **db,
                task.UserId,
                ns::OrderedQueueKey(task.UserId, task.QueueName),
                options_.message_wait,
                log};

  memlimit::WaitForMemoryBelowFetchLimit(ctx);
  // A queue whose consumers never started (created paused, or deleted before its start delay
  // ended) has a stream without a group: every read would answer NOGROUP as if the stream were
  // gone, and its messages would stay behind, neither delivered nor cancelled.
  if (auto made = q.db.CreateQueueGroupOnStream(ctx, q.key); !made.ok()) {
    logging::LogError(made.error(), kGroupFailed, log);
    return false;
  }
  q.takeOverPending();
  while (true) {
    if (ctx.Done()) return false;
    memlimit::WaitForMemoryBelowFetchLimit(ctx);
    auto lag = q.db.GetQueueLag(ctx, q.key);
    if (!lag.ok()) {
      logging::LogError(lag.error(), kLagFailed, log);
      return false;
    }
    auto [group_lag, pending] = *lag;
    if (group_lag == 0 && pending == 0) break;
    if (pending >= 1) {
      log.Warn().Msg(kUnexpectedPending);
      if (q.takeOverPending() == 0) {
        // Nothing could be acknowledged (the server refuses, or the context ended): another
        // pass now would only repeat the same work.
        log.Error().Msg(kPendingNoProgress);
        return false;
      }
      continue;
    }
    auto entries = q.db.ReadNew(redisutil::WithNoRetryWhenOutcomeUnknown(ctx), q.key, 100);
    if (!entries.ok()) {
      std::optional<base::Error> err = entries.error();
      if (redisutil::IsUnknownOutcomeError(err)) {
        log.Warn().Err(*err).Msg(kUnknownOutcome);
        q.takeOverPending();
        continue;
      }
      if (util::nogrouperr::OkToIgnore(*err)) {
        log.Warn().Msg(kStreamDeleted);
        return true;
      }
      logging::LogError(*err, kReadFailed, log);
      return false;
    }
    if (entries->empty()) break;
    for (const stream::Entry& e : *entries) q.cancelEntry(e);
    q.total += static_cast<int64_t>(entries->size());
  }
  // Every entry is cancelled by now; a stream that stays behind is only logged.
  if (auto st = q.db.DeleteStream(ctx, q.key); !st.ok()) {
    logging::LogError(st.error(), kStreamDeleteFailed, log);
  }
  log.Info().Msg(fmt::format(kDone, q.total, q.pending));
  return true;
}

}  // namespace zolvex::backgroundworker
