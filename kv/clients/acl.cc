/*
 * Supplies the one shared ACL object that stands for users who have not been identified, answering
 * no to every check.
 */
#include "kv/clients/acl.h"

#include "kv/shared/uuid/uuid.h"

namespace kv::clients {
namespace {

// The ACL of an unknown user: disabled, so every check refuses and no password matches.
class UnknownUserACL final : public ACL {
 public:
  // The name is fixed at construction, so the view returned by Username stays valid as long as the
  // object lives.
  UnknownUserACL() : name_(shared::uuid::NewUuidString()) {}
  bool AllowChanAccess(std::string_view, bool) const override { return false; }
  bool AllowCommand(uint16_t) const override { return false; }
  bool AllowKeyAccess(std::string_view) const override { return false; }
  bool AllowKeysAccess(std::span<const std::string>) const override { return false; }
  bool AllowKeyPrefixAccess(std::string_view) const override { return false; }
  bool CheckPassword(std::string_view) const override { return false; }
  std::string_view Username() const override { return name_; }

 private:
  const std::string name_;
};

}  // namespace

std::shared_ptr<const ACL> PlaceholderACL() {
  // Initialization of a local static is thread-safe, so concurrent first callers get the same
  // object and the same name.
  static const std::shared_ptr<const ACL> acl = std::make_shared<UnknownUserACL>();
  return acl;
}

}  // namespace kv::clients
