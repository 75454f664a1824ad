// The admin API against a node started by Run on real embedded key-value servers: the
// stuck-message runs over a log-store search that keeps the rows of one time apart by their
// message id, and user record changes that keep what another writer changed meanwhile.
#include "service/api/admin/admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logserver/testing/http_client.h"
#include "service/api/admin/user_update.h"
#include "service/api/public/auth.h"
#include "service/coordinator/coordinator.h"
#include "service/database/database.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/test_users.h"
#include "service/startup/startup.h"
#include "service/testing/embedded_kv.h"
#include "service/uid/uid.h"
#include "service/users/store.h"

namespace zolvex::api::admin {
namespace {

namespace json = boost::json;
using logserver::testing::BasicAuth;
using logserver::testing::Http;
using util::context::Background;

// The password holds a colon because Basic credentials join name and password with one. The server
// has to split at the first colon, or each authenticated call in these tests would get 401.
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "pw:with-colon";

// The in-progress index as the log store answers searches of it: the request's time bound,
// its sort (time, then message id, both descending), "search_after" and "size" applied to a
// fixed list of documents.
class FakeSearch : public InProgressSearch {
 public:
  struct Doc {
    std::string id, queue;
    int64_t time;
  };
  explicit FakeSearch(std::vector<Doc> docs) : docs_(std::move(docs)) {}

  base::Result<SearchResponse> Search(const util::context::Context&, const std::string& index,
                                      const std::string& body) override {
    std::lock_guard<std::mutex> l(mu_);
    // Each request is recorded before it is parsed, so a test can count the passes of a run and
    // look at what each one asked for.
    bodies.push_back(body);
    indexes.push_back(index);
    json::object req = json::parse(body).as_object();
    // Without a "range" filter the bound stays at INT64_MAX, so in practice no row is dropped for
    // its time.
    int64_t lt = INT64_MAX;
    for (const auto& f : req["query"].at("bool").at("filter").as_array()) {
      if (const auto* r = f.as_object().if_contains("range")) {
        lt = r->at("time").at("lt").to_number<int64_t>();
      }
    }
    // The cursor is the (time, message id) pair of a row already handed out. Time alone could not
    // tell apart rows that share it.
    std::optional<std::pair<int64_t, std::string>> after;
    if (const auto* sa = req.if_contains("search_after")) {
      after = {sa->as_array()[0].to_number<int64_t>(), std::string(sa->as_array()[1].as_string())};
    }
    std::vector<Doc> rows;
    for (const auto& d : docs_) {
      // The bound is exclusive: with "lt" 200 a row of time 100 stays, while one of time 200 or
      // 500 is dropped.
      if (d.time >= lt) continue;
      // Rows go out in descending order, so whatever is equal to or greater than the cursor has
      // been seen. After the cursor (100, "b"), the row (100, "a") still comes, but (100, "b") and
      // (100, "c") do not.
      if (after && std::make_pair(d.time, d.id) >= *after) continue;
      rows.push_back(d);
    }
    std::sort(rows.begin(), rows.end(), [](const Doc& a, const Doc& b) {
      return std::make_pair(a.time, a.id) > std::make_pair(b.time, b.id);
    });
    size_t size = static_cast<size_t>(req["size"].to_number<int64_t>());
    // The cut has to follow the sort. Cutting first would keep rows by their place in the fixed
    // list, and the cursor would then skip rows that were never returned.
    if (rows.size() > size) rows.resize(size);
    json::array hits;
    for (const auto& d : rows) {
      hits.push_back(json::object{
          {"_source",
           json::object{{"messageId", d.id}, {"queueName", d.queue}, {"time", d.time}}}});
    }
    // Boost.JSON reads the inner braces, a list holding one key and value pair, as an object,
    // which gives the nested "hits"."hits" of a search reply.
    return SearchResponse{200, json::serialize(json::object{{"hits", {{"hits", hits}}}})};
  }

  // Guards the two lists while requests are served. The test reads them without it, but only after
  // the run has sent its reply.
  std::mutex mu_;
  std::vector<std::string> bodies, indexes;

