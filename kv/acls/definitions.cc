/*
 * Holds the ACL rules of each user and turns them into the AclImpl that access checks use. A
 * ChangeSet is applied to a copy of the user's AclDef, and the copy replaces the stored one only
 * if every rule was accepted; toACL then gives the compiled form to the caller. In the other
 * direction, toDefinition writes the state as rules that can be replayed through Restore. The user
 * map, its count and the timestamp change together under mu_, and methods ending in Locked need
 * the caller to hold it.
 */
#include "kv/acls/definitions.h"

#include <chrono>

#include "absl/strings/ascii.h"
#include "kv/acls/categories.h"
#include "kv/acls/digest.h"
#include "kv/acls/password_strength.h"
#include "kv/commands/table.h"

namespace kv::acls {

namespace {

constexpr std::string_view kAllowAll = "+@all";
constexpr std::string_view kDenyAll = "-@all";

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

std::string lowerName(size_t id) {
  return absl::AsciiStrToLower(std::string(commands::Name(static_cast<uint16_t>(id))));
}

}  // namespace

// Nanoseconds of the system clock, which can be set back. TouchLocked makes up for that.
int64_t NewTimestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Definition ----

void Definition::WriteTo(std::string& out) const {
  // Passwords are stored as bare digests and get their "#" here, while patterns and command rules
  // already carry their sign. The result reads like "user alice on ~cache:* -@all +@read -keys".
  out += "user ";
  out += Username;
  out += Enabled ? " on" : " off";
  for (const auto& p : Changes.Passwords) out += " #" + p;
  for (const auto& p : Changes.KeyPatterns) out += " " + p;
  for (const auto& p : Changes.ChannelPatterns) out += " " + p;
  for (const auto& c : Changes.Commands) out += " " + c;
}

std::string Definition::String() const {
  std::string s;
  WriteTo(s);
  return s;
}

// ---- AclDef ----

AclDef::AclDef(std::string user)
    : user_(std::move(user)),
      categories_{std::string(kDenyAll)},
      commands_(Categories::Get().All().Len()) {}

// Leaves a disabled user without passwords, patterns or commands. The name stays, and so does the
// length of the command set.
void AclDef::reset() {
  passwords_.clear();
  categories_ = {std::string(kDenyAll)};
  commands_.ClearAll();
  keyPatterns_.clear();
  channelPatterns_.clear();
  enabled_ = allKeys_ = allChannels_ = false;
}

// Reset runs first so that the other rules build on an empty user, and OnOff 0 leaves the enabled
// state alone. The first refused rule ends the call with the earlier ones already applied, which
// is why ApplyLocked works on a copy.
base::Status AclDef::apply(const ChangeSet& cs) {
  if (cs.Reset) reset();
  if (cs.OnOff == 1) enabled_ = true;
  if (cs.OnOff == -1) enabled_ = false;
  ZV_RETURN_IF_ERROR(applyPass(cs.Passwords));
  ZV_RETURN_IF_ERROR(applyCommands(cs.Commands));
  ZV_RETURN_IF_ERROR(applyPatterns(cs.KeyPatterns, true));
  return applyPatterns(cs.ChannelPatterns, false);
}

// passwords_ holds SHA-256 digests in hexadecimal. "!" removes by digest, "<" removes by password,
// and removing one that is not there is an error.
base::Status AclDef::applyPass(const std::vector<std::string>& rules) {
  for (const std::string& r : rules) {
    if (r.empty()) continue;
    if (r == "resetpass") {
      passwords_.clear();
    } else if (r[0] == '!') {
      std::string d = r.substr(1);
      if (!IsDigestHex(d)) return err(kErrHashFormat);
      if (passwords_.erase(d) == 0) return err(kErrNoSuchPassword);
    } else if (r[0] == '#') {
      return err(kErrHashNotSupported);
    } else if (r[0] == '<') {
      if (passwords_.erase(Sha256Hex(std::string_view(r).substr(1))) == 0) {
        return err(kErrNoSuchPassword);
      }
    } else if (r[0] == '>') {
      // The limit is tested before the insert, so a full list refuses even a password it already
      // holds.
      if (passwords_.size() >= kMaxPasswords) return err(kErrMaxPasswords);
      std::string_view pass = std::string_view(r).substr(1);
      // Strength can be judged only here, while the plain text is at hand; afterwards only the
      // digest is kept.
      if (auto weak = CheckPasswordStrength(pass)) return base::Error(*weak);
      passwords_.insert(Sha256Hex(pass));
    } else {
      // A stored digest, as definitions replayed from the ACL file carry them.
      if (!IsDigestHex(r)) return err(kErrHashFormat);
      passwords_.insert(r);
    }
  }
  return base::Ok();
}

// First changes commands_ rule by rule, so later rules win: "+@all -get" ends without GET and
// "-get +@all" with it. Then categories_ is rewritten from the resulting set, so its length
// follows from the set and not from how many rules were ever applied.
base::Status AclDef::applyCommands(const std::vector<std::string>& rules) {
  if (rules.empty()) return base::Ok();
  const Categories& cats = Categories::Get();
  for (const std::string& r : rules) {
    if (r == "nocommands" || r == kDenyAll) {
      commands_.ClearAll();
      // Replaces the whole list, so that the first entry is again the base that later rules are
      // described against.
      categories_ = {std::string(kDenyAll)};
      continue;
    }
    if (r == "allcommands" || r == kAllowAll) {
      commands_.Union(cats.All());
      categories_ = {std::string(kAllowAll)};
      continue;
    }
    // The length test also protects the read of r[1] below.
    if (r.size() < 2 || (r[0] != '+' && r[0] != '-')) return err(kErrUnknownCommand);
    CommandSet single;
    // Stays null for an unknown category, an unknown word or a command of type kNone, and all
    // three end in the same error. single is declared outside the branches because set may point
    // to it until the end of the round.
    const CommandSet* set = nullptr;
    if (r[1] == '@') {
      set = cats.Find(std::string_view(r).substr(2));
    } else {
      commands::Command word = commands::Lookup(absl::AsciiStrToUpper(r.substr(1)));
      if (!word.IsZero() && word.Type() != commands::CommandType::kNone) {
        single.Set(word.ID());
        set = &single;
      }
    }
    if (set == nullptr) return err(kErrUnknownCommand);
    if (r[0] == '+') {
      commands_.Union(*set);
    } else {
      commands_.Subtract(*set);
    }
  }
  // An empty and a full set each have one fixed form, however they were reached: removing the last
  // command gives "-@all" even if the base was "+@all".
  if (commands_.Empty()) {
    categories_ = {std::string(kDenyAll)};
  } else if (commands_.IsSuperSet(cats.All())) {
    categories_ = {std::string(kAllowAll)};
  } else {
    // The base in front is kept. With "-@all" the commands present are described as additions;
    // with "+@all" the missing ones are described as removals, so the signs swap.
    std::string base = categories_.empty() ? std::string(kDenyAll) : categories_[0];
    categories_ = {base};
    if (base == kDenyAll) {
      describe(commands_, '+', '-');
    } else {
      describe(cats.All().Difference(commands_), '-', '+');
    }
  }
  return base::Ok();
}

// Appends rules that, replayed after the base, rebuild the set: whole categories first, then
// categories holding most of the rest with their exceptions, then single commands.
void AclDef::describe(const CommandSet& s, char sign, char exception) {
  const Categories& cats = Categories::Get();
  // w is what still has to be described, while s stays whole for the exception test below.
  CommandSet w = s;
  for (const auto* names : {&cats.Top(), &cats.Nested()}) {
    for (std::string_view name : *names) {
      const CommandSet& cat = *cats.Find(name);
      // An empty category has to be skipped, since every set is a superset of it and it would be
      // listed for nothing.
      if (!cat.Empty() && w.IsSuperSet(cat)) {
        categories_.push_back(std::string(1, sign) + "@" + std::string(name));
        w.Subtract(cat);
      }
    }
    for (std::string_view name : *names) {
      const CommandSet& cat = *cats.Find(name);
      if (!IntersectsMajority(w, cat)) continue;
      categories_.push_back(std::string(1, sign) + "@" + std::string(name));
      ForEachBit(cat, [&](size_t id) {
        // Tested against s and not w: a member that an earlier rule already covered is missing
        // from w but must not be taken away again. For a category of 5 with 3 members in w, 1
        // covered earlier and 1 outside s, this gives the category and a single exception.
        if (!s.Test(id)) categories_.push_back(std::string(1, exception) + lowerName(id));
      });
      w.Subtract(cat);
    }
  }
  ForEachBit(w, [&](size_t id) { categories_.push_back(std::string(1, sign) + lowerName(id)); });
}

// Serves keys and channels alike; the flag picks the prefix, the words, the error text and the
// members to change.
base::Status AclDef::applyPatterns(const std::vector<std::string>& rules, bool keys) {
  const char prefix = keys ? '~' : '&';
  const std::string all = keys ? "~*" : "&*";
  const std::string_view allWord = keys ? "allkeys" : "allchannels";
  const std::string_view resetWord = keys ? "resetkeys" : "resetchannels";
  const std::string_view invalid = keys ? kErrKeyPattern : kErrChannelPattern;
  auto& patterns = keys ? keyPatterns_ : channelPatterns_;
  bool& allFlag = keys ? allKeys_ : allChannels_;
  for (const std::string& r : rules) {
    if (r == allWord || r == all) {
      patterns.clear();
      // The catch-all is stored without an expression, so that it still appears in the definition
      // while the flag does the allowing.
      patterns.emplace(all, nullptr);
      allFlag = true;
      continue;
    }
    if (r == resetWord) {
      patterns.clear();
      allFlag = false;
      continue;
    }
    if (r.empty() || r[0] != prefix) return err(invalid);
    auto re = util::GlobToRegexp(std::string_view(r).substr(1));
    if (!re.ok() || *re == nullptr) return err(invalid);
    // With everything allowed, a further pattern adds nothing. It is dropped only after the syntax
    // check, so a malformed one is still refused.
    if (allFlag) continue;
    if (patterns.size() >= kMaxPatterns) return err(kErrMaxPatterns);
    patterns.emplace(r, *re);
  }
  return base::Ok();
}

std::unique_ptr<AclImpl> AclDef::toACL() const {
  auto a = std::make_unique<AclImpl>();
  a->username = user_;
  for (const std::string& p : passwords_) {
    auto raw = HexDecode(p);
    // A digest that cannot be decoded is passed on as its text.
    a->passwordHashes.push_back(raw.ok() ? *raw : p);
  }
  a->commands = commands_;
  a->allCommands = commands_.IsSuperSet(Categories::Get().All());
  a->enabled = enabled_;
  a->allKeys = allKeys_;
  a->allChannels = allChannels_;
  for (const auto& [text, re] : keyPatterns_) {
    // Skips the catch-all entry, whose expression is null.
    if (re) a->keyPatterns.push_back(re);
    if (auto p = LiteralGlobPrefix(std::string_view(text).substr(1))) {
      a->keyPrefixes.push_back(std::move(*p));
    }
  }
  for (const auto& [text, re] : channelPatterns_) {
    // The text after the prefix also goes in as a plain name: "&news.*" adds "news.*" here as well
    // as its expression below.
    a->chanNameSet.insert(text.substr(1));
    if (re) a->chanPatterns.push_back(re);
  }
  return a;
}

Definition AclDef::toDefinition() const {
  Definition d;
  // Never 0, so a replay sets the enabled state explicitly instead of keeping whatever was there.
  d.Changes.OnOff = enabled_ ? 1 : -1;
  d.Changes.Passwords.assign(passwords_.begin(), passwords_.end());
  d.Changes.Commands = categories_;
  for (const auto& [text, re] : keyPatterns_) d.Changes.KeyPatterns.push_back(text);
  for (const auto& [text, re] : channelPatterns_) d.Changes.ChannelPatterns.push_back(text);
  d.Username = user_;
  d.Enabled = enabled_;
  d.AllCommands = commands_.IsSuperSet(Categories::Get().All());
  d.AllKeys = allKeys_;
  d.AllChannels = allChannels_;
  return d;
}

// ---- Definitions ----

bool Definitions::RunWithLock(const std::function<bool()>& fn) {
  base::MutexLock g(mu_);
  return fn();
}

// Keeps the timestamp strictly rising even if the clock stands still or goes back: with last = 100
// and now = 90 it becomes 101.
void Definitions::TouchLocked() {
  int64_t now = NewTimestamp();
  int64_t last = ts_.load();
  ts_.store(now > last ? now : last + 1);
}

base::Result<Definitions::Compiled> Definitions::ApplyLocked(std::string_view name,
                                                             const ChangeSet& cs) {
  auto it = defs_.find(name);
  // The limit applies to new names only; existing users can still be changed when the map is full.
  if (it == defs_.end() && defs_.size() >= kMaxUsers) return err(kErrMaxUsers);
  AclDef copy = it == defs_.end() ? AclDef(std::string(name)) : it->second;
  // On an error the copy is thrown away, so the map, the count and the timestamp stay as they
  // were.
  ZV_RETURN_IF_ERROR(copy.apply(cs));
  Compiled rec = copy.toACL();
  if (it == defs_.end()) {
    defs_.emplace(std::string(name), std::move(copy));
  } else {
    it->second = std::move(copy);
  }
  cnt_.store(defs_.size());
  TouchLocked();
  return rec;
}

base::Result<Definitions::Compiled> Definitions::Apply(std::string_view name, const ChangeSet& cs) {
  base::MutexLock g(mu_);
  return ApplyLocked(name, cs);
}

// Creates the user if the name is new. The result is null when that would exceed kMaxUsers, so
// callers have to test it.
Definitions::Compiled Definitions::ResetLocked(std::string_view name) {
  auto it = defs_.find(name);
  if (it == defs_.end()) {
    if (defs_.size() >= kMaxUsers) return nullptr;
    it = defs_.emplace(std::string(name), AclDef(std::string(name))).first;
    cnt_.store(defs_.size());
  }
  it->second.reset();
  TouchLocked();
  return it->second.toACL();
}

Definitions::Compiled Definitions::Reset(std::string_view name) {
  base::MutexLock g(mu_);
  return ResetLocked(name);
}

bool Definitions::DeleteLocked(std::string_view name) {
  auto it = defs_.find(name);
  bool existed = it != defs_.end();
  if (existed) defs_.erase(it);
  cnt_.store(defs_.size());
  // The timestamp moves even if there was no such user.
  TouchLocked();
  return existed;
}

bool Definitions::Delete(std::string_view name) {
  base::MutexLock g(mu_);
  return DeleteLocked(name);
}

std::optional<Definition> Definitions::GetDefinition(std::string_view name) {
  base::MutexLock g(mu_);
  auto it = defs_.find(name);
  if (it == defs_.end()) return std::nullopt;
  return it->second.toDefinition();
}

// The list and its timestamp are read under the same lock, so they belong together.
std::pair<std::vector<Definition>, int64_t> Definitions::AllDefinitionsLocked() const {
  std::vector<Definition> out;
  out.reserve(defs_.size());
  for (const auto& [name, def] : defs_) out.push_back(def.toDefinition());
  return {std::move(out), ts_.load()};
}

std::pair<std::vector<Definition>, int64_t> Definitions::AllDefinitions() {
  base::MutexLock g(mu_);
  return AllDefinitionsLocked();
}

std::vector<std::string> Definitions::NamesLocked() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : defs_) out.push_back(name);
  return out;
}

