/*
 * Answers who may log in to the server and with which rights, and carries out changes to its
 * users. A change runs under the mutex of definitions_: the definition changes first, then the
 * compiled record in acls_, then the ACL file is written, and delete listeners run only after the
 * mutex is released. The built-in users are never looked up in acls_; their records are built on
 * request from conf_ and def_user_enabled_. Logins test the secret as a password first and then as
 * a sealed token, so sealer_ has to exist before a token is handled.
 */
#include "kv/acls/manager.h"

#include <cstdio>
#include <set>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "kv/acls/categories.h"
#include "kv/acls/digest.h"
#include "kv/acls/user_list_codec.h"
#include "kv/errors/errors.h"
#include "kv/shared/fileutil/fileutil.h"
#include "kv/shared/strutil/names.h"
#include "kv/shared/token/token.h"

namespace kv::acls {

namespace fileutil = shared::fileutil;
namespace token = shared::token;

namespace {

constexpr size_t kMaxMetricLogins = 100;

// "/data" and "/data/" both give "/data/acls" for the name "acls". An empty directory would give
// "/acls", so the code that reads or writes files tests Dir for empty first.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Writes the highest byte first, always eight bytes: 258 becomes six zero bytes, then 1 and 2.
// restore reads the same order back.
void putBE64(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out += char((uint64_t(v) >> (8 * i)) & 0xFF);
}

}  // namespace

const base::Error& ErrNotSaved() {
  static const base::Error e("the change is in effect but the ACL file could not be saved");
  return e;
}

// The read-only digest depends on the port as well as the password, so a configuration for another
// port needs its own call rather than a copy with Port changed.
ManagerConfig ManagerConfig::FromPassword(std::string dir, std::string_view password, int64_t port,
                                          std::string pool_id, bool tls) {
  ManagerConfig c;
  c.Dir = std::move(dir);
  c.PassHash = Sha256(password);
  c.PassHashRo = Sha256(token::ReadonlyPass(password, uint64_t(port)));
  c.PoolId = std::move(pool_id);
  c.Port = port;
  c.Tls = tls;
  return c;
}

base::Result<ManagerConfig> ManagerConfig::FromPasswordHashes(std::string dir,
                                                              std::string_view setting,
                                                              int64_t port, std::string pool_id,
                                                              bool tls) {
  // Both digests come ready-made from the setting, so unlike in FromPassword the port plays no
  // part in them and is only stored.
  ZV_ASSIGN_OR_RETURN(auto hashes, DecodeRootPasswordHashes(setting));
  ManagerConfig c;
  c.Dir = std::move(dir);
  c.PassHash = std::move(hashes.first);
  c.PassHashRo = std::move(hashes.second);
  c.PoolId = std::move(pool_id);
  c.Port = port;
  c.Tls = tls;
  return c;
}

std::shared_ptr<Manager> Manager::NewManager(ManagerConfig conf) {
  return std::make_shared<Manager>(std::move(conf),
                                   shared::logging::DefaultProvider().Logger("acls"));
}

Manager::Manager(ManagerConfig conf, shared::logging::Logger log)
    : conf_(std::move(conf)), log_(std::move(log)) {
  const Categories& cats = Categories::Get();
  // A command that is in both categories is left out: the read-only user gets the "read" set minus
  // the "dangerous" set. The copy is taken so that the subtraction works on this manager's own
  // set.
  readonly_commands_ = *cats.Find("read");
  readonly_commands_.Subtract(*cats.Find("dangerous"));
  // The key comes first and this call always leaves sealer_ set, even when the key file is missing
  // or unreadable. The token methods use sealer_ without a null test.
  loadTokenKey();
  restore();
}

std::string Manager::FilePath() const { return joinPath(conf_.Dir, kAclFileName); }

// ---- built-in users ----

std::shared_ptr<const AclImpl> Manager::builtinRecord(bool readonly) const {
  // The record is a snapshot: a later SetDefaultUserEnabled shows only in records built after it,
  // not in those already handed out. Both built-in users follow the same enabled flag.
  auto a = std::make_shared<AclImpl>();
  a->username = std::string(readonly ? kReadonlyUser : kDefaultUser);
  a->rootPassHash = readonly ? conf_.PassHashRo : conf_.PassHash;
  if (readonly) {
    a->commands = readonly_commands_;
  } else {
    a->allCommands = true;
  }
  a->allKeys = true;
  a->allChannels = true;
  a->enabled = def_user_enabled_.load();
  return a;
}

Definition Manager::defaultUserDef() const {
  // Describes "default" in the same form as a stored user, so that listings and the ACL file can
  // carry it. When the file is loaded only the Enabled field of this record is used; the password
  // digest comes from conf_.
  Definition d;
  const bool on = def_user_enabled_.load();
  d.Changes.OnOff = on ? 1 : -1;
  d.Changes.Passwords = {conf_.PassHash.empty() ? std::string() : HexEncode(conf_.PassHash)};
  d.Changes.Commands = {"+@all"};
  d.Changes.KeyPatterns = {"~*"};
  d.Changes.ChannelPatterns = {"&*"};
  d.Username = std::string(kDefaultUser);
  d.Enabled = on;
  d.AllCommands = d.AllKeys = d.AllChannels = true;
  return d;
}

Manager::ACLPtr Manager::DefaultUser() const { return builtinRecord(false); }
Manager::ACLPtr Manager::RestReadonlyUser() const { return builtinRecord(true); }

Manager::ACLPtr Manager::User(std::string_view name) const {
  if (name == kDefaultUser) return DefaultUser();
  if (name == kReadonlyUser) return RestReadonlyUser();
  // The proxy is shared, not copied, so a caller that keeps it sees the rights that storeACL puts
  // in later and the revocation by deleteACL.
  auto [proxy, found] = acls_.Get(std::string(name));
  if (found) return proxy;
  return NoAccessACL();
}

bool Manager::ValidUser(std::string_view name) const {
  return builtin(name) || acls_.Contains(std::string(name));
}

// ---- logins ----

Manager::ACLPtr Manager::Authenticate(std::string_view user, std::string_view secret) const {
  ACLPtr acl = User(user);
  if (acl->CheckPassword(secret)) return acl;
  // A token is only a wrapped password. What it carries must still pass CheckPassword, so a token
  // stops working once its password is no longer accepted for the user.
  auto pass = TokenPassword(user, secret);
  if (pass && acl->CheckPassword(*pass)) return acl;
  return nullptr;
}

std::optional<std::string> Manager::TokenPassword(std::string_view user,
                                                  std::string_view text) const {
  // The token type has to fit the name. "default" opens only with its own type; "default_ro" is
  // tried as an ordinary user token first, which is the type UserRestToken issues for it, and then
  // as a read-only token.
  if (user == kDefaultUser) return openToken(text, token::kTypeDefault, "");
  auto pass = openToken(text, token::kTypeUser, user);
  if (!pass && user == kReadonlyUser) pass = openToken(text, token::kTypeReadonly, "");
  return pass;
}

std::pair<Manager::ACLPtr, std::string> Manager::AuthenticateRestToken(
    std::string_view text) const {
  auto d = token::Decode(text);
  if (!d) return {nullptr, ""};
  // Only a user token takes the name from its text; the other two types imply it. openToken then
  // gets an empty name for them, because it requires the decoded User field to equal its argument.
  std::string user = d->Type == token::kTypeDefault    ? std::string(kDefaultUser)
                     : d->Type == token::kTypeReadonly ? std::string(kReadonlyUser)
                                                       : d->User;
  auto pass = openToken(text, d->Type, d->Type == token::kTypeUser ? user : "");
  if (!pass) return {nullptr, ""};
  ACLPtr acl = User(user);
  if (!acl->CheckPassword(*pass)) return {nullptr, ""};
  return {acl, user};
}

void Manager::OnAuth(std::string_view name) {
  if (builtin(name)) {
    def_logins_.fetch_add(1);
    return;
  }
  std::string key(name);
  auto [counter, found] = logins_.Get(key);
  // Two first logins of one user may get here together. GetOrPut returns the counter that the map
  // holds, so both add to the same one and no login is lost.
  if (!found) counter = logins_.GetOrPut(key, std::make_shared<std::atomic<uint64_t>>(0)).first;
  counter->fetch_add(1);
}

// ---- compiled rights ----

void Manager::storeACL(const std::string& name, std::unique_ptr<AclImpl> rec) {
  // An existing proxy is refilled instead of replaced, so connections that hold it get the new
  // rights at once. Callers hold the definitions' mutex, which keeps another change from adding
  // the same name between Get and GetOrPut.
  auto [proxy, found] = acls_.Get(name);
  if (found) {
    proxy->Store(std::move(rec));
    return;
  }
  auto fresh = std::make_shared<AclProxy>(std::move(rec));
  auto [held, existed] = acls_.GetOrPut(name, fresh);
  (void)existed;
  (void)held;
}

bool Manager::deleteACL(const std::string& name) {
  // Taking the proxy out of the map stops new lookups, but holders still have it, so it is revoked
  // as well. The login counter goes too: a user created later under this name starts from zero.
  auto [proxy, found] = acls_.GetAndRemove(name);
  if (found) proxy->Revoke();
  logins_.Remove(name);
  return found;
}

uint64_t Manager::AddDeleteListener(std::function<void()> fn) {
  base::MutexLock l(listeners_mu_);
  const uint64_t id = ++next_listener_;
  delete_listeners_.emplace(id, std::move(fn));
  return id;
}

void Manager::RemoveDeleteListener(uint64_t id) {
  base::MutexLock l(listeners_mu_);
  delete_listeners_.erase(id);
}

void Manager::notifyDeleted() {
  // Held while the listeners run, which is what makes RemoveDeleteListener wait for a running one.
  // A listener must therefore not add or remove listeners itself.
  base::MutexLock l(listeners_mu_);
  for (auto& [id, fn] : delete_listeners_) fn();
}

// ---- changes ----

base::Status Manager::Apply(std::string_view name, const ChangeSet& cs) {
  if (builtin(name)) return base::Error(std::string(kErrDefaultModified));
  if (name.empty() || !shared::strutil::IsPlainName(name)) {
    return base::Error(std::string(kErrBadUsername));
  }
  // RunWithLock hands back only a bool, so the rule error and the save status leave the lambda
  // through these two variables. A rule error returns before anything is published or saved.
  std::optional<base::Error> failed;
  base::Status saved;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    auto rec = definitions_.ApplyLocked(name, cs);
    if (!rec) {
      failed = rec.error();
      return false;
    }
    // Published before the save, so a failed write leaves the new rights in force and is reported
    // as ErrNotSaved.
    storeACL(std::string(name), std::move(*rec));
    saved = persistLocked();
    return true;
  });
  if (failed) return *failed;
  return saved;
}