 private:
  std::vector<Doc> docs_;
};

// Each test gets its own node, two fresh key-value servers and a separate Admin attached to the
// node's coordinator, so nothing a test stores is seen by the next one.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup::Config cfg;
    cfg.NodeId = "node-admin-test";
    // Consensus data and user records share one server here, so a key listing through the user
    // store client also shows the consensus keys.
    cfg.ConsensusRedisUrl = consensus_.URL();
    cfg.UserStoreRedisUrl = consensus_.URL();
    cfg.PoolCredentials = {{"pool", pool_db_.Password()}};
    cfg.DeferPublicApi = true;
    auto z = startup::Run(cfg);
    ASSERT_TRUE(z.ok()) << z.error();
    node_ = std::move(*z);
    ASSERT_TRUE(node_->Pool().AddDatabase("db-test", pool_db_.URL()).ok());
    // The copy in user_ stays as it was first stored, which lets a test compare a later record
    // with it to prove that nothing changed.
    user_ = *publish::testusers::Payg("user-1", "");
    ASSERT_TRUE(node_->Coordinator().UpsertUser(Background(), user_, std::nullopt).ok());

    Config ac;
    ac.Username = kUser;
    ac.Password = kPassword;
    ac.RedactedTokenService = std::make_shared<publicapi::RedactedTokenService>(kUser, kPassword);
    auto a = Admin::New(ac);
    ASSERT_TRUE(a.ok()) << a.error();
    admin_ = std::move(*a);
    // The coordinator is attached before the serving thread starts, so no request of a fixture
    // test can meet an Admin without one.
    admin_->SetCoordinator(&node_->Coordinator());
    serving_ = std::thread([this] { (void)admin_->Server().Start("admin"); });
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so admin_ may be null and
    // serving_ may never have been started.
    if (admin_) (void)admin_->Shutdown();
    // Start runs on this thread, so Shutdown has to come first for the join to return. A
    // std::thread destroyed while still joinable would end the whole process.
    if (serving_.joinable()) serving_.join();
    // The Admin goes before the node because it holds a pointer to the coordinator that the node
    // owns.
    admin_.reset();
    node_.reset();
  }

