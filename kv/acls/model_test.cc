// Tests of the ACL model: categories, rules, the description of command sets and the compiled
// checks.
#include <gtest/gtest.h>

#include <random>

#include "kv/acls/acl.h"
#include "kv/acls/categories.h"
#include "kv/acls/definitions.h"
#include "kv/acls/digest.h"
#include "kv/acls/password_strength.h"
#include "kv/commands/table.h"
#include "kv/shared/token/token.h"
#include "kv/util/reserved_keys.h"

namespace kv::acls {
namespace {

uint16_t Id(std::string_view name) { return commands::Lookup(name).ID(); }

bool InCategory(std::string_view cat, std::string_view cmd) {
  // The result of Find is used without a null test, so cat has to be an existing category.
  return Categories::Get().Find(cat)->Test(Id(cmd));
}

constexpr std::string_view kStrongPass = "Tr0ub4dor&3-horse.Staple";

TEST(CategoriesTest, MembershipFollowsTypeAndFlags) {
  // The two lists are samples, not full memberships; a category named in neither is simply not
  // checked. MIGRATE shows that a command can belong to neither read nor write.
  struct Case {
    std::string_view cmd;
    std::vector<std::string_view> in, out;
  } cases[] = {
      {"KEYS", {"read", "keyspace", "dangerous"}, {"write", "string"}},
      {"DEL", {"write", "keyspace"}, {"read", "dangerous"}},
      {"FCALL_RO", {"scripting", "read"}, {"write"}},
      {"MIGRATE", {"keyspace", "dangerous"}, {"read", "write"}},
      {"GET", {"read", "string"}, {"write", "keyspace"}},
      {"SUBSCRIBE", {"pubsub", "read"}, {"write"}},
  };
  for (const auto& c : cases) {
    for (auto cat : c.in) EXPECT_TRUE(InCategory(cat, c.cmd)) << c.cmd << " " << cat;
    for (auto cat : c.out) EXPECT_FALSE(InCategory(cat, c.cmd)) << c.cmd << " " << cat;
    EXPECT_TRUE(InCategory("all", c.cmd));
  }
  EXPECT_TRUE(Categories::Get().NoAuth().Test(Id("AUTH")));
  EXPECT_FALSE(Categories::Get().NoAuth().Test(Id("GET")));
}

TEST(CategoriesTest, TopAndNestedSplitAndCategoryCommands) {
  const Categories& cats = Categories::Get();
  // Each category belongs on one side of the split, so the two sizes must add up to the number of
  // names.
  EXPECT_EQ(cats.Top().size() + cats.Nested().size(), kCategoryNames.size());
  for (auto name : cats.Nested()) {
    bool has_superset = false;
    for (auto other : kCategoryNames) {
      // A nested category lies wholly inside another that holds more commands. Equal sets do not
      // count, hence the strict comparison.
      if (other != name && cats.Find(other)->IsStrictSuperSet(*cats.Find(name))) {
        has_superset = true;
      }
    }
    EXPECT_TRUE(has_superset) << name;
  }
  EXPECT_FALSE(CategoryCommands("nosuch").has_value());
  auto all = CategoryCommands("all");
  ASSERT_TRUE(all.has_value());
  size_t underscored = 0;
  for (const auto& n : commands::Names()) underscored += n[0] == '_';
  // Without at least one such name in the table, the sum below would not show that they are left
  // out.
  EXPECT_GT(underscored, 0u);
  // Commands whose names start with an underscore are hidden from the category listing, so listed
  // plus hidden ones make up the whole table.
  EXPECT_EQ(all->size() + underscored, commands::NumCommands());
  for (const auto& n : *all) EXPECT_NE(n[0], '_');
}

TEST(CommandSetTest, GrowsAndComparesAcrossLengths) {
  // One set starts empty and the other with room for ten IDs, so the operations below meet
  // operands of unequal length.
  CommandSet a, b(10);
  a.Set(100);
  // Setting an ID grows the set just far enough to hold it: ID 100 needs 101 places.
  EXPECT_EQ(a.Len(), 101u);
  EXPECT_FALSE(b.Test(100));
  // A test beyond the end answers false and is not an error.
  EXPECT_FALSE(b.Test(5000));
  b.Union(a);
  EXPECT_TRUE(b.Test(100));
  EXPECT_TRUE(b.IsSuperSet(a));
  // After the union both sets hold just ID 100, and equal sets are supersets of each other but not
  // strict ones.
  EXPECT_FALSE(b.IsStrictSuperSet(a));
  b.Set(3);
  EXPECT_TRUE(b.IsStrictSuperSet(a));
  // The sets are {3, 100} and {100}, so one ID is shared.
  EXPECT_EQ(b.IntersectionCount(a), 1u);
  CommandSet cat;
  for (int i = 0; i < 5; ++i) cat.Set(i);
  CommandSet w;
  w.Set(0), w.Set(1);
  EXPECT_FALSE(IntersectsMajority(w, cat));  // 2 of 5
  w.Set(2);
  EXPECT_TRUE(IntersectsMajority(w, cat));  // 3 of 5
  // An empty category has no majority to reach, so the answer is false.
  EXPECT_FALSE(IntersectsMajority(w, CommandSet()));
}

ChangeSet Commands(std::vector<std::string> rules) {
  ChangeSet cs;
  cs.Commands = std::move(rules);
  return cs;
}

std::string Line(Definitions& defs, const std::string& name) {
  auto d = defs.GetDefinition(name);
  // An unknown user gives a marker text, so a failed comparison prints something readable and no
  // empty optional is opened.
  return d ? d->String() : "<none>";
}

TEST(DefinitionsTest, ListLines) {
  Definitions defs;
  // An empty change set is enough to create a user, who starts disabled and without any rights.
  ASSERT_TRUE(defs.Apply("bob", {}).ok());
  EXPECT_EQ(Line(defs, "bob"), "user bob off -@all");

  ChangeSet alice = Commands({"+@read", "-keys"});
  alice.OnOff = 1;
  alice.KeyPatterns = {"~cache:*"};
  alice.ChannelPatterns = {"&news.*"};
  ASSERT_TRUE(defs.Apply("alice", alice).ok());
  // The rules never mentioned -@all. The listing writes out the base it starts from, so that
  // replaying it does not depend on what the user had before.
  EXPECT_EQ(Line(defs, "alice"), "user alice on ~cache:* &news.* -@all +@read -keys");

  ASSERT_TRUE(defs.Apply("carol", Commands({"+@all", "-keys"})).ok());
  // A set granted from the full side is described as everything minus exceptions.
  EXPECT_EQ(Line(defs, "carol"), "user carol off +@all -keys");
  ASSERT_TRUE(defs.Apply("dave", Commands({"nocommands", "+get"})).ok());
  // The word nocommands is stored by its meaning and comes out as -@all.
  EXPECT_EQ(Line(defs, "dave"), "user dave off -@all +get");

  ChangeSet pass;
  pass.Passwords = {">" + std::string(kStrongPass)};
  ASSERT_TRUE(defs.Apply("dave", pass).ok());
  // Adding a password leaves the command rules alone, and the listing shows its SHA-256 digest in
  // place of the clear text.
  EXPECT_EQ(Line(defs, "dave"), "user dave off #" + Sha256Hex(kStrongPass) + " -@all +get");
}

TEST(DefinitionsTest, EveryCommandOneByOneIsAllCommands) {
  Definitions defs;
  std::vector<std::string> rules;
  // Command IDs run without gaps from 0 to NumCommands() - 1, so this grants each of them by name.
  for (size_t id = 0; id < commands::NumCommands(); ++id) {
    rules.push_back("+" + std::string(commands::Name(uint16_t(id))));
  }
  auto rec = defs.Apply("u", Commands(rules));
  ASSERT_TRUE(rec.ok()) << rec.error();
  // The flag follows from what the set holds, not from whether +@all was ever given.
  EXPECT_TRUE((*rec)->allCommands);
  EXPECT_EQ(Line(defs, "u"), "user u off +@all");
  // The lowest IDs alone never make allCommands.
  auto few = defs.Apply("v", Commands({"+" + std::string(commands::Name(0))}));
  EXPECT_FALSE((*few)->allCommands);
}

// Replaying the description from a fresh definition must rebuild exactly the same set.
TEST(DefinitionsTest, DescriptionReplaysToTheSameSet) {
  // The fixed seed makes each run draw the same rules, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  const size_t n = commands::NumCommands();
  const auto names = kCategoryNames;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> rules;
    // Even rounds build up from nothing and odd rounds cut down from everything, so both forms of
    // description are exercised.
    rules.push_back(round % 2 ? "+@all" : "-@all");
    // Gives one to eight further rules.
    int steps = 1 + rng() % 8;
    for (int s = 0; s < steps; ++s) {
      std::string sign = rng() % 2 ? "+" : "-";
      if (rng() % 2) {
        rules.push_back(sign + "@" + std::string(names[rng() % names.size()]));
      } else {
        // Single commands mixed with categories create the exceptions that are hard to describe,
        // such as a category granted after one of its members was removed.
        rules.push_back(sign + std::string(commands::Name(uint16_t(rng() % n))));
      }
    }
    AclDef def("u");
    ASSERT_TRUE(def.apply(Commands(rules)).ok());
    AclDef replay("u");
    // The description is fed back as rules, so each entry it returns must itself be a valid rule.
    ASSERT_TRUE(replay.apply(Commands(def.categories())).ok());
    EXPECT_EQ(replay.commands(), def.commands()) << "round " << round;
    // Describing the replayed set must give the same text again, so a definition does not drift
    // through repeated saving and loading.
    EXPECT_EQ(replay.categories(), def.categories()) << "round " << round;
  }
}

TEST(DefinitionsTest, RuleErrors) {
  // Sixty-four lowercase hex digits have the form of a SHA-256 digest, so refusals of this value
  // are not about its format.
  const std::string hex(64, 'a');
  struct Case {
    ChangeSet cs;
    std::string_view error;
  };
  auto pw = [](std::vector<std::string> r) {
    ChangeSet cs;
    cs.Passwords = std::move(r);
    return cs;
  };
  auto keys = [](std::vector<std::string> r) {
    ChangeSet cs;
    cs.KeyPatterns = std::move(r);
    return cs;
  };
  auto chans = [](std::vector<std::string> r) {
    ChangeSet cs;
    cs.ChannelPatterns = std::move(r);
    return cs;
  };
  // The prefixes lead to different errors: a malformed digest after ! is a format error, while a
  // well-formed one that the user does not hold is an unknown password. Category names are
  // case-sensitive, so +@READ fails. In the pair allkeys, nokey the valid first entry does not
  // save the second.
  Case cases[] = {
      {pw({"!" + std::string(64, 'A')}), kErrHashFormat},
      {pw({"!" + hex}), kErrNoSuchPassword},
      {pw({"#" + hex}), kErrHashNotSupported},
      {pw({"<nothere"}), kErrNoSuchPassword},
      {pw({"abc"}), kErrHashFormat},
      {pw({">short"}),
       "insecure password, try including more special characters, using uppercase letters, using "
       "numbers or using a longer password"},
      {Commands({"+nosuchcommand"}), kErrUnknownCommand},
      {Commands({"+@nosuch"}), kErrUnknownCommand},
      {Commands({"+@READ"}), kErrUnknownCommand},
      {Commands({"get"}), kErrUnknownCommand},
      {Commands({"+"}), kErrUnknownCommand},
      {keys({"user:*"}), kErrKeyPattern},
      {keys({"~[]"}), kErrKeyPattern},
      {keys({"~abc\\"}), kErrKeyPattern},
      {keys({"allkeys", "nokey"}), kErrKeyPattern},
      {chans({"news"}), kErrChannelPattern},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh set of users, or the checks for a missing user and a zero timestamp
    // would depend on earlier cases.
    Definitions defs;
    auto r = defs.Apply("u", c.cs);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().ToString(), c.error);
    // A refused change set creates nobody.
    EXPECT_FALSE(defs.GetDefinition("u").has_value());
    EXPECT_EQ(defs.Timestamp(), 0);
  }
}

