#include "kv/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "kv/config.h"
#include "kv/server_info.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/testing/resp_exchange.h"
#include "kv/util/reserved_keys.h"

namespace kv {
namespace {

using util::configmap::Map;
using util::configmap::Value;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kvrootXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(ConfigTest, DefaultsAndReplication) {
  Config c;
  EXPECT_FALSE(c.Cluster.IsSingleLeaderReplication());
  EXPECT_FALSE(c.Cluster.NoReplication());
  c.SetDefaults();
  EXPECT_EQ(c.Cluster.ReplicationType, "singleleader");
  EXPECT_TRUE(c.Metadata.empty());
  EXPECT_EQ(c.TcpConfig.MaxClients, 100);
  c.Cluster.ReplicationType = "STANDALONE";
  EXPECT_TRUE(c.Cluster.NoReplication());
}

TEST(ConfigTest, MapRoundTripAndMerge) {
  Config c;
  c.UUID = "a";
  c.Metadata["team"] = "x";
  c.EngineConfig.Password = "pw";
  c.TcpConfig.ClientCert = std::string("\x01\x02\xff", 3);
  c.TcpConfig.Certificates = {{"c.pem", "k.pem"}};
  c.Flags["f"] = -3;
  c.SetDefaults();
  auto m = c.ToMap();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Get("TcpConfig")->AsMap().Get("MaxClients")->kind(), Value::Kind::kNumber);
  auto back = MapToConfig(*m);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->TcpConfig.ClientCert, c.TcpConfig.ClientCert);
  EXPECT_EQ(back->TcpConfig.ConnIdleTimeout, c.TcpConfig.ConnIdleTimeout);
  EXPECT_EQ(back->TcpConfig.Certificates[0].KeyFile, "k.pem");
  EXPECT_EQ(back->Flags.at("f"), -3);
  EXPECT_EQ(back->EngineConfig.Password, "pw");

  Map tcp;
  tcp.Set("MaxClients", 500);
  Map up;
  up.Set("TcpConfig", tcp);
  auto merged = c.Merge(up);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->TcpConfig.MaxClients, 500);
  EXPECT_EQ(merged->TcpConfig.MaxRequestSize, c.TcpConfig.MaxRequestSize);
  EXPECT_EQ(merged->Metadata, c.Metadata);

  Map unknown;
  unknown.Set("Bogus", 1);
  EXPECT_EQ(c.Merge(unknown).error().ToString(), "unknown field: \"Bogus\"");
  Map frac_tcp;
  frac_tcp.Set("MaxClients", 2.5);
  Map frac;
  frac.Set("TcpConfig", frac_tcp);
  EXPECT_FALSE(c.Merge(frac).ok());
  // Case-insensitive field names when no exact match exists.
  Map lower_tcp;
  lower_tcp.Set("maxclients", Value::Number("7"));
  Map lower;
  lower.Set("tcpconfig", lower_tcp);
  auto r = MapToConfig(lower);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TcpConfig.MaxClients, 7);
  EXPECT_EQ(c.MaskPassword().EngineConfig.Password, "");
  EXPECT_EQ(c.MaskPassword().EngineConfig.PasswordsHash, "*****");
}

TEST(ServerInfoTest, FileKeepsIdentity) {
  TempDir d;
  auto first = ReadServerInfo("11111111-2222-4333-8444-555555555555", d.path);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(std::filesystem::exists(d.path + "/info"));
  auto again = ReadServerInfo("99999999-2222-4333-8444-555555555555", d.path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Uid, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(again->Timestamp, first->Timestamp);
  ServerInfo flags = *again;
  flags.NotifyFlags = 0x41;
  ASSERT_TRUE(WriteServerInfo(flags, d.path).ok());
  EXPECT_EQ(ReadServerInfo("", d.path)->NotifyFlags, 0x41u);

  // A damaged checksum is refused.
  std::string bytes = EncodeServerInfo(flags);
  bytes[0] ^= 1;
  std::ofstream(d.path + "/info", std::ios::binary) << bytes;
  auto bad = ReadServerInfo("", d.path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("crc32 validation error. read: ", 0), 0u);

  // No directory: nothing written, a fresh identity.
  auto mem = ReadServerInfo("", "");
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->Uid.size(), 36u);
  // A directory named "info": the write fails at the rename.
  TempDir d2;
  std::filesystem::create_directories(d2.path + "/info/x");
  EXPECT_FALSE(ReadServerInfo("", d2.path).ok());
}

