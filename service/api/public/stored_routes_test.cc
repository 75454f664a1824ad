// The routes over stored state (messages, URL groups, queues, schedules, flow control, workflow
// runs), driven with curl against the API on real embedded servers.
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/eventually.h"
#include "gtest/gtest.h"
#include "logserver/eventserver/eventserver.h"
#include "service/api/public/public.h"
#include "service/backgroundworker/background_worker.h"
#include "service/deliver/test_receiver.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/publish/pipeline/pipeline.h"
#include "service/testing/embedded_kv.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"
#include "service/util/redisutil/redisutil.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zolvex::api::publicapi {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using base::testing::Eventually;
using util::context::Background;

// One HTTP answer as the tests see it. A status of 0 means that no HTTP reply arrived, because
// curl did not start, could not connect or ran out of time. As 0 matches no expected code, such a
// failure shows up at the first status check.
struct Reply {
  int status = 0;
  std::string body;
  // A body that does not parse gives a null value, not an exception from the parser. The mistake
  // then surfaces at the accessor the test applies next, so a test that may get an error page
  // checks the status before it reads fields.
  json::value Json() const {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

// curl with `args` (already shell-quoted): the status and the body.
Reply Curl(const std::string& args) {
  // The -w option makes curl append a newline and the status code after the body, which is the
  // only way the status gets back through the pipe. The string goes through a shell, so callers
  // must quote URLs holding a ? or &. The 30-second limit keeps a hung route from blocking the
  // test run.
  std::string cmd = "curl -s -m 30 -w '\\n%{http_code}' " + args + " 2>/dev/null";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  // The output is drained to its end before pclose, because closing the pipe early could stop curl
  // in the middle of a large body and lose the status that follows it.
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  // The search runs from the end because a body may hold newlines itself, while the last one is
  // the one curl was told to add. For the output "[]", newline, "200", the newline is at index 2,
  // so the status becomes 200 and the body "[]".
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
  }
  return r;
}

// The name under which SetUp registers the embedded server in the pool. The users are assigned to
// it and the fixtures make message ids for it, so these uses have to agree; one test reads it back
// out of a message id.
constexpr char kDb[] = "dev_redis_stored";
constexpr char kPassword[] = "pw-stored";

// Runs the real API over an embedded key-value server, with two users sharing one database.
// Requests go out through curl to base_, while the tests may also reach behind the API through
// client_, store_ and pool_ to prepare or check state. A derived fixture adds further services
// through Configure and takes them down in Release.
class StoredRoutesTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, since each part takes the ones before it: client, user store, pool,
  // publisher, pipeline, then the API. The users come last, so a service started in Configure does
  // not find them in the store yet.
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    store_ = std::move(*users::Store::New(client_, nullptr, "node-a", logging::New()));
    // One validator result is used for both the publisher and the API configuration, so that a URL
    // is judged by the same rules in both places.
    auto v = validation::URLValidator::New(true, {}, {});
    ASSERT_TRUE(v.ok());
    pool::Pool::Options po;
    po.consensus = client_;
    po.partitions_per_db = 4;
    po.connections_per_db = 16;
    // An hour is far longer than a test lasts, so the periodic sync plays no part here; the
    // database gets into the pool through the explicit AddDatabase call below.
    po.first_sync = po.sync_period = std::chrono::hours(1);
    po.credentials = {{"kv", kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(std::move(po)));
    ASSERT_TRUE(pool_->AddDatabase(kDb, kv_.URL()).ok());
    auto publisher = std::make_shared<publish::Publisher>(store_, pool_, *v);
    // The publisher is kept as a member besides being handed to the pipeline, because the derived
    // fixture gives the same object to its background worker.
    publisher_ = publisher;
    pipeline_ = std::make_unique<publish::pipeline::PublisherPipeline>(publisher, pool_, store_);
    // The configuration carries raw pointers to the store and the pipeline. The fixture owns both,
    // so they have to live until api_ is reset in TearDown.
    Config cfg{.Logger = logging::New(),
               .Threads = 4,
               .UserStore = store_.get(),
               .Pipe = pipeline_.get(),
               .UrlValidator = *v,
               .AdminTokens = admin_};
    // This must come before New, which consumes the configuration by move; anything set afterwards
    // would not reach the API. By now the client, store, pool and publisher exist, and an override
    // may rely on them.
    Configure(cfg);
    auto api = New(std::move(cfg));
    ASSERT_TRUE(api.ok()) << api.error().ToString();
    api_ = std::move(*api);
    // Start serves until the server is closed, hence the separate thread. Its result is checked
    // there too, so a server that ends with an error fails the test even when each request went
    // well.
    thread_ = std::thread([this] { EXPECT_TRUE(api_->Server().Start("public").ok()); });
    base_ = "http://" + api_->Server().Addr();
    AddUser("alice");
    AddUser("bob");
    // Requests are alice's unless a test says otherwise; bob exists to show that one user's ids
    // mean nothing to another.
    auth_ = Auth("alice");
    dest_ = "http://127.0.0.1:" + std::to_string(receiver_.Port());
  }
  // The order matters. Closing the server lets Start return so that the join can finish; then the
  // API goes, as it holds raw pointers to what Release destroys; Release stops its services while
  // the pool still works; the pool is shut down last.
  void TearDown() override {
    (void)api_->Server().CloseWithin(std::chrono::milliseconds(2000));
    thread_.join();
    api_.reset();
    Release();
    (void)pool_->Shutdown();
  }
  // Hooks of fixtures that give the API more of the pipeline.
  virtual void Configure(Config&) {}
  // Runs after the API is gone and before the pool shuts down, so an override can let its threads
  // finish work that still needs the pool.
  virtual void Release() {}

  // Stores an active user directly, without going through the API. The assertion inside ends only
  // this helper, not the SetUp that called it, though the failure is still recorded.
  void AddUser(const std::string& id) {
    // Computed once per process and shared, as the users all have the same password; hashing again
    // for each user of each test would only cost time.
    static const std::string hash = *HashPassword(kPassword);
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_passwordhash(hash);
    u.set_databaseid(kDb);
    // Several expected replies depend on these limits: a queue parallelism of 11 is refused
    // against 10, and a global parallelism of 101 against 100. Changing a value here means
    // changing those texts. The retry limit of 5 differs from the default of 3, so a test that
    // reads 3 sees the default and not the quota.
    proto::Quota* q = u.mutable_quota();
    q->set_maxrequestspersecond(-1);
    q->set_maxmessagesize(1 << 20);
    q->set_maxdelay(7 * 24 * 3600);
    q->set_maxretries(5);
    q->set_maxmessagesperday(1000);
    q->set_maxqueues(10);
    q->set_maxparallelism(10);
    q->set_maxtopics(10);
    q->set_maxendpointspertopic(10);
    q->set_maxschedules(10);
    q->set_maxglobalparallelism(100);
    ASSERT_TRUE(store_->PutUser(Background(), u).ok());
  }
  // Builds the header argument for curl, already quoted for the shell. The trailing space is part
  // of the contract: callers append the next argument directly.
  std::string Auth(const std::string& user) {
    return "-H 'Authorization: Bearer " + *UserToken{user, kPassword, "", 0}.Encode() + "' ";
  }
  // Publishes as alice to a single URL and returns the message id. The caller's extra arguments
  // must include a data option, since that is what makes curl send a POST. A URL group would not
  // fit here, as its reply is an array. The status check is an EXPECT because ASSERT needs a
  // function returning void.
  std::string Publish(const std::string& extra, const std::string& path) {
    Reply r = Curl(auth_ + extra + " '" + base_ + "/v2/publish/" + path + "'");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.Json().at("messageId").as_string());
  }

  // Members are destroyed in reverse order, so the embedded server and the receiver, declared
  // first, outlast the client, store, pool and API built on them. Keep new members that use the
  // server below this line.
  zolvex::testing::EmbeddedKv kv_;
  deliver::testing::TestReceiver receiver_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<users::Store> store_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<publish::Publisher> publisher_;
  // The same service is given to the API and used by tests to generate admin digests. A second
  // instance in a test would not be the one the API checks against.
  std::shared_ptr<RedactedTokenService> admin_ =
      std::make_shared<RedactedTokenService>("admin", "admin-pw");
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<Public> api_;
  std::thread thread_;
  // The root of the API's URL, alice's authorization argument with its trailing space, and the
  // root of the local receiver's URL.
  std::string base_, auth_, dest_;
};

