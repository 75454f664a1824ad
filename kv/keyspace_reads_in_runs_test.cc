// Keyspace-wide reads (DBSIZE, SCAN, KEYS, RANDOMKEY) inside a transaction or a key-locking
// script, after the run's own writes: they answer, and count and list those writes, on the store
// kept in memory and on a store on disk. A run's updates are numbered under its keys' locks and
// join the persistence queue after them; such a read waits for everything numbered before it to
// reach the disk, its own run's updates included.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/engine/config.h"
#include "kv/server.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/testing/resp_exchange.h"

namespace kv {
namespace {

using Request = std::vector<std::string>;

// Sends the requests as one pipeline and reads their replies; fewer when they do not all come
// within 10 s.
std::vector<std::string> Pipeline(int fd, const std::vector<Request>& requests) {
  std::string req;
  for (const Request& r : requests) req += testing::Cmd(r);
  return testing::Exchange(fd, req, requests.size());
}

std::string Int(int64_t n) { return ":" + std::to_string(n) + "\r\n"; }
using testing::Bulk;

struct RunCase {
  const char* name;
  std::vector<Request> requests;
  // The reply of the last request (EXEC's array, or the script's result).
  std::string last;
};

const char kLockingSetThenDBSize[] =
    "#!lua flags=allow-key-locking\n"
    "redis.call('SET', KEYS[1], 'x'); return redis.call('DBSIZE')";

std::vector<RunCase> Cases() {
  return {
      {"MULTI SET DBSIZE",
       {{"MULTI"}, {"SET", "a", "1"}, {"DBSIZE"}, {"EXEC"}},
       "*2\r\n+OK\r\n" + Int(2)},
      {"MULTI MSET DBSIZE",
       {{"MULTI"}, {"MSET", "a", "1", "b", "2"}, {"DBSIZE"}, {"EXEC"}},
       "*2\r\n+OK\r\n" + Int(3)},
      {"MULTI INCR DBSIZE",
       {{"MULTI"}, {"INCR", "a"}, {"DBSIZE"}, {"EXEC"}},
       "*2\r\n" + Int(1) + Int(2)},
      {"MULTI SET SCAN",
       {{"MULTI"}, {"SET", "a", "1"}, {"SCAN", "0", "MATCH", "a*"}, {"EXEC"}},
       "*2\r\n+OK\r\n*2\r\n" + Bulk("0") + "*1\r\n" + Bulk("a")},
      {"MULTI SET KEYS",
       {{"MULTI"}, {"SET", "a", "1"}, {"KEYS", "a*"}, {"EXEC"}},
       "*2\r\n+OK\r\n*1\r\n" + Bulk("a")},
      {"MULTI SET DEL RANDOMKEY",
       {{"MULTI"}, {"SET", "a", "1"}, {"DEL", "seed"}, {"RANDOMKEY"}, {"EXEC"}},
       "*3\r\n+OK\r\n" + Int(1) + Bulk("a")},
      {"key-locking EVAL SET DBSIZE", {{"EVAL", kLockingSetThenDBSize, "1", "a"}}, Int(2)},
      {"key-locking EVAL SET SCAN",
       {{"EVAL",
         "#!lua flags=allow-key-locking\n"
         "redis.call('SET', KEYS[1], 'x'); return redis.call('SCAN', '0', 'MATCH', 'a*')[2]",
         "1", "a"}},
       "*1\r\n" + Bulk("a")},
  };
}

class KeyspaceReadsInRunsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { Stop(); }
  // A fresh server on the store under test, holding only "seed"; the connection it answers on.
  int StartSeeded() {
    Stop();
    ServerOptions o;
    o.Config.EngineConfig.Password = "secret-pw";
    o.Config.TcpConfig.Host = "127.0.0.1";
    if (std::string(GetParam()) != engine::kDBTypeMemory) {
      char tmpl[] = "/tmp/kvrunreadsXXXXXX";
      dir_ = mkdtemp(tmpl);
      o.Config.EngineConfig.PersistenceCfg.Dir = dir_;
      o.Config.EngineConfig.PersistenceCfg.DBType = GetParam();
    }
    auto s = Server::NewServerWithOptions(o);
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return -1;
    srv_ = std::move(*s);
    srv_->Start();
    fd_ = Connect();
    EXPECT_EQ(Pipeline(fd_, {{"SET", "seed", "1"}}), std::vector<std::string>{"+OK\r\n"});
    return fd_;
  }
  int Connect() {
    int fd = shared::netutil::ConnectLoopback(srv_->TcpServer().Port());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(Pipeline(fd, {{"AUTH", "secret-pw"}}), std::vector<std::string>{"+OK\r\n"});
    return fd;
  }
  // The replies to the requests, all of them unless they stopped coming (then hung_ is set).
  std::vector<std::string> Run(const std::vector<Request>& requests) {
    std::vector<std::string> replies = Pipeline(fd_, requests);
    if (replies.size() != requests.size()) hung_ = true;
    return replies;
  }
  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A server whose run never answered cannot be stopped either: it is left behind, so that
    // the test fails instead of blocking.
    if (hung_) {
      (void)srv_.release();
      hung_ = false;
    } else if (srv_) {
      srv_->Stop();
      srv_.reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  std::string dir_;
  std::unique_ptr<Server> srv_;
  int fd_ = -1;
  bool hung_ = false;
};

TEST_P(KeyspaceReadsInRunsTest, ReadsAfterTheRunsOwnWritesAnswerAndCountThem) {
  for (const RunCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(StartSeeded(), 0);
    std::vector<std::string> replies = Run(c.requests);
    EXPECT_EQ(replies.size(), c.requests.size()) << "no reply within 5 s";
    if (hung_) continue;
    EXPECT_EQ(replies.back(), c.last);
    // The run's keys are free again, and another client's keyspace-wide read answers.
    int other = Connect();
    EXPECT_EQ(Pipeline(other, {{"SET", "a", "2"}, {"DBSIZE"}}).size(), 2u);
    ::close(other);
  }
}

TEST_P(KeyspaceReadsInRunsTest, AKeyLockingFunctionThatWritesThenCountsAnswers) {
  ASSERT_GE(StartSeeded(), 0);
  const std::string lib =
      "#!lua name=runreads\n"
      "redis.register_function{function_name='setcount', callback=function(k, a) "
      "redis.call('SET', k[1], 'x'); return redis.call('DBSIZE') end, "
      "flags={'allow-key-locking'}}";
  ASSERT_EQ(Run({{"FUNCTION", "LOAD", lib}}), std::vector<std::string>{Bulk("runreads")});
  std::vector<std::string> before = Run({{"DBSIZE"}});
  ASSERT_EQ(before.size(), 1u);
  std::vector<std::string> replies = Run({{"FCALL", "setcount", "1", "a"}});
  ASSERT_EQ(replies.size(), 1u) << "no reply within 5 s";
  // One key more than before the call: its own.
  EXPECT_EQ(replies[0], Int(std::stoll(before[0].substr(1)) + 1));
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyspaceReadsInRunsTest,
                         ::testing::Values(engine::kDBTypeMemory, engine::kDBTypeLSM),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == engine::kDBTypeMemory ? "Memory" : "LSM";
                         });

}  // namespace
}  // namespace kv