base::Status Manager::Reset(std::string_view name) {
  if (builtin(name)) {
    log_.Error("Error: The 'default' user cannot be modified");
    return base::Ok();
  }
  if (name.empty() || !shared::strutil::IsPlainName(name)) {
    return base::Error(std::string(kErrBadUsername));
  }
  base::Status saved;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    auto rec = definitions_.ResetLocked(name);
    if (!rec) return false;
    storeACL(std::string(name), std::move(rec));
    saved = persistLocked();
    return true;
  });
  return saved;
}

std::pair<bool, base::Status> Manager::Delete(std::string_view name) {
  if (builtin(name)) {
    log_.Error("Error: The 'default' user cannot be modified");
    return {false, base::Ok()};
  }
  bool existed = false;
  bool revoked = false;
  base::Status saved;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    revoked = deleteACL(std::string(name));
    existed = definitions_.DeleteLocked(name);
    saved = persistLocked();
    return true;
  });
  // Runs after the mutex is released, so a listener may call back into the manager for lookups or
  // changes.
  if (revoked) notifyDeleted();
  return {existed, saved};
}

base::Status Manager::ResetAll() {
  base::Status saved;
  bool revoked = false;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    // The |= operator evaluates deleteACL for every name; a short-circuiting || would stop
    // deleting after the first hit. The names have to be read before ClearLocked empties the
    // definitions.
    for (const std::string& name : definitions_.NamesLocked()) revoked |= deleteACL(name);
    definitions_.ClearLocked();
    saved = persistLocked();
    return true;
  });
  if (revoked) notifyDeleted();
  return saved;
}