  logserver::testing::HttpReply Get(const std::string& path) { return Call("GET", path); }
  logserver::testing::HttpReply Call(const std::string& method, const std::string& path,
                                     const std::string& body = "") {
    return Http(method, "http://" + admin_->Server().Addr() + path,
                {BasicAuth(kUser, kPassword), "Content-Type: application/json"}, body);
  }
  // The result is dereferenced unchecked because SetUp has added "db-test". The returned reference
  // relies on the pool keeping that database, since the result it is read through is a temporary.
  redis::Client& PoolClient() { return (*node_->Pool().GetDatabase("db-test"))->RedisClient(); }
  redis::Client& UserStoreClient() { return node_->UserStore().Client(); }
  // Every key of `client` whose name holds `part`, with its serialized value.
  std::map<std::string, std::string> KeysOf(redis::Client& client, const std::string& part) {
    std::map<std::string, std::string> out;
    auto keys = client.Do(Background(), {"KEYS", "*"}).Texts();
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) return out;
    for (const auto& k : *keys) {
      // The name is searched as plain text instead of being passed to KEYS as a pattern, so a
      // special character in `part` would match only itself.
      if (k.find(part) == std::string::npos) continue;
      auto v = client.Do(Background(), {"DUMP", k}).Text();
      // A key whose dump fails is kept with an empty value, so it still counts as present in the
      // comparison.
      out[k] = v.ok() ? *v : "";
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the servers declared first outlive
  // the node and the Admin that use them.
  zolvex::testing::EmbeddedKv consensus_, pool_db_;
  std::unique_ptr<startup::Zolvex> node_;
  std::unique_ptr<Admin> admin_;
  std::thread serving_;
  proto::User user_;
};

TEST_F(AdminTest, StuckMessageRunsSeeEveryRowOfOneTimeAndCancelThem) {
  auto db = node_->Pool().GetDatabase("db-test");
  ASSERT_TRUE(db.ok());
  // Three in-flight messages of a deleted queue share one time; one of them is still stored.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*uid::NewMessageId("db-test"));
  proto::Message m;
  // Only the middle id gets a stored message. The expected count of 3 therefore includes two rows
  // whose message no longer exists.
  m.set_messageid(ids[1]);
  m.set_queuename("gone");
  ASSERT_TRUE((*db)->PutMessage(Background(), user_.id(), m).ok());
  auto search = std::make_shared<FakeSearch>(std::vector<FakeSearch::Doc>{
      {ids[0], "gone", 100}, {ids[1], "gone", 100}, {ids[2], "gone", 100}, {"late", "gone", 500}});
  admin_->SetElasticSearchClient(search);

  // With batches of 2, the first pass returns the two highest ids of time 100, the second
  // continues after them and gets the last one, and the third is empty. The row "late" of time 500
  // lies beyond before=200 and is not counted.
  auto r = Get("/v2/queues/cancelStuckMessages?userId=user-1&before=200&batchSize=2");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"cancelledCount\":3}") << "a batch of 2 leaves the third row of time 100";
  // The second pass returns one row of a possible two and a third search still follows, so it is
  // the empty page that ends a run, not a short one.
  ASSERT_EQ(search->bodies.size(), 3u) << "two passes with rows, then one without";
  EXPECT_EQ(search->indexes[0], node_->Coordinator().ElasticSearchNamespace().EventInProgressIndex);
  json::object second = json::parse(search->bodies[1]).as_object();
  ASSERT_TRUE(second.contains("search_after")) << search->bodies[1];
  // The first cursor part is the time. It equals the time of the row still to come, so only the
  // message id in the second part lets that row through.
  EXPECT_EQ(second["search_after"].as_array()[0].to_number<int64_t>(), 100);
  EXPECT_FALSE(json::parse(search->bodies[0])
                   .as_object()["query"]
                   .at("bool")
                   .as_object()
                   .contains("must_not"))
      << "a user without queues has no must_not clause";
  // A message that is gone is not an error: the call succeeds and holds an empty optional, hence
  // the two separate checks.
  auto left = (*db)->GetMessage(Background(), user_.id(), ids[1]);
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(left->has_value()) << "the stored message was cancelled";

  EXPECT_EQ(Get("/v2/queues/cancelStuckMessages/stop").status, 400) << "the run has ended";
}