TEST(DefinitionsTest, RefusedChangeSetLeavesTheUserAsItWas) {
  Definitions defs;
  ChangeSet first = Commands({"+get"});
  first.Passwords = {">" + std::string(kStrongPass)};
  first.KeyPatterns = {"~a:*"};
  ASSERT_TRUE(defs.Apply("u", first).ok());
  const std::string before = Line(defs, "u");
  const int64_t ts = defs.Timestamp();
  // Everything in this change set is acceptable except +nosuch. Enabling, the password reset, the
  // full reset and +set would each show in the listing if any of them had been kept.
  ChangeSet bad = Commands({"+set", "+nosuch"});
  bad.OnOff = 1;
  bad.Passwords = {"resetpass"};
  bad.Reset = true;
  EXPECT_FALSE(defs.Apply("u", bad).ok());
  EXPECT_EQ(Line(defs, "u"), before);
  // The timestamp marks accepted changes, so a refused one must not move it.
  EXPECT_EQ(defs.Timestamp(), ts);
}

TEST(DefinitionsTest, PatternsAndPasswordLimits) {
  Definitions defs;
  ChangeSet all;
  all.KeyPatterns = {"allkeys", "~user:*"};
  ASSERT_TRUE(defs.Apply("a", all).ok());
  // The word allkeys is stored as ~*, and the narrower ~user:* after it adds nothing and is
  // dropped.
  EXPECT_EQ(defs.GetDefinition("a")->Changes.KeyPatterns, std::vector<std::string>{"~*"});
  ChangeSet reset;
  // Entries are taken in order: resetkeys first clears ~*, and then ~user:* stands alone.
  reset.KeyPatterns = {"resetkeys", "~user:*"};
  ASSERT_TRUE(defs.Apply("a", reset).ok());
  EXPECT_EQ(defs.GetDefinition("a")->Changes.KeyPatterns, std::vector<std::string>{"~user:*"});

  ChangeSet many;
  // The patterns k0 to k99 fill the limit of 100 exactly, so the next one has to fail.
  for (int i = 0; i < 100; ++i) many.KeyPatterns.push_back("~k" + std::to_string(i));
  ASSERT_TRUE(defs.Apply("b", many).ok());
  ChangeSet one_more;
  one_more.KeyPatterns = {"~k100"};
  EXPECT_EQ(defs.Apply("b", one_more).error().ToString(), kErrMaxPatterns);

  ChangeSet ten;
  // Ten different passwords, ending in a to j, fill the limit exactly.
  for (int i = 0; i < 10; ++i)
    ten.Passwords.push_back(">" + std::string(kStrongPass) + char('a' + i));
  ASSERT_TRUE(defs.Apply("c", ten).ok());
  ChangeSet again;
  again.Passwords = {">" + std::string(kStrongPass) + "a"};  // already held, still refused
  // The limit is checked before duplicates are looked for, so even a password already held is
  // refused.
  EXPECT_EQ(defs.Apply("c", again).error().ToString(), kErrMaxPasswords);
}