base::Status Manager::Restore(int64_t ts, const std::vector<Definition>& list) {
  base::Status saved;
  bool revoked = false;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    // When the definitions refuse the list because its timestamp is not newer, the file is not
    // written.
    if (restoreImplLocked(ts, list, &revoked)) saved = persistLocked();
    return true;
  });
  if (revoked) notifyDeleted();
  return saved;
}

std::pair<bool, base::Status> Manager::SetDefaultUserEnabled(bool enabled) {
  base::Status saved;
  bool changed = definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    // An unchanged flag returns early, with no new timestamp and no write. Otherwise the timestamp
    // moves before the save, so the file carries the new time together with the new flag.
    if (def_user_enabled_.load() == enabled) return false;
    definitions_.TouchLocked();
    def_user_enabled_.store(enabled);
    saved = persistLocked();
    return true;
  });
  return {changed, saved};
}

base::Status Manager::Save() {
  base::Status saved;
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    saved = persistLocked();
    return true;
  });
  return saved;
}

// ---- reads ----

std::vector<std::string> Manager::Usernames() const {
  // "default" is added by hand because acls_ holds only stored users. "default_ro" is not listed.
  std::vector<std::string> out{std::string(kDefaultUser)};
  for (std::string& k : acls_.Keys()) out.push_back(std::move(k));
  return out;
}