// A search that holds its first answer until the test lets it go.
class HeldSearch : public FakeSearch {
 public:
  using FakeSearch::FakeSearch;
  base::Result<SearchResponse> Search(const util::context::Context& ctx, const std::string& index,
                                      const std::string& body) override {
    {
      std::unique_lock<std::mutex> l(held_mu_);
      searching_ = true;
      cv_.notify_all();
      // Waiting gives up the lock, which lets WaitSearching and Release take it. released_ is
      // never set back, so later searches pass straight through.
      cv_.wait(l, [&] { return released_; });
    }
    return FakeSearch::Search(ctx, index, body);
  }
  void WaitSearching() {
    std::unique_lock<std::mutex> l(held_mu_);
    // The predicate makes the order of the two threads irrelevant: if the search was entered
    // before this call, searching_ is already true and the wait returns at once.
    cv_.wait(l, [&] { return searching_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(held_mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex held_mu_;
  std::condition_variable cv_;
  bool searching_ = false, released_ = false;
};

TEST_F(AdminTest, AStoppedRunAnswersWhatItHadDone) {
  auto search = std::make_shared<HeldSearch>(
      std::vector<FakeSearch::Doc>{{*uid::NewMessageId("db-test"), "gone", 100}});
  admin_->SetElasticSearchClient(search);
  logserver::testing::HttpReply run;
  // The run answers only when it ends, and its search is held until Release, so the request needs
  // a thread of its own.
  std::thread t([&] { run = Get("/v2/queues/cancelStuckMessages?userId=user-1"); });
  // From here on the first run is known to be inside its search. Without this wait the second
  // request could arrive first and become the run itself.
  search->WaitSearching();
  auto second = Get("/v2/queues/cancelStuckMessages?userId=user-1");
  // The checks up to the join are EXPECT and not ASSERT: a fatal one would leave the function with
  // `t` still joinable, which ends the process.
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.find("a cancelStuckMessages run is already in progress on this node"),
            std::string::npos);
  // The stop is answered while the search is still held, so it is in place before the run sees its
  // first row. That is why the count below is 0 although a row was waiting.
  EXPECT_EQ(Get("/v2/queues/cancelStuckMessages/stop").status, 200);
  search->Release();
  // The join makes `run` readable here, as the other thread writes it without a lock.
  t.join();
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "{\"cancelledCount\":0,\"stopped\":true}");
  EXPECT_EQ(Get("/v2/queues/cancelStuckMessages/stop").status, 400) << "the slot is free again";
}

TEST_F(AdminTest, UserRecordChangeKeepsAConcurrentWrite) {
  users::Store& store = node_->UserStore();
  int calls = 0;
  auto found = UpdateUserRecord(Background(), store, user_.id(), [&](proto::User& u) {
    // Only the first call interferes, otherwise the update would lose the race on each try. Call 1
    // sees the old record and its write is overtaken; call 2 starts from the record with maxqueues
    // 77 and adds the key, so both changes survive.
    if (++calls == 1) {
      // Another writer changes the quota between this read and the write.
      proto::User other = u;
      other.mutable_quota()->set_maxqueues(77);
      EXPECT_TRUE(store.PutUser(Background(), other).ok());
    }
    // The callback may run more than once, each time on a freshly read record, so it must set
    // values in a way that can be repeated.
    u.mutable_signingkeys()->set_current("c2");
    return base::Result<bool>(true);
  });
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(*found);
  EXPECT_EQ(calls, 2) << "the change ran again on the newer record";
  auto stored = store.GetUserRecord(Background(), user_.id());
  ASSERT_TRUE(stored.ok() && *stored != nullptr);
  EXPECT_EQ((*stored)->quota().maxqueues(), 77);
  EXPECT_EQ((*stored)->signingkeys().current(), "c2");

  // An unknown user gives a successful result holding false. The callback would have returned
  // true, so the false comes from the missing record.
  auto missing = UpdateUserRecord(Background(), store, "nobody",
                                  [](proto::User&) { return base::Result<bool>(true); });
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// The "error" text of a JSON error reply; empty for any other body.
std::string ErrorOf(const logserver::testing::HttpReply& r) {
  // The overload with an error code reports text that is not JSON through `ec` instead of
  // throwing, so a plain-text reply becomes an empty string and a failed check.
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.as_object().at("error").as_string());
}

// The body of an upsert of a new user with every required field.
std::string UpsertBody(const std::string& id) {
  return json::serialize(json::object{{"userId", id},
                                      {"active", true},
                                      {"passwordHash", "cHc="},
                                      {"readOnlyPasswordHash", "cHc="},
                                      {"maxTopics", 10},
                                      {"maxEndpointsPerTopic", 10},
                                      {"maxMessageSize", 1000},
                                      {"maxRetries", 3},
                                      {"maxSchedules", 10},
                                      {"maxMessagesPerDay", 1000},
                                      {"maxDlqSize", 10},
                                      {"maxDlqRetentionTimeMillis", 1000},
                                      {"httpTimeout", 30},
                                      {"maxDelay", 100},
                                      {"maxRequestsPerSecond", 10},
                                      {"maxEventsSize", 100}});
}

TEST_F(AdminTest, AUserIdWithAColonIsRefusedBeforeAnythingIsTouched) {
  // user-1's own keys: a schedule and an ordered queue with a message in its database, its
  // URL groups in the user store.
  ASSERT_FALSE(PoolClient()
                   .Do(Background(), {"HSET", ns::ScheduleKey("user-1", "s1"), "cron", "* * * * *"})
                   .Err()
                   .has_value());
  ASSERT_FALSE(PoolClient()
                   .Do(Background(), {"XADD", ns::OrderedQueueKey("user-1", "vq"), "*", "m", "x"})
                   .Err()
                   .has_value());
  ASSERT_FALSE(
      UserStoreClient().Do(Background(), {"HSET", ns::TopicsKey("user-1"), "t", "x"}).Err());
  // Both snapshots are taken after the keys above are written. Later comparisons of the whole maps
  // catch a key that was removed, added or altered.
  const auto pool_before = KeysOf(PoolClient(), "user-1");
  const auto store_before = KeysOf(UserStoreClient(), "user-1");
  ASSERT_EQ(pool_before.size(), 2u);
  // The user store holds at least the URL groups and the user record. This is a lower bound
  // because the same server also keeps consensus data.
  ASSERT_GE(store_before.size(), 2u);

  // The valid id stands first on purpose: a handler that checked ids one by one while updating
  // would already have set maxTopics to 7 for user-1 when it reached the bad one.
  const std::string quotas = R"({"field":"maxTopics","to":7,"userIds":["user-1","user-1:x"]})";
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/v2/users/user-1:schedules", ""},
      {"DELETE", "/v2/users/user-1:queues:ordered", ""},
      {"DELETE", "/v2/users/user-1:topics", ""},
      {"POST", "/v2/users", UpsertBody("user-1:topics")},
      {"GET", "/v2/users/user-1:topics", ""},
      {"GET", "/v2/users/user-1:topics/redactedToken", ""},
      {"POST", "/v2/users/user-1:topics/keys", R"({"currentSigningKey":"a","nextSigningKey":"b"})"},
      {"GET", "/v2/user-metrics/user-1:topics", ""},
      {"GET", "/v2/users/user-1:x/flowControl/k/resetRate", ""},
      {"GET", "/v2/users/user-1:x/flowControl/k/wakerTask/5", ""},
      {"DELETE", "/v2/users/user-1:x/flowControl/k/wakerTask", ""},
      {"GET", "/v2/rpsLimit/toggle?userId=user-1:x", ""},
      {"GET", "/v2/schedules/addMissingTaskSchedule?userId=user-1:schedules&scheduleId=s1", ""},
      {"GET", "/v2/queues/cancelStuckMessages?userId=user-1:x", ""},
      {"POST", "/v2/backgroundTasks/cancelQueue?userId=user-1:x&queueName=vq", ""},
      {"POST", "/v2/backgroundTasks/bulkAction?userId=user-1:x&mode=zolvex&actionId=a", ""},
      {"GET", "/v2/activeBulkActions/filters?userId=user-1:x&mode=zolvex", ""},
      {"POST", "/v2/quotas/updateAll", quotas},
  };
  // The state is compared after each case and not once at the end, so a failure names the route
  // that touched the keys.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto r = Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(ErrorOf(r).find("contains \":\""), std::string::npos) << r.body;
    EXPECT_EQ(KeysOf(PoolClient(), "user-1"), pool_before);
    EXPECT_EQ(KeysOf(UserStoreClient(), "user-1"), store_before);
  }
  auto stored = node_->UserStore().GetUserRecord(Background(), "user-1");
  ASSERT_TRUE(stored.ok() && *stored != nullptr);
  EXPECT_EQ((*stored)->quota().maxtopics(), user_.quota().maxtopics())
      << "the list of a quota update is checked before its first user";

