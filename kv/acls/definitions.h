// The textual model of the stored users: a user's definition (aclDef) and the rule words that
// change it (ChangeSet), its textual form (Definition, whose line ACL LIST shows and whose
// records the ACL file stores), and the set of all definitions of one server (Definitions).
//
// Definitions has one mutex that guards every definition; each public operation takes it,
// except Timestamp and Count, which read atomics. The *Locked operations REQUIRE the caller to
// hold the mutex through RunWithLock (whose function says so with ZV_REQUIRES(defs.Mu())); the
// manager uses them to store compiled rights and save the file in the same critical section as
// the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/acls/acl.h"
#include "kv/acls/command_set.h"
#include "kv/util/glob.h"

namespace kv::acls {

inline constexpr size_t kMaxUsers = 10000;
inline constexpr size_t kMaxPasswords = 10;
inline constexpr size_t kMaxPatterns = 100;

inline constexpr std::string_view kErrMaxUsers =
    "cannot create new user: exceeded max number of users";
inline constexpr std::string_view kErrHashFormat =
    "password hash must be exactly 64 characters and contain only lowercase hexadecimal "
    "characters";
inline constexpr std::string_view kErrNoSuchPassword = "password does not exist";
inline constexpr std::string_view kErrHashNotSupported = "using password hashes is not supported";
inline constexpr std::string_view kErrMaxPasswords =
    "cannot add new password: exceeded max number of passwords per-user";
inline constexpr std::string_view kErrUnknownCommand = "unknown command or category name in ACL";
inline constexpr std::string_view kErrKeyPattern = "invalid key pattern";
inline constexpr std::string_view kErrChannelPattern = "invalid channel pattern";
inline constexpr std::string_view kErrMaxPatterns =
    "cannot add new pattern: exceeded max number of patterns per-user";

// One batch of rule words. Reset starts the change from a fresh definition (SETUSER's "reset").
struct ChangeSet {
  bool Reset = false;
  int OnOff = 0;  // 1 on, -1 off, else unchanged
  std::vector<std::string> Passwords;
  std::vector<std::string> Commands;
  std::vector<std::string> KeyPatterns;
  std::vector<std::string> ChannelPatterns;
};

// The textual form of one user: the change set that rebuilds it from a fresh definition.
struct Definition {
  ChangeSet Changes;
  std::string Username;
  bool Enabled = false;
  bool AllCommands = false;
  bool AllKeys = false;
  bool AllChannels = false;

  // Appends the ACL LIST line (no line end).
  void WriteTo(std::string& out) const;
  std::string String() const;
};

// One stored user's definition. Not synchronised: Definitions' mutex guards it.
class AclDef {
 public:
  explicit AclDef(std::string user);

  // Applies the rules in order and stops at the first error, keeping what came before it.
  base::Status apply(const ChangeSet& cs);
  void reset();
  std::unique_ptr<AclImpl> toACL() const;
  Definition toDefinition() const;

  const std::string& user() const { return user_; }
  const std::vector<std::string>& categories() const { return categories_; }
  const CommandSet& commands() const { return commands_; }

 private:
  base::Status applyPass(const std::vector<std::string>& rules);
  base::Status applyCommands(const std::vector<std::string>& rules);
  base::Status applyPatterns(const std::vector<std::string>& rules, bool keys);
  void describe(const CommandSet& s, char sign, char exception);

  std::string user_;
  std::set<std::string> passwords_;
  std::vector<std::string> categories_;
  CommandSet commands_;
  // Pattern text (with its "~" or "&") to its compiled matcher.
  std::map<std::string, util::Regexp> keyPatterns_;
  std::map<std::string, util::Regexp> channelPatterns_;
  bool enabled_ = false;
  bool allKeys_ = false;
  bool allChannels_ = false;
};

// Current time in Unix nanoseconds.
int64_t NewTimestamp();

class Definitions {
 public:
  Definitions() = default;
  Definitions(const Definitions&) = delete;
  Definitions& operator=(const Definitions&) = delete;

  using Compiled = std::unique_ptr<AclImpl>;

  // Applies the change set to a copy of the user's definition (a fresh one for a new user or
  // a reset) and stores the copy only when every rule is accepted: a refused change set
  // changes nothing and creates no user.
  base::Result<Compiled> Apply(std::string_view name, const ChangeSet& cs);
  // The user's definition back to fresh values (created when missing); null when the user
  // limit forbids creating it.
  Compiled Reset(std::string_view name);
  bool Delete(std::string_view name);
  // Runs fn holding the mutex; fn's result is returned.
  bool RunWithLock(const std::function<bool()>& fn) ZV_EXCLUDES(mu_);
  // The mutex RunWithLock holds, for the annotations of functions that run inside it.
  const base::Mutex& Mu() const ZV_RETURN_CAPABILITY(mu_) { return mu_; }
  std::optional<Definition> GetDefinition(std::string_view name);
  std::pair<std::vector<Definition>, int64_t> AllDefinitions();
  // Replaces every definition by the list's (built-in users' records go to the handler) when
  // ts is newer than the current timestamp; the compiled records in list order, with names.
  std::pair<std::vector<std::pair<std::string, Compiled>>, bool> Restore(
      int64_t ts, const std::vector<Definition>& list,
      const std::function<void(const Definition&)>& builtin);
  int64_t Timestamp() const { return ts_.load(); }
  uint64_t Count() const { return cnt_.load(); }

  // REQUIRE: the mutex is held (inside RunWithLock).
  base::Result<Compiled> ApplyLocked(std::string_view name, const ChangeSet& cs) ZV_REQUIRES(mu_);
  Compiled ResetLocked(std::string_view name) ZV_REQUIRES(mu_);
  bool DeleteLocked(std::string_view name) ZV_REQUIRES(mu_);
  std::pair<std::vector<Definition>, int64_t> AllDefinitionsLocked() const ZV_REQUIRES(mu_);
  std::pair<std::vector<std::pair<std::string, Compiled>>, bool> RestoreLocked(
      int64_t ts, const std::vector<Definition>& list,
      const std::function<void(const Definition&)>& builtin) ZV_REQUIRES(mu_);
  std::vector<std::string> NamesLocked() const ZV_REQUIRES(mu_);
  // Drops every definition and moves the timestamp.
  void ClearLocked() ZV_REQUIRES(mu_);
  // Moves the timestamp forward to now (strictly later than the last one).
  void TouchLocked() ZV_REQUIRES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, AclDef, std::less<>> defs_ ZV_GUARDED_BY(mu_);
  std::atomic<int64_t> ts_{0};
  std::atomic<uint64_t> cnt_{0};
};

}  // namespace kv::acls