TEST_F(StoredRoutesTest, MessagesGetRetryNowAndCancel) {
  // The delay keeps the message waiting for the whole test, so the read, retry and cancel below
  // find it in storage.
  const std::string id = Publish(
      "-H 'Nelvora-Delay: 60s' -H 'Nelvora-Forward-X-Custom: v1' -d hello", dest_ + "/in?x=1");
  Reply got = Curl(auth_ + base_ + "/v2/messages/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  json::object m = got.Json().as_object();
  EXPECT_EQ(m.at("messageId").as_string(), id);
  EXPECT_EQ(m.at("url").as_string(), dest_ + "/in?x=1");
  EXPECT_EQ(m.at("method").as_string(), "POST");
  EXPECT_EQ(m.at("body").as_string(), "hello");
  EXPECT_FALSE(m.contains("bodyBase64"));
  // No retries header was sent, so this is the default and not the user's quota of 5.
  EXPECT_EQ(m.at("maxRetries").as_int64(), 3);
  EXPECT_EQ(m.at("header").at("X-Custom").as_array().at(0).as_string(), "v1");
  // Both times are in milliseconds, so the 60 s delay appears as a difference of about 60000. The
  // tolerance of one second allows for the two times being taken at slightly different moments.
  int64_t wait = m.at("notBefore").as_int64() - m.at("createdAt").as_int64();
  EXPECT_NEAR(static_cast<double>(wait), 60000, 1000);
  // The reply keeps the declared field order.
  EXPECT_LT(got.body.find("\"messageId\""), got.body.find("\"url\""));
  EXPECT_LT(got.body.find("\"maxRetries\""), got.body.find("\"notBefore\""));

  // Another user's id is not found; a foreign id is refused.
  EXPECT_EQ(Curl(Auth("bob") + base_ + "/v2/messages/" + id).status, 404);
  Reply bad = Curl(auth_ + base_ + "/v2/messages/xyz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid message id: invalid message id"})");

  // The cancel that follows still has to count 1, so asking for an immediate retry must leave the
  // message stored and cancellable.
  Reply retry = Curl(auth_ + "-X POST " + base_ + "/v2/messages/" + id + "/retry");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, "OK");

  Reply cancel = Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id);
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(cancel.body, R"({"cancelled":1})");
  Reply gone = Curl(auth_ + base_ + "/v2/messages/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"message " + id + " not found\"}");
  // A cancel that finds nothing is a 404 and not a success with a count of 0. The concurrent
  // cancel test below relies on the same distinction.
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id).status, 404);
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/messages/" + id + "/retry").status, 404);

  // The message has been cancelled by now, yet its database is still reported: the answer comes
  // from the id itself and not from a stored message.
  Reply decoded = Curl(auth_ + base_ + "/v2/util/decode-message-id/" + id);
  EXPECT_EQ(decoded.status, 201);
  EXPECT_EQ(decoded.Json().at("databaseId").as_string(), kDb);
}

// A message's own redact fields hash what they name; a body that is not text is shown in Base64.
TEST_F(StoredRoutesTest, MessagesShowRedactedAndBinaryFields) {
  const std::string id = Publish(
      "-H 'Nelvora-Delay: 1h' -H 'Nelvora-Redact-Fields: body,header[Authorization]' "
      "-H 'Nelvora-Forward-Authorization: secret' -H 'Nelvora-Forward-X-Other: plain' -d hello",
      dest_ + "/r");
  json::object m = Curl(auth_ + base_ + "/v2/messages/" + id).Json().as_object();
  const std::string hashed(m.at("body").as_string());
  EXPECT_EQ(hashed.rfind("REDACTED:", 0), 0u) << hashed;
  // The prefix takes 9 characters and the hash 64, so the field is 73 long although the body
  // "hello" has only 5. The size therefore gives away nothing about the original.
  EXPECT_EQ(hashed.size(), 9u + 64u);
  EXPECT_EQ(std::string(m.at("header").at("Authorization").as_array().at(0).as_string())
                .rfind("REDACTED:", 0),
            0u);
  // This header was not named in the redact list, which shows that redaction goes header by header
  // and does not cover the whole set.
  EXPECT_EQ(m.at("header").at("X-Other").as_array().at(0).as_string(), "plain");

  // The two bytes are not valid UTF-8 and would be awkward to pass through a shell argument, so
  // curl reads them from a file. The temporary stream closes at the end of its statement, which
  // puts the bytes on disk before curl starts.
  const std::string file = ::testing::TempDir() + "/binary_body";
  std::ofstream(file, std::ios::binary) << std::string("\xff\xfe");
  const std::string bin =
      Publish("-H 'Nelvora-Delay: 1h' --data-binary '@" + file + "'", dest_ + "/b");
  json::object b = Curl(auth_ + base_ + "/v2/messages/" + bin).Json().as_object();
  EXPECT_FALSE(b.contains("body"));
  // Bytes ff fe are sixteen bits, split as 111111, 111111 and 1110 padded to 111000. Those are the
  // values 63, 63 and 56, written as two slashes and a 4, with one = for the missing third byte.
  EXPECT_EQ(b.at("bodyBase64").as_string(), "//4=");
}

// Many concurrent cancels of one message: exactly one removes it, and only that one says so.
TEST_F(StoredRoutesTest, ConcurrentCancelsCountOneRemoval) {
  const std::string id = Publish("-H 'Nelvora-Delay: 1h' -d x", dest_ + "/c");
  // The vector gets its full size before any thread starts. Each thread writes one element of its
  // own, so no lock is needed; growing the vector meanwhile would move elements that threads are
  // writing.
  std::vector<Reply> replies(12);
  std::vector<std::thread> ts;
  for (auto& r : replies) {
    ts.emplace_back([&] { r = Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id); });
  }
  for (auto& t : ts) t.join();
  // The counts in the replies are added up, and not just the 202 statuses, so a reply that claims
  // more than one removal fails the test as well.
  int64_t removed = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.status == 202 || r.status == 404) << r.status << " " << r.body;
    if (r.status == 202) removed += r.Json().at("cancelled").as_int64();
  }
  EXPECT_EQ(removed, 1);
}

TEST_F(StoredRoutesTest, CancelByIdsHonoursTheFilter) {
  const std::string a = Publish("-H 'Nelvora-Delay: 1h' -d a", dest_ + "/a");
  const std::string b = Publish("-H 'Nelvora-Delay: 1h' -d b", dest_ + "/b");
  // One comma-joined element is split; the url filter spares b.
  Reply r = Curl(auth_ + "-X DELETE -d '{\"messageIds\":\"" + a + ", " + b + "\",\"url\":\"" +
                 dest_ + "/a\"}' " + base_ + "/v2/messages");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"cancelled":1})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + a).status, 404);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + b).status, 200);
  // A list with a bad id in it is refused whole: the good ids before it are not cancelled.
  const std::string c = Publish("-H 'Nelvora-Delay: 1h' -d c", dest_ + "/c");
  // The bad id stands between b and c, so a good id on either side of it is checked to have
  // survived.
  Reply bogus = Curl(auth_ + "-X DELETE -d '{\"messageIds\":[\"" + b + "\",\"msg_bogus\",\"" + c +
                     "\"]}' " + base_ + "/v2/messages");
  EXPECT_EQ(bogus.status, 400) << bogus.body;
  EXPECT_EQ(bogus.body.rfind(R"({"error":"invalid message id: )", 0), 0u) << bogus.body;
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + b).status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + c).status, 200);
  // This request names nothing to cancel, and on this route a request without a filter means every
  // message. Ignoring the misspelled parameter would turn a typing error into a full cancellation,
  // so it has to be refused.
  Reply unknown = Curl(auth_ + "-X DELETE '" + base_ + "/v2/messages?foo=1'");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"unknown query parameter: foo"})");
}

// Goes through the life of one queue: refused creations, creation with defaults, pause and resume,
// update and deletion. The name q1 is reused in the refusals on purpose, so the empty list after
// them shows that a refused request leaves no queue behind.
TEST_F(StoredRoutesTest, Queues) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"queueName":"q1","parallelism":0})", 400,
       R"({"error":"Parallelism must be a positive integer."})"},
      {R"({"queueName":"q1","parallelism":11})", 412,
       R"({"error":"quota maxParallelism exceeded, current limit: 10"})"},
      {R"({"queueName":"bad!"})", 400,
       R"({"error":"queueName must be alphanumeric, hyphen, underscore, or period"})"},
      {R"({"queueName":"q1","other":1})", 400, R"({"error":"json: unknown field \"other\""})"},
      {R"({"parallelism":2})", 400,
       R"({"error":"Key: 'PutQueueRequest.QueueName' Error:Field validation for 'QueueName' failed on the 'required' tag"})"},
  };
  // Replies are compared as whole texts, since clients may read the messages. Exceeding the quota
  // is told apart by its status: parallelism 0 is a plain 400, while 11 against the limit of 10 is
  // a 412.
  for (const auto& c : cases) {
    Reply r = Curl(auth_ + "-d '" + c.body + "' " + base_ + "/v2/queues/");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/").body, "[]");  // refusals created nothing

  Reply put = Curl(auth_ + "-d '{\"queueName\":\"q1\"}' " + base_ + "/v2/queues/");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  // The path is in capitals to show that the route matches without regard to case. The comparison
  // with a piece of raw text also fixes the order of the fields, which a parsed object would not
  // show.
  Reply list = Curl(auth_ + base_ + "/v2/QUEUES/");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"q1","parallelism":1,"lag":-2,"paused":false)"),
            std::string::npos)
      << list.body;

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/queues/q1/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/q1").Json().at("paused").as_bool(), true);
  EXPECT_EQ(Curl(auth_ + "-X PATCH " + base_ + "/v2/queues/q1/resume").status, 200);
  json::value q1 = Curl(auth_ + base_ + "/v2/queues/q1").Json();
  EXPECT_EQ(q1.at("paused").as_bool(), false);
  EXPECT_EQ(q1.at("name").as_string(), "q1");
  // Putting an existing queue again changes it and is not refused as a duplicate; the parallelism
  // goes from the default 1 to 3.
  ASSERT_EQ(
      Curl(auth_ + "-d '{\"queueName\":\"q1\",\"parallelism\":3}' " + base_ + "/v2/queues/").status,
      200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/q1").Json().at("parallelism").as_int64(), 3);

  Reply none = Curl(auth_ + base_ + "/v2/queues/nope");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"queue nope not found"})");
  // Without a name the delete is refused outright; it must not be taken as a wish to delete every
  // queue.
  Reply empty = Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"queue name must be specified"})");
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/q1").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/").body, "[]");
  // Deleting a queue that is already gone still succeeds, so a client may repeat the request.
  // Reading a missing queue is a 404, as shown above.
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/q1").status, 200);
}

