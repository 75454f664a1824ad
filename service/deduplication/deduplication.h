// Deduplication: a message published with a deduplication id (or with content-based
// deduplication) is stored once within ten minutes; a repeat is answered with the first
// message's id. One atomic SET NX GET on the user's message database decides.
//
// Thread safety: Deduplicate may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "service/logging/logger.h"
#include "service/util/httpconv/header.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::deduplication {

struct DeduplicationRequest {
  std::string MessageId;
  std::string UserId;
  std::string Destination;
  std::string DeduplicationId;
  bool ContentBasedDeduplication = false;
  std::string Body;
  util::httpconv::Header Header;
  util::httpconv::Header CallbackHeader;
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
  logging::Logger Logger;
};

inline constexpr int kWindowSeconds = 600;

// (duplicate, message id): the first message's id when an equal one was published within the
// window, else the request's own. Never fails: a failed command is logged and the message
// counts as new.
std::pair<bool, std::string> Deduplicate(const redisutil::Context& ctx, redisutil::Client& client,
                                         const DeduplicationRequest& req);

// The deduplication hash: Base64 (no padding) of a SHA-256 over the request's fields, each
// length-prefixed so that no two different requests can run into one another.
std::string HashDeduplicationRequest(const DeduplicationRequest& req);

}  // namespace zolvex::deduplication
