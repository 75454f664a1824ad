// The engine's view of the users a connection can log in as: the server's ACL manager.
// Thread-safe: see kv/acls/manager.h.
#pragma once

#include "kv/acls/manager.h"

namespace kv::engine {
using AclManager = acls::Manager;
}  // namespace kv::engine
