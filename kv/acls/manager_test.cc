/*
 * Runs the user manager end to end against a real directory: rule changes, logins, the saved file,
 * usage counts and login tokens. Each test has its own directory, and building a second Manager
 * over it plays the part of a restart, because users and the sealing key must then come back from
 * disk. The record that User returns for an ordinary user is live, so tests hold one across Apply,
 * Delete and ResetAll and watch its answers change. The record of the default user instead keeps
 * the state it had when it was fetched. Clearing Dir gives a manager that lives in memory only.
 */
#include "kv/acls/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/acls/digest.h"
#include "kv/commands/table.h"
#include "kv/shared/fileutil/fileutil.h"
#include "kv/shared/token/token.h"

namespace kv::acls {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoot = "root-Password-1";
constexpr std::string_view kStrong = "Str0ng&Pass-word.Here";

// Rights are checked by numeric command ID, so a name first goes through the command table.
uint16_t Id(std::string_view name) { return commands::Lookup(name).ID(); }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("acls_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left files under a reused process ID, and a
    // leftover ACL file would be loaded as saved users.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every configuration points at the same directory, so managers that differ in port, pool or TLS
  // still share the saved users and the key.
  ManagerConfig Conf(int64_t port = 6379, std::string pool = "pool", bool tls = false) {
    return ManagerConfig::FromPassword(dir_.string(), kRoot, port, pool, tls);
  }
  std::unique_ptr<Manager> New(ManagerConfig c) {
    return std::make_unique<Manager>(std::move(c), shared::logging::Logger());
  }
  std::unique_ptr<Manager> New() { return New(Conf()); }

  // A user alice with a known password, made through a token as the ACL command does.
  void AddAlice(Manager& m, std::vector<std::string> commands = {"+get"}) {
    // The rights are narrow on purpose: GET only, and keys under cache: only, so that tests can
    // tell a grant from a refusal. A failed ASSERT_TRUE leaves just this helper, and the calling
    // test goes on.
    ChangeSet cs;
    cs.OnOff = 1;
    cs.Passwords = {">" + std::string(kStrong)};
    cs.Commands = std::move(commands);
    cs.KeyPatterns = {"~cache:*"};
    ASSERT_TRUE(m.Apply("alice", cs).ok());
  }

  fs::path dir_;
};

TEST_F(ManagerTest, BuiltinUsers) {
  auto m = New();
  EXPECT_EQ(m->Apply("default", {}).error().ToString(), kErrDefaultModified);
  EXPECT_EQ(m->Apply("default_ro", {}).error().ToString(), kErrDefaultModified);
  // The read-only user is valid for login but has no definition and is missing from the list of
  // names.
  EXPECT_FALSE(m->GetDefinition("default_ro").has_value());
  EXPECT_TRUE(m->ValidUser("default_ro"));
  EXPECT_FALSE(m->ValidUser("nobody"));
  EXPECT_EQ(m->Usernames(), std::vector<std::string>{"default"});
  EXPECT_FALSE(m->Delete("default").first);

  auto def = m->User("default");
  EXPECT_TRUE(def->CheckPassword(kRoot));
  EXPECT_FALSE(def->CheckPassword("other"));
  EXPECT_TRUE(def->AllowCommand(Id("FLUSHALL")));
  auto ro = m->User("default_ro");
  // The read-only password is derived from the root password and the port, so no second secret has
  // to be configured.
  EXPECT_TRUE(ro->CheckPassword(shared::token::ReadonlyPass(kRoot, 6379)));
  EXPECT_FALSE(ro->CheckPassword(kRoot));
  EXPECT_TRUE(ro->AllowCommand(Id("GET")));
  // KEYS is a read command too, yet it is refused: the read-only user gets less than the whole
  // read category.
  EXPECT_FALSE(ro->AllowCommand(Id("KEYS")));
  EXPECT_FALSE(ro->AllowCommand(Id("SET")));
  // An unknown name still yields a record, so a caller can check a password without a null test;
  // that record refuses even the empty password.
  EXPECT_FALSE(m->User("nobody")->CheckPassword(""));

  EXPECT_EQ(m->GetDefinition("default")->String(),
            "user default on #" + Sha256Hex(kRoot) + " ~* &* +@all");
  EXPECT_TRUE(m->SetDefaultUserEnabled(false).first);
  // The first value tells whether the state changed. The user is already disabled here, so the
  // second call reports false.
  EXPECT_FALSE(m->SetDefaultUserEnabled(false).first);
  EXPECT_FALSE(m->User("default")->CheckPassword(kRoot));
  EXPECT_TRUE(def->CheckPassword(kRoot));  // a record is a snapshot taken at login
}

TEST_F(ManagerTest, ConnectionsFollowChangesThroughTheProxy) {
  auto m = New();
  AddAlice(*m);
  auto held = m->User("alice");
  EXPECT_TRUE(held->AllowCommand(Id("GET")));
  EXPECT_FALSE(held->AllowCommand(Id("SET")));
  ChangeSet more;
  more.Commands = {"+set"};
  ASSERT_TRUE(m->Apply("alice", more).ok());
  EXPECT_TRUE(held->AllowCommand(Id("SET")));
  // A refused change leaves the rights alone.
  ChangeSet bad;
  // The first rule is valid and only the second fails. If rules took effect one at a time, SET
  // would already be lost when the error is found.
  bad.Commands = {"-set", "+nosuch"};
  EXPECT_FALSE(m->Apply("alice", bad).ok());
  EXPECT_TRUE(held->AllowCommand(Id("SET")));
  EXPECT_TRUE(m->Delete("alice").first);
  EXPECT_FALSE(held->AllowCommand(Id("GET")));
  // A deleted user's open connection keeps the commands that need no login, so it can still
  // authenticate as someone else.
  EXPECT_TRUE(held->AllowCommand(Id("AUTH")));
  EXPECT_FALSE(held->AllowKeyAccess("cache:1"));
  EXPECT_FALSE(m->Delete("alice").first);
}

TEST_F(ManagerTest, FileIsWrittenPrivatelyAndRestored) {
  {
    auto m = New();
    AddAlice(*m, {"+@read", "-keys"});
    // The second value is the status of the save, so from here on the file holds both alice and
    // the disabled default user.
    ASSERT_TRUE(m->SetDefaultUserEnabled(false).second.ok());
  }
  const std::string path = (dir_ / "acls").string();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "acls.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the fixed offsets used below: the first four bytes, and the third byte from the end.
  ASSERT_GT(bytes.size(), 12u);
  uint32_t crc = 0;
  // The checksum is stored high byte first: bytes 01 02 03 04 give 0x01020304. The cast matters
  // where char is signed, as a byte of 0x80 or more would otherwise set all the upper bits.
  for (int i = 0; i < 4; ++i) crc = crc << 8 | uint8_t(bytes[i]);
  EXPECT_EQ(crc, shared::fileutil::Crc32c(std::string_view(bytes).substr(4)));

  auto m = New();
  auto d = m->GetDefinition("alice");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->String(), "user alice on #" + Sha256Hex(kStrong) + " ~cache:* -@all +@read -keys");
  EXPECT_FALSE(m->DefaultUserEnabled());
  EXPECT_TRUE(m->User("alice")->CheckPassword(kStrong));
  EXPECT_FALSE(m->User("alice")->AllowCommand(Id("KEYS")));

