// Manager owns every user of one key-value server: the built-in users "default" (all rights,
// the root password) and "default_ro" (the read-only REST user), and the stored users, whose
// definitions it keeps in the ACL file of its directory. It checks logins (passwords and REST
// access tokens), counts them for the server's metrics, and issues and validates tokens.
//
// Thread safety: every operation may be called from any thread. Lookups (User, Authenticate)
// take no lock; changes are serialised by the definitions' mutex, under which the compiled
// rights are published and the ACL file is saved, so the file and the rights always follow the
// order in which changes were applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/acls/acl.h"
#include "kv/acls/definitions.h"
#include "kv/acls/token_sealer.h"
#include "kv/clients/acl.h"
#include "kv/metrics/metrics.h"
#include "kv/shared/collections/sync_map.h"
#include "kv/shared/logging/logging.h"

namespace kv::acls {

inline constexpr std::string_view kDefaultUser = "default";
inline constexpr std::string_view kReadonlyUser = "default_ro";
inline constexpr std::string_view kAclFileName = "acls";
// The secret key that seals REST tokens, beside the ACL file.
inline constexpr std::string_view kTokenKeyFileName = "acls.key";
// Where an ACL file that could not be read is moved, so the next save does not destroy it.
inline constexpr std::string_view kDamagedSuffix = ".damaged";
inline constexpr std::string_view kErrDefaultModified = "ERR The 'default' user cannot be modified";
// User names appear in logs, audit entries and listings: no spaces or control characters.
inline constexpr std::string_view kErrBadUsername =
    "ERR Usernames can't be empty or contain spaces or control characters";

// The error every failed save of the ACL file wraps (test with Is).
const base::Error& ErrNotSaved();

struct ManagerConfig {
  std::string Dir;         // directory of the ACL file; empty: no file is read or written
  std::string PassHash;    // 32-byte SHA-256 of the root password ("default")
  std::string PassHashRo;  // 32-byte SHA-256 of the read-only password ("default_ro")
  std::string PoolId;
  int64_t Port = 0;
  bool Tls = false;

