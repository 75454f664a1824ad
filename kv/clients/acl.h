// ACL is what a connection's context knows of its user's access rights: the checks the engine
// and the pub/sub commands make. The access-control subsystem implements it for real users;
// PlaceholderACL() is the ACL of an unknown user, which every context carries until it
// authenticates: it refuses every check and matches no password. Implementations are immutable
// once shared and safe to use from any thread; the rights of a stored user may change behind
// its ACL, which counts the changes so that a connection can notice them cheaply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kv::clients {

class ACL {
 public:
  virtual ~ACL() = default;
  // `literal`: true for a channel name, false for a subscription pattern (which must equal
  // one of the user's channel rules exactly).
  virtual bool AllowChanAccess(std::string_view channel, bool literal) const = 0;
  virtual bool AllowCommand(uint16_t command_id) const = 0;
  virtual bool AllowKeyAccess(std::string_view key) const = 0;
  virtual bool AllowKeysAccess(std::span<const std::string> keys) const = 0;
  // True when every key that begins with `prefix` may be accessed: the user has all keys, or
  // a key pattern that is a literal text followed by one "*", the text a start of `prefix`.
  virtual bool AllowKeyPrefixAccess(std::string_view prefix) const = 0;
  virtual bool CheckPassword(std::string_view password) const = 0;
  virtual std::string_view Username() const = 0;
  // The count of the changes of the user's rights, which lives as long as the ACL; nullptr for
  // rights that never change. A connection compares it with the count it last saw.
  virtual const std::atomic<uint64_t>* Changes() const { return nullptr; }
  // Whether the user was deleted: connections logged in as it are to be closed.
  virtual bool Deleted() const { return false; }
};

// The ACL of an unknown user: named by a random UUID made once per process, disabled, with no
// password and no rights.
std::shared_ptr<const ACL> PlaceholderACL();

}  // namespace kv::clients
