#include "service/pool/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::pool {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using util::context::Background;
const std::string kPool(ns::kPoolKey);

// The URL of a member as the shared record keeps it: the address alone.
std::string Address(const zolvex::testing::EmbeddedKv& kv) {
  return "redis://127.0.0.1:" + std::to_string(kv.Port());
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consensus_ = *redisutil::NewRedisClient(consensus_kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
  }
  Pool::Options Opts(std::shared_ptr<PoolEvents> events, bool fast = true) {
    Pool::Options o;
    o.consensus = consensus_;
    o.events = std::move(events);
    o.logger = logging::CaptureLogger(sink_);
    o.credentials = {{"first", db1_.Password()}, {"second", db2_.Password()}};
    o.connections_per_db = 8;
    if (fast) {
      o.first_sync = 50ms;
      o.sync_period = 150ms;
      o.sync_jitter = 50ms;
    }
    return o;
  }
  std::unique_ptr<Pool> Make(std::shared_ptr<PoolEvents> events, bool fast = true) {
    auto p = Pool::New(Opts(std::move(events), fast));
    EXPECT_TRUE(p.ok()) << p.error().ToString();
    return p.ok() ? std::move(*p) : nullptr;
  }
  void Store(const std::string& field, const std::string& id, const std::string& url,
             const std::string& ref) {
    proto::RedisConfig rc;
    rc.set_id(id);
    rc.set_url(url);
    rc.set_state(proto::HEALTHY);
    rc.set_passwordref(ref);
    ASSERT_FALSE(consensus_->Do(Background(), {"HSET", kPool, field, *proto::Marshal(rc)}).Err());
  }
  zolvex::testing::EmbeddedKv consensus_kv_, db1_, db2_;
  std::shared_ptr<redis::Client> consensus_;
  std::shared_ptr<logging::CaptureSink> sink_;
};

