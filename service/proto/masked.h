// The printer for records that reach log lines. MaskedString is String's text form with every
// secret replaced by "***": password hashes, signing keys, and the password (or whole user
// part) of a URL with credentials, such as a key-value server's "redis://:<password>@host".
// Any code that logs a record uses it, never String.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/proto/fwd.h"

namespace proto {

inline constexpr std::string_view kMask = "***";

std::string MaskedString(const google::protobuf::Message& record);

// The URL with the credentials of its authority replaced: "scheme://***@host..." when the
// user part holds a password, else the URL as it is.
std::string MaskURLCredentials(std::string_view url);

}  // namespace proto
