// The engine over its persistence: keys dropped from memory come back from disk, memory
// eviction under a threshold, expiry of keys on disk, the disk quota, the disk view of
// keyspace-wide readers and the hot-keys file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "kv/engine/cmd_hash.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/search/context.h"
#include "kv/store/hash_entry.h"
#include "kv/store/search_entry.h"
#include "kv/store/search_store.h"
#include "kv/store/string_entry.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using testing::Bulk;
using testing::kNull;
using testing::kOK;

class PersistenceEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterHashEntryKind();
    for (const NamedHandler& h : StringCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
    for (const NamedHandler& h : HashCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void Open(std::function<void(EngineOptions&)> tune = {}) {
    EngineOptions o;
    o.Config.Password = testing::kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.Parallelism = 8;
    if (tune) tune(o);
    auto e = RedisEngine::New("persist", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = std::make_unique<clients::ByteBufferClient>();
    ASSERT_EQ(Do({"AUTH", testing::kPassword}), kOK);
  }
  std::string Do(std::vector<std::string> argv) { return DoOn(*client, std::move(argv)); }
  std::string DoOn(clients::ByteBufferClient& c, std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(c, argv[0], clients::Args(args.data(), args.size()));
    return c.Response();
  }
  // How many updates the command queued.
  uint64_t Numbered(std::vector<std::string> argv) {
    const uint64_t before = engine->Persistence().EnqueueSequence();
    Do(std::move(argv));
    return engine->Persistence().EnqueueSequence() - before;
  }
  // One command on a client of its own, authenticated first, as from another connection.
  std::string DoElsewhere(std::vector<std::string> argv) {
    clients::ByteBufferClient other;
    DoOn(other, {"AUTH", testing::kPassword});
    return DoOn(other, std::move(argv));
  }
  // A value of about 1 KiB, told apart by i.
  static std::string BigValue(int i) {
    return "v" + std::to_string(i) + "-" + std::string(1024, 'x');
  }
  // Opens with a 64 KiB memory threshold and stores keys k0..k<n-1> of BigValue, all written to
  // disk: reading many of them back loads keys while memory maintenance drops others.
  void OpenWithKeysPastTheThreshold(int n) {
    Open([&](EngineOptions& o) { o.Config.StoreCfg.MemoryThreshold = 64 * 1024; });
    for (int i = 0; i < n; ++i) ASSERT_EQ(Do({"SET", "k" + std::to_string(i), BigValue(i)}), kOK);
    EXPECT_TRUE(engine->SyncPersistence().ok());
  }
  // Runs the engine's memory maintenance over and over on a thread of its own until Stop.
  struct Evictor {
    explicit Evictor(RedisEngine& e)
        : t([this, &e] {
            while (!done) e.Lifecycle().RunMemoryMaintenance();
          }) {}
    ~Evictor() { Stop(); }
    void Stop() {
      done = true;
      if (t.joinable()) t.join();
    }
    std::atomic<bool> done{false};
    std::thread t;
  };
  std::string NewDir() {
    dir = (std::filesystem::temp_directory_path() / ("zv_persist_" + std::to_string(::getpid())))
              .string();
    std::filesystem::remove_all(dir);
    return dir;
  }

  std::string dir;
  std::unique_ptr<RedisEngine> engine;
  std::unique_ptr<clients::ByteBufferClient> client;
};

TEST_F(PersistenceEngineTest, KeysDroppedFromMemoryComeBackFromDisk) {
  Open();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Do({"SET", "k" + std::to_string(i), "v"}), kOK);
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(engine->Store().Size(), 0);
  EXPECT_EQ(Do({"GET", "k7"}), Bulk("v"));
  EXPECT_EQ(engine->Store().Size(), 1) << "the key is resident again";
  uint64_t loads = engine->Persistence().Metrics().loadedEntryCount.load();
  EXPECT_EQ(Do({"GET", "never"}), kNull);
  EXPECT_EQ(engine->Persistence().Metrics().loadedEntryCount.load(), loads)
      << "a key never written is known to have no disk copy";
  ASSERT_EQ(Do({"SET", "missing", "v"}), kOK);
  ASSERT_EQ(Do({"DEL", "missing"}), testing::Int(1));
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(Do({"GET", "missing"}), kNull);
  EXPECT_EQ(Do({"GET", "missing"}), kNull);
  EXPECT_EQ(engine->Persistence().Metrics().loadedEntryCount.load(), loads + 1)
      << "a key that was written and deleted is read from disk once, then answered from the "
         "missing-keys cache";
  EXPECT_EQ(Do({"SET", "missing", "now"}), kOK);
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(Do({"GET", "missing"}), Bulk("now"));
  EXPECT_EQ(*engine->Keys().Count(), 101);
}

// The filter of keys that may be on disk answers only while nothing but the queue has written
// the database since it was seen empty; every key written comes back from disk whatever it
// says, over more keys than its blocks hold without collisions.
TEST_F(PersistenceEngineTest, OnlyKeysNeverWrittenSkipTheDiskRead) {
  std::string d = NewDir();
  auto tune = [&](EngineOptions& o) {
    o.Config.PersistenceCfg.Dir = d;
    o.Config.PersistenceCfg.DBType = kDBTypeLSM;
  };
  Open(tune);
  EXPECT_TRUE(engine->Persistence().DiskKeyFilterArmedForTesting()) << "a new database";
  constexpr int kKeys = 50000;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(Do({"SET", "k" + std::to_string(i), std::to_string(i)}), kOK);
  }
  ASSERT_EQ(Do({"HSET", "h", "f", "x"}), testing::Int(1));
  engine->Lifecycle().EvictAll();
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(Do({"GET", "k" + std::to_string(i)}), Bulk(std::to_string(i))) << i;
  }
  EXPECT_EQ(Do({"HGET", "h", "f"}), Bulk("x"));
  uint64_t loads = engine->Persistence().Metrics().loadedEntryCount.load();
  int reads = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Do({"GET", "other" + std::to_string(i)}), kNull);
    reads = static_cast<int>(engine->Persistence().Metrics().loadedEntryCount.load() - loads);
  }
  EXPECT_LT(reads, 100) << "only the filter's false positives read the disk";

  // Reopened with keys on disk, it cannot know which ones: every absent key is looked up.
  engine->Stop();
  engine.reset();
  Open(tune);
  EXPECT_FALSE(engine->Persistence().DiskKeyFilterArmedForTesting());
  EXPECT_EQ(Do({"GET", "k123"}), Bulk("123"));
  EXPECT_EQ(Do({"HGET", "h", "f"}), Bulk("x"));
  // A reset empties the database: from there the filter knows every key again.
  ASSERT_EQ(Do({"FLUSHALL"}), kOK);
  EXPECT_TRUE(engine->Persistence().DiskKeyFilterArmedForTesting());
  EXPECT_EQ(Do({"GET", "k123"}), kNull);
  ASSERT_EQ(Do({"SET", "k123", "again"}), kOK);
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(Do({"GET", "k123"}), Bulk("again"));
  // Writes that bypass the queue stop it answering.
  (void)engine->Persistence().DatabaseForTesting();
  EXPECT_FALSE(engine->Persistence().DiskKeyFilterArmedForTesting());
}

// On a store on disk that holds no key of a user, the function libraries are kept all the same:
// a restart that saw no user key took the store for empty and stopped looking on disk.
class PersistenceEngineStoreTest : public PersistenceEngineTest,
                                   public ::testing::WithParamInterface<const char*> {
 protected:
  void OpenOnDisk() {
    Open([&](EngineOptions& o) {
      o.Config.PersistenceCfg.Dir = dir;
      o.Config.PersistenceCfg.DBType = GetParam();
    });
  }
  void Restart() {
    engine->Stop();
    engine.reset();
    OpenOnDisk();
  }
};

TEST_P(PersistenceEngineStoreTest, FunctionLibrariesSurviveARestartWithoutUserKeys) {
  const std::vector<std::string> load = {
      "FUNCTION", "LOAD",
      "#!lua name=la\nredis.register_function('fa', function() return 'A1' end)"};
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {load},
      {{"SET", "k", "1"}, load, {"DEL", "k"}},
      {{"SET", "k", "1"}, load, {"FLUSHALL"}},
  };
  for (const auto& steps : cases) {
    NewDir();
    OpenOnDisk();
    for (const auto& step : steps) ASSERT_NE(Do(step).substr(0, 1), "-") << step[0];
    ASSERT_EQ(Do({"FCALL", "fa", "0"}), Bulk("A1"));
    Restart();
    EXPECT_EQ(Do({"FCALL", "fa", "0"}), Bulk("A1")) << steps.size() << " steps";
    EXPECT_NE(Do({"FUNCTION", "LIST"}).find("la"), std::string::npos);
    EXPECT_EQ(Do({"DBSIZE"}), testing::Int(0)) << "the libraries are no key of a user";
    engine->Stop();
    engine.reset();
  }
}

// A flush keeps the function libraries when their key is on disk only, after a restart or when
// memory maintenance pushed it out: it is read back before the flush and stored again, so the
// libraries listed, the functions called and those a restart finds all stay.
TEST_P(PersistenceEngineStoreTest, FunctionLibrariesSurviveAFlushWhileTheirKeyIsOnDiskOnly) {
  const std::string lib =
      "#!lua name=la\nredis.register_function('fa', function() return 'A1' end)";
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"restarted", [&] { Restart(); }},
      {"pushed out",
       [&] {
         EXPECT_TRUE(engine->SyncPersistence().ok());
         engine->Lifecycle().EvictAll();
       }},
  };
  for (const auto& [way, away] : ways) {
    for (const char* flush : {"FLUSHDB", "FLUSHALL"}) {
      SCOPED_TRACE(std::string(way) + " " + flush);
      NewDir();
      OpenOnDisk();
      ASSERT_EQ(Do({"FUNCTION", "LOAD", lib}), Bulk("la"));
      ASSERT_EQ(Do({"SET", "k", "1"}), kOK);
      away();
      ASSERT_EQ(Do({flush}), kOK);
      EXPECT_EQ(Do({"GET", "k"}), kNull);
      EXPECT_NE(Do({"FUNCTION", "LIST"}).find("la"), std::string::npos);
      EXPECT_EQ(Do({"FCALL", "fa", "0"}), Bulk("A1"));
      Restart();
      EXPECT_NE(Do({"FUNCTION", "LIST"}).find("la"), std::string::npos);
      EXPECT_EQ(Do({"FCALL", "fa", "0"}), Bulk("A1"));
      EXPECT_EQ(Do({"DBSIZE"}), testing::Int(0));
      engine->Stop();
      engine.reset();
    }
  }
}

// MEMORY USAGE of a stream counts its stored entries, which memory no longer holds after a
// restart, as the average size of a sample of them read from disk: SAMPLES entries, at least 10
// and at most 1000.
TEST_P(PersistenceEngineStoreTest, MemoryUsageOfAStreamCountsItsStoredEntries) {
  NewDir();
  OpenOnDisk();
  constexpr int kEntries = 1500;
  const std::string big(200, 'v');
  for (int i = 1; i <= kEntries; ++i) {
    const std::string id = std::to_string(i) + "-1";
    // The first ten entries are small: a sample of ten sees only them.
    ASSERT_EQ(Do({"XADD", "s", id, "f", i <= 10 ? "x" : big}), Bulk(id));
  }
  Restart();
  auto usage = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"MEMORY", "USAGE", "s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string r = Do(argv);
    EXPECT_EQ(r.substr(0, 1), ":") << r;
    return std::stoll(r.substr(1));
  };
  const int64_t ten = usage({});
  EXPECT_EQ(usage({"SAMPLES", "0"}), ten);
  EXPECT_EQ(usage({"samples", "5"}), ten);
  EXPECT_EQ(usage({"SAMPLES", "-3"}), ten);
  EXPECT_GE(ten, kEntries * 10);
  const int64_t thousand = usage({"SAMPLES", "1000"});
  EXPECT_EQ(usage({"SAMPLES", "5000"}), thousand);
  EXPECT_GE(thousand, kEntries * 200);
  EXPECT_LT(thousand, kEntries * 400);
  EXPECT_EQ(Do({"MEMORY", "USAGE", "s", "SAMPLES", "x"}),
            "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(Do({"MEMORY", "USAGE", "nope"}), kNull);
}