TEST(DefinitionsTest, UserLimitAndRestore) {
  Definitions defs;
  for (size_t i = 0; i < kMaxUsers; ++i) {
    ASSERT_TRUE(defs.Apply("u" + std::to_string(i), {}).ok());
  }
  EXPECT_EQ(defs.Apply("one-more", {}).error().ToString(), kErrMaxUsers);
  // With the table full, Reset on a name that is not in it gives a null record, where Apply gives
  // an error.
  EXPECT_EQ(defs.Reset("one-more"), nullptr);
  EXPECT_TRUE(defs.Delete("u0"));
  EXPECT_TRUE(defs.Apply("one-more", {}).ok());
  // One deletion and one addition bring the count back to the limit.
  EXPECT_EQ(defs.Count(), kMaxUsers);

  Definitions small;
  ChangeSet cs = Commands({"+@read", "-keys"});
  cs.OnOff = 1;
  cs.KeyPatterns = {"~x:*"};
  ASSERT_TRUE(small.Apply("alice", cs).ok());
  auto [list, ts] = small.AllDefinitions();
  Definitions restored;
  bool saw_default = false;
  Definition def;
  // A saved list may also hold the default user, which is not an ordinary entry of Definitions.
  def.Username = "default";
  list.push_back(def);
  // Restore passes the default entry to the callback and does not add it, so only one record comes
  // back for two list entries.
  auto [recs, ok] = restored.Restore(ts, list, [&](const Definition&) { saw_default = true; });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(saw_default);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Line(restored, "alice"), Line(small, "alice"));
  // The restored set takes over the saved timestamp and does not stamp a new time.
  EXPECT_EQ(restored.Timestamp(), ts);
  // The same timestamp again is refused.
  EXPECT_FALSE(restored.Restore(ts, list, nullptr).second);
}

