#include "kv/tcp/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "kv/clients/client.h"
#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/shared/sync/deferred_hand_off.h"

namespace kv::tcp {
namespace {

using namespace std::chrono_literals;

// A dispatcher whose APPEND runs the same command's requests on its key behind it, and whose
// GETs buffered behind a GET are read ahead for their keys, which it records as fetched.
class RunsDispatcher final : public clients::Dispatcher {
 public:
  explicit RunsDispatcher(clients::DispatcherFunc::Func fn) : fn_(std::move(fn)) {}
  commands::Command Dispatch(clients::Client& c, std::string_view name,
                             clients::Args args) override {
    return fn_(c, name, args);
  }
  bool RunsSameKeyFollowers(std::string_view name) const override { return name == "APPEND"; }
  ReadAhead ReadsAhead(std::string_view name) const override {
    return name == "GET" ? ReadAhead::kReads : ReadAhead::kNone;
  }
  size_t AheadKeys(std::string_view name, clients::Args args,
                   std::span<std::string_view> out) const override {
    if (name != "GET" || args.empty()) return 0;
    out[0] = args[0];
    return 1;
  }
  void PrefetchReadKeys(std::span<const std::string> keys) override {
    std::lock_guard<std::mutex> g(mu_);
    fetched_.push_back(std::vector<std::string>(keys.begin(), keys.end()));
  }
  // The keys of each read-ahead fetch, in order.
  std::vector<std::vector<std::string>> Fetched() {
    std::lock_guard<std::mutex> g(mu_);
    return fetched_;
  }

 private:
  clients::DispatcherFunc::Func fn_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> fetched_;
};

// A stand-in engine: a few commands over an in-memory map, and a tiny pub/sub.
class FakeEngine {
 public:
  FakeEngine()
      : dispatcher_([this](clients::Client& c, std::string_view name, clients::Args args) {
          return Run(c, name, args);
        }) {}
  clients::Dispatcher* dispatcher() { return &dispatcher_; }
  RunsDispatcher& runs_dispatcher() { return dispatcher_; }
  std::atomic<int> dispatched{0};
  void Put(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> g(mu_);
    data_[k] = v;
  }
  // The keys whose SET has been handed on, in order: at once, or, where the batch allows it,
  // once the batch does what its requests left (as the persistence queue's hand-off).
  std::vector<std::string> Handed() {
    std::lock_guard<std::mutex> g(mu_);
    return handed_;
  }
  // A SET of "stall" waits for this before it answers.
  std::promise<void> stall;
  // How many requests each dispatched APPEND took from the run behind it, in order.
  std::vector<size_t> Runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