std::optional<Definition> Manager::GetDefinition(std::string_view name) {
  if (name == kDefaultUser) return defaultUserDef();
  if (name == kReadonlyUser) return std::nullopt;
  return definitions_.GetDefinition(name);
}

std::pair<std::vector<Definition>, int64_t> Manager::AllDefinitions() {
  std::pair<std::vector<Definition>, int64_t> out;
  // The default user's record is built under the same lock that SetDefaultUserEnabled takes, so
  // its flag, the list and the timestamp belong to one moment.
  definitions_.RunWithLock([&]() ZV_REQUIRES(definitions_.Mu()) {
    auto [list, ts] = definitions_.AllDefinitionsLocked();
    out.first.reserve(list.size() + 1);
    out.first.push_back(defaultUserDef());
    for (auto& d : list) out.first.push_back(std::move(d));
    out.second = ts;
    return true;
  });
  return out;
}

// ---- the ACL file ----

base::Status Manager::persistLocked() {
  if (conf_.Dir.empty()) return base::Ok();
  // The file content is the eight-byte timestamp followed by the encoded list with "default" in
  // front. That record is how the enabled flag survives a restart.
  auto [list, ts] = definitions_.AllDefinitionsLocked();
  list.insert(list.begin(), defaultUserDef());
  std::string content;
  putBE64(content, ts);
  content += EncodeUserList(list);
  const std::string path = FilePath();
  base::Status st = fileutil::WriteAtomic(path, [&](fileutil::File& f) {
    return fileutil::WriteWithChecksum(f, [&](fileutil::Writer& w) { return w.Write(content); });
  });
  // A Status is true on success, so this is the normal way out; below it the save has failed.
  if (st) return st;
  log_.Warn("Error while persisting ACLs to file " + errors::Quote(path),
            {{"error", st.error().ToString()}});
  return base::Error(ErrNotSaved().Message() + ": " + st.error().ToString(), ErrNotSaved());
}