// A hash whose every field expired, while the server ran or while it was down, is never listed
// after a restart, though no purge has taken its records out of the store yet.
TEST_P(PersistenceEngineStoreTest, HashesWhoseEveryFieldExpiredAreNotListedAfterARestart) {
  NewDir();
  OpenOnDisk();
  ASSERT_EQ(Do({"HSET", "up", "f1", "v", "f2", "v"}), testing::Int(2));
  ASSERT_EQ(Do({"HSET", "down", "f1", "v", "f2", "v"}), testing::Int(2));
  ASSERT_EQ(Do({"HSET", "live", "f1", "v", "f2", "v"}), testing::Int(2));
  ASSERT_EQ(Do({"HPEXPIRE", "up", "10", "FIELDS", "2", "f1", "f2"}), "*2\r\n:1\r\n:1\r\n");
  ASSERT_EQ(Do({"HPEXPIRE", "live", "10", "FIELDS", "1", "f1"}), "*1\r\n:1\r\n");
  std::this_thread::sleep_for(30ms);
  const auto down_at = std::chrono::steady_clock::now() + 300ms;
  ASSERT_EQ(Do({"HPEXPIRE", "down", "300", "FIELDS", "2", "f1", "f2"}), "*2\r\n:1\r\n:1\r\n");
  engine->Stop();
  engine.reset();
  std::this_thread::sleep_until(down_at + 20ms);
  for (int round = 0; round < 2; ++round) {
    OpenOnDisk();
    EXPECT_EQ(Do({"KEYS", "*"}), testing::Bulks({"live"})) << round;
    EXPECT_EQ(Do({"SCAN", "0", "TYPE", "hash"}), "*2\r\n" + Bulk("0") + testing::Bulks({"live"}));
    EXPECT_EQ(Do({"EXISTS", "up", "down", "live"}), testing::Int(1));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Do({"RANDOMKEY"}), Bulk("live"));
    engine->Stop();
    engine.reset();
  }
}

// The disk purge takes the expired fields of hashes out of storage, and a hash left with no
// live field goes as a whole, resident or not: out of the key count, its records off the disk,
// reported as expired. A field without expiry or with a later one keeps its hash.
TEST_P(PersistenceEngineStoreTest, DiskPurgeDeletesHashesWhoseEveryFieldExpired) {
  NewDir();
  OpenOnDisk();
  ASSERT_TRUE(engine->Notifier().Update(util::notify::kKeyspace | util::notify::kAll).first);
  auto sub = std::make_unique<clients::ByteBufferClient>();
  DoOn(*sub, {"AUTH", testing::kPassword});
  DoOn(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  struct Events : testing::CommandTest {
    using CommandTest::KeyspaceEvents;
  };
  struct Hash {
    const char* key;
    std::vector<std::string> expire_at_once;  // fields whose expiry passes; others stay plain
    std::vector<std::string> expire_later;
  };
  const Hash hashes[] = {
      {"gone", {"a", "b"}, {}},
      {"kept", {"a"}, {}},
      {"later", {"a"}, {"b"}},
  };
  auto make = [&](const Hash& h) {
    ASSERT_EQ(Do({"HSET", h.key, "a", std::string(400, 'x'), "b", "x"}), testing::Int(2));
    auto expire = [&](const char* ms, const std::vector<std::string>& fields) {
      if (fields.empty()) return;
      std::vector<std::string> argv = {"HPEXPIRE", h.key, ms, "FIELDS",
                                       std::to_string(fields.size())};
      argv.insert(argv.end(), fields.begin(), fields.end());
      ASSERT_EQ(Do(argv).substr(0, 1), "*");
    };
    expire("10", h.expire_at_once);
    expire("100000", h.expire_later);
  };
  for (const Hash& h : hashes) make(h);
  engine->Lifecycle().EvictAll();
  make({"resident", {"a", "b"}, {}});  // written to disk, kept in memory
  EXPECT_TRUE(engine->SyncPersistence().ok());
  ASSERT_EQ(Do({"DBSIZE"}), testing::Int(4));
  std::this_thread::sleep_for(30ms);
  Events::KeyspaceEvents(*sub);

  // gone and resident: a key and two fields each; kept and later: one field each.
  EXPECT_EQ(engine->Disk().PurgeExpired(), 8);
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(Do({"DBSIZE"}), testing::Int(2));
  EXPECT_NE(Do({"INFO", "persistence"}).find("total_keys:2\r\n"), std::string::npos);
  // The records left on disk: the hashes' surviving fields only.
  for (auto [key, records] : {std::pair("gone", 0), {"resident", 0}, {"kept", 1}, {"later", 1}}) {
    auto fields = engine->Persistence().View()->LoadFields(key, {});
    ASSERT_TRUE(fields.ok()) << fields.error();
    EXPECT_EQ(fields->fields.size(), static_cast<size_t>(records)) << key;
  }
  ASSERT_EQ(Do({"SET", "after", "1"}), kOK);  // delivers the purge's notices
  EXPECT_EQ(Events::KeyspaceEvents(*sub), "gone:expired resident:expired after:set ");
  EXPECT_EQ(engine->Disk().PurgeExpired(), 0) << "nothing is left to purge";
  EXPECT_EQ(Do({"EXISTS", "gone", "resident"}), testing::Int(0));
  EXPECT_EQ(Do({"HGETALL", "kept"}), "*2\r\n" + Bulk("b") + Bulk("x"));
  EXPECT_EQ(Do({"HGETALL", "later"}), "*2\r\n" + Bulk("b") + Bulk("x"));
  EXPECT_EQ(Do({"HLEN", "later"}), testing::Int(1));
}

// A hash loaded from disk after one of its fields expired (a restart's hot-key restore, or a
// read) does not hold that field, whose record the disk purge then removed only while the hash
// was not resident: the record stayed on disk and the field never got its "hexpired".
TEST_P(PersistenceEngineStoreTest, DiskPurgeRemovesFieldsThatExpiredBeforeTheHashWasLoaded) {
  struct Events : testing::CommandTest {
    using CommandTest::KeyspaceEvents;
  };
  const std::pair<const char*, std::function<void()>> drops[] = {
      {"restarted", [&] { Restart(); }},
      {"evicted", [&] { engine->Lifecycle().EvictAll(); }},
  };
  for (const auto& [how, drop] : drops) {
    SCOPED_TRACE(how);
    NewDir();
    OpenOnDisk();
    ASSERT_EQ(Do({"HSET", "h", "a", "1", "b", "2"}), testing::Int(2));
    ASSERT_EQ(Do({"HPEXPIRE", "h", "50", "FIELDS", "1", "a"}), "*1\r\n:1\r\n");
    EXPECT_TRUE(engine->SyncPersistence().ok());
    std::this_thread::sleep_for(60ms);
    drop();
    ASSERT_EQ(Do({"HGETALL", "h"}), "*2\r\n" + Bulk("b") + Bulk("2"));  // loads it
    ASSERT_TRUE(engine->Notifier()
                    .Update(util::notify::kKeyspace | util::notify::kKeyevent | util::notify::kAll)
                    .first);
    auto sub = std::make_unique<clients::ByteBufferClient>();
    DoOn(*sub, {"AUTH", testing::kPassword});
    DoOn(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
    Events::KeyspaceEvents(*sub);
    engine->Persistence().UpdateDataStatsNow(true);  // a purge skips a disk it counts empty

    EXPECT_EQ(engine->Disk().PurgeExpired(), 1);
    EXPECT_TRUE(engine->SyncPersistence().ok());
    auto fields = engine->Persistence().View()->LoadFields("h", {});
    ASSERT_TRUE(fields.ok()) << fields.error();
    ASSERT_EQ(fields->fields.size(), 1u);
    EXPECT_EQ(fields->fields[0].k, "b");
    ASSERT_EQ(Do({"SET", "after", "1"}), kOK);  // delivers the purge's notices
    EXPECT_EQ(Events::KeyspaceEvents(*sub), "h:hexpired after:set ");
    EXPECT_EQ(engine->Disk().PurgeExpired(), 0) << "the hash has no field with expiry left";
    EXPECT_EQ(Do({"HGETALL", "h"}), "*2\r\n" + Bulk("b") + Bulk("2"));
    engine->Stop();
    engine.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PersistenceEngineStoreTest,
                         ::testing::Values(kDBTypeLSM, kDBTypeBTree), [](const auto& info) {
                           return std::string(info.param == std::string(kDBTypeLSM) ? "Lsm"
                                                                                    : "BTree");
                         });

// Records every update the engine queues, in queue order.
class UpdateLog final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const shared::record::Field& u) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(u);
  }
  // The updates queued since the last call, as the steps of the queue they form.
  std::vector<std::vector<shared::record::Field>> Steps() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::vector<shared::record::Field>> out(1);
    for (size_t i = taken; i < seen.size(); ++i) {
      out.back().push_back(seen[i]);
      if (!seen[i].grouped_with_next && i + 1 < seen.size()) out.emplace_back();
    }
    taken = seen.size();
    return out;
  }
  std::mutex mu;
  std::vector<shared::record::Field> seen;
  size_t taken = 0;
};