  // One changed byte: the checksum fails, only the built-in users remain, and the file is kept
  // aside rather than overwritten by the next save.
  bytes[bytes.size() - 3] ^= 0x20;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Loading must survive the bad checksum: construction succeeds, and the old bytes move to a name
  // of their own.
  auto damaged = New();
  EXPECT_FALSE(damaged->GetDefinition("alice").has_value());
  EXPECT_EQ(damaged->Usernames(), std::vector<std::string>{"default"});
  EXPECT_TRUE(fs::exists(path + ".damaged"));
}

TEST_F(ManagerTest, FailedSaveIsReported) {
  auto m = New();
  // A directory where the temporary file must go makes every save fail, even for root.
  fs::create_directories(dir_ / "acls.tmp" / "x");
  ChangeSet cs;
  cs.OnOff = 1;
  base::Status st = m->Apply("bob", cs);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNotSaved()));
  // The change is in effect; it is only not on disk.
  EXPECT_TRUE(m->GetDefinition("bob").has_value());
  EXPECT_FALSE(m->Save().ok());
  // Like Apply, Delete takes effect in memory before the save fails, so bob is gone although the
  // status is an error.
  EXPECT_FALSE(m->Delete("bob").second.ok());
  fs::remove_all(dir_ / "acls.tmp");
  EXPECT_TRUE(m->Save().ok());
  // The Save above wrote the state after the deletion, so a restart does not bring bob back.
  EXPECT_FALSE(New()->GetDefinition("bob").has_value());
}

TEST_F(ManagerTest, DeleteOfUnknownUserStillSavesAndEmptyDirWritesNothing) {
  auto m = New();
  EXPECT_FALSE(m->Delete("ghost").first);
  EXPECT_TRUE(fs::exists(dir_ / "acls"));

  ManagerConfig c = Conf();
  c.Dir.clear();
  auto mem = New(c);
  AddAlice(*mem);
  EXPECT_TRUE(mem->Save().ok());
  EXPECT_TRUE(mem->GetDefinition("alice").has_value());
}