void Definitions::ClearLocked() {
  defs_.clear();
  cnt_.store(0);
  TouchLocked();
}

// Replaces all users with the given list, and returns the compiled users with a flag that tells
// whether the list was taken.
std::pair<std::vector<std::pair<std::string, Definitions::Compiled>>, bool>
Definitions::RestoreLocked(int64_t ts, const std::vector<Definition>& list,
                           const std::function<void(const Definition&)>& builtin) {
  std::vector<std::pair<std::string, Compiled>> out;
  // Only a strictly newer list is taken; an equal or older one changes nothing.
  if (ts_.load() >= ts) return {std::move(out), false};
  defs_.clear();
  for (const Definition& d : list) {
    // The built-in users are not kept in this map. Their records go to the callback, if there is
    // one.
    if (d.Username == "default" || d.Username == "default_ro") {
      if (builtin) builtin(d);
      continue;
    }
    auto it = defs_.find(d.Username);
    if (it == defs_.end()) {
      // Users past the limit are left out and the rest of the list goes on. A repeated name is
      // applied on top of its earlier record.
      if (defs_.size() >= kMaxUsers) continue;
      it = defs_.emplace(d.Username, AclDef(d.Username)).first;
    }
    // A stored record replays as far as its rules are still accepted: a rule refused now (a
    // command since removed) is dropped and the rest of the record kept.
    (void)it->second.apply(d.Changes);
    out.emplace_back(d.Username, it->second.toACL());
  }
  cnt_.store(defs_.size());
  // Takes over the list's own timestamp instead of the current time, so offering the same list
  // again is refused.
  ts_.store(ts);
  return {std::move(out), true};
}

std::pair<std::vector<std::pair<std::string, Definitions::Compiled>>, bool> Definitions::Restore(
    int64_t ts, const std::vector<Definition>& list,
    const std::function<void(const Definition&)>& builtin) {
  base::MutexLock g(mu_);
  return RestoreLocked(ts, list, builtin);
}

}  // namespace kv::acls