// A write command's updates form one step of the queue, which the loop never splits between
// batches: a HSET on an indexed key keeps its records and the index's queue item together, a
// script is one command. (The index's own background writes may form steps of their own.)
TEST_F(PersistenceEngineTest, AWriteCommandIsOneStepOfTheQueue) {
  auto log = std::make_shared<UpdateLog>();
  Open([&](EngineOptions& o) { o.UpdateHandler = log; });
  // The step of every update `match` picks, and how many updates it picked.
  auto stepsOf = [&](const std::function<bool(const shared::record::Field&)>& match) {
    std::set<size_t> at;
    size_t n = 0;
    auto steps = log->Steps();
    for (size_t i = 0; i < steps.size(); ++i) {
      for (const auto& u : steps[i]) {
        if (match(u)) at.insert(i), ++n;
      }
    }
    return std::make_pair(at.size(), n);
  };
  ASSERT_EQ(
      Do({"SEARCH.CREATE", "docs", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name", "TEXT"}),
      ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  log->Steps();
  ASSERT_EQ(Do({"HSET", "doc:1", "name", "ada", "extra", "x"}), ":2\r\n");
  bool queue_item = false;
  auto [steps, n] = stepsOf([&](const shared::record::Field& u) {
    const bool item = u.field && !u.field->empty() && (*u.field)[0] == 'C';
    queue_item = queue_item || item;
    return u.key == "doc:1" || item;
  });
  EXPECT_EQ(steps, 1u) << "the key's records and the index's queue item share one step";
  EXPECT_TRUE(queue_item);
  EXPECT_GE(n, 4u);
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"name":"ada"})"}), ":1\r\n");

  ASSERT_EQ(Do({"EVAL", "redis.call('SET', 'a', '1') redis.call('SET', 'b', '2') return 1", "0"}),
            ":1\r\n");
  auto script =
      stepsOf([](const shared::record::Field& u) { return u.key == "a" || u.key == "b"; });
  EXPECT_EQ(script, std::make_pair(size_t{1}, size_t{2})) << "a script is one command";

  // A transaction too; the sequence its reply waits for (and hands out as a sync token) is
  // its step's last, not the one before the step.
  ASSERT_EQ(Do({"MULTI"}), kOK);
  ASSERT_EQ(Do({"SET", "t1", "1"}), "+QUEUED\r\n");
  ASSERT_EQ(Do({"INCR", "t2"}), "+QUEUED\r\n");
  ASSERT_EQ(Do({"EXEC"}), "*2\r\n+OK\r\n:1\r\n");
  uint64_t txn_last = 0;
  auto txn = stepsOf([&](const shared::record::Field& u) {
    const bool mine = u.key == "t1" || u.key == "t2";
    if (mine) txn_last = std::max(txn_last, u.seq);
    return mine;
  });
  EXPECT_EQ(txn, std::make_pair(size_t{1}, size_t{2})) << "a transaction is one step";
  EXPECT_GT(txn_last, 0u);
  EXPECT_GE(clients::GetContext(*client).Exec.Sequence, txn_last);

  // A flush inside the script drops what the script staged before it: it never joins the queue
  // (where it would take a sequence the reset then hands out again).
  ASSERT_EQ(Do({"EVAL", "redis.call('SET', 'gone', '1') redis.call('FLUSHALL') return 1", "0"}),
            ":1\r\n");
  EXPECT_EQ(stepsOf([](const shared::record::Field& u) { return u.key == "gone"; }).second, 0u);
  engine->Persistence().DrainPendingWrites(false);
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(Do({"GET", "gone"}), kNull);
  EXPECT_EQ(*engine->Keys().Count(), 0);
}

// MEMORY USAGE of a search index is the size of its index files (its pages are charged to the
// shared page cache, not to the key).
TEST_F(PersistenceEngineTest, MemoryUsageOfASearchIndexIsThatOfItsFiles) {
  Open();
  ASSERT_EQ(
      Do({"SEARCH.CREATE", "docs", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name", "TEXT"}),
      ":1\r\n");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Do({"HSET", "doc:" + std::to_string(i), "name", "ada" + std::to_string(i)}),
              ":1\r\n");
  }
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  store::EntryPtr entry = engine->Store().GetEntry("docs").first;
  ASSERT_NE(entry, nullptr);
  const search::Context* index = static_cast<const store::SearchEntry&>(*entry).Value();
  ASSERT_NE(index, nullptr);
  uint64_t files = 0;
  index->ForEachFile([&](const std::string&, uint64_t n) { files += n; });
  EXPECT_GT(files, 0u);
  EXPECT_EQ(Do({"MEMORY", "USAGE", "docs"}), testing::Int(static_cast<int64_t>(files)));
}

// The scans of an index's fill and of its rebuild read the disk store, so they wait for every
// write made before them to get there, however long the store takes. (They went on after a
// second without the writes still queued, and the index missed them for good: a fill has no
// queued change for them, and a rebuild drops those it covers.)
TEST_F(PersistenceEngineTest, IndexScansWaitForTheWritesBeforeThemToReachTheDisk) {
  Open();
  const std::vector<std::string> schema = {"ON",   "HASH",   "PREFIX", "1",
                                           "doc:", "SCHEMA", "name",   "TEXT"};
  auto create = [&](const std::string& index) {
    std::vector<std::string> argv = {"SEARCH.CREATE", index};
    argv.insert(argv.end(), schema.begin(), schema.end());
    return argv;
  };
  ASSERT_EQ(Do(create("docs")), ":1\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> scan;  // the command whose scan must see the write
    std::string index;
  };
  const Case cases[] = {{"a fill", create("filled"), "filled"},
                        {"a rebuild", {"SEARCH.REINDEX", "docs"}, "docs"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "doc:" + std::to_string(++n);
    // The persistence loop is held in a task: the write waits in the queue, off the disk.
    auto inside = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine->Persistence().RunTask([inside, released] {
      inside->set_value();
      released.wait();
    });
    inside->get_future().wait();
    ASSERT_EQ(Do({"HSET", key, "name", "ada"}), ":1\r\n");
    std::string reply;
    std::thread scanner([&] { reply = DoElsewhere(c.scan); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    release.set_value();
    scanner.join();
    EXPECT_EQ(reply, ":1\r\n");
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", c.index}), ":1\r\n");
    EXPECT_EQ(Do({"SEARCH.COUNT", c.index, R"({"name":"ada"})"}), ":" + std::to_string(n) + "\r\n");
  }
}

// A fill or a rebuild inside a transaction or a script reads the disk store, which gets the
// command's own earlier writes only once the command has ended: the scan takes those keys from
// the keyspace (a stream index, the staged entries) instead of missing them for good.
TEST_F(PersistenceEngineTest, IndexScansSeeTheirOwnCommandsWrites) {
  Open();
  ASSERT_EQ(Do({"HSET", "doc:0", "name", "zed"}), ":1\r\n");
  ASSERT_EQ(Do({"HSET", "doc:9", "name", "ivy"}), ":1\r\n");
  ASSERT_EQ(Do({"XADD", "st", "1-1", "msg", "old"}), "$3\r\n1-1\r\n");
  using Argv = std::vector<std::string>;
  const Argv hash_schema = {"ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name", "TEXT"};
  auto create = [&](const std::string& index) {
    Argv argv = {"SEARCH.CREATE", index};
    argv.insert(argv.end(), hash_schema.begin(), hash_schema.end());
    return argv;
  };
  struct Case {
    const char* name;
    std::vector<Argv> commands;
    std::string index;
    std::vector<std::pair<std::string, int>> counts;  // query, documents it finds
  };
  const std::string name = R"({"name":")";
  const std::string msg = R"({"msg":")";
  std::vector<Case> cases = {
      {"a fill in a transaction",
       {{"MULTI"}, {"HSET", "doc:1", "name", "ada"}, create("docs"), {"EXEC"}},
       "docs",
       {{name + "ada\"}", 1}, {name + "zed\"}", 1}, {name + "ivy\"}", 1}}},
      {"a rebuild in a transaction that changes one document and deletes another",
       {{"MULTI"},
        {"HSET", "doc:0", "name", "yan"},
        {"DEL", "doc:9"},
        {"SEARCH.REINDEX", "docs"},
        {"EXEC"}},
       "docs",
       {{name + "yan\"}", 1}, {name + "zed\"}", 0}, {name + "ivy\"}", 0}, {name + "ada\"}", 1}}},
      {"a fill in a script",
       {{"EVAL",
         "redis.call('HSET', 'doc:2', 'name', 'eve') "
         "return redis.call('SEARCH.CREATE', 'scripted', 'ON', 'HASH', 'PREFIX', '1', 'doc:', "
         "'SCHEMA', 'name', 'TEXT')",
         "0"}},
       "scripted",
       {{name + "eve\"}", 1}, {name + "yan\"}", 1}}},
      {"a stream's fill in a transaction that adds one entry and deletes another",
       {{"MULTI"},
        {"XADD", "st", "1-2", "msg", "hi"},
        {"XDEL", "st", "1-1"},
        {"SEARCH.CREATE", "msgs", "ON", "STREAM", "st", "SCHEMA", "msg", "TEXT"},
        {"EXEC"}},
       "msgs",
       {{msg + "hi\"}", 1}, {msg + "old\"}", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Argv& argv : c.commands) {
      const std::string reply = Do(argv);
      // No error, nor one inside a transaction's replies.
      ASSERT_TRUE(reply[0] != '-' && reply.find("\r\n-") == std::string::npos)
          << argv[0] << ": " << reply;
    }
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", c.index}), ":1\r\n");
    for (const auto& [query, n] : c.counts) {
      EXPECT_EQ(Do({"SEARCH.COUNT", c.index, query}), ":" + std::to_string(n) + "\r\n") << query;
    }
  }
}

// A writer of a covered key that looked at the catalogue before a new index joined it queues
// no change on the index: the fill waits until every command that held a key's lock at the join
// has let go of it, and so finds that write on the disk. (It read the queue's sequence at once,
// and missed for good a write numbered after it: here a script's, numbered as it ends.)
TEST_F(PersistenceEngineTest, AFillWaitsForTheWritersInFlightWhenItsIndexJoins) {
  Open([](EngineOptions& o) { o.Config.LuaConfig.Timeout = std::chrono::seconds(10); });
  const std::string script =
      "#!lua flags=allow-key-locking\n"
      "redis.call('HSET', KEYS[1], 'name', 'ada')\n"
      "local t0 = redis.call('TIME')\n"
      "while true do\n"
      "  local t = redis.call('TIME')\n"
      "  if (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > 600000 then break end\n"
      "end\n"
      "return 1";
  // On its own, and inside a transaction, which keeps its locks through the fill (there the
  // fill read the queue's sequence without waiting, and missed the script's write).
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "on its own");
    const std::string n = in_transaction ? "1" : "0";
    std::string reply;
    std::thread writer([&] { reply = DoElsewhere({"EVAL", script, "1", "doc" + n + ":1"}); });
    // The script has written its key and holds its lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> create = {
        "SEARCH.CREATE", "docs" + n, "ON",   "HASH", "PREFIX", "1",
        "doc" + n + ":", "SCHEMA",   "name", "TEXT"};
    if (in_transaction) {
      ASSERT_EQ(Do({"MULTI"}), kOK);
      ASSERT_EQ(Do(create), "+QUEUED\r\n");
      EXPECT_EQ(Do({"EXEC"}), "*1\r\n:1\r\n");
    } else {
      EXPECT_EQ(Do(create), ":1\r\n");
    }
    writer.join();
    EXPECT_EQ(reply, ":1\r\n");
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs" + n}), ":1\r\n");
    EXPECT_EQ(Do({"SEARCH.COUNT", "docs" + n, R"({"name":"ada"})"}), ":1\r\n");
  }
}

// A script that holds only its keys' locks cannot wait for the writers in flight: it may create
// an index without a fill, and one with a fill only under the global lock.
TEST_F(PersistenceEngineTest, AScriptCreatesAnIndexWithAFillOnlyUnderTheGlobalLock) {
  Open();
  ASSERT_EQ(Do({"HSET", "doc:1", "name", "ada"}), ":1\r\n");
  auto create = [](std::string_view flags, std::string_view options) {
    return std::string(flags) +
           "return redis.pcall('SEARCH.CREATE', KEYS[1], 'ON', 'HASH', 'PREFIX', '1', 'doc:', " +
           std::string(options) + "'SCHEMA', 'name', 'TEXT')";
  };
  const std::string flagged = "#!lua flags=allow-key-locking\n";
  EXPECT_EQ(Do({"EVAL", create(flagged, ""), "1", "a"}),
            "-ERR SEARCH.CREATE cannot be called from a script with 'allow-key-locking' flag\r\n");
  EXPECT_EQ(Do({"EXISTS", "a"}), ":0\r\n") << "refused, nothing created";
  EXPECT_EQ(Do({"EVAL", create(flagged, "'SKIPINITIALSCAN', "), "1", "b"}), ":1\r\n");
  EXPECT_EQ(Do({"EVAL", create("", ""), "1", "c"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "c"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "c", R"({"name":"ada"})"}), ":1\r\n");
}

TEST_F(PersistenceEngineTest, ConcurrentLoadsOfOneKeyReadTheDiskOnce) {
  Open();
  ASSERT_EQ(Do({"SET", "hot", "v"}), kOK);
  EXPECT_TRUE(engine->SyncPersistence().ok());
  engine->Lifecycle().EvictAll();
  uint64_t loads = engine->Persistence().Metrics().loadedEntryCount.load();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      clients::ByteBufferClient c;
      std::vector<std::string> a{testing::kPassword};
      engine->LocalDispatch(c, "AUTH", clients::Args(a.data(), a.size()));
      c.Response();
      std::vector<std::string> g{"hot"};
      engine->LocalDispatch(c, "GET", clients::Args(g.data(), g.size()));
      if (c.Response() == Bulk("v")) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(engine->Persistence().Metrics().loadedEntryCount.load(), loads + 1);
}

// Writers of one key queue their updates after letting go of its lock. A command that comes
// next to the key while the key is dropped from memory over and over must still read it back
// as the last writer left it: no increment is lost, and a reader never sees the count go back.
TEST_F(PersistenceEngineTest, WritersOfOneKeyAndLoadsOfItFromDiskAgree) {
  Open();
  constexpr int kWriters = 6, kEach = 1500;
  std::atomic<bool> done{false};
  auto connect = [this](clients::ByteBufferClient& c) {
    std::vector<std::string> a{testing::kPassword};
    engine->LocalDispatch(c, "AUTH", clients::Args(a.data(), a.size()));
    c.Response();
  };
  std::thread evictor([&] {
    while (!done) {
      engine->Lifecycle().EvictAll();
      std::this_thread::yield();
    }
  });
  std::atomic<int> backwards{0};
  std::thread reader([&] {
    clients::ByteBufferClient c;
    connect(c);
    int64_t last = 0;
    while (!done) {
      // Dispatch may take the arguments over.
      std::vector<std::string> g{"hot"};
      engine->LocalDispatch(c, "GET", clients::Args(g.data(), g.size()));
      const std::string r = c.Response();
      if (r == kNull) continue;
      const size_t body = r.find("\r\n") + 2;
      const int64_t v = std::stoll(r.substr(body, r.size() - body - 2));
      if (v < last) backwards++;
      last = v;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      clients::ByteBufferClient c;
      connect(c);
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::string> k{"hot"};
        engine->LocalDispatch(c, "INCR", clients::Args(k.data(), k.size()));
        c.Response();
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  evictor.join();
  EXPECT_EQ(backwards.load(), 0);
  const std::string want = Bulk(std::to_string(kWriters * kEach));
  EXPECT_EQ(Do({"GET", "hot"}), want);
  EXPECT_TRUE(engine->SyncPersistence().ok());
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(Do({"GET", "hot"}), want) << "read back from disk";
}

// A hash made in memory keeps its fields behind and writes them all as it leaves memory: a field
// whose name reads as the stored form of an expiring one comes back as itself.
TEST_F(PersistenceEngineTest, HashFieldNamedLikeAnExpiringRecordLeavesMemoryAsItself) {
  Open();
  const std::string marked(
      "\x80"
      "EXP\xff\0\0\0\x02"
      "ab",
      11);
  ASSERT_EQ(Do({"HSET", "h", marked, "12345678value", "plain", "p"}), ":2\r\n");
  EXPECT_TRUE(engine->SyncPersistence().ok());
  ASSERT_TRUE(engine->Store().DropFromMemory("h"));
  EXPECT_EQ(Do({"HGET", "h", marked}), Bulk("12345678value"));
  EXPECT_EQ(Do({"HLEN", "h"}), ":2\r\n");
  EXPECT_EQ(Do({"HTTL", "h", "FIELDS", "1", marked}), "*1\r\n:-1\r\n");
}

TEST_F(PersistenceEngineTest, MemoryEvictionKeepsTheThresholdAndEveryKey) {
  const uint64_t threshold = 256 * 1024;
  Open([&](EngineOptions& o) {
    o.Config.StoreCfg.MemoryThreshold = threshold;
    o.Config.PersistenceCfg.ResourceSize = "XL";  // W-TinyLFU
  });
  ASSERT_NE(engine->Store().eviction(), nullptr);
  const std::string value(1024, 'x');
  const int n = 2560;  // ten times the threshold
  for (int i = 0; i < n; ++i) ASSERT_EQ(Do({"SET", "k" + std::to_string(i), value}), kOK);
  engine->Lifecycle().RunMemoryMaintenance();
  EXPECT_LE(engine->Store().MemoryUsage(), threshold);
  int good = 0;
  for (int i = 0; i < n; ++i) good += Do({"GET", "k" + std::to_string(i)}) == Bulk(value);
  EXPECT_EQ(good, n);
  // The reads loaded the keys back: memory comes back under the threshold at once, not at the
  // next periodic pass (10 s away).
  EXPECT_TRUE(
      base::testing::Eventually([&] { return engine->Store().MemoryUsage() <= threshold; }, 5s))
      << engine->Store().MemoryUsage();
  engine->Lifecycle().RunMemoryMaintenance();
  EXPECT_LE(engine->Store().MemoryUsage(), threshold);
}

// Writers of new keys, faster together than the one eviction thread, share its work once the
// keyspace is at twice its threshold: memory stays near the threshold however long they write.
// (It grew for as long as the load lasted: 200 times the threshold over a few seconds.)
TEST_F(PersistenceEngineTest, WritersOfNewKeysKeepMemoryNearTheThreshold) {
  const uint64_t threshold = 256 * 1024;
  Open([&](EngineOptions& o) {
    o.Config.StoreCfg.MemoryThreshold = threshold;
    o.Config.PersistenceCfg.ResourceSize = "XL";  // W-TinyLFU
  });
  constexpr int kWriters = 4, kEach = 4000;
  std::atomic<uint64_t> peak{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      clients::ByteBufferClient c;
      DoOn(c, {"AUTH", testing::kPassword});
      for (int i = 0; i < kEach; ++i) {
        DoOn(c, {"SET", "k" + std::to_string(t) + ":" + std::to_string(i), BigValue(i)});
        const uint64_t used = engine->Store().MemoryUsage();
        uint64_t seen = peak.load();
        while (used > seen && !peak.compare_exchange_weak(seen, used)) {
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Twice the threshold, and at most a write of each writer's past it.
  EXPECT_LE(peak.load(), 2 * threshold + kWriters * 4096);
  int good = 0;
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kEach; i += 97) {
      good += Do({"GET", "k" + std::to_string(t) + ":" + std::to_string(i)}) == Bulk(BigValue(i));
    }
  }
  EXPECT_EQ(good, kWriters * ((kEach + 96) / 97)) << "every key reads back";
}

// A search index stays in memory (RedisDB::keptResident), and so must not stop the eviction: the
// policy, which names it first here, must go on to other victims. (It named the index for ever:
// the maintenance never returned, and writes went on far past the threshold.)
TEST_F(PersistenceEngineTest, MemoryEvictionPassesOverWhatStaysInMemory) {
  const uint64_t threshold = 256 * 1024;
  Open([&](EngineOptions& o) {
    o.Config.StoreCfg.MemoryThreshold = threshold;
    o.Config.PersistenceCfg.ResourceSize = "XL";  // W-TinyLFU
  });
  ASSERT_EQ(
      Do({"SEARCH.CREATE", "docs", "ON", "STRING", "PREFIX", "1", "doc:", "SCHEMA", "gen", "TEXT"}),
      ":1\r\n");
  const std::string value(1024, 'x');
  for (int i = 0; i < 2560; ++i) ASSERT_EQ(Do({"SET", "k" + std::to_string(i), value}), kOK);
  auto maintenance =
      std::async(std::launch::async, [&] { engine->Lifecycle().RunMemoryMaintenance(); });
  if (maintenance.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the memory maintenance did not return";
    std::abort();  // its thread would hold the test up for good
  }
  EXPECT_LE(engine->Store().MemoryUsage(), threshold);
  EXPECT_NE(engine->Store().GetEntry("docs").first, nullptr);
  EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"gen":"x"})"}), ":0\r\n");
}

// The expiry purge of hash fields tells the covering index: a search stops matching the value
// of a field that every read treats as gone (it matched it until the hash was next written).
TEST_F(PersistenceEngineTest, ExpiredHashFieldsLeaveTheirIndexDocuments) {
  Open();
  ASSERT_EQ(Do({"SEARCH.CREATE", "docs", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name",
                "TEXT", "tag", "TEXT"}),
            ":1\r\n");
  ASSERT_EQ(Do({"HSET", "doc:1", "name", "ada", "tag", "blue"}), ":2\r\n");
  ASSERT_EQ(Do({"HSET", "doc:2", "name", "ada", "tag", "red"}), ":2\r\n");
  ASSERT_EQ(Do({"HPEXPIRE", "doc:1", "1", "FIELDS", "1", "name"}), "*1\r\n:1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.COUNT", "docs", R"({"name":"ada"})"}), ":2\r\n");
  std::this_thread::sleep_for(5ms);
  engine->Lifecycle().RunMemoryMaintenance();
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"name":"ada"})"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"tag":"blue"})"}), ":1\r\n") << "the hash stays";
}