std::string Roundtrip(int port, const std::string& req) {
  int fd = kv::shared::netutil::ConnectLoopback(port);
  if (fd < 0) return "<connect>";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (!out.empty()) break;
      continue;
    }
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(RootServerTest, BuildServeReconfigureStop) {
  ServerOptions o;
  auto none = Server::NewServerWithOptions(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().ToString(), "invalid config: missing password or password-hash");

  o.Config.UUID = "00000000-0000-0000-0000-000000000000";
  o.Config.EngineConfig.Password = "secret-pw";
  EXPECT_EQ(Server::NewServerWithOptions(o).error().ToString(),
            "invalid server uid: 00000000-0000-0000-0000-000000000000");
  o.Config.UUID = "not-a-uuid";
  EXPECT_EQ(Server::NewServerWithOptions(o).error().ToString(),
            "failed to parse server uid. error: invalid UUID format");

  o.Config.UUID = "";
  o.Config.TcpConfig.Host = "127.0.0.1";
  o.Config.Metadata["quorvan-region"] = "eu";
  o.Config.Flags["beta"] = 1;
  auto s = Server::NewServerWithOptions(o);
  ASSERT_TRUE(s.ok()) << s.error();
  Server& srv = **s;
  EXPECT_EQ(srv.PlatformCode(), errors::kQuorvanPlatform);
  EXPECT_EQ(srv.ConfigFlag("beta", 0), 1);
  EXPECT_EQ(srv.ConfigFlag("absent", 9), 9);
  EXPECT_EQ(srv.ID().size(), 36u);
  srv.Start();
  const int port = srv.TcpServer().Port();
  ASSERT_NE(port, 0);
  std::string out = Roundtrip(port, "AUTH secret-pw\r\nPING\r\nECHO hi\r\n");
  EXPECT_EQ(out, "+OK\r\n+PONG\r\n$2\r\nhi\r\n") << out;

  auto same = srv.Reconfigure(Map());
  ASSERT_TRUE(same.ok());
  Map uid;
  uid.Set("UUID", "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(srv.Reconfigure(uid).error().ToString(), "cannot change database uid");
  Map tcp;
  tcp.Set("MaxClients", 3);
  Map up;
  up.Set("TcpConfig", tcp);
  auto changed = srv.Reconfigure(up);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(srv.Config().TcpConfig.MaxClients, 3);
  EXPECT_EQ(srv.TcpServer().Counters().maxConnections.load(), 3);
  auto m = srv.Metrics();
  EXPECT_EQ(m.Status, "Active");
  EXPECT_GE(m.Clients.TotalClientCount, 1);
  EXPECT_GT(m.Clients.DailyIngressCredits, 0u);
  auto cp = srv.CheckpointMetrics();
  EXPECT_EQ(cp.Status, "");
  srv.ResetDailyMetrics();
  EXPECT_EQ(srv.CheckpointMetrics().Clients.DailyIngressCredits, 0u);
  srv.RestoreMetrics(cp);
  EXPECT_EQ(srv.CheckpointMetrics().Clients.DailyIngressCredits, cp.Clients.DailyIngressCredits);
  srv.Stop();
  EXPECT_EQ(Roundtrip(port, "PING\r\n"), "<connect>");
}

// A server that cannot listen (its port taken) reports why, and the engine it built is stopped
// cleanly: no crash on the way out.
TEST(RootServerTest, APortInUseIsAnErrorNotACrash) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ServerOptions o;
  o.Config.EngineConfig.Password = "secret-pw";
  o.Config.TcpConfig.Host = "127.0.0.1";
  o.Config.TcpConfig.Port = ntohs(a.sin_port);
  auto s = Server::NewServerWithOptions(o);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString().find("failed to create TCP server"), std::string::npos)
      << s.error();
  ::close(fd);
}

using testing::Bulk;
using testing::Cmd;
using testing::Exchange;

class PipelinedScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.Config.EngineConfig.Password = "secret-pw";
    o.Config.EngineConfig.LuaConfig.Timeout = std::chrono::milliseconds(300);
    o.Config.TcpConfig.Host = "127.0.0.1";
    o.Config.TcpConfig.MaxRequestsPerSec = 1000000;
    auto s = Server::NewServerWithOptions(o);
    ASSERT_TRUE(s.ok()) << s.error();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }
  int Authed() {
    int fd = kv::shared::netutil::ConnectLoopback(srv_->TcpServer().Port());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, Cmd({"AUTH", "secret-pw"}), 1), std::vector<std::string>{"+OK\r\n"});
    return fd;
  }
  std::string Load(int fd, const std::string& script) {
    auto r = Exchange(fd, Cmd({"SCRIPT", "LOAD", script}), 1);
    return r.size() == 1 && r[0].size() > 44 ? r[0].substr(r[0].find("\r\n") + 2, 40) : "";
  }
  std::unique_ptr<Server> srv_;
};