 private:
  commands::Command Run(clients::Client& c, std::string_view name, clients::Args args) {
    ++dispatched;
    auto& ctx = clients::GetContext(c);
    if (name == "PING") {
      if (ctx.Async.PubSubEnabled && c.ProtoVersion() == 2) {
        c.BeginArray(2);
        c.WriteBlob("pong");
        c.WriteBlob("");
      } else {
        c.WriteInline("PONG");
      }
    } else if (name == "ECHO" && args.size() == 1) {
      c.WriteBlob(args[0]);
    } else if (name == "SET" && args.size() == 2) {
      if (args[0] == "stall") stall.get_future().wait();
      std::lock_guard<std::mutex> g(mu_);
      data_[args[0]] = args[1];
      if (shared::sync::DeferredHandOff::Open()) {
        left_.push_back(std::string(args[0]));
        shared::sync::DeferredHandOff::Leave(&FakeEngine::HandOn, this);
      } else {
        handed_.push_back(std::string(args[0]));
      }
      c.WriteOK();
    } else if (name == "GET" && args.size() == 1) {
      std::lock_guard<std::mutex> g(mu_);
      auto it = data_.find(args[0]);
      it == data_.end() ? c.WriteNull() : c.WriteBlob(it->second);
    } else if (name == "APPEND" && args.size() == 2) {
      // Appends, then takes up to two of the ready requests behind it that append to the same
      // key.
      std::lock_guard<std::mutex> g(mu_);
      const std::string key = args[0];
      c.WriteInt(static_cast<int64_t>((data_[key] += args[1]).size()));
      clients::Followers* f = clients::Followers::TakeOffered();
      std::string_view next;
      clients::Args next_args;
      size_t taken = 0;
      while (f != nullptr && taken < 2 && f->PeekReady(&next, &next_args) && next == "APPEND" &&
             next_args.size() == 2 && next_args[0] == key) {
        f->EndReply();
        f->Take();
        ++taken;
        c.WriteInt(static_cast<int64_t>((data_[key] += next_args[1]).size()));
      }
      runs_.push_back(taken);
    } else if (name == "ADDR") {
      // The addresses the client carries, and whether a replacement would be taken.
      const bool replaced = c.SetAddr("10.9.8.7:1");
      c.WriteBlob(std::string(c.Addr()) + " " + std::string(c.LAddr()) +
                  (replaced ? " replaced" : " kept"));
    } else if (name == "BIG" && args.size() == 1) {
      c.WriteBlob(std::string(std::stoul(args[0]), 'x'));
    } else if (name == "AUTH") {
      c.Blacklist(true);
      c.WriteError(base::Error("WRONGPASS invalid username-password pair or user is disabled"));
    } else if (name == "AUTHOK") {
      // What the engine does on a successful AUTH.
      c.Blacklist(false);
      ctx.Auth.Authenticated = true;
      c.WriteOK();
    } else if (name == "HELLO") {
      ctx.Auth.Authenticated = true;
      c.WriteOK();
    } else if (name == "GROUP") {
      // Runs the ECHOs buffered right behind it as its own, answering each in order; with an
      // argument, each taken one runs that many commands of its own (as a script's calls).
      const int64_t calls = args.empty() ? 0 : std::stoll(args[0]);
      std::vector<std::string> taken;
      clients::Followers* f = clients::Followers::TakeOffered();
      std::string_view next;
      clients::Args next_args;
      while (f != nullptr && f->Peek(&next, &next_args) && next == "ECHO" &&
             next_args.size() == 1) {
        taken.push_back(next_args[0]);
        f->Take();
      }
      c.WriteInt(static_cast<int64_t>(taken.size()));
      for (const std::string& t : taken) {
        ctx.Script.NestedCount += calls;
        f->EndReply();
        c.WriteBlob(t);
      }
    } else if (name == "THROW") {
      throw std::runtime_error("command failed");
    } else if (name == "SLEEP") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[0])));
      c.WriteOK();
    } else if (name == "SUBSCRIBE") {
      if (!ctx.Async.RespCh) ctx.Async.RespCh = clients::NewPushQueue();
      ctx.Async.PubSubEnabled = true;
      {
        std::lock_guard<std::mutex> g(mu_);
        subs_[args[0]].insert(ctx.Async.RespCh);
      }
      c.BeginArray(3);
      c.WriteBlob("subscribe");
      c.WriteBlob(args[0]);
      c.WriteInt(1);
    } else if (name == "UNSUBSCRIBE") {
      {
        std::lock_guard<std::mutex> g(mu_);
        subs_[args[0]].erase(ctx.Async.RespCh);
      }
      ctx.Async.PubSubEnabled = false;
      c.BeginArray(3);
      c.WriteBlob("unsubscribe");
      c.WriteBlob(args[0]);
      c.WriteInt(0);
    } else if (name == "PUBLISH") {
      std::lock_guard<std::mutex> g(mu_);
      int n = 0;
      for (auto& q : subs_[args[0]]) {
        std::string ch = args[0], msg = args[1];
        q->TrySend([ch, msg](clients::Client& to) {
          to.BeginArray(3);
          to.WriteBlob("message");
          to.WriteBlob(ch);
          to.WriteBlob(msg);
        });
        ++n;
      }
      c.WriteInt(n);
    } else {
      c.WriteError(base::Error("ERR unknown command '" + std::string(name) + "'"));
    }
    return commands::Command();
  }

  static void HandOn(void* self) {
    auto* e = static_cast<FakeEngine*>(self);
    std::lock_guard<std::mutex> g(e->mu_);
    for (auto& k : e->left_) e->handed_.push_back(std::move(k));
    e->left_.clear();
  }

  RunsDispatcher dispatcher_;
  std::mutex mu_;
  std::map<std::string, std::string> data_;
  std::vector<std::string> left_, handed_;
  std::vector<size_t> runs_;
  std::map<std::string, std::set<std::shared_ptr<clients::PushQueue>>> subs_;
};

// A minimal RESP client over a blocking socket.
class TestClient {
 public:
  // Connects `fd` (a fresh socket when none is given) to the port.
  explicit TestClient(int port, int fd = -1) {
    fd_ = fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TestClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  static std::string Cmd(std::initializer_list<std::string> args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto& a : args) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
  }
  // One complete reply as raw text ("" on EOF or time-out).
  std::string Reply(std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    if (!ReadOne(out, timeout)) return "";
    return out;
  }
  // True when the server closed the connection within the time-out, with nothing more sent.
  bool ClosedWithin(std::chrono::milliseconds timeout, std::string* extra = nullptr) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!Fill(10ms)) {
        if (eof_) {
          if (extra) *extra = buf_;
          return true;
        }
      }
    }
    return false;
  }
  std::string& buffered() { return buf_; }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string& line, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        line = buf_.substr(0, p + 2);
        buf_.erase(0, p + 2);
        return true;
      }
      if (std::chrono::steady_clock::now() >= end || eof_) return false;
      Fill(10ms);
    }
  }
  bool ReadOne(std::string& out, std::chrono::milliseconds timeout) {
    std::string line;
    if (!Line(line, timeout)) return false;
    out += line;
    if (line[0] == '$' && line[1] != '-') {
      size_t n = std::stoul(line.substr(1));
      auto end = std::chrono::steady_clock::now() + timeout;
      while (buf_.size() < n + 2) {
        if (std::chrono::steady_clock::now() >= end || eof_) return false;
        Fill(10ms);
      }
      out += buf_.substr(0, n + 2);
      buf_.erase(0, n + 2);
    } else if (line[0] == '*' && line[1] != '-') {
      int n = std::stoi(line.substr(1));
      for (int i = 0; i < n; ++i) {
        if (!ReadOne(out, timeout)) return false;
      }
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Config cfg = {}) {
    cfg.Host = "127.0.0.1";
    Options o;
    o.Config = cfg;
    o.Dispatcher = engine_.dispatcher();
    auto s = Server::New("test-server", o);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  FakeEngine engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RespInlineAndPipelinedRequests) {
  StartServer();
  TestClient c(server_->Port());
  ASSERT_TRUE(c.connected());
  c.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(c.Reply(), "+PONG\r\n");
  c.Send("PING\r\n");
  EXPECT_EQ(c.Reply(), "+PONG\r\n");

  TestClient inl(server_->Port());
  inl.Send("SET k v\r\nGET k\r\nECHO hi\r\n");  // inline from the first line, pipelined
  EXPECT_EQ(inl.Reply(), "+OK\r\n");
  EXPECT_EQ(inl.Reply(), "$1\r\nv\r\n");
  EXPECT_EQ(inl.Reply(), "$2\r\nhi\r\n");

  const uint64_t before = server_->PipelineRequests();
  c.Send(TestClient::Cmd({"SET", "a", "1"}) + TestClient::Cmd({"GET", "a"}) +
         TestClient::Cmd({"ECHO", "x"}));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(c.Reply(), "$1\r\n1\r\n");
  EXPECT_EQ(c.Reply(), "$1\r\nx\r\n");
  EXPECT_EQ(server_->PipelineRequests(), before + 3);

  // A malformed request is answered with the reader's error, then the connection ends.
  TestClient bad(server_->Port());
  bad.Send("*1\r\n+PING\r\n");
  EXPECT_EQ(bad.Reply(), "-RESP protocol error: invalid request\r\n");
  EXPECT_TRUE(bad.ClosedWithin(2000ms));

  auto infos = server_->ClientInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].substr(0, 5), "id=1 ");
  EXPECT_NE(infos[0].find(" db=0 name= lib-name= lib-ver="), std::string::npos) << infos[0];
  EXPECT_EQ(server_->ClientInfo(1), infos[0]);
  EXPECT_EQ(server_->ClientInfo(99), "");
}