// Strings written again and again while memory maintenance drops and reloads them: each write
// of a resident one leaves its stored value behind, each drop queues it whole, and every key
// reads back its last value.
TEST_F(PersistenceEngineTest, StringsWrittenAgainWhileEvictedKeepTheirLastValue) {
  const uint64_t threshold = 256 * 1024;
  Open([&](EngineOptions& o) {
    o.Config.StoreCfg.MemoryThreshold = threshold;
    o.Config.PersistenceCfg.ResourceSize = "XL";  // W-TinyLFU
  });
  const int n = 1280;  // five times the threshold
  auto value = [](int round, int i) {
    return std::to_string(round) + "-" + std::to_string(i) + std::string(1000, 'x');
  };
  for (int i = 0; i < n; ++i) ASSERT_EQ(Do({"SET", "k" + std::to_string(i), value(0, i)}), kOK);
  {
    Evictor evictor(*engine);
    for (int round = 1; round <= 3; ++round) {
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(Do({"SET", "k" + std::to_string(i), value(round, i)}), kOK);
      }
    }
  }
  engine->Lifecycle().RunMemoryMaintenance();
  EXPECT_LE(engine->Store().MemoryUsage(), threshold);
  int good = 0;
  for (int i = 0; i < n; ++i) good += Do({"GET", "k" + std::to_string(i)}) == Bulk(value(3, i));
  EXPECT_EQ(good, n);
}

// A resident key's updates leave no mark of the key once its entry holds a queued sequence:
// an entry dropped from memory with such an update unwritten (one by one, as eviction and the
// idle purge drop them, or all at once) hands it over, and the key read back waits for it
// instead of reading the older value still on disk.
TEST_F(PersistenceEngineTest, KeysDroppedWithTheirLastWriteQueuedWaitForIt) {
  Open();
  // Strings replaced whole, a counter changed in place, a hash's field.
  ASSERT_EQ(Do({"SET", "n", "0"}), kOK);
  ASSERT_EQ(Do({"HSET", "h", "f", "0"}), testing::Int(1));
  const std::vector<std::string> keys{"s", "n", "h"};
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all at once" : "one by one");
    // A write of each key (resident, or read back from disk by it) whose entry then holds its
    // sequence: the next one leaves no mark.
    ASSERT_EQ(Do({"SET", "s", BigValue(1)}), kOK);
    ASSERT_EQ(Do({"INCR", "n"}), testing::Int(all ? 3 : 1));
    ASSERT_EQ(Do({"HSET", "h", "f", "1"}), testing::Int(0));
    EXPECT_TRUE(engine->SyncPersistence().ok());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> inside;
    engine->Persistence().RunTask([&inside, released] {
      inside.set_value();
      released.wait();
    });
    inside.get_future().wait();
    const std::string tag = all ? "b" : "a";
    ASSERT_EQ(Do({"SET", "s", BigValue(2) + tag}), kOK);
    ASSERT_EQ(Do({"INCR", "n"}), testing::Int(all ? 4 : 2));
    ASSERT_EQ(Do({"HSET", "h", "f", tag}), testing::Int(0));
    if (all) {
      engine->Lifecycle().EvictAll();
    } else {
      for (const std::string& key : keys) ASSERT_TRUE(engine->Store().DropFromMemory(key));
    }
    for (const std::string& key : keys) {
      ASSERT_EQ(engine->Store().GetEntry(key).first, nullptr) << key << " is still resident";
    }
    auto reads = std::async(std::launch::async, [&] {
      clients::ByteBufferClient c;
      auto run = [&](std::vector<std::string> argv) {
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        engine->LocalDispatch(c, argv[0], clients::Args(args.data(), args.size()));
        return c.Response();
      };
      run({"AUTH", testing::kPassword});
      return run({"GET", "s"}) + run({"GET", "n"}) + run({"HGET", "h", "f"});
    });
    EXPECT_EQ(reads.wait_for(200ms), std::future_status::timeout)
        << "a key read back did not wait for its queued update";
    release.set_value();
    EXPECT_EQ(reads.get(), Bulk(BigValue(2) + tag) + Bulk(all ? "4" : "2") + Bulk(tag));
  }
}

