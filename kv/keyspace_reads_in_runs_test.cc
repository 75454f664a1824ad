// Keyspace-wide reads (DBSIZE, SCAN, KEYS, RANDOMKEY) inside a transaction or a key-locking
// script, after the run's own writes: they answer, and count and list those writes, on the store
// kept in memory and on a store on disk. A run's updates are numbered under its keys' locks and
// join the persistence queue after them; such a read waits for everything numbered before it to
// reach the disk, its own run's updates included.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kv/engine/config.h"
#include "kv/server.h"
#include "kv/shared/netutil/netutil.h"

namespace kv {
namespace {

using Request = std::vector<std::string>;

std::string Encode(const Request& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Moves the complete RESP replies at the front of buf[*pos..] into `out`, one string each.
void SplitReplies(const std::string& buf, size_t* pos, std::vector<std::string>* out) {
  std::function<bool(size_t*)> one = [&](size_t* p) {
    size_t eol = buf.find("\r\n", *p);
    if (eol == std::string::npos) return false;
    const char kind = buf[*p];
    const std::string head = buf.substr(*p + 1, eol - *p - 1);
    *p = eol + 2;
    if (kind == '$' && head != "-1") {
      *p += std::stoul(head) + 2;
      return *p <= buf.size();
    }
    if (kind == '*') {
      for (int i = std::stoi(head); i > 0; --i) {
        if (!one(p)) return false;
      }
    }
    return true;
  };
  size_t p = *pos;
  while (p < buf.size() && one(&p)) {
    out->push_back(buf.substr(*pos, p - *pos));
    *pos = p;
  }
}

// Sends the requests as one pipeline and reads their replies; fewer when they do not all come
// within 5 s.
std::vector<std::string> Pipeline(int fd, const std::vector<Request>& requests) {
  std::string req;
  for (const Request& r : requests) req += Encode(r);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<std::string> replies;
  std::string buf;
  size_t pos = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (replies.size() < requests.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char b[65536];
    ssize_t got = ::recv(fd, b, sizeof b, 0);
    if (got <= 0) break;
    buf.append(b, static_cast<size_t>(got));
    SplitReplies(buf, &pos, &replies);
  }
  return replies;
}

std::string Int(int64_t n) { return ":" + std::to_string(n) + "\r\n"; }
std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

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