// A command may take the requests buffered behind its own and answer them itself: the replies
// stay one per request and in order, every taken request counts as served, a request split
// across reads is taken once it is whole, what the command does not take is served as usual,
// and a malformed request behind the taken ones ends the connection after their replies.
TEST_F(ServerTest, ACommandTakesTheRequestsBufferedBehindIt) {
  StartServer();
  TestClient c(server_->Port());
  const uint64_t before = server_->PipelineRequests();
  c.Send(TestClient::Cmd({"GROUP"}) + TestClient::Cmd({"ECHO", "a"}) +
         TestClient::Cmd({"ECHO", "b"}) + TestClient::Cmd({"PING"}) +
         TestClient::Cmd({"ECHO", "c"}));
  for (const char* want : {":2\r\n", "$1\r\na\r\n", "$1\r\nb\r\n", "+PONG\r\n", "$1\r\nc\r\n"}) {
    EXPECT_EQ(c.Reply(), want);
  }
  EXPECT_EQ(server_->PipelineRequests(), before + 5);
  const int dispatched = engine_.dispatched.load();

  const std::string echo = TestClient::Cmd({"ECHO", "split"});
  c.Send(TestClient::Cmd({"GROUP"}) + echo.substr(0, 9));
  std::this_thread::sleep_for(50ms);
  c.Send(echo.substr(9));
  EXPECT_EQ(c.Reply(), ":1\r\n");
  EXPECT_EQ(c.Reply(), "$5\r\nsplit\r\n");
  // Only the commands that ran on their own went through the dispatcher.
  EXPECT_EQ(engine_.dispatched.load(), dispatched + 1);

  TestClient bad(server_->Port());
  bad.Send(TestClient::Cmd({"GROUP"}) + TestClient::Cmd({"ECHO", "x"}) + "*1\r\n+PING\r\n");
  EXPECT_EQ(bad.Reply(), ":1\r\n");
  EXPECT_EQ(bad.Reply(), "$1\r\nx\r\n");
  EXPECT_EQ(bad.Reply(), "-RESP protocol error: invalid request\r\n");
  EXPECT_TRUE(bad.ClosedWithin(2000ms));
}

// A run of requests that repeat a command on its key (one the dispatcher names) is read ahead
// before its first one runs and offered to it ready: replies stay one per request and in
// order, a request of the run split across reads is waited for before the run starts, another
// key ends the run and is served as usual (the run behind it too), what is not taken runs on
// its own, and a malformed request behind a run ends the connection after the run's replies.
TEST_F(ServerTest, ARunOfOneWriteOnOneKeyIsOfferedReady) {
  StartServer();
  TestClient c(server_->Port());
  const uint64_t before = server_->PipelineRequests();
  c.Send(TestClient::Cmd({"APPEND", "k", "a"}) + TestClient::Cmd({"APPEND", "k", "b"}) +
         TestClient::Cmd({"APPEND", "k", "c"}) + TestClient::Cmd({"APPEND", "k", "d"}) +
         TestClient::Cmd({"APPEND", "j", "x"}) + TestClient::Cmd({"APPEND", "j", "y"}) +
         TestClient::Cmd({"APPEND", "k", "e"}) + TestClient::Cmd({"ECHO", "e"}));
  for (const char* want :
       {":1\r\n", ":2\r\n", ":3\r\n", ":4\r\n", ":1\r\n", ":2\r\n", ":5\r\n", "$1\r\ne\r\n"}) {
    EXPECT_EQ(c.Reply(), want);
  }
  EXPECT_EQ(server_->PipelineRequests(), before + 8);
  EXPECT_EQ(engine_.Runs(), (std::vector<size_t>{2, 0, 1, 0}));

  const std::string split = TestClient::Cmd({"APPEND", "s", "b"});
  c.Send(TestClient::Cmd({"APPEND", "s", "a"}) + split.substr(0, 9));
  std::this_thread::sleep_for(50ms);
  c.Send(split.substr(9));
  EXPECT_EQ(c.Reply(), ":1\r\n");
  EXPECT_EQ(c.Reply(), ":2\r\n");
  EXPECT_EQ(engine_.Runs().back(), 1u);

  TestClient bad(server_->Port());
  bad.Send(TestClient::Cmd({"APPEND", "m", "a"}) + TestClient::Cmd({"APPEND", "m", "b"}) +
           "*1\r\n+PING\r\n");
  EXPECT_EQ(bad.Reply(), ":1\r\n");
  EXPECT_EQ(bad.Reply(), ":2\r\n");
  EXPECT_EQ(bad.Reply(), "-RESP protocol error: invalid request\r\n");
  EXPECT_TRUE(bad.ClosedWithin(2000ms));
}

