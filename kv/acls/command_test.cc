/*
 * Drives the ACL subcommands through RunAclSubcommand against a real Manager and an in-memory
 * client, then compares the reply texts and the state left in the manager. Run sends one
 * subcommand and collects its replies, and One is the shortcut for subcommands that answer with a
 * single value. The tests mostly build their users with SETUSER itself, so a later check depends
 * on the earlier calls in the same test. The dropped_ list records the user names passed to the
 * DropSubscriptions hook, and some tests clear it between steps to look at one call alone.
 */
#include "kv/acls/command.h"

#include <gtest/gtest.h>

#include "kv/acls/digest.h"
#include "kv/clients/in_memory_client.h"
#include "kv/commands/table.h"
#include "kv/errors/errors.h"
#include "kv/shared/token/token.h"

namespace kv::acls {
namespace {

// The default user's password in this fixture. LIST must show its digest, and RESTTOKEN must
// accept it.
constexpr std::string_view kRoot = "root-Password-1";

// GoogleTest builds a new fixture for each test, so users, login state and recorded drops do not
// carry over from one test to the next.
class AclCommandTest : public ::testing::Test {
 protected:
  // Drains the client completely, so no reply is left over for the next call. An array reply is
  // flattened with its element count in front: USERS with one user gives "1", "default".
  std::vector<std::string> Run(std::vector<std::string> args) {
    clients::Context& ctx = clients::GetContext(client_);
    AclCommandHooks hooks;
    // The other two hooks stay unset. dropped_ therefore shows only the calls that remove all
    // subscriptions of a user, not the ones that filter them by the remaining rights.
    hooks.DropSubscriptions = [&](std::string_view u) { dropped_.emplace_back(u); };
    RunAclSubcommand(*m_, client_, ctx, "ACL", clients::Args(args), hooks);
    std::vector<std::string> out;
    while (auto v = client_.PopResponse()) out.push_back(clients::ValueText(*v));
    return out;
  }
  // A reply count other than one fails the test without stopping it, so the empty case returns ""
  // instead of indexing an empty vector.
  std::string One(std::vector<std::string> args) {
    auto r = Run(std::move(args));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? "" : r[0];
  }
  std::vector<std::string> List() { return Run({"LIST"}); }

