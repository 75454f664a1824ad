/*
 * Checks the data layer's helpers, mostly against an embedded key-value server that each test
 * starts for itself. The retry tests stop and restart that server or feed made-up errors to
 * IsFinalError, so both the hook's behaviour and its single decisions are covered. The pipeline,
 * transaction and scan tests look at what the server holds or returns afterwards, while the
 * stream-id and stack tests need no server.
 */
#include "service/util/redisutil/redisutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::redisutil {
namespace {

using util::context::Background;

TEST(RetryHookTest, FinalErrorsPassAtOnce) {
  zolvex::testing::EmbeddedKv kv;
  auto client = NewRedisClient(kv.URL(), 0);
  ASSERT_TRUE(client.ok()) << client.error().ToString();
  auto start = std::chrono::steady_clock::now();
  // The fresh server has no script under this digest, so it answers NOSCRIPT.
  Cmd noscript = (*client)->Do(Background(), {"EVALSHA", std::string(40, 'a'), "0"});
  ASSERT_TRUE(noscript.Err().has_value());
  EXPECT_EQ(noscript.Err()->ToString().rfind("NOSCRIPT", 0), 0u) << noscript.Err()->ToString();
  Cmd nil = (*client)->Do(Background(), {"GET", "missing"});
  EXPECT_TRUE(nil.Err()->Is(redis::Nil()));
  // The limit equals the 100 ms that Retry gives its idler as the starting pause, so a repeated
  // command would be expected to exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(RetryHookTest, UnhealableRepliesAreBoundedAndTransientOnesRetried) {
  zolvex::testing::EmbeddedKv kv;
  // A wrong password cannot heal: the client fails with the cause instead of hanging.
  auto bad = NewRedisClient("redis://:wrong@127.0.0.1:" + std::to_string(kv.Port()), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind(
                "failed to ping redis at 127.0.0.1:" + std::to_string(kv.Port()) + ": ", 0),
            0u)
      << bad.error().ToString();
  // The password from the URL must not show up in the error text.
  EXPECT_EQ(bad.error().ToString().find("wrong"), std::string::npos);

  auto client = NewRedisClient(kv.URL(), 0);
  ASSERT_TRUE(client.ok());
  // A refused connection is retried until the server is back.
  kv.Stop();
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kv.Start();
  });
  // The call blocks in the retry loop, as Background never ends, and returns only after the other
  // thread has started the server about 400 ms later.
  Cmd ping = (*client)->Do(Background(), {"PING"});
  restart.join();
  EXPECT_EQ(*ping.Text(), "PONG");

  // Unless the context says not to repeat a command of unknown outcome.
  kv.Stop();
  // With the marked context the first refused connection is final; with a plain one this call
  // would wait for a server that nobody restarts.
  Cmd once = (*client)->Do(WithNoRetryWhenOutcomeUnknown(Background()), {"PING"});
  ASSERT_TRUE(once.Err().has_value());
  EXPECT_TRUE(IsUnknownOutcomeError(once.Err()));
  kv.Start();
}

