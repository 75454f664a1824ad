// Listening sockets for the service's HTTP APIs and the command line's port checks.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::netutil {

// Opens a listening TCP socket on "host:port" ("tcp", "tcp4" or "tcp6"; an empty host means
// every interface, port 0 lets the system choose) with SO_REUSEADDR set before the bind, so a
// restarted server can take its port at once while old connections linger. SO_REUSEPORT is
// never set: no other process may share the port. Returns the descriptor, owned by the caller.
base::Result<int> ListenAddr(std::string_view network, std::string_view address);

// "host:port" of a listening descriptor.
base::Result<std::string> LocalAddress(int fd);

}  // namespace zolvex::netutil