  // A pattern character in an unknown id matches only itself in the clean-up.
  auto r = Call("DELETE", "/v2/users/user-*");
  // Removing an id that has no record still answers 200. If "*" acted as a wildcard in that
  // clean-up, "user-*" would take in the keys of user-1, which the next two checks would show.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeysOf(PoolClient(), "user-1"), pool_before);
  EXPECT_EQ(KeysOf(UserStoreClient(), "user-1"), store_before);
}

TEST_F(AdminTest, RemoveUserTakesAnyTimeout) {
  struct Case {
    std::string timeout;
    long status;
  };
  // The second value is the largest signed 64-bit integer, so adding to it or scaling it would
  // overflow. Zero and negative values leave no time at all, and the removal has to fail.
  const std::vector<Case> cases = {{"9223372036", 200},
                                   {"9223372036854775807", 200},
                                   {"100", 200},
                                   {"0", 500},
                                   {"-9223372036854775807", 500}};
  for (const Case& k : cases) {
    SCOPED_TRACE("timeout=" + k.timeout);
    // The user is stored again in each round because the rounds that succeed have removed it.
    proto::User u = *publish::testusers::Payg("gone", "");
    ASSERT_TRUE(node_->Coordinator().UpsertUser(Background(), u, std::nullopt).ok());
    auto r = Call("DELETE", "/v2/users/gone?timeout=" + k.timeout);
    EXPECT_EQ(r.status, k.status) << r.body;
    auto stored = node_->UserStore().GetUserRecord(Background(), "gone");
    ASSERT_TRUE(stored.ok());
    // Both sides are booleans, so this checks two directions at once: 200 means the record is
    // gone, and 500 means it is still there.
    EXPECT_EQ(*stored == nullptr, k.status == 200) << "removed only when the reply says so";
  }
}