// The requests of a command read ahead for their keys (the dispatcher's GET here) are read
// before the first of them runs, and their keys fetched together (not a key that the request
// before names too): they then run one by one, in order, as does what follows them, and a
// GROUP behind a run still takes what is buffered behind it.
TEST_F(ServerTest, RequestsReadAheadForTheirKeysRunInOrder) {
  StartServer();
  engine_.Put("a", "1");
  engine_.Put("c", "3");
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"GET", "a"}) + TestClient::Cmd({"GET", "b"}) +
         TestClient::Cmd({"GET", "b"}) + TestClient::Cmd({"GET", "c"}) +
         TestClient::Cmd({"GET", "a"}) + TestClient::Cmd({"SET", "b", "2"}) +
         TestClient::Cmd({"GET", "b"}) + TestClient::Cmd({"GROUP"}) +
         TestClient::Cmd({"ECHO", "x"}) + TestClient::Cmd({"GET", "d"}));
  for (const char* want : {"$1\r\n1\r\n", "$-1\r\n", "$-1\r\n", "$1\r\n3\r\n", "$1\r\n1\r\n",
                           "+OK\r\n", "$1\r\n2\r\n", ":1\r\n", "$1\r\nx\r\n", "$-1\r\n"}) {
    EXPECT_EQ(c.Reply(), want);
  }
  // The GET behind the SET ran alone, as did the last one: nothing more to fetch for them.
  EXPECT_EQ(engine_.runs_dispatcher().Fetched(),
            (std::vector<std::vector<std::string>>{{"b", "c", "a"}}));
}

// The commands that taken requests run count against the request rate, as a script's calls
// do: 2 x 750 of them at 1000 a second are half a second beyond the burst, which the batch
// waits out before its replies go.
TEST_F(ServerTest, CommandsOfTakenRequestsCountAgainstTheRate) {
  Config cfg;
  cfg.MaxRequestsPerSec = 1000;
  StartServer(cfg);
  TestClient c(server_->Port());
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(TestClient::Cmd({"GROUP", "750"}) + TestClient::Cmd({"ECHO", "a"}) +
         TestClient::Cmd({"ECHO", "b"}));
  for (const char* want : {":2\r\n", "$1\r\na\r\n", "$1\r\nb\r\n"}) EXPECT_EQ(c.Reply(), want);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
}

// A client that pipelines requests and goes away without reading: once a reply cannot be
// written, the requests still buffered behind it are not run.
TEST_F(ServerTest, RequestsBehindAFailedWriteAreNotRun) {
  StartServer();
  {
    TestClient gone(server_->Port());
    std::string batch;
    for (int i = 0; i < 400; ++i) batch += TestClient::Cmd({"BIG", "262144"});  // 100 MB
    batch += TestClient::Cmd({"SET", "after", "1"});
    gone.Send(batch);
    // The server's writes stall on the full socket; closing with replies unread resets it.
    std::this_thread::sleep_for(300ms);
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  }
  std::this_thread::sleep_for(1000ms);
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"GET", "after"}));
  EXPECT_EQ(c.Reply(), "$-1\r\n");
}

// What the requests of a pipelined batch leave to do (their updates' hand-off) is done before
// any of the batch's replies is written, a reply written early because the batch's output grew
// past the limit included, and before the thread waits for the rest of a request; the rest of
// the batch goes on leaving its own.
TEST_F(ServerTest, ABatchHandsOnWhatItsRequestsLeftBeforeAnyReplyOrWait) {
  Config cfg;
  cfg.MaxRequestSize = 1024;
  StartServer(cfg);
  engine_.Put("big", std::string(1500, 'x'));
  TestClient c(server_->Port());
  using Keys = std::vector<std::string>;
  // The GET's reply is written as soon as it is in; the batch then stalls in its last SET.
  c.Send(TestClient::Cmd({"SET", "a", "1"}) + TestClient::Cmd({"SET", "b", "1"}) +
         TestClient::Cmd({"GET", "big"}) + TestClient::Cmd({"SET", "stall", "1"}));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(c.Reply().substr(0, 7), "$1500\r\n");
  EXPECT_EQ(engine_.Handed(), (Keys{"a", "b"}));
  engine_.stall.set_value();
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(engine_.Handed(), (Keys{"a", "b", "stall"}));

  // A request whose rest has not arrived: what the one before it left is done while the thread
  // waits for it, before any reply.
  const std::string next = TestClient::Cmd({"SET", "d", "1"});
  c.Send(TestClient::Cmd({"SET", "c", "1"}) + next.substr(0, 7));
  EXPECT_TRUE(base::testing::Eventually([&] { return engine_.Handed().size() == 4; }, 5s));
  EXPECT_EQ(engine_.Handed().back(), "c");
  c.Send(next.substr(7));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(engine_.Handed(), (Keys{"a", "b", "stall", "c", "d"}));
  // A request on its own hands on at once.
  c.Send(TestClient::Cmd({"SET", "e", "1"}));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  EXPECT_EQ(engine_.Handed().back(), "e");
}