// Over the store kept in memory, a resident string written again without an expiry leaves its
// stored value behind: nothing is queued for it until its entry leaves memory, where its main
// value is queued whole, and the key read back is what it was. A string with an expiry, or one
// stored with one, is queued on every write (the disk's scan and expiry purge read the stored
// expiry); so is every write while the updates are read one by one, and every write over a
// store on disk. A string index filled meanwhile indexes the value in memory.
TEST_F(PersistenceEngineTest, StringsWrittenAgainStayBehindInMemoryUntilDropped) {
  Open();
  PersistenceService& p = engine->Persistence();
  EXPECT_GE(Numbered({"SET", "s", "a"}), 1u) << "a new key is queued";
  EXPECT_EQ(Numbered({"SET", "s", "b"}), 0u);
  EXPECT_EQ(Numbered({"APPEND", "s", "c"}), 0u);
  EXPECT_GE(Numbered({"SET", "n", "1"}), 1u);
  EXPECT_EQ(Numbered({"INCRBY", "n", "41"}), 0u);
  EXPECT_EQ(Numbered({"MSET", "s", "bc", "n", "42"}), 0u);
  EXPECT_EQ(Do({"MGET", "s", "n"}), testing::Bulks({"bc", "42"}));
  // An expiry is queued, and so is the write that drops it; then the key stays behind again.
  EXPECT_GE(Numbered({"SET", "t", "1", "EX", "1000"}), 1u);
  EXPECT_EQ(Numbered({"INCR", "t"}), 1u);
  EXPECT_EQ(Numbered({"PERSIST", "t"}), 1u);
  EXPECT_EQ(Numbered({"SET", "t", "x"}), 0u);
  // The disk's scan goes by the stored kind and expiry.
  EXPECT_TRUE(engine->SyncPersistence().ok());
  auto typed = engine->Keys().ScanKeys("", "*", "string", 10, false);
  EXPECT_EQ(typed.keys.size(), 3u);
  // Dropped from memory one by one, and all at once: the keys come back as they were.
  ASSERT_TRUE(engine->Store().DropFromMemory("s"));
  EXPECT_EQ(Do({"GET", "s"}), testing::Bulk("bc"));
  EXPECT_EQ(Numbered({"SET", "s", "d"}), 0u);
  engine->Lifecycle().EvictAll();
  for (const char* key : {"s", "n", "t"}) {
    ASSERT_EQ(engine->Store().GetEntry(key).first, nullptr) << key << " is still resident";
  }
  EXPECT_EQ(Do({"MGET", "s", "n", "t"}), testing::Bulks({"d", "42", "x"}));
  EXPECT_EQ(Do({"TTL", "t"}), testing::Int(-1));
  // While a reader takes the updates one by one, each write is queued.
  {
    auto reader = p.RegisterQueueReader(p.EnqueueSequence() + 1);
    EXPECT_EQ(Numbered({"SET", "s", "e"}), 1u);
    EXPECT_EQ(Numbered({"INCR", "n"}), 1u);
    p.UnregisterQueueReader(reader);
  }
  EXPECT_EQ(Numbered({"INCR", "n"}), 0u);
  // A string index's fill reads the value in memory, not the older one stored.
  ASSERT_GE(Numbered({"SET", "doc:1", R"({"name":"ada"})"}), 1u);
  ASSERT_EQ(Numbered({"SET", "doc:1", R"({"name":"grace"})"}), 0u);
  ASSERT_EQ(Do({"SEARCH.CREATE", "strs", "ON", "STRING", "PREFIX", "1", "doc:", "SCHEMA", "name",
                "TEXT"}),
            ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "strs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", R"({"name":"grace"})"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", R"({"name":"ada"})"}), ":0\r\n");
  // And so does its rebuild, which a script holding only its own keys' locks may not make.
  ASSERT_EQ(Do({"SET", "doc:1", R"({"name":"alan"})"}), kOK);
  EXPECT_EQ(
      Do({"EVAL", "#!lua flags=allow-key-locking\nreturn redis.pcall('SEARCH.REINDEX', KEYS[1])",
          "1", "strs"}),
      "-ERR SEARCH.REINDEX cannot be called from a script with 'allow-key-locking' flag\r\n");
  ASSERT_EQ(Do({"SEARCH.REINDEX", "strs"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "strs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", R"({"name":"alan"})"}), ":1\r\n");
  // So does a rebuild in a transaction, which takes the global lock for it.
  ASSERT_EQ(Do({"SET", "doc:1", R"({"name":"turing"})"}), kOK);
  ASSERT_EQ(Do({"MULTI"}), kOK);
  ASSERT_EQ(Do({"SEARCH.REINDEX", "strs"}), "+QUEUED\r\n");
  ASSERT_EQ(Do({"EXEC"}), "*1\r\n:1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "strs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", R"({"name":"turing"})"}), ":1\r\n");
}

// Over the store kept in memory, a stream made while nothing reads the updates one by one keeps
// its entries in memory: an add queues nothing (not the entry, nor the stream's meta head and
// entries added) until the stream leaves memory, where all of it is queued; the stream read
// back is what it was, with its groups and pending entries. While a reader takes the updates one
// by one, each entry is queued too. A stream index's fill and rebuild read the entries in
// memory, and a script holding only its own keys' locks may not rebuild it.
TEST_F(PersistenceEngineTest, StreamsKeepTheirEntriesInMemoryUntilDropped) {
  Open();
  PersistenceService& p = engine->Persistence();
  auto id = [](int i) { return std::to_string(i) + "-0"; };
  const uint64_t n = 1500;  // past the cache of recent entries a stream on the disk keeps
  uint64_t queued = 0;
  for (uint64_t i = 1; i <= n; ++i) {
    queued += Numbered({"XADD", "s", id(static_cast<int>(i)), "f", "v" + std::to_string(i)});
  }
  EXPECT_LE(queued, 2u) << "the entries were queued";
  ASSERT_EQ(Do({"XGROUP", "CREATE", "s", "g", "0"}), kOK);
  ASSERT_EQ(Do({"XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"}).substr(0, 4),
            "*1\r\n");
  ASSERT_EQ(Do({"XDEL", "s", "5-0"}), testing::Int(1));
  ASSERT_EQ(Do({"XTRIM", "s", "MINID", "3"}), testing::Int(2));
  // While a reader takes the updates one by one, the entry is queued as well (the first one
  // with the entries key's main value).
  {
    auto reader = p.RegisterQueueReader(p.EnqueueSequence() + 1);
    EXPECT_EQ(Numbered({"XADD", "s", id(2000), "f", "read"}), 4u);
    p.UnregisterQueueReader(reader);
  }
  EXPECT_EQ(Numbered({"XADD", "s", id(2001), "f", "last"}), 0u);
  const std::vector<std::vector<std::string>> reads = {
      {"XRANGE", "s", "-", "+"},
      {"XREVRANGE", "s", "+", "-", "COUNT", "3"},
      {"XLEN", "s"},
      {"XRANGE", "s", "700", "702"},
      {"XPENDING", "s", "g"},
      {"XINFO", "STREAM", "s"},
      {"XINFO", "GROUPS", "s"},
      {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"}};
  auto read_all = [&] {
    std::string out;
    for (const auto& argv : reads) out += Do(argv);
    return out;
  };
  const std::string before = read_all();
  ASSERT_EQ(Do({"XLEN", "s"}), testing::Int(static_cast<int64_t>(n) - 3 + 2));
  ASSERT_TRUE(engine->Store().DropFromMemory("s"));
  ASSERT_EQ(engine->Store().GetEntry("s").first, nullptr);
  EXPECT_EQ(read_all(), before) << "the stream read back differs";
  // Read back from the disk, the stream's entries are queued as they are added.
  EXPECT_EQ(Numbered({"XADD", "s", id(2002), "f", "v"}), 4u);
  EXPECT_EQ(Numbered({"XADD", "s", id(2003), "f", "v"}), 3u);
  // Dropped with every other key at once.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Do({"XADD", "t", id(i), "f", id(i)}), Bulk(id(i)));
  const std::string t = Do({"XRANGE", "t", "-", "+"});
  engine->Lifecycle().EvictAll();
  ASSERT_EQ(engine->Store().GetEntry("t").first, nullptr);
  EXPECT_EQ(Do({"XRANGE", "t", "-", "+"}), t);
  // A stream index fills from the entries in memory, and rebuilds from them.
  const std::string msg = R"({"msg":")";
  ASSERT_EQ(Do({"XADD", "m", "1-1", "msg", "hi"}), Bulk("1-1"));
  ASSERT_EQ(Do({"XADD", "m", "1-2", "msg", "old"}), Bulk("1-2"));
  ASSERT_EQ(Do({"SEARCH.CREATE", "msgs", "ON", "STREAM", "m", "SCHEMA", "msg", "TEXT"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "msgs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", msg + "hi\"}"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", msg + "old\"}"}), ":1\r\n");
  EXPECT_EQ(
      Do({"EVAL", "#!lua flags=allow-key-locking\nreturn redis.pcall('SEARCH.REINDEX', KEYS[1])",
          "1", "msgs"}),
      "-ERR SEARCH.REINDEX cannot be called from a script with 'allow-key-locking' flag\r\n");
  ASSERT_EQ(Do({"XDEL", "m", "1-2"}), testing::Int(1));
  ASSERT_EQ(Do({"SEARCH.REINDEX", "msgs"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "msgs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", msg + "hi\"}"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", msg + "old\"}"}), ":0\r\n");
}

// A key that leaves memory while an index is rebuilt takes what it kept behind to the disk, where
// the store's view the scan took before does not have it: the scan reads such a key again. The
// keys are dropped at the two points where the scan could miss it: after the view is taken, and
// between the scan's first look at the key and its look under the key's lock.
// A key created while an index fills, after the index joined the catalogue: the fill's scan may
// read it, and its queued change reaches the index after the fill as well. It makes one
// document, not two.
TEST_F(PersistenceEngineTest, AKeyWrittenAsAnIndexFillsMakesOneDocument) {
  Open();
  store::RedisDB& db = engine->Store();
  ASSERT_EQ(Do({"HSET", "doc:1", "name", "alice"}), testing::Int(1));
  store::SearchIndexDefinition def;
  def.Type = store::IndexType::kHash;
  def.Prefixes = {"doc:"};
  def.Fields["name"] = search::FieldOptions{};
  auto made = store::CreateSearchIndex(db, "docs", def);
  ASSERT_TRUE(made.ok() && *made) << (made.ok() ? "" : made.error().ToString());
  store::SearchScanEnv env;
  env.keyspace_held = true;  // this thread alone runs commands
  // Before the fill reads the sequence it waits for: the scan reads the new key.
  env.settle_writers = [&] { ASSERT_EQ(Do({"HSET", "doc:2", "name", "alice"}), testing::Int(1)); };
  ASSERT_TRUE(store::InitialScan(db, "docs", env).ok());
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"name":"alice"})"}), ":2\r\n");
}

TEST_F(PersistenceEngineTest, ScansReadAgainWhatLeavesMemoryMeanwhile) {
  Open();
  store::RedisDB& db = engine->Store();
  PersistenceService& p = engine->Persistence();
  auto name = [](const char* v) { return std::string(R"({"name":")") + v + "\"}"; };
  for (const char* key : {"doc:1", "doc:2", "doc:3"}) ASSERT_EQ(Do({"SET", key, name("old")}), kOK);
  ASSERT_EQ(Do({"HSET", "h:1", "name", "old"}), testing::Int(1));
  ASSERT_EQ(Do({"XADD", "m", "1-1", "msg", "hi"}), Bulk("1-1"));
  ASSERT_EQ(Do({"SEARCH.CREATE", "strs", "ON", "STRING", "PREFIX", "1", "doc:", "SCHEMA", "name",
                "TEXT"}),
            ":1\r\n");
  ASSERT_EQ(
      Do({"SEARCH.CREATE", "hs", "ON", "HASH", "PREFIX", "1", "h:", "SCHEMA", "name", "TEXT"}),
      ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.CREATE", "msgs", "ON", "STREAM", "m", "SCHEMA", "msg", "TEXT"}), ":1\r\n");
  EXPECT_TRUE(engine->SyncPersistence().ok());
  // Written again, each value stays behind its entry; the disk keeps the old one.
  ASSERT_EQ(Do({"MSET", "doc:1", name("new"), "doc:2", name("new")}), kOK);
  ASSERT_EQ(Do({"HSET", "h:1", "name", "new"}), testing::Int(0));
  ASSERT_EQ(Do({"XADD", "m", "1-2", "msg", "there"}), Bulk("1-2"));
  auto entry = [&](const char* key) { return db.GetEntry(key).first; };
  ASSERT_TRUE(entry("doc:1")->header_behind() && entry("doc:2")->header_behind());
  ASSERT_TRUE(entry("h:1")->fields_behind());
  auto rebuild = [&](const std::string& index, const char* dropped_early,
                     const char* dropped_between) {
    store::SearchScanEnv env;
    env.release_lock = [&] {
      if (dropped_early) db.DropFromMemory(dropped_early);
    };
    env.lock_key = [&](std::string_view key, const std::function<void()>& read) {
      if (dropped_between && key == dropped_between) db.DropFromMemory(dropped_between);
      read();
    };
    auto r = store::ReindexSearchIndex(db, index, env);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(*r);
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", index}), ":1\r\n");
  };
  rebuild("strs", "doc:1", "doc:2");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", name("new")}), ":2\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "strs", name("old")}), ":1\r\n");
  rebuild("hs", "h:1", nullptr);
  EXPECT_EQ(Do({"SEARCH.COUNT", "hs", name("new")}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "hs", name("old")}), ":0\r\n");
  rebuild("msgs", nullptr, "m");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", R"({"msg":"there"})"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "msgs", R"({"msg":"hi"})"}), ":1\r\n");
  // While a reader takes every update, what stayed behind before stays behind: a script that
  // holds only its own keys' locks still may not rebuild a string index.
  ASSERT_EQ(Do({"SET", "doc:3", name("behind")}), kOK);
  ASSERT_TRUE(entry("doc:3")->header_behind());
  auto reader = p.RegisterQueueReader(p.EnqueueSequence() + 1);
  EXPECT_EQ(
      Do({"EVAL", "#!lua flags=allow-key-locking\nreturn redis.pcall('SEARCH.REINDEX', KEYS[1])",
          "1", "strs"}),
      "-ERR SEARCH.REINDEX cannot be called from a script with 'allow-key-locking' flag\r\n");
  p.UnregisterQueueReader(reader);
}