  std::unique_ptr<Manager> m_ = std::make_unique<Manager>(
      ManagerConfig::FromPassword("", kRoot, 6379, "pool", false), shared::logging::Logger());
  clients::InMemoryClient client_;
  std::vector<std::string> dropped_;
};

// The rows share one manager and run in order. Nearly all of them are refusals or plain queries,
// and the row that creates alice stands last, so that earlier rows such as USERS still see only
// the default user. GENPASS is tried at 0 and 4097, just outside its range of 1 to 4096, and the
// 256-character names and passwords are the shortest that are refused. WHOAMI expects the
// authentication error because nothing has logged this client in.
TEST_F(AclCommandTest, ErrorsAndSimpleReplies) {
  const std::string arity = "ERR wrong number of arguments for 'acl' command";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> reply;
  } cases[] = {
      {{"foo"}, {"ERR unknown command: ACL foo"}},
      {{"DRYRUN", "x"}, {"ERR unknown command: ACL DRYRUN"}},
      {{"users"}, {"1", "default"}},
      {{"USERS", "x"}, {arity}},
      {{"GETUSER", "default_ro"}, {"<NULL>"}},
      {{"GETUSER", "nobody"}, {"<NULL>"}},
      {{"GETUSER"}, {arity}},
      {{"DELUSER", "default"}, {"ERR The 'default' user cannot be removed"}},
      {{"DELUSER"}, {arity}},
      {{"GENPASS", "0"},
       {"ERR ACL GENPASS argument must be the number of bits for the output "
        "password, a positive number up to 4096"}},
      {{"GENPASS", "4097"},
       {"ERR ACL GENPASS argument must be the number of bits for the output "
        "password, a positive number up to 4096"}},
      {{"GENPASS", "x"}, {"ERR value is not an integer or out of range"}},
      {{"GENPASS", "1", "2"}, {arity}},
      {{"LOG"}, {"0"}},
      {{"LOG", "reset"}, {"<OK>"}},
      {{"LOG", "10"}, {"0"}},
      {{"LOG", "x"}, {"ERR value is not an integer or out of range"}},
      {{"LOAD"}, {"<OK>"}},
      {{"SAVE"}, {"<OK>"}},
      {{"SAVE", "x"}, {arity}},
      {{"CAT", "nosuch"}, {"ERR Unknown category 'nosuch'"}},
      {{"CAT", "a", "b"}, {arity}},
      {{"RESTTOKEN", "alice"}, {"ERR invalid syntax. Usage: ACL RESTTOKEN username password"}},
      {{"RESTTOKEN", "alice", "wrong"}, {"ERR Wrong password or user \"alice\" does not exist"}},
      {{"GENTOKEN"}, {"ERR invalid syntax. Usage: ACL GENTOKEN username [password]"}},
      {{"GENTOKEN", "alice", "abcdefgh"},
       {"ERR weak password: insecure password, try including more special characters, using "
        "uppercase letters, using numbers or using a longer password"}},
      {{"WHOAMI"}, {errors::AuthRequired().ToString()}},
      {{"SETUSER"}, {arity}},
      {{"SETUSER", "default", "on"}, {"ERR The 'default' user cannot be modified"}},
      {{"SETUSER", "default_ro"}, {"ERR The 'default' user cannot be modified"}},
      {{"SETUSER", "alice", "nopass"},
       {"ERR nopass is not supported. All users must have a password"}},
      {{"SETUSER", "alice", ">plain"},
       {"ERR Error in ACL SETUSER modifier '>plain': The password must be generated with the ACL "
        "GENTOKEN command"}},
      {{"SETUSER", "alice", "+get|x"},
       {"ERR Error in ACL SETUSER, subcommands modifier '|' is not supported: '+get|x'"}},
      {{"SETUSER", "alice", "+nosuchcommand"},
       {"ERR Error in ACL SETUSER modifier '+nosuchcommand': Unknown command or category name in "
        "ACL"}},
      {{"SETUSER", "alice", "+@nosuchcategory"},
       {"ERR Error in ACL SETUSER modifier '+@nosuchcategory': Unknown command or category name "
        "in ACL"}},
      {{"SETUSER", "alice", "+"}, {"ERR Error in ACL SETUSER modifier '+': Syntax error"}},
      {{"SETUSER", "alice", "x"}, {"ERR Error in ACL SETUSER modifier 'x': Syntax error"}},
      {{"SETUSER", "alice", "%x"}, {"ERR Error in ACL SETUSER modifier '%x': Syntax error"}},
      {{"SETUSER", "alice", ""}, {"ERR Error in ACL SETUSER modifier '': Syntax error"}},
      {{"SETUSER", "alice", "#" + std::string(64, 'a')},
       {"ERR Error in ACL SETUSER modifier '#" + std::string(64, 'a') +
        "': Adding passwords with hash is not supported. Use > with the password generated with "
        "ACL GENTOKEN command instead"}},
      {{"SETUSER", "alice", "!abc"},
       {"ERR Error in ACL SETUSER modifier '!abc': The password hash must be exactly 64 characters "
        "and contain only lowercase hexadecimal characters"}},
      {{"SETUSER", "alice", "!" + std::string(64, 'a')},
       {"ERR Error in ACL SETUSER modifier: password does not exist"}},
      {{"SETUSER", "alice", ">" + std::string(256, 'a')},
       {"ERR Error in ACL SETUSER modifier '>" + std::string(256, 'a') +
        "': The password length must be less than 256 characters"}},
      {{"SETUSER", std::string(256, 'u')},
       {"ERR Error in ACL SETUSER modifier '" + std::string(256, 'u') +
        "': The username length must be less than 256 characters"}},
      {{"SETUSER", "alice", "~"}, {"<OK>"}},
  };
  for (const auto& c : cases) {
    // The failure text names the subcommand and its first argument. The size test is needed
    // because rows such as WHOAMI have no argument.
    EXPECT_EQ(Run(c.args), c.reply) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

// Setting Started by hand stands in for an open MULTI. The reply text for the same arguments is
// covered by the table above, so only the Failed mark is checked here.
TEST_F(AclCommandTest, ArgumentErrorsFailAnOpenTransaction) {
  clients::GetContext(client_).Txn.Started = true;
  One({"LOG", "x"});
  EXPECT_TRUE(clients::GetContext(client_).Txn.Failed);
}

TEST_F(AclCommandTest, GenPassLengths) {
  // One hexadecimal digit carries 4 bits and the count is rounded up: 1 bit gives 1 digit, 5 bits
  // give 2, 256 give 64 and 4096 give 1024.
  for (auto [bits, digits] : {std::pair{"1", 1u}, {"5", 2u}, {"256", 64u}, {"4096", 1024u}}) {
    std::string p = One({"GENPASS", bits});
    EXPECT_EQ(p.size(), digits);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Without an argument the length is that of 256 bits. Two such values being equal by chance is
  // too unlikely to disturb the next check.
  EXPECT_EQ(One({"GENPASS"}).size(), 64u);
  EXPECT_NE(One({"GENPASS"}), One({"GENPASS"}));
}

// Follows a generated token through its uses: as a SETUSER password, at login, as proof for
// RESTTOKEN, and as the carrier of a chosen password that is later removed.
TEST_F(AclCommandTest, TokenPasswordFlow) {
  std::string t = One({"GENTOKEN", "alice"});
  std::string bob = One({"GENTOKEN", "bob"});
  // A token is tied to the user name it was generated for, so bob's token is refused for alice,
  // and the error repeats the whole modifier.
  EXPECT_EQ(One({"SETUSER", "alice", "on", ">" + bob}),
            "ERR Error in ACL SETUSER modifier '>" + bob +
                "': The password must be generated with the ACL GENTOKEN command");
  EXPECT_EQ(One({"SETUSER", "alice", "on", ">" + t, "~cache:*", "+GET", "+acl"}), "<OK>");
  auto acl = m_->Authenticate("alice", t);
  ASSERT_TRUE(acl);
  EXPECT_FALSE(m_->Authenticate("bob", t));
  // The pattern ~cache:* must match the key from its start, so "x" is refused and "cache:x"
  // allowed.
  EXPECT_FALSE(acl->AllowKeyAccess("x"));
  EXPECT_TRUE(acl->AllowKeyAccess("cache:x"));

  // WHOAMI after a login.
  clients::Context& ctx = clients::GetContext(client_);
  // WHOAMI reads the login from the connection's context, so the test fills in the context
  // directly and needs no login command.
  ctx.Auth.ACL = acl;
  ctx.Auth.Authenticated = true;
  EXPECT_EQ(One({"WHOAMI"}), "alice");

  // RESTTOKEN accepts the token in place of the password.
  std::string rest = One({"RESTTOKEN", "alice", t});
  EXPECT_TRUE(m_->Authenticate("alice", rest));
  std::string root = One({"RESTTOKEN", "default", std::string(kRoot)});
  EXPECT_EQ(shared::token::Decode(root)->Type, 1);

  // A strong chosen password goes into a token too; "<" removes it again.
  std::string chosen = One({"GENTOKEN", "alice", "Chosen-Pass_word#42!"});
  EXPECT_EQ(One({"SETUSER", "alice", ">" + chosen}), "<OK>");
  // The password inside the token is what gets stored, so the plain chosen text logs in as well.
  EXPECT_TRUE(m_->Authenticate("alice", "Chosen-Pass_word#42!"));
  EXPECT_EQ(One({"SETUSER", "alice", "<" + chosen}), "<OK>");
  EXPECT_FALSE(m_->Authenticate("alice", "Chosen-Pass_word#42!"));
  // Passwords are separate entries: removing the chosen one must leave the first token valid.
  EXPECT_TRUE(m_->Authenticate("alice", t));
}

// Without a reset among its rules, a SETUSER either applies completely or leaves the user as it
// was.
TEST_F(AclCommandTest, RefusedSetUserChangesNothing) {
  ASSERT_EQ(One({"SETUSER", "alice", "on", "~cache:*", "+@read", "-keys"}), "<OK>");
  const auto before = List();
  // The command rules are rewritten from the resulting set, with the base -@all in front. The user
  // holds most of the read category but not KEYS, which comes out as +@read followed by the
  // exception -keys.
  EXPECT_EQ(before,
            (std::vector<std::string>{"2", "user default on #" + Sha256Hex(kRoot) + " ~* &* +@all",
                                      "user alice on ~cache:* -@all +@read -keys"}));
  // Parser refusals and model refusals alike.
  for (std::vector<std::string> bad : {
           // In each list a valid change comes before the refused rule: "off" and "+set" before an
           // unknown command, "resetkeys" before a bad pattern, "off" before a digest that alice
           // does not have. Equal LIST output proves that the valid part was not kept either.
           std::vector<std::string>{"SETUSER", "alice", "off", "+set", "+bad"},
           {"SETUSER", "alice", "resetkeys", "~[]"},
           {"SETUSER", "alice", "off", "!" + std::string(64, 'b')},
       }) {
    EXPECT_NE(One(bad), "<OK>");
    EXPECT_EQ(List(), before);
  }
  // A refused call must not leave a new user behind, so USERS still counts two.
  EXPECT_EQ(One({"SETUSER", "newbie", "on", "+bad"}).substr(0, 3), "ERR");
  EXPECT_EQ(Run({"USERS"}), (std::vector<std::string>{"2", "default", "alice"}));
  EXPECT_FALSE(m_->GetDefinition("newbie").has_value());
}

// A "reset" before a refused rule stays done, whether the parser or the model refuses; the
// rules after it are dropped with the refusal, and a connection logged in as the user loses its
// old rights at once.
TEST_F(AclCommandTest, ResetBeforeARefusedRuleStaysDone) {
  // AllowCommand takes the numeric command ID, so the ID is looked up once for all cases.
  const uint16_t get = commands::Lookup("GET").ID();
  struct Case {
    std::vector<std::string> rules;
    std::string reply;
  } cases[] = {
      {{"reset", "+bad"},
       "ERR Error in ACL SETUSER modifier '+bad': Unknown command or category name in ACL"},
      {{"+set", "reset", "on", "~x:*", "x"}, "ERR Error in ACL SETUSER modifier 'x': Syntax error"},
      {{"reset", "nopass"}, "ERR nopass is not supported. All users must have a password"},
      {{"reset", "~[]"}, "ERR Error in ACL SETUSER modifier: invalid key pattern"},
  };
  // The previous round leaves eve reset, so each round first gives her a new token and full rights
  // again.
  for (const auto& c : cases) {
    std::string token = One({"GENTOKEN", "eve"});
    ASSERT_EQ(One({"SETUSER", "eve", "on", ">" + token, "~e:*", "+get", "&c"}), "<OK>");
    // This object is kept across the reset on purpose. The checks after it show that rights change
    // for a login that already exists, not just for the next one.
    auto login = m_->Authenticate("eve", token);
    ASSERT_TRUE(login);
    ASSERT_TRUE(login->AllowCommand(get) && login->AllowKeyAccess("e:1") &&
                login->AllowChanAccess("c", true));
    // Forgets drops recorded before the call under test, so that the final comparison sees exactly
    // one.
    dropped_.clear();

    std::vector<std::string> args = {"SETUSER", "eve"};
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    EXPECT_EQ(One(args), c.reply) << c.rules.back();
    // Only the bare form may remain. In the second case "on" and "~x:*" follow the reset but come
    // before the refused "x", so they must not show up.
    EXPECT_EQ(m_->GetDefinition("eve")->String(), "user eve off -@all") << c.rules.back();
    EXPECT_FALSE(login->AllowCommand(get));
    EXPECT_FALSE(login->AllowKeyAccess("e:1"));
    EXPECT_FALSE(login->AllowChanAccess("c", true));
    EXPECT_FALSE(m_->Authenticate("eve", token));
    EXPECT_EQ(dropped_, std::vector<std::string>{"eve"});
  }
  // A reset creates the user it names, as a successful SETUSER would.
  EXPECT_EQ(One({"SETUSER", "newbie", "reset", "+bad"}).substr(0, 3), "ERR");
  ASSERT_TRUE(m_->GetDefinition("newbie").has_value());
  EXPECT_EQ(m_->GetDefinition("newbie")->String(), "user newbie off -@all");
}

// Command and category names are folded to lower case, while key and channel patterns keep their
// case because they are matched against names as sent.
TEST_F(AclCommandTest, RulesAreStoredLowerCasedAndResetApplies) {
  ASSERT_EQ(One({"SETUSER", "alice", "ON", "+GET", "+@READ", "&News.*", "~Key:*"}), "<OK>");
  auto r = Run({"GETUSER", "alice"});
  ASSERT_GE(r.size(), 10u);
  // Nested arrays put their own count into the flattened list. The flags count is r[2], so the
  // flag itself is r[3]; the empty password list takes only r[5]; the keys count is r[9], so the
  // pattern is r[10].
  EXPECT_EQ(r[0], "10");  // RESP2: five pairs
  EXPECT_EQ(r[1], "flags");
  EXPECT_EQ(r[2], "1");
  EXPECT_EQ(r[3], "on");
  EXPECT_EQ(r[4], "passwords");
  EXPECT_EQ(r[6], "commands");
  // "+get" is gone because GET already belongs to the read category.
  EXPECT_EQ(r[7], "-@all +@read");
  EXPECT_EQ(r[8], "keys");
  EXPECT_EQ(r[10], "~Key:*");
  EXPECT_EQ(r[11], "channels");
  EXPECT_EQ(r[13], "&News.*");
  // The reset clears the read category and both patterns first, so only the rules given after it
  // remain.
  ASSERT_EQ(One({"SETUSER", "alice", "reset", "on", "+set"}), "<OK>");
  EXPECT_EQ(m_->GetDefinition("alice")->String(), "user alice on -@all +set");
}

// Gaining channels must not drop anything, while losing them all must.
TEST_F(AclCommandTest, SubscriptionsOfUsersThatLoseChannelsAreDropped) {
  ASSERT_EQ(One({"SETUSER", "alice", "&news.*"}), "<OK>");
  EXPECT_TRUE(dropped_.empty());
  ASSERT_EQ(One({"SETUSER", "alice", "resetchannels"}), "<OK>");
  EXPECT_EQ(dropped_, std::vector<std::string>{"alice"});
  dropped_.clear();
  ASSERT_EQ(One({"SETUSER", "bob", "allchannels"}), "<OK>");
  EXPECT_TRUE(dropped_.empty());
  // "ghost" does not exist, so it is neither counted in the reply nor passed to the hook.
  EXPECT_EQ(One({"DELUSER", "alice", "bob", "ghost"}), "2");
  EXPECT_EQ(dropped_, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(One({"SETUSER", "carol"}), "<OK>");
  // One built-in name refuses the whole DELUSER, so carol, named before it, must survive.
  EXPECT_EQ(One({"DELUSER", "carol", "default_ro"}), "ERR The 'default' user cannot be removed");
  EXPECT_TRUE(m_->GetDefinition("carol").has_value());
}

// Category names are accepted in any case, and commands are listed in lower case.
TEST_F(AclCommandTest, CatAndHelp) {
  auto cats = Run({"CAT"});
  ASSERT_FALSE(cats.empty());
  EXPECT_EQ(cats[0], "24");
  EXPECT_NE(std::find(cats.begin(), cats.end(), "all"), cats.end());
  auto read = Run({"CAT", "READ"});
  EXPECT_NE(std::find(read.begin(), read.end(), "get"), read.end());
  EXPECT_EQ(std::find(read.begin(), read.end(), "set"), read.end());
  auto help = Run({"HELP"});
  ASSERT_EQ(help.size(), 31u);
  EXPECT_EQ(help[0], "30");
  EXPECT_EQ(help[17].back(), ' ');
  EXPECT_EQ(Run({"HELP", "x"}).size(), 1u);
}

}  // namespace
}  // namespace kv::acls
