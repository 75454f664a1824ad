// The records a log server reads from the key-value server at start, written for tests the way
// the service writes them, and an event server configuration that polls quickly.
#pragma once

#include <string>

#include "base/result.h"
#include "logserver/eventserver/eventserver.h"
#include "service/redisclient/client.h"

namespace zolvex::logserver::testing {

// The pool's database `db` at `url` (a field of "redis:pool").
base::Status SeedDatabase(redis::Client& c, const std::string& db, const std::string& url);
// The user `id` of database `db` ("zolvex:users:<id>" and a member of "zolvex:users").
base::Status SeedUser(redis::Client& c, const std::string& id, const std::string& db);
// An event server over the key-value server at `url`, with these basic-auth credentials, quiet,
// polling its streams every 200 ms (100 ms between smaller batches).
eventserver::Config QuickConfig(const std::string& url, const std::string& user,
                                const std::string& password);

}  // namespace zolvex::logserver::testing
