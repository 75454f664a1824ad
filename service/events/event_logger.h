// EventLogger records the life of messages and workflow runs as events in the per-user streams
// of one message database: message events go to "zolvex:<user>:events", workflow events to
// "zolvex:<user>:workflow-events", each entry holding the record's binary form in its single
// field "event". The log server reads these streams, so the entry format is an external
// interface. In the same round trip the day's outcomes are counted in the user's usage hash.
//
// Callers always log through the EventLogger of the user's own database (the one the user
// record names), wherever the message itself is stored, so all events of a user land in one
// place.
//
// Logging never fails towards the caller: a write that fails is logged ("failed to log event")
// and the event is lost; there is exactly one attempt.
//
// An EventLogger holds nothing but its client: any number of threads may log through one at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::events {

using redisutil::Client;
using redisutil::Context;

inline constexpr char kEventField[] = "event";
inline constexpr char kLogEventFailed[] = "failed to log event";
inline constexpr char kLogWorkflowEventFailed[] = "failed to log workflow event";

// The UTC calendar date of `t` as year-month-day ("2026-12-14").
std::string UTCDate(std::chrono::system_clock::time_point t);
// The usage-hash field that counts `state` on the UTC day of `t` ("2026-12-14:DELIVERED").
std::string UsageMetricsField(std::chrono::system_clock::time_point t, proto::EventState state);

// Whether an event of this state adds to the day's counters (message events, and the wider set
// of workflow events).
bool IsCountedMessageState(proto::EventState state);
bool IsCountedWorkflowState(proto::EventState state);

// The message event of a message without workflow run: the record the log server keeps.
proto::Event CreateEvent(const std::string& user_id, const proto::Message& message,
                         proto::EventState state, int64_t next_delivery_time,
                         const std::string& error, const std::string& caller_ip,
                         const std::string& dlq_id);

