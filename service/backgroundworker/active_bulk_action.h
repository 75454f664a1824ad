// Active bulk actions: the running bulk cancellations of every user, one field per action in
// the hash "zolvex:users:<user>:activeBulkAction:<mode>:<kind>", kept in the replicated key
// map "inProgressCancelRequests" so that every node reads them from its local copy while every
// change reaches all nodes. The public API registers an action here before filing its task
// (deduplication and the 1000-per-hash bound), the task handler checks each message or run it
// is about to deliver against them (passive cancellation), and the background worker removes
// the entry once the action is complete.
//
// The operations hold no state of their own; the map is internally synchronised, so they may
// be called from any thread. The 1000 bound is checked before the insert and is not atomic
// with it: two nodes may pass it together.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/cache/replicated.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"
#include "service/types/bulk_action.h"
#include "service/util/context/context.h"

namespace zolvex::backgroundworker {

using util::context::Context;

inline constexpr char kActiveBulkActionCacheName[] = "inProgressCancelRequests";
inline constexpr std::chrono::hours kActiveBulkActionCacheTtl{24};
// The most active actions one user may have per mode and kind.
inline constexpr int64_t kMaxActiveBulkActions = 1000;
// An entry older than this (in ms) counts as gone.
inline constexpr int64_t kActiveBulkActionExpiryMs = 604800000;

inline constexpr char kLogRemoveExpiredFailed[] =
    "failed to remove expired cancel request from the replicated cache";

// One running bulk action: when it was created (Unix ms, equal to its stored record's
// CreatedAt) and the filter the user gave.
struct ActiveBulkAction {
  int64_t CreatedAt = 0;
  types::CancelFilter Filter;

  // True when `now` lies more than 7 days after CreatedAt; exactly 7 days is not expired.
  bool Expired(std::chrono::system_clock::time_point now) const;

  bool operator==(const ActiveBulkAction&) const = default;
};

// The stored form: the protobuf ActiveBulkAction {createdAt, filter as URL query text with the
// keys in order}. Reading fails when either the protobuf or the query text does not parse.
class ActiveBulkActionSerializer final : public cache::Serializer<ActiveBulkAction> {
 public:
  base::Result<std::string> Marshal(const ActiveBulkAction& value) const override;
  base::Result<ActiveBulkAction> Unmarshal(std::string_view bytes) const override;
};
std::shared_ptr<const cache::Serializer<ActiveBulkAction>> activeBulkAction();

// Field: the action's deduplication id; key: ActiveBulkActionKey(user, mode, kind).
using ActiveBulkActionMap = cache::ReplicatedKeyMap<std::string, ActiveBulkAction>;

// The map as the coordinator creates it: on the consensus database, named
// "inProgressCancelRequests", consumer group `node_id`, copies kept 24 h, absent values cached.
// Its invalidation loops are started by the caller (StartInvalidation).
base::Result<std::unique_ptr<ActiveBulkActionMap>> NewActiveBulkActionMap(
    const Context& ctx, std::shared_ptr<redis::Client> consensus, const std::string& node_id);

struct AddActiveBulkActionResult {
  // The entry already stored under the id; none when this call stored the new one (or when
  // the hash was full).
  std::optional<ActiveBulkAction> Existing;
  // The hash already held 1000 or more entries: nothing was written.
  bool Full = false;
};

// Registers the action unless the hash is full; an id already present keeps its entry, which
// is returned so the caller can join the running action or restart an abandoned one.
base::Result<AddActiveBulkActionResult> AddActiveBulkAction(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view mode,
    std::string_view kind, const std::string& deduplication_id, int64_t created_at,
    const types::CancelFilter& filter);

// Overwrites the entry (a restart of an abandoned action under the same id).
base::Status ReplaceActiveBulkAction(const Context& ctx, ActiveBulkActionMap& m,
                                     std::string_view user_id, std::string_view mode,
                                     std::string_view kind, const std::string& deduplication_id,
                                     int64_t created_at, const types::CancelFilter& filter);

base::Status RemoveActiveBulkAction(const Context& ctx, ActiveBulkActionMap& m,
                                    std::string_view user_id, std::string_view mode,
                                    std::string_view kind, const std::string& deduplication_id);

// The entry under the id, expired or not; none when absent.
base::Result<std::optional<ActiveBulkAction>> GetActiveBulkAction(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view mode,
    std::string_view kind, const std::string& deduplication_id);

// The unexpired entries by deduplication id. Expired ones are removed on the way (a failed
// removal is logged at warn level and the entry still left out). Note the order: kind, then
// mode.
base::Result<std::map<std::string, ActiveBulkAction>> ListActiveBulkActions(
    const Context& ctx, ActiveBulkActionMap& m, std::string_view user_id, std::string_view kind,
    std::string_view mode, const logging::Logger& log);

}  // namespace zolvex::backgroundworker
