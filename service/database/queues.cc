/*
 * Runs ordered task queues on Redis streams, where one consumer group per stream tracks what was
 * delivered and what is still unacknowledged. The group has to exist before entries can be read.
 * From then on an entry goes in by XADD, is handed out once by ReadNew, stays visible through
 * PendingEntries until Ack, and may be dropped from the stream by TrimDelivered.
 * PutMessageAndEnqueue ties the queue entry to the stored message in one transaction. The
 * remaining code reports on streams: backlog figures parsed from XINFO GROUPS, and the id of the
 * newest entry.
 */
#include "service/database/queues.h"

#include "service/database/database.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/random/random.h"

namespace zolvex::database {

namespace {

using Type = redis::Reply::Type;

// Server error texts that are turned into ordinary results. The first is compared whole, the next
// two as prefixes and the fourth as a substring, so a change of wording here changes which
// failures reach the caller.
constexpr char kBusyGroup[] = "BUSYGROUP Consumer Group name already exists";
constexpr char kNoGroup[] = "NOGROUP No such key";
constexpr char kNoSuchKey[] = "ERR no such key";
constexpr char kRequiresKey[] = "requires the key to exist";
constexpr char kLagUnknown[] = "lag can not be determined for stream {}";

// Upper bound on the entries one PendingEntries call returns.
constexpr int64_t kPendingReadCount = 2000;
constexpr int64_t kReadBlockMinMs = 10000;
constexpr int64_t kReadBlockSpreadMs = 10000;

// A string shorter than the prefix gives false, because substr stops at the end of s.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string ErrText(const base::Error& e) { return e.ToString(); }

// Used only to complete an error message; a status and a bulk string share one name because IsText
// accepts both as text.
const char* TypeName(const redis::Reply& r) {
  switch (r.type) {
    case Type::kNil:
      return "<nil>";
    case Type::kStatus:
    case Type::kString:
      return "string";
    case Type::kError:
      return "redis.Error";
    case Type::kInteger:
      return "int64";
    case Type::kArray:
      return "[]interface {}";
  }
  return "unknown";
}

bool IsText(const redis::Reply& r) { return r.type == Type::kString || r.type == Type::kStatus; }

// The entries of the first stream of an XREADGROUP reply; none for a nil reply.
base::Result<std::vector<StreamEntry>> FirstStreamEntries(const redis::Cmd& c) {
  if (c.Err()) {
    // A blocking read that times out may surface as the Nil error or as a nil reply, so both count
    // as no entries rather than as a failure.
    if (c.Err()->Is(redis::Nil())) return std::vector<StreamEntry>();
    return *c.Err();
  }
  const redis::Reply& r = c.Value();
  if (r.IsNil()) return std::vector<StreamEntry>();
  if (r.type != Type::kArray) return base::Error("unexpected XREADGROUP reply");
  if (r.elements.empty()) return std::vector<StreamEntry>();
  const redis::Reply& first = r.elements[0];
  // The reply nests as [[stream name, entries]]; callers here ask for one stream, so the first
  // element is enough.
  if (first.type != Type::kArray || first.elements.size() != 2) {
    return base::Error("unexpected XREADGROUP reply");
  }
  return stream::ParseEntries(first.elements[1]);
}

// Fills one field of a group from its key and value.
base::Status SetGroupField(XInfoGroup& g, const std::string& key, const redis::Reply& v) {
  if (key == "name") {
    if (!IsText(v))
      return base::Error("redis: unexpected type from XINFO GROUPS for GROUP Name field");
    g.Name = v.str;
  } else if (key == "consumers") {
    if (v.type != Type::kInteger) {
      return base::Error("redis: unexpected type from XINFO GROUPS for GROUP Consumers field");
    }
    g.Consumers = v.integer;
  } else if (key == "pending") {
    if (v.type != Type::kInteger) {
      return base::Error("redis: unexpected type from XINFO GROUPS for GROUP Pending field");
    }
    g.Pending = v.integer;
  } else if (key == "last-delivered-id") {
    if (!IsText(v)) {
      return base::Error(
          "redis: unexpected type from XINFO GROUPS for GROUP LastDeliveredID field");
    }
    g.LastDeliveredID = v.str;
  } else if (key == "entries-read") {
    if (v.IsNil()) {
      // A null becomes 0, so callers cannot tell it from a group that has read nothing.
      g.EntriesRead = 0;
    } else if (v.type == Type::kInteger) {
      g.EntriesRead = v.integer;
    } else {
      return base::Error(
          std::string("redis: unexpected type from XINFO GROUPS for GROUP EntriesRead field: ") +
          TypeName(v));
    }
  } else if (key == "lag") {
    if (v.IsNil()) {
      // Unlike entries-read, a null lag keeps its own value, as 0 would claim that the queue is
      // fully delivered. GetQueueLag tests for this -1.
      g.Lag = -1;
    } else if (v.type == Type::kInteger) {
      g.Lag = v.integer;
    } else {
      return base::Error("redis: unexpected type from XINFO GROUPS for GROUP Lag field");
    }
  } else {
    // An unknown key fails the whole parse, so a field newly reported by the server needs its own
    // branch here before replies containing it are accepted.
    std::string quoted;
    util::jsonutil::AppendQuoted(&quoted, key, false);
    return base::Error("redis: unexpected key " + quoted + " in XINFO GROUPS reply");
  }
  return base::Ok();
}

}  // namespace

// One malformed group discards the groups parsed before it; an empty array is valid and gives an
// empty vector.
base::Result<std::vector<XInfoGroup>> ParseXInfoGroups(const redis::Reply& reply) {
  if (reply.type != Type::kArray) return base::Error("unexpected type from XINFO GROUPS");
  std::vector<XInfoGroup> out;
  for (const redis::Reply& el : reply.elements) {
    // The client speaks RESP2, where a map arrives as a flat list of keys and values.
    if (el.type != Type::kArray || el.elements.empty()) {
      return base::Error("unexpected type from XINFO GROUPS for GROUP");
    }
    XInfoGroup g;
    // Steps over key and value pairs. The bound i + 1 drops a trailing key without a value: with
    // 13 elements the last pair starts at i = 10, and i = 12 ends the loop.
    for (size_t i = 0; i + 1 < el.elements.size(); i += 2) {
      const redis::Reply& k = el.elements[i];
      if (!IsText(k)) {
        return base::Error("redis: unexpected type from XINFO GROUPS for GROUP key field");
      }
      ZV_RETURN_IF_ERROR(SetGroupField(g, k.str, el.elements[i + 1]));
    }
    out.push_back(std::move(g));
  }
  return out;
}

base::Result<std::vector<XInfoGroup>> CustomXInfoGroup(const Context& ctx, Client& client,
                                                       const std::string& stream) {
  redis::Cmd c = client.Do(ctx, {"XINFO", "GROUPS", stream});
  if (c.Err()) return *c.Err();
  return ParseXInfoGroups(c.Value());
}

// Can be repeated freely, since an existing group counts as success. MKSTREAM creates a missing
// stream, and the start id 0 makes entries added before the group deliverable too.
base::Status Database::CreateQueueGroup(const Context& ctx, const std::string& stream) {
  redis::Cmd c = Client_->Do(ctx, {"XGROUP", "CREATE", stream, kQueueGroup, "0", "MKSTREAM"});
  if (c.Err() && c.Err()->Message() != kBusyGroup && ErrText(*c.Err()) != kBusyGroup) {
    return *c.Err();
  }
  return base::Ok();
}

// Without MKSTREAM a missing stream stays missing and gives false. True means that the group
// exists now, whether this call made it or it was there before.
base::Result<bool> Database::CreateQueueGroupOnStream(const Context& ctx,
                                                      const std::string& stream) {
  redis::Cmd c = Client_->Do(ctx, {"XGROUP", "CREATE", stream, kQueueGroup, "0"});
  if (!c.Err()) return true;
  if (c.Err()->Message() == kBusyGroup || ErrText(*c.Err()) == kBusyGroup) return true;
  if (ErrText(*c.Err()).find(kRequiresKey) != std::string::npos) return false;
  return *c.Err();
}

// The server assigns the id because of the "*", so queue order is the order in which Redis runs
// the XADDs. A task that cannot be marshalled returns its error before anything is sent.
base::Status Database::Enqueue(const Context& ctx, const std::string& stream,
                               const proto::Task& task) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, proto::Marshal(task));
  return Client_->Do(ctx, {"XADD", stream, "*", kQueueMessageField, std::move(bytes)}).Status();
}

