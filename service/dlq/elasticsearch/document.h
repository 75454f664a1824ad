// The DLQ entry as one JSON document of a tier's data stream: its construction from the
// stored message and its conversion back, the parser of search answers into listing rows, and
// the bodies of the listing, counting and failure-callback queries. Every key but
// "@timestamp", "dlqId" and "userId" is left out when empty; bytes are standard Base64 text.
//
// Pure functions: call from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/dlq/dlq.h"
#include "service/elasticsearch/client.h"
#include "service/proto/records.h"

namespace zolvex::dlq::elasticsearch {

inline constexpr char kSetFailureCallbackScript[] =
    "ctx._source['failureCallbackState'] = params['failureCallbackState']; "
    "ctx._source['failureCallbackData'] = params['failureCallbackData']";
inline constexpr char kRemoveFailureCallbackScript[] =
    "ctx._source.remove('failureCallbackState'); ctx._source.remove('failureCallbackData')";

boost::json::object ProtoMessageToDocument(const proto::Message& m, int64_t ms,
                                           const std::string& dlq_id, const std::string& user_id);
// Fails only for a document whose members have the wrong JSON kinds or invalid Base64.
base::Result<proto::Message> DocumentToProtoMessage(const boost::json::object& doc);

// The rows of a search answer ("elasticsearch search error: <text form>" for a status of 300
// or more).
base::Result<std::vector<MessageWithDlqId>> ParseDlqMessages(
    const ::zolvex::elasticsearch::Response& r);

boost::json::object PaginateQuery(const std::string& user_id, int64_t cursor_ms,
                                  const std::string& cursor, int page_size,
                                  std::chrono::system_clock::time_point retention_bound,
                                  const Filter& filter, bool newest_first);
boost::json::object CountQuery(const std::string& user_id,
                               std::chrono::system_clock::time_point retention_bound);
boost::json::object SaveFailureCallbackScript(const std::string& user_id, const std::string& dlq_id,
                                              proto::FailureCallbackState state,
                                              bool in_progress_only,
                                              const proto::MessageFailureCallback& record);
boost::json::object EntryQuery(const std::string& user_id, const std::string& dlq_id);

}  // namespace zolvex::dlq::elasticsearch
