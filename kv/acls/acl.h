// The compiled rights of one user, as connections consult them. AclImpl is immutable once built
// and shared by pointer; AclProxy is what a connection holds for a stored user: the manager
// swaps the record behind it atomically when the user changes or is deleted, so connections
// see the new rights at their next check, and counts every change (Changes), so that what was
// allowed earlier (a queued or blocked command, a subscription) can be asked again. Checks take
// no lock and never fail; AllowCommand is a flag test and two bit tests. Both types are safe to
// use from any number of threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kv/acls/command_set.h"
#include "kv/clients/acl.h"
#include "kv/util/glob.h"

namespace kv::acls {

class AclImpl final : public clients::ACL {
 public:
  std::string username;
  // 32-byte root password digest of a built-in user; empty for stored users.
  std::string rootPassHash;
  // 32-byte digests of the user's passwords.
  std::vector<std::string> passwordHashes;
  CommandSet commands;
  std::vector<util::Regexp> keyPatterns;
  // The literal starts of the key patterns of the form "text*", unescaped.
  std::vector<std::string> keyPrefixes;
  std::vector<util::Regexp> chanPatterns;
  std::set<std::string, std::less<>> chanNameSet;
  bool enabled = false;
  bool allCommands = false;
  bool allKeys = false;
  bool allChannels = false;

  bool AllowChanAccess(std::string_view channel, bool literal) const override;
  bool AllowCommand(uint16_t id) const override;
  bool AllowKeyAccess(std::string_view key) const override;
  bool AllowKeysAccess(std::span<const std::string> keys) const override;
  bool AllowKeyPrefixAccess(std::string_view prefix) const override;
  bool CheckPassword(std::string_view password) const override;
  std::string_view Username() const override { return username; }
};

// The record of every connection before login and of unknown and deleted users: a random UUID
// name, disabled, allowed only the commands that need no authentication. Made once.
const std::shared_ptr<const AclImpl>& NoAccessACL();

// The literal text before the final "*" of a key glob: "user:*" gives "user:", and an escaped
// character counts as itself. None when the glob holds any other wildcard or a class.
std::optional<std::string> LiteralGlobPrefix(std::string_view glob);

class AclProxy final : public clients::ACL {
 public:
  explicit AclProxy(std::unique_ptr<const AclImpl> first);
  ~AclProxy() override;
  AclProxy(const AclProxy&) = delete;
  AclProxy& operator=(const AclProxy&) = delete;

  // Publishes a new record; the old one is freed once no check can still be reading it.
  void Store(std::unique_ptr<const AclImpl> next);
  // Points the proxy at NoAccessACL (the user was deleted); Deleted() from then on.
  void Revoke();

  bool AllowChanAccess(std::string_view channel, bool literal) const override;
  bool AllowCommand(uint16_t id) const override;
  bool AllowKeyAccess(std::string_view key) const override;
  bool AllowKeysAccess(std::span<const std::string> keys) const override;
  bool AllowKeyPrefixAccess(std::string_view prefix) const override;
  bool CheckPassword(std::string_view password) const override;
  std::string_view Username() const override { return username_; }
  const std::atomic<uint64_t>* Changes() const override { return &changes_; }
  bool Deleted() const override { return deleted_.load(); }

 private:
  void publish(const AclImpl* next);

  const std::string username_;
  std::atomic<const AclImpl*> impl_;
  // Raised after each new record is published: whoever sees the new count sees the record.
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> deleted_{false};
};

}  // namespace kv::acls