TEST(RetryHookTest, Finality) {
  auto ctx = Background();
  EXPECT_TRUE(IsFinalError(ctx, redis::ServerError("NOSCRIPT No matching script"), 1));
  // "BUSYGROUP" also starts with the healable "BUSY", so this holds only while the list of final
  // texts is tested first.
  EXPECT_TRUE(
      IsFinalError(ctx, redis::ServerError("BUSYGROUP Consumer Group name already exists"), 1));
  // "ERR " is stripped and the rest is matched by its beginning, so the trailing text does not
  // matter.
  EXPECT_TRUE(IsFinalError(ctx, redis::ServerError("ERR max request size exceeded. x"), 1));
  EXPECT_TRUE(IsFinalError(ctx, redis::ServerError("ERR Invalid stream ID specified"), 1));
  EXPECT_TRUE(IsFinalError(ctx, redis::Nil(), 1));
  EXPECT_TRUE(IsFinalError(ctx, redis::ClientClosed().Wrap("x"), 1));
  EXPECT_TRUE(IsFinalError(ctx, redis::ConnBadState(), 1)->Is(redis::TxFailed()));
  // A failure outside Redis stays worth repeating even after 50 attempts; the count sets no limit.
  EXPECT_FALSE(IsFinalError(ctx, base::Error("dial tcp: connection refused"), 50));
  EXPECT_FALSE(IsFinalError(ctx, redis::ServerError("LOADING loading"), 50));
  // This reply and the script error below are on neither list; they are final because a server
  // reply must be healable to be repeated.
  EXPECT_TRUE(IsFinalError(ctx, redis::ServerError("WRONGTYPE Operation"), 1));
  EXPECT_TRUE(IsFinalError(ctx, redis::ServerError("ERR user_script:1: boom"), 1));
  auto [cctx, cancel] = util::context::WithCancel(ctx);
  cancel();
  // The error "x" alone would be repeated; the cancelled context overrides it and supplies the
  // result.
  EXPECT_TRUE(IsFinalError(cctx, base::Error("x"), 1)->Is(util::context::Canceled()));
  EXPECT_FALSE(IsUnknownOutcomeError(util::context::Canceled()));
  EXPECT_FALSE(IsUnknownOutcomeError(redis::Nil()));
  // Unlike a cancellation, a passed deadline counts as an unknown outcome.
  EXPECT_TRUE(IsUnknownOutcomeError(util::context::DeadlineExceeded()));
}

TEST(RetryHookTest, APipelineWithARefusedCommandIsNotSentAgain) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *NewRedisClient(kv.URL(), 0);
  ASSERT_TRUE(client->Do(Background(), {"RPUSH", "l", "x"}).Status().ok());
  redis::Pipeliner p = client->Pipeline();
  p.Do({"INCRBY", "n", "5"});
  // The key holds a list, so this command is refused after the INCRBY before it has already taken
  // effect.
  p.Do({"INCR", "l"});  // WRONGTYPE
  EXPECT_FALSE(p.Exec(Background()).ok());
  // A second sending of the pipeline would have left 10 here.
  EXPECT_EQ(*client->Do(Background(), {"GET", "n"}).Int(), 5);
}

TEST(PipelineTest, ReadersRunInOrderAndStopAtTheFirstError) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *NewRedisClient(kv.URL(), 0);
  ASSERT_TRUE(client->Do(Background(), {"SET", "a", "5"}).Status().ok());
  Pipeline p(client->Pipeline());
  // The start value -1 differs from the 0 that the second reader stores, so a 0 at the end proves
  // that this reader ran.
  int64_t a = 0, b = -1;
  p.Add(p.Do({"GET", "a"}), [&](Cmd& c) -> base::Status {
    a = *c.Int();
    return base::Ok();
  });
  p.Add(p.Do({"GET", "b"}), [&](Cmd& c) -> base::Status {
    // A missing key reaches the reader as Nil on its own command, and the reader decides what it
    // means; here it counts as 0.
    b = c.Err() && c.Err()->Is(redis::Nil()) ? 0 : *c.Int();
    return base::Error("stop");
  });
  bool third = false;
  p.Add(p.Do({"PING"}), [&](Cmd&) -> base::Status {
    third = true;
    return base::Ok();
  });
  base::Status st = p.Exec(Background());
  EXPECT_EQ(st.error().ToString(), "stop");
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 0);
  // The error of the second reader keeps the third from running, although its command was queued
  // as well.
  EXPECT_FALSE(third);
}

TEST(TransactionTest, RestartsWhileWatchedKeysChange) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *NewRedisClient(kv.URL(), 0);
  // 16 threads increment one counter through WATCH transactions: no increment is lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto [v, st] = Transaction<int64_t>(
            Background(), *client,
            [](const Context& ctx, redis::Tx& tx) -> base::Result<int64_t> {
              Cmd c = tx.Do(ctx, {"GET", "counter"});
              // Until the first SET the counter does not exist, which counts as zero and not as a
              // failure.
              if (c.Err() && c.Err()->Is(redis::Nil())) return int64_t{0};
              return c.Int();
            },
            [](const Context&, redis::Pipeliner& p, int64_t& v) -> base::Status {
              // The new value is computed on the client, so two threads that both read 7 would
              // both write 8. Only a restart with a fresh read, when the watched key has changed,
              // keeps both increments.
              p.Do({"SET", "counter", std::to_string(v + 1)});
              return base::Ok();
            },
            {"counter"});
        ASSERT_TRUE(st.ok()) << st.error().ToString();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 16 threads with 20 increments each make 320; one lost update would give less.
  EXPECT_EQ(*client->Do(Background(), {"GET", "counter"}).Int(), 320);
}