// Follows one group from creation to its use by a schedule. Adding endpoints creates the group,
// publishing to its name fans out to its endpoints, and removal by name leaves the rest in place.
TEST_F(StoredRoutesTest, UrlGroups) {
  Reply add = Curl(auth_ + "-d '{\"endpoints\":[{\"url\":\"" + dest_ +
                   "/e1\",\"name\":\"one\"},{\"url\":\"" + dest_ + "/e2\"}]}' " + base_ +
                   "/v2/topics/g1/endpoints");
  EXPECT_EQ(add.status, 201) << add.body;
  EXPECT_EQ(add.body, "Created");
  Reply got = Curl(auth_ + base_ + "/v2/topics/g1");
  ASSERT_EQ(got.status, 200) << got.body;
  json::object t = got.Json().as_object();
  EXPECT_EQ(t.at("name").as_string(), "g1");
  EXPECT_EQ(t.at("endpoints").as_array().size(), 2u);
  EXPECT_EQ(t.at("retries").as_int64(), 3);
  EXPECT_EQ(t.at("method").as_string(), "POST");
  EXPECT_EQ(t.at("forwardAllHeaders").as_bool(), false);
  // An admin token sees the marked fields masked.
  auto [digest, exp] = admin_->Generate("alice");
  // The same group read with an admin token for alice. The checks look at raw text with a space
  // after the colon, because the masked reply is laid out differently from the compact one the
  // user gets. The name stays readable while the endpoint URLs are replaced.
  Reply admin = Curl("-H 'Authorization: Bearer " +
                     *UserToken{"alice", digest, kTokenTypeAdmin, exp}.Encode() + "' " + base_ +
                     "/v2/topics/g1");
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.body.find("/e1"), std::string::npos) << admin.body;
  EXPECT_NE(admin.body.find("\"name\": \"g1\""), std::string::npos) << admin.body;
  EXPECT_NE(admin.body.find("[REDACTED, len="), std::string::npos) << admin.body;

  Reply pub = Curl(auth_ + "-d hi " + base_ + "/v2/publish/g1");
  EXPECT_EQ(pub.status, 201) << pub.body;
  json::array sent = pub.Json().as_array();
  // One reply element per endpoint, so two here. The loop checks only the common prefix "/e", so
  // it does not depend on the order in which the endpoints come back.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_TRUE(s.as_object().contains("messageId"));
    EXPECT_EQ(std::string(s.at("url").as_string()).rfind(dest_ + "/e", 0), 0u);
  }

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } refusals[] = {
      {"POST", "/v2/topics/bad!/endpoints", R"({"endpoints":[]})", 400,
       R"({"error":"topicName must be alphanumeric, hyphen, underscore, or period"})"},
      {"POST", "/v2/topics/g9/endpoints", R"({"endpoints":[]})", 404,
       R"({"error":"topic g9 not found"})"},
      {"POST", "/v2/topics/g1/endpoints", R"({"endpoints":[{"url":"x"}]})", 400,
       R"({"error":"Key: 'AddEndpoint.Url' Error:Field validation for 'Url' failed on the 'url' tag"})"},
      {"DELETE", "/v2/topics/g1/endpoints", R"({"endpoints":[{"url":"u","name":"n"}]})", 400,
       R"({"error":"only one of the url or the name should be given"})"},
      {"DELETE", "/v2/topics/g1/endpoints", R"({"endpoints":[{}]})", 400,
       R"({"error":"one of the url or the name should be given"})"},
  };
  // The refusals run while g1 exists with two endpoints. An empty endpoint list for the unknown g9
  // is a 404, so adding nothing does not create a group. A removal has to name an endpoint by
  // exactly one of URL and name: both together and neither are each refused.
  for (const auto& c : refusals) {
    Reply r = Curl(auth_ + "-X " + c.method + " -d '" + c.body + "' " + base_ + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }

  Reply rm = Curl(auth_ + "-X DELETE -d '{\"endpoints\":[{\"name\":\"one\"}]}' " + base_ +
                  "/v2/topics/g1/endpoints");
  EXPECT_EQ(rm.status, 200);
  EXPECT_EQ(rm.body, "OK");
  // Removing "one" took /e1 away, so the endpoint that was added without a name is the one left.
  json::array left = Curl(auth_ + base_ + "/v2/topics/g1").Json().at("endpoints").as_array();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("url").as_string(), dest_ + "/e2");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/topics").Json().as_array().size(), 1u);

  // A schedule aimed at the group keeps it.
  ASSERT_EQ(
      Curl(auth_ + "-H 'Nelvora-Cron: * * * * *' -X POST " + base_ + "/v2/schedules/g1").status,
      201);
  // Deleting the group would leave the schedule without a destination, so the request is refused
  // until no schedule uses it.
  Reply used = Curl(auth_ + "-X DELETE " + base_ + "/v2/topics/g1");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.body, R"({"error":"can not delete a topic when it is used by a schedule"})");
}

// Creates a schedule, reads it back, pauses and resumes it, and deletes it. State is checked
// through both the single read and the list, as the two routes must agree on whether it is paused.
TEST_F(StoredRoutesTest, Schedules) {
  Reply made = Curl(auth_ + "-H 'Nelvora-Cron: */5 * * * *' -H 'Nelvora-Retries: 2' -d tick '" +
                    base_ + "/v2/schedules/" + dest_ + "/s'");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id(made.Json().at("scheduleId").as_string());
  EXPECT_EQ(id.rfind("scd_", 0), 0u) << id;
  EXPECT_EQ(made.body, "{\"scheduleId\":\"" + id + "\"}");

  // The method is given explicitly because there is no data option here, and curl would otherwise
  // send a GET. Only the start of the error is compared, since the rest carries the details of the
  // failed parse.
  Reply bad = Curl(auth_ + "-H 'Nelvora-Cron: not a cron' '" + base_ + "/v2/schedules/" + dest_ +
                   "/s' -X POST");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind(R"({"error":"Invalid cron expression )", 0), 0u) << bad.body;

  Reply got = Curl(auth_ + base_ + "/v2/schedules/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  json::object s = got.Json().as_object();
  EXPECT_EQ(s.at("cron").as_string(), "*/5 * * * *");
  EXPECT_EQ(s.at("destination").as_string(), dest_ + "/s");
  EXPECT_EQ(s.at("method").as_string(), "POST");
  EXPECT_EQ(s.at("body").as_string(), "tick");
  // Taken from the retries header sent at creation, as the default would read 3.
  EXPECT_EQ(s.at("retries").as_int64(), 2);
  EXPECT_EQ(s.at("isPaused").as_bool(), false);
  EXPECT_EQ(s.at("parallelism").as_int64(), 0);
  EXPECT_GT(s.at("nextScheduleTime").as_int64(), 0);

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/schedules/" + id + "/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/" + id).Json().at("isPaused").as_bool(), true);
  json::array list = Curl(auth_ + base_ + "/v2/schedules/").Json().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("isPaused").as_bool(), true);
  EXPECT_EQ(Curl(auth_ + "-X PATCH " + base_ + "/v2/schedules/" + id + "/resume").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/" + id).Json().at("isPaused").as_bool(), false);
  // Unknown ids: pausing creates nothing, reading is 404.
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/schedules/scd_none/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/scd_none").status, 404);

  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/schedules/" + id).status, 200);
  Reply gone = Curl(auth_ + base_ + "/v2/schedules/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"schedule " + id + " not found\"}");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/").body, "[]");
}

// Works on the single key k1. The table ends with the one accepted case, a parallelism of 5, and
// the reads after the loop depend on it; a further accepted case placed after it could change what
// they find.
TEST_F(StoredRoutesTest, FlowControlKeys) {
  struct Case {
    std::string query;
    int status;
    std::string reply;
  } cases[] = {
      {"rate=10", 400, R"({"error":"rate and period must be provided together"})"},
      {"parallelism=0", 400, R"({"error":"zero value is not a valid configuration."})"},
      {"", 400, R"({"error":"provide either parallelism or rate configuration"})"},
      {"foo=1", 400, R"({"error":"unknown query parameter: foo"})"},
      {"parallelism=5", 200, "OK"},
  };
  for (const auto& c : cases) {
    Reply r = Curl(auth_ + "-X POST '" + base_ + "/v2/flowControl/k1/pin?" + c.query + "'");
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.reply) << c.query;
  }
  Reply got = Curl(auth_ + base_ + "/v2/flowControl/k1");
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(R"("parallelismMax":5)"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("isPinnedParallelism":true)"), std::string::npos) << got.body;
  // A key may not be pinned under "$", although the same name can be read below. The URL is in
  // single quotes, which keep the shell from interpreting the dollar sign.
  Reply bad_key = Curl(auth_ + "-X POST '" + base_ + "/v2/flowControl/$/pin?parallelism=1'");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_EQ(bad_key.body,
            R"({"error":"flowControlKey must be alphanumeric, hyphen, underscore, or period"})");

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/pause").body, "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/flowControl/k1").Json().at("isPaused").as_bool(), true);
  json::array paused =
      Curl(auth_ + "'" + base_ + "/v2/flowControl?state=paused'").Json().as_array();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].at("flowControlKey").as_string(), "k1");
  // k1 is paused at this point, so the active list has to be empty: the two states exclude each
  // other.
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?state=active'").body, "[]");
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?state=other'").status, 400);
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?x=1'").body,
            R"({"error":"unknown query parameter: x"})");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/resume").body, "OK");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/unpin").body, "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/flowControl/k1").Json().at("isPinnedParallelism").as_bool(),
            false);
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/resetRate").status, 200);

  // A message waiting without a key shows under "$".
  Reply unbound = Curl(auth_ + base_ + "/v2/flowControl/$");
  EXPECT_EQ(unbound.status, 200);
  EXPECT_EQ(unbound.Json().at("flowControlKey").as_string(), "$");
}