  // From a root password: PassHash its digest, PassHashRo the digest of the derived read-only
  // password for the port.
  static ManagerConfig FromPassword(std::string dir, std::string_view password, int64_t port,
                                    std::string pool_id, bool tls);
  // From the root password hash setting.
  static base::Result<ManagerConfig> FromPasswordHashes(std::string dir, std::string_view setting,
                                                        int64_t port, std::string pool_id,
                                                        bool tls);
};

class Manager {
 public:
  // Reads the ACL file of the directory, if any; never fails (problems are logged).
  static std::shared_ptr<Manager> NewManager(ManagerConfig conf);
  Manager(ManagerConfig conf, shared::logging::Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  using ACLPtr = std::shared_ptr<const clients::ACL>;

  // ---- logins ----
  // The rights of a user name: the built-in users' fresh records, a stored user's proxy, or
  // NoAccessACL for an unknown name.
  ACLPtr User(std::string_view name) const;
  bool ValidUser(std::string_view name) const;
  ACLPtr DefaultUser() const;
  ACLPtr RestReadonlyUser() const;
  // AUTH and HELLO: the user's ACL when `secret` is its password, or a REST token issued by
  // this server for exactly this user, pool, port and TLS setting that carries its password;
  // nullptr otherwise. Does not count the login (OnAuth does).
  ACLPtr Authenticate(std::string_view user, std::string_view secret) const;
  // The REST access path: the user that the token names by its type, when every field of the
  // token matches this server and its password opens the user; (nullptr, "") otherwise.
  std::pair<ACLPtr, std::string> AuthenticateRestToken(std::string_view token) const;
  void OnAuth(std::string_view name);

  // ---- changes ----
  // Errors of the rules pass through unchanged (nothing changes then); a save failure wraps
  // ErrNotSaved (the change is in effect but not on disk).
  base::Status Apply(std::string_view name, const ChangeSet& cs);
  base::Status Reset(std::string_view name);
  // Whether the user was defined, and the save's status.
  std::pair<bool, base::Status> Delete(std::string_view name);
  base::Status ResetAll();
  base::Status Restore(int64_t ts, const std::vector<Definition>& list);
  std::pair<bool, base::Status> SetDefaultUserEnabled(bool enabled);
  bool DefaultUserEnabled() const { return def_user_enabled_.load(); }
  // Writes the ACL file now (nothing without a directory).
  base::Status Save();

  // ---- deleted users ----
  // A listener runs on the thread of a change that deleted users, once the change is in effect,
  // so that whoever keeps connections can close those logged in as them (their ACL reports
  // Deleted). Listeners run one at a time; RemoveDeleteListener waits for a running one, so a
  // listener may be destroyed once it was removed.
  uint64_t AddDeleteListener(std::function<void()> fn);
  void RemoveDeleteListener(uint64_t id);

  // ---- reads ----
  std::vector<std::string> Usernames() const;
  std::optional<Definition> GetDefinition(std::string_view name);
  // The default user's definition first, then the stored ones; and the last-change time.
  std::pair<std::vector<Definition>, int64_t> AllDefinitions();

  // ---- metrics ----
  metrics::AclMetrics Metrics() const;
  void RestoreMetrics(std::chrono::system_clock::time_point checkpoint,
                      const metrics::AclMetrics& m);
  void ResetMetrics();
  // Successful logins of every user together.
  uint64_t Logins() const;

  // ---- REST tokens ----
  // A token for the user when the password opens it: type 1 for "default", else type 3.
  std::optional<std::string> UserRestToken(std::string_view name, std::string_view password) const;
  // A type-3 token for any name, unchecked; an error when a field is too long to carry.
  base::Result<std::string> NewRestToken(std::string_view name, std::string_view password) const;
  // The password a type-3 token carries, when the token was issued here for this user.
  std::optional<std::string> ValidateUserRestToken(std::string_view name,
                                                   std::string_view token) const;
  // The password a token carries when it was issued here for this user (type 1 for "default",
  // type 2 or 3 for "default_ro", type 3 for any other name).
  std::optional<std::string> TokenPassword(std::string_view user, std::string_view token) const;

  const ManagerConfig& Config() const { return conf_; }
  std::string FilePath() const;

 private:
  static bool builtin(std::string_view name) {
    return name == kDefaultUser || name == kReadonlyUser;
  }
  std::shared_ptr<const AclImpl> builtinRecord(bool readonly) const;
  Definition defaultUserDef() const;
  void storeACL(const std::string& name, std::unique_ptr<AclImpl> rec);
  // Whether a user's rights were revoked.
  bool deleteACL(const std::string& name);
  void notifyDeleted();
  // REQUIRES: the definitions' mutex is held.
  base::Status persistLocked() ZV_REQUIRES(definitions_.Mu());
  void restore();
  bool restoreImplLocked(int64_t ts, const std::vector<Definition>& list, bool* deleted = nullptr)
      ZV_REQUIRES(definitions_.Mu());
  void loadTokenKey();
  // The password a token carries when it is well formed, issued by this server for its
  // pool, port and TLS setting, and of the expected type and user.
  std::optional<std::string> openToken(std::string_view token, uint8_t type,
                                       std::string_view user) const;
  std::string encodeToken(uint8_t type, std::string_view user, std::string_view password,
                          bool* ok) const;

  ManagerConfig conf_;
  shared::logging::Logger log_;
  Definitions definitions_;
  shared::collections::SyncMap<std::string, std::shared_ptr<AclProxy>> acls_;
  shared::collections::SyncMap<std::string, std::shared_ptr<std::atomic<uint64_t>>> logins_;
  std::atomic<uint64_t> def_logins_{0};
  std::atomic<bool> def_user_enabled_{true};
  CommandSet readonly_commands_;
  std::unique_ptr<TokenSealer> sealer_;
  base::Mutex listeners_mu_;
  uint64_t next_listener_ ZV_GUARDED_BY(listeners_mu_) = 0;
  std::map<uint64_t, std::function<void()>> delete_listeners_ ZV_GUARDED_BY(listeners_mu_);
};

}  // namespace kv::acls