TEST_F(ManagerTest, Metrics) {
  auto m = New();
  auto empty = m->Metrics();
  EXPECT_TRUE(empty.Logins.empty());
  // The default user counts as one; default_ro is not counted.
  EXPECT_EQ(empty.Count, 1);
  AddAlice(*m);
  m->OnAuth("default_ro");
  m->OnAuth("default");
  m->OnAuth("alice");
  auto met = m->Metrics();
  EXPECT_EQ(met.Count, 2);
  // The login of default_ro is booked under default, which makes 1 + 1 = 2.
  EXPECT_EQ(met.Logins["default"], 2u);
  EXPECT_EQ(met.Logins["alice"], 1u);
  EXPECT_EQ(met.Timestamp, m->AllDefinitions().second);
  EXPECT_EQ(m->Logins(), 3u);

  metrics::AclMetrics saved;
  saved.Logins = {{"default", 7}, {"alice", 5}, {"gone", 3}};
  // Counts saved 48 hours ago are too old to be taken over, so default stays at 2.
  m->RestoreMetrics(std::chrono::system_clock::now() - std::chrono::hours(48), saved);
  EXPECT_EQ(m->Metrics().Logins["default"], 2u);
  m->RestoreMetrics(std::chrono::system_clock::now(), saved);
  met = m->Metrics();
  // Restored counts replace the current ones: 7, not 2 + 7 = 9.
  EXPECT_EQ(met.Logins["default"], 7u);
  EXPECT_EQ(met.Logins["alice"], 5u);
  // A saved count for a name that is no longer a user is dropped.
  EXPECT_EQ(met.Logins.count("gone"), 0u);
  m->Delete("alice");
  EXPECT_EQ(m->Metrics().Logins.count("alice"), 0u);
  m->ResetMetrics();
  EXPECT_TRUE(m->Metrics().Logins.empty());
}

TEST_F(ManagerTest, TokensHideThePasswordAndCheckEveryField) {
  auto m = New();
  AddAlice(*m);
  EXPECT_FALSE(m->UserRestToken("alice", "wrong").has_value());
  auto t = m->UserRestToken("alice", kStrong);
  ASSERT_TRUE(t.has_value());
  auto d = shared::token::Decode(*t);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Type, 3);
  EXPECT_EQ(d->User, "alice");
  EXPECT_EQ(d->PoolId, "pool");
  EXPECT_EQ(d->Port, 6379u);
  EXPECT_EQ(d->Password.find(kStrong), std::string::npos);
  // Validation opens the sealed field and hands back the password itself, so the result can be
  // used for an ordinary login.
  EXPECT_EQ(m->ValidateUserRestToken("alice", *t), std::string(kStrong));
  EXPECT_FALSE(m->ValidateUserRestToken("bob", *t).has_value());
  EXPECT_TRUE(m->Authenticate("alice", *t));
  EXPECT_TRUE(m->Authenticate("alice", kStrong));
  EXPECT_FALSE(m->Authenticate("alice", "wrong"));
  auto [acl, user] = m->AuthenticateRestToken(*t);
  ASSERT_TRUE(acl);
  EXPECT_EQ(user, "alice");

  // Same key (same directory), other server settings: refused.
  for (auto other : {Conf(6380), Conf(6379, "other"), Conf(6379, "pool", true)}) {
    auto o = New(other);
    EXPECT_FALSE(o->ValidateUserRestToken("alice", *t).has_value());
    EXPECT_FALSE(o->AuthenticateRestToken(*t).first);
  }
  // A field changed in the token's bytes no longer opens.
  auto forged = shared::token::Encode(3, "pool", "alicf", d->Password, 6379, false);
  // The name in the token and the name asked for agree here, so the refusal comes from the sealed
  // password, which was made for alice and does not open under another name.
  EXPECT_FALSE(m->ValidateUserRestToken("alicf", *forged).has_value());
  // Plain-layout tokens carrying the password in the clear are not accepted.
  auto plain = shared::token::Encode(3, "pool", "alice", kStrong, 6379, false);
  EXPECT_FALSE(m->Authenticate("alice", *plain));

  auto root = m->UserRestToken("default", kRoot);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(shared::token::Decode(*root)->Type, 1);
  // A token of the default user works through Authenticate and AuthenticateRestToken, but not
  // through this call.
  EXPECT_FALSE(m->ValidateUserRestToken("default", *root).has_value());
  EXPECT_TRUE(m->Authenticate("default", *root));
  EXPECT_FALSE(m->Authenticate("alice", *root));
  EXPECT_EQ(m->AuthenticateRestToken(*root).second, "default");
  auto ro = m->UserRestToken("default_ro", shared::token::ReadonlyPass(kRoot, 6379));
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(shared::token::Decode(*ro)->Type, 3);

  // Tokens outlive a restart: the sealing key is kept beside the ACL file.
  auto again = New();
  EXPECT_TRUE(again->Authenticate("alice", *t));
  // And a token stops working once its password is removed.
  ChangeSet drop;
  // The sealed field still opens after this change; what fails is the check of the password inside
  // against alice's current ones.
  drop.Passwords = {"resetpass"};
  ASSERT_TRUE(again->Apply("alice", drop).ok());
  EXPECT_FALSE(again->Authenticate("alice", *t));
}