TEST(ScanTest, EscapeScanPattern) {
  // The input has five characters, each special, so the result has ten.
  EXPECT_EQ(EscapeScanPattern("*?[\\]"), "\\*\\?\\[\\\\\\]");
  EXPECT_EQ(EscapeScanPattern("user1:q"), "user1:q");
}

TEST(ScanTest, ScanBatchPagesThroughEveryKeyOfThePrefix) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *NewRedisClient(kv.URL(), 0);
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(client->Do(Background(), {"SET", "p:" + std::to_string(i), "x"}).Status().ok());
  }
  ASSERT_TRUE(client->Do(Background(), {"SET", "other", "x"}).Status().ok());
  // A set, because SCAN may return the same key more than once. With 250 keys and a count of 20
  // the walk takes several pages.
  std::set<std::string> seen;
  auto st = ScanBatch(
      Background(), *client, "p:", "*", 20,
      [&](const std::vector<std::string>& page) -> base::Status {
        seen.insert(page.begin(), page.end());
        return base::Ok();
      },
      logging::New());
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.count("other"), 0u);
}

TEST(StreamIdTest, Table) {
  // A bare "5" has sequence 0, so its successor is "5-1".
  EXPECT_EQ(*NextStreamID("5"), "5-1");
  EXPECT_EQ(*NextStreamID("5-9"), "5-10");
  // The parts compare as numbers; as text, "1-2" would sort after "1-10".
  EXPECT_EQ(*CompareStreamIDs("1-2", "1-10"), -1);
  EXPECT_EQ(*CompareStreamIDs("2-0", "1-10"), 1);
  EXPECT_EQ(*CompareStreamIDs("3", "3-0"), 0);
  // ParseStreamID insists on the dash, whereas CompareStreamIDs accepts a bare "3" as "3-0".
  EXPECT_EQ(ParseStreamID("12").error().ToString(), "stream ID format is not valid");
  EXPECT_EQ(ParseStreamID("x-1").error().ToString(), "timestamp of the stream ID is not valid");
  EXPECT_EQ(*ParseStreamID("100-3"), 100);
  EXPECT_EQ(CompareStreamIDs("1-x", "1").error().ToString(),
            "sequence of the stream ID \"1-x\" is not valid");
  for (const char* ok : {"", "12", "12-3"}) EXPECT_TRUE(IsStreamIdCursor(ok)) << ok;
  for (const char* bad : {"-", "a", "1-", "1-2-3", " 1"})
    EXPECT_FALSE(IsStreamIdCursor(bad)) << bad;

  // The cursor's time, 100, lies before the lower limit 200, so the limit becomes the start. With
  // the limit 50 below, the cursor wins and is excluded by "(".
  auto [b1, s1] = GetStreamBounds("100-3", 200, std::nullopt, false);
  EXPECT_EQ(b1.Start, "200");
  EXPECT_EQ(b1.End, "+");
  auto [b2, s2] = GetStreamBounds("100-3", 50, std::nullopt, false);
  EXPECT_EQ(b2.Start, "(100-3");
  // In reverse the start is the upper end: the limit 50 lies before the cursor's 100 and replaces
  // it.
  auto [b3, s3] = GetStreamBounds("100-3", std::nullopt, 50, true);
  EXPECT_EQ(b3.Start, "50");
  EXPECT_EQ(b3.End, "-");
  auto [b4, s4] = GetStreamBounds("", 7, 9, false);
  EXPECT_EQ(b4.Start, "7");
  EXPECT_EQ(b4.End, "9");
  // The unreadable cursor yields an error, and the start falls back to "-" instead of the limit 7.
  auto [b5, s5] = GetStreamBounds("bad", 7, std::nullopt, false);
  EXPECT_FALSE(s5.ok());
  EXPECT_EQ(b5.Start, "-");
}

TEST(StackTest, OneLine) {
  std::string s = StackTraceSingleLine();
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find("  "), std::string::npos);
}

}  // namespace
}  // namespace zolvex::redisutil
