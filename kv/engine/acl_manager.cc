/*
 * Answers which rights go with a user name. One built-in user, "default", has its password hashed
 * once at construction and passes each channel, command and key check; another name gets the
 * placeholder ACL. User returns shared pointers to const objects, so connections can hold the same
 * ACL at once, and OnAuth only adds to a counter.
 */
#include "kv/engine/acl_manager.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace kv::engine {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

class DefaultUser final : public clients::ACL {
 public:
  explicit DefaultUser(std::string_view password)
      : has_password_(!password.empty()), digest_(Sha256(password)) {}
  bool AllowChanAccess(std::string_view, bool) const override { return true; }
  bool AllowCommand(uint16_t) const override { return true; }
  bool AllowKeyAccess(std::string_view) const override { return true; }
  bool AllowKeysAccess(std::span<const std::string>) const override { return true; }
  bool CheckPassword(std::string_view password) const override {
    Digest d = Sha256(password);
    // Always compare the full digest so the time taken says nothing about the password.
    bool same = CRYPTO_memcmp(d.data(), digest_.data(), d.size()) == 0;
    // With an empty configured password no login succeeds: an empty attempt gives the same digest,
    // but has_password_ is false and turns the answer to false.
    return has_password_ && same;
  }
  std::string_view Username() const override { return "default"; }

 private:
  bool has_password_;
  Digest digest_;
};

}  // namespace

AclManager::AclManager(std::string_view root_password)
    : default_user_(std::make_shared<DefaultUser>(root_password)) {}

std::shared_ptr<const clients::ACL> AclManager::User(std::string_view name) const {
  if (name == "default") return default_user_;
  return clients::PlaceholderACL();
}

void AclManager::OnAuth(std::string_view) { logins_.fetch_add(1, std::memory_order_relaxed); }

}  // namespace kv::engine