std::shared_ptr<const AclImpl> Compile(const ChangeSet& cs) {
  // The Definitions object ends with this function while the record lives on, so the record must
  // not depend on it.
  Definitions defs;
  auto r = defs.Apply("u", cs);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::shared_ptr<const AclImpl>(std::move(*r));
}

TEST(CompiledTest, CommandKeyAndChannelChecks) {
  ChangeSet cs = Commands({"+@read", "-keys", "+set"});
  cs.OnOff = 1;
  cs.KeyPatterns = {"~cache:*", "~id:?"};
  cs.ChannelPatterns = {"&news.*"};
  auto acl = Compile(cs);
  struct Cmd {
    std::string_view name;
    bool allowed;
  } cmds[] = {{"GET", true},  {"SET", true},   {"KEYS", false},    {"DEL", false},
              {"AUTH", true}, {"HELLO", true}, {"FLUSHALL", false}};
  // AUTH and HELLO were granted by no rule; they are allowed because they must work before login.
  for (const auto& c : cmds) EXPECT_EQ(acl->AllowCommand(Id(c.name)), c.allowed) << c.name;
  EXPECT_FALSE(acl->AllowCommand(60000));
  // The star also matches nothing, so cache: itself is allowed, while cach lacks the literal part.
  // The question mark stands for exactly one character: id:7 fits and id:77 does not. A newline
  // counts as an ordinary character.
  struct Key {
    std::string key;
    bool allowed;
  } keys[] = {{"cache:1", true}, {"cache:", true}, {"cach", false},   {"id:7", true},
              {"id:77", false},  {"x", false},     {"cache:\n", true}};
  for (const auto& k : keys) EXPECT_EQ(acl->AllowKeyAccess(k.key), k.allowed) << k.key;
  // Each key may match a different pattern, but a single key without a match refuses the whole
  // list.
  std::vector<std::string> ok_keys{"cache:a", "id:1"}, bad_keys{"cache:a", "nope"};
  EXPECT_TRUE(acl->AllowKeysAccess(ok_keys));
  EXPECT_FALSE(acl->AllowKeysAccess(bad_keys));
  // A command without keys has nothing to refuse, so an empty list is allowed.
  EXPECT_TRUE(acl->AllowKeysAccess({}));
  // Channel names match the glob; patterns must equal it exactly.
  EXPECT_TRUE(acl->AllowChanAccess("news.sport", true));
  EXPECT_FALSE(acl->AllowChanAccess("weather", true));
  EXPECT_TRUE(acl->AllowChanAccess("news.*", false));
  // The pattern news.s* covers only part of what news.* allows and is still refused, since
  // patterns are compared as text.
  EXPECT_FALSE(acl->AllowChanAccess("news.s*", false));
  EXPECT_FALSE(acl->AllowChanAccess("*", false));
}