TEST_F(ServerTest, HttpGoesToTheRestPath) {
  // Without users to check tokens against, every REST request is refused as unauthenticated;
  // the first line the detector read is part of the request the REST path answers.
  StartServer();
  TestClient c(server_->Port());
  c.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  ASSERT_TRUE(c.ClosedWithin(3000ms, &got));
  EXPECT_EQ(got.substr(0, 26), "HTTP/1.1 401 Unauthorized\r") << got;
  EXPECT_NE(got.find("WRONGPASS invalid or missing auth token"), std::string::npos) << got;
}

TEST_F(ServerTest, OversizedRepliesAreAnsweredOnePerRequest) {
  Config cfg;
  cfg.MaxRequestSize = 1024;
  StartServer(cfg);
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"HELLO"}));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  const std::string big(2000, 'x');
  c.Send(TestClient::Cmd({"BIG", "2000"}));
  const std::string reply_size = std::to_string(std::string("$2000\r\n").size() + 2000 + 2);
  EXPECT_EQ(c.Reply(), "-ERR max request size exceeded. Limit: 1024 bytes, Actual: " + reply_size +
                           " bytes. See "
                           "https://nelvora.com/docs/redis/troubleshooting/"
                           "max_request_size_exceeded for details\r\n");
  // Pipelined: the big reply becomes the error, and the next request still gets its own reply.
  c.Send(TestClient::Cmd({"BIG", "2000"}) + TestClient::Cmd({"PING"}) +
         TestClient::Cmd({"ECHO", "z"}));
  EXPECT_EQ(c.Reply().substr(0, 31), "-ERR max request size exceeded.");
  EXPECT_EQ(c.Reply(), "+PONG\r\n");
  EXPECT_EQ(c.Reply(), "$1\r\nz\r\n");
  EXPECT_EQ(server_->OverSizeRequests(), 2u);
  // An error reply in the batch lets it through whole.
  c.Send(TestClient::Cmd({"NOPE"}) + TestClient::Cmd({"BIG", "2000"}));
  EXPECT_EQ(c.Reply().substr(0, 4), "-ERR");
  EXPECT_EQ(c.Reply(), "$2000\r\n" + big + "\r\n");
  // A request over the limit is refused with the limit error and ends the connection.
  c.Send(TestClient::Cmd({"SET", "k", std::string(1100, 'y')}));
  EXPECT_EQ(c.Reply().substr(0, 59), "-ERR max request size exceeded. Limit: 1024 bytes, Actual: ");
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

// A request over the size limit is refused with the limit it was read under: before login
// the smaller pre-login limit, after it the configured one.
TEST_F(ServerTest, OversizedRequestsNameTheLimitApplied) {
  Config cfg;
  cfg.MaxRequestSize = 4 << 20;
  StartServer(cfg);
  const std::string prefix = "-ERR max request size exceeded. Limit: ";
  // The server stops reading at the limit: what is sent past it may be refused.
  auto send_all = [](TestClient& c, const std::string& s) {
    (void)::send(c.fd(), s.data(), s.size(), MSG_NOSIGNAL);
  };
  TestClient anon(server_->Port());
  send_all(anon, "PING " + std::string(2 << 20, 'x') + "\r\n");
  EXPECT_EQ(anon.Reply().substr(0, prefix.size() + 14), prefix + "1048576 bytes,");
  EXPECT_TRUE(anon.ClosedWithin(2000ms));
  TestClient authed(server_->Port());
  authed.Send(TestClient::Cmd({"HELLO"}));
  EXPECT_EQ(authed.Reply(), "+OK\r\n");
  send_all(authed, TestClient::Cmd({"SET", "k", std::string(5 << 20, 'y')}));
  EXPECT_EQ(authed.Reply().substr(0, prefix.size() + 14), prefix + "4194304 bytes,");
  EXPECT_TRUE(authed.ClosedWithin(2000ms));
}

TEST_F(ServerTest, ClientLimitEvictionAndIds) {
  Config cfg;
  cfg.MaxClients = 1;
  cfg.ConnEvictTimeout = 100ms;
  StartServer(cfg);
  auto a = std::make_unique<TestClient>(server_->Port());
  a->Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(a->Reply(), "+PONG\r\n");
  // a is idle but not for long enough: b is refused.
  TestClient b(server_->Port());
  b.Send(TestClient::Cmd({"PING"}));
  std::string got;
  ASSERT_TRUE(b.ClosedWithin(3000ms, &got));
  EXPECT_EQ(got.substr(0, 44), "-ERR max concurrent connections exceeded. Li");
  EXPECT_EQ(server_->Counters().dailyFailedConnCount.load(), 1);
  // Once a has waited longer than the eviction time, a new client takes its place.
  std::this_thread::sleep_for(250ms);
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(c.Reply(), "+PONG\r\n");
  EXPECT_TRUE(a->ClosedWithin(2000ms));
  for (int i = 0; i < 200 && server_->Counters().evictedConnCount.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->Counters().evictedConnCount.load(), 1);
  EXPECT_EQ(server_->ClientInfos().size(), 1u);
  EXPECT_EQ(server_->ClientInfos()[0].substr(0, 5), "id=2 ");  // the refused one took no id
}