// Over the store kept in memory, a set, sorted set, list or hash made while nothing reads the
// updates one by one keeps its members in memory: a change queues none of them until the key leaves
// memory, where they are queued whole, and the key read back is what it was. A reader that takes
// the updates one by one gets the members whole at the key's next change, and the key keeps them on
// the store from then on, so what it removes later stays removed.
TEST_F(PersistenceEngineTest, CollectionsKeepTheirMembersInMemoryUntilDropped) {
  Open();
  PersistenceService& p = engine->Persistence();
  const std::string big(40000, 'm');  // stored under a compacted name
  EXPECT_GE(Numbered({"SADD", "s", "a", "b", "c"}), 1u) << "a new key is queued";
  const std::vector<std::vector<std::string>> quiet = {
      {"SADD", "s", "d", "e", big},
      {"SREM", "s", "a"},
      {"SMOVE", "s", "s", "b"},
      {"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d"},
      {"ZADD", "z", "5", "a"},
      {"ZINCRBY", "z", "1", "b"},
      {"ZREM", "z", "c"},
      {"ZPOPMIN", "z"},
      {"ZREMRANGEBYSCORE", "z", "9", "9"},
      {"ZADD", "z", "0", "x", "0", "y"},
      {"ZREMRANGEBYLEX", "z", "[x", "[x"}};
  for (size_t i = 0; i < quiet.size(); ++i) {
    const uint64_t n = Numbered(quiet[i]);
    // The sorted set's first write queues its main value.
    EXPECT_EQ(n, i == 3 ? 1u : 0u) << quiet[i][0] << " " << quiet[i][1];
  }
  EXPECT_GE(Numbered({"RPUSH", "l", "a", "b", "c", "d", "e", "f", "g"}), 1u);
  const std::vector<std::vector<std::string>> quiet_list = {{"LPUSH", "l", "z"},
                                                            {"LSET", "l", "1", "A"},
                                                            {"LINSERT", "l", "AFTER", "A", "a2"},
                                                            {"LPOP", "l"},
                                                            {"RPOP", "l", "2"},
                                                            {"LREM", "l", "0", "c"},
                                                            {"LTRIM", "l", "0", "-2"},
                                                            {"RPUSH", "l", "x", "y", "x"},
                                                            {"LREM", "l", "-1", "x"}};
  for (const auto& argv : quiet_list) EXPECT_EQ(Numbered(argv), 0u) << argv[0];
  // Inserts between the same two items run out of room and renumber the list: its main value
  // is written then, and no item.
  uint64_t renumbered = 0;
  for (int i = 0; i < 70; ++i) {
    renumbered += Numbered({"LINSERT", "l", "BEFORE", "b", "i" + std::to_string(i)});
  }
  EXPECT_GE(renumbered, 1u);
  EXPECT_LE(renumbered, 3u);
  EXPECT_GE(Numbered({"HSET", "h", "a", "1", "b", "2", "c", "3"}), 1u);
  for (const auto& argv : std::vector<std::vector<std::string>>{{"HSET", "h", "d", "4"},
                                                                {"HMSET", "h", "a", "10", "e", "5"},
                                                                {"HINCRBY", "h", "b", "40"},
                                                                {"HINCRBYFLOAT", "h", "f", "1.5"},
                                                                {"HDEL", "h", "c"}}) {
    EXPECT_EQ(Numbered(argv), 0u) << argv[0];
  }
  // A field's own expiry is stored with it: the hash's fields go to the store whole, and the
  // hash keeps them there.
  ASSERT_GE(Do({"HSET", "hx", "a", "1", "b", "2"}), testing::Int(2));
  EXPECT_GE(Numbered({"HEXPIRE", "hx", "1000", "FIELDS", "1", "a"}), 3u);
  EXPECT_EQ(Numbered({"HSET", "hx", "c", "3"}), 1u);
  ASSERT_EQ(Do({"SMOVE", "s", "t", "c"}), testing::Int(1));
  EXPECT_EQ(Numbered({"SADD", "t", "f"}), 0u) << "a set made by SMOVE keeps its members too";
  const std::vector<std::vector<std::string>> reads = {
      {"SCARD", "s"},
      {"SMISMEMBER", "s", "a", "b", "c", "d", "e", big},
      {"SMISMEMBER", "t", "c", "f"},
      {"ZRANGE", "z", "0", "-1", "WITHSCORES"},
      {"TYPE", "z"},
      {"LRANGE", "l", "0", "-1"},
      {"HLEN", "h"},
      {"HMGET", "h", "a", "b", "c", "d", "e", "f"},
      {"HMGET", "hx", "a", "b", "c"},
      {"HTTL", "hx", "FIELDS", "2", "a", "b"}};
  auto read_all = [&] {
    std::string out;
    for (const auto& argv : reads) out += Do(argv);
    return out;
  };
  const std::string before = read_all();
  ASSERT_EQ(Do({"ZRANGE", "z", "0", "-1"}), testing::Bulks({"y", "d", "a"}));
  ASSERT_TRUE(engine->Store().DropFromMemory("s"));
  ASSERT_TRUE(engine->Store().DropFromMemory("z"));
  engine->Lifecycle().EvictAll();
  for (const char* key : {"s", "t", "z", "l", "h", "hx"}) {
    ASSERT_EQ(engine->Store().GetEntry(key).first, nullptr) << key << " is still resident";
  }
  EXPECT_EQ(read_all(), before) << "the keys read back differ";
  // Read back from the disk, a set's members are queued as they change.
  EXPECT_EQ(Numbered({"SADD", "s", "g"}), 1u);
  EXPECT_EQ(Numbered({"ZADD", "z", "7", "g"}), 1u);
  EXPECT_EQ(Numbered({"RPUSH", "l", "g"}), 1u);
  EXPECT_EQ(Numbered({"HSET", "h", "g", "7"}), 1u);
  // A reader that takes every update gets the members whole at the next change, and a member
  // added then and removed later does not come back.
  ASSERT_EQ(Do({"SADD", "q", "a", "b"}), testing::Int(2));
  ASSERT_EQ(Do({"ZADD", "r", "1", "a"}), testing::Int(1));
  {
    auto reader = p.RegisterQueueReader(p.EnqueueSequence() + 1);
    EXPECT_EQ(Numbered({"SADD", "q", "x"}), 3u) << "a, b, then x";
    EXPECT_EQ(Numbered({"ZADD", "r", "2", "x"}), 2u);
    p.UnregisterQueueReader(reader);
  }
  EXPECT_EQ(Numbered({"SREM", "q", "x"}), 1u);
  EXPECT_EQ(Numbered({"ZREM", "r", "x"}), 1u);
  engine->Lifecycle().EvictAll();
  EXPECT_EQ(Do({"SMISMEMBER", "q", "a", "b", "x"}), "*3\r\n:1\r\n:1\r\n:0\r\n");
  EXPECT_EQ(Do({"ZRANGE", "r", "0", "-1"}), testing::Bulks({"a"}));
  // A hash index fills and rebuilds from the fields in memory; a script that holds only its own
  // keys' locks may not rebuild it.
  ASSERT_GE(Numbered({"HSET", "doc:1", "name", "ada"}), 1u);
  ASSERT_EQ(Numbered({"HSET", "doc:1", "name", "grace"}), 0u);
  ASSERT_EQ(Do({"SEARCH.CREATE", "hashes", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name",
                "TEXT"}),
            ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "hashes"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "hashes", R"({"name":"grace"})"}), ":1\r\n");
  EXPECT_EQ(
      Do({"EVAL", "#!lua flags=allow-key-locking\nreturn redis.pcall('SEARCH.REINDEX', KEYS[1])",
          "1", "hashes"}),
      "-ERR SEARCH.REINDEX cannot be called from a script with 'allow-key-locking' flag\r\n");
  ASSERT_EQ(Do({"HSET", "doc:1", "name", "alan"}), testing::Int(0));
  ASSERT_EQ(Do({"SEARCH.REINDEX", "hashes"}), ":1\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "hashes"}), ":1\r\n");
  EXPECT_EQ(Do({"SEARCH.COUNT", "hashes", R"({"name":"alan"})"}), ":1\r\n");
}

TEST_F(PersistenceEngineTest, StringsOverAStoreOnDiskAreQueuedOnEveryWrite) {
  std::string d = NewDir();
  Open([&](EngineOptions& o) {
    o.Config.PersistenceCfg.Dir = d;
    o.Config.PersistenceCfg.DBType = kDBTypeLSM;
  });
  ASSERT_EQ(Do({"SET", "s", "new"}), kOK);
  const uint64_t before = engine->Persistence().EnqueueSequence();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do({"SET", "s", std::to_string(i)}), kOK);
  ASSERT_EQ(Do({"INCR", "s"}), testing::Int(3));
  EXPECT_EQ(engine->Persistence().EnqueueSequence(), before + 4);
}

// Loading a key lets go of a command's locks for the disk read; eviction running meanwhile must
// not leave a multi-key command with a key it had loaded gone (MGET answered nil for it).
TEST_F(PersistenceEngineTest, MultiKeyReadsSeeEveryKeyWhileEvictionRuns) {
  const int n = 300;  // about 300 KiB: one MGET of them all is far over the threshold
  OpenWithKeysPastTheThreshold(n);
  auto value = BigValue;
  Evictor evictor(*engine);
  std::vector<std::string> mget{"MGET"};
  for (int i = 0; i < n; ++i) mget.push_back("k" + std::to_string(i));
  std::string want = "*" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) want += Bulk(value(i));
  for (int round = 0; round < 5; ++round) {
    engine->Lifecycle().EvictAll();
    EXPECT_EQ(Do(mget), want) << "round " << round;
  }
  evictor.Stop();
}