// A request followed by a blank line is answered at once, as is a pipeline with blank lines in
// it; before, the connection waited for more input with the replies held.
TEST_F(PipelinedScriptsTest, RequestsFollowedByBlankLinesAreAnsweredAtOnce) {
  int fd = Authed();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(fd, "PING\r\n\r\n", 1), std::vector<std::string>{"+PONG\r\n"});
  EXPECT_EQ(Exchange(fd, Cmd({"PING"}) + "  \r\n", 1), std::vector<std::string>{"+PONG\r\n"});
  EXPECT_EQ(Exchange(fd, "ECHO x\r\n\r\n" + Cmd({"PING"}) + "\n", 2),
            (std::vector<std::string>{"$1\r\nx\r\n", "+PONG\r\n"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
}

// Scripts pipelined behind each other run together under the global lock: each is answered in
// its place, with whatever else the pipeline holds between them (errors of the script or of the
// call, unknown scripts, plain commands, key-locking scripts, transactions).
TEST_F(PipelinedScriptsTest, EveryScriptOfAPipelineIsAnsweredInItsPlace) {
  int fd = Authed();
  const std::string incr =
      Load(fd, "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])");
  const std::string fails = Load(fd, "return redis.call('INCR', 'x', 'y')");
  const std::string locking =
      Load(fd, "#!lua flags=allow-key-locking\nreturn redis.call('INCR', KEYS[1])");
  ASSERT_EQ(incr.size(), 40u);
  const std::string req =
      Cmd({"EVALSHA", incr, "1", "k"}) + Cmd({"EVALSHA", incr, "1", "k"}) +
      Cmd({"EVALSHA", fails, "0"}) + Cmd({"EVALSHA", incr, "1", "k"}) +
      Cmd({"EVALSHA", "0000000000000000000000000000000000000000", "0"}) +
      Cmd({"EVAL", "return {1, 'a'}", "0"}) + Cmd({"EVALSHA", incr, "x", "k"}) +
      Cmd({"EVALSHA", incr, "1", "k"}) + Cmd({"GET", "k"}) + Cmd({"EVALSHA", locking, "1", "k"}) +
      Cmd({"EVALSHA", incr, "1", "k"}) + Cmd({"MULTI"}) + Cmd({"EVALSHA", incr, "1", "k"}) +
      Cmd({"EVALSHA", incr, "1", "k"}) + Cmd({"EXEC"}) + Cmd({"EVALSHA", incr, "1", "k"});
  auto r = Exchange(fd, req, 16);
  ASSERT_EQ(r.size(), 16u);
  const std::vector<std::string> want = {":1\r\n",
                                         ":2\r\n",
                                         "-ERR Error running script",
                                         ":3\r\n",
                                         "-NOSCRIPT No matching script. Please use EVAL.\r\n",
                                         "*2\r\n:1\r\n$1\r\na\r\n",
                                         "-ERR value is not an integer or out of range\r\n",
                                         ":4\r\n",
                                         Bulk("4"),
                                         ":5\r\n",
                                         ":6\r\n",
                                         "+OK\r\n",
                                         "+QUEUED\r\n",
                                         "+QUEUED\r\n",
                                         "*2\r\n:7\r\n:8\r\n",
                                         ":9\r\n"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r[i].substr(0, want[i].size()), want[i]) << i << ": " << r[i];
  }
  ::close(fd);
}

// Key-locking scripts pipelined behind each other on the same declared keys run under one
// taking of those keys' locks, each answered in its place; a script on other keys, under the
// global lock or refused by its executor (a reserved key, refused for each script) ends the
// run or goes alone.
TEST_F(PipelinedScriptsTest, KeyLockingScriptsOnTheSameKeysAreAnsweredInTheirPlace) {
  int fd = Authed();
  const std::string locking = Load(fd,
                                   "#!lua flags=allow-key-locking\n"
                                   "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])");
  const std::string undeclared =
      Load(fd, "#!lua flags=allow-key-locking\nreturn redis.call('INCR', 'other')");
  const std::string global = Load(fd, "return redis.call('INCR', KEYS[1])");
  ASSERT_EQ(locking.size(), 40u);
  const std::string reserved = std::string(util::kReservedKeyMarker) + "k";
  auto on = [&](const std::string& sha, std::vector<std::string> keys) {
    std::vector<std::string> c = {"EVALSHA", sha, std::to_string(keys.size())};
    c.insert(c.end(), keys.begin(), keys.end());
    return Cmd(c);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {on(locking, {"k"}), ":1\r\n"},
      {on(locking, {"k"}), ":2\r\n"},
      {on(undeclared, {"k"}), "-ERR Error running script"},
      {on(locking, {"k"}), ":3\r\n"},
      {on(locking, {"j"}), ":1\r\n"},
      {on(locking, {"j"}), ":2\r\n"},
      {on(global, {"k"}), ":4\r\n"},
      {on(locking, {"k"}), ":5\r\n"},
      {on(locking, {"k", "j"}), ":6\r\n"},
      {on(locking, {reserved}), "-NOPERM"},
      {on(locking, {reserved}), "-NOPERM"},
      {on(locking, {reserved}), "-NOPERM"},
      {on(locking, {"k"}), ":7\r\n"},
      {Cmd({"GET", "other"}), "$-1\r\n"},
  };
  std::string req;
  for (const auto& c : cases) req += c.first;
  auto r = Exchange(fd, req, cases.size());
  ASSERT_EQ(r.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r[i].substr(0, cases[i].second.size()), cases[i].second) << i << ": " << r[i];
  }
  ::close(fd);
}

// Key-locking scripts pipelined on the same keys answer from their results after the keys'
// locks: each reply is the one the script gives alone, whatever ran after it (scripts that
// leave much garbage behind, a script that switched to RESP3 and returns a boolean, failures).
TEST_F(PipelinedScriptsTest, PipelinedKeyLockingScriptsAnswerAsTheyWouldAlone) {
  int fd = Authed();
  const std::string head = "#!lua flags=allow-key-locking\n";
  const std::vector<std::string> bodies = {
      "local n = redis.call('INCR', KEYS[1]) return {KEYS[1], n, 'v' .. n, {n * 2, 'x'}}",
      "local t = {} for i = 1, 20000 do t[i] = 'g' .. i end "
      "return {#t, redis.call('INCR', KEYS[1])}",
      "redis.setresp(3) redis.call('INCR', KEYS[1]) return false",
      "redis.call('INCR', KEYS[1]) return redis.call('HGET', KEYS[1], 'f')",
      "return {redis.call('INCR', KEYS[1]), {ok = 'fine'}, {err = 'bad'}}",
  };
  std::vector<std::string> shas;
  for (const std::string& b : bodies) {
    shas.push_back(Load(fd, head + b));
    ASSERT_EQ(shas.back().size(), 40u) << b;
  }
  // Each script alone (one request at a time), then all of them twice in one pipeline from the
  // same counter value.
  ASSERT_EQ(Exchange(fd, Cmd({"SET", "p", "0"}), 1), std::vector<std::string>{"+OK\r\n"});
  std::vector<std::string> alone;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& sha : shas) {
      auto r = Exchange(fd, Cmd({"EVALSHA", sha, "1", "p"}), 1);
      ASSERT_EQ(r.size(), 1u);
      alone.push_back(r[0]);
    }
  }
  std::string req = Cmd({"SET", "p", "0"});
  for (int round = 0; round < 2; ++round) {
    for (const std::string& sha : shas) req += Cmd({"EVALSHA", sha, "1", "p"});
  }
  auto r = Exchange(fd, req, alone.size() + 1);
  ASSERT_EQ(r.size(), alone.size() + 1);
  EXPECT_EQ(r[0], "+OK\r\n");
  for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(r[i + 1], alone[i]) << i;
  ::close(fd);
}