TEST_F(PoolTest, EmptyPoolAnswersWithTheFixedErrors) {
  auto pool = Make(nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_TRUE(pool->GetDatabase("db-x").error().Is(ErrDatabaseNotFound()));
  EXPECT_TRUE(pool->GetDatabase("dev_redis_abc").error().Is(ErrDevDatabaseInProduction()));
  EXPECT_TRUE(pool->GetDatabaseWitLog("db-x").error().Is(ErrDatabaseNotFound()));
  EXPECT_EQ(sink_->Count("requested database 'db-x' is not found. current database list is "), 1);
  EXPECT_TRUE(pool->GetDatabaseWithHash("key").error().Is(ErrEmptyPool()));
  EXPECT_TRUE(pool->GetRandomDatabase().error().Is(ErrEmptyPool()));
  proto::User u;
  u.set_databaseid("db-x");
  EXPECT_FALSE(pool->GetUserDatabase(u).ok());

  // A record that does not decode fails the creation.
  ASSERT_FALSE(consensus_->Do(Background(), {"HSET", kPool, "bad", "\xff\xff"}).Err());
  auto bad = Pool::New(Opts(nullptr));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to unmarshal redis state");
}

TEST_F(PoolTest, AddDatabaseKeepsThePasswordOutOfTheSharedRecord) {
  auto events = std::make_shared<PoolEvents>(100);
  auto pool = Make(events);
  ASSERT_NE(pool, nullptr);
  auto added = pool->AddDatabase("dev_redis_1", db1_.URL());
  ASSERT_TRUE(added.ok()) << added.error().ToString();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ(events->Size(), 1u);

  std::string raw = *consensus_->Do(Background(), {"HGET", kPool, "dev_redis_1"}).Text();
  EXPECT_EQ(raw.find(db1_.Password()), std::string::npos);
  proto::RedisConfig rc;
  ASSERT_TRUE(proto::Unmarshal(raw, &rc).ok());
  EXPECT_EQ(rc.id(), "dev_redis_1");
  EXPECT_EQ(rc.url(), Address(db1_));
  EXPECT_EQ(rc.passwordref(), "first");
  EXPECT_EQ(rc.state(), proto::HEALTHY);

  // A member whose id begins "dev_redis" is served like any other; the database works.
  auto db = pool->GetDatabase("dev_redis_1");
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  EXPECT_EQ((*db)->DatabaseId(), "dev_redis_1");
  EXPECT_EQ(*(*db)->RedisClient().Do(Background(), {"PING"}).Text(), "PONG");

  // The same id, even with the same URL, is refused, and the record is not written again.
  auto same_id = pool->AddDatabase("dev_redis_1", db2_.URL());
  ASSERT_FALSE(same_id.ok());
  EXPECT_EQ(same_id.error().ToString(),
            "another database exists with same id. Existing db url " + Address(db1_));
  auto same_url = pool->AddDatabase("other", db1_.URL());
  ASSERT_FALSE(same_url.ok());
  EXPECT_EQ(same_url.error().ToString(),
            "another database exists with same url. Existing db id dev_redis_1");
  // A password that is not a configured credential would have to be stored: refused.
  auto unknown = pool->AddDatabase(
      "third", "redis://:not-configured@127.0.0.1:" + std::to_string(db2_.Port()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_EQ(consensus_->Do(Background(), {"HLEN", kPool}).Int().value_or(-1), 1);
  EXPECT_EQ(events->Size(), 1u);

  auto second = pool->AddDatabase("db2", db2_.URL());
  ASSERT_TRUE(second.ok()) << second.error().ToString();
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(pool->ListDatabases().size(), 2u);
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find(db1_.Password()), std::string::npos) << line;
    EXPECT_EQ(line.find(db2_.Password()), std::string::npos) << line;
  }

  // Shutdown closes every member's client; the members stay.
  auto kept = *pool->GetDatabase("db2");
  ASSERT_TRUE(pool->Shutdown().ok());
  EXPECT_TRUE(kept->RedisClient().Closed());
  EXPECT_EQ(pool->Size(), 2u);
  EXPECT_EQ(sink_->Count("Shutting down database db2"), 1);
}

// A local port on which nothing listens (connections are refused), and one whose listener
// completes connections but never answers. Both stay so until the object goes.
class DeadAddresses {
 public:
  DeadAddresses() {
    refused_ = Bound();
    refused_port_ = PortOf(refused_);
    ::close(refused_);  // nobody listens there any more
    silent_ = Bound();
    ::listen(silent_, 16);  // the kernel accepts; nobody reads
    silent_port_ = PortOf(silent_);
  }
  ~DeadAddresses() { ::close(silent_); }
  std::string Refused() const { return "redis://127.0.0.1:" + std::to_string(refused_port_); }
  std::string Silent() const { return "redis://127.0.0.1:" + std::to_string(silent_port_); }

 private:
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  int refused_ = -1, silent_ = -1, refused_port_ = 0, silent_port_ = 0;
};

TEST_F(PoolTest, AnUnreachableDatabaseIsNotAddedAndDoesNotHang) {
  DeadAddresses dead;
  auto events = std::make_shared<PoolEvents>(100);
  Pool::Options o = Opts(events);
  o.first_ping_timeout = 300ms;
  auto made = Pool::New(std::move(o));
  ASSERT_TRUE(made.ok()) << made.error().ToString();
  std::unique_ptr<Pool> pool = std::move(*made);
  for (const std::string& url : {dead.Refused(), dead.Silent()}) {
    SCOPED_TRACE(url);
    // On a thread of its own: a call that never returns fails the test instead of hanging it
    // (the pool is then left behind with the call).
    auto done = std::make_shared<std::promise<base::Status>>();
    auto answer = done->get_future();
    Pool* p = pool.get();
    std::thread([p, url, done] {
      auto r = p->AddDatabase("dead", url);
      done->set_value(r.ok() ? base::Ok() : base::Status(r.error()));
    }).detach();
    if (answer.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "AddDatabase did not return";
      (void)pool.release();
      return;
    }
    base::Status st = answer.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString().rfind("failed to create database: failed to ping redis at "
                                          "127.0.0.1:",
                                          0),
              0u)
        << st.error().ToString();
    EXPECT_EQ(pool->Size(), 0u);
    EXPECT_EQ(consensus_->Do(Background(), {"HLEN", kPool}).Int().value_or(-1), 0);
    EXPECT_EQ(events->Size(), 0u);
  }
  ASSERT_TRUE(pool->AddDatabase("db1", db1_.URL()).ok()) << "a reachable one still is added";
  ASSERT_TRUE(pool->Shutdown().ok());
}

