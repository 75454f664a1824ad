// AclManager gives the engine the users a connection can log in as. Until the server's full
// access-control subsystem is in place it knows one user, "default", with the server's
// configured root password and every right; any other name gets an ACL that refuses
// everything. Passwords are kept as SHA-256 digests and compared in constant time.
// Thread-safe: immutable after construction except for the login counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kv/clients/acl.h"

namespace kv::engine {

class AclManager {
 public:
  // An empty password leaves the default user without a password: nobody can log in.
  explicit AclManager(std::string_view root_password);

  std::shared_ptr<const clients::ACL> User(std::string_view name) const;
  void OnAuth(std::string_view name);
  uint64_t Logins() const { return logins_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const clients::ACL> default_user_;
  std::atomic<uint64_t> logins_{0};
};

}  // namespace kv::engine
