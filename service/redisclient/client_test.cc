#include "service/redisclient/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/testing/embedded_kv.h"
#include "service/util/sync/end_of_batch.h"

namespace zolvex::redis {
namespace {

using util::context::Background;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = ParseURL(kv_.URL());
    ASSERT_TRUE(o.ok());
    client_ = std::make_unique<Client>(*o);
  }
  zolvex::testing::EmbeddedKv kv_;
  std::unique_ptr<Client> client_;
};

TEST(ParseURLTest, Forms) {
  auto o = ParseURL("redis://:p%40ss@10.0.0.1:6380/2");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Password, "p@ss");
  EXPECT_EQ(o->Username, "");
  EXPECT_EQ(o->Host, "10.0.0.1");
  EXPECT_EQ(o->Port, 6380);
  EXPECT_EQ(o->DB, 2);
  EXPECT_EQ(o->Addr(), "10.0.0.1:6380");
  auto u = ParseURL("redis://alice:secret@[::1]:7000");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Username, "alice");
  EXPECT_EQ(u->Host, "::1");
  EXPECT_FALSE(ParseURL("http://x:1").ok());
  EXPECT_FALSE(ParseURL("redis://x:notaport").ok());
  EXPECT_FALSE(ParseURL("redis://x:1/db").ok());
}

TEST_F(ClientTest, CommandsRepliesAndErrorClasses) {
  EXPECT_EQ(*client_->Do(Background(), {"SET", "k", "v"}).Text(), "OK");
  EXPECT_EQ(*client_->Do(Background(), {"GET", "k"}).Text(), "v");
  Cmd missing = client_->Do(Background(), {"GET", "nope"});
  ASSERT_TRUE(missing.Err().has_value());
  EXPECT_TRUE(missing.Err()->Is(Nil()));
  EXPECT_TRUE(IsRedisError(*missing.Err()));
  EXPECT_EQ(missing.Err()->ToString(), "redis: nil");
  EXPECT_EQ(*client_->Do(Background(), {"INCR", "n"}).Int(), 1);
  ASSERT_TRUE(client_->Do(Background(), {"RPUSH", "l", "a", "b"}).Status().ok());
  Cmd wrong = client_->Do(Background(), {"GET", "l"});
  ASSERT_TRUE(wrong.Err().has_value());
  EXPECT_TRUE(IsRedisError(*wrong.Err()));
  EXPECT_EQ(wrong.Err()->ToString().rfind("WRONGTYPE", 0), 0u) << wrong.Err()->ToString();
  auto range = client_->Do(Background(), {"LRANGE", "l", "0", "-1"}).Texts();
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(*range, (std::vector<std::string>{"a", "b"}));
}

