// The request records of the DLQ routes (messages and workflow runs) and the helpers both
// route files share. Internal to service/api/public.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/api/public/records.h"
#include "service/dlq/dlq.h"
#include "service/dlq/dlqshared/filter.h"

namespace zolvex::api::publicapi {

// An integer parameter that was not given.
inline constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();

inline std::optional<int64_t> Given(int64_t v) {
  if (v == kAbsent) return std::nullopt;
  return v;
}

// The listing and bulk request of the DLQ routes, from the query or a JSON body.
struct DlqPaginateRequest : server::Validator {
  std::string cursor, messageId, workflowRunId, order, source;
  StringSlice url, topicName, scheduleId, queueName, callerIp, label, flowControlKey, workflowUrl,
      failureFunctionState, dlqIds;
  server::RawJson responseStatusRaw;
  std::vector<std::string> responseStatusQuery;
  std::vector<int32_t> responseStatus;
  int64_t fromDate = kAbsent, toDate = kAbsent, workflowCreatedAt = kAbsent, count = kAbsent,
          trimBody = kAbsent;
  bool from_query = false;

  void BindJson(server::JsonBinder& b) override;
  void BindQuery(server::QueryBinder& b) override;
  base::Status Validate() const override;

  // The DLQ filter with the given source (dlqshared::kSource*).
  dlq::Filter ToFilter(int source) const;
  std::optional<int> Count() const;
};

// The stored message with its DLQ id, as the DLQ routes show one entry.
RedactValue MessageWithDlqIdValue(const proto::Message& m, const std::string& dlq_id);

// The path's DLQ id, checked: a binding failure and a bad format are both 400.
std::pair<std::string, MaybeError> DlqIdParam(server::Ctx& c, const char* record);

// The request's headers with canonical names, as a republish or a resume takes them.
util::httpconv::Header RequestHeaders(server::Ctx& c);

// The DLQ of the node; "dlq is not configured" (500) when there is none.
std::pair<dlq::Dlq*, MaybeError> NodeDlq(Public& api);

// {"cursor" (left out when empty), "messages": [...]}; the rows as listed.
base::Status SendDlqPage(server::Ctx& c, const std::vector<dlq::MessageWithDlqId>& rows,
                         const std::string& cursor);
// Deletes one page of the entries of `source` that match the request, entry by entry.
// (deleted, next cursor, error)
std::tuple<int64_t, std::string, MaybeError> DeletePage(dlq::Dlq& d, const Context& ctx,
                                                        const proto::User& user,
                                                        const DlqPaginateRequest& req, int source);

// {"cursor" (left out when empty), "deleted": n}
std::string DeletedJson(int64_t deleted, const std::string& cursor);

}  // namespace zolvex::api::publicapi