// Scripts of one pipelined group see their own KEYS and ARGV, whether they name the same keys
// and arguments as the script before them, other ones, or none; under the global lock and
// under the keys' locks.
TEST_F(PipelinedScriptsTest, GroupedScriptsSeeTheirOwnKeysAndArguments) {
  int fd = Authed();
  const std::string show = "return {table.concat(KEYS, ','), table.concat(ARGV, ',')}";
  const std::string global = Load(fd, "redis.call('INCR', 'counted') " + show);
  const std::string locking = Load(fd, "#!lua flags=allow-key-locking\n" + show);
  ASSERT_EQ(global.size(), 40u);
  ASSERT_EQ(locking.size(), 40u);
  auto run = [](const std::string& sha, std::vector<std::string> keys,
                std::vector<std::string> args) {
    std::vector<std::string> c = {"EVALSHA", sha, std::to_string(keys.size())};
    c.insert(c.end(), keys.begin(), keys.end());
    c.insert(c.end(), args.begin(), args.end());
    return Cmd(c);
  };
  auto reply = [](const std::string& keys, const std::string& args) {
    return "*2\r\n" + Bulk(keys) + Bulk(args);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {run(global, {"a"}, {"1"}), reply("a", "1")},
      {run(global, {"a"}, {"1"}), reply("a", "1")},
      {run(global, {"a"}, {"2", "3"}), reply("a", "2,3")},
      {run(global, {"b", "c"}, {"2", "3"}), reply("b,c", "2,3")},
      {run(global, {}, {}), reply("", "")},
      {run(global, {"a"}, {}), reply("a", "")},
      {run(locking, {"k"}, {"x"}), reply("k", "x")},
      {run(locking, {"k"}, {"x"}), reply("k", "x")},
      {run(locking, {"k"}, {}), reply("k", "")},
      {run(locking, {"k"}, {"y", "z"}), reply("k", "y,z")},
      {run(locking, {"k"}, {"y", "z"}), reply("k", "y,z")},
  };
  std::string req;
  for (const auto& c : cases) req += c.first;
  auto r = Exchange(fd, req, cases.size());
  ASSERT_EQ(r.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r[i], cases[i].second) << i;
  ::close(fd);
}

// Each script of a pipeline has its own time limit, counted from its own start: the one that
// passes it fails alone, and the scripts around it, slow ones included, run.
TEST_F(PipelinedScriptsTest, EachPipelinedScriptHasItsOwnTimeLimit) {
  int fd = Authed();
  const std::string slow =
      "local t = os.clock() while os.clock() - t < 0.2 do end return redis.call('INCR', 's')";
  const std::string req = Cmd({"EVAL", slow, "0"}) + Cmd({"EVAL", slow, "0"}) +
                          Cmd({"EVAL", "while true do end", "0"}) + Cmd({"EVAL", slow, "0"});
  auto r = Exchange(fd, req, 4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], ":1\r\n");
  EXPECT_EQ(r[1], ":2\r\n");
  EXPECT_NE(r[2].find("timed out"), std::string::npos) << r[2];
  EXPECT_EQ(r[3], ":3\r\n");
  ::close(fd);
}