TEST_F(StoredRoutesTest, GlobalParallelism) {
  Reply over = Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=101'");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"parallelism 101 exceeds user quota 100"})");
  // A value that is not a number gets the same answer as an absent parameter.
  Reply missing = Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=x'");
  EXPECT_EQ(missing.body, R"({"error":"parallelism must be provided"})");
  // Values that would stop every delivery, or read back as an unpinned limit, change nothing.
  struct Case {
    const char* value;
    const char* reply;
  } refusals[] = {{"0", R"({"error":"zero value is not a valid configuration."})"},
                  {"-5", R"({"error":"parallelism must be provided"})"}};
  // The setting is read before and after the refused requests and compared as a whole, so any
  // trace they left behind would show, whatever field it was in.
  const std::string before = Curl(auth_ + base_ + "/v2/globalParallelism").body;
  for (const Case& r : refusals) {
    Reply got = Curl(auth_ + "-X POST '" + base_ +
                     "/v2/globalParallelism/pin?parallelism=" + r.value + "'");
    EXPECT_EQ(got.status, 400) << r.value;
    EXPECT_EQ(got.body, r.reply) << r.value;
  }
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/globalParallelism").body, before);
  EXPECT_EQ(Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=7'").body,
            "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/globalParallelism").body,
            R"({"parallelismMax":7,"isPinnedParallelism":true})");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/globalParallelism/unpin").body, "OK");
  // Without a pin the limit falls back to the user's quota of 100, and the pinned flag is left out
  // of the reply instead of being shown as false.
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/globalParallelism").body, R"({"parallelismMax":100})");
}