void Manager::restore() {
  if (conf_.Dir.empty()) return;
  const std::string path = FilePath();
  if (!fileutil::FileExists(path)) {
    log_.Debug("ACL file doesn't exist: " + errors::Quote(path));
    return;
  }
  int64_t ts = 0;
  std::vector<Definition> list;
  // ts and list may be partly filled when the read fails, for example if the list does not decode
  // after the timestamp was read. They are used only once st has been tested.
  base::Status st = fileutil::ReadFile(path, [&](fileutil::File& f) {
    return fileutil::ReadWithChecksum(f, [&](fileutil::Reader& r) -> base::Status {
      ZV_ASSIGN_OR_RETURN(std::string all, r.ReadAll());
      if (all.size() < 8) return base::Error("unexpected EOF");
      // Each step moves the earlier bytes up by eight bits and adds the next: ending in 1 and 2,
      // the value goes from 1 to 1 * 256 + 2 = 258. The shift is done unsigned so that it is
      // defined for any stored bytes.
      for (int i = 0; i < 8; ++i) ts = int64_t(uint64_t(ts) << 8 | uint8_t(all[i]));
      ZV_ASSIGN_OR_RETURN(list, DecodeUserList(std::string_view(all).substr(8)));
      return base::Ok();
    });
  });
  if (!st) {
    log_.Warn("Error while reading ACLs from file " + errors::Quote(path),
              {{"error", st.error().ToString()}});
    // Keep the unreadable file for the operator: the next save would otherwise replace it.
    const std::string aside = path + std::string(kDamagedSuffix);
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      log_.Warn("Unreadable ACL file moved to " + errors::Quote(aside));
    }
    return;
  }
  definitions_.RunWithLock(
      [&]() ZV_REQUIRES(definitions_.Mu()) { return restoreImplLocked(ts, list); });
}

bool Manager::restoreImplLocked(int64_t ts, const std::vector<Definition>& list, bool* deleted) {
  std::set<std::string, std::less<>> names;
  for (const Definition& d : list) names.insert(d.Username);
  for (const std::string& name : acls_.Keys()) {
    if (names.find(name) == names.end() && deleteACL(name) && deleted != nullptr) *deleted = true;
  }
  // Records of built-in users go to the callback and only switch the enabled flag. The returned
  // records are the stored users', whose proxies are filled in the loop below.
  auto [records, restored] = definitions_.RestoreLocked(
      ts, list, [&](const Definition& d) { def_user_enabled_.store(d.Enabled); });
  if (!restored) return false;
  for (auto& [name, rec] : records) storeACL(name, std::move(rec));
  return true;
}

void Manager::loadTokenKey() {
  std::string key;
  const std::string path = joinPath(conf_.Dir, kTokenKeyFileName);
  if (!conf_.Dir.empty() && fileutil::FileExists(path)) {
    base::Status st = fileutil::ReadFile(path, [&](fileutil::File& f) {
      return fileutil::ReadWithChecksum(f, [&](fileutil::Reader& r) -> base::Status {
        ZV_ASSIGN_OR_RETURN(key, r.ReadAll());
        return base::Ok();
      });
    });
    if (!st || key.size() != kSealKeySize) {
      log_.Warn("Error while reading the REST token key from " + errors::Quote(path) +
                    "; tokens issued before are no longer accepted",
                {{"error", st ? std::string("wrong key size") : st.error().ToString()}});
      // The read may have left bytes of the wrong length in key. Clearing it leads to the same
      // branch as a missing file: a new key is made and, given a directory, saved over the old
      // one.
      key.clear();
    }
  }
  if (key.empty()) {
    // Without a directory the key lives only in memory, so tokens sealed with it cannot be opened
    // by another manager, including one started later.
    key = GeneratePass(kSealKeySize, false);
    if (!conf_.Dir.empty()) {
      base::Status st = fileutil::WriteAtomic(path, [&](fileutil::File& f) {
        return fileutil::WriteWithChecksum(f, [&](fileutil::Writer& w) { return w.Write(key); });
      });
      if (!st) {
        log_.Warn("Error while saving the REST token key to " + errors::Quote(path) +
                      "; tokens will not survive a restart",
                  {{"error", st.error().ToString()}});
      }
    }
  }
  sealer_ = std::make_unique<TokenSealer>(std::move(key));
}

// ---- metrics ----

metrics::AclMetrics Manager::Metrics() const {
  metrics::AclMetrics m;
  m.Timestamp = definitions_.Timestamp();
  // The added one is the default user, which is not among the stored definitions.
  m.Count = int64_t(definitions_.Count()) + 1;
  uint64_t def = def_logins_.load();
  if (def != 0) m.Logins[std::string(kDefaultUser)] = def;
  logins_.ForEach([&](const std::string& name, const std::shared_ptr<std::atomic<uint64_t>>& c) {
    // Returning false ends the walk. The entry for "default" counts towards the limit, so with 100
    // entries allowed it leaves room for 99 others.
    if (m.Logins.size() >= kMaxMetricLogins) return false;
    m.Logins[name] = c->load();
    return true;
  });
  return m;
}