// Both values are marshalled before the transaction is built, so a failure there sends no command
// at all and leaves the companion outcomes empty. Otherwise out.before and out.after hold one
// result per companion, in the order given.
partition::Partition::StoreOutcome Database::PutMessageAndEnqueue(
    const Context& ctx, std::string_view user_id, const proto::Message& m,
    const std::string& stream, const proto::Task& task,
    const partition::Partition::Companions& with) {
  partition::Partition::StoreOutcome out;
  auto record = proto::Marshal(m);
  if (!record.ok()) {
    out.message = record.error().Wrap("failed to marshal message");
    return out;
  }
  auto entry = proto::Marshal(task);
  if (!entry.ok()) {
    out.task = entry.error();
    return out;
  }
  redis::Pipeliner p = Client_->TxPipeline();
  // Holds the queued commands, whose replies can be read only after Exec. Inside the transaction
  // the order is the before companions, SET, XADD, then the after companions.
  std::vector<redis::Cmd*> before, after;
  for (const auto& args : with.before) before.push_back(p.Do(args));
  redis::Cmd* set = p.Do({"SET", ns::MessageKey(user_id, m.messageid()), std::move(*record)});
  redis::Cmd* add = p.Do({"XADD", stream, "*", kQueueMessageField, std::move(*entry)});
  for (const auto& args : with.after) after.push_back(p.Do(args));
  (void)p.Exec(redisutil::WithNoRetryWhenOutcomeUnknown(ctx));
  // Success yields the reply's str field, the only part of a companion's reply that is passed on.
  auto outcome = [](const redis::Cmd* c) -> base::Result<std::string> {
    if (c->Err()) return *c->Err();
    return c->Value().str;
  };
  for (const redis::Cmd* c : before) out.before.push_back(outcome(c));
  for (const redis::Cmd* c : after) out.after.push_back(outcome(c));
  if (set->Err()) out.message = set->Err()->Wrap("failed to write the message to redis");
  if (add->Err()) out.task = *add->Err();
  return out;
}