TEST_F(StoredRoutesTest, WorkflowRunsReadAndEnd) {
  // Starts a run with a chosen id. An assertion that fails in here leaves only the lambda; the
  // test goes on and the later reads then fail for the same cause.
  auto trigger = [&](const std::string& run) {
    Reply t = Curl(auth_ + "-H 'Nelvora-Workflow-RunId: " + run + "' -d start '" + base_ +
                   "/v2/trigger/" + dest_ + "/wf'");
    ASSERT_EQ(t.status, 201) << t.body;
  };
  trigger("run-a");
  Reply steps = Curl(auth_ + base_ + "/v2/workflows/runs/run-a");
  ASSERT_EQ(steps.status, 200) << steps.body;
  json::array list = steps.Json().as_array();
  ASSERT_EQ(list.size(), 1u);
  // The id of the step's message is kept so that, after the cancel, the test can check that the
  // message went together with its run.
  const std::string step_message(list[0].at("messageId").as_string());
  EXPECT_EQ(list[0].at("body").as_string(), "c3RhcnQ=");  // Base64 of "start"

  Reply bad_at = Curl(auth_ + "-X DELETE -H 'Nelvora-Workflow-CreatedAt: x' " + base_ +
                      "/v2/workflows/runs/run-a");
  EXPECT_EQ(bad_at.status, 400);
  // Another creation time leaves the run alone.
  EXPECT_EQ(Curl(auth_ + "-X DELETE -H 'Nelvora-Workflow-CreatedAt: 1' " + base_ +
                 "/v2/workflows/runs/run-a")
                .status,
            200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/runs/run-a").status, 200);

  // A cancel removes the run and its waiting step message.
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/runs/run-a").status, 200);
  Reply gone = Curl(auth_ + base_ + "/v2/workflows/runs/run-a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"workflow run-a not found"})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + step_message).status, 404);

  // Ending with a result: the run is gone and RUN_SUCCESS is logged.
  trigger("run-b");
  EXPECT_EQ(
      Curl(auth_ + "-X DELETE -d done '" + base_ + "/v2/workflows/runs/run-b?cancel=false'").status,
      200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/runs/run-b").status, 404);
  // Ending a run that does not exist is a success, so the request can be repeated; only reading it
  // gives a 404.
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/runs/run-none").status, 200);

  // Listed runs are cancelled whatever the filter says.
  trigger("run-c");
  trigger("run-d");
  // run-x was never started. It is skipped without an error and not counted, which makes the
  // result 2 for three listed ids.
  Reply bulk = Curl(auth_ + "-X DELETE -d '{\"workflowRunIds\":[\"run-c\",\"run-d\",\"run-x\"]," +
                    "\"workflowUrl\":[\"http://elsewhere\"]}' " + base_ + "/v2/workflows/runs");
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.body, R"({"cancelled":2})");
  // Unlike the message ids of the cancel route, which may come as one comma-joined string, the run
  // ids must be a JSON array.
  Reply not_list =
      Curl(auth_ + "-X DELETE -d '{\"workflowRunIds\":\"run-c\"}' " + base_ + "/v2/workflows/runs");
  EXPECT_EQ(not_list.status, 400);
}

// The fixture with the rest of the pipeline: the DLQ, a log server that follows the user's
// event streams, and a running background worker for the bulk actions.
class PipelineRoutesTest : public StoredRoutesTest {
 protected:
  // Builds the additional services and puts raw pointers to them into the configuration. It runs
  // before any user exists, so the services have to pick users up later. A failed assertion
  // returns from here early, without a worker or its thread, and Release has to cope with that.
  void Configure(Config& cfg) override {
    using namespace std::chrono_literals;
    // One context covers the bulk action invalidation and the worker loop, so the single cancel in
    // Release reaches both.
    std::tie(ctx_, cancel_) = util::context::WithCancel(Background());
    dlq_ = dlq::redis::NewRedis(*pool_, logging::New());
    logserver::eventserver::Config lc;
    // Both addresses are the embedded server that the API writes to, so the log server sees the
    // same users and event streams.
    lc.ConsensusRedisUrl = kv_.URL();
    lc.UserStoreRedisUrl = kv_.URL();
    lc.Username = "logs";
    lc.Password = "logs-pw";
    lc.Logger = logging::Logger::Make(nullptr, logging::Level::kDisabled);
    // Short sleeps make events visible soon after they are written, which keeps the polling in the
    // tests brief.
    lc.IdleSleepMs = 50;
    lc.MaxSmallerBatchSleepMs = 20;
    lc.MaxFullBatchSleepMs = 1;
    // alice and bob are stored only after this method has returned, so the log server meets them
    // on a later sync. A long interval here would delay the first event of each test.
    lc.UsersSyncFrequency = 200ms;
    lc.PoolCredentials = {{"kv", kv_.Password()}};
    auto ls = logserver::eventserver::NewEventServer(lc);
    ASSERT_TRUE(ls.ok()) << ls.error().ToString();
    log_server_ = std::move(*ls);
    // The client's credentials have to be the user name and password set on the log server above,
    // joined by a colon and encoded in Base64 as HTTP basic authentication expects.
    events_ = std::make_shared<elasticsearch::EventServerRestClient>(
        "http://" + log_server_->Address(), util::base64::Encode("logs:logs-pw"));
    active_ = std::shared_ptr<backgroundworker::ActiveBulkActionMap>(
        std::move(*backgroundworker::NewActiveBulkActionMap(ctx_, client_, "node-a")));
    active_->StartInvalidation(ctx_, logging::New());
    backgroundworker::BackgroundWorkerOptions o;
    // Reduced waits let the worker notice new actions, and the cancelled context, within fractions
    // of a second, so bulk actions and the shutdown do not slow the tests.
    o.read_block = 200ms;
    o.record_wait = 1s;
    o.message_wait = 200ms;
    o.stop_timeout = 10s;
    // The worker works on the fixture's own store, pool and publisher, so all of them must outlive
    // it; Release destroys it before the pool is shut down.
    worker_ = backgroundworker::NewBackgroundWorker(client_, *store_, *pool_, *publisher_, events_,
                                                    active_, 0, logging::New(), o);
    loop_ = std::thread([this] { worker_->Start(ctx_); });
    cfg.Dlq = dlq_.get();
    cfg.BackgroundWorker = worker_.get();
    cfg.EventServerClient = events_.get();
  }
  // Cancelling comes first, as the join would otherwise wait for a loop that has no reason to end.
  // The worker is destroyed only after the join because the thread runs on it. The joinable and
  // null checks cover a Configure that stopped at its log server assertion.
  void Release() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    worker_.reset();
    if (log_server_) log_server_->Shutdown();
  }

  // Reads the user from the store on each call, as the DLQ's own methods take the whole user and
  // not just a name. The first dereference opens the result and the second the pointer in it; a
  // failed lookup is not handled.
  proto::User Alice() { return **store_->GetUser(Background(), "alice"); }

  // A failed message as the pipeline leaves it in the DLQ; its DLQ id.
  std::string AppendFailed(proto::Message m) {
    // An id chosen by the caller is kept; otherwise one is made for the database the pool knows.
    // On a failed append the helper records the failure and returns an empty string.
    if (m.messageid().empty()) m.set_messageid(*uid::NewMessageId(kDb));
    (*m.mutable_requestheaders())["Content-Type"].add_values("text/plain");
    auto id = dlq_->AppendFailed(Background(), Alice(), m);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }
  // A failed message without a message id, which AppendFailed fills in. The creation time is a
  // fixed small number, so tests should not expect it to look recent.
  proto::Message Plain(const std::string& path, const std::string& body) {
    proto::Message m;
    m.set_url(dest_ + path);
    m.set_method("POST");
    m.set_body(body);
    m.set_createdat(1000);
    return m;
  }
  // The entry of a failed one-step workflow run.
  proto::Message WorkflowEntry(const std::string& run_id) {
    // The entry's body is not the run's payload but the JSON list of its steps. The payload, the
    // run id and the workflow URL are inside that one step, and the last two are repeated on the
    // message. Tests can thus tell whether a route unpacked the step: it then shows "initial
    // payload" and not the list.
    const std::string url = dest_ + "/wf";
    proto::WorkflowStep step;
    step.set_messageid(*uid::NewMessageId(kDb));
    step.set_body("initial payload");
    step.set_calltype("step");
    *step.mutable_requestheaders() =
        util::httpconv::HttpHeaderToProto({{"Nelvora-Workflow-Runid", {run_id}},
                                           {"Nelvora-Workflow-Url", {url}},
                                           {"Nelvora-Workflow-Init", {"true"}},
                                           {"Content-Type", {"application/json"}}});
    proto::Message m;
    m.set_messageid(*uid::NewMessageId(kDb));
    m.set_workflowrunid(run_id);
    m.set_workflowurl(url);
    m.set_url(url);
    m.set_workflowcreatedat(1000);
    m.set_body(*types::JsonMarshallWorkflowWithHeaders({step}));
    return m;
  }
  util::context::Context ctx_;
  util::context::CancelFunc cancel_;
  std::shared_ptr<dlq::Dlq> dlq_;
  std::unique_ptr<logserver::eventserver::EventServer> log_server_;
  std::shared_ptr<elasticsearch::EventServerRestClient> events_;
  std::shared_ptr<backgroundworker::ActiveBulkActionMap> active_;
  std::unique_ptr<backgroundworker::BackgroundWorker> worker_;
  std::thread loop_;
};

// Three entries are enough to tell the filters apart: a plain one with a label, a plain one
// without, and a workflow entry. Refusals come first, while the DLQ is still empty.
TEST_F(PipelineRoutesTest, DlqListReadDeleteAndRetry) {
  const std::string kFormat =
      R"({"error":"dlqId should be of the format number-number. Please make sure you aren't passing the messageId instead of the dlqId"})";
  struct Case {
    std::string args;
    int status;
    std::string reply;
  } refusals[] = {
      {"'" + base_ + "/v2/dlq?count=0'", 400, R"({"error":"count value must be positive"})"},
      {"'" + base_ + "/v2/dlq?order=sideways'", 400, R"({"error":"invalid order: sideways"})"},
      {"'" + base_ + "/v2/dlq?source=other'", 400,
       R"({"error":"Unknown 'source' parameter: other. It must be either 'workflow', 'zolvex', or empty."})"},
      {"'" + base_ + "/v2/dlq?bogus=1'", 400, "unknown query parameter: bogus"},
      {"-X DELETE " + base_ + "/v2/dlq/msg_a", 400, kFormat},
      {base_ + "/v2/dlq/12-x", 400, kFormat},
      {"-X DELETE -d '{\"dlqIds\":\"1-1,msg_b\"}' " + base_ + "/v2/dlq", 400, kFormat},
  };
  // A DLQ id has the form number-number, so "12-x" and a message id both fail. In "1-1,msg_b" the
  // first id is well formed, but one bad element refuses the whole list. The unknown parameter is
  // answered in plain text here and not as a JSON object.
  for (const auto& c : refusals) {
    Reply r = Curl(auth_ + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.body, c.reply) << c.args;
  }

  proto::Message one = Plain("/a", "one");
  one.add_label("l1");
  const std::string id1 = AppendFailed(one);
  const std::string id2 = AppendFailed(Plain("/b", "two"));
  const std::string wf = AppendFailed(WorkflowEntry("wfr_x"));

  // Three entries were stored but two are listed, since workflow entries appear only when asked
  // for. The oldest comes first. No cursor is present, as the whole list fits in one page.
  json::object page = Curl(auth_ + base_ + "/v2/dlq").Json().as_object();
  EXPECT_FALSE(page.contains("cursor"));
  ASSERT_EQ(page.at("messages").as_array().size(), 2u);
  EXPECT_EQ(page.at("messages").as_array()[0].at("dlqId").as_string(), id1);
  EXPECT_EQ(page.at("messages").as_array()[0].at("body").as_string(), "one");
  json::array wf_page =
      Curl(auth_ + "'" + base_ + "/v2/dlq?source=workflow'").Json().at("messages").as_array();
  ASSERT_EQ(wf_page.size(), 1u);
  EXPECT_EQ(wf_page[0].at("dlqId").as_string(), wf);
  json::array by_url =
      Curl(auth_ + "'" + base_ + "/v2/dlq?url=" + dest_ + "/b'").Json().at("messages").as_array();
  ASSERT_EQ(by_url.size(), 1u);
  EXPECT_EQ(by_url[0].at("dlqId").as_string(), id2);
  json::array by_label =
      Curl(auth_ + "'" + base_ + "/v2/dlq?label=l1'").Json().at("messages").as_array();
  ASSERT_EQ(by_label.size(), 1u);
  json::array trimmed =
      Curl(auth_ + "'" + base_ + "/v2/dlq?trimBody=0'").Json().at("messages").as_array();
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_FALSE(trimmed[0].as_object().contains("body"));
  // With one entry per page there is more to read, so a cursor appears. It is the id of the last
  // entry shown, here id1, and not of the next one.
  json::object small = Curl(auth_ + "'" + base_ + "/v2/dlq?count=1'").Json().as_object();
  EXPECT_EQ(small.at("messages").as_array().size(), 1u);
  EXPECT_EQ(small.at("cursor").as_string(), id1);

  Reply entry = Curl(auth_ + base_ + "/v2/dlq/" + id1);
  ASSERT_EQ(entry.status, 200);
  EXPECT_EQ(entry.Json().at("dlqId").as_string(), id1);
  EXPECT_EQ(entry.Json().at("url").as_string(), dest_ + "/a");

  // A retry publishes a new message with the stored body and takes the entry out.
  Reply retried = Curl(auth_ + "-X POST -H 'Nelvora-Delay: 1h' " + base_ + "/v2/dlq/retry/" + id1);
  ASSERT_EQ(retried.status, 201) << retried.body;
  EXPECT_FALSE(retried.Json().as_object().contains("url"));
  std::string fresh(retried.Json().at("messageId").as_string());
  json::value again = Curl(auth_ + base_ + "/v2/messages/" + fresh).Json();
  EXPECT_EQ(again.at("body").as_string(), "one");
  EXPECT_EQ(again.at("url").as_string(), dest_ + "/a");
  Reply gone = Curl(auth_ + base_ + "/v2/dlq/" + id1);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"dlq " + id1 + " not found\"}");

  Reply del = Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq/" + id2);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // A repeated delete is a 404 with an empty body, unlike the read of a missing entry, which
  // explains itself in JSON.
  Reply del2 = Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq/" + id2);
  EXPECT_EQ(del2.status, 404);
  EXPECT_EQ(del2.body, "");

  // The bulk routes: retry by ids, then delete a page (workflow entries are left alone).
  const std::string id3 = AppendFailed(Plain("/c", "three"));
  const std::string id4 = AppendFailed(Plain("/d", "four"));
  Reply bulk = Curl(auth_ + "-X POST -H 'Nelvora-Delay: 1h' '" + base_ +
                    "/v2/dlq/retry?dlqIds=" + id3 + "'");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.Json().at("cursor").as_string(), "");
  EXPECT_EQ(bulk.Json().at("responses").as_array().size(), 1u);
  // Four plain entries were stored in this test. id1 and id3 were retried and id2 was deleted, so
  // only id4 is left for the page delete to count.
  Reply page_del = Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq");
  ASSERT_EQ(page_del.status, 200) << page_del.body;
  EXPECT_EQ(page_del.body, R"({"deleted":1})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/dlq/" + id4).status, 404);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + wf).status, 200);
}