void Manager::RestoreMetrics(std::chrono::system_clock::time_point checkpoint,
                             const metrics::AclMetrics& m) {
  absl::Time now = absl::Now();
  absl::Time day = absl::FromCivil(absl::CivilDay(absl::ToCivilDay(now, absl::UTCTimeZone())),
                                   absl::UTCTimeZone());
  // Counts belong to one UTC day. A checkpoint from 23:59 that is loaded at 00:01 is dropped,
  // while one taken exactly at midnight is kept.
  if (absl::FromChrono(checkpoint) < day) return;
  for (const auto& [name, count] : m.Logins) {
    if (name == kDefaultUser) {
      // The saved count replaces the current one instead of being added to it, so logins counted
      // before this call are lost. Call it before logins are accepted.
      def_logins_.store(count);
    } else if (name == kReadonlyUser || acls_.Contains(name)) {
      logins_.Swap(name, std::make_shared<std::atomic<uint64_t>>(count));
    }
  }
}

uint64_t Manager::Logins() const {
  // Adds up all counters, without the entry limit that Metrics applies.
  uint64_t n = def_logins_.load();
  logins_.ForEach([&](const std::string&, const std::shared_ptr<std::atomic<uint64_t>>& c) {
    n += c->load();
    return true;
  });
  return n;
}

void Manager::ResetMetrics() {
  def_logins_.store(0);
  logins_.Clear();
}

// ---- REST tokens ----

std::string Manager::encodeToken(uint8_t type, std::string_view user, std::string_view password,
                                 bool* ok) const {
  // The name is sealed in for user tokens only. openToken rebuilds these fields from the decoded
  // token, where User must be empty for the other types, so the two places have to change
  // together.
  std::string_view carried = type == token::kTypeUser ? user : std::string_view();
  TokenSealer::Fields f{type, uint64_t(conf_.Port), conf_.Tls, conf_.PoolId, carried};
  auto t = token::Encode(type, conf_.PoolId, user, sealer_->Seal(f, password), uint64_t(conf_.Port),
                         conf_.Tls);
  *ok = t.ok();
  return t.ok() ? *t : std::string();
}

std::optional<std::string> Manager::openToken(std::string_view text, uint8_t type,
                                              std::string_view user) const {
  auto d = token::Decode(text);
  // The visible fields must match this server and the expected user before the seal is opened. The
  // decoded Password is still the sealed form; only Open yields the password itself.
  if (!d || d->Type != type || d->PoolId != conf_.PoolId || d->Port != uint64_t(conf_.Port) ||
      d->Tls != conf_.Tls || d->User != user) {
    return std::nullopt;
  }
  TokenSealer::Fields f{d->Type, d->Port, d->Tls, d->PoolId, d->User};
  auto pass = sealer_->Open(f, d->Password);
  if (!pass) return std::nullopt;
  return *pass;
}

std::optional<std::string> Manager::UserRestToken(std::string_view name,
                                                  std::string_view password) const {
  // The password is tested first, so this method issues no token for a wrong one; NewRestToken
  // makes no such test.
  if (!User(name)->CheckPassword(password)) return std::nullopt;
  bool ok = false;
  std::string t = encodeToken(name == kDefaultUser ? token::kTypeDefault : token::kTypeUser, name,
                              password, &ok);
  if (!ok) return std::nullopt;
  return t;
}

base::Result<std::string> Manager::NewRestToken(std::string_view name,
                                                std::string_view password) const {
  bool ok = false;
  std::string t = encodeToken(token::kTypeUser, name, password, &ok);
  if (!ok) return base::Error("the user name or password is too long for a token");
  return t;
}

std::optional<std::string> Manager::ValidateUserRestToken(std::string_view name,
                                                          std::string_view text) const {
  // Tells only what the token carries. Whether that password still opens the user is not tested
  // here, as Authenticate does.
  return openToken(text, token::kTypeUser, name);
}

}  // namespace kv::acls