// One command over many keys that must be read from disk (some stored, most never written, the
// filter of keys on disk not yet knowing which after a restart) lets go of its locks once for
// them all: letting go of a lock over thousands of slots once per key took a 20,000-key MSET
// or MGET tens of seconds.
TEST_F(PersistenceEngineTest, ACommandOverManyKeysOnDiskReadsThemInOneGo) {
  std::string d = NewDir();
  auto tune = [&](EngineOptions& o) {
    o.Config.PersistenceCfg.Dir = d;
    o.Config.PersistenceCfg.DBType = kDBTypeLSM;
  };
  Open(tune);
  constexpr int kStored = 2000;
  constexpr int kKeys = 30000;
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < kStored; ++i) {
    mset.push_back("k" + std::to_string(i));
    mset.push_back(std::to_string(i));
  }
  ASSERT_EQ(Do(mset), kOK);
  engine->Stop();
  engine.reset();
  Open(tune);
  ASSERT_FALSE(engine->Persistence().DiskKeyFilterArmedForTesting());
  std::vector<std::string> mget{"MGET"};
  std::string want = "*" + std::to_string(kKeys) + "\r\n";
  for (int i = 0; i < kKeys; ++i) {
    mget.push_back("k" + std::to_string(i));
    want += i < kStored ? Bulk(std::to_string(i)) : std::string(kNull);
  }
  mset.assign({"MSET"});
  for (int i = kStored; i < kKeys; ++i) {
    mset.push_back("k" + std::to_string(i));
    mset.push_back("new");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do(mget), want);
  ASSERT_EQ(Do(mset), kOK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Do({"GET", "k7"}), Bulk("7"));
  EXPECT_EQ(Do({"GET", "k29999"}), Bulk("new"));
}

// A transaction's keys read from disk let go of its locks while read, as other commands do:
// eviction running meanwhile must not leave it with a key gone, and WATCH still sees writes.
TEST_F(PersistenceEngineTest, TransactionsOverKeysOnDisk) {
  const int n = 200;
  OpenWithKeysPastTheThreshold(n);
  auto value = BigValue;
  Evictor evictor(*engine);
  std::string want = "*" + std::to_string(n + 1) + "\r\n";
  for (int i = 0; i < n; ++i) want += Bulk(value(i));
  want += ":1\r\n";
  for (int round = 0; round < 3; ++round) {
    engine->Lifecycle().EvictAll();
    ASSERT_EQ(Do({"MULTI"}), kOK);
    for (int i = 0; i < n; ++i) ASSERT_EQ(Do({"GET", "k" + std::to_string(i)}), "+QUEUED\r\n");
    ASSERT_EQ(Do({"INCR", "fresh" + std::to_string(round)}), "+QUEUED\r\n");
    EXPECT_EQ(Do({"EXEC"}), want) << "round " << round;
  }
  evictor.Stop();

  // A watched key of the transaction dropped from memory: unchanged, the transaction runs;
  // written by another client meanwhile, it is refused.
  clients::ByteBufferClient other;
  auto other_do = [&](std::vector<std::string> argv) { return DoOn(other, std::move(argv)); };
  ASSERT_EQ(other_do({"AUTH", testing::kPassword}), kOK);
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "unchanged");
    ASSERT_EQ(Do({"WATCH", "k1"}), kOK);
    EXPECT_TRUE(engine->SyncPersistence().ok());
    engine->Lifecycle().EvictAll();
    if (written) {
      ASSERT_EQ(other_do({"SET", "k1", "new"}), kOK);
    }
    EXPECT_TRUE(engine->SyncPersistence().ok());
    engine->Lifecycle().EvictAll();
    ASSERT_EQ(Do({"MULTI"}), kOK);
    ASSERT_EQ(Do({"GET", "k1"}), "+QUEUED\r\n");
    EXPECT_EQ(Do({"EXEC"}), written ? "*-1\r\n" : "*1\r\n" + Bulk(value(1)));
    EXPECT_EQ(Do({"GET", "k1"}), Bulk(written ? "new" : value(1)));
  }
  // The same for a transaction that does not touch the watched key, which EXEC then reads back
  // from disk for its version alone; and for a key created after it was watched as missing.
  ASSERT_EQ(Do({"SET", "k2", value(2)}), kOK);
  for (std::string_view watched : {"k2", "created"}) {
    for (bool written : {false, true}) {
      if (watched == "created" && !written) continue;
      SCOPED_TRACE(std::string(watched) + (written ? " written" : " unchanged"));
      ASSERT_EQ(Do({"WATCH", std::string(watched)}), kOK);
      if (written) {
        ASSERT_EQ(other_do({"SET", std::string(watched), "new"}), kOK);
      }
      EXPECT_TRUE(engine->SyncPersistence().ok());
      engine->Lifecycle().EvictAll();
      ASSERT_EQ(engine->Store().GetEntry(std::string(watched)).first, nullptr);
      ASSERT_EQ(Do({"MULTI"}), kOK);
      ASSERT_EQ(Do({"SET", "out", "ran"}), "+QUEUED\r\n");
      EXPECT_EQ(Do({"EXEC"}), written ? "*-1\r\n" : "*1\r\n+OK\r\n");
    }
  }
}

TEST_F(PersistenceEngineTest, ExpiredKeysLeaveTheDisk) {
  Open();
  ASSERT_EQ(Do({"SET", "keep", "1"}), kOK);
  ASSERT_EQ(Do({"SET", "k", "v", "PX", "50"}), kOK);
  ASSERT_EQ(Do({"SET", "cold", "v", "PX", "50"}), kOK);
  EXPECT_EQ(*engine->Keys().Count(), 3);
  engine->Lifecycle().EvictAll();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Do({"GET", "k"}), kNull) << "an entry expired on disk is absent when touched";
  EXPECT_EQ(*engine->Keys().Count(), 2) << "and deleted from disk";
  EXPECT_EQ(engine->Disk().PurgeExpired(), 1) << "the disk purge finds the untouched one";
  EXPECT_EQ(*engine->Keys().Count(), 1);
}

// DEL of keys held only on disk deletes them there and counts a key named twice once; INFO
// reports the disk's keys, not memory's.
TEST_F(PersistenceEngineTest, DelOfKeysOnlyOnDisk) {
  Open();
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(Do({"SET", k, "v"}), kOK);
  engine->Lifecycle().EvictAll();
  EXPECT_NE(Do({"INFO", "persistence"}).find("total_keys:3\r\n"), std::string::npos)
      << Do({"INFO", "persistence"});
  EXPECT_EQ(Do({"DEL", "a", "b", "a", "nosuchkey"}), testing::Int(2));
  EXPECT_EQ(Do({"DEL", "a"}), testing::Int(0)) << "its deletion is queued or written";
  EXPECT_EQ(Do({"GET", "a"}), kNull);
  EXPECT_EQ(Do({"GET", "c"}), Bulk("v"));
  EXPECT_EQ(*engine->Keys().Count(), 1);
}

// Write admission: a writer waits while the queue holds more unwritten updates than its limit,
// goes on as soon as the loop's progress brings it back under (not at its next back-off step,
// up to 100 ms later), and is refused once the throttle timeout passes.
TEST_F(PersistenceEngineTest, WritersWaitForRoomAndGoOnAsSoonAsTheLoopMakesIt) {
  Open([](EngineOptions& o) { o.Config.PersistenceCfg.ThrottleTimeoutMs = 150; });
  PersistenceService& p = engine->Persistence();
  // The loop stops at each gate; a batch's updates are written before the next gate runs.
  auto gate = [&p] {
    auto open = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = open->get_future().share();
    p.RunTask([opened] { opened.wait(); });
    return open;
  };
  auto fill = [&p](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      p.Write(shared::record::Field::MainValue(prefix + std::to_string(i), "v"));
    }
  };
  // Writers get room for three of the store's batches when it asks for larger ones than the
  // loop's own (the engine's write admission).
  const int limit = static_cast<int>(std::max<size_t>(95000, 3 * p.StoreBatchUpdates()));
  auto first = gate();
  fill("a", 20000);
  auto second = gate();
  fill("b", limit - 19000);
  // 1,000 over the limit: over it until the loop has written the first 20,000.
  EXPECT_EQ(Do({"SET", "late", "x"}),
            "-READONLY Writes are temporarily rejected due to disk "
            "overload\r\n");
  engine::Config patient = *engine->ConfigRef();
  patient.PersistenceCfg.ThrottleTimeoutMs = 10000;
  ASSERT_TRUE(engine->Reconfigure(patient).ok());
  std::atomic<int64_t> replied_ns{0};
  std::string reply;
  std::thread writer([&] {
    clients::ByteBufferClient c;
    std::vector<std::string> auth{testing::kPassword};
    engine->LocalDispatch(c, "AUTH", clients::Args(auth.data(), auth.size()));
    (void)c.Response();
    std::vector<std::string> args{"waited", "x"};
    engine->LocalDispatch(c, "SET", clients::Args(args.data(), args.size()));
    replied_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    reply = c.Response();
  });
  // Let the writer's back-off reach its 100 ms steps before room is made.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(replied_ns.load(), 0) << "the writer waits while the queue is full";
  const uint64_t target = p.EnqueueSequence() - static_cast<uint64_t>(limit);
  first->set_value();
  while (p.WriteSequence() < target) std::this_thread::yield();
  const int64_t room_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  writer.join();
  EXPECT_EQ(reply, kOK);
  // Well inside one 100 ms back-off step, with room for a loaded machine's scheduling delay
  // (40–60 ms seen with sanitizer builds running beside the suite).
  EXPECT_LT(std::chrono::nanoseconds(replied_ns.load() - room_ns), 80ms)
      << "the writer is admitted when the loop makes room";
  second->set_value();
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(Do({"GET", "waited"}), Bulk("x"));
}

// A store that takes larger batches than the loop's own (the B+tree's) gives writers room for
// three of them before they wait: past the 95,000 unwritten updates that hold writers back over
// other stores, a write goes on at once. Over such a store that stops writing, writers are
// refused once past that room, as over any other store: the queue holds more than the room, so
// that no writer waits, untimed, for a slot first (the queue's own room used to end a third of
// the way there, and every writer then waited for ever).
TEST_F(PersistenceEngineTest, WritersGetTheRoomOfAStoreOfLargerBatchesAndAreRefusedPastIt) {
  std::string d = NewDir();
  Open([&](EngineOptions& o) {
    o.Config.PersistenceCfg.Dir = d;
    o.Config.PersistenceCfg.DBType = kDBTypeBTree;
    o.Config.PersistenceCfg.ThrottleTimeoutMs = 150;
  });
  PersistenceService& p = engine->Persistence();
  const uint64_t limit = 3 * uint64_t{p.StoreBatchUpdates()};
  ASSERT_GT(limit, 400000u) << "the B+tree asks for larger batches";
  auto open = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = open->get_future().share();
  p.RunTask([opened] { opened.wait(); });
  auto fill = [&p](uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
      p.Write(shared::record::Field::MainValue("a" + std::to_string(i), "v"));
    }
  };
  // Held by the loop's gate.
  fill(0, 96000);
  EXPECT_EQ(Do({"SET", "early", "x"}), kOK) << "past the loop's own limit, inside the store's";
  std::atomic<bool> filled{false};
  std::thread filler([&] {
    fill(96000, limit + 1000);
    filled = true;
  });
  EXPECT_TRUE(base::testing::Eventually([&] { return filled.load(); }, 30s))
      << "a write waited for a slot of the queue";
  if (filled) {
    EXPECT_EQ(Do({"SET", "late", "x"}),
              "-READONLY Writes are temporarily rejected due to disk "
              "overload\r\n");
  }
  open->set_value();
  filler.join();
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(Do({"GET", "early"}), Bulk("x"));
  EXPECT_EQ(Do({"GET", "late"}), kNull);
  EXPECT_EQ(p.WriteSequence(), p.EnqueueSequence()) << "every update queued is written";
}

TEST_F(PersistenceEngineTest, DiskQuotaRefusesWritesUnlessThePolicyAdmitsThem) {
  for (std::string policy : {"", "allKeysRandom"}) {
    Open([&](EngineOptions& o) {
      o.Config.PersistenceCfg.DiskThreshold = 100;
      o.Config.PersistenceCfg.EvictionPolicy = policy;
    });
    for (int i = 0; i < 20; ++i) Do({"SET", "k" + std::to_string(i), std::string(50, 'x')});
    EXPECT_TRUE(engine->SyncPersistence().ok());
    std::string out = Do({"SET", "one", "more"});
    if (policy.empty()) {
      EXPECT_EQ(out.rfind("-ERR DB capacity quota exceeded. Threshold: 100 bytes, Usage: ", 0), 0u)
          << out;
      EXPECT_EQ(Do({"GET", "one"}), kNull);
    } else {
      EXPECT_EQ(out, kOK);
      engine->Disk().EvictIfNeeded();
      EXPECT_LT(*engine->Keys().Count(), 21) << "disk eviction removed keys";
    }
    engine->Stop();
    engine.reset();
  }
}