base::Result<std::vector<StreamEntry>> Database::ReadNew(const Context& ctx,
                                                         const std::string& stream, int64_t count) {
  // Spread over 10 to 20 s, so that the readers of many queues do not wake together.
  int64_t block = kReadBlockMinMs + static_cast<int64_t>(util::random::Uint64n(kReadBlockSpreadMs));
  // The id ">" asks for entries never delivered to the group and moves them to its pending list,
  // so a second call does not return them. COUNT is a maximum: the read returns as soon as
  // anything is available.
  redis::Cmd c = Client_->Do(
      ctx, {"XREADGROUP", "GROUP", kQueueGroup, kQueueConsumer, "COUNT", std::to_string(count),
            "BLOCK", std::to_string(block), "STREAMS", stream, ">"});
  return FirstStreamEntries(c);
}

base::Result<std::vector<StreamEntry>> Database::PendingEntries(const Context& ctx,
                                                                const std::string& stream) {
  // An explicit id in place of ">" reads back what this consumer holds unacknowledged, without
  // waiting and without delivering anything new. Each call starts from the beginning: with 2500
  // pending it returns the oldest 2000, and the others appear once earlier ones are acknowledged.
  redis::Cmd c = Client_->Do(ctx, {"XREADGROUP", "GROUP", kQueueGroup, kQueueConsumer, "COUNT",
                                   std::to_string(kPendingReadCount), "STREAMS", stream, "0"});
  return FirstStreamEntries(c);
}

