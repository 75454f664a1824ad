// Identifiers of the service: random identifiers (base58-check of a fresh UUIDv4), prefixed
// forms, signing keys, workflow run ids, and message ids that carry the id of the database
// holding the message.
//
// All functions may be called from any thread. A failing random source is a fault of the
// platform: generation aborts the process rather than return an identifier that is not random.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "service/proto/fwd.h"

namespace zolvex::uid {

inline constexpr char kInvalidMessageId[] = "invalid message id";

// 16 bytes of a fresh random UUID, version 4, variant 10.
std::string NewUuidBytes();

// A random identifier: 28 characters of base58-check (version byte 1) of a fresh UUID.
std::string New();

// prefix, "_", New().
std::string NewWithPrefix(std::string_view prefix);

// A signing key: "sig_" and a random identifier.
std::string Secret();

// A workflow run id: "wfr_" and 21 characters of base58-check of the first 11 UUID bytes.
std::string WorkflowRun();

// "msg_" and base58 of the encoded CompoundMessageId{database_id, New()}.
base::Result<std::string> NewMessageId(std::string_view database_id);

// The CompoundMessageId inside a message id. "invalid message id" when the text does not
// start with "msg" or is not longer than three characters; a body with characters outside the
// alphabet reads as an empty id without error.
base::Result<proto::CompoundMessageId> ParseMessageId(std::string_view id);

}  // namespace zolvex::uid
