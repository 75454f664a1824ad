// Creating and updating users: completes a User record a caller has filled (id, active flag,
// password hash, quota) and writes it to the user store, keeping an existing user's database
// and keys, giving a new user a random pool database and new keys, and deriving the DLQ tier
// from the quota. The coordinator's UpsertUser; safe from any thread (the read and the write
// are separate steps: concurrent upserts of one id end with the later write).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/pool/pool.h"
#include "service/proto/records.h"
#include "service/users/store.h"

namespace zolvex::coordinator {

// The value of maxMessagesPerDay or maxRequestsPerSecond that means "not given".
inline constexpr int32_t kNotGiven = 2147483647;

struct DlqTier {
  const char* name;
  int64_t retention_ms;
};
inline constexpr DlqTier kDlqTiers[] = {
    {"dlq_7d", 604800000}, {"dlq_30d", 2592000000}, {"dlq_90d", 7776000000}};

// The first tier whose retention covers `retention_ms`; the last one otherwise.
std::string DlqTierFor(int64_t retention_ms);

// `user` is completed in place; the stored record is returned. The caller must give a quota.
base::Result<proto::User> UpsertUser(const util::context::Context& ctx, users::Store& store,
                                     const pool::Pool& pool, proto::User& user,
                                     const std::optional<proto::SigningKeys>& keys,
                                     const logging::Logger& logger);

}  // namespace zolvex::coordinator