TEST(CompiledTest, AllKeysStillRefusesReservedKeys) {
  ChangeSet cs;
  cs.KeyPatterns = {"allkeys"};
  auto acl = Compile(cs);
  EXPECT_TRUE(acl->AllowKeyAccess("anything"));
  const std::string reserved = std::string(util::kReservedKeyMarker) + "x";
  // Reserved keys are refused even under ~*, so the widest key right does not reach them.
  EXPECT_FALSE(acl->AllowKeyAccess(reserved));
  EXPECT_FALSE(acl->AllowKeysAccess(std::vector<std::string>{"a", reserved}));
}

TEST(CompiledTest, Passwords) {
  ChangeSet cs;
  cs.Passwords = {">" + std::string(kStrongPass)};
  // OnOff was not set, and a new user starts disabled, so the right password alone is not enough.
  auto off = Compile(cs);
  EXPECT_FALSE(off->CheckPassword(kStrongPass));  // disabled
  cs.OnOff = 1;
  auto on = Compile(cs);
  EXPECT_TRUE(on->CheckPassword(kStrongPass));
  EXPECT_FALSE(on->CheckPassword("wrong"));
  ChangeSet nopass;
  nopass.OnOff = 1;
  auto none = Compile(nopass);
  // An enabled user without passwords cannot log in at all; an empty list does not mean that no
  // password is needed.
  EXPECT_FALSE(none->CheckPassword(""));
}

