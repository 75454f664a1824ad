// Consumer is one of the delivery loops of an ordered queue: it takes the stream entries its
// supervisor puts on their shared channel, hands each to the task handler, and acknowledges
// the entry only once the handler is done with the message, retries included (a queue
// message's retries wait inside the handler call). A consumer delivers one entry at a time, so
// a queue of parallelism 1 is delivered strictly in stream order.
//
// Consume runs on a thread of its own; Live and Delivering may be read from any thread (the
// supervisor reads them without a lock). A consumer whose loop has ended stays closed: it is
// never restarted, its supervisor is replaced instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/util/async/channel.h"
#include "service/util/context/context.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

using util::context::CancelFunc;
using util::context::Context;

// The channel between a supervisor and its consumers.
using QueueChannel = util::async::Channel<database::StreamEntry>;

inline constexpr char kLogStartingConsumer[] = "starting consumer {}";
inline constexpr char kLogStoppingConsumer[] = "stopping consumer {}";
inline constexpr char kLogMessageFieldNil[] = "task `message` field is nil";
inline constexpr char kErrReadTask[] = "error while reading a task from ordered queue";
inline constexpr char kLogDroppedUndecodable[] =
    "dropping a queue entry whose task does not decode, so that it does not block the queue";
inline constexpr char kLogAckFailed[] = "failed to ack task";
inline constexpr char kLogAcked[] = "deleted task from partition";
inline constexpr char kLogAckMissing[] = "could not find the stream message to ack";
inline constexpr char kLogConsumerStreamDeleted[] = "Stream is deleted. Closing consumer {}";
inline constexpr char kLogClosingConsumer[] = "Closing consumer {}";

// What a consumer asks of the task handler: one delivery of a task, with its retries, giving
// the reason text (non-empty: the message is finished), and the removal of a finished message.
// Left empty, they are handleTask and removeMessage over the consumer's process context.
struct QueueTaskCalls {
  using HandleFn =
      std::function<std::string(const Context&, const proto::Task&, const logging::Logger&)>;
  using RemoveFn =
      std::function<void(const Context&, const std::string& user_id, const std::string& message_id,
                         const std::string& reason, const logging::Logger&)>;
  HandleFn HandleTask;
  RemoveFn RemoveMessage;
};

class Consumer {
 public:
  // `process_context` holds the consumer's own Deliverer and the queue's database; `ch` is the
  // supervisor's channel. The task handler sends the requests under `requests` (see
  // handleTask): a consumer whose context ends lets the request in flight finish while that
  // one lives.
  Consumer(ProcessContext process_context, logging::Logger logger, CancelFunc cancel_fn,
           std::string stream, std::shared_ptr<QueueChannel> ch, QueueTaskCalls calls = {},
           Context requests = {});
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Delivers entries until the context ends or a delivery step fails.
  void Consume(const Context& ctx);
  bool Live() const { return !closed_.load(); }
  bool Delivering() const { return delivering_.load(); }

 private:
  base::Status deliverMessage(const Context& ctx, const database::StreamEntry& entry);
  void ackQueueTask(const Context& ctx, const std::string& id, const logging::Logger& logger);
  void logOnExit(const base::Error& err);

  ProcessContext processContext_;
  logging::Logger logger_;
  CancelFunc cancelFn_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> delivering_{false};
  std::string stream_;
  std::shared_ptr<QueueChannel> ch_;
  QueueTaskCalls calls_;
  Context requests_;
};

}  // namespace zolvex::worker
