#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/context.h"
#include "kv/clients/dispatch.h"
#include "kv/clients/in_memory_client.h"

namespace kv::clients {
namespace {

TEST(BaseClientTest, AddressesAndHooks) {
  ByteBufferClient c;
  EXPECT_EQ(c.Addr(), "0.0.0.0:0");
  EXPECT_EQ(c.LAddr(), "0.0.0.0:0");
  EXPECT_FALSE(c.SetAddr(""));
  EXPECT_TRUE(c.SetAddr("0.0.0.0:0"));  // the placeholder may be replaced
  EXPECT_TRUE(c.SetAddr("1.2.3.4:5"));
  EXPECT_FALSE(c.SetAddr("6.7.8.9:1"));
  EXPECT_EQ(c.Addr(), "1.2.3.4:5");
  std::string order;
  for (char h : std::string("ABC")) c.OnClose([&order, h] { order += h; });
  c.RunCloseHooks();
  EXPECT_EQ(order, "CBA");
  c.RunCloseHooks();
  EXPECT_EQ(order, "CBA");
  EXPECT_EQ(c.ProtoVersion(), 2u);
}

// CLIENT LIST reads every connection's names from its own thread while each connection may be
// renaming itself: the copies are always whole names (ThreadSanitizer sees any race here).
TEST(BaseClientTest, NamesAreReadWholeWhileTheOwnerRenames) {
  ByteBufferClient c;
  const std::string a(40, 'a'), b(40, 'b');
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    for (int i = 0; !stop.load(); ++i) {
      c.SetName(i % 2 ? a : b);
      c.SetLibName(i % 2 ? b : a);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    BaseClient::NameCopies n = c.Names();
    EXPECT_TRUE(n.name.empty() || n.name == a || n.name == b);
    EXPECT_TRUE(n.lib_name.empty() || n.lib_name == a || n.lib_name == b);
  }
  stop.store(true);
  owner.join();
}

TEST(ByteBufferClientTest, ProtocolsAndBuffers) {
  ByteBufferClient c;
  EXPECT_EQ(c.Response(), "");
  EXPECT_FALSE(c.HoldsBuffer());
  EXPECT_EQ(c.ProtoVersion(), 2u);
  c.BeginMap(2);
  EXPECT_EQ(c.Response(), "*4\r\n");
  c.SetProtoVersion(3);
  c.BeginMap(2);
  c.WriteNull();
  c.WriteError(base::Error("ERR x"));
  EXPECT_EQ(c.ResponseSize(), 15u);
  shared::protocol::StringSink sink;
  EXPECT_EQ(c.WriteTo(sink).value(), 15u);
  EXPECT_EQ(sink.out, "%2\r\n_\r\n-ERR x\r\n");
  EXPECT_EQ(c.ResponseSize(), 0u);
  EXPECT_EQ(c.LastError()->ToString(), "ERR x");
  c.SetProtoVersion(4);
  EXPECT_EQ(c.ProtoVersion(), 2u);
  c.Reset();
  EXPECT_FALSE(c.LastError().has_value());
  EXPECT_FALSE(c.HoldsBuffer());
}

class ProbeClient : public ByteBufferClient {
 public:
  std::string& Raw() { return Buf(); }
};

TEST(ByteBufferClientTest, OnlyBuffersUpToOneMiBArePooled) {
  auto& pool = ByteBufferClient::BufferPool();
  std::vector<std::unique_ptr<std::string>> held;  // empties the pool
  for (size_t i = 0; i < 300; ++i) {
    held.push_back(pool.Get());
  }
  {
    ProbeClient c;
    c.Raw().reserve(2 * kMaxPooledBuffer);
    c.Reset();
  }
  EXPECT_LT(pool.Get()->capacity(), kMaxPooledBuffer);
  const std::string* kept;
  {
    ProbeClient c;
    c.Raw().reserve(kMaxPooledBuffer);
    ASSERT_EQ(c.Raw().capacity(), kMaxPooledBuffer);
    kept = &c.Raw();
    c.Reset();
  }
  auto again = pool.Get();
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(again->capacity(), kMaxPooledBuffer);
}

TEST(ByteBufferClientTest, EndBatchKeepsOnlyASmallBuffer) {
  ProbeClient c;
  c.WriteError(base::Error("ERR x"));
  const std::string* small = &c.Raw();
  c.EndBatch();
  EXPECT_TRUE(c.HoldsBuffer());
  EXPECT_EQ(c.ResponseSize(), 0u);
  EXPECT_FALSE(c.LastError().has_value());
  c.WriteOK();
  EXPECT_EQ(&c.Raw(), small);
  EXPECT_EQ(c.Response(), "+OK\r\n");
  c.Raw().reserve(2 * kKeptBuffer);
  c.EndBatch();
  EXPECT_FALSE(c.HoldsBuffer());
}

TEST(InMemoryClientTest, StoresTypedValues) {
  auto c = InMemoryClient::NewInMemoryClient();
  EXPECT_EQ(c->Addr(), "0.0.0.0:0");
  EXPECT_EQ(c->MaxRequestSize(), INT64_MAX);
  EXPECT_TRUE(c->CheckAlive());
  c->BeginMap(3);
  c->SetProtoVersion(3);
  c->BeginMap(3);
  EXPECT_EQ(c->ReadInt().value(), 6);
  EXPECT_EQ(c->ReadInt().value(), 3);
  c->WriteBlob("<OK>");
  c->WriteBlob("<OK>");
  EXPECT_TRUE(c->ReadOK().ok());
  EXPECT_EQ(c->ReadString().value(), "<OK>");
  c->WriteNull();
  EXPECT_EQ(c->ReadString().error().ToString(), "null");
  c->WriteInt(5);
  EXPECT_EQ(c->ReadString().error().ToString(), "expected string, got int64: 5");
  c->WriteBool(true);
  EXPECT_EQ(c->ReadOK().error().ToString(), "expected OK, got true");
  EXPECT_EQ(c->ReadOK().error().ToString(), "response nil");
  c->WriteError(base::Error("ERR bad"));
  auto [err, is_err] = c->ReadError();
  EXPECT_TRUE(is_err);
  EXPECT_EQ(err->ToString(), "ERR bad");
  EXPECT_EQ(c->LastError()->ToString(), "ERR bad");
  c->WriteDouble(1.5);
  EXPECT_EQ(c->ReadDouble().value(), 1.5);
  c->BeginArray(2);
  c->WriteInt(1);
  auto arr = c->ReadArrayResponse();
  ASSERT_EQ(arr.values.size(), 2u);
  EXPECT_FALSE(arr.values[1].has_value());
  EXPECT_EQ(arr.err->ToString(), "item is nil at index 1");
  c->WriteInline("a");
  c->WriteOK();
  EXPECT_EQ(c->DrainResponses().size(), 2u);
  bool alive = false;
  c->SetCheckAlive([&] { return alive; });
  EXPECT_FALSE(c->CheckAlive());
  int closed = 0;
  c->OnClose([&] { ++closed; });
  c->Close();
  EXPECT_EQ(closed, 1);
}

TEST(InMemoryClientTest, WriteReplaysRawReplies) {
  auto c = InMemoryClient::NewInMemoryClient();
  c->SetProtoVersion(3);
  EXPECT_EQ(c->Write("#t\r\n:12\r\n*2\r\n+OK\r\n$-1\r\n").value(), 23u);
  EXPECT_EQ(c->ReadBool().value(), true);
  EXPECT_EQ(c->ReadInt().value(), 12);
  EXPECT_EQ(c->ReadInt().value(), 2);
  EXPECT_TRUE(c->ReadOK().ok());
  EXPECT_TRUE(c->ReadNULL().ok());
  auto bad = c->Write("?nope\r\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(c->Pending(), 0u);
  c->SetProtoVersion(2);
  EXPECT_TRUE(c->Write("-ERR x\r\n").ok());
  EXPECT_EQ(c->LastError()->ToString(), "ERR x");
}

TEST(ContextTest, GetContextAndReset) {
  ByteBufferClient c;
  Context& ctx = GetContext(c);
  EXPECT_EQ(&GetContext(c), &ctx);
  EXPECT_FALSE(ctx.Auth.Authenticated);
  EXPECT_EQ(ctx.Auth.Username(), PlaceholderACL()->Username());
  EXPECT_EQ(ctx.Auth.Username().size(), 36u);
  EXPECT_FALSE(ctx.Auth.ACL->CheckPassword(""));
  EXPECT_EQ(ctx.Script.NestedRespVersion(), 2u);
  ctx.Exec.SetSequence(10);
  ctx.Exec.SetSequence(3);
  EXPECT_EQ(ctx.Exec.Sequence, 10u);
  ctx.Blocking.BlockedFor += std::chrono::milliseconds(5);
  EXPECT_EQ(ctx.Blocking.ResetDuration(), std::chrono::milliseconds(5));
  EXPECT_EQ(ctx.Blocking.ResetDuration().count(), 0);
  ctx.Auth.Authenticated = true;
  ctx.Script.RespVersion = 3;
  ctx.Script.Nested = true;
  ctx.Txn.Start();
  ctx.Async.StartMonitor();
  ctx.Async.Notifications.push_back({"__keyspace@0__", "k", "set"});
  ctx.Blocking.NotifyKey("k");
  ctx.Reset();
  EXPECT_FALSE(ctx.Auth.Authenticated);
  EXPECT_EQ(ctx.Script.NestedRespVersion(), 2u);
  EXPECT_FALSE(ctx.Script.Nested);
  EXPECT_FALSE(ctx.Txn.Started);
  EXPECT_FALSE(ctx.Async.InAsyncMode());
  EXPECT_EQ(ctx.Async.RespCh, nullptr);
  EXPECT_FALSE(ctx.Async.HasNotifications());
  EXPECT_TRUE(ctx.Blocking.NotifyKeys.empty());
  EXPECT_EQ(ctx.Exec.Sequence, 0u);
  EXPECT_TRUE(ctx.Uid.IsNil());
}

}  // namespace
}  // namespace kv::clients
