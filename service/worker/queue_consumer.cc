#include "service/worker/queue_consumer.h"

#include <fmt/format.h>

#include <utility>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/nogrouperr/no_group.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {

namespace {

// Clears a flag on every way out of a scope.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~FlagGuard() { flag_.store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

const std::string* FindField(const database::StreamEntry& entry, std::string_view name) {
  for (const auto& [field, value] : entry.Values) {
    if (field == name) return &value;
  }
  return nullptr;
}

}  // namespace

Consumer::Consumer(ProcessContext process_context, logging::Logger logger, CancelFunc cancel_fn,
                   std::string stream, std::shared_ptr<QueueChannel> ch, QueueTaskCalls calls,
                   Context requests)
    : processContext_(std::move(process_context)),
      logger_(std::move(logger)),
      cancelFn_(std::move(cancel_fn)),
      stream_(std::move(stream)),
      ch_(std::move(ch)),
      calls_(std::move(calls)),
      requests_(std::move(requests)) {
  if (!calls_.HandleTask) {
    calls_.HandleTask = [this](const Context& ctx, const proto::Task& task,
                               const logging::Logger& logger) {
      return handleTask(ctx, requests_, task, processContext_, logger);
    };
  }
  if (!calls_.RemoveMessage) {
    calls_.RemoveMessage = [this](const Context& ctx, const std::string& user_id,
                                  const std::string& message_id, const std::string& reason,
                                  const logging::Logger& logger) {
      removeMessage(ctx, user_id, message_id, reason, processContext_, logger);
    };
  }
}

void Consumer::Consume(const Context& ctx) {
  logger_.Info().Msgf(kLogStartingConsumer, fmt::ptr(this));
  struct OnExit {
    Consumer* c;
    ~OnExit() {
      c->closed_.store(true);
      c->logger_.Info().Msgf(kLogStoppingConsumer, fmt::ptr(c));
    }
  } on_exit{this};

  while (true) {
    std::optional<database::StreamEntry> entry = ch_->Receive(ctx);
    if (!entry) {
      // The channel is never closed, so only the context's end gets here.
      logOnExit(ctx.Err().value_or(util::context::Canceled()));
      return;
    }
    if (auto err = ctx.Err()) {
      // Taken as the context ended: left pending, it is re-fed first by the next start.
      logOnExit(*err);
      return;
    }
    base::Status st = deliverMessage(ctx, *entry);
    if (!st.ok()) {
      logOnExit(st.error());
      return;
    }
  }
}

base::Status Consumer::deliverMessage(const Context& ctx, const database::StreamEntry& entry) {
  FlagGuard delivering(delivering_);

  const std::string* bytes = FindField(entry, database::kQueueMessageField);
  if (bytes == nullptr) {
    logger_.Error().Str("eventId", entry.ID).Msg(kLogMessageFieldNil);
    ackQueueTask(ctx, entry.ID, logger_);
    return base::Ok();
  }

  proto::Task task;
  base::Status decoded = proto::Unmarshal(*bytes, &task);
  if (!decoded.ok()) {
    // Left pending, such an entry would be handed out first on every start and stop the queue
    // for good: no retry can make it decode. It is logged with its id (its bytes stay in the
    // stream until the next trim) and acknowledged, and the queue goes on.
    base::Error err(kErrReadTask, decoded.error());
    logger_.Error()
        .Str("eventId", entry.ID)
        .Str("stream", stream_)
        .Int("size", static_cast<int64_t>(bytes->size()))
        .Err(err)
        .Msg(kLogDroppedUndecodable);
    ackQueueTask(ctx, entry.ID, logger_);
    return base::Ok();
  }

  logging::Logger task_logger = logger_.With(
      {logging::Str("messageId", task.messageid()), logging::Str("eventId", entry.ID)});
  std::string reason = calls_.HandleTask(ctx, task, task_logger);
  if (reason.empty() && ctx.Done()) {
    // The handler gave up on the message because the consumer is stopping, not because it
    // is done with it: the entry stays pending for the next start.
    return *ctx.Err();
  }
  // The outcome is settled: a stop that comes now must not cancel its recording, or the entry
  // would be delivered again by the next start.
  const Context settle = SettleContext(task.userid());
  ackQueueTask(settle, entry.ID, task_logger);
  if (!reason.empty()) {
    calls_.RemoveMessage(settle, task.userid(), task.messageid(), reason, task_logger);
  }
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

void Consumer::ackQueueTask(const Context& ctx, const std::string& id,
                            const logging::Logger& logger) {
  base::Result<bool> acked = processContext_.Database->Ack(ctx, stream_, id);
  if (!acked.ok()) {
    logging::LogError(acked.error(), kLogAckFailed, logger);
    return;
  }
  if (*acked) {
    logger.Debug().Msg(kLogAcked);
  } else {
    logger.Warn().Msg(kLogAckMissing);
  }
}

void Consumer::logOnExit(const base::Error& err) {
  if (util::nogrouperr::OkToIgnore(err)) {
    logger_.Warn().Err(err).Msgf(kLogConsumerStreamDeleted, fmt::ptr(this));
    return;
  }
  logging::LogError(err, fmt::format(kLogClosingConsumer, fmt::ptr(this)), logger_);
}

}  // namespace zolvex::worker