TEST_F(ServerTest, TimeoutsCloseSilentConnections) {
  Config cfg;
  cfg.ProtocolTimeout = 100ms;
  cfg.ConnIdleTimeout = 150ms;
  StartServer(cfg);
  TestClient silent(server_->Port());
  std::string got;
  ASSERT_TRUE(silent.ClosedWithin(3000ms, &got));
  EXPECT_EQ(got, "");
  TestClient idle(server_->Port());
  idle.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(idle.Reply(), "+PONG\r\n");
  ASSERT_TRUE(idle.ClosedWithin(3000ms, &got));
  EXPECT_EQ(got, "");
  for (int i = 0; i < 200 && server_->Counters().idleConnCount.load() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->Counters().idleConnCount.load(), 2);
}

TEST_F(ServerTest, SubscribersReceivePushesWhileSilent) {
  StartServer();
  TestClient sub(server_->Port());
  sub.Send(TestClient::Cmd({"SUBSCRIBE", "ch"}));
  EXPECT_EQ(sub.Reply(), "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
  TestClient pub(server_->Port());
  pub.Send(TestClient::Cmd({"PUBLISH", "ch", "hello"}));
  EXPECT_EQ(pub.Reply(), ":1\r\n");
  EXPECT_EQ(sub.Reply(), "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n");
  sub.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(sub.Reply(), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
  // Leaving the mode: the reply comes at once; the next command runs while the mode is left.
  sub.Send(TestClient::Cmd({"UNSUBSCRIBE", "ch"}));
  EXPECT_EQ(sub.Reply(), "*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n");
  sub.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(sub.Reply(), "+PONG\r\n");
  sub.Send(TestClient::Cmd({"ECHO", "again"}));
  EXPECT_EQ(sub.Reply(), "$5\r\nagain\r\n");
  // Unsubscribe immediately followed by subscribe switches the mode on again.
  sub.Send(TestClient::Cmd({"SUBSCRIBE", "ch"}));
  EXPECT_EQ(sub.Reply().substr(0, 4), "*3\r\n");
  sub.Send(TestClient::Cmd({"UNSUBSCRIBE", "ch"}) + TestClient::Cmd({"SUBSCRIBE", "ch"}));
  EXPECT_EQ(sub.Reply(), "*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n");
  EXPECT_EQ(sub.Reply(), "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
  pub.Send(TestClient::Cmd({"PUBLISH", "ch", "again"}));
  EXPECT_EQ(pub.Reply(), ":1\r\n");
  EXPECT_EQ(sub.Reply(), "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nagain\r\n");
}

TEST_F(ServerTest, PipelinedFailedAuthsAreThrottled) {
  StartServer();
  TestClient c(server_->Port());
  std::string batch;
  for (int i = 0; i < 5; ++i) batch += TestClient::Cmd({"AUTH", "nope"});
  auto t0 = std::chrono::steady_clock::now();
  c.Send(batch);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Reply().substr(0, 10), "-WRONGPASS");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);  // the fifth count pauses 500 ms
  EXPECT_EQ(server_->BlacklistCount("127.0.0.1"), 5u);
}

using base::testing::Eventually;

std::string RefusedBatch(int n) {
  std::string batch;
  for (int i = 0; i < n; ++i) batch += TestClient::Cmd({"AUTH", "nope"});
  return batch;
}

TEST_F(ServerTest, RefusedUnauthenticatedClientsNeverLockOthersOut) {
  Config cfg;
  cfg.MaxClients = 4;
  cfg.ConnEvictTimeout = 60s;  // idle eviction plays no part here
  StartServer(cfg);
  const int port = server_->Port();
  // Peers that send a refused batch and leave: their pauses end with them.
  for (int i = 0; i < 4; ++i) TestClient(port).Send(RefusedBatch(12));
  // Each refused request counts, though each batch pauses at most once.
  EXPECT_TRUE(Eventually([&] { return server_->BlacklistCount("127.0.0.1") == 48u; }))
      << server_->BlacklistCount("127.0.0.1");
  EXPECT_TRUE(Eventually([&] { return server_->CurrentClients() == 0; }))
      << server_->CurrentClients() << " connections still paused";

  // Peers that stay, paused: a new client evicts one of them instead of being refused.
  std::vector<std::unique_ptr<TestClient>> stay;
  for (int i = 0; i < 4; ++i) {
    stay.push_back(std::make_unique<TestClient>(port));
    stay.back()->Send(RefusedBatch(12));
  }
  ASSERT_TRUE(Eventually([&] { return server_->BlacklistCount("127.0.0.1") == 96u; }));
  TestClient fresh(port);
  fresh.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(fresh.Reply(2000ms), "+PONG\r\n");
}

TEST_F(ServerTest, SuccessfulAuthClearsTheThrottle) {
  StartServer();
  TestClient c(server_->Port());
  c.Send(RefusedBatch(6));  // the sixth refusal pauses 1 s
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.Reply().substr(0, 10), "-WRONGPASS");
  c.Send(TestClient::Cmd({"AUTHOK"}));
  EXPECT_EQ(c.Reply(), "+OK\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    c.Send(TestClient::Cmd({"PING"}));
    EXPECT_EQ(c.Reply(), "+PONG\r\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(server_->BlacklistCount("127.0.0.1"), 6u);
}

TEST_F(ServerTest, AcceptKeepsGoingWhenDescriptorsRunOut) {
#if defined(ZV_SANITIZER_ADDRESS)
  // UBSan checks a virtual call's vtable by writing it to a pipe; with no descriptor left it
  // takes every vtable for invalid and stops the process. The release and TSan builds run this.
  GTEST_SKIP() << "needs free descriptors under UBSan";
#endif
  StartServer();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket exists before the descriptors run out; it connects after, so that
  // the server's accept of it fails.
  const int client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client_fd, 0);
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open;
  }
  rlimit low = saved;
  low.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  for (int fd; (fd = ::dup(0)) >= 0;) hog.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  TestClient c(server_->Port(), client_fd);  // the kernel completes the handshake
  ASSERT_TRUE(c.connected());
  c.Send(TestClient::Cmd({"PING"}));
  std::this_thread::sleep_for(100ms);  // several refused accepts, backing off
  for (int fd : hog) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(c.Reply(3000ms), "+PONG\r\n");
  TestClient d(server_->Port());
  d.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(d.Reply(), "+PONG\r\n");
}

