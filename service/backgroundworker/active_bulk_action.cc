/*
 * Keeps running bulk actions in a replicated Redis hash, one hash per user, mode and kind, with
 * the deduplication id as field. Adding checks the hash length and then inserts only if the id is
 * absent; replacing overwrites without either check. Listing is the one read that applies the age
 * limit, and it deletes what it finds too old. Values pass through the serializer, which stores
 * the filter as query text inside a protobuf.
 */
#include "service/backgroundworker/active_bulk_action.h"

#include "service/database/bulk_actions.h"
#include "service/namespace/keys.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/records.h"

namespace zolvex::backgroundworker {

namespace {

std::string KeyOf(std::string_view user_id, std::string_view mode, std::string_view kind) {
  return ns::ActiveBulkActionKey(user_id, mode, kind);
}

ActiveBulkAction Make(int64_t created_at, const types::CancelFilter& filter) {
  return ActiveBulkAction{created_at, filter};
}

}  // namespace

bool ActiveBulkAction::Expired(std::chrono::system_clock::time_point now) const {
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Strictly greater: an age of 604800000 ms is still live, 604800001 ms is expired. A CreatedAt
  // in the future gives a negative age and counts as live.
  return now_ms - CreatedAt > kActiveBulkActionExpiryMs;
}

base::Result<std::string> ActiveBulkActionSerializer::Marshal(const ActiveBulkAction& v) const {
  proto::ActiveBulkAction p;
  p.set_createdat(v.CreatedAt);
  p.set_filter(types::EncodeFilter(v.Filter));
  return proto::Marshal(p);
}

base::Result<ActiveBulkAction> ActiveBulkActionSerializer::Unmarshal(std::string_view bytes) const {
  proto::ActiveBulkAction p;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(bytes, &p));
  ActiveBulkAction out;
  out.CreatedAt = p.createdat();
  // A filter that does not parse fails the whole read, so no entry comes back with its time but
  // without its filter.
  ZV_ASSIGN_OR_RETURN(out.Filter, database::ParseQuery(p.filter()));
  return out;
}

std::shared_ptr<const cache::Serializer<ActiveBulkAction>> activeBulkAction() {
  // A function-local static is initialised once even under concurrent first calls, so callers
  // share one stateless serializer.
  static const auto serializer = std::make_shared<const ActiveBulkActionSerializer>();
  return serializer;
}

base::Result<std::unique_ptr<ActiveBulkActionMap>> NewActiveBulkActionMap(
    const Context& ctx, std::shared_ptr<redis::Client> consensus, const std::string& node_id) {
  return ActiveBulkActionMap::New(
      ctx, std::move(consensus), kActiveBulkActionCacheTtl, true, kActiveBulkActionCacheName,
      node_id, std::make_shared<const cache::StringSerializer>(), activeBulkAction());
}

base::Result<AddActiveBulkActionResult> AddActiveBulkAction(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view mode,
    std::string_view kind, const std::string& deduplication_id, int64_t created_at,
    const types::CancelFilter& filter) {
  const std::string key = KeyOf(user_id, mode, kind);
  ZV_ASSIGN_OR_RETURN(int64_t count, m.HLen(ctx, key));
  AddActiveBulkActionResult out;
  // The length is tested before the id is looked up, so at 1000 entries even an id already in the
  // hash gets Full and no Existing. Expired entries count too until a listing removes them.
  if (count >= kMaxActiveBulkActions) {
    out.Full = true;
    return out;
  }
  // The entry already running under the id, if any, stays as it is.
  ZV_ASSIGN_OR_RETURN(out.Existing,
                      m.HSetNXOrGet(ctx, key, deduplication_id, Make(created_at, filter)));
  return out;
}

base::Status ReplaceActiveBulkAction(const Context& ctx, ActiveBulkActionMap& m,
                                     std::string_view user_id, std::string_view mode,
                                     std::string_view kind, const std::string& deduplication_id,
                                     int64_t created_at, const types::CancelFilter& filter) {
  auto set = m.HSet(ctx, KeyOf(user_id, mode, kind), deduplication_id, Make(created_at, filter));
  if (!set.ok()) return set.error();
  return base::Ok();
}

base::Status RemoveActiveBulkAction(const Context& ctx, ActiveBulkActionMap& m,
                                    std::string_view user_id, std::string_view mode,
                                    std::string_view kind, const std::string& deduplication_id) {
  auto removed = m.HDel(ctx, KeyOf(user_id, mode, kind), deduplication_id);
  if (!removed.ok()) return removed.error();
  return base::Ok();
}

base::Result<std::optional<ActiveBulkAction>> GetActiveBulkAction(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view mode,
    std::string_view kind, const std::string& deduplication_id) {
  return m.HGet(ctx, KeyOf(user_id, mode, kind), deduplication_id);
}

base::Result<std::map<std::string, ActiveBulkAction>> ListActiveBulkActions(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view kind,
    std::string_view mode, const logging::Logger& log) {
  // Both names are string_view, so passing mode and kind in the wrong order compiles and reads a
  // different hash.
  ZV_ASSIGN_OR_RETURN(ActiveBulkActionMap::MapPtr all, m.HGetAll(ctx, KeyOf(user_id, mode, kind)));
  std::map<std::string, ActiveBulkAction> out;
  if (all == nullptr) return out;
  // One instant serves the whole listing, so two entries of equal age get the same verdict.
  const auto now = std::chrono::system_clock::now();
  for (const auto& [id, action] : *all) {
    if (action.Expired(now)) {
      base::Status st = RemoveActiveBulkAction(ctx, m, user_id, mode, kind, id);
      if (!st.ok())
        log.Warn().Err(st.error()).Str("deduplicationId", id).Msg(kLogRemoveExpiredFailed);
      continue;
    }
    out.emplace(id, action);
  }
  return out;
}

}  // namespace zolvex::backgroundworker
