// The four documents of the log store (message event, message in progress, workflow event,
// workflow run in progress), built from stored event records, and the way back from a stored
// document to the log server's rows. "@timestamp" is RFC 3339 in UTC with the fraction's
// trailing zeros dropped; "streamId" is the stream position ms * 1,000,000 + seq. Pure
// functions: call from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "logserver/types/types.h"
#include "service/proto/records.h"

namespace zolvex::logserver::db::elasticsearch {

inline constexpr size_t kMaxStoredResponseBody = 512000;

std::string TimestampText(int64_t unix_ms);

boost::json::object EventToDocument(const proto::Event& e, uint64_t stream_id,
                                    const std::string& user_id);
boost::json::object EventToInProgressDocument(const proto::Event& e, uint64_t stream_id,
                                              const std::string& user_id);
boost::json::object WorkflowEventToDocument(const proto::WorkflowEvent& e, uint64_t stream_id,
                                            const std::string& user_id);
boost::json::object WorkflowEventToInProgressDocument(const proto::WorkflowEvent& e,
                                                      uint64_t stream_id,
                                                      const std::string& user_id);

// A stored message-event document as a row; its "messageId" is the row's event's MessageId.
base::Result<types::Event> EventRow(const boost::json::object& doc);
base::Result<types::WorkflowEvent> WorkflowEventRow(const boost::json::object& doc);

// The number readers of stored documents: a JSON integer only; "unexpected type <kind>" else.
base::Result<uint64_t> ParseUint64(const boost::json::value* v);
base::Result<int64_t> ParseInt64(const boost::json::value* v);

}  // namespace zolvex::logserver::db::elasticsearch