class EventLogger {
 public:
  explicit EventLogger(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  Client& RedisClient() const { return *client_; }

  // ---- message events (a workflow message event for a message with a workflow run) ----
  // step_info may be null; only a workflow message event carries it.
  void LogRequested(const Context& ctx, const std::string& user_id, const proto::Message& message,
                    const proto::StepInfo* step_info, const logging::Logger& logger);
  void LogCreated(const Context& ctx, const std::string& user_id, const proto::Message& message,
                  const logging::Logger& logger);
  void LogActive(const Context& ctx, const std::string& user_id, const proto::Message& message,
                 const logging::Logger& logger);
  void LogError(const Context& ctx, const std::string& user_id, const proto::Message& message,
                const std::string& error, const logging::Logger& logger);
  void LogRetry(const Context& ctx, const std::string& user_id, const proto::Message& message,
                int64_t next_delivery_time, const logging::Logger& logger);
  void LogDelivered(const Context& ctx, const std::string& user_id, const proto::Message& message,
                    const logging::Logger& logger);
  void LogFailed(const Context& ctx, const std::string& user_id, const proto::Message& message,
                 const std::string& dlq_id, const logging::Logger& logger);
  // An empty caller IP makes the event carry the message's own.
  void LogCancelled(const Context& ctx, const std::string& user_id, const proto::Message& message,
                    const std::string& caller_ip, const logging::Logger& logger);

  // ---- workflow events ----
  void LogWaiterAdded(const Context& ctx, const std::string& user_id,
                      const proto::StepInfo& step_info, const std::string& workflow_url,
                      int64_t workflow_created_at, const std::string& workflow_run_id,
                      const std::string& caller_ip, const logging::Logger& logger);
  // An INVOKED event on the invoking run (named by `invoker`), describing the call that starts
  // the run of `invoked`.
  void LogInvoked(const Context& ctx, const std::string& user_id, int64_t invoker_created_at,
                  const proto::InvokerContext& invoker, const proto::Message& invoked,
                  std::string_view body, const logging::Logger& logger);
  // invoker may be null.
  void LogWorkflowRunStarted(const Context& ctx, const std::string& user_id,
                             const std::string& workflow_url, const std::string& workflow_run_id,
                             int64_t workflow_created_at, const proto::InvokerContext* invoker,
                             int64_t invoker_created_at, const std::vector<std::string>& labels,
                             const std::string& caller_ip, const std::string& flow_control_key,
                             const std::vector<std::string>& redact_fields,
                             const logging::Logger& logger);
  void LogWorkflowRunSuccess(const Context& ctx, const std::string& user_id,
                             const std::string& workflow_url, const std::string& workflow_run_id,
                             int64_t workflow_created_at, const std::string& response,
                             const std::string& caller_ip, const std::vector<std::string>& labels,
                             const std::string& flow_control_key, const logging::Logger& logger);
  void LogWorkflowRunFailed(const Context& ctx, const std::string& user_id,
                            const std::string& workflow_url, const std::string& workflow_run_id,
                            int64_t workflow_created_at, const std::string& dlq_id,
                            const std::string& caller_ip, const std::vector<std::string>& labels,
                            const std::string& flow_control_key, const logging::Logger& logger);
  void LogWorkflowRunCancelled(const Context& ctx, const std::string& user_id,
                               const std::string& workflow_url, const std::string& workflow_run_id,
                               int64_t workflow_created_at, const std::string& caller_ip,
                               const std::vector<std::string>& labels,
                               const std::string& flow_control_key, const logging::Logger& logger);

  // The routine the message operations share. CANCEL_REQUESTED is never logged.
  void Log(const Context& ctx, const std::string& user_id, const proto::Message& message,
           proto::EventState state, int64_t next_delivery_time, const proto::StepInfo* step_info,
           const logging::Logger& logger, const std::string& error, const std::string& caller_ip,
           const std::string& dlq_id);

  // A message event made ready to be sent by the caller in an exchange of its own, beside
  // writes of its own (a new message's REQUESTED and CREATED go in the transaction that stores
  // the message and its task): the day's counter when the state is counted, then the entry.
  // `commands` is empty when there is nothing to send: the state is never logged, or the
  // record did not encode (that failure is logged here, as Log logs it).
  struct Prepared {
    std::vector<std::vector<std::string>> commands;
    // The stream the entry goes to; left empty for a new message's REQUESTED and CREATED,
    // whose stream is their user's events stream (see Withdraw).
    std::string stream;
    bool workflow = false;  // a workflow message event
    bool counted = false;   // commands[0] is the counter
  };
  // Each sent command's outcome, in order: its reply's text on success (the entry id for the
  // append).
  using Outcomes = std::vector<base::Result<std::string>>;
  Prepared Prepare(const std::string& user_id, const proto::Message& message,
                   proto::EventState state, int64_t next_delivery_time,
                   const proto::StepInfo* step_info, const logging::Logger& logger,
                   const std::string& error, const std::string& caller_ip,
                   const std::string& dlq_id) const;
  Prepared PrepareRequested(const std::string& user_id, const proto::Message& message,
                            const proto::StepInfo* step_info, const logging::Logger& logger) const;
  Prepared PrepareCreated(const std::string& user_id, const proto::Message& message,
                          const logging::Logger& logger) const;
  // Logs the failure, if any, of a prepared event whose commands were sent: `outcomes` holds
  // each command's outcome in order (none: not sent, nothing to tell). Only the flags of
  // `event` are read, so its commands may have been moved into the exchange.
  static void Report(const Prepared& event, const Outcomes& outcomes,
                     const logging::Logger& logger);
  // Removes the entry that a prepared event's outcomes show written, for a write that went out
  // with others that then failed (the counter, if any, stays). Failures are logged. `user_id`
  // is the one the event was prepared for: it names the stream where `event.stream` is empty.
  void Withdraw(const Context& ctx, const std::string& user_id, const Prepared& event,
                const Outcomes& outcomes, const logging::Logger& logger);
  // Sends a prepared event in one pipeline of its own, once, and reports its failure.
  void Send(const Context& ctx, const Prepared& event, const logging::Logger& logger);

  // One write of one event: the day's counter (for a counted state) and the stream entry in
  // one pipeline. Exposed so that tests can see the error the logging operations swallow.
  base::Status LogEvent(const Context& ctx, const std::string& user_id, const proto::Event& event);
  base::Status LogWorkflowEvent(const Context& ctx, const std::string& user_id,
                                const proto::WorkflowEvent& event);

 private:
  // A new message's REQUESTED or CREATED without workflow run, encoded from the message alone.
  Prepared prepareNewMessageEvent(const std::string& user_id, const proto::Message& message,
                                  proto::EventState state, int64_t next_delivery_time,
                                  const logging::Logger& logger) const;

  std::shared_ptr<Client> client_;
};

}  // namespace zolvex::events
