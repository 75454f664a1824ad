// The ordered-queue stream helpers of the message database that stand outside Database
// (database.h): the group information of a stream, read from XINFO GROUPS in either of the
// server's reply forms. Pure functions over a client; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/stream/traverse.h"

namespace zolvex::database {

// Every queue stream has this one group, read by every node as this one consumer.
inline constexpr char kQueueGroup[] = "group";
inline constexpr char kQueueConsumer[] = "consumer";
inline constexpr char kQueueMessageField[] = "message";

// One entry of a queue stream: its id and its fields.
using StreamEntry = stream::Entry;

// One group of a stream as XINFO GROUPS reports it; Lag is -1 when the server cannot tell.
struct XInfoGroup {
  std::string Name;
  int64_t Consumers = 0;
  int64_t Pending = 0;
  std::string LastDeliveredID;
  int64_t EntriesRead = 0;
  int64_t Lag = 0;
};

// XINFO GROUPS of the stream.
base::Result<std::vector<XInfoGroup>> CustomXInfoGroup(const redisutil::Context& ctx,
                                                       redisutil::Client& client,
                                                       const std::string& stream);
// The parse of an XINFO GROUPS reply (exposed for tests of the reply forms).
base::Result<std::vector<XInfoGroup>> ParseXInfoGroups(const redis::Reply& reply);

}  // namespace zolvex::database