TEST_F(ServerTest, SuspendedRateClosesAfterPause) {
  Config cfg;
  cfg.MaxRequestsPerSec = -4;
  StartServer(cfg);
  TestClient c(server_->Port());
  auto t0 = std::chrono::steady_clock::now();
  c.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(c.Reply(), "-ERR This database has been temporarily rate-limited\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST_F(ServerTest, StopClosesEveryConnection) {
  StartServer();
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(c.Reply(), "+PONG\r\n");
  TestClient sub(server_->Port());
  sub.Send(TestClient::Cmd({"SUBSCRIBE", "x"}));
  EXPECT_EQ(sub.Reply().substr(0, 4), "*3\r\n");
  server_->Stop();
  EXPECT_TRUE(c.ClosedWithin(2000ms));
  EXPECT_TRUE(sub.ClosedWithin(2000ms));
  EXPECT_EQ(server_->CurrentClients(), 0);
  server_.reset();
}

// A command that throws ends its connection; the client leaves the connection map with it, so
// that CLIENT LIST and Stop never reach a client whose thread has gone.
TEST_F(ServerTest, ThrowingCommandLeavesNoClientBehind) {
  StartServer();
  const std::string kThrow = TestClient::Cmd({"THROW"});
  // Alone, and pipelined behind another request (the batch path).
  for (const std::string& send : {kThrow, TestClient::Cmd({"PING"}) + kThrow}) {
    TestClient c(server_->Port());
    c.Send(send);
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
  TestClient live(server_->Port());
  live.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(live.Reply(), "+PONG\r\n");
  EXPECT_TRUE(base::testing::Eventually([&] { return server_->CurrentClients() == 1; }));
  EXPECT_EQ(server_->ClientInfos().size(), 1u);
  server_->Stop();
  EXPECT_TRUE(live.ClosedWithin(2000ms));
  EXPECT_EQ(server_->CurrentClients(), 0);
}

TEST_F(ServerTest, DrainGivesIdleClientsTheirGrace) {
  StartServer();
  TestClient idle(server_->Port());
  idle.Send(TestClient::Cmd({"PING"}));
  EXPECT_EQ(idle.Reply(), "+PONG\r\n");
  TestClient busy(server_->Port());
  busy.Send(TestClient::Cmd({"SLEEP", "300"}));
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->DrainClients(200ms), 2);
  // The busy client still gets its reply, then both are disconnected.
  EXPECT_EQ(busy.Reply(), "+OK\r\n");
  EXPECT_TRUE(busy.ClosedWithin(2000ms));
  EXPECT_TRUE(idle.ClosedWithin(2000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

// CLIENT LIST lines are made while other connections are being admitted: a listed client
// always has its id already.
TEST_F(ServerTest, ClientListWhileClientsConnect) {
  StartServer();
  std::atomic<bool> stop{false};
  std::atomic<int> unnumbered{0};
  std::thread lister([&] {
    while (!stop.load()) {
      for (const std::string& line : server_->ClientInfos()) {
        if (line.rfind("id=0 ", 0) == 0) unnumbered.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> connectors;
  for (int t = 0; t < 4; ++t) {
    connectors.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        TestClient c(server_->Port());
        c.Send(TestClient::Cmd({"PING"}));
        EXPECT_EQ(c.Reply(), "+PONG\r\n");
      }
    });
  }
  for (auto& t : connectors) t.join();
  stop = true;
  lister.join();
  EXPECT_EQ(unnumbered.load(), 0);
}

TEST_F(ServerTest, ClientsCarryTheirRealAddressesFromTheStart) {
  StartServer();
  TestClient c(server_->Port());
  c.Send(TestClient::Cmd({"ADDR"}));
  const std::string reply = c.Reply();
  // "$<n>\r\n127.0.0.1:<peer> 127.0.0.1:<port> kept\r\n"
  EXPECT_NE(reply.find("\r\n127.0.0.1:"), std::string::npos) << reply;
  EXPECT_NE(reply.find(" 127.0.0.1:" + std::to_string(server_->Port()) + " kept\r\n"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("10.9.8.7"), std::string::npos) << reply;
}

TEST_F(ServerTest, MetricsResetAndRestore) {
  StartServer();
  {
    TestClient c(server_->Port());
    c.Send(TestClient::Cmd({"ECHO", "hello"}));
    EXPECT_EQ(c.Reply(), "$5\r\nhello\r\n");
  }
  // The reply is counted once its write returned, which the client may see happen after the
  // reply arrived: wait for the connection's thread to finish.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       server_->CurrentClients() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  server_->TrackClient("redis-py", "5.0");
  server_->TrackClient("redis-py", "5.0");
  server_->TrackClient("jedis", "");
  auto m = server_->ClientMetrics();
  EXPECT_EQ(m.TotalClientCount, 1);
  EXPECT_EQ(m.DailyIngressCredits, 9u);  // the bulk lengths of "ECHO" and "hello"
  EXPECT_GT(m.DailyEgressCredits, 0u);
  EXPECT_EQ(m.MonthlyIngressCredits, m.DailyIngressCredits);
  EXPECT_EQ(m.DailyUsedCredits, m.DailyIngressCredits + m.DailyEgressCredits);
  EXPECT_EQ(m.RestTelemetry["Nelvora-Telemetry-Sdk"]["redis-py@5.0"], 2u);
  EXPECT_EQ(m.RestTelemetry["Nelvora-Telemetry-Sdk"]["jedis"], 1u);

  server_->ResetDailyMetrics();
  auto after = server_->ClientCheckpointMetrics();
  EXPECT_EQ(after.DailyIngressCredits, 0u);
  EXPECT_EQ(after.MonthlyIngressCredits, m.MonthlyIngressCredits);
  EXPECT_TRUE(after.RestTelemetry.empty());

  metrics::ClientMetrics saved;
  saved.TotalClientCount = 40;
  saved.DailyIngressCredits = 10;
  saved.MonthlyIngressCredits = 110;
  saved.PipelineRequests = 7;
  auto now = std::chrono::system_clock::now();
  server_->RestoreMetrics(now, saved);
  auto today = server_->ClientCheckpointMetrics();
  EXPECT_EQ(today.TotalClientCount, 40);
  EXPECT_EQ(today.DailyIngressCredits, 10u);
  EXPECT_EQ(today.MonthlyIngressCredits, 110u);
  EXPECT_EQ(today.PipelineRequests, 7u);
  // Saved last year: totals only.
  saved.TotalClientCount = 41;
  saved.DailyIngressCredits = 99;
  server_->RestoreMetrics(now - std::chrono::hours(24 * 400), saved);
  auto old = server_->ClientCheckpointMetrics();
  EXPECT_EQ(old.TotalClientCount, 41);
  EXPECT_EQ(old.DailyIngressCredits, 10u);
}

TEST(ServerConfigTest, DefaultsAndListenerChoices) {
  Config c;
  c.SetDefaults();
  EXPECT_EQ(c.MaxClients, 100);
  EXPECT_EQ(c.MaxBandwidth, 524288000u);
  EXPECT_EQ(c.MaxRequestSize, 1048576u);
  EXPECT_EQ(c.MaxRequestsPerSec, 1000);
  EXPECT_EQ(c.ProtocolTimeout, 10s);
  EXPECT_EQ(c.ConnIdleTimeout, 310s);
  EXPECT_EQ(c.ConnEvictTimeout, 10s);
  EXPECT_EQ(c.Public, -1);
  Config t;
  t.TLS = true;
  t.ConnIdleTimeout = -1s;
  t.SetDefaults();
  EXPECT_EQ(t.Public, 1);
  EXPECT_EQ(t.ConnIdleTimeout, std::chrono::nanoseconds::max());

  FakeEngine e;
  Options o;
  o.Dispatcher = e.dispatcher();
  o.Config.Port = 70000;
  auto none = Server::New("s", o);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Address(), "");
  (*none)->Start();
  (*none)->Stop();
  o.Config.Port = 0;
  o.PublicOnly = true;
  auto priv = Server::New("s", o);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ((*priv)->Address(), "");
  o.PublicOnly = false;
  o.Config.Host = "127.0.0.1";
  auto a = Server::New("s", o);
  ASSERT_TRUE(a.ok());
  o.Config.Port = (*a)->Port();
  EXPECT_NE(o.Config.Port, 0);
  // No other socket may bind a port a server listens on (no SO_REUSEPORT), whoever opens it.
  auto b = Server::New("s", o);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().ToString().find("bind: Address already in use"), std::string::npos)
      << b.error();
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.Config.Port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(other);
  // Within the process the port is claimed as well: a second server fails before binding.
  (*a)->Stop();
  a->reset();
  b = Server::New("s", o);
  ASSERT_TRUE(b.ok()) << b.error();
  auto c2 = Server::New("s", o);
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().ToString(),
            "failed to create TCP server: listen tcp 127.0.0.1:" + std::to_string(o.Config.Port) +
                ": bind: address already in use");
  EXPECT_TRUE(IsHttpRequest("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(IsHttpRequest("OPTIONS * HTTP/1.0\r\n"));
  EXPECT_FALSE(IsHttpRequest("GET key\r\n"));
  EXPECT_FALSE(IsHttpRequest("get / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace kv::tcp
