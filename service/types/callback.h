// CallbackMessage: the JSON body the service publishes to a callback or failure-callback URL
// after a delivery attempt. A plain value.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/types/header_map.h"

namespace zolvex::types {

struct CallbackMessage {
  int64_t Status = 0;
  HeaderMap Header;
  std::string Body;  // bytes; standard Base64 in JSON
  int32_t Retried = 0;
  std::string DlqId;
  std::string SourceMessageId;
  std::string TopicName;
  std::string EndpointName;
  std::string Url;
  std::string Method;
  HeaderMap SourceHeader;
  std::string SourceBody;  // bytes
  int32_t MaxRetries = 0;
  int64_t NotBefore = 0;
  int64_t CreatedAt = 0;
  std::string ScheduleId;
  std::string CallerIP;
  std::string QueueName;
  std::string WorkflowRunId;
  std::string WorkflowUrl;
  int64_t WorkflowCreatedAt = 0;
  std::string FlowControlKey;
  int32_t Rate = 0;
  int32_t Period = 0;
  int32_t Parallelism = 0;
  std::string Label;
  std::vector<std::string> Labels;
  std::string FailureCallback;

  // The body as sent: "<", ">" and "&" are not escaped.
  std::string ToJson() const;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<CallbackMessage> FromJson(const boost::json::value& v);
};

CallbackMessage CreateCallbackMessage(int64_t status, const HeaderMap& response_headers,
                                      const std::string& response_body, int32_t retried,
                                      const std::string& dlq_id, const proto::Message& m);

}  // namespace zolvex::types