// True only for the call that removed the entry from the pending list. A repeated ack gives false,
// as does a stream or group that no longer exists, so a queue deleted meanwhile is not an error.
base::Result<bool> Database::Ack(const Context& ctx, const std::string& stream,
                                 const std::string& id) {
  auto n = Client_->Do(ctx, {"XACK", stream, kQueueGroup, id}).Int();
  if (!n.ok()) {
    if (StartsWith(ErrText(n.error()), kNoGroup) || StartsWith(n.error().Message(), kNoGroup)) {
      return false;
    }
    return n.error();
  }
  return *n == 1;
}

base::Status Database::TrimDelivered(const Context& ctx, const std::string& stream) {
  // The summary form of XPENDING replies with the pending count, the lowest id, the highest id and
  // the consumers; only the lowest id is used.
  redis::Cmd c = Client_->Do(ctx, {"XPENDING", stream, kQueueGroup});
  if (c.Err()) return *c.Err();
  const redis::Reply& r = c.Value();
  if (r.type != Type::kArray || r.elements.size() < 2) {
    return base::Error("unexpected XPENDING reply");
  }
  const redis::Reply& lowest = r.elements[1];
  // With nothing pending there is no id to trim up to, so the stream is left as it is.
  if (!IsText(lowest) || lowest.str.empty()) return base::Ok();  // nothing pending
  // Everything older than the oldest unacknowledged entry was delivered and acknowledged.
  return Client_->Do(ctx, {"XTRIM", stream, "MINID", "~", lowest.str}).Status();
}

// Returns the lag (entries not yet delivered) and then the pending count (delivered, not
// acknowledged). The pair {-1, -1} stands for no stream or no group, while an unknown lag gives -1
// beside a real pending count.
base::Result<std::pair<int64_t, int64_t>> Database::GetQueueLag(const Context& ctx,
                                                                const std::string& stream) {
  auto groups = CustomXInfoGroup(ctx, *Client_, stream);
  if (!groups.ok()) {
    std::string text = ErrText(groups.error());
    if (StartsWith(text, kNoSuchKey) || text.find(kRequiresKey) != std::string::npos) {
      return std::pair<int64_t, int64_t>{-1, -1};
    }
    return groups.error();
  }
  if (groups->empty()) return std::pair<int64_t, int64_t>{-1, -1};
  const XInfoGroup& g = groups->front();
  if (g.Lag == -1) logger_.Warn().Msgf(kLagUnknown, stream);
  return std::pair<int64_t, int64_t>{g.Lag, g.Pending};
}

// DEL takes the consumer group and its pending list along with the entries, and succeeds on a
// missing key.
base::Status Database::DeleteStream(const Context& ctx, const std::string& stream) {
  return Client_->Do(ctx, {"DEL", stream}).Status();
}

base::Result<std::string> Database::StreamTail(const Context& ctx, const std::string& stream) {
  // Walking backwards from the highest id with COUNT 1 fetches just the newest entry. A missing or
  // empty stream gives an empty array and therefore an empty string.
  redis::Cmd c = Client_->Do(ctx, {"XREVRANGE", stream, "+", "-", "COUNT", "1"});
  if (c.Err()) {
    if (c.Err()->Is(redis::Nil())) return std::string();
    return *c.Err();
  }
  const redis::Reply& r = c.Value();
  if (r.type != Type::kArray || r.elements.empty()) return std::string();
  const redis::Reply& entry = r.elements[0];
  if (entry.type != Type::kArray || entry.elements.empty()) {
    return base::Error("unexpected XREVRANGE reply");
  }
  // An entry is an array of its id and its fields, so element 0 is the id.
  return entry.elements[0].str;
}

base::Result<std::string> Database::ZolvexEventsTail(const Context& ctx, std::string_view user_id) {
  return StreamTail(ctx, ns::EventsStreamKey(user_id));
}

base::Result<std::string> Database::WorkflowEventsTail(const Context& ctx,
                                                       std::string_view user_id) {
  return StreamTail(ctx, ns::WorkflowEventsStreamKey(user_id));
}

}  // namespace zolvex::database