// Keys the disk quota evicts leave the keyspace as expired ones do: their notice only when the
// evicted class is on (it went out whatever the classes), and their search documents go with
// them (a search still found them).
TEST_F(PersistenceEngineTest, DiskEvictionNoticesFollowTheirClassAndDropDocuments) {
  struct Events : testing::CommandTest {
    using CommandTest::KeyspaceEvents;
  };
  for (bool evicted_class : {false, true}) {
    SCOPED_TRACE(evicted_class);
    Open([&](EngineOptions& o) {
      o.Config.PersistenceCfg.DiskThreshold = 2000;
      o.Config.PersistenceCfg.EvictionPolicy = "allKeysRandom";
    });
    uint32_t flags = util::notify::kKeyspace | util::notify::kString;
    if (evicted_class) flags |= util::notify::kEvicted;
    ASSERT_TRUE(engine->Notifier().Update(flags).first);
    ASSERT_EQ(Do({"SEARCH.CREATE", "docs", "ON", "STRING", "PREFIX", "1", "doc:", "SCHEMA", "gen",
                  "TEXT"}),
              ":1\r\n");
    auto sub = std::make_unique<clients::ByteBufferClient>();
    DoOn(*sub, {"AUTH", testing::kPassword});
    DoOn(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(Do({"SET", "doc:" + std::to_string(i),
                    R"({"gen":"x","pad":")" + std::string(100, 'y') + R"("})"}),
                kOK);
    }
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
    ASSERT_EQ(Do({"SEARCH.COUNT", "docs", R"({"gen":"x"})"}), testing::Int(40));
    EXPECT_TRUE(engine->SyncPersistence().ok());
    Events::KeyspaceEvents(*sub);
    engine->Disk().EvictIfNeeded();
    int left = 0;
    for (int i = 0; i < 40; ++i) left += Do({"EXISTS", "doc:" + std::to_string(i)}) == ":1\r\n";
    ASSERT_LT(left, 40) << "disk eviction removed keys";
    ASSERT_EQ(Do({"SET", "doc:after", "z"}), kOK);  // delivers the eviction's notices
    const std::string events = Events::KeyspaceEvents(*sub);
    EXPECT_EQ(events.find(":evicted") != std::string::npos, evicted_class) << events;
    ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "docs"}), ":1\r\n");
    EXPECT_EQ(Do({"SEARCH.COUNT", "docs", R"({"gen":"x"})"}), testing::Int(left))
        << "the documents of evicted keys are gone";
    engine->Stop();
    engine.reset();
  }
}

TEST_F(PersistenceEngineTest, ScanOfTheDiskIsBoundedAndTyped) {
  Open();
  for (int i = 0; i < 5000; ++i) Do({"SET", "k" + std::to_string(i), "v"});
  auto r = engine->Keys().ScanKeys("", "nomatch*", "", 10, false);
  EXPECT_TRUE(r.keys.empty());
  EXPECT_FALSE(r.next_cursor.empty()) << "a call visits at most 1,000 keys";
  auto t = engine->Keys().ScanKeys("", "k1", "", 10, true);
  ASSERT_EQ(t.keys.size(), 2u);
  EXPECT_EQ(t.keys[1], "string");
  EXPECT_TRUE(engine->Keys().ScanKeys("", "k1", "zset", 10, false).keys.empty());
  auto bad = engine->Keys().ScanKeys("", "[9-0]", "", 10, false);
  EXPECT_TRUE(bad.keys.empty() && bad.next_cursor.empty());
  ASSERT_TRUE(bad.error.has_value()) << "a pattern that does not compile is an error";
  EXPECT_EQ(bad.error->ToString(), "invalid glob pattern");
  size_t seen = 0;
  std::string cursor;
  do {
    auto page = engine->Keys().ScanKeys(cursor, "*", "", 700, false);
    seen += page.keys.size();
    cursor = page.next_cursor;
  } while (!cursor.empty());
  EXPECT_EQ(seen, 5000u);
}

TEST_F(PersistenceEngineTest, RestartKeepsKeysAndHotKeys) {
  std::string d = NewDir();
  auto tune = [&](EngineOptions& o) {
    o.Config.PersistenceCfg.Dir = d;
    o.Config.PersistenceCfg.DBType = kDBTypeLSM;
    o.Config.PersistenceCfg.ResourceSize = "XL";
  };
  Open(tune);
  ASSERT_EQ(Do({"SET", "a", "1"}), kOK);
  ASSERT_EQ(Do({"SET", "b", "2", "EX", "100"}), kOK);
  engine->Stop();
  engine.reset();
  struct stat st;
  ASSERT_EQ(::stat((d + "/hotkeys").c_str(), &st), 0) << "an XL engine on disk writes hot keys";
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the hot-keys file holds key names";
  Open(tune);
  for (int i = 0; i < 200 && engine->Store().Size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine->Store().Size(), 2) << "the hot keys are resident again after the restart";
  EXPECT_EQ(Do({"GET", "a"}), Bulk("1"));
  auto ttl = engine->Store().GetTTL("b").first;
  EXPECT_GT(ttl, 90s);
  EXPECT_LE(ttl, 100s);
}

// ---- WATCH over keys dropped from memory ----

// Some writes queue only a key's field records and leave its stored main value (whose header
// holds the modification time) as it was. A watched key written by another client and then
// dropped from memory fails the transaction once it is read back from disk, however it was
// dropped; an unwritten one does not.
TEST_F(PersistenceEngineTest, WatchSeesWritesToKeysDroppedFromMemory) {
  Open();
  using Argv = std::vector<std::string>;
  const std::vector<Argv> hash = {{"HSET", "@", "f", "1", "g", "2"}};
  const std::vector<Argv> stream = {
      {"XADD", "@", "1-1", "a", "1"},
      {"XADD", "@", "2-1", "b", "2"},
      {"XGROUP", "CREATE", "@", "grp", "0"},
      {"XREADGROUP", "GROUP", "grp", "c1", "COUNT", "1", "STREAMS", "@", ">"}};
  const std::vector<Argv> set = {{"SADD", "@", "a", "b"}};
  const std::vector<Argv> list = {{"RPUSH", "@", "a", "b"}};
  const std::vector<Argv> zset = {{"ZADD", "@", "1", "a", "2", "b"}};
  const std::vector<Argv> str = {{"SET", "@", "12"}};
  struct Case {
    const std::vector<Argv>* setup;
    Argv write;
  };
  const std::vector<Case> cases = {
      {&hash, {"HSET", "@", "f", "9"}},
      {&hash, {"HSET", "@", "h", "3"}},
      {&hash, {"HMSET", "@", "f", "8", "i", "4"}},
      {&hash, {"HSETNX", "@", "j", "5"}},
      {&hash, {"HINCRBY", "@", "f", "1"}},
      {&hash, {"HINCRBYFLOAT", "@", "f", "1.5"}},
      {&hash, {"HDEL", "@", "g"}},
      {&hash, {"EXPIRE", "@", "1000"}},
      {&stream, {"XADD", "@", "3-1", "c", "3"}},
      {&stream, {"XDEL", "@", "2-1"}},
      {&stream, {"XTRIM", "@", "MAXLEN", "1"}},
      {&stream, {"XGROUP", "CREATE", "@", "other", "$"}},
      {&stream, {"XGROUP", "SETID", "@", "grp", "0"}},
      {&stream, {"XGROUP", "DELCONSUMER", "@", "grp", "c1"}},
      {&stream, {"XGROUP", "DESTROY", "@", "grp"}},
      {&stream, {"XREADGROUP", "GROUP", "grp", "c2", "STREAMS", "@", ">"}},
      {&stream, {"XACK", "@", "grp", "1-1"}},
      {&set, {"SADD", "@", "c"}},
      {&set, {"SREM", "@", "a"}},
      {&list, {"RPUSH", "@", "c"}},
      {&list, {"LSET", "@", "0", "z"}},
      {&list, {"LPOP", "@"}},
      {&zset, {"ZADD", "@", "5", "a"}},
      {&zset, {"ZINCRBY", "@", "1", "b"}},
      {&zset, {"ZREM", "@", "a"}},
      {&str, {"APPEND", "@", "3"}},
      {&str, {"INCR", "@"}},
      {&str, {"SETRANGE", "@", "0", "9"}},
  };
  auto with_key = [](Argv argv, const std::string& key) {
    for (std::string& a : argv) {
      if (a == "@") a = key;
    }
    return argv;
  };
  auto run = [&](clients::ByteBufferClient& c, Argv argv) {
    engine->LocalDispatch(c, argv[0], clients::Args(argv.data() + 1, argv.size() - 1));
    return c.Response();
  };
  auto authed = [&] {
    auto c = std::make_unique<clients::ByteBufferClient>();
    EXPECT_EQ(run(*c, {"AUTH", testing::kPassword}), kOK);
    return c;
  };
  auto other = authed();
  auto set_threshold = [&](uint64_t bytes, std::chrono::nanoseconds max_idle) {
    store::Config c = *engine->Store().config();
    c.MemoryThreshold = bytes;
    c.MaxIdle = max_idle;
    engine->Store().Reconfigure(c);
  };
  const store::Config defaults = *engine->Store().config();
  struct Drop {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Drop> drops = {
      {"evict all", [&] { engine->Lifecycle().EvictAll(); }},
      {"memory eviction",
       [&] {
         set_threshold(1, defaults.MaxIdle);
         engine->Lifecycle().RunMemoryMaintenance();
         set_threshold(defaults.MemoryThreshold, defaults.MaxIdle);
       }},
      {"idle purge",
       [&] {
         set_threshold(defaults.MemoryThreshold, 1ns);
         std::this_thread::sleep_for(1100ms);
         for (int i = 0; i < 100 && engine->Store().Size() > 0; ++i) {
           engine->Lifecycle().RunMemoryMaintenance();
         }
         set_threshold(defaults.MemoryThreshold, defaults.MaxIdle);
       }},
      {"pause",
       [&] {
         ASSERT_TRUE(engine->Lifecycle().Pause());
         ASSERT_FALSE(engine->Lifecycle().Resume());
       }},
  };
  for (const Drop& drop : drops) {
    SCOPED_TRACE(drop.name);
    std::vector<std::unique_ptr<clients::ByteBufferClient>> watchers;
    std::vector<std::string> keys;
    for (size_t i = 0; i < cases.size(); ++i) {
      for (bool written : {false, true}) {
        std::string key = std::string(drop.name) + (written ? ":w" : ":u") + std::to_string(i);
        for (const Argv& a : *cases[i].setup) {
          std::string r = run(*other, with_key(a, key));
          ASSERT_NE(r[0], '-') << key << ": " << a[0] << " " << r;
        }
        keys.push_back(key);
      }
    }
    // Watched as read back from disk, where the key's stored main value was loaded.
    engine->Lifecycle().EvictAll();
    for (const std::string& key : keys) {
      watchers.push_back(authed());
      ASSERT_EQ(run(*watchers.back(), {"WATCH", key}), kOK) << key;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string r = run(*other, with_key(cases[i].write, keys[2 * i + 1]));
      ASSERT_NE(r[0], '-') << keys[2 * i + 1] << ": " << r;
    }
    drop.run();
    for (const std::string& key : keys) {
      ASSERT_EQ(engine->Store().GetEntry(key).first, nullptr) << key << " is still resident";
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      const bool written = k % 2 == 1;
      const Argv& write = cases[k / 2].write;
      clients::ByteBufferClient& w = *watchers[k];
      ASSERT_EQ(run(w, {"MULTI"}), kOK);
      ASSERT_EQ(run(w, {"TYPE", keys[k]}), "+QUEUED\r\n");
      std::string got = run(w, {"EXEC"});
      if (written) {
        EXPECT_EQ(got, "*-1\r\n") << keys[k] << " written by " << write[0] << " "
                                  << (write.size() > 2 ? write[1] : "");
      } else {
        EXPECT_EQ(got.rfind("*1\r\n+", 0), 0u) << keys[k] << " unchanged: " << got;
      }
    }
  }
}

}  // namespace
}  // namespace kv::engine