// Every kind of reply keeps its kind and its place, nested ones included, on a shared
// connection and on a pooled connection of its own alike.
TEST_F(ClientTest, NestedRepliesKeepTheirShapeOnEveryKindOfConnection) {
  for (int shared : {8, 0}) {
    SCOPED_TRACE(shared);
    auto o = ParseURL(kv_.URL());
    ASSERT_TRUE(o.ok());
    o->SharedConns = shared;
    Client c(*o);
    const std::string key = "shape" + std::to_string(shared);
    const std::string big(70000, 'x');
    ASSERT_TRUE(c.Do(Background(), {"XADD", key, "1-1", "f", big, "g", ""}).Status().ok());
    ASSERT_TRUE(c.Do(Background(), {"XADD", key, "2-1", "h", "i"}).Status().ok());
    Cmd x = c.Do(Background(), {"XRANGE", key, "-", "+"});
    ASSERT_FALSE(x.Err().has_value()) << x.Err()->ToString();
    const Reply& xr = x.Value();
    ASSERT_EQ(xr.type, Reply::Type::kArray);
    ASSERT_EQ(xr.elements.size(), 2u);
    ASSERT_EQ(xr.elements[0].elements.size(), 2u);
    EXPECT_EQ(xr.elements[0].elements[0].str, "1-1");
    const Reply& fields = xr.elements[0].elements[1];
    ASSERT_EQ(fields.elements.size(), 4u);
    EXPECT_EQ(fields.elements[1].str, big);
    EXPECT_EQ(fields.elements[3].type, Reply::Type::kString);
    EXPECT_EQ(fields.elements[3].str, "");
    EXPECT_EQ(xr.elements[1].elements[1].elements[1].str, "i");

    auto many = c.Do(Background(), {"MGET", key + "-none", "missing"}).OptionalTexts();
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    Cmd empty = c.Do(Background(), {"LRANGE", key + "-none", "0", "-1"});
    EXPECT_EQ(empty.Value().type, Reply::Type::kArray);
    EXPECT_TRUE(empty.Value().elements.empty());

    // A transaction's answers: a status, an error inside the array, an integer.
    Pipeliner tx = c.TxPipeline();
    Cmd* set = tx.Do({"SET", key + "-s", "v"});
    Cmd* wrong = tx.Do({"INCR", key});
    Cmd* n = tx.Do({"INCR", key + "-n"});
    EXPECT_FALSE(tx.Exec(Background()).ok());
    EXPECT_EQ(set->Value().type, Reply::Type::kStatus);
    EXPECT_EQ(*set->Text(), "OK");
    ASSERT_TRUE(wrong->Err().has_value());
    EXPECT_EQ(wrong->Err()->ToString().rfind("WRONGTYPE", 0), 0u) << wrong->Err()->ToString();
    EXPECT_EQ(*n->Int(), 1);
  }
}

TEST_F(ClientTest, WrongPasswordIsAnErrorReply) {
  auto o = ParseURL("redis://:wrong@127.0.0.1:" + std::to_string(kv_.Port()));
  Client bad(*o);
  Cmd c = bad.Do(Background(), {"PING"});
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_TRUE(IsRedisError(*c.Err())) << c.Err()->ToString();
}

TEST_F(ClientTest, PipelinesKeepOrderAndReportFirstError) {
  Pipeliner p = client_->Pipeline();
  Cmd* set = p.Do({"SET", "a", "1"});
  Cmd* get = p.Do({"GET", "a"});
  Cmd* miss = p.Do({"GET", "zz"});
  Cmd* incr = p.Do({"INCR", "a"});
  base::Status st = p.Exec(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(Nil()));
  EXPECT_EQ(*set->Text(), "OK");
  EXPECT_EQ(*get->Text(), "1");
  EXPECT_TRUE(miss->Err()->Is(Nil()));
  EXPECT_EQ(*incr->Int(), 2);
}

TEST_F(ClientTest, MultiExecAndWatchConflict) {
  Pipeliner tx = client_->TxPipeline();
  Cmd* a = tx.Do({"INCR", "c"});
  Cmd* b = tx.Do({"INCR", "c"});
  ASSERT_TRUE(tx.Exec(Background()).ok());
  EXPECT_EQ(*a->Int(), 1);
  EXPECT_EQ(*b->Int(), 2);

  // A write of a watched key from another connection fails the transaction.
  base::Status st =
      client_->Watch(Background(),
                     [&](Tx& t) -> base::Status {
                       auto v = t.Do(Background(), {"GET", "c"}).Int();
                       EXPECT_EQ(*v, 2);
                       EXPECT_TRUE(client_->Do(Background(), {"SET", "c", "100"}).Status().ok());
                       Pipeliner p = t.TxPipeline();
                       p.Do({"SET", "c", std::to_string(*v + 1)});
                       return p.Exec(Background());
                     },
                     {"c"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(TxFailed()));
  EXPECT_EQ(*client_->Do(Background(), {"GET", "c"}).Text(), "100");

  // Without interference it goes through.
  st = client_->Watch(Background(),
                      [&](Tx& t) -> base::Status {
                        auto v = t.Do(Background(), {"GET", "c"}).Int();
                        Pipeliner p = t.TxPipeline();
                        p.Do({"SET", "c", std::to_string(*v + 1)});
                        return p.Exec(Background());
                      },
                      {"c"});
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(*client_->Do(Background(), {"GET", "c"}).Text(), "101");
}

TEST_F(ClientTest, ConcurrentPipelinesNeverCrossReplies) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string key = "t" + std::to_string(t), val = std::to_string(i);
        Pipeliner p = client_->Pipeline();
        p.Do({"SET", key, val});
        Cmd* g = p.Do({"GET", key});
        Cmd* e = p.Do({"ECHO", key + ":" + val});
        if (!p.Exec(Background()).ok() || *g->Text() != val || *e->Text() != key + ":" + val) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(client_->Stats().TotalConns, 32u);
}

