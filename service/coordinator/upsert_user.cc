/*
 * Reads the stored record first and lets its presence steer the later steps: null means a new
 * user, while a non-null record supplies the database and whatever quota limits or keys the caller
 * left out. Both paths meet in a single PutUser at the end, so an error returned before it leaves
 * the store as it was. The caller's object is filled in along the way and can be partly changed
 * when a later step fails. One clock reading serves the timestamps set in a call.
 */
#include "service/coordinator/upsert_user.h"

#include <chrono>
#include <iterator>
#include <random>

#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/uid/uid.h"

namespace zolvex::coordinator {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string DlqTierFor(int64_t retention_ms) {
  // The table must stay in ascending order, because the scan stops at the first entry long enough:
  // 14 days is 1209600000 ms, which passes 604800000 and stops at 2592000000, giving dlq_30d.
  for (const DlqTier& t : kDlqTiers) {
    if (t.retention_ms >= retention_ms) return t.name;
  }
  return std::end(kDlqTiers)[-1].name;
}

base::Result<proto::User> UpsertUser(const util::context::Context& ctx, users::Store& store,
                                     const pool::Pool& pool, proto::User& user,
                                     const std::optional<proto::SigningKeys>& keys,
                                     const logging::Logger& logger) {
  auto stored_r = store.GetUserRecord(ctx, user.id());
  if (!stored_r.ok()) {
    return base::Error("unable to get user", stored_r.error());
  }
  users::UserPtr stored = *stored_r;
  if (stored) {
    user.set_databaseid(stored->databaseid());  // a user never changes database here
  } else {
    auto dbs = pool.ListDatabases();
    // Must come before the draw, where the modulo by the size is undefined for zero.
    if (dbs.empty()) return base::Error("no databases available");
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    auto it = dbs.begin();
    std::advance(it, static_cast<long>(rng() % dbs.size()));
    user.set_databaseid(it->first);
    logger.Info()
        .Str("user", user.id())
        .Str("databaseId", it->first)
        .Msg("assigned random database to user");
  }
  proto::Quota* q = user.mutable_quota();
  // Only kNotGiven triggers the fallback; -1 passes through as a given value.
  if (q->maxmessagesperday() == kNotGiven) {
    if (!stored) return base::Error("maxMessagesPerDay must be provided for new user");
    q->set_maxmessagesperday(stored->quota().maxmessagesperday());
  }
  if (q->maxrequestspersecond() == kNotGiven) {
    if (!stored) return base::Error("maxRequestsPerSecond must be provided for new user");
    q->set_maxrequestspersecond(stored->quota().maxrequestspersecond());
  }
  const int64_t now = NowMs();
  if (keys) {
    *user.mutable_signingkeys() = *keys;
  } else if (stored) {
    proto::SigningKeys k;
    k.set_current(stored->signingkeys().current());
    k.set_next(stored->signingkeys().next());
    *user.mutable_signingkeys() = k;
  } else {
    proto::SigningKeys k;
    k.set_current(uid::Secret());
    k.set_next(uid::Secret());
    *user.mutable_signingkeys() = k;
  }
  if (!stored) user.set_createdat(now);
  std::string tier = DlqTierFor(q->maxdlqretentiontimemillis());
  // A stored record with an empty tier takes the second branch, so receiving a first tier does not
  // count as a change.
  if (stored && !stored->dlqtier().empty() && stored->dlqtier() != tier) {
    user.set_dlqupdatedat(now);
  } else if (stored) {
    user.set_dlqupdatedat(stored->dlqupdatedat());
  }
  user.set_dlqtier(tier);
  user.set_updatedat(now);
  if (auto st = store.PutUser(ctx, user); !st.ok()) {
    return base::Error("unable to put user", st.error());
  }
  return user;
}

}  // namespace zolvex::coordinator
