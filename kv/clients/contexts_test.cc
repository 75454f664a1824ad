#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/context.h"
#include "kv/clients/raw_response.h"
#include "kv/clients/script_context.h"
#include "kv/clients/txn_context.h"

namespace kv::clients {
namespace {

TEST(TxnContextTest, StartStopAndLockKeys) {
  TxnContext t;
  t.Start();
  int ran = 0;
  std::vector<std::string> ab = {"a", "b"};
  t.Enqueue([&] { ++ran; }, std::span<const std::string>(ab));
  t.Failed = true;
  t.Start();  // already started: keeps Failed and the queue
  EXPECT_TRUE(t.Failed);
  EXPECT_EQ(t.Commands.size(), 1u);
  std::vector<std::string> bc = {"b", "c"};
  t.AddLockKeys(std::span<const std::string>(bc));
  std::vector<std::string> keys(t.LockKeys().begin(), t.LockKeys().end());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.back(), "c");  // lock-only keys come after the queued ones
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  t.Watch("k", 1);
  t.Watch("k", 2);
  EXPECT_EQ(t.WatchedKeys->at("k"), 2);
  t.Stop();
  EXPECT_FALSE(t.Started);
  EXPECT_FALSE(t.Failed);
  EXPECT_TRUE(t.LockKeys().empty());
  EXPECT_TRUE(t.WatchedKeys->empty());
  t.Start();
  EXPECT_TRUE(t.Keys().empty());
  EXPECT_TRUE(t.LockKeys().empty());
}

// A transaction's keys are kept each once in the order first added, past the short lists that
// are scanned and across the moves of their storage (short keys live inside their strings), and
// a cleared list forgets them while keeping its strings for the next transaction.
TEST(TxnContextTest, KeyListsKeepEachKeyOnceInOrder) {
  for (size_t count : {1u, 8u, 9u, 300u}) {
    TxnKeyList l;
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> want;
      for (size_t i = 0; i < count; ++i) {
        // Short keys and keys past the inline size, each added twice, the repeat later on.
        std::string k = (i % 3 == 0 ? std::string(40, 'x') : std::string("k")) + std::to_string(i) +
                        (round == 0 ? "" : "r");
        want.push_back(k);
        l.Add(k);
        if (i >= 2) l.Add(want[i - 2]);
      }
      l.Add(want.front());
      ASSERT_EQ(l.Size(), count) << count;
      EXPECT_EQ(std::vector<std::string>(l.View().begin(), l.View().end()), want) << count;
      for (const auto& k : want) EXPECT_TRUE(l.Contains(k)) << count << " " << k;
      EXPECT_FALSE(l.Contains("k" + std::to_string(count))) << count;
      l.Clear();
      EXPECT_TRUE(l.Empty());
      EXPECT_FALSE(l.Contains(want.front()));
    }
  }
}