// A cursor the key-value server cannot read as a stream id is the caller's mistake on every
// route that pages through the DLQ: 400 with the server's text, as for any other bad cursor,
// and nothing is deleted, retried or restarted.
TEST_F(PipelineRoutesTest, MalformedDlqCursorsAreRefusedAndChangeNothing) {
  const std::string plain = AppendFailed(Plain("/a", "one"));
  const std::string wf = AppendFailed(WorkflowEntry("wfr_c"));
  // Counts alice's stored messages directly in the key-value server, so the check does not rely on
  // the routes under test. KEYS walks the whole key space, which is acceptable for a small
  // embedded server.
  auto published = [&] {
    auto keys = client_->Do(Background(), {"KEYS", "zolvex:users:alice:messages:*"}).Texts();
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? keys->size() : 0u;
  };
  const size_t before = published();
  const std::string kParts = R"({"error":"ERR invalid stream id"})";
  const std::string json = "-H 'Content-Type: application/json' ";
  struct Case {
    std::string args, reply;
  } cases[] = {
      {"'" + base_ + "/v2/dlq?cursor=-1-0'", kParts},
      {"'" + base_ + "/v2/dlq?cursor=1--1'", kParts},
      {"'" + base_ + "/v2/dlq?cursor=1-0,2-0'", kParts},
      {"'" + base_ + "/v2/dlq?cursor=1-2-3&order=latestFirst'", kParts},
      {"'" + base_ + "/v2/workflows/dlq?cursor=-1-0'", kParts},
      {"-X DELETE " + json + "-d '{\"cursor\":\"-1-0\"}' " + base_ + "/v2/dlq", kParts},
      {"-X DELETE '" + base_ + "/v2/workflows/dlq?cursor=1--1'", kParts},
      {"-X POST -H 'Nelvora-Delay: 1h' '" + base_ + "/v2/dlq/retry?cursor=-1-0'", kParts},
      {"-X POST " + json + "-d '{\"cursor\":\"-1-0\"}' " + base_ + "/v2/workflows/dlq/restart",
       kParts},
      {"-X POST '" + base_ + "/v2/workflows/dlq/resume?cursor=1-0,2-0'", kParts},
      // The other bad cursors, for comparison.
      {"'" + base_ + "/v2/dlq?cursor=abc'",
       R"({"error":"ERR invalid time part of stream id : parsing \"abc\": invalid syntax"})"},
      {"-X DELETE " + json + "-d '{\"cursor\":\"1-\"}' " + base_ + "/v2/dlq",
       R"({"error":"ERR invalid sequence part of stream id : parsing \"\": invalid syntax"})"},
  };
  // A stream id is one number, a dash and another number. "-1-0", "1--1" and "1-2-3" have a dash
  // too many and "1-0,2-0" is two ids, so all four are refused as a whole. "abc" already fails as
  // the time part, and "1-" has an empty sequence part. Each attempt must leave the two entries
  // and the message count as they were.
  for (const auto& c : cases) {
    Reply r = Curl(auth_ + c.args);
    EXPECT_EQ(r.status, 400) << c.args;
    EXPECT_EQ(r.body, c.reply) << c.args;
  }
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/dlq/" + plain).status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + wf).status, 200);
  EXPECT_EQ(published(), before);
}

// A bulk retry sends each entry at most once: a listed entry that is missing refuses the
// request before anything is sent, and an entry that cannot be republished ends the request
// with the ones sent before it already out of the DLQ.
TEST_F(PipelineRoutesTest, DlqBulkRetryRepublishesNoEntryTwice) {
  auto published = [&] {
    auto keys = client_->Do(Background(), {"KEYS", "zolvex:users:alice:messages:*"}).Texts();
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? keys->size() : 0u;
  };
  auto in_dlq = [&](const std::string& id) {
    return Curl(auth_ + base_ + "/v2/dlq/" + id).status == 200;
  };
  // The string ends inside an open single quote. Each use appends its query, if any, and then the
  // closing quote.
  const std::string retry = auth_ + "-X POST -H 'Nelvora-Delay: 1h' '" + base_ + "/v2/dlq/retry";
  const std::string a = AppendFailed(Plain("/a", "a"));
  // The list is checked before anything is sent: although a exists, the missing 1-1 refuses the
  // request, and a remains available for the next attempt.
  Reply missing = Curl(retry + "?dlqIds=" + a + ",1-1'");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"dlq 1-1 not found"})");
  EXPECT_EQ(published(), 0u);
  EXPECT_TRUE(in_dlq(a));

  // The retries header is not a number, so the entry can be stored but not published again. The
  // queue name is there to check that a refused publish does not create the queue as a side
  // effect.
  proto::Message bad = Plain("/bad", "bad");
  (*bad.mutable_requestheaders())["Nelvora-Retries"].add_values("abc");
  bad.set_queuename("dq");
  const std::string b = AppendFailed(bad);
  Reply by_ids = Curl(retry + "?dlqIds=" + a + "," + b + "'");
  EXPECT_EQ(by_ids.status, 400) << by_ids.body;
  // a was sent before b was refused, so one message exists and a has left the DLQ. Had a stayed,
  // the caller's next attempt would send it twice.
  EXPECT_EQ(published(), 1u);
  // The refused entry's queue is not made again.
  EXPECT_FALSE(client_->Do(Background(), {"HEXISTS", ns::QueuesKey("alice"), "dq"}).Bool().value());
  EXPECT_FALSE(in_dlq(a));
  EXPECT_TRUE(in_dlq(b));

  // The filter form, for its page: c comes before the bad entry.
  ASSERT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq/" + b).status, 200);
  const std::string c = AppendFailed(Plain("/c", "c"));
  const std::string b2 = AppendFailed(bad);
  Reply by_page = Curl(retry + "'");
  EXPECT_EQ(by_page.status, 400) << by_page.body;
  EXPECT_EQ(published(), 2u);
  EXPECT_FALSE(in_dlq(c));
  EXPECT_TRUE(in_dlq(b2));

  // A JSON body names the entries as the query does.
  const std::string named = AppendFailed(Plain("/n", "n"));
  // The second entry is the proof that the body was read: a request taken as having no filter
  // would have retried both.
  const std::string other = AppendFailed(Plain("/o", "o"));
  Reply by_body = Curl(
      auth_ +
      "-X POST -H 'Nelvora-Delay: 1h' -H 'Content-Type: application/json' -d '{\"dlqIds\":[\"" +
      named + "\"]}' " + base_ + "/v2/dlq/retry");
  EXPECT_EQ(by_body.status, 200) << by_body.body;
  EXPECT_FALSE(in_dlq(named));
  EXPECT_TRUE(in_dlq(other));
  ASSERT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq/" + other).status, 200);

  // An id listed twice is republished once.
  ASSERT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/dlq/" + b2).status, 200);
  const std::string twice = AppendFailed(Plain("/t", "t"));
  Reply listed_twice = Curl(retry + "?dlqIds=" + twice + "," + twice + "'");
  EXPECT_EQ(listed_twice.status, 200) << listed_twice.body;
  // The four messages are those of a, c, named and twice, one each. A fifth would mean that the
  // repeated id was sent a second time.
  EXPECT_EQ(published(), 4u);
  EXPECT_FALSE(in_dlq(twice));
}