TEST_F(PoolTest, SyncFollowsThePoolRecord) {
  auto events = std::make_shared<PoolEvents>(100);
  auto writer = Make(nullptr, /*fast=*/false);  // adds, but does not sync during the test
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->AddDatabase("db1", db1_.URL()).ok());
  // A record under a field that is not its id is known by its id.
  Store("field-x", "db2", Address(db2_), "second");

  auto pool = Make(events);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Size(), 2u);  // the first sync ran inside New
  ASSERT_TRUE(pool->GetDatabase("db2").ok());
  EXPECT_EQ(events->Size(), 1u);  // one change, one event
  auto db2 = *pool->GetDatabase("db2");

  // Passes that change nothing send nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events->Size(), 1u);
  EXPECT_EQ(sink_->Count("Synced redis databases"), 1);

  // A field removed from outside: the member goes, its client is closed, one event.
  ASSERT_FALSE(consensus_->Do(Background(), {"HDEL", kPool, "field-x"}).Err());
  ASSERT_TRUE(Eventually([&] { return pool->Size() == 1; }, 2s));
  EXPECT_TRUE(db2->RedisClient().Closed());
  EXPECT_TRUE(pool->GetDatabase("db2").error().Is(ErrDatabaseNotFound()));
  EXPECT_EQ(events->Size(), 2u);

  // A record whose credential this node does not have fails the pass, and is tried again.
  Store("db3", "db3", Address(db2_), "nobody-has-this");
  ASSERT_TRUE(Eventually([&] { return sink_->Count("Failed to sync pool state") >= 2; }, 3s));
  EXPECT_GE(sink_->Count("unknown credential reference"), 2);
  EXPECT_EQ(pool->Size(), 1u);
  Store("db3", "db3", Address(db2_), "second");
  ASSERT_TRUE(Eventually([&] { return pool->Size() == 2; }, 2s));
  EXPECT_EQ(events->Size(), 3u);
  ASSERT_TRUE(pool->Shutdown().ok());
  ASSERT_TRUE(writer->Shutdown().ok());
}

// A sync pass that read the shared record before a database was added on this node, and
// applies its reading after, keeps the new member: it is neither dropped nor closed.
TEST_F(PoolTest, ASyncReadingOlderThanAnAddKeepsTheNewMember) {
  struct PausedReading : redis::Hook {
    std::latch read{1}, added{1};
    std::atomic<bool> armed{false};
    redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
      return [this, next](const Context& ctx, redis::Cmd& c) {
        base::Status st = next(ctx, c);
        if (c.Name() == "HGETALL" && armed.exchange(false)) {
          read.count_down();
          added.wait();
        }
        return st;
      };
    }
  };
  auto hook = std::make_shared<PausedReading>();
  Pool::Options o = Opts(nullptr, /*fast=*/false);
  o.consensus = *redisutil::NewRedisClient(consensus_kv_.URL(), 0);
  o.consensus->AddHook(hook);
  auto made = Pool::New(std::move(o));
  ASSERT_TRUE(made.ok()) << made.error().ToString();
  auto pool = std::move(*made);

  hook->armed = true;
  std::thread sync([&] { EXPECT_TRUE(pool->PullSync(Background()).ok()); });
  hook->read.wait();
  ASSERT_TRUE(pool->AddDatabase("db1", db1_.URL()).ok());
  hook->added.count_down();
  sync.join();

  auto db1 = pool->GetDatabase("db1");
  ASSERT_TRUE(db1.ok());
  EXPECT_FALSE((*db1)->RedisClient().Closed());
  EXPECT_EQ(pool->Size(), 1u);
  // The next pass reads the record with the new member in it and keeps it too.
  ASSERT_TRUE(pool->PullSync(Background()).ok());
  EXPECT_TRUE(pool->GetDatabase("db1").ok());
  ASSERT_TRUE(pool->Shutdown().ok());
}