// Replies of every size, many in one read and one spanning many reads, reach their callers
// whole and in order, also when one caller's last reply and the next caller's first arrive in
// the same read.
TEST_F(ClientTest, RepliesOfManySizesInOneReadStayWholeAndInOrder) {
  const std::string big(200000, 'v');
  ASSERT_FALSE(client_->Do(Background(), {"SET", "big", big}).Err());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        Pipeliner p = client_->Pipeline();
        std::vector<std::pair<Cmd*, std::string>> want;
        for (int i = 0; i < 1500; ++i) {
          // 1 to 3000 bytes, crossing every slice and header boundary on the way.
          std::string v(static_cast<size_t>((i * 7 + t) % 3000 + 1),
                        static_cast<char>('a' + i % 26));
          want.emplace_back(p.Do({"ECHO", v}), v);
          if (i == 700) want.emplace_back(p.Do({"GET", "big"}), big);
        }
        if (!p.Exec(Background()).ok()) bad.fetch_add(1);
        for (const auto& [c, v] : want) {
          if (!c->Text().ok() || *c->Text() != v) bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Arguments go out in place past a size and copied below it: a block of thousands of them
// (more slices than one sendmsg takes), of sizes around that bound and each its own content,
// arrives byte for byte, as a plain pipeline and inside a transaction.
TEST_F(ClientTest, LongAndShortArgumentsInOneBlockArriveWhole) {
  auto value = [](int i) {
    std::string v(static_cast<size_t>(250 + i % 12), static_cast<char>('a' + i % 26));
    v.replace(0, std::to_string(i).size(), std::to_string(i));  // no two alike
    return v;
  };
  constexpr int kCmds = 2500;
  for (bool tx : {false, true}) {
    Pipeliner set = tx ? client_->TxPipeline() : client_->Pipeline();
    for (int i = 0; i < kCmds; ++i) {
      set.Do({"SET", "arg" + std::to_string(i), value(i), "KEEPTTL"});
    }
    auto st = set.Exec(Background());
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    Pipeliner get = client_->Pipeline();
    std::vector<Cmd*> gets;
    for (int i = 0; i < kCmds; ++i) gets.push_back(get.Do({"GET", "arg" + std::to_string(i)}));
    ASSERT_TRUE(get.Exec(Background()).ok());
    int bad = 0;
    for (int i = 0; i < kCmds; ++i)
      bad += gets[i]->Text().ok() && *gets[i]->Text() == value(i) ? 0 : 1;
    EXPECT_EQ(bad, 0) << (tx ? "transaction" : "pipeline");
    ASSERT_FALSE(client_->Do(Background(), {"FLUSHALL"}).Err());
  }
}

// Each length class of an argument's framing (one digit, several, none at all) and of where
// it goes (beside the framing, or sent from the command itself) arrives as sent.
TEST_F(ClientTest, ArgumentsOfEveryLengthArriveWhole) {
  const size_t lengths[] = {0, 1, 9, 10, 99, 100, 255, 256, 257, 9999, 10000, 123456};
  Pipeliner set = client_->TxPipeline();
  for (size_t n : lengths) {
    std::string v(n, 'x');
    if (n > 0) v.back() = 'y';
    set.Do({"SET", "len" + std::to_string(n), v});
  }
  ASSERT_TRUE(set.Exec(Background()).ok());
  Pipeliner get = client_->Pipeline();
  std::vector<Cmd*> gets;
  for (size_t n : lengths) gets.push_back(get.Do({"GET", "len" + std::to_string(n)}));
  ASSERT_TRUE(get.Exec(Background()).ok());
  for (size_t i = 0; i < std::size(lengths); ++i) {
    ASSERT_TRUE(gets[i]->Text().ok()) << lengths[i];
    EXPECT_EQ(gets[i]->Text()->size(), lengths[i]);
    if (lengths[i] > 0) {
      EXPECT_EQ(gets[i]->Text()->back(), 'y') << lengths[i];
    }
  }
}

// Concurrent callers' transactions share exchanges, and each still gets its own outcome: a
// command failing at run time fails only its caller (the rest of the transaction ran), and a
// transaction the server refuses to queue runs nothing and fails nobody else.
TEST_F(ClientTest, GroupedTransactionsKeepEachCallersOutcomes) {
  ASSERT_FALSE(client_->Do(Background(), {"SET", "text", "abc"}).Err());
  constexpr int kThreads = 16, kEach = 150;
  std::atomic<int> bad{0}, applied{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string list = "l" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        Pipeliner p = client_->GroupTxPipeline();
        Cmd* inc = p.Do({"INCR", "n"});
        Cmd* push = p.Do({"RPUSH", list, std::to_string(i)});
        Cmd* extra = nullptr;
        if (i % 10 == 3) extra = p.Do({"INCR", "text"});  // fails when it runs
        if (i % 10 == 7) extra = p.Do({"GET"});           // refused when queued
        base::Status st = p.Exec(Background());
        bool ok;
        if (i % 10 == 7) {
          ok = !st.ok() && inc->Err() && push->Err() && extra->Err();
        } else if (i % 10 == 3) {
          ok = !st.ok() && !inc->Err() && !push->Err() && extra->Err() &&
               extra->Err()->ToString().find("not an integer") != std::string::npos;
        } else {
          ok = st.ok() && inc->Int().ok() && *push->Int() >= 1;
        }
        if (!ok) bad.fetch_add(1);
        if (i % 10 != 7) applied.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*client_->Do(Background(), {"GET", "n"}).Text(), std::to_string(applied.load()));
  std::vector<std::string> want;
  for (int i = 0; i < kEach; ++i) {
    if (i % 10 != 7) want.push_back(std::to_string(i));
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*client_->Do(Background(), {"LRANGE", "l" + std::to_string(t), "0", "-1"}).Texts(),
              want);
  }
  EXPECT_GT(client_->Stats().GroupedTxs, 0u);
  // A caller whose context has ended sends nothing.
  auto [ctx, cancel] = util::context::WithCancel(Background());
  cancel();
  Pipeliner p = client_->GroupTxPipeline();
  p.Do({"INCR", "n"});
  EXPECT_FALSE(p.Exec(ctx).ok());
  EXPECT_EQ(*client_->Do(Background(), {"GET", "n"}).Text(), std::to_string(applied.load()));
}

// Counts the pipelines the hooks see, and sends again a transaction whose first command is
// INCR "twice" (as a hook that repeats an attempt does).
class CountingHook : public Hook {
 public:
  PipelineFn ProcessPipelineHook(PipelineFn next) override {
    return [this, next](const Context& ctx, std::span<Cmd* const> cmds) {
      seen.fetch_add(1);
      base::Status st = next(ctx, cmds);
      if (st.ok() && cmds[0]->Args().size() == 2 && cmds[0]->Args()[1] == "twice") {
        st = next(ctx, cmds);
      }
      return st;
    };
  }
  std::atomic<int> seen{0};
};

TEST_F(ClientTest, AsyncGroupedTransactionsGetTheirOwnOutcomesThroughTheHooks) {
  auto hook = std::make_shared<CountingHook>();
  client_->AddHook(hook);
  ASSERT_FALSE(client_->Do(Background(), {"SET", "text", "abc"}).Err());
  constexpr int kAsync = 4, kSync = 4, kEach = 200;
  std::atomic<int> bad{0}, applied{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAsync + kSync; ++t) {
    threads.emplace_back([&, t] {
      const std::string list = "l" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::vector<std::string>> cmds = {{"INCR", "n"},
                                                      {"RPUSH", list, std::to_string(i)}};
        if (i % 10 == 3) cmds.push_back({"INCR", "text"});  // fails when it runs
        if (i % 10 == 7) cmds.push_back({"GET"});           // refused when queued
        if (i % 10 != 7) applied.fetch_add(1);
        auto check = [&bad, &done, i](base::Status st, const std::vector<Cmd>& c) {
          bool ok;
          if (i % 10 == 7) {
            ok = !st.ok() && c[0].Err() && c[1].Err() && c[2].Err();
          } else if (i % 10 == 3) {
            ok = !st.ok() && !c[0].Err() && !c[1].Err() && c[2].Err() &&
                 c[2].Err()->ToString().find("not an integer") != std::string::npos;
          } else {
            ok = st.ok() && c[0].Int().ok() && *c[1].Int() >= 1 && c[1].Args().size() == 3;
          }
          if (!ok) bad.fetch_add(1);
          done.fetch_add(1);
        };
        if (t < kAsync) {
          client_->GroupTxAsync(Background(), std::move(cmds),
                                [check](base::Status st, std::vector<Cmd>& c) { check(st, c); });
        } else {
          Pipeliner p = client_->GroupTxPipeline();
          std::vector<Cmd*> sent;
          for (auto& args : cmds) sent.push_back(p.Do(std::move(args)));
          base::Status st = p.Exec(Background());
          std::vector<Cmd> outcomes;
          for (Cmd* c : sent) outcomes.push_back(*c);
          check(st, outcomes);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  while (done.load() < (kAsync + kSync) * kEach) std::this_thread::yield();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(hook->seen.load(), (kAsync + kSync) * kEach);
  EXPECT_EQ(*client_->Do(Background(), {"GET", "n"}).Text(), std::to_string(applied.load()));
  std::vector<std::string> want;
  for (int i = 0; i < kEach; ++i) {
    if (i % 10 != 7) want.push_back(std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  for (int t = 0; t < kAsync + kSync; ++t) {
    // Transactions one caller did not wait for may run in either order.
    auto got = *client_->Do(Background(), {"LRANGE", "l" + std::to_string(t), "0", "-1"}).Texts();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << t;
  }

  // An attempt a hook repeats goes out again; an ended context sends nothing and fails alone.
  // What a sent group's callback hands on waits for the end of the group's outcomes.
  std::atomic<int> finished{0};
  static int handed_on_key;
  client_->GroupTxAsync(Background(), {{"INCR", "twice"}}, [&](base::Status st, auto&) {
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(util::sync::EndOfBatch::Defer(&handed_on_key, [&] { finished.fetch_add(1); }));
    finished.fetch_add(1);
  });
  auto [ctx, cancel] = util::context::WithCancel(Background());
  cancel();
  client_->GroupTxAsync(ctx, {{"INCR", "never"}}, [&](base::Status st, std::vector<Cmd>& c) {
    EXPECT_TRUE(!st.ok() && st.error().Is(util::context::Canceled())) << st.error().ToString();
    EXPECT_TRUE(c[0].Err());
    finished.fetch_add(1);
  });
  while (finished.load() < 3) std::this_thread::yield();
  EXPECT_EQ(*client_->Do(Background(), {"GET", "twice"}).Text(), "2");
  EXPECT_TRUE(client_->Do(Background(), {"GET", "never"}).Err()->Is(Nil()));
}

// Transactions queued one at a time, each after the sender threads went back to sleep, and then
// bursts of them: every one goes out (none waits for a wake-up that nobody sends).
TEST_F(ClientTest, AsyncTransactionsQueuedWhileTheSendersSleepAreSent) {
  for (int round = 0; round < 40; ++round) {
    const int burst = round % 4 == 3 ? 50 : 1;
    std::atomic<int> done{0};
    for (int i = 0; i < burst; ++i) {
      client_->GroupTxAsync(Background(), {{"INCR", "idle"}}, [&](base::Status st, auto&) {
        EXPECT_TRUE(st.ok());
        done.fetch_add(1);
      });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() < burst && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(done.load(), burst) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(*client_->Do(Background(), {"GET", "idle"}).Text(), std::to_string(30 + 10 * 50));
}

TEST_F(ClientTest, ClosingAClientAnswersEveryAsyncTransactionOnce) {
  constexpr int kCount = 2000;
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < kCount; ++i) {
    client_->GroupTxAsync(Background(), {{"INCR", "n"}},
                          [&](base::Status st, auto&) { (st.ok() ? ok : failed).fetch_add(1); });
  }
  client_.reset();  // waits for the sender threads, which answer every one left
  EXPECT_EQ(ok.load() + failed.load(), kCount);
  auto o = ParseURL(kv_.URL());
  Client again(*o);
  auto n = again.Do(Background(), {"GET", "n"}).Int();
  // One in flight when the client closed may have run though its caller was told it failed.
  EXPECT_GE(n.ok() ? *n : 0, ok.load());
  EXPECT_LE(n.ok() ? *n : 0, kCount);
}

// A callback that holds the client's last owner destroys the client on a sender thread.
TEST_F(ClientTest, AnAsyncCallbackMayDropTheClientsLastOwner) {
  for (int round = 0; round < 20; ++round) {
    std::promise<void> destroyed;
    auto c = std::shared_ptr<Client>(new Client(*ParseURL(kv_.URL())), [&](Client* p) {
      delete p;
      destroyed.set_value();
    });
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i) {
      c->GroupTxAsync(Background(), {{"INCR", "n"}}, [c, &answered](base::Status st, auto&) {
        EXPECT_TRUE(st.ok());
        answered.fetch_add(1);
      });
    }
    c.reset();
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.load(), 10);
  }
}

TEST_F(ClientTest, ServerRestartFailsWithCauseThenRecovers) {
  ASSERT_TRUE(client_->Do(Background(), {"PING"}).Status().ok());
  kv_.Stop();
  Cmd down = client_->Do(Background(), {"PING"});
  ASSERT_TRUE(down.Err().has_value());
  EXPECT_FALSE(IsRedisError(*down.Err()));
  EXPECT_NE(down.Err()->ToString().find("127.0.0.1:" + std::to_string(kv_.Port())),
            std::string::npos)
      << down.Err()->ToString();
  kv_.Start();
  EXPECT_EQ(*client_->Do(Background(), {"PING"}).Text(), "PONG");
}

// The server closes connections left idle past its time-out: the next commands, on a shared
// connection or a pooled one of their own, go out on a new connection instead of meeting the
// closed one's end of stream.
TEST(ClientIdleTest, ConnectionsTheServerClosedWhileIdleAreReplaced) {
  zolvex::testing::EmbeddedKv kv({.conn_idle_timeout = std::chrono::milliseconds(200)});
  auto o = ParseURL(kv.URL());
  ASSERT_TRUE(o.ok());
  // Per kind of connection (one shared, or pooled ones), a client for each kind of call.
  std::vector<std::unique_ptr<Client>> clients;
  for (int shared : {1, 0}) {
    o->SharedConns = shared;
    for (int call = 0; call < 3; ++call) {
      clients.push_back(std::make_unique<Client>(*o));
      ASSERT_TRUE(clients.back()->Do(Background(), {"PING"}).Status().ok());
    }
  }
  std::this_thread::sleep_for(Conn::kCheckIdleAfter + std::chrono::milliseconds(300));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    Client& c = *clients[i];
    base::Status st;
    if (i % 3 == 0) {
      st = c.Do(Background(), {"INCR", "idle"}).Status();
    } else {
      Pipeliner p = i % 3 == 1 ? c.Pipeline() : c.GroupTxPipeline();
      p.Do({"INCR", "idle"});
      p.Do({"XADD", "idle:events", "*", "f", "v"});
      st = p.Exec(Background());
    }
    EXPECT_TRUE(st.ok()) << st.error().ToString();
  }
  EXPECT_EQ(*clients[0]->Do(Background(), {"GET", "idle"}).Text(), "6");
  EXPECT_EQ(*clients[0]->Do(Background(), {"XLEN", "idle:events"}).Int(), 4);
}

TEST_F(ClientTest, ContextEndsABlockedRead) {
  auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  Cmd c = client_->Do(ctx, {"BLPOP", "never", "0"});
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_TRUE(c.Err()->Is(util::context::DeadlineExceeded())) << c.Err()->ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The broken connection was dropped; the next command works.
  EXPECT_EQ(*client_->Do(Background(), {"PING"}).Text(), "PONG");
}

// A reply that takes several of the client's waits on the socket still arrives whole, and a
// context that ends sooner than one wait ends it on time, on a shared connection and on one of
// the pool's.
TEST_F(ClientTest, LateRepliesArriveAndShortDeadlinesHold) {
  // Runs on the server for 250 ms, on a shared connection.
  const std::vector<std::string> slow_script = {
      "EVAL",
      "local t = redis.call('TIME') local s = t[1] * 1000000 + t[2] local n "
      "repeat n = redis.call('TIME') until (n[1] * 1000000 + n[2]) - s > 250000 return 7",
      "0"};
  // Answered with a nil after 300 ms, on a connection of the pool.
  const std::vector<std::string> slow_pop = {"BLPOP", "never", "0.3"};
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    milliseconds context;  // 0: none
  } cases[] = {
      {"late shared reply", slow_script, milliseconds(0)},
      {"late pooled reply", slow_pop, milliseconds(0)},
      {"short deadline, shared", slow_script, milliseconds(20)},
      {"short deadline, pooled", slow_pop, milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    if (c.context == milliseconds(0)) {
      Cmd got = client_->Do(Background(), c.cmd);
      if (c.cmd[0] == "EVAL") {
        auto n = got.Int();
        ASSERT_TRUE(n.ok()) << n.error().ToString();
        EXPECT_EQ(*n, 7);
      } else {
        EXPECT_TRUE(got.Value().IsNil());
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
    } else {
      auto [ctx, cancel] = util::context::WithTimeout(Background(), c.context);
      Cmd got = client_->Do(ctx, c.cmd);
      ASSERT_TRUE(got.Err().has_value());
      EXPECT_TRUE(got.Err()->Is(util::context::DeadlineExceeded())) << got.Err()->ToString();
      // Well short of one whole wait on the socket.
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(85));
    }
    EXPECT_EQ(*client_->Do(Background(), {"PING"}).Text(), "PONG");
  }
}

TEST_F(ClientTest, ClosedClient) {
  client_->Close();
  Cmd c = client_->Do(Background(), {"PING"});
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_TRUE(c.Err()->Is(ClientClosed()));
}

// Every caller's commands through one shared connection: a caller that gives up mid-exchange
// leaves its replies to be read and dropped, and nobody else gets them.
TEST_F(ClientTest, SharedConnectionSurvivesACallerThatGivesUp) {
  auto o = ParseURL(kv_.URL());
  ASSERT_TRUE(o.ok());
  o->SharedConns = 1;
  Client one(*o);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (*one.Do(Background(), {"ECHO", v}).Text() != v) bad.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::milliseconds(5));
    Cmd slow =
        one.Do(ctx, {"EVAL", "local i = 0 while i < 3000000 do i = i + 1 end return 7", "0"});
    ASSERT_TRUE(slow.Err().has_value());
    EXPECT_TRUE(slow.Err()->Is(util::context::DeadlineExceeded())) << slow.Err()->ToString();
  }
  EXPECT_EQ(*one.Do(Background(), {"ECHO", "after"}).Text(), "after");
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(one.Stats().TotalConns, 1u);  // the shared one, never re-dialled
}

// Callers ahead that gave up leave the server writing replies nobody reads; it stops reading
// until they are taken. A writer whose block does not fit reads them itself, and one whose
// context ends with part of its block sent gives up and drops the connection. A caller that
// finds thousands of such replies owed takes a new connection instead of reading them.
TEST_F(ClientTest, WriterIntoAFullSocketReadsForTheCallersThatGaveUp) {
  auto o = ParseURL(kv_.URL());
  ASSERT_TRUE(o.ok());
  o->SharedConns = 1;
  Client one(*o);
  const std::string big(256 << 10, 'v');
  ASSERT_FALSE(one.Do(Background(), {"SET", "big", big}).Err());
  // Many replies of `big` asked for, then given up on at once.
  auto abandon = [&](int gets) {
    Pipeliner p = one.Pipeline();
    for (int i = 0; i < gets; ++i) p.Do({"GET", "big"});
    auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::milliseconds(20));
    ASSERT_FALSE(p.Exec(ctx).ok());
  };
  // 64 MB of writes: more than the socket buffers of both ends hold.
  const std::string mb(1 << 20, 'b');
  auto write_block = [&](const Context& ctx, const std::string& prefix) {
    Pipeliner p = one.Pipeline();
    for (int i = 0; i < 64; ++i) p.Do({"SET", prefix + std::to_string(i), mb});
    return p.Exec(ctx);
  };

  abandon(128);  // 32 MB of replies, few enough to be read behind
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::seconds(60));
  auto st = write_block(ctx, "a");
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(*one.Do(Background(), {"STRLEN", "a63"}).Int(), static_cast<int64_t>(mb.size()));

  // 4 GB owed to a caller that gave up: the next caller does not wait for them.
  abandon(16384);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(*one.Do(Background(), {"EXISTS", "b63"}).Int(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // A block cut by its context: its end never runs, and the next call goes over a new
  // connection. (64 MB do not go through in 10 ms; on a slow build the context may even end
  // before a byte is sent.)
  t0 = std::chrono::steady_clock::now();
  auto [short_ctx, short_cancel] =
      util::context::WithTimeout(Background(), std::chrono::milliseconds(10));
  st = write_block(short_ctx, "b");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::context::DeadlineExceeded())) << st.error().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(*one.Do(Background(), {"EXISTS", "b63"}).Int(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(ClientTest, BlockingCommandsTakeAConnectionOfTheirOwn) {
  auto o = ParseURL(kv_.URL());
  ASSERT_TRUE(o.ok());
  o->SharedConns = 1;
  Client one(*o);
  std::thread waiter([&] {
    auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::seconds(20));
    Cmd c = one.Do(ctx, {"BLPOP", "q", "0"});
    auto got = c.Texts();
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ((*got)[1], "x");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shared connection answers meanwhile, and the push ends the wait.
  EXPECT_EQ(*one.Do(Background(), {"PING"}).Text(), "PONG");
  EXPECT_EQ(*one.Do(Background(), {"RPUSH", "q", "x"}).Int(), 1);
  waiter.join();
}

TEST(ShareableTest, OnlyCommandsThatNeverWaitOrChangeTheConnection) {
  struct Case {
    std::vector<std::string> args;
    bool shared;
  };
  const Case cases[] = {
      {{"GET", "k"}, true},
      {{"EVALSHA", "abc", "1", "k"}, true},
      {{"XREAD", "COUNT", "10", "STREAMS", "s", "0"}, true},
      {{"xread", "block", "100", "STREAMS", "s", "$"}, false},
      {{"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}, false},
      {{"blpop", "q", "0"}, false},
      {{"BZPOPMIN", "z", "1"}, false},
      {{"WATCH", "k"}, false},
      {{"MULTI"}, false},
      {{"SELECT", "1"}, false},
      {{"SUBSCRIBE", "c"}, false},
      {{"CLIENT", "SETNAME", "x"}, false},
      {{"punsubscribe", "c"}, false},
      {{"ZRANGEBYSCORE", "z", "0", "1"}, true},
      {{"XReadGroup", "GROUP", "g", "c", "bLoCk", "0", "STREAMS", "s", ">"}, false},
      {{"wait", "0", "0"}, false},
      {{"ReadWrite"}, false},
      {{"QUIT"}, false},
      {{"SET", "k", "v"}, true},
      {{"SETNAME", "x"}, true},
      {{"XADD", "s", "*", "f", "v"}, true},
      {{""}, true},
      {{"1LPOP", "q"}, true},
  };
  for (const Case& c : cases) {
    Cmd cmd(c.args);
    Cmd* p = &cmd;
    EXPECT_EQ(Shareable(std::span<Cmd* const>(&p, 1)), c.shared) << c.args[0];
  }
}

}  // namespace
}  // namespace zolvex::redis