TEST_F(PipelineRoutesTest, WorkflowDlqRestartResumeAndDelete) {
  const std::string e1 = AppendFailed(WorkflowEntry("wfr_one"));
  AppendFailed(Plain("/p", "plain"));
  json::array listed = Curl(auth_ + "'" + base_ + "/v2/workflows/dlq?source=zolvex'")
                           .Json()
                           .at("messages")
                           .as_array();
  ASSERT_EQ(listed.size(), 1u);  // workflow entries only, whatever source says
  EXPECT_EQ(listed[0].at("dlqId").as_string(), e1);
  // Shown as the run's initial request.
  EXPECT_EQ(listed[0].at("body").as_string(), "initial payload");

  // A restart starts a new run under a new id and consumes the entry, so asking again with the
  // same entry gives a 404 and not another run.
  Reply restarted = Curl(auth_ + "-X POST " + base_ + "/v2/workflows/dlq/restart/" + e1);
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  std::string run(restarted.Json().at("workflowRunId").as_string());
  EXPECT_NE(run, "wfr_one");
  EXPECT_GT(restarted.Json().at("workflowCreatedAt").as_int64(), 0);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/runs/" + run).status, 200);
  Reply twice = Curl(auth_ + "-X POST " + base_ + "/v2/workflows/dlq/restart/" + e1);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, "{\"error\":\"dlq " + e1 + " not found\"}");

  const std::string e2 = AppendFailed(WorkflowEntry("wfr_two"));
  Reply resumed = Curl(auth_ + "-X POST " + base_ + "/v2/workflows/dlq/resume/" + e2);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + e2).status, 404);

  // Listed ids that do not match the filter are skipped and stay.
  const std::string e3 = AppendFailed(WorkflowEntry("wfr_three"));
  Reply skipped = Curl(auth_ + "-X POST '" + base_ + "/v2/workflows/dlq/restart?dlqIds=" + e3 +
                       "&workflowUrl=http://elsewhere'");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.body, R"({"workflowRuns":[],"cursor":""})");
  // Only e3 is left, as the filter that did not match kept it in place. The page resumes that one
  // entry, and the empty cursor says that nothing follows.
  Reply page = Curl(auth_ + "-X POST '" + base_ + "/v2/workflows/dlq/resume?count=5'");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Json().at("workflowRuns").as_array().size(), 1u);
  EXPECT_EQ(page.Json().at("cursor").as_string(), "");
  EXPECT_EQ(
      Curl(auth_ + "'" + base_ + "/v2/workflows/dlq'").Json().at("messages").as_array().size(), 0u);

  const std::string e4 = AppendFailed(WorkflowEntry("wfr_four"));
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/dlq/" + e4).status, 200);
  const std::string e5 = AppendFailed(WorkflowEntry("wfr_five"));
  Reply del = Curl(auth_ + "-X DELETE '" + base_ + "/v2/workflows/dlq?dlqIds=" + e5 + "'");
  EXPECT_EQ(del.body, R"({"deleted":1})");

  // The bulk routes read a JSON body as they read the query: one id named there is the one
  // acted on (the body was not read, and the empty query meant every entry).
  const std::string json = "-H 'Content-Type: application/json' ";
  // The empty string stands for the delete route, which has no suffix and uses another method; the
  // other two are POST routes.
  for (const std::string route : {"resume", "restart", ""}) {
    SCOPED_TRACE(route);
    const std::string named = AppendFailed(WorkflowEntry("wfr_named"));
    const std::string other = AppendFailed(WorkflowEntry("wfr_other"));
    const std::string ids = R"({"dlqIds":[")" + named + R"("]})";
    Reply r = Curl(auth_ + json + (route.empty() ? "-X DELETE " : "-X POST ") + "-d '" + ids +
                   "' " + base_ + "/v2/workflows/dlq" + (route.empty() ? "" : "/" + route));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + named).status, 404);
    EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + other).status, 200);
    // Clears the entry that was rightly left alone, so that each round starts from an empty DLQ.
    ASSERT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/dlq/" + other).status, 200);
  }
  const std::string kept = AppendFailed(WorkflowEntry("wfr_kept"));
  // An unknown field is refused because dropping it would leave an empty filter, and that would
  // select every entry.
  Reply bad =
      Curl(auth_ + json + "-X POST -d '{\"bogus\":1}' " + base_ + "/v2/workflows/dlq/resume");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/dlq/" + kept).status, 200);
}

// An admin token reads the user's logs and DLQ without the user's destinations: an error keeps
// why the delivery failed but not the URL, host and path are masked as the URL is, and a workflow
// entry of the DLQ hides its workflow URL as it hides its URL.
// One DLQ entry asked for by several requests at once (a client's retry, a double click) is
// handled once: one run or one message, the other requests 404.
TEST_F(PipelineRoutesTest, ConcurrentDlqRequestsHandleAnEntryOnce) {
  // Each route is paired with its success status: the workflow routes answer 200, while a retry
  // publishes a message and answers 201.
  const std::vector<std::pair<std::string, int>> routes = {
      {"/v2/workflows/dlq/resume/", 200}, {"/v2/workflows/dlq/restart/", 200},
      {"/v2/dlq/retry/", 201}};
  for (const auto& [route, ok] : routes) {
    const std::string id = route.find("workflows") != std::string::npos
                               ? AppendFailed(WorkflowEntry("wfr_" + std::to_string(ok)))
                               : AppendFailed(Plain("/p", "plain"));
    std::vector<Reply> replies(8);
    std::vector<std::thread> ts;
    for (auto& r : replies) {
      // The route is copied into the lambda by name because it is a structured binding, which a
      // lambda could not capture implicitly before C++20. The reply is captured by reference, and
      // each thread has its own element.
      ts.emplace_back([&, route = route] {
        r = Curl(auth_ + "-X POST -H 'Nelvora-Delay: 1h' " + base_ + route + id);
      });
    }
    for (auto& t : ts) t.join();
    int handled = 0;
    for (const auto& r : replies) {
      ASSERT_TRUE(r.status == ok || r.status == 404) << route << " " << r.status << " " << r.body;
      // The comparison adds 1 for a request that handled the entry. The sum must be exactly 1: 0
      // would mean the entry was lost between the requests, and 2 that it ran twice.
      handled += r.status == ok;
    }
    EXPECT_EQ(handled, 1) << route;
  }
  // Bulk retries of the same entries at once republish each entry once.
  auto published = [&] {
    auto keys = client_->Do(Background(), {"KEYS", "zolvex:users:alice:messages:*"}).Texts();
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? keys->size() : 0u;
  };
  // The first part of the test has already left messages behind, so only the difference from this
  // count is meaningful.
  const size_t before = published();
  std::string list;
  for (int i = 0; i < 20; ++i) {
    list += (i ? "," : "") + AppendFailed(Plain("/b" + std::to_string(i), "b"));
  }
  std::vector<Reply> replies(8);
  std::vector<std::thread> ts;
  for (auto& r : replies) {
    ts.emplace_back([&] {
      r = Curl(auth_ + "-X POST -H 'Nelvora-Delay: 1h' '" + base_ + "/v2/dlq/retry?dlqIds=" + list +
               "'");
    });
  }
  for (auto& t : ts) t.join();
  int handled = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
    handled += r.status == 200;
  }
  // The eight requests list the same 20 entries. One takes them all and the others find them
  // missing and are refused whole, so exactly 20 messages are added and no request succeeds in
  // part.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(published() - before, 20u);
}

