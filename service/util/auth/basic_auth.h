// Basic authentication for the operator-facing HTTP APIs (the admin API and the log server): a
// middleware in front of a handler that lets a request through only when its "Authorization"
// header carries the configured user name and password.
//
// The credentials are copied into the returned handler when it is made; the handler holds no
// other state and may serve any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "service/api/server/server.h"

namespace zolvex::util::auth {

inline constexpr char kDefaultRealm[] = "forbidden";
inline constexpr char kUnauthorized[] = "Unauthorized";

// The header must hold "basic " in any letter case followed by the standard Base64 of
// user ":" password (split at the first ":"); both parts are compared in constant time. A
// refusal answers 401 with "WWW-Authenticate: basic realm=<realm>" and the body "Unauthorized",
// and `next` does not run. On success the request local "username" holds the user name.
api::server::Handler WithBasicAuth(std::string user, std::string password,
                                   api::server::Handler next, std::string realm = kDefaultRealm);

// Whether the request carries exactly these credentials (the check of WithBasicAuth).
bool CheckBasicAuth(api::server::Ctx& c, std::string_view user, std::string_view password);

// Constant-time comparison; a length difference shows only that the lengths differ.
bool SecureEqual(std::string_view a, std::string_view b);

}  // namespace zolvex::util::auth