TEST_F(ManagerTest, ResetAllKeepsBuiltins) {
  auto m = New();
  AddAlice(*m);
  auto held = m->User("alice");
  ASSERT_TRUE(m->SetDefaultUserEnabled(false).second.ok());
  ASSERT_TRUE(m->ResetAll().ok());
  EXPECT_EQ(m->Usernames(), std::vector<std::string>{"default"});
  // The reset reaches connections that are already open, not just later logins.
  EXPECT_FALSE(held->AllowCommand(Id("GET")));
  EXPECT_FALSE(m->DefaultUserEnabled());
  EXPECT_EQ(m->AllDefinitions().first.size(), 1u);
}

TEST_F(ManagerTest, RootPasswordHashSetting) {
  // The layout is one version byte of zero and two raw SHA-256 digests, 1 + 32 + 32 = 65 bytes.
  // The zero byte needs the count constructor, because a "\0" literal would convert to an empty
  // string.
  std::string setting = shared::token::Base64StdEncode(
      std::string(1, '\0') + Sha256(kRoot) + Sha256(shared::token::ReadonlyPass(kRoot, 1234)));
  // The port must equal the one given to ReadonlyPass above, as the read-only password depends on
  // it.
  auto c = ManagerConfig::FromPasswordHashes(dir_.string(), setting, 1234, "p", false);
  ASSERT_TRUE(c.ok()) << c.error();
  auto m = New(*c);
  EXPECT_TRUE(m->User("default")->CheckPassword(kRoot));
  EXPECT_TRUE(m->User("default_ro")->CheckPassword(shared::token::ReadonlyPass(kRoot, 1234)));
  // Four base64 characters carry three bytes, far short of the 65 required.
  EXPECT_FALSE(ManagerConfig::FromPasswordHashes("", "AAAA", 1, "", false).ok());
}

}  // namespace
}  // namespace kv::acls

namespace kv::acls {
namespace {

// Readers check through a held proxy while a writer keeps replacing and revoking its record:
// every answer is one of the states the writer published, and nothing is freed under a reader.
TEST_F(ManagerTest, ConcurrentChecksWhileTheUserChanges) {
  ManagerConfig c = Conf();
  c.Dir.clear();
  auto m = New(c);
  AddAlice(*m);
  auto held = m->User("alice");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // GET is granted in every state the writer publishes but the revoked one, where only
        // the no-authentication commands remain.
        bool get = held->AllowCommand(Id("GET"));
        bool key = held->AllowKeyAccess("cache:1");
        // The two answers may come from different records, since the writer can publish between
        // the calls. They agree all the same, because each state published before the join grants
        // both GET and the cache: keys.
        EXPECT_EQ(get, key);
        EXPECT_TRUE(held->AllowCommand(Id("AUTH")));
        checks.fetch_add(1);
      }
    });
  }
  // The readers must be checking while the user changes, also on a loaded machine.
  for (int i = 0; i < 500 && checks.load() < 3; ++i) {
    // Waits at most 500 times 10 ms, about five seconds, for three checks in total.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 300; ++i) {
    ChangeSet cs;
    // Only the SET right flips: i = 0 removes it, i = 1 grants it, and so on. GET and the key
    // pattern stay untouched.
    cs.Commands = {i % 2 ? "+set" : "-set"};
    ASSERT_TRUE(m->Apply("alice", cs).ok());
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(checks.load(), 0u);
  // Deleting only after the join keeps the revoked state out of the readers' sight, where GET
  // would be refused.
  m->Delete("alice");
  EXPECT_FALSE(held->AllowCommand(Id("GET")));
}

}  // namespace
}  // namespace kv::acls