TEST_F(AdminTest, UsersWithSpecialCharactersInTheirIdsAreReachable) {
  const std::string id = "m e@x/?#%+";
  // The id with its reserved characters escaped: the space is %20, "@" %40, "/" %2F, "?" %3F, "#"
  // %23, "%" %25 and "+" %2B. Unescaped, "/" would split the path and "?" or "#" would end it.
  const std::string path = "m%20e%40x%2F%3F%23%25%2B";
  proto::User u = *publish::testusers::Payg(id, "");
  ASSERT_TRUE(node_->Coordinator().UpsertUser(Background(), u, std::nullopt).ok());

  auto list = Get("/v2/list-user-metrics");
  // The list page has to escape the id in its links exactly as the routes decode it, or a click on
  // such a user would lead nowhere.
  EXPECT_NE(list.body.find("href=\"/v2/user-metrics/" + path + "\""), std::string::npos)
      << list.body;
  auto metrics = Get("/v2/user-metrics/" + path);
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_TRUE(json::parse(metrics.body).at("found").as_bool());
  auto got = Get("/v2/users/" + path);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body).at("user").at("id").as_string(), id);
  auto token = Get("/v2/users/" + path + "/redactedToken");
  EXPECT_EQ(token.status, 200) << token.body;
  auto keys = Call("POST", "/v2/users/" + path + "/keys",
                   R"({"currentSigningKey":"c9","nextSigningKey":"n9"})");
  EXPECT_EQ(keys.status, 200) << keys.body;
  auto stored = node_->UserStore().GetUserRecord(Background(), id);
  ASSERT_TRUE(stored.ok() && *stored != nullptr);
  EXPECT_EQ((*stored)->signingkeys().current(), "c9");
  // The escaped slash belongs to the flow-control key, which reads "k/1". Decoding before the
  // route is matched would add a path segment and miss the route.
  EXPECT_EQ(Get("/v2/users/" + path + "/flowControl/k%2F1/resetRate").status, 200);

  // An escaped ":" is refused as a plain one; a broken escape is bad input.
  EXPECT_EQ(Call("DELETE", "/v2/users/user-1%3Aschedules").status, 400);
  auto broken = Get("/v2/users/m%zz");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(ErrorOf(broken).find("invalid URL escape"), std::string::npos) << broken.body;

  EXPECT_EQ(Call("DELETE", "/v2/users/" + path).status, 200);
  stored = node_->UserStore().GetUserRecord(Background(), id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, nullptr);
  // The neighbouring user must survive the removal. The first read asserts success so that the
  // second can be dereferenced.
  ASSERT_TRUE(node_->UserStore().GetUserRecord(Background(), "user-1").ok());
  EXPECT_NE(*node_->UserStore().GetUserRecord(Background(), "user-1"), nullptr);
}

