// RedisDlq: the dead-letter queue kept in the key-value servers, the implementation the
// development server runs (DLQ mode "redis"). Each user's entries form one stream,
// "zolvex:<user>:dlq:failed", in the user's own pool database: the entry id is the DLQ id, and
// its fields are "id" (the message id) and "message" (the whole Message record, binary form).
// The state of a workflow run's failure callback sits beside it in
// "zolvex:<user>:dlq:relationPerEntry:<dlq id>" (read with the older hash
// "zolvex:<user>:dlq:failureCallback" as fallback).
//
// Nothing trims the stream at append time: Cleanup bounds its size and age by the user's quota.
// Listing pages hold at most 100 rows and 10 MiB of bodies.
//
// A RedisDlq holds only the pool (borrowed) and its logger: every method may be called from any
// number of threads at once. Each step is one command; an entry and its relation are written and
// deleted by separate commands.
#pragma once

#include <chrono>
#include <memory>

#include "service/dlq/dlq.h"
#include "service/pool/pool.h"

namespace zolvex::dlq::redis {

using dlq::MessageWithDlqId;

// The byte budget of one listing page: bodies and response bodies after trimming.
inline constexpr int64_t kPageByteBudget = 10485760;
// The size pass of Cleanup: at most this many trims per run, each removing at most kTrimLimit
// entries, kSizePassPause apart.
inline constexpr int kSizePassIterations = 10;
inline constexpr int64_t kTrimLimit = 100000;
inline constexpr std::chrono::seconds kSizePassPause{3};

// Stream entry fields.
inline constexpr char kFieldId[] = "id";
inline constexpr char kFieldMessage[] = "message";
inline constexpr char kNotFoundResource[] = "dlq";

class RedisDlq final : public Dlq {
 public:
  // REQUIRES: the pool outlives the DLQ.
  RedisDlq(pool::Pool& pool, logging::Logger logger);
  RedisDlq(const RedisDlq&) = delete;
  RedisDlq& operator=(const RedisDlq&) = delete;

  base::Result<std::string> AppendFailed(const Context& ctx, const proto::User& user,
                                         const proto::Message& message) override;
  void Cleanup(const Context& ctx, const proto::User& user, const logging::Logger& log) override;
  std::pair<bool, ErrOpt> DeleteMessage(const Context& ctx, const proto::User& user,
                                        const std::string& dlq_id) override;
  std::pair<int64_t, ErrOpt> DeleteMessages(const Context& ctx, const proto::User& user,
                                            const std::vector<std::string>& dlq_ids) override;
  std::pair<std::optional<proto::Message>, ErrOpt> GetMessage(const Context& ctx,
                                                              const proto::User& user,
                                                              const std::string& dlq_id,
                                                              bool with_initial_request) override;
  base::Result<std::optional<proto::MessageFailureCallback>> IsFailureCallbackRegistered(
      const Context& ctx, const proto::User& user, const std::string& dlq_id) override;
  dlqshared::Metrics Metrics() override { return {}; }
  std::pair<std::string, ErrOpt> PaginateMessages(const Context& ctx, const proto::User& user,
                                                  const std::string& cursor, const Filter& filter,
                                                  std::optional<int> count,
                                                  const std::string& order, int trim_body,
                                                  bool with_initial_request,
                                                  const Visitor& visitor) override;
  std::tuple<std::vector<MessageWithDlqId>, std::string, ErrOpt> PaginateMessagesWithResponse(
      const Context& ctx, const proto::User& user, const std::string& cursor, const Filter& filter,
      std::optional<int> count, const std::string& order, int trim_body,
      bool with_initial_request) override;
  base::Status RegisterFailureCallback(const Context& ctx, const proto::User& user,
                                       const std::string& dlq_id,
                                       const proto::MessageFailureCallback& record) override;
  base::Result<int64_t> Size(const Context& ctx, const proto::User& user) override;
  base::Status UnregisterFailureCallback(const Context& ctx, const proto::User& user,
                                         const std::string& dlq_id) override;

  // The pause between the size iterations of Cleanup (tests shorten it).
  void SetSizePassPause(std::chrono::milliseconds pause) { size_pass_pause_ = pause; }

 private:
  // The listing; `rows`, when given, receives each counted row with its cut bodies.
  std::pair<std::string, ErrOpt> walk(const Context& ctx, const proto::User& user,
                                      const std::string& cursor, const Filter& filter,
                                      std::optional<int> count, const std::string& order,
                                      int trim_body, bool with_initial_request,
                                      const Visitor& visitor, std::vector<MessageWithDlqId>* rows);
  // Sets the message's failure-callback state from the relation of `dlq_id` (workflow entries
  // only); a failed lookup is logged and leaves the message as it is.
  void fetchFailureCallbackRelation(const Context& ctx, const proto::User& user,
                                    const std::string& dlq_id, proto::Message& m);

  pool::Pool& pool_;
  logging::Logger logger_;
  std::chrono::milliseconds size_pass_pause_ = kSizePassPause;
};

// The DLQ the start-up builds in DLQ mode "redis"; its logger gets the field "pkg" = "dlq".
// Starts nothing and cannot fail. REQUIRES: the pool outlives the DLQ.
std::shared_ptr<RedisDlq> NewRedis(pool::Pool& pool, const logging::Logger& logger);

// Decodes one stream entry of the DLQ; a failure is an InternalServerError with its text.
std::pair<std::optional<proto::Message>, ErrOpt> XMessageToProtoMessage(
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zolvex::dlq::redis
