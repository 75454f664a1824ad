// The request-signing keys of a user: made when a user is first stored without keys, and
// rotated (the next key becomes current, a new next key is made). Pure apart from the random
// source; safe from any thread.
#pragma once

#include <cstdint>

#include "service/proto/fwd.h"

namespace zolvex::uid {

// Two new keys ("sig_" form); created_at and updated_at are `now_ms`.
proto::SigningKeys NewSigningKeys(int64_t now_ms);

// `next` becomes `current` and a new key, different from both, becomes `next`; updated_at is
// `now_ms` (created_at is set too when it was never set).
void RotateSigningKeys(proto::SigningKeys* keys, int64_t now_ms);

}  // namespace zolvex::uid