TEST_F(PipelineRoutesTest, AdminTokenSeesNoDestinationInErrorsOrDlq) {
  auto [digest, exp] = admin_->Generate("alice");
  const std::string admin = "-H 'Authorization: Bearer " +
                            *UserToken{"alice", digest, kTokenTypeAdmin, exp}.Encode() + "' ";
  // The query of the URL carries a marker text. Searching a reply for it shows whether any part of
  // the destination slipped through, in whichever field.
  proto::Message m = Plain("/hook?apikey=SUPERSECRET", "x");
  m.set_messageid(*uid::NewMessageId(kDb));
  // The error text quotes the full URL, as a failed HTTP request would, so masking the url field
  // alone would not be enough.
  const std::string why = "network error: Post \"" + m.url() + "\": connection refused";
  // The events are written straight to the user's stream, so no delivery has to fail for real.
  events::EventLogger& ev = (*pool_->GetDatabase(kDb))->EventLogger();
  ev.LogRequested(Background(), "alice", m, nullptr, logging::Logger());
  ev.LogError(Background(), "alice", m, why, logging::Logger());
  // The log server's list as the public API asks for an admin token's view.
  const std::string events = "-u logs:logs-pw 'http://" + log_server_->Address() +
                             "/events?userId=alice&messageId=" + m.messageid() + "'";
  const std::string forced = "-H 'Nelvora-Force-Redact: true' ";
  // The log server reads the stream in the background, so the test waits until the error is
  // visible without redaction before it looks at the masked view. Otherwise a missing event could
  // pass for a hidden one.
  ASSERT_TRUE(Eventually([&] { return Curl(events).body.find("ERROR") != std::string::npos; }));
  Reply shown = Curl(forced + events);
  EXPECT_EQ(shown.body.find("SUPERSECRET"), std::string::npos) << shown.body;
  json::object error;
  // The parsed value is kept in a variable because the loop walks an array inside it. Looping over
  // the temporary's array directly would leave the loop with a destroyed object before C++23.
  const json::value listed = shown.Json();
  for (const auto& e : listed.at("events").as_array()) {
    if (e.at("state").as_string() == "ERROR") error = e.as_object();
  }
  ASSERT_FALSE(error.empty()) << shown.body;
  EXPECT_EQ(error.at("error").as_string(), "network error: Post \"*\": connection refused");
  EXPECT_EQ(error.at("url").as_string(), "*");
  EXPECT_EQ(error.at("host").as_string(), "*");
  EXPECT_EQ(error.at("path").as_string(), "*");
  // Without redaction the error is whole.
  EXPECT_NE(Curl(events).body.find("SUPERSECRET"), std::string::npos);

  const std::string entry = AppendFailed(WorkflowEntry("wfr_admin"));
  // The list, the filtered general list and the single read are different paths to the same entry.
  // The user's own token has to show the URL on each of them, which proves that the masked replies
  // had something to hide.
  for (const std::string& route : std::vector<std::string>{
           "/v2/workflows/dlq", "/v2/dlq?source=workflow", "/v2/workflows/dlq/" + entry}) {
    SCOPED_TRACE(route);
    Reply r = Curl(admin + "'" + base_ + route + "'");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(entry), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(dest_), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"workflowUrl\": \"[REDACTED, len="), std::string::npos) << r.body;
    EXPECT_NE(Curl(auth_ + "'" + base_ + route + "'").body.find(dest_ + "/wf"), std::string::npos);
  }
}

TEST_F(PipelineRoutesTest, WorkflowFailureCallbacks) {
  const std::string run_entry = AppendFailed(WorkflowEntry("wfr_fc"));
  Reply none = Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/dlq/callback/" + run_entry);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"failure callback " + run_entry + " not found\"}");

  // The failure callback in flight is a waiting message of the user.
  const std::string fc_message = Publish("-H 'Nelvora-Delay: 1h' -d fc", dest_ + "/fc");
  // Ties a DLQ entry to the message that carries its failure callback. The state decides what the
  // callback routes allow: cancelling needs one in progress, and sending again needs a failed one.
  proto::MessageFailureCallback rel;
  rel.set_state(proto::CALLBACK_INPROGRESS);
  rel.set_messageid(fc_message);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), Alice(), run_entry, rel).ok());
  // A successful cancel answers with 302 and the text "Found". It also removes the waiting
  // message, so the callback is not delivered afterwards.
  Reply cancelled = Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/dlq/callback/" + run_entry);
  EXPECT_EQ(cancelled.status, 302);
  EXPECT_EQ(cancelled.body, "Found");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + fc_message).status, 404);
  // The first cancel changed the recorded state, so a second one is a 400. It is not a 404 as at
  // the top of the test, because a callback is still registered for the entry.
  Reply again = Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/dlq/callback/" + run_entry);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"there is no in-progress failure callback to cancel"})");
  Reply resend = Curl(auth_ + "-X POST " + base_ + "/v2/workflows/dlq/callback/" + run_entry);
  EXPECT_EQ(resend.status, 400);
  EXPECT_EQ(resend.body, R"({"error":"failure callback is not failed, it is canceled"})");

  const std::string other = AppendFailed(WorkflowEntry("wfr_fc2"));
  // The record is reused with only its state changed, and its message id now names a cancelled
  // message. The route refuses on the state alone.
  rel.set_state(proto::CALLBACK_SUCCESS);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), Alice(), other, rel).ok());
  Reply succeeded = Curl(auth_ + "-X POST " + base_ + "/v2/workflows/dlq/callback/" + other);
  EXPECT_EQ(succeeded.status, 400);
  EXPECT_EQ(succeeded.body, R"({"error":"failure callback is already succeeded"})");
}

TEST_F(PipelineRoutesTest, BulkCancelByFilter) {
  Reply bad = Curl(auth_ + "'" + base_ + "/v2/bulkActions?count=0'");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"count must be a positive integer"})");
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/bulkActions?cursor=x'").body,
            R"({"error":"cursor is not valid"})");
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/bulkActions?state=DONE'").body,
            R"({"error":"state must be one of \"IN_PROGRESS\" or \"FINISHED\""})");

  const std::string a = Publish("-H 'Nelvora-Delay: 1h' -d a", dest_ + "/bulk");
  const std::string b = Publish("-H 'Nelvora-Delay: 1h' -d b", dest_ + "/keep");
  // The quotes are essential: an unquoted & would make the shell cut the command there and drop
  // the URL filter.
  Reply r = Curl(auth_ + "-X DELETE '" + base_ + "/v2/messages?async=true&url=" + dest_ + "/bulk'");
  ASSERT_EQ(r.status, 202) << r.body;
  json::object reply = r.Json().as_object();
  std::string action(reply.at("actionId").as_string());
  ASSERT_GT(action.size(), 7u + 64u);
  EXPECT_EQ(action.rfind("action_", 0), 0u);
  // The id is "action_", a number, another underscore and 64 hex digits. The search starts at 7 to
  // pass the first underscore. With a 13-digit number the separator is at index 20, so 13
  // characters from index 7 are the number and the hex part starts at 21.
  size_t sep = action.find('_', 7);
  ASSERT_NE(sep, std::string::npos);
  EXPECT_GT(std::stoll(action.substr(7, sep - 7)), 1600000000000);
  std::string hex = action.substr(sep + 1);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // The count is known when the request is accepted, but the worker removes the messages later,
  // hence the polling below.
  EXPECT_EQ(reply.at("cancelled").as_int64(), 1);

  EXPECT_TRUE(Eventually([&] { return Curl(auth_ + base_ + "/v2/messages/" + a).status == 404; },
                         20s, 100ms));
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + b).status, 200);
  // A separate wait, because the message may be gone shortly before the worker records the action
  // as finished.
  EXPECT_TRUE(Eventually(
      [&] {
        return Curl(auth_ + base_ + "/v2/bulkActions/" + action).Json().at("state").as_string() ==
               "FINISHED";
      },
      20s, 100ms));
  json::object info = Curl(auth_ + base_ + "/v2/bulkActions/" + action).Json().as_object();
  EXPECT_EQ(info.at("total").as_int64(), 1);
  EXPECT_EQ(info.at("kind").as_string(), "cancel");
  EXPECT_EQ(info.at("filter").at("url").as_array().at(0).as_string(), dest_ + "/bulk");
  json::array all = Curl(auth_ + base_ + "/v2/bulkActions").Json().at("bulkActions").as_array();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/bulkActions?state=IN_PROGRESS'")
                .Json()
                .at("bulkActions")
                .as_array()
                .size(),
            0u);
  // The mode is part of the key.
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/bulkActions/" + action).status, 404);

  // With no filter at all the request waits for the cancellation of everything.
  Reply everything = Curl(auth_ + "-X DELETE " + base_ + "/v2/messages");
  ASSERT_EQ(everything.status, 202) << everything.body;
  // a is already gone, so b is the only message left to count. The reply has no action id, and the
  // read that follows needs no polling, since the work is done before the answer is sent.
  EXPECT_EQ(everything.body, R"({"cancelled":1})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + b).status, 404);
}

// The runs route answers 200 where the messages route answers 202. The filter is the receiver's
// root while the run's URL ends in "/wf", and it still matches, so the filter does not need the
// complete URL.
TEST_F(PipelineRoutesTest, BulkCancelOfWorkflowRuns) {
  Reply t = Curl(auth_ + "-H 'Nelvora-Workflow-RunId: wfr_bulk' -d s '" + base_ + "/v2/trigger/" +
                 dest_ + "/wf'");
  ASSERT_EQ(t.status, 201) << t.body;
  Reply r = Curl(auth_ + "-X DELETE '" + base_ + "/v2/workflows/runs?workflowUrl=" + dest_ +
                 "&async=true'");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("cancelled").as_int64(), 1);
  EXPECT_EQ(std::string(r.Json().at("actionId").as_string()).rfind("action_", 0), 0u);
  EXPECT_TRUE(
      Eventually([&] { return Curl(auth_ + base_ + "/v2/workflows/runs/wfr_bulk").status == 404; },
                 20s, 100ms));
}

}  // namespace
}  // namespace zolvex::api::publicapi
