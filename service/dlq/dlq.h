// Dlq: the dead-letter queue, which keeps per user the messages whose delivery finally failed,
// so that they can be listed, read, deleted and retried, and for workflow runs resumed,
// restarted or have their failure callback sent again. The task handler appends to it and
// records the state of a run's failure callback against the run's entry; the public API lists,
// reads and deletes entries; the coordinator's periodic tasks enforce each user's retention
// with Cleanup.
//
// The DLQ id of an entry is its stream id, "<milliseconds>-<sequence>"; it is also the listing
// cursor. An empty next cursor means that nothing more is to be listed.
//
// Implementations hold no mutable state of their own and are shared by every worker, consumer
// and API handler of a node: every method may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/dlq/dlqshared/filter.h"
#include "service/dlq/dlqshared/metrics.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/util/context/context.h"

namespace zolvex::dlq {

using dlqshared::Filter;
using util::context::Context;
using ErrOpt = std::optional<errors::ZolvexError>;

// Listing orders; the empty order is oldest first too.
inline constexpr char kOrderEarliestFirst[] = "earliestFirst";
inline constexpr char kOrderLatestFirst[] = "latestFirst";
// The default and the ceiling of a listing page's row count.
inline constexpr int kMaxPageCount = 100;

inline constexpr char kErrCountNotPositive[] = "count value must be positive";
inline constexpr char kErrInvalidOrder[] = "invalid order: ";  // followed by the given order

// One listing row: the stored message and its DLQ id (JSON key "dlqId").
struct MessageWithDlqId {
  proto::Message Message;
  std::string DlqId;
};

// Called once per listed row, in listing order; an error stops the walk and is returned by
// PaginateMessages unchanged.
using Visitor = std::function<ErrOpt(const proto::Message& message, const std::string& dlq_id)>;

class Dlq {
 public:
  virtual ~Dlq() = default;

  // Appends the message; returns its DLQ id. The user-database error is returned as is.
  virtual base::Result<std::string> AppendFailed(const Context& ctx, const proto::User& user,
                                                 const proto::Message& message) = 0;

  // Enforces the user's quota on the DLQ: at most MaxDlqSize entries (approximately) and none
  // older than MaxDlqRetentionTimeMillis. Reports nothing: failures are logged on `log`.
  virtual void Cleanup(const Context& ctx, const proto::User& user, const logging::Logger& log) = 0;

  // True exactly when one entry was deleted; an absent id is no error. The entry's
  // failure-callback relation is removed too.
  virtual std::pair<bool, ErrOpt> DeleteMessage(const Context& ctx, const proto::User& user,
                                                const std::string& dlq_id) = 0;
  // The number of entries deleted; an empty list returns 0 and touches nothing.
  virtual std::pair<int64_t, ErrOpt> DeleteMessages(const Context& ctx, const proto::User& user,
                                                    const std::vector<std::string>& dlq_ids) = 0;

  // The entry (with its run's failure-callback state for a workflow entry), shown as its run's
  // initial request when `with_initial_request` is set. NotFoundError "dlq <id> not found" when
  // absent; BadRequestError for an id the key-value server rejects.
  virtual std::pair<std::optional<proto::Message>, ErrOpt> GetMessage(
      const Context& ctx, const proto::User& user, const std::string& dlq_id,
      bool with_initial_request) = 0;

  // The stored state of the failure callback of the run whose entry is `dlq_id`; none when
  // nothing is stored.
  virtual base::Result<std::optional<proto::MessageFailureCallback>> IsFailureCallbackRegistered(
      const Context& ctx, const proto::User& user, const std::string& dlq_id) = 0;

  virtual dlqshared::Metrics Metrics() = 0;

  // Walks the entries after `cursor` that match `filter`, calling `visitor` for each, and stops
  // after `count` rows (absent, or above 100: 100; 0 or less: BadRequestError) or 10 MiB of
  // bodies; returns the cursor to continue from (empty at the end). `order` is "earliestFirst"
  // (or empty) or "latestFirst". `trim_body`: below 0 keeps bodies whole, otherwise cuts body
  // and response body of the counted rows to that many bytes.
  virtual std::pair<std::string, ErrOpt> PaginateMessages(
      const Context& ctx, const proto::User& user, const std::string& cursor, const Filter& filter,
      std::optional<int> count, const std::string& order, int trim_body, bool with_initial_request,
      const Visitor& visitor) = 0;

  // PaginateMessages collecting the rows (bodies cut by `trim_body`); an empty list, never an
  // absent one, when nothing matches. (rows, next cursor, error)
  virtual std::tuple<std::vector<MessageWithDlqId>, std::string, ErrOpt>
  PaginateMessagesWithResponse(const Context& ctx, const proto::User& user,
                               const std::string& cursor, const Filter& filter,
                               std::optional<int> count, const std::string& order, int trim_body,
                               bool with_initial_request) = 0;

  // Records the state of the failure callback of the run whose entry is `dlq_id`. An
  // in-progress state never replaces a stored one, so a late mark cannot undo a final state.
  virtual base::Status RegisterFailureCallback(const Context& ctx, const proto::User& user,
                                               const std::string& dlq_id,
                                               const proto::MessageFailureCallback& record) = 0;

  // The number of entries of the user's DLQ.
  virtual base::Result<int64_t> Size(const Context& ctx, const proto::User& user) = 0;

  virtual base::Status UnregisterFailureCallback(const Context& ctx, const proto::User& user,
                                                 const std::string& dlq_id) = 0;
};

// How often a node should enforce the DLQ quotas of every user (CleanupUsers). Entries
// past their retention are at most this much older than the retention allows.
inline constexpr std::chrono::hours kCleanupInterval{1};

// Runs Cleanup for every user of `users` in turn, stopping early when `ctx` ends. For the
// coordinator's periodic tasks; a user's trimming may pause a few seconds between its steps,
// so run it on a loop of its own.
void CleanupUsers(const Context& ctx, Dlq& dlq, const std::map<std::string, proto::User>& users,
                  const logging::Logger& log);

}  // namespace zolvex::dlq
