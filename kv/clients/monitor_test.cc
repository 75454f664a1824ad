/*
 * Checks that the monitor-mode flag, the registry's channel list and the monitors' queues change
 * together, and that a transaction's held lines come out in order. The tests run on one thread
 * with a real registry and real queues. Queued lines are read back by running the queued functions
 * on a ByteBufferClient, so the expected strings are the bytes a monitoring connection would get.
 */
#include "kv/clients/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/context.h"
#include "kv/clients/subscription.h"

namespace kv::clients {
namespace {

using V = std::vector<std::string>;

TEST(MonitorManagerTest, AddRemoveAndRemoteFlag) {
  Subscriptions subs;
  std::atomic<bool> mode{false};
  MonitorManager mm(subs, mode);
  auto m = std::make_shared<Monitor>(NewPushQueue());
  EXPECT_TRUE(mm.Add(m));
  EXPECT_FALSE(mm.Add(m));
  EXPECT_TRUE(mm.GetMonitorMode());
  // Monitors appear in the registry as subscribers of the internal channel, and the channel goes
  // away with the last of them.
  EXPECT_EQ(subs.GetSubscriptions().Channels, V{std::string(kMonitorChannel)});
  EXPECT_EQ(kMonitorChannel.size(), 28u);
  mm.SetHasRemoteMonitor();
  EXPECT_TRUE(mm.Remove(m));
  EXPECT_FALSE(mm.Remove(m));
  EXPECT_TRUE(mode.load());  // the remote monitor keeps it on
  EXPECT_TRUE(subs.GetSubscriptions().Channels.empty());
  mm.SetHasNoRemoteMonitor();
  EXPECT_FALSE(mode.load());
}

TEST(MonitorManagerTest, NotifyAllWritesASimpleString) {
  Subscriptions subs;
  std::atomic<bool> mode{false};
  MonitorManager mm(subs, mode);
  // With no monitors the round ends before any queue is touched, so the number tried is 0.
  EXPECT_EQ(mm.NotifyAll("x").first, 0);
  Context ctx;
  auto m = ctx.Async.StartMonitor();
  mm.Add(m);
  EXPECT_EQ(mm.NotifyAll("1.000000 [0 1.2.3.4:5] \"GET\" \"k\"").first, 1);
  ByteBufferClient c;
  // Even under RESP3 the line is a simple string starting with +, not a push, because NotifyAll
  // uses WriteInline.
  c.SetProtoVersion(3);
  (*ctx.Async.RespCh->TryReceive())(c);
  EXPECT_EQ(c.Response(), "+1.000000 [0 1.2.3.4:5] \"GET\" \"k\"\r\n");
  // This line is left in the queue on purpose, so that Close has something to discard.
  mm.NotifyAll("a");
  m->Close();
  EXPECT_EQ(ctx.Async.RespCh->Len(), 0u);
}

std::vector<std::string> Consume(MonitorTxnMsgs& m) {
  std::vector<std::string> sent;
  m.ConsumeAll([&](const std::string& l) { sent.push_back(l); });
  return sent;
}

TEST(MonitorTxnMsgsTest, ScriptLinesReplaceTheirPlaceholders) {
  MonitorTxnMsgs m;
  m.EnqueueMsg("SET");
  m.EnqueueMsg("EVAL");
  // The number is 1, the first one given out. The nested list becomes marker 1, n1, n2, and both
  // lines take the placeholder's position ahead of GET.
  const uint64_t s = m.MarkNestedMsgSeq();
  m.EnqueueMsg("GET");
  m.MarkNestedMsgStart(s);
  m.EnqueueNestedMsg("n1");
  m.EnqueueNestedMsg("n2");
  EXPECT_EQ(Consume(m), (V{"SET", "EVAL", "n1", "n2", "GET"}));
  EXPECT_TRUE(Consume(m).empty());
}

TEST(MonitorTxnMsgsTest, ScriptWithoutEchoedCommands) {
  MonitorTxnMsgs m;
  m.EnqueueMsg("EVAL1");
  // Placeholder 1 never gets a marker. The first nested marker is 2, so nothing is sent for 1 and
  // x stays for placeholder 2.
  m.MarkNestedMsgSeq();
  m.EnqueueMsg("EVAL2");
  const uint64_t s2 = m.MarkNestedMsgSeq();
  m.MarkNestedMsgStart(s2);
  m.EnqueueNestedMsg("x");
  EXPECT_EQ(Consume(m), (V{"EVAL1", "EVAL2", "x"}));
}

// A script queued before any monitor existed holds no placeholder, yet its commands' lines are
// collected when EXEC runs it: they are dropped, and the scripts queued later keep their own.
TEST(MonitorTxnMsgsTest, LinesOfAScriptWithoutPlaceholderAreDropped) {
  MonitorTxnMsgs m;
  m.EnqueueMsg("EVAL2");
  const uint64_t s = m.MarkNestedMsgSeq();
  m.EnqueueMsg("GET");
  m.EnqueueNestedMsg("orphan1");  // EXEC runs the first script
  m.EnqueueNestedMsg("orphan2");
  m.MarkNestedMsgStart(s);
  m.EnqueueNestedMsg("x");
  EXPECT_EQ(Consume(m), (V{"EVAL2", "x", "GET"}));

  m.reset();
  m.EnqueueMsg("EVAL");
  m.MarkNestedMsgSeq();
  // No marker follows, so the search for placeholder 1 passes over this line, reaches the end of
  // the nested list and sends nothing.
  m.EnqueueNestedMsg("orphan");
  EXPECT_EQ(Consume(m), V{"EVAL"});
  EXPECT_TRUE(Consume(m).empty());
}

// The engine holds a transaction's lines in Txn.MonitorMsgs; EXEC sends them through
// NotifyAll, DISCARD (Stop) drops them.
TEST(MonitorTxnMsgsTest, HeldUntilExecDroppedOnDiscard) {
  Subscriptions subs;
  std::atomic<bool> mode{false};
  MonitorManager mm(subs, mode);
  Context watcher;
  mm.Add(watcher.Async.StartMonitor());
  Context conn;
  conn.Txn.Start();
  conn.Txn.MonitorMsgs.EnqueueMsg("\"SET\" \"k\" \"v\"");
  EXPECT_EQ(watcher.Async.RespCh->Len(), 0u);
  conn.Txn.Stop();  // DISCARD
  // Stop has emptied the held lines, so the callback does not run and the watcher's queue stays
  // empty.
  conn.Txn.MonitorMsgs.ConsumeAll([&](const std::string& l) { mm.NotifyAll(l); });
  EXPECT_EQ(watcher.Async.RespCh->Len(), 0u);
  conn.Txn.Start();
  conn.Txn.MonitorMsgs.EnqueueMsg("\"MULTI\"");
  conn.Txn.MonitorMsgs.EnqueueMsg("\"INCR\" \"n\"");
  conn.Txn.MonitorMsgs.ConsumeAll([&](const std::string& l) { mm.NotifyAll(l); });  // EXEC
  conn.Txn.Stop();
  ByteBufferClient c;
  while (auto fn = watcher.Async.RespCh->TryReceive()) (*fn)(c);
  // The lines arrive in the order they were held, each as a simple string of its own.
  EXPECT_EQ(c.Response(), "+\"MULTI\"\r\n+\"INCR\" \"n\"\r\n");
}

}  // namespace
}  // namespace kv::clients
