/*
 * Answers permission questions from the flags, command bits, globs and digests of an AclImpl, and
 * lets AclProxy replace that record while other threads are asking. A proxy check enters an epoch
 * section, loads the pointer and forwards to the record. Store and Revoke both go through publish,
 * which swaps the pointer, retires the old record and then raises the change count. The
 * NoAccessACL record is shared between proxies, so neither publish nor the destructor frees it.
 */
#include "kv/acls/acl.h"

#include "concmap/epoch.h"
#include "kv/acls/categories.h"
#include "kv/acls/digest.h"
#include "kv/shared/uuid/uuid.h"
#include "kv/util/reserved_keys.h"

namespace kv::acls {

namespace {

bool matchesAny(const std::vector<util::Regexp>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (p && p->Match(text)) return true;
  }
  return false;
}

bool keyAllowed(const AclImpl& a, std::string_view key) {
  // The persistence layer's own keys are nobody's.
  if (util::IsReservedKey(key)) return false;
  return a.allKeys || matchesAny(a.keyPatterns, key);
}

void deleteImpl(void* p) { delete static_cast<const AclImpl*>(p); }

}  // namespace

bool AclImpl::AllowChanAccess(std::string_view channel, bool literal) const {
  if (allChannels) return true;
  if (literal) return matchesAny(chanPatterns, channel);
  // With literal false the text is looked up as it stands, not matched as a glob: an entry
  // "news.*" admits "news.*" but not "news.a*".
  return chanNameSet.find(channel) != chanNameSet.end();
}

bool AclImpl::AllowCommand(uint16_t id) const {
  return allCommands || Categories::Get().NoAuth().Test(id) || commands.Test(id);
}

bool AclImpl::AllowKeyAccess(std::string_view key) const { return keyAllowed(*this, key); }

bool AclImpl::AllowKeysAccess(std::span<const std::string> keys) const {
  for (const std::string& k : keys) {
    if (!keyAllowed(*this, k)) return false;
  }
  return true;
}

// A prefix stands for all keys that begin with it, so a granted prefix must be at least as wide:
// "user:" admits "user:42:" but not "us".
bool AclImpl::AllowKeyPrefixAccess(std::string_view prefix) const {
  if (allKeys) return true;
  for (const std::string& p : keyPrefixes) {
    if (prefix.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> LiteralGlobPrefix(std::string_view glob) {
  if (glob.empty() || glob.back() != '*') return std::nullopt;
  std::string out;
  // Stops before the last character, the "*" itself. So "*" alone gives an empty prefix, which any
  // text starts with, while "a\**" gives "a*".
  for (size_t i = 0; i + 1 < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= glob.size()) return std::nullopt;  // the final "*" would be escaped
      out.push_back(glob[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool AclImpl::CheckPassword(std::string_view password) const {
  const std::string d = Sha256(password);
  // Every digest is compared in full, so the time taken tells nothing about which one matched.
  bool match = !rootPassHash.empty() && ConstantTimeEqual(rootPassHash, d);
  for (const std::string& h : passwordHashes) match |= ConstantTimeEqual(h, d);
  // The enabled flag is applied last, so a disabled user costs the same comparisons as an enabled
  // one.
  return enabled && match;
}

const std::shared_ptr<const AclImpl>& NoAccessACL() {
  static const std::shared_ptr<const AclImpl> acl = [] {
    auto a = std::make_shared<AclImpl>();
    a->username = shared::uuid::NewUuidString();
    return a;
  }();
  return acl;
}

// username_ is declared before impl_, so the name is copied before release() empties the pointer.
AclProxy::AclProxy(std::unique_ptr<const AclImpl> first)
    : username_(first->username), impl_(first.release()) {}

AclProxy::~AclProxy() {
  // No check can be running: every caller holds a reference to the proxy.
  const AclImpl* cur = impl_.load();
  if (cur != NoAccessACL().get()) delete cur;
}

void AclProxy::publish(const AclImpl* next) {
  // The exchange hands an old pointer to exactly one caller, so concurrent changes cannot retire
  // the same record twice.
  const AclImpl* old = impl_.exchange(next);
  if (old != nullptr && old != NoAccessACL().get()) {
    concmap::epoch::Retire(const_cast<AclImpl*>(old), deleteImpl);
  }
  changes_.fetch_add(1);
}

void AclProxy::Store(std::unique_ptr<const AclImpl> next) { publish(next.release()); }

void AclProxy::Revoke() {
  // Set before publish raises the count, so whoever sees the new count also finds Deleted() true.
  deleted_.store(true);
  publish(NoAccessACL().get());
}

// Each check reads the current record once, inside an epoch section that keeps it alive.
bool AclProxy::AllowChanAccess(std::string_view channel, bool literal) const {
  concmap::epoch::Guard g;
  return impl_.load()->AllowChanAccess(channel, literal);
}

bool AclProxy::AllowCommand(uint16_t id) const {
  concmap::epoch::Guard g;
  return impl_.load()->AllowCommand(id);
}

bool AclProxy::AllowKeyAccess(std::string_view key) const {
  concmap::epoch::Guard g;
  return impl_.load()->AllowKeyAccess(key);
}

bool AclProxy::AllowKeysAccess(std::span<const std::string> keys) const {
  concmap::epoch::Guard g;
  return impl_.load()->AllowKeysAccess(keys);
}

bool AclProxy::AllowKeyPrefixAccess(std::string_view prefix) const {
  concmap::epoch::Guard g;
  return impl_.load()->AllowKeyPrefixAccess(prefix);
}

bool AclProxy::CheckPassword(std::string_view password) const {
  concmap::epoch::Guard g;
  return impl_.load()->CheckPassword(password);
}

}  // namespace kv::acls