// Queued commands, small (kept in the entry) and large (on the heap), survive the queue's
// growth and hand-overs: each runs with its own captures, and each capture is released once.
TEST(TxnContextTest, QueuedCommandsKeepTheirCapturesThroughMoves) {
  auto owned = std::make_shared<int>(0);
  std::vector<std::string> ran;
  {
    TxnContext t;
    t.Start();
    for (int i = 0; i < 40; ++i) {
      // Short names sit inside the string itself: a move must carry them over.
      std::string name = "cmd" + std::to_string(i) + std::string(i % 4 == 0 ? 0 : 20, 'x');
      if (i % 2 == 0) {
        t.Enqueue([owned, name, &ran] { ran.push_back(name); }, std::span<const std::string>());
      } else {
        std::array<char, 2 * QueuedCommand::kInline> big{};
        big[0] = 'h';
        t.Enqueue([owned, name, big, &ran] { ran.push_back(name + big[0]); },
                  std::span<const std::string>());
      }
    }
    EXPECT_EQ(owned.use_count(), 41);
    std::vector<TxnContext::Command> taken = t.TakeCommands();
    ASSERT_EQ(taken.size(), 40u);
    QueuedCommand moved;
    EXPECT_FALSE(moved);
    moved = std::move(taken[1]);
    EXPECT_FALSE(taken[1]);
    moved = std::move(taken[2]);  // releases the large one it held
    EXPECT_EQ(owned.use_count(), 40);
    moved();
    for (auto& cmd : taken) {
      if (cmd) cmd();
    }
    t.GiveBack(std::move(taken));
    EXPECT_EQ(owned.use_count(), 2);  // `moved` still holds one
    t.Stop();
  }
  ASSERT_EQ(ran.size(), 39u);
  EXPECT_EQ(ran[0], "cmd2" + std::string(20, 'x'));
  EXPECT_EQ(ran[1], "cmd0");
  EXPECT_EQ(ran[3], "cmd4");
  EXPECT_EQ(ran[2], "cmd3" + std::string(20, 'x') + "h");
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(TxnContextTest, MarkTransactionFailedOnlyInsideMulti) {
  ByteBufferClient c;
  MarkTransactionFailed(c);  // no context yet: nothing
  Context& ctx = GetContext(c);
  MarkTransactionFailed(c);
  EXPECT_FALSE(ctx.Txn.Failed);
  ctx.Txn.Start();
  MarkTransactionFailed(c);
  EXPECT_TRUE(ctx.Txn.Failed);
}

TEST(ScriptContextTest, HashTagsAndVersions) {
  ScriptContext s;
  EXPECT_EQ(s.NestedRespVersion(), 2u);
  std::vector<std::string> keys = {"{user1}:a", "{user1}:b", "{}x"};
  s.AddKeys(std::span<const std::string>(keys));
  EXPECT_EQ(s.HashTags.Len(), 2u);
  EXPECT_TRUE(s.HashTags.Contains(std::string("user1")));
  EXPECT_TRUE(s.HashTags.Contains(std::string("{}x")));
  s.RespVersion = 3;
  EXPECT_EQ(s.NestedRespVersion(), 3u);
  s.NestedCount = 7;
  s.Reset();
  EXPECT_EQ(s.NestedRespVersion(), 2u);
  EXPECT_EQ(s.HashTags.Len(), 0u);
  EXPECT_EQ(s.ResetCount(), 7);
  EXPECT_EQ(s.NestedCount, 0);
}

// Past a few tags the set also indexes them; both ways answer alike, each tag once, and a
// cleared set holds none of the previous run's.
TEST(ScriptContextTest, ManyHashTags) {
  for (size_t n : {1u, 8u, 9u, 40u}) {
    ScriptContext s;
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
      keys.push_back("{t" + std::to_string(i) + "}:a");
      keys.push_back("{t" + std::to_string(i) + "}:b");
    }
    s.AddKeys(std::span<const std::string>(keys));
    s.AddKeys(std::span<const std::string>(keys));
    EXPECT_EQ(s.HashTags.Len(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(s.HashTags.Contains("t" + std::to_string(i)));
    EXPECT_FALSE(s.HashTags.Contains("t" + std::to_string(n)));
    EXPECT_FALSE(s.HashTags.Contains("{t0}:a"));
    s.Reset();
    EXPECT_FALSE(s.HashTags.Contains("t0"));
    std::vector<std::string> next = {"other"};
    s.AddKeys(std::span<const std::string>(next));
    EXPECT_TRUE(s.HashTags.Contains("other"));
    EXPECT_FALSE(s.HashTags.Contains("t0"));
    EXPECT_EQ(s.HashTags.Len(), 1u);
  }
}

std::vector<std::pair<int, std::string>> Items(std::string_view data, unsigned v) {
  auto r = ParseRawResponse(data, v);
  std::vector<std::pair<int, std::string>> out;
  if (!r.ok()) {
    out.push_back({-1, r.error().Message()});
    return out;
  }
  for (const auto& i : *r) out.push_back({static_cast<int>(i.Type), std::string(i.Value)});
  return out;
}

TEST(RawResponseTest, Items) {
  using V = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(Items("+OK\r\n", 2), (V{{2, "OK"}}));
  EXPECT_EQ(Items("+PONG\r\n", 2), (V{{1, "PONG"}}));
  EXPECT_EQ(Items("*2\r\n$1\r\na\r\n:5\r\n", 2), (V{{5, "2"}, {3, "a"}, {6, "5"}}));
  EXPECT_EQ(Items("%1\r\n+a\r\n+b\r\n", 3), (V{{9, "1"}, {1, "a"}, {1, "b"}}));
  EXPECT_EQ(Items("%1\r\n+a\r\n+b\r\n", 2), (V{{5, "1"}, {1, "a"}, {1, "b"}}));
  EXPECT_EQ(Items("=8\r\ntxt:abcd\r\n", 3), (V{{13, "abcd"}}));
  EXPECT_EQ(Items("=8\r\ntxt:abcd\r\n", 2), (V{{3, "txt:abcd"}}));
  EXPECT_EQ(Items("#t\r\n#f\r\n", 3), (V{{8, "true"}, {8, "false"}}));
  EXPECT_EQ(Items("#t\r\n", 2), (V{{1, "true"}}));
  EXPECT_EQ(Items("$-1\r\n*-1\r\n_\r\n", 3), (V{{4, ""}, {4, ""}, {4, ""}}));
  EXPECT_EQ(Items("-ERR x\r\n!3\r\nbad\r\n", 3), (V{{0, "ERR x"}, {0, "bad"}}));
  EXPECT_EQ(Items(",1.5\r\n(123\r\n>2\r\n~1\r\n", 3),
            (V{{7, "1.5"}, {12, "123"}, {11, "2"}, {10, "1"}}));
  EXPECT_EQ(Items("", 2), V{});
  const V fail = {{-1, "unable to parse raw response"}};
  for (std::string_view bad : {"$5\r\nabc\r\n", "$1x\r\na\r\n", "$-", "+OK\r\n+PA", "|1\r\n",
                               "?\r\n", "+OK", "$+1\r\na\r\n", "=2\r\nab\r\n", "#t", "$3\r\nabc"}) {
    EXPECT_EQ(Items(bad, 3), fail) << bad;
  }
}

}  // namespace
}  // namespace kv::clients