TEST(CompiledTest, NoAccessAndProxy) {
  const auto& na = NoAccessACL();
  for (size_t id = 0; id < commands::NumCommands(); ++id) {
    // The comparison runs both ways over the whole table: nothing beyond the commands needing no
    // login is allowed, and none of those is missing.
    EXPECT_EQ(na->AllowCommand(uint16_t(id)), Categories::Get().NoAuth().Test(id));
  }
  EXPECT_FALSE(na->AllowKeyAccess("k"));
  EXPECT_FALSE(na->AllowChanAccess("c", true));
  EXPECT_EQ(na->Username().size(), 36u);

  ChangeSet cs = Commands({"+get"});
  cs.KeyPatterns = {"allkeys"};
  Definitions defs;
  AclProxy proxy(std::move(*defs.Apply("u", cs)));
  EXPECT_TRUE(proxy.AllowCommand(Id("GET")));
  EXPECT_FALSE(proxy.AllowCommand(Id("SET")));
  // The second Apply builds on the first, so the new record holds GET and SET. Store puts it in
  // place of the old one, and holders of the proxy see it on their next check.
  proxy.Store(std::move(*defs.Apply("u", Commands({"+set"}))));
  EXPECT_TRUE(proxy.AllowCommand(Id("SET")));
  proxy.Revoke();
  EXPECT_FALSE(proxy.AllowCommand(Id("GET")));
  EXPECT_TRUE(proxy.AllowCommand(Id("AUTH")));
  EXPECT_FALSE(proxy.AllowKeyAccess("k"));
  // Revoking takes the rights away but keeps the name, so the connection can still be told apart.
  EXPECT_EQ(proxy.Username(), "u");
}

TEST(DigestTest, Forms) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Sha256 returns the 32 raw bytes, and HexEncode turns them into the 64 characters that
  // Sha256Hex gives directly.
  EXPECT_EQ(HexEncode(Sha256("")), Sha256Hex(""));
  EXPECT_TRUE(IsDigestHex(Sha256Hex("x")));
  EXPECT_FALSE(IsDigestHex(std::string(63, 'a')));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths compare as unequal, even when one text is the start of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(DigestTest, RootPasswordHashSetting) {
  using shared::token::Base64StdEncode;
  // Two fillers of digest length with different letters, so that swapped halves would be noticed.
  const std::string full(32, 'a'), ro(32, 'b');
  auto ok = DecodeRootPasswordHashes(Base64StdEncode(std::string(1, '\0') + full + ro));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->first, full);
  EXPECT_EQ(ok->second, ro);
  // One byte short of 65. The length is reported for the decoded bytes, not for the base64 text.
  EXPECT_EQ(DecodeRootPasswordHashes(Base64StdEncode(std::string(64, '\0'))).error().ToString(),
            "invalid root password hash length: 64");
  EXPECT_EQ(DecodeRootPasswordHashes(Base64StdEncode("\x01" + full + ro)).error().ToString(),
            "invalid root password hash version: 1");
  // The 65 bytes fill 87 base64 digits at positions 0 to 86, so byte 87, which the error names, is
  // the first place where a padding sign can stand.
  std::string padded = Base64StdEncode(std::string(1, '\0') + full + ro) + "=";
  EXPECT_EQ(DecodeRootPasswordHashes(padded).error().ToString(),
            "illegal base64 data at input byte 87");
}

TEST(PasswordStrengthTest, ThresholdAndHints) {
  // The message lists only what a password lacks. Ab1!_# already has capitals, digits and special
  // characters, so just the length is left to suggest. Lowercase words alone can pass when they
  // are long enough, whereas a long row of one letter cannot.
  struct Case {
    std::string_view password;
    std::optional<std::string> error;
  } cases[] = {
      {"abcdefgh",
       "insecure password, try including more special characters, using uppercase "
       "letters, using numbers or using a longer password"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "insecure password, try including more special characters, using uppercase letters, "
       "using numbers or using a longer password"},
      {"Ab1!_#", "insecure password, try using a longer password"},
      {"correcthorsebatterystaple", std::nullopt},
      {kStrongPass, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPasswordStrength(c.password), c.error) << c.password;
  // Runs and sequences count for at most two characters.
  EXPECT_LT(PasswordEntropy("abcdefghijklmnopqrstuvwxyz"), PasswordEntropy("qazwsxedcrfvtgbyhn"));
  // A generated password has to reach the minimum entropy as well.
  EXPECT_GE(PasswordEntropy(GeneratePass(64, false)), kMinPasswordEntropy);
}

}  // namespace
}  // namespace kv::acls
