/*
 * Looks up a queue's record, reads the stream named by that record, and decodes the message ids
 * from the reply. The name inside the record, not the argument, forms the stream key. Missing data
 * gives an empty list, while other store errors and undecodable records end the call with an
 * error.
 */
#include "service/api/public/logs/logs.h"
#include "service/namespace/keys.h"
#include "service/proto/queue.pb.h"
#include "service/proto/task.pb.h"
#include "service/util/nogrouperr/no_group.h"

namespace zolvex::api::publicapi::logs {

base::Result<std::vector<std::string>> FetchPendingMessageIds(const Context& ctx,
                                                              redis::Client& user_store,
                                                              redis::Client& database,
                                                              const std::string& user_id,
                                                              const std::string& queue) {
  redis::Cmd got = user_store.Do(ctx, {"HGET", ns::QueuesKey(user_id), queue});
  if (got.Err() && got.Err()->Is(redis::Nil())) return std::vector<std::string>{};
  auto raw = got.Text();
  if (!raw.ok()) return raw.error();
  proto::Queue q;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(*raw, &q));
  // Reading from id "0" returns what this consumer already holds unacknowledged. With ">" the call
  // would take new entries and make them pending, changing the queue by looking at it.
  redis::Cmd pending =
      database.Do(ctx, {"XREADGROUP", "GROUP", "group", "consumer", "COUNT", "2000", "STREAMS",
                        ns::OrderedQueueKey(user_id, q.name()), "0"});
  std::vector<std::string> ids;
  if (const auto& err = pending.Err()) {
    if (err->Is(redis::Nil()) || ::zolvex::util::nogrouperr::OkToIgnore(*err)) return ids;
    return base::Error("error while fetching pending queue messages: " + err->ToString());
  }
  // [[key, [[id, [field, value, ...]], ...]]]
  const auto& streams = pending.Value().elements;
  if (streams.empty() || streams[0].elements.size() < 2) return ids;
  for (const auto& entry : streams[0].elements[1].elements) {
    if (entry.elements.size() < 2) continue;
    const auto& kv = entry.elements[1].elements;
    // Names and values alternate in a flat list, hence the step of two; a nil field list, as for a
    // deleted entry, yields nothing.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i].str != "message") continue;
      proto::Task t;
      if (auto st = proto::Unmarshal(kv[i + 1].str, &t); !st.ok()) {
        return base::Error("error while reading queue messages: " + st.error().ToString());
      }
      ids.push_back(t.messageid());
    }
  }
  return ids;
}

}  // namespace zolvex::api::publicapi::logs