// Pipelines of scripts from several connections, beside pipelined plain INCRs: every script
// sees its two INCRs one apart (nothing runs inside another script), and no increment is lost.
// Both for scripts under the global lock and for key-locking ones.
TEST_F(PipelinedScriptsTest, PipelinedScriptsStayAtomic) {
  int setup = Authed();
  struct Case {
    std::string script, key, log;
  };
  const std::vector<Case> cases = {
      {"local a = redis.call('INCR', KEYS[1]) redis.call('INCR', 'log') "
       "local b = redis.call('INCR', KEYS[1]) return b - a",
       "n", "log"},
      {"#!lua flags=allow-key-locking\nlocal a = redis.call('INCR', KEYS[1]) "
       "redis.call('INCR', KEYS[1] .. ':log') local b = redis.call('INCR', KEYS[1]) return b - a",
       "{m}", "{m}:log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string sha = Load(setup, c.script);
    ASSERT_EQ(sha.size(), 40u);
    constexpr int kScripters = 4, kIncrers = 2, kRounds = 40, kDepth = 16;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kScripters + kIncrers; ++t) {
      ts.emplace_back([&, t] {
        int fd = Authed();
        std::string req;
        for (int i = 0; i < kDepth; ++i) {
          req += t < kScripters ? Cmd({"EVALSHA", sha, "1", c.key}) : Cmd({"INCR", c.key});
        }
        for (int round = 0; round < kRounds; ++round) {
          auto r = Exchange(fd, req, kDepth);
          if (r.size() != kDepth) bad.fetch_add(1);
          for (const std::string& x : r) {
            if (t < kScripters ? x != ":1\r\n" : x[0] != ':') bad.fetch_add(1);
          }
        }
        ::close(fd);
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    const int n = kRounds * kDepth * (2 * kScripters + kIncrers);
    const int log = kRounds * kDepth * kScripters;
    EXPECT_EQ(Exchange(setup, Cmd({"GET", c.key}) + Cmd({"GET", c.log}), 2),
              (std::vector<std::string>{Bulk(std::to_string(n)), Bulk(std::to_string(log))}));
  }
  ::close(setup);
}

// Key-locking pipelines of several connections on one key, while each connection's scripts may
// run in another connection's hold of the key: every script answers its own connection, in its
// place and with its own arguments, failures included; the list pushes of one connection's
// scripts wake a client blocked on that list; no increment is lost or doubled.
TEST_F(PipelinedScriptsTest, KeyLockingPipelinesOfManyConnectionsAnswerTheirOwn) {
  int setup = Authed();
  const std::string sha =
      Load(setup,
           "#!lua flags=allow-key-locking\n"
           "if ARGV[2] == 'fail' then return redis.call('HINCRBY', KEYS[1], 'f', 1) end "
           "if ARGV[2] == 'push' then redis.call('LPUSH', KEYS[1] .. ':q', ARGV[1]) end "
           "return {ARGV[1], redis.call('INCR', KEYS[1])}");
  ASSERT_EQ(sha.size(), 40u);
  constexpr int kConns = 6, kRounds = 30, kDepth = 16;
  auto mode = [](int t, int i) { return i % 5 == 4 ? "fail" : t == 0 && i == 7 ? "push" : "x"; };
  std::atomic<int> bad{0};
  std::atomic<int> popped{0};
  std::thread popper([&] {
    int fd = Authed();
    for (int i = 0; i < kRounds; ++i) {
      auto r = Exchange(fd, Cmd({"BLPOP", "{h}:q", "5"}), 1);
      if (r.size() == 1 && r[0].rfind("*2\r\n", 0) == 0) popped.fetch_add(1);
    }
    ::close(fd);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kConns; ++t) {
    ts.emplace_back([&, t] {
      int fd = Authed();
      for (int round = 0; round < kRounds; ++round) {
        std::string req;
        for (int i = 0; i < kDepth; ++i) {
          req += Cmd({"EVALSHA", sha, "1", "{h}", std::to_string(t) + ":" + std::to_string(i),
                      mode(t, i)});
        }
        auto r = Exchange(fd, req, kDepth);
        if (r.size() != kDepth) {
          bad.fetch_add(1);
          continue;
        }
        for (int i = 0; i < kDepth; ++i) {
          const std::string own = std::to_string(t) + ":" + std::to_string(i);
          const bool ok = std::string(mode(t, i)) == "fail"
                              ? r[i].find("WRONGTYPE") != std::string::npos
                              : r[i].rfind("*2\r\n" + Bulk(own) + ":", 0) == 0;
          if (!ok) bad.fetch_add(1);
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  popper.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(popped.load(), kRounds);
  EXPECT_EQ(Exchange(setup, Cmd({"GET", "{h}"}), 1),
            std::vector<std::string>{Bulk(std::to_string(kConns * kRounds * (kDepth - 3)))});
  ::close(setup);
}

// Pipelined reads over one connection (whose requests reuse their argument storage): each GET
// answers for its own key, whatever the read before it found, and sees what the commands before
// it in the pipeline, a transaction or a script wrote.
TEST_F(PipelinedScriptsTest, PipelinedGetsAnswerForTheirOwnKeys) {
  int fd = Authed();
  ASSERT_EQ(Exchange(fd, Cmd({"SET", "gone", "y", "PX", "1"}), 1),
            std::vector<std::string>{"+OK\r\n"});
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // expiries count in 50 ms
  const std::string wrongtype =
      "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"SET", "a", "1"}, "+OK\r\n"},
      {{"SET", "b", "2"}, "+OK\r\n"},
      {{"HSET", "h", "f", "v"}, ":1\r\n"},
      {{"SET", "e", "x", "PX", "100000"}, "+OK\r\n"},
      {{"GET", "a"}, Bulk("1")},
      {{"GET", "b"}, Bulk("2")},
      {{"STRLEN", "a"}, ":1\r\n"},
      {{"GET", "missing"}, "$-1\r\n"},
      {{"GET", "h"}, wrongtype},
      {{"GET", "a"}, Bulk("1")},
      {{"GET", "e"}, Bulk("x")},
      {{"GET", "gone"}, "$-1\r\n"},
      {{"DEL", "a"}, ":1\r\n"},
      {{"GET", "a"}, "$-1\r\n"},
      {{"MULTI"}, "+OK\r\n"},
      {{"GET", "b"}, "+QUEUED\r\n"},
      {{"SET", "b", "3"}, "+QUEUED\r\n"},
      {{"GET", "b"}, "+QUEUED\r\n"},
      {{"EXEC"}, "*3\r\n" + Bulk("2") + "+OK\r\n" + Bulk("3")},
      {{"EVAL", "redis.call('SET', KEYS[1], 'z') return redis.call('GET', KEYS[1])", "1", "b"},
       Bulk("z")},
      {{"GET", "b"}, Bulk("z")},
  };
  std::string req;
  for (const auto& [args, reply] : steps) req += Cmd(args);
  auto r = Exchange(fd, req, steps.size());
  ASSERT_EQ(r.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(r[i], steps[i].second) << i << ": " << steps[i].first[0];
  }
  ::close(fd);
}

// A user changed or deleted by ACL SETUSER or ACL DELUSER while its connections are open: what
// they hold or wait for follows the new rights. "admin" is a connection of the default user;
// u1 starts with keys a*, channels ch* and every command.
class LiveUserChangesTest : public PipelinedScriptsTest {
 protected:
  void SetUp() override {
    PipelinedScriptsTest::SetUp();
    admin_ = Authed();
    token_ = Value(Exchange(admin_, Cmd({"ACL", "GENTOKEN", "u1"}), 1));
    ASSERT_FALSE(token_.empty());
    ASSERT_EQ(
        Exchange(admin_, Cmd({"ACL", "SETUSER", "u1", "on", ">" + token_, "~a*", "&ch*", "+@all"}),
                 1),
        std::vector<std::string>{"+OK\r\n"});
  }
  int Connect() {
    int fd = kv::shared::netutil::ConnectLoopback(srv_->TcpServer().Port());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  int U1() {
    int fd = Connect();
    EXPECT_EQ(Exchange(fd, Cmd({"AUTH", "u1", token_}), 1), std::vector<std::string>{"+OK\r\n"});
    return fd;
  }
  // An event stream of u1 on the REST path ("/subscribe/ch1", "/monitor"), its head read.
  int U1Stream(const std::string& path) {
    const std::string rest = Value(Exchange(admin_, Cmd({"ACL", "RESTTOKEN", "u1", token_}), 1));
    int fd = Connect();
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + rest + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head = Read(fd, std::chrono::milliseconds(2000), "\r\n\r\n").first;
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    return fd;
  }
  std::string Admin(const std::vector<std::string>& args) {
    auto r = Exchange(admin_, Cmd(args), 1);
    return r.size() == 1 ? r[0] : "<none>";
  }
  // What arrives within the time (until `until` arrives, when given), and whether the peer
  // closed the connection.
  static std::pair<std::string, bool> Read(int fd, std::chrono::milliseconds within,
                                           const std::string& until = "") {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && got.find(until) != std::string::npos) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return {got, true};
      got.append(b, static_cast<size_t>(n));
    }
    return {got, false};
  }
  // Whether n connections wait in a blocking command within a few seconds (CLIENT LIST).
  bool WaitBlocked(size_t n) {
    for (int i = 0; i < 300; ++i) {
      const std::string list = Admin({"CLIENT", "LIST"});
      size_t count = 0;
      for (size_t at = list.find("flags=b"); at != std::string::npos;
           at = list.find("flags=b", at + 1)) {
        ++count;
      }
      if (count >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The text of a bulk string reply.
  static std::string Value(const std::vector<std::string>& r) {
    if (r.size() != 1 || r[0].empty() || r[0][0] != '$') return "";
    const size_t at = r[0].find("\r\n") + 2;
    return r[0].substr(at, r[0].size() - at - 2);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    ::close(admin_);
    PipelinedScriptsTest::TearDown();
  }

  int admin_ = -1;
  std::string token_;
  std::vector<int> fds_;
};

// Narrowed channels end the subscriptions they no longer allow, over RESP and REST: the
// subscriber's connection closes, nothing more reaches it and PUBLISH counts it no more. A
// subscription the new rights still allow keeps its messages.
TEST_F(LiveUserChangesTest, NarrowedChannelsEndTheSubscriptionsTheyNoLongerAllow) {
  int sub = U1();
  EXPECT_EQ(Exchange(sub, Cmd({"SUBSCRIBE", "ch1"}), 1).size(), 1u);
  int psub = U1();
  EXPECT_EQ(Exchange(psub, Cmd({"PSUBSCRIBE", "ch*"}), 1).size(), 1u);
  int kept = U1();
  EXPECT_EQ(Exchange(kept, Cmd({"SUBSCRIBE", "chz"}), 1).size(), 1u);
  int sse = U1Stream("/subscribe/ch1");
  ASSERT_EQ(Admin({"PUBLISH", "ch1", "before"}), ":3\r\n");
  EXPECT_NE(Read(sse, std::chrono::milliseconds(2000), "before").first.find("before"),
            std::string::npos);

  ASSERT_EQ(Admin({"ACL", "SETUSER", "u1", "resetchannels", "&chz"}), "+OK\r\n");
  EXPECT_EQ(Admin({"PUBLISH", "ch1", "secret"}), ":0\r\n");
  EXPECT_EQ(Admin({"PUBLISH", "chz", "still"}), ":1\r\n");
  for (int fd : {sub, psub, sse}) {
    auto [got, closed] = Read(fd, std::chrono::milliseconds(3000));
    EXPECT_TRUE(closed) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  }
  EXPECT_NE(Read(kept, std::chrono::milliseconds(2000), "still").first.find("still"),
            std::string::npos);
}

// A blocked command is asked again when a push would serve it: narrowed keys or commands
// answer their NOPERM error and leave the value to others; a deleted user's connection closes.
TEST_F(LiveUserChangesTest, BlockedCommandsAreAskedAgainBeforeTheyAreServed) {
  const std::string kKeys =
      "-NOPERM this user has no permissions to access one of the keys used as arguments\r\n";
  struct Case {
    std::vector<std::string> change;
    std::string blpop, xread;  // the replies; empty: the connection closes
  } cases[] = {
      {{"ACL", "SETUSER", "u1", "resetkeys", "~z*"}, kKeys, kKeys},
      {{"ACL", "SETUSER", "u1", "-@all"},
       "-NOPERM this user has no permissions to run the 'blpop' command or its subcommand\r\n",
       "-NOPERM this user has no permissions to run the 'xread' command or its subcommand\r\n"},
      {{"ACL", "DELUSER", "u1"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change[2]);
    Admin({"DEL", "al", "ax"});
    Admin({"ACL", "SETUSER", "u1", "on", ">" + token_, "~a*", "&ch*", "+@all"});
    int b = U1(), x = U1();
    const std::string blpop = Cmd({"BLPOP", "al", "5"});
    const std::string xread = Cmd({"XREAD", "BLOCK", "5000", "STREAMS", "ax", "$"});
    ::send(b, blpop.data(), blpop.size(), MSG_NOSIGNAL);
    ::send(x, xread.data(), xread.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitBlocked(2));
    Admin(c.change);
    Admin({"RPUSH", "al", "SECRET"});
    Admin({"XADD", "ax", "5-1", "f", "SECRET"});
    auto [gb, closed_b] = Read(b, std::chrono::milliseconds(3000), "\r\n");
    auto [gx, closed_x] = Read(x, std::chrono::milliseconds(3000), "\r\n");
    EXPECT_EQ(gb, c.blpop);
    EXPECT_EQ(gx, c.xread);
    if (c.blpop.empty()) {
      EXPECT_TRUE(closed_b && closed_x);
    }
    EXPECT_EQ(Admin({"LLEN", "al"}), ":1\r\n");
  }
}

// EXEC asks the rights again for each queued command when they changed since MULTI: one no
// longer allowed answers its NOPERM error in its place and the others run; a deleted user's
// connection is closed before it can run EXEC.
TEST_F(LiveUserChangesTest, ExecAsksAgainForTheQueuedCommands) {
  const std::string kKeys =
      "-NOPERM this user has no permissions to access one of the keys used as arguments\r\n";
  struct Case {
    std::vector<std::string> change;
    std::string exec;  // empty: the connection closes
    std::string a2;    // GET a2 afterwards
  } cases[] = {
      {{"ACL", "SETUSER", "u1", "+ping"}, "*3\r\n$6\r\nsecret\r\n+OK\r\n:1\r\n", "$1\r\nw\r\n"},
      {{"ACL", "SETUSER", "u1", "resetkeys", "~z*"},
       "*3\r\n" + kKeys + kKeys + ":1\r\n",
       "$-1\r\n"},
      {{"ACL", "SETUSER", "u1", "-get"},
       "*3\r\n-NOPERM this user has no permissions to run the 'get' command or its "
       "subcommand\r\n+OK\r\n:1\r\n",
       "$1\r\nw\r\n"},
      {{"ACL", "SETUSER", "u1", "resetchannels", "&zz*"},
       "*3\r\n$6\r\nsecret\r\n+OK\r\n-NOPERM this user has no permissions to access one of the "
       "channels used as arguments\r\n",
       "$1\r\nw\r\n"},
      {{"ACL", "DELUSER", "u1"}, "", "$-1\r\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.back());
    // A channel of its own for each case: the watchers of the cases before stay subscribed.
    const std::string channel = "ch" + std::to_string(++round);
    Admin({"SET", "a1", "secret"});
    Admin({"DEL", "a2"});
    Admin({"ACL", "SETUSER", "u1", "reset", "on", ">" + token_, "~a*", "&ch*", "+@all"});
    int u = U1();
    int watcher = Authed();
    fds_.push_back(watcher);
    EXPECT_EQ(Exchange(watcher, Cmd({"SUBSCRIBE", channel}), 1).size(), 1u);
    auto queued = Exchange(u,
                           Cmd({"MULTI"}) + Cmd({"GET", "a1"}) + Cmd({"SET", "a2", "w"}) +
                               Cmd({"PUBLISH", channel, "m"}),
                           4);
    EXPECT_EQ(queued,
              (std::vector<std::string>{"+OK\r\n", "+QUEUED\r\n", "+QUEUED\r\n", "+QUEUED\r\n"}));
    Admin(c.change);
    const std::string exec = Cmd({"EXEC"});
    ::send(u, exec.data(), exec.size(), MSG_NOSIGNAL);
    auto [got, closed] = Read(u, std::chrono::milliseconds(3000), c.exec.empty() ? "" : c.exec);
    EXPECT_EQ(got, c.exec);
    if (c.exec.empty()) {
      EXPECT_TRUE(closed);
    }
    EXPECT_EQ(Admin({"GET", "a2"}), c.a2);
  }
}

// A deleted user's connections all close, whatever they do: idle, in MULTI, subscribed,
// monitoring, and its REST event streams.
TEST_F(LiveUserChangesTest, ADeletedUsersConnectionsAllClose) {
  int idle = U1();
  int multi = U1();
  EXPECT_EQ(Exchange(multi, Cmd({"MULTI"}), 1), std::vector<std::string>{"+OK\r\n"});
  int sub = U1();
  EXPECT_EQ(Exchange(sub, Cmd({"SUBSCRIBE", "ch1"}), 1).size(), 1u);
  int mon = U1();
  EXPECT_EQ(Exchange(mon, Cmd({"MONITOR"}), 1), std::vector<std::string>{"+OK\r\n"});
  int sse = U1Stream("/subscribe/ch1");
  int sse_mon = U1Stream("/monitor");
  ASSERT_EQ(Admin({"ACL", "DELUSER", "u1"}), ":1\r\n");
  Admin({"SET", "a1", "SECRET"});
  Admin({"PUBLISH", "ch1", "SECRET"});
  for (int fd : {idle, multi, sub, mon, sse, sse_mon}) {
    auto [got, closed] = Read(fd, std::chrono::milliseconds(3000));
    EXPECT_TRUE(closed) << got;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
}

// Connections served by a whole server: what each client reads of its own replies, pushes and
// monitor lines.
class ServedClientsTest : public PipelinedScriptsTest {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    PipelinedScriptsTest::TearDown();
  }
  int Client() {
    int fd = Authed();
    fds_.push_back(fd);
    return fd;
  }
  // What arrives within the time, stopping once `until` has arrived.
  static std::string ReadFor(int fd, std::chrono::milliseconds within, const std::string& until) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end && got.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
  std::vector<int> fds_;
};

// A transaction that queued a script before a monitor came and one after: EXEC answers both,
// and the monitor sees the later script with its command; before, the first script's lines
// had no place among the held lines, EXEC's reply was lost and the connection dropped.
TEST_F(ServedClientsTest, ExecAnswersWhenAMonitorCameDuringTheTransaction) {
  int c = Client();
  const std::string script = "return redis.call('SET', KEYS[1], ARGV[1])";
  ASSERT_EQ(Exchange(c, Cmd({"MULTI"}), 1), std::vector<std::string>{"+OK\r\n"});
  ASSERT_EQ(Exchange(c, Cmd({"EVAL", script, "1", "mk1", "one"}), 1),
            std::vector<std::string>{"+QUEUED\r\n"});
  int mon = Client();
  ASSERT_EQ(Exchange(mon, Cmd({"MONITOR"}), 1), std::vector<std::string>{"+OK\r\n"});
  ASSERT_EQ(Exchange(c, Cmd({"EVAL", script, "1", "mk2", "two"}), 1),
            std::vector<std::string>{"+QUEUED\r\n"});
  EXPECT_EQ(Exchange(c, Cmd({"EXEC"}), 1), std::vector<std::string>{"*2\r\n+OK\r\n+OK\r\n"});
  EXPECT_EQ(Exchange(c, Cmd({"MGET", "mk1", "mk2"}), 1),
            std::vector<std::string>{"*2\r\n$3\r\none\r\n$3\r\ntwo\r\n"});
  const std::string lines = ReadFor(mon, std::chrono::milliseconds(3000), "\"MGET\"");
  const size_t eval = lines.find("\"EVAL\"");
  const size_t set = lines.find("[0 lua] \"SET\" \"mk2\" \"two\"");
  EXPECT_NE(eval, std::string::npos) << lines;
  EXPECT_NE(set, std::string::npos) << lines;
  EXPECT_LT(eval, set) << lines;
  EXPECT_EQ(lines.find("\"mk1\" \"one\""), std::string::npos) << lines;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A RESP3 subscriber that pipelines publications to its own channel, each queueing 51 pushes
// for itself, gets every reply and every push promptly, and so does another publisher to that
// channel; before, its queue filled while it served its requests, its own PUBLISH waited 30 s
// for room only it could make, and the other publisher waited as long and answered 0.
TEST_F(ServedClientsTest, ASubscriberPublishingToItselfIsNeverHeldUp) {
  int sub = Client();
  ASSERT_FALSE(Exchange(sub, Cmd({"HELLO", "3"}), 1).empty());
  std::string subscribe = Cmd({"SUBSCRIBE", "self"});
  for (int k = 0; k < 50; ++k) subscribe += Cmd({"PSUBSCRIBE", "s" + std::string(k + 1, '*')});
  ::send(sub, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
  ASSERT_NE(
      ReadFor(sub, std::chrono::milliseconds(5000), "s" + std::string(50, '*') + "\r\n:51\r\n")
          .find(":51\r\n"),
      std::string::npos);
  constexpr int kPublications = 100;
  std::string pipeline;
  for (int i = 0; i < kPublications; ++i)
    pipeline += Cmd({"PUBLISH", "self", "m" + std::to_string(i)});
  const auto start = std::chrono::steady_clock::now();
  ::send(sub, pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
  int other = Client();
  EXPECT_EQ(Exchange(other, Cmd({"PUBLISH", "self", "from-other"}), 1),
            std::vector<std::string>{":51\r\n"});
  std::string got;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10) &&
         (Occurrences(got, ":51\r\n") < kPublications ||
          Occurrences(got, "pmessage") < 50 * (kPublications + 1))) {
    got += ReadFor(sub, std::chrono::milliseconds(50), "\x01");
  }
  EXPECT_EQ(Occurrences(got, ":51\r\n"), size_t{kPublications});
  EXPECT_EQ(Occurrences(got, "$7\r\nmessage\r\n"), size_t{kPublications + 1});
  EXPECT_EQ(Occurrences(got, "$8\r\npmessage\r\n"), size_t{50 * (kPublications + 1)});
  EXPECT_EQ(Occurrences(got, "from-other"), 51u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A script that publishes more messages to its own connection's channel than its queue holds
// answers at once and every message follows; before, each publication beyond the queue's room
// waited 30 s for room that only the connection's own thread, busy with the script, could make.
TEST_F(ServedClientsTest, AScriptPublishingToItsOwnConnectionIsNeverHeldUp) {
  int sub = Client();
  ASSERT_FALSE(Exchange(sub, Cmd({"HELLO", "3"}), 1).empty());
  const std::string subscribe = Cmd({"SUBSCRIBE", "self"});
  ::send(sub, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
  ASSERT_NE(ReadFor(sub, std::chrono::milliseconds(5000), ":1\r\n").find(":1\r\n"),
            std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  const std::string eval =
      Cmd({"EVAL", "for i = 1, 2500 do redis.call('PUBLISH', 'self', 'n' .. i) end return 7",
           "0"}) +
      Cmd({"PING"});
  ::send(sub, eval.data(), eval.size(), MSG_NOSIGNAL);
  const std::string got = ReadFor(sub, std::chrono::milliseconds(10000), "+PONG\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(got.find(":7\r\n"), std::string::npos);
  EXPECT_EQ(Occurrences(got, "$7\r\nmessage\r\n"), 2500u);
  // In the order published, before the next request's reply.
  EXPECT_LT(got.find("$2\r\nn1\r\n"), got.find("$4\r\nn999\r\n"));
  EXPECT_LT(got.find("$4\r\nn999\r\n"), got.find("$5\r\nn2500\r\n"));
  EXPECT_LT(got.find("$5\r\nn2500\r\n"), got.find("+PONG\r\n"));
}

// MULTI is shown to monitors at once, before what follows it, whether EXEC or DISCARD ends the
// transaction; before, it was never shown.
TEST_F(ServedClientsTest, MonitorsSeeMultiAtOnce) {
  int mon = Client();
  ASSERT_EQ(Exchange(mon, Cmd({"MONITOR"}), 1), std::vector<std::string>{"+OK\r\n"});
  int c = Client();
  ASSERT_EQ(Exchange(c, Cmd({"MULTI"}), 1), std::vector<std::string>{"+OK\r\n"});
  EXPECT_NE(ReadFor(mon, std::chrono::milliseconds(3000), "\"MULTI\"").find("\"MULTI\""),
            std::string::npos);
  ASSERT_EQ(Exchange(c, Cmd({"SET", "q", "1"}) + Cmd({"DISCARD"}), 2),
            (std::vector<std::string>{"+QUEUED\r\n", "+OK\r\n"}));
  ASSERT_EQ(Exchange(c, Cmd({"MULTI"}) + Cmd({"SET", "q", "2"}) + Cmd({"EXEC"}), 3),
            (std::vector<std::string>{"+OK\r\n", "+QUEUED\r\n", "*1\r\n+OK\r\n"}));
  const std::string lines = ReadFor(mon, std::chrono::milliseconds(3000), "\"EXEC\"");
  EXPECT_EQ(Occurrences(lines, "\"MULTI\""), 1u) << lines;
  EXPECT_EQ(lines.find("\"q\" \"1\""), std::string::npos) << lines;
  EXPECT_LT(lines.find("\"MULTI\""), lines.find("\"SET\" \"q\" \"2\"")) << lines;
}

// INFO reports the memory and data-size limits whole; before, both stopped at 2147483647.
TEST(RootServerTest, InfoReportsLimitsAboveTwoGiB) {
  ServerOptions o;
  o.Config.EngineConfig.Password = "pw";
  o.Config.TcpConfig.Host = "127.0.0.1";
  o.Config.EngineConfig.StoreCfg.MemoryThreshold = uint64_t{8} << 30;
  o.Config.EngineConfig.PersistenceCfg.DiskThreshold = uint64_t{5} << 30;
  auto s = Server::NewServerWithOptions(o);
  ASSERT_TRUE(s.ok()) << s.error();
  (*s)->Start();
  int fd = kv::shared::netutil::ConnectLoopback((*s)->TcpServer().Port());
  ASSERT_GE(fd, 0);
  auto r =
      Exchange(fd, Cmd({"AUTH", "pw"}) + Cmd({"INFO", "memory"}) + Cmd({"INFO", "persistence"}), 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[1].find("\r\nmaxmemory:8589934592\r\n"), std::string::npos) << r[1];
  EXPECT_NE(r[2].find("\r\nmax_data_size:5368709120\r\n"), std::string::npos) << r[2];
  ::close(fd);
  (*s)->Stop();
}

}  // namespace
}  // namespace kv