// A local port on which nothing listens.
int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one.
  // getsockname then reads that choice back, and as listen is never called, a connection to it is
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(AdminTest, AddingAnUnreachableDatabaseFailsAtOnceWithItsCause) {
  // No server at all, and a server that wants a password the URL does not give.
  const std::vector<int> ports = {RefusedPort(), pool_db_.Port()};
  for (int port : ports) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    SCOPED_TRACE(addr);
    auto t0 = std::chrono::steady_clock::now();
    auto r = Call("POST", "/v2/databases",
                  json::serialize(json::object{{"id", "bad"}, {"url", "redis://" + addr}}));
    // The steady clock is not moved by changes of the system time. The limit fails the test if the
    // server keeps retrying instead of answering with the first cause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(r.status, 500);
    const std::string head =
        "failed to add database: failed to create database: failed to ping redis at " + addr + ": ";
    // rfind with position 0 can only match at the very start, so this is a prefix test. The size
    // check after it then proves that some cause follows the prefix.
    EXPECT_EQ(r.body.rfind(head, 0), 0u) << r.body;
    EXPECT_GT(r.body.size(), head.size()) << "the reply ends with the cause";
    // Only "db-test" from SetUp remains: a database that could not be reached must not stay in the
    // pool, not even under its id.
    EXPECT_EQ(node_->Pool().Size(), 1u);
    EXPECT_FALSE(node_->Pool().GetDatabase("bad").ok());
  }
  EXPECT_EQ(Get("/v2/liveness").status, 200);
}

// No fixture here, because AdminTest attaches a coordinator and this test needs an Admin that
// never gets one.
TEST(AdminNoCoordinatorTest, RoutesBeforeTheCoordinatorIsAttachedSayItIsNotReady) {
  Config ac;
  ac.Username = kUser;
  ac.Password = kPassword;
  auto a = Admin::New(ac);
  ASSERT_TRUE(a.ok()) << a.error();
  std::unique_ptr<Admin> admin = std::move(*a);
  std::thread serving([&] { (void)admin->Server().Start("admin"); });
  std::string base = "http://" + admin->Server().Addr();
  EXPECT_EQ(Http("GET", base + "/v2/liveness").body, "OK");
  EXPECT_EQ(Http("GET", base + "/v2/node-metrics").status, 401) << "credentials come first";
  auto hosts = Http("GET", base + "/v2/host-blocker", {BasicAuth(kUser, kPassword)});
  // The two routes report the same condition with different codes, 500 here and 503 for the
  // background task routes, so both are pinned down.
  EXPECT_EQ(hosts.status, 500);
  // Parsed values are compared instead of text, so the indentation of the reply does not matter.
  EXPECT_EQ(json::parse(hosts.body), (json::object{{"error", "coordinator is not ready"}}));
  auto tasks = Http("GET", base + "/v2/backgroundTasks/status", {BasicAuth(kUser, kPassword)});
  EXPECT_EQ(tasks.status, 503);
  EXPECT_EQ(json::parse(tasks.body), (json::object{{"error", "coordinator is not ready"}}));
  (void)admin->Shutdown();
  serving.join();
}

TEST(AdminStartupTest, ANodeOutsideDevelopmentModeServesItsAdminApi) {
  // Declared before the node, so it is destroyed after it and the node never outlives its server.
  zolvex::testing::EmbeddedKv consensus;
  startup::Config cfg;
  cfg.NodeId = "node-hosted";
  cfg.DevMode = false;
  // Only a password is configured, yet the requests below log in as kUser, so that name is what
  // the node uses by itself.
  cfg.AdminPassword = kPassword;
  cfg.ConsensusRedisUrl = consensus.URL();
  cfg.UserStoreRedisUrl = consensus.URL();
  cfg.DeferPublicApi = true;
  auto z = startup::Run(cfg);
  ASSERT_TRUE(z.ok()) << z.error();
  auto names = (*z)->CloserNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "watchUsage");
  EXPECT_EQ(names[1], "adminApi");
  std::string base = "http://" + (*z)->AdminAddress();
  EXPECT_EQ(Http("GET", base + "/v2/liveness").body, "OK");
  // Liveness would answer even without a coordinator. This route gives 503 in that case, so 200
  // proves the node attached one.
  auto status = Http("GET", base + "/v2/backgroundTasks/status", {BasicAuth(kUser, kPassword)});
  EXPECT_EQ(status.status, 200) << "the coordinator is attached: " << status.body;
  // The node is stopped explicitly so that a failing shutdown shows up as a test failure while the
  // key-value server is still running.
  EXPECT_TRUE((*z)->Shutdown().ok());
}

}  // namespace
}  // namespace zolvex::api::admin
