// The answers of the publish path: the stored message's id, the workflow run a publish started
// or continued, one entry per endpoint of a URL group, and the outcome of notifying one waiter.
// The public API hands these to its callers as they are, so they stay plain values: copy them
// freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/util/httpconv/header.h"

namespace zolvex::util::jsonutil {
class JsonWriter;
}  // namespace zolvex::util::jsonutil

namespace zolvex::publish {

struct Response {
  std::string MessageId;
  std::string Url;
  bool Deduplicated = false;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct WorkflowResponse {
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
  bool Deduplicated = false;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct ResponseOrError {
  std::optional<publish::Response> Response;
  std::optional<base::Error> Err;
};

// A waiter as the notify answers show it (the public API writes their JSON).
struct Waiter {
  std::string Url;
  util::httpconv::Header Headers;
  int64_t Deadline = 0;
  std::string TimeoutBody;
  std::string TimeoutUrl;
  util::httpconv::Header TimeoutHeaders;
};

// The outcome of notifying one waiter.
struct NotifyResponse {
  publish::Waiter Waiter;
  std::string MessageId;
  bool Deduplicated = false;
  std::string Error;
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
};

}  // namespace zolvex::publish