TEST_F(PoolTest, HashPlacementIsTheSameOnEveryNode) {
  auto a = Make(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->AddDatabase("zeta", db2_.URL()).ok());
  ASSERT_TRUE(a->AddDatabase("alpha", db1_.URL()).ok());
  auto b = Make(nullptr);  // reads both at once
  ASSERT_NE(b, nullptr);
  const std::vector<std::string> sorted{"alpha", "zeta"};
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = "flow-" + std::to_string(i);
    auto da = a->GetDatabaseWithHash(key);
    auto db = b->GetDatabaseWithHash(key);
    ASSERT_TRUE(da.ok() && db.ok());
    EXPECT_EQ((*da)->DatabaseId(), (*db)->DatabaseId());
    EXPECT_EQ((*da)->DatabaseId(), sorted[util::KeyHash(key) % 2]);
    seen.insert((*da)->DatabaseId());
  }
  EXPECT_EQ(seen.size(), 2u);
  std::set<std::string> random;
  for (int i = 0; i < 200; ++i) random.insert((*a->GetRandomDatabase())->DatabaseId());
  EXPECT_EQ(random.size(), 2u);
  ASSERT_TRUE(a->Shutdown().ok());
  ASSERT_TRUE(b->Shutdown().ok());
}

// The service's own timing: first pass 5 s after New, then every 4.5 to 5.5 s.
TEST_F(PoolTest, FollowsChangesWithinItsSyncPeriod) {
  auto events = std::make_shared<PoolEvents>(100);
  auto pool = Make(events, /*fast=*/false);
  ASSERT_NE(pool, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  Store("db1", "db1", Address(db1_), "first");
  ASSERT_TRUE(Eventually([&] { return pool->Size() == 1; }, 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_FALSE(consensus_->Do(Background(), {"HDEL", kPool, "db1"}).Err());
  ASSERT_TRUE(Eventually([&] { return pool->Size() == 0; }, 6s));
  EXPECT_LE(std::chrono::steady_clock::now() - t1, 5600ms);
  EXPECT_EQ(events->Size(), 2u);
  ASSERT_TRUE(pool->Shutdown().ok());
}

}  // namespace
}  // namespace zolvex::pool

namespace zolvex::pool {
namespace {

TEST(ConnectURLTest, ResolvesTheReferenceWithTheReadersCredentials) {
  proto::RedisConfig rc;
  rc.set_id("db");
  rc.set_url("redis://10.0.0.5:6380/2");
  EXPECT_EQ(*ConnectURL(rc, {}), "redis://10.0.0.5:6380/2");
  rc.set_passwordref("main");
  auto url = ConnectURL(rc, {{"main", "p@ss:w/rd%"}});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "redis://:p%40ss%3Aw%2Frd%25@10.0.0.5:6380/2");
  auto back = redis::ParseURL(*url);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Password, "p@ss:w/rd%");
  EXPECT_EQ(back->DB, 2);
  auto missing = ConnectURL(rc, {{"other", "x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "unknown credential reference \"main\" of database db");
  EXPECT_EQ(RedactURL("redis://user:secret@h:1"), "redis://user@h:1");
}

}  // namespace
}  // namespace zolvex::pool
