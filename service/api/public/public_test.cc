/*
 * Drives the public HTTP API end to end: a fixture builds a key-value server, user store,
 * connection pool, publishing pipeline and API, runs the server on its own thread and sends it
 * requests through curl processes or a raw socket. Each route test checks two sides, the answer
 * the client gets and what the request left, or did not leave, in the store. The fixture adds one
 * user, alice, whose token the tests reuse, while tests that change quotas or need their own
 * counts mostly add further users. The server must be closed before its thread is joined, and the
 * parts it borrows must outlive it. Plain tests at the end check redaction, limiter, tokens and
 * the handwritten publish answer without any server.
 */
#include "service/api/public/public.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "service/api/public/redaction.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/publish/pipeline/pipeline.h"
#include "service/testing/embedded_kv.h"
#include "service/util/base64/base64.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/redisutil/redisutil.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zolvex::api::publicapi {
namespace {

using util::context::Background;

// What one curl run brought back. A status of 0 means there was no HTTP answer at all: curl did
// not start, could not connect or ran out of time.
struct CurlReply {
  int status = 0;
  std::string body;
  std::string headers;  // raw header block
  // Finds a header by name in any letter case and returns the first match without its leading
  // spaces. An absent header and an empty one both give "", so comparing with "" cannot tell them
  // apart.
  std::string Header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      // getline splits at the line feed and leaves the carriage return of each CRLF; kept, it
      // would end up at the end of the value and break exact comparisons.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The length test keeps line[name.size()] inside the line, and the colon test stops a mere
      // prefix from matching: "Burst-RateLimit" must not be found in "Burst-RateLimit-Limit: 6".
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string v = line.substr(name.size() + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        return v;
      }
    }
    return "";
  }
};

// curl with `args` (already shell-quoted); the body, the status and the response headers.
// One request sent as raw bytes (curl would percent-encode a request target); the reply's
// status line and body.
std::string RawPost(const std::string& addr, const std::string& target, const std::string& token) {
  // The address has the form host:port, split at the last colon. The host must be a dotted IPv4
  // address, because inet_pton resolves no names.
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A failed connection gives an empty string, which no expected reply equals, so the calling test
  // fails on its comparison instead of hanging.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  // The target is pasted in unchanged, so a byte such as 0xFF reaches the server as it is.
  // "Connection: close" matters to the read loop below, which runs until end of file and would
  // otherwise wait on a connection kept open.
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
  // write may take only part of the buffer, hence the loop. An error ends the sending but not the
  // function, so an answer the server gave early is still read.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  // Joins the status line and the body and drops the headers between them: "HTTP/1.1 400 Bad
  // Request", headers, a blank line and "{...}" become "HTTP/1.1 400 Bad Request {...}". The 4
  // skips the two CRLF pairs. A reply without a complete header block is returned raw, so a
  // failing test shows it.
  size_t eol = out.find("\r\n"), body = out.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return out;
  return out.substr(0, eol) + " " + out.substr(body + 4);
}

// Runs curl through the shell and blocks until it ends, at most 20 seconds. The status travels on
// standard output behind the body, and the headers through a temporary file that is removed again.
CurlReply Curl(const std::string& args) {
  // Tests call this from several threads, and test processes may run side by side; the counter
  // keeps the header files of threads apart and the process id those of processes.
  static std::atomic<int> n{0};
  std::string hdr = ::testing::TempDir() + "/curl_headers_" + std::to_string(getpid()) + "_" +
                    std::to_string(n++);
  // The doubled backslash lets curl itself see \n, which it prints as a line break between the
  // body and the status code.
  std::string cmd = "curl -s -m 20 -D " + hdr + " -w '\\n%{http_code}' " + args + " 2>/dev/null";
  CurlReply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  // The last line break is the one curl added, even when the body holds line breaks of its own.
  // "OK", a line break and "200" give the body "OK" and the status 200.
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
  }
  std::ifstream h(hdr);
  std::stringstream ss;
  ss << h.rdbuf();
  r.headers = ss.str();
  std::remove(hdr.c_str());
  return r;
}

// Compresses the whole input with a single deflate call. That works only because the output buffer
// is large enough from the start; there is no loop to continue with more room.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // In zlib's window argument, 15 asks for the largest window and adding 16 selects the gzip
  // wrapper instead of the zlib one, hence 31.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the smaller zlib wrapper, so 32 more bytes leave room for the
  // longer gzip header and trailer.
  std::string out(compressBound(in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The pool registers its database under this name and each user's record points to it; the two
// must agree for a user's messages to find their database.
constexpr char kDb[] = "dev_redis_test";
// Shared by the pool and by the publish test, which rebuilds the partitions to count their tasks.
// With a different number there it would look under the wrong keys.
constexpr int64_t kPartitions = 4;
constexpr char kPassword[] = "s3cret-pw";
constexpr char kReadOnlyPassword[] = "read-only-pw";

// Every route test runs over the message pipeline's publisher on a real pool.
class PublicTest : public ::testing::TestWithParam<bool> {
 protected:
  // The order follows the dependencies: client, store, validator, pool, publisher, pipeline and
  // then the API, which only borrows the store and the pipeline. The ASSERT lines leave this
  // function early, before a later step can use a part that was not built.
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = users::Store::New(client_, nullptr, "node-a", logging::New());
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    store_ = std::move(*s);
    auto v = validation::URLValidator::New(true, {}, {});
    ASSERT_TRUE(v.ok());
    pool::Pool::Options po;
    po.consensus = client_;
    po.partitions_per_db = kPartitions;
    po.connections_per_db = 16;
    // Both times are an hour, longer than a test takes; the database is put into the pool by the
    // explicit AddDatabase call below.
    po.first_sync = po.sync_period = std::chrono::hours(1);
    po.credentials = {{"kv", kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(std::move(po)));
    ASSERT_TRUE(pool_->AddDatabase(kDb, kv_.URL()).ok());
    auto publisher = std::make_shared<publish::Publisher>(store_, pool_, *v);
    pipeline_ = std::make_unique<publish::pipeline::PublisherPipeline>(publisher, pool_, store_);
    // The fixture shares this object with the API, so the tokens the tests generate from it are
    // ones the server's own checker can verify.
    admin_ = std::make_shared<RedactedTokenService>("admin", "admin-pw");
    auto api = New(Config{
        .Logger = logging::New(),
        .Threads = 4,
        .UserStore = store_.get(),
        .Pipe = pipeline_.get(),
        .UrlValidator = *v,
        .AdminTokens = admin_,
        .Region = "eu-central-1",
        // Stands in for a route of another package: shows what a handler sees.
        .ExtraHandlers = {{"decodeMessageId",
                           [](Public&, server::Ctx& c) {
                             // Echoes the query as the handler receives it, so a token left in the
                             // query would show up in the response body.
                             return c.SendString(
                                 200, std::string(c.RawQuery()) + "|" + c.Param("messageId"));
                           }},
                          {"getFailedMessage",
                           [](Public&, server::Ctx& c) {
                             return c.SendString(200, "entry " + c.Param("dlqId"));
                           }},
                          // A deferred job that throws.
                          {"getZolvexBulkAction",
                           [](Public& api, server::Ctx& c) {
                             return api.Deferred(c, [](server::Responder&) {
                               throw std::runtime_error("job failed");
                             });
                           }}},
        // Stands in for the log package's registration.
        .LogRoutes = [](Public&, server::Server& s) {
          // A fixed path that also fits the pattern of the DLQ entry route. The answer "histogram"
          // instead of "entry histogram" proves which of the two was registered first.
          s.Get("/v2/dlq/histogram", [](server::Ctx& c) { return c.SendString(200, "histogram"); });
        }});
    ASSERT_TRUE(api.ok()) << api.error().ToString();
    api_ = std::move(*api);
    // Start holds its thread until the server is closed, so it needs one of its own. Its result is
    // checked there, which also reports a server that ended with an error.
    thread_ = std::thread([this] { EXPECT_TRUE(api_->Server().Start("public").ok()); });
    base_ = "http://" + api_->Server().Addr();
    AddUser("alice", 100);
    token_ = *UserToken{"alice", kPassword, "", 0}.Encode();
    // Ends in a space, because tests put further curl arguments or the URL straight behind it.
    auth_ = "-H 'Authorization: Bearer " + token_ + "' ";
  }
  void TearDown() override {
    (void)api_->Server().CloseWithin(std::chrono::milliseconds(2000));
    // Joining is possible only after the close above, since Start does not return while the server
    // runs. The thread must be joinable here, also for a test that has already shut the server
    // down.
    thread_.join();
    (void)pool_->Shutdown();
  }

  // Stores an active user with the given limits. The two zeros differ: a bandwidth of 0 gives the
  // large default the rate-limit test reads back (524288000), while 0 requests per second gets the
  // user's requests refused with 403.
  void AddUser(const std::string& id, int32_t rps, int64_t bandwidth = 0) {
    // The hashes are deliberately slow bcrypt ones, so they are computed once per process and
    // shared by the users of all tests.
    static const std::string hash = *HashPassword(kPassword);
    static const std::string ro_hash = *HashPassword(kReadOnlyPassword);
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_passwordhash(hash);
    u.set_readonlypasswordhash(ro_hash);
    u.set_databaseid(kDb);
    u.mutable_signingkeys()->set_current("sig_current");
    u.mutable_signingkeys()->set_next("sig_next");
    proto::Quota* q = u.mutable_quota();
    q->set_maxrequestspersecond(rps);
    q->set_maxbandwidthpersecond(bandwidth);
    q->set_maxmessagesize(1 << 20);
    // In seconds: 7 * 24 * 3600 = 604800, the number the wait test expects in its quota message.
    q->set_maxdelay(7 * 24 * 3600);
    q->set_maxretries(5);
    q->set_maxmessagesperday(1000);
    q->set_httptimeout(900);
    q->set_maxqueues(10);
    ASSERT_TRUE(store_->PutUser(Background(), u).ok());
  }

  // Every stored message of alice.
  std::vector<proto::Message> Messages() {
    // KEYS promises no order, so a caller expecting more than one message has to find them by URL
    // or id and not by position.
    std::vector<proto::Message> out;
    auto keys = client_->Do(Background(), {"KEYS", "zolvex:users:alice:messages:*"}).Texts();
    EXPECT_TRUE(keys.ok());
    for (const auto& k : *keys) {
      proto::Message m;
      EXPECT_TRUE(proto::Unmarshal(*client_->Do(Background(), {"GET", k}).Text(), &m).ok());
      out.push_back(m);
    }
    return out;
  }

  // The members are destroyed in reverse order: the API goes before the pipeline, pool and store
  // it uses, and the key-value server goes last. Moving api_ above one of them would let it
  // outlive what it borrows.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<users::Store> store_;
  std::shared_ptr<pool::Pool> pool_;
  std::unique_ptr<Pipeline> pipeline_;
  std::shared_ptr<RedactedTokenService> admin_;
  std::unique_ptr<Public> api_;
  std::thread thread_;
  std::string base_, token_, auth_;
};

// Besides plain refusals, the table fixes how header and query token interact. A header that is
// present but malformed, such as "bearer" in lower case, is refused even though the query holds a
// valid token; a header with nothing after "Bearer " counts as absent, and the query token is
// used.
TEST_P(PublicTest, BearerAuthentication) {
  struct Case {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {base_ + "/v2/liveness", 401, R"({"error":"unable to authenticate: token is empty"})"},
      {"-H 'Authorization: bearer " + token_ + "' '" + base_ +
           "/v2/liveness?zolvex_token=" + token_ + "'",
       401, R"({"error":"unable to authenticate: invalid token"})"},
      {"-H 'Authorization: Bearer not-base64!' " + base_ + "/v2/liveness", 401,
       R"({"error":"unable to authenticate: invalid token"})"},
      // The Base64 of null.
      {"-H 'Authorization: Bearer bnVsbA==' " + base_ + "/v2/liveness", 401,
       R"({"error":"unable to authenticate: invalid token"})"},
      {"-H 'Authorization: Bearer ' '" + base_ + "/v2/liveness?zolvex_token=" + token_ + "'", 200,
       "OK"},
      {"'" + base_ + "/v2/liveness?zolvex_token=" + token_ + "'", 200, "OK"},
      {auth_ + base_ + "/v2/liveness", 200, "OK"},
      {"-H 'Authorization: Bearer " + *UserToken{"alice", "wrong", "", 0}.Encode() + "' " + base_ +
           "/v2/liveness",
       401, R"({"error":"unable to authenticate: invalid token"})"},
      // The right password with a NUL and more behind it is a wrong password.
      {"-H 'Authorization: Bearer " +
           util::base64::Encode(R"({"UserID":"alice","Password":"s3cret-pw\u0000anything"})") +
           "' " + base_ + "/v2/liveness",
       401, R"({"error":"unable to authenticate: invalid token"})"},
  };
  for (const auto& c : cases) {
    CurlReply r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
  }
  // A well-formed token of an unknown user is answered 404 with the name in the text, not the 401
  // of a wrong password.
  CurlReply nobody = Curl("-H 'Authorization: Bearer " +
                          *UserToken{"nobody", "pw", "", 0}.Encode() + "' " + base_ + "/v2/keys");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_NE(nobody.body.find("nobody"), std::string::npos) << nobody.body;
  CurlReply dev = Curl("-H 'Authorization: Bearer " +
                       *UserToken{"defaultUser", "pw", "", 0}.Encode() + "' " + base_ + "/v2/keys");
  EXPECT_EQ(dev.status, 400);
  EXPECT_NE(dev.body.find("development server token"), std::string::npos) << dev.body;

  // Keys written in other letter cases are read the same; the proven pair is remembered.
  std::string lower = util::base64::Encode(R"({"userid":"alice","password":"s3cret-pw"})");
  EXPECT_EQ(Curl("-H 'Authorization: Bearer " + lower + "' " + base_ + "/v2/liveness").status, 200);
  auto user = *store_->GetUser(Background(), "alice");
  // Only a comparison that succeeded is remembered, and it is looked up by the password together
  // with the stored hash. The wrong password tried above must therefore be missing.
  EXPECT_TRUE(api_->AuthState().Cached(kPassword, user->passwordhash()));
  EXPECT_FALSE(api_->AuthState().Cached("wrong", user->passwordhash()));
}

// New connections that bring one token at the same time prove it once: the others wait for
// that comparison and take its outcome, a refusal as much as an acceptance.
TEST_P(PublicTest, ConcurrentRequestsWithOneTokenCompareItsPasswordOnce) {
  AddUser("carol", 100);
  const std::string right = *UserToken{"carol", kPassword, "", 0}.Encode();
  const std::string wrong = *UserToken{"carol", "wrong", "", 0}.Encode();
  // Each thread starts its own curl process, so the requests arrive on separate connections. The
  // vector has its full size before the threads start and each writes only its own element, so no
  // lock is needed.
  auto burst = [&](const std::string& token, int n) {
    std::vector<int> statuses(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] =
            Curl("-H 'Authorization: Bearer " + token + "' " + base_ + "/v2/liveness").status;
      });
    }
    for (auto& t : threads) t.join();
    return statuses;
  };
  const uint64_t before = api_->AuthState().PasswordComparisons();
  EXPECT_EQ(burst(right, 8), std::vector<int>(8, 200));
  // Exactly one holds whatever the timing: a request that comes during the comparison shares it,
  // and one that comes later finds the proven pair.
  EXPECT_EQ(api_->AuthState().PasswordComparisons() - before, 1u);
  // A refused pair is not remembered, so a request that comes after a comparison ended runs
  // its own; the ones that came during it share it.
  const uint64_t refused_before = api_->AuthState().PasswordComparisons();
  EXPECT_EQ(burst(wrong, 4), std::vector<int>(4, 401));
  const uint64_t refused = api_->AuthState().PasswordComparisons() - refused_before;
  // The count depends on timing: 1 when all four requests overlap a single comparison, 4 when none
  // do.
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 4u);
}

// One connection (so one serving thread) changing tokens from request to request: each token
// is checked as its own, and a proven token stops working once the user's password changes.
TEST_P(PublicTest, EachRequestOfAConnectionIsCheckedWithItsOwnToken) {
  const std::string wrong = *UserToken{"alice", "wrong", "", 0}.Encode();
  const std::string bob = *UserToken{"bob", kPassword, "", 0}.Encode();
  AddUser("bob", 100);
  // Every request after the first goes over the first one's connection (`num_connects` 0).
  auto on_one_connection = [&](const std::vector<std::string>& tokens) {
    // Options given before --next do not carry over to the following transfer, so each request
    // repeats its output, format and token. A single curl process is what makes reuse of the
    // connection possible.
    std::string cmd = "curl -s";
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) cmd += " --next -s";
      cmd += " -o /dev/null -w '%{http_code}:%{num_connects} ' -H 'Authorization: Bearer " +
             tokens[i] + "' " + base_ + "/v2/keys";
    }
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    char buf[256];
    for (size_t got; p != nullptr && (got = fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, got);
    if (p != nullptr) pclose(p);
    return out;
  };
  // Each entry is the status and the number of new connections. The 1 followed by zeros proves
  // that a 401 does not close the connection and that neither a refusal nor another user's token
  // affects the next request.
  EXPECT_EQ(on_one_connection({token_, wrong, token_, bob, wrong, bob, token_}),
            "200:1 401:0 200:0 200:0 401:0 200:0 200:0 ");
  // A new password: the old token, proven a moment ago, is refused; the new one is taken.
  auto alice = *store_->GetUser(Background(), "alice");
  // The record is changed as a copy and then stored, so the password changes for the server only
  // through PutUser.
  proto::User changed = *alice;
  changed.set_passwordhash(*HashPassword("new-pw"));
  ASSERT_TRUE(store_->PutUser(Background(), changed).ok());
  const std::string renewed = *UserToken{"alice", "new-pw", "", 0}.Encode();
  // A proven pair is tied to the hash it was compared with. Once the stored hash is replaced, the
  // old password no longer matches any proven pair and fails its new comparison.
  EXPECT_EQ(on_one_connection({token_, renewed, token_, renewed}), "401:1 200:0 401:0 200:0 ");
}

TEST_P(PublicTest, ReadOnlyAndAdminTokens) {
  // The token's type decides which hash its password is checked against: the read-only password
  // has a hash of its own in the user record.
  std::string ro = "-H 'Authorization: Bearer " +
                   *UserToken{"alice", kReadOnlyPassword, kTokenTypeReadOnly, 0}.Encode() + "' ";
  EXPECT_EQ(Curl(ro + base_ + "/v2/keys").status, 200);
  CurlReply post = Curl(ro + "-X POST " + base_ + "/v2/publish/http://127.0.0.1:1/x");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body,
            R"({"error":"access with method 'POST' is not allowed using read-only token"})");

  // An admin token carries the digest in the place of the password, and the expiry has to travel
  // with it, because the digest is checked against user and expiry together.
  auto [digest, exp] = admin_->Generate("alice");
  std::string admin = "-H 'Authorization: Bearer " +
                      *UserToken{"alice", digest, kTokenTypeAdmin, exp}.Encode() + "' ";
  // Allowed, and with no stored response the admin view gets status and headers only.
  CurlReply allowed = Curl(admin + base_ + "/v2/schedules/scd_none");
  EXPECT_EQ(allowed.status, 404);
  EXPECT_EQ(allowed.body, "");
  // A stored response is written again through the redacting marshaller.
  CurlReply listed = Curl(admin + base_ + "/v2/schedules/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
  CurlReply keys = Curl(admin + base_ + "/v2/keys");
  EXPECT_EQ(keys.status, 400);
  EXPECT_EQ(keys.body, R"({"error":"the token does not have access to perform this action"})");
  // Moving the expiry by one without a new digest breaks the match, so a token's life cannot be
  // extended by editing it.
  std::string forged = "-H 'Authorization: Bearer " +
                       *UserToken{"alice", digest, kTokenTypeAdmin, exp + 1}.Encode() + "' ";
  EXPECT_EQ(Curl(forged + base_ + "/v2/dlq").body,
            R"({"error":"unable to authenticate: the token is not valid"})");
  // Issued an hour in the past with its true digest and expiry, so it passes the digest check and
  // gets as far as the expiry message instead of "the token is not valid".
  auto [old_digest, old_exp] =
      admin_->GenerateAt("alice", std::chrono::system_clock::now() - std::chrono::hours(1));
  std::string expired = "-H 'Authorization: Bearer " +
                        *UserToken{"alice", old_digest, kTokenTypeAdmin, old_exp}.Encode() + "' ";
  CurlReply e = Curl(expired + base_ + "/v2/dlq");
  EXPECT_EQ(e.status, 401);
  EXPECT_NE(e.body.find("the admin token has expired at "), std::string::npos) << e.body;

  // Checks the list of admin routes directly. A closing slash after the id is accepted, a further
  // path segment is not, and HEAD is not treated as GET.
  EXPECT_TRUE(AdminAllowed("GET", "/v2/dlq/histogram"));
  EXPECT_TRUE(AdminAllowed("GET", "/v2/schedules/abc/"));
  EXPECT_FALSE(AdminAllowed("GET", "/v2/schedules/abc/def"));
  EXPECT_FALSE(AdminAllowed("HEAD", "/v2/schedules/"));
  EXPECT_FALSE(AdminAllowed("GET", "/v2/keys"));
}

TEST_P(PublicTest, PreflightNeedsNoTokenAndHeadersMustBeUtf8) {
  CurlReply r = Curl(
      "-X OPTIONS -H 'Origin: https://app.example' "
      "-H 'Access-Control-Request-Method: DELETE' " +
      base_ + "/v2/messages/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "DELETE");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "");

  // The shell runs printf inside the double quotes and puts the single byte 0xFF, which occurs in
  // no UTF-8 text, into the header value.
  CurlReply bad = Curl("-H \"X-Bad: a$(printf '\\377')b\" " + base_ + "/v2/liveness");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can only match at the very start, so this tests a prefix. The rest of
  // the body holds the rendering of the bad byte and is printed on failure.
  EXPECT_EQ(bad.body.rfind(R"({"error":"invalid utf8 header value: a)", 0), 0u) << bad.body;
}

// URLs are stored as text: a destination with a byte that is not UTF-8, or a callback given in
// the query whose percent-decoded value is not UTF-8, is refused and leaves nothing behind.
TEST_P(PublicTest, UrlsThatAreNotUtf8AreRefused) {
  // This is the form RawPost returns: the status line, a space and the body.
  const std::string refused =
      R"(HTTP/1.1 400 Bad Request {"error":"invalid destination url: url is not valid UTF-8"})";
  for (const char* target :
       {"/v2/publish/http://127.0.0.1:9/a\xff", "/v2/enqueue/hq500/http://127.0.0.1:9/a\xff"}) {
    EXPECT_EQ(RawPost(api_->Server().Addr(), target, token_), refused) << target;
  }
  // These targets are valid ASCII on the wire and turn bad only when %ff is decoded. The expected
  // text shows the bad byte replaced by EF BF BD, the UTF-8 form of U+FFFD, and the two spellings
  // of the setting names show that letter case does not matter.
  struct Case {
    std::string url;
    std::string body;
  } cases[] = {
      {"/v2/publish/http://127.0.0.1:9/a?Nelvora-Callback=http://127.0.0.1:9/cb%ff",
       "{\"error\":\"invalid utf8 header value: http://127.0.0.1:9/cb\xEF\xBF\xBD\"}"},
      {"/v2/enqueue/hq500/http://127.0.0.1:9/a?nelvora-failure-callback=%ff",
       "{\"error\":\"invalid utf8 header value: \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    CurlReply r = Curl(auth_ + "-d x '" + base_ + c.url + "'");
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }
  EXPECT_TRUE(Messages().empty());
  // An enqueue creates its queue as a side effect, so a refused one must be seen not to have
  // created it.
  EXPECT_FALSE(
      client_->Do(Background(), {"HEXISTS", ns::QueuesKey("alice"), "hq500"}).Bool().value());
}

TEST_P(PublicTest, PublishStoresTheMessageWithItsSettings) {
  CurlReply ok = Curl(auth_ + "-d hello " + base_ + "/v2/publish/http://127.0.0.1:9/x");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body.rfind(R"({"messageId":"msg_)", 0), 0u) << ok.body;
  EXPECT_EQ(ok.Header("Burst-RateLimit-Remaining"), "");  // publishing is not counted

  struct Case {
    std::string path;
    int status;
    std::string body;
  } refused[] = {
      {"/v2/publish/", 400, R"({"error":"a non-empty destination must be provided"})"},
      {"/v2/publish/ftp://h/x", 400,
       R"({"error":"invalid destination url: endpoint has invalid scheme, add http:// or https://"})"},
  };
  for (const auto& c : refused) {
    CurlReply r = Curl(auth_ + "-X POST " + base_ + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // "nelvora-" query parameters are settings; the rest stays on the destination, re-encoded.
  CurlReply q = Curl(auth_ + "-H 'Nelvora-Retries: 1' -d x '" + base_ +
                     "/v2/publish/http://127.0.0.1:9/y?a=1&nelvora-retries=2&b=x%20y&Nelvora-"
                     "Delay=60s'");
  EXPECT_EQ(q.status, 201) << q.body;
  // A gzip body is stored decoded.
  std::string gz = ::testing::TempDir() + "/body.gz";
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // written and closed before curl reads it.
  std::ofstream(gz, std::ios::binary) << Gzip("compressed hello");
  // The option --data-binary is needed because -d would strip line breaks from the file and so
  // damage the compressed bytes.
  CurlReply z = Curl(auth_ + "-H 'Content-Encoding: gzip' --data-binary @" + gz + " " + base_ +
                     "/v2/publish/http://127.0.0.1:9/z");
  EXPECT_EQ(z.status, 201) << z.body;

  auto all = Messages();
  // Three accepted publishes and three messages: the two refused ones above stored nothing.
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, proto::Message> by_url;
  for (const auto& m : all) by_url[m.url()] = m;
  // The two settings are gone from the query and the rest is encoded anew, so
  // "a=1&nelvora-retries=2&b=x%20y&Nelvora-Delay=60s" becomes "a=1&b=x+y".
  ASSERT_TRUE(by_url.count("http://127.0.0.1:9/y?a=1&b=x+y")) << all[0].url() << all[1].url();
  const proto::Message& y = by_url["http://127.0.0.1:9/y?a=1&b=x+y"];
  // The header asked for 1 and the query for 2, so the query wins.
  EXPECT_EQ(y.maxretries(), 2);
  // The times are in milliseconds. A delay of 60s should put them 60000 apart, and the bound
  // leaves one second of slack.
  EXPECT_GE(y.notbefore() - y.createdat(), 59000);
  EXPECT_EQ(by_url["http://127.0.0.1:9/z"].body(), "compressed hello");
  EXPECT_EQ(by_url["http://127.0.0.1:9/x"].body(), "hello");
  EXPECT_EQ(by_url["http://127.0.0.1:9/x"].method(), "POST");
  EXPECT_EQ(by_url["http://127.0.0.1:9/x"].state(), "ACTIVE");
  // Each message has its task in a partition.
  int64_t tasks = 0;
  // The test does not know which partition a message was put into, so it adds up the tasks of all
  // partitions.
  for (int i = 0; i < kPartitions; ++i) {
    auto p = partition::Partition::New(kDb, i, kPartitions, client_);
    tasks += *client_->Do(Background(), {"ZCARD", p->SortedSetKey()}).Int();
  }
  EXPECT_EQ(tasks, 3);

  // A deduplicated publish answers the first id.
  std::string dedup = auth_ + "-H 'Nelvora-Deduplication-Id: d1' -d a " + base_ +
                      "/v2/publish/http://127.0.0.1:9/d";
  CurlReply d1 = Curl(dedup), d2 = Curl(dedup);
  EXPECT_EQ(d2.status, 201);
  // The second answer is the first with one more field: the closing brace is cut off and the field
  // added, so {"messageId":"msg_1"} is expected as {"messageId":"msg_1","deduplicated":true}.
  EXPECT_EQ(d2.body, d1.body.substr(0, d1.body.size() - 1) + R"(,"deduplicated":true})");
}

TEST_P(PublicTest, EnqueueAndTopics) {
  CurlReply delay =
      Curl(auth_ + "-H 'Nelvora-Delay: 10s' -d x " + base_ + "/v2/enqueue/q1/http://127.0.0.1:9/x");
  EXPECT_EQ(delay.status, 400);
  EXPECT_EQ(delay.body,
            R"({"error":"Nelvora-Not-Before/Nelvora-Delay can not be used with enqueue"})");
  // Callback settings meet the same rules, the enqueue restrictions included.
  EXPECT_EQ(Curl(auth_ + "-H 'Nelvora-Callback-Delay: 10s' -d x " + base_ +
                 "/v2/enqueue/q1/http://127.0.0.1:9/x")
                .body,
            R"({"error":"Nelvora-Not-Before/Nelvora-Delay can not be used with enqueue"})");
  EXPECT_EQ(Curl(auth_ + "-H 'Nelvora-Failure-Callback-Retries: x' -d x " + base_ +
                 "/v2/publish/http://127.0.0.1:9/x")
                .body,
            R"({"error":"invalid Nelvora-Retries header: invalid value for x: invalid syntax"})");
  // A refused request leaves no queue behind.
  for (const char* h : {"Nelvora-Retries: abc", "Nelvora-Callback: notaurl"}) {
    EXPECT_EQ(
        Curl(auth_ + "-H '" + h + "' -d x " + base_ + "/v2/enqueue/q1/http://127.0.0.1:9/x").status,
        400)
        << h;
  }
  // This must stand before the successful enqueue below, which creates q1.
  EXPECT_FALSE(client_->Do(Background(), {"HEXISTS", ns::QueuesKey("alice"), "q1"}).Bool().value());
  CurlReply ok = Curl(auth_ + "-d x " + base_ + "/v2/enqueue/q1/http://127.0.0.1:9/x");
  EXPECT_EQ(ok.status, 201) << ok.body;
  proto::Queue q;
  ASSERT_TRUE(proto::Unmarshal(
                  *client_->Do(Background(), {"HGET", ns::QueuesKey("alice"), "q1"}).Text(), &q)
                  .ok());
  // The stream's key is built from the name in the stored queue record, not from the name in the
  // URL, so the record has to be decoded first.
  EXPECT_EQ(*client_->Do(Background(), {"XLEN", ns::OrderedQueueKey("alice", q.name())}).Int(), 1);
  // The parameter is percent-decoded before it is checked: %40 arrives as "@", which the name rule
  // forbids.
  EXPECT_EQ(Curl(auth_ + "-d x " + base_ + "/v2/enqueue/bad%40q/http://127.0.0.1:9/x").body,
            R"({"error":"queueName must be alphanumeric, hyphen, underscore, or period"})");

  // A destination without a scheme is taken as a topic name, hence 404 for the missing topic and
  // not a complaint about the URL.
  CurlReply missing = Curl(auth_ + "-d x " + base_ + "/v2/publish/group1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"topic group1 not found"})");
  proto::Topic t;
  t.set_name("group1");
  t.add_endpoints()->set_url("http://127.0.0.1:9/a");
  t.add_endpoints()->set_url("http://127.0.0.1:9/b");
  // The topic is written straight into the store, in the hash the publish route reads, so no topic
  // route is involved.
  client_->Do(Background(), {"HSET", ns::TopicsKey("alice"), "group1", *proto::Marshal(t)});
  CurlReply fan = Curl(auth_ + "-d x '" + base_ + "/v2/publish/group1?dropped=1'");
  EXPECT_EQ(fan.status, 201);
  // The closing quote directly after "/a" is part of the check: it shows that the query of a topic
  // publish is not passed on to the endpoints.
  EXPECT_NE(fan.body.find(R"("url":"http://127.0.0.1:9/a"})"), std::string::npos) << fan.body;
  EXPECT_NE(fan.body.find(R"("url":"http://127.0.0.1:9/b"}])"), std::string::npos) << fan.body;
}

TEST_P(PublicTest, BatchesAreCheckedWholeBeforeAnythingIsPublished) {
  // An empty batch is answered with null, not with an empty array.
  EXPECT_EQ(Curl(auth_ + "-d '[]' " + base_ + "/v2/batch").body, "null");
  CurlReply empty_dest =
      Curl(auth_ + R"(-d '[{"destination":"http://127.0.0.1:9/a"},{"body":"x"}]' )" + base_ +
           "/v2/batch");
  EXPECT_EQ(empty_dest.status, 400);
  EXPECT_EQ(
      empty_dest.body,
      R"({"error":"Key: 'PublishMessage.Destination' Error:Field validation for 'Destination' failed on the 'required' tag"})");
  CurlReply unknown =
      Curl(auth_ + R"(-d '[{"destination":"http://127.0.0.1:9/a","x":1}]' )" + base_ + "/v2/batch");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"json: unknown field \"x\""})");
  CurlReply bad_header = Curl(
      auth_ +
      R"(-d '[{"destination":"http://127.0.0.1:9/a"},{"destination":"http://127.0.0.1:9/b","headers":{"Nelvora-Retries":"x"}}]' )" +
      base_ + "/v2/batch");
  EXPECT_EQ(bad_header.status, 400);
  // In each refused batch the first entry was valid on its own. Were entries published as they are
  // read, its message would be here.
  EXPECT_TRUE(Messages().empty());
  CurlReply queued_bad_header = Curl(
      auth_ +
      R"(-d '[{"destination":"http://127.0.0.1:9/a","queue":"bq0"},{"destination":"http://127.0.0.1:9/b","headers":{"Nelvora-Retries":"x"}}]' )" +
      base_ + "/v2/batch");
  EXPECT_EQ(queued_bad_header.status, 400);
  EXPECT_FALSE(
      client_->Do(Background(), {"HEXISTS", ns::QueuesKey("alice"), "bq0"}).Bool().value());

  std::string entries = "[";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) entries += ",";
    entries += R"({"destination":"http://127.0.0.1:9/)" + std::to_string(i) + R"(","body":"b)" +
               std::to_string(i) + R"(","queue":)" + (i % 2 ? R"("bq")" : R"("")") + "}";
  }
  entries += "]";
  CurlReply ok = Curl(auth_ + "-d '" + entries + "' " + base_ + "/v2/batch");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.body.front(), '[');
  // Each result is one flat object, so counting opening braces counts results.
  EXPECT_EQ(std::count(ok.body.begin(), ok.body.end(), '{'), 12);
  auto stored = Messages();
  ASSERT_EQ(stored.size(), 12u);
  // Results are in entry order: the n-th id is the message sent to /n.
  size_t pos = 0;
  std::map<std::string, std::string> url_of;
  for (const auto& m : stored) url_of[m.messageid()] = m.url();
  // Walks the ids in the order of the answer: each search starts one character past the last find,
  // and the id ends at the next quote. Mapping ids to stored URLs makes the check independent of
  // the order in which Messages returns them.
  for (int i = 0; i < 12; ++i) {
    size_t at = ok.body.find("msg_", pos);
    ASSERT_NE(at, std::string::npos);
    std::string id = ok.body.substr(at, ok.body.find('"', at) - at);
    EXPECT_EQ(url_of[id], "http://127.0.0.1:9/" + std::to_string(i));
    pos = at + 1;
  }

  CurlReply trig = Curl(
      auth_ +
      R"(-d '[{"destination":"http://127.0.0.1:9/w","headers":{"Nelvora-Workflow-RunId":"r1"}},{"destination":"http://127.0.0.1:9/w","headers":{"Nelvora-Workflow-RunId":"r1"}}]' )" +
      base_ + "/v2/batch/trigger");
  EXPECT_EQ(trig.status, 400);
  EXPECT_EQ(trig.body, R"({"error":"all workflow run ids in the batch must be unique"})");
}

// A run id given in a batch entry cannot hold what no header can carry: it is refused, and
// nothing is published, in both batch routes.
TEST_P(PublicTest, BatchRunIdsWithCrLfOrNulAreRefused) {
  for (const char* route : {"/v2/batch", "/v2/batch/trigger"}) {
    // These are raw strings, so the backslashes reach the server as JSON escapes, and its decoder
    // turns them into the real CR, LF and NUL characters. The last one tries to add a header line
    // of its own.
    for (const char* bad : {R"(r\r1)", R"(r\n1)", R"(r\u00001)", R"(r1\r\nX-Injected: yes)"}) {
      CurlReply r = Curl(
          auth_ +
          R"(-d '[{"destination":"http://127.0.0.1:9/w","headers":{"Nelvora-Workflow-Url":"http://127.0.0.1:9/w","Nelvora-Workflow-RunId":")" +
          bad + R"("}}]' )" + base_ + route);
      EXPECT_EQ(r.status, 400) << route << " " << bad;
      EXPECT_EQ(
          r.body,
          R"({"error":"invalid value of header Nelvora-Workflow-RunId: CR, LF and NUL are not allowed"})")
          << route << " " << bad;
    }
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_P(PublicTest, WaitNotifyAndWaiters) {
  CurlReply w = Curl(auth_ + R"(-d '{"url":"http://127.0.0.1:9/cont","timeout":"1h"}' )" + base_ +
                     "/v2/wait/ev1");
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(w.body.rfind(R"({"waiterId":"wtr_)", 0), 0u) << w.body;
  CurlReply list = Curl(auth_ + base_ + "/v2/waiters/ev1");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("url":"http://127.0.0.1:9/cont")"), std::string::npos) << list.body;
  // The wait request carried alice's token; the listing must not hand that header back.
  EXPECT_EQ(list.body.find("Authorization"), std::string::npos) << list.body;

  CurlReply n = Curl(auth_ + "-d event-data " + base_ + "/v2/notify/ev1");
  EXPECT_EQ(n.status, 201);
  EXPECT_NE(n.body.find(R"("messageId":"msg_)"), std::string::npos) << n.body;
  // Notifying uses the waiter up: the list is empty afterwards, and a second notification for the
  // same event reaches nobody.
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/waiters/ev1").body, "[]");
  EXPECT_EQ(Curl(auth_ + "-d again " + base_ + "/v2/notify/ev1").body, "[]");
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The resulting message combines both requests: the address comes from the wait and the body
  // from the notification.
  EXPECT_EQ(msgs[0].url(), "http://127.0.0.1:9/cont");
  EXPECT_EQ(msgs[0].body(), "event-data");

  const std::string name_text =
      R"({"error":"eventId must be alphanumeric, hyphen, underscore, or period"})";
  EXPECT_EQ(Curl(auth_ + "-d x " + base_ + "/v2/notify/a@b").body, name_text);
  EXPECT_EQ(Curl(auth_ + R"(-d '{"url":"http://127.0.0.1:9/c"}' )" + base_ + "/v2/wait/a@b").body,
            name_text);
  EXPECT_EQ(Curl(auth_ + R"(-d '{"url":"http://127.0.0.1:9/c","timeout":"soon"}' )" + base_ +
                 "/v2/wait/ev2")
                .status,
            400);
  // 8 days are 691200 seconds, above the user's limit of 604800, so the duration is well formed
  // but over quota: 412, where the unreadable "soon" above gets 400.
  CurlReply far = Curl(auth_ + R"(-d '{"url":"http://127.0.0.1:9/c","timeout":"8d"}' )" + base_ +
                       "/v2/wait/ev2");
  EXPECT_EQ(far.status, 412);
  EXPECT_EQ(far.body, R"({"error":"quota maxDelay exceeded, current limit: 604800"})");
  EXPECT_EQ(
      Curl(auth_ + R"(-d '{"timeout":"1h"}' )" + base_ + "/v2/wait/ev2").body,
      R"({"error":"Key: 'WaitRequest.Url' Error:Field validation for 'Url' failed on the 'required' tag"})");
}

TEST_P(PublicTest, TriggerAndTheWebhook) {
  CurlReply t = Curl(auth_ + "-H 'Nelvora-Workflow-RunId: run-1' -d start " + base_ +
                     "/v2/trigger/http://127.0.0.1:9/wf");
  EXPECT_EQ(t.status, 201) << t.body;
  EXPECT_EQ(t.body.rfind(R"({"workflowRunId":"run-1","workflowCreatedAt":)", 0), 0u) << t.body;
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // For a trigger, the destination also becomes the workflow URL of the message, and the message
  // is marked as the run's first call.
  EXPECT_EQ(msgs[0].workflowurl(), "http://127.0.0.1:9/wf");
  EXPECT_TRUE(msgs[0].workflowinitcall());

  // No token needed; any method.
  CurlReply hook = Curl("-X GET " + base_ + "/v2/workflows/hooks/alice/run-1/ev9");
  EXPECT_EQ(hook.status, 202);
  EXPECT_EQ(hook.body, "");
  // Nobody waits for ev9 yet, so the notification is kept in a list of its own for this user, run
  // and event.
  EXPECT_EQ(
      *client_->Do(Background(), {"LLEN", ns::NotificationsKey("alice", "run-1", "ev9")}).Int(), 1);
  // The webhook needs no token but still checks its path: a run that was never triggered gets 400,
  // an unknown user 404.
  CurlReply no_run = Curl("-d x " + base_ + "/v2/workflows/hooks/alice/run-2/ev9");
  EXPECT_EQ(no_run.status, 400);
  EXPECT_EQ(no_run.body, R"({"error":"workflow run not found run-2"})");
  CurlReply no_user = Curl("-d x " + base_ + "/v2/workflows/hooks/mallory/run-1/ev9");
  EXPECT_EQ(no_user.status, 404);
  EXPECT_EQ(no_user.body, R"({"error":"user mallory not found"})");
}

TEST_P(PublicTest, WebhookCapturesMultipartFormsAndWorkflowWaitsTakeNotifications) {
  // The run has to exist first, because the webhook refuses events for a run it does not know.
  ASSERT_EQ(Curl(auth_ + "-H 'Nelvora-Workflow-RunId: run-m' -d s " + base_ +
                 "/v2/trigger/http://127.0.0.1:9/wf")
                .status,
            201);
  std::string file = ::testing::TempDir() + "/upload.txt";
  std::ofstream(file) << "file-content";
  // The two fields named "a" must end up together as an array, and the file has to come back
  // Base64-encoded with its name, since the captured request is stored as JSON text.
  CurlReply hook = Curl("-F a=1 -F a=2 -F 'doc=@" + file + "' '" + base_ +
                        "/v2/workflows/hooks/alice/run-m/ev-m?x=y'");
  ASSERT_EQ(hook.status, 202) << hook.body;
  auto stored =
      client_
          ->Do(Background(), {"LRANGE", ns::NotificationsKey("alice", "run-m", "ev-m"), "0", "-1"})
          .Texts();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  proto::Notification n;
  ASSERT_TRUE(proto::Unmarshal((*stored)[0], &n).ok());
  EXPECT_NE(n.notificationid(), "");
  const std::string& j = n.body();
  EXPECT_NE(j.find(R"("method":"POST")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("url":"/v2/workflows/hooks/alice/run-m/ev-m?x=y")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("form":{"a":["1","2"]})"), std::string::npos) << j;
  EXPECT_NE(j.find(util::base64::Encode("file-content")), std::string::npos) << j;
  EXPECT_NE(j.find(R"("filename":"upload.txt")"), std::string::npos) << j;

  // A workflow wait without the workflow URL is refused by the header check.
  CurlReply no_url = Curl(auth_ + "-H 'Nelvora-Workflow-RunId: run-m' " +
                          R"(-d '{"url":"http://127.0.0.1:9/c"}' )" + base_ + "/v2/wait/ev-w");
  EXPECT_EQ(no_url.status, 400);
  EXPECT_EQ(
      no_url.body,
      R"({"error":"wait headers are invalid: Nelvora-Workflow-Url is mandatory for Workflows"})");
  // Holds both workflow headers, so the waits below pass the check that just failed and go on to
  // the next rule.
  std::string wf = auth_ +
                   "-H 'Nelvora-Workflow-RunId: run-m' -H 'Nelvora-Workflow-Url: "
                   "http://127.0.0.1:9/wf' ";
  // The time-out headers get the same check, whatever the spelling of their names.
  CurlReply no_timeout_url =
      Curl(wf + R"(-d '{"url":"http://127.0.0.1:9/cont","timeoutUrl":"http://127.0.0.1:9/wf",)" +
           R"("timeoutHeaders":{"Nelvora-Workflow-RunId":["run-m"]}}' )" + base_ + "/v2/wait/ev-w");
  EXPECT_EQ(no_timeout_url.status, 400);
  EXPECT_EQ(
      no_timeout_url.body,
      R"({"error":"wait timeout headers are invalid: Nelvora-Workflow-Url is mandatory for Workflows"})");
  CurlReply w =
      Curl(wf + R"(-d '{"url":"http://127.0.0.1:9/cont","step":{"stepId":3,"stepName":"s"}}' )" +
           base_ + "/v2/wait/ev-w");
  ASSERT_EQ(w.status, 200) << w.body;
  // The same wait again is a duplicate of the first.
  CurlReply again =
      Curl(wf + R"(-d '{"url":"http://127.0.0.1:9/cont","step":{"stepId":3,"stepName":"s"}}' )" +
           base_ + "/v2/wait/ev-w");
  EXPECT_EQ(again.body, w.body.substr(0, w.body.size() - 1) + R"(,"deduplicated":true})");
  // The first star unwraps the Result and the second follows the pointer it holds.
  auto waiters =
      pipeline_->FetchWaiters(Background(), **store_->GetUser(Background(), "alice"), "ev-w");
  ASSERT_TRUE(waiters.ok());
  ASSERT_EQ(waiters->size(), 1u);
  const proto::Waiter& stored_waiter = waiters->begin()->second;
  EXPECT_EQ(stored_waiter.workflowrunid(), "run-m");
  EXPECT_EQ(stored_waiter.step().stepid(), 3);
  // The request's step held only an id and a name; the event id was filled in from the path.
  EXPECT_EQ(stored_waiter.step().waiteventid(), "ev-w");
  CurlReply notified = Curl(auth_ + "-d payload " + base_ + "/v2/notify/run-m/ev-w");
  EXPECT_EQ(notified.status, 201);
  EXPECT_NE(notified.body.find(R"("messageId":"msg_)"), std::string::npos) << notified.body;
}

// Workflow waits are deduplicated per run, and a notification kept through the notify route
// before the run waits for it is consumed by that wait.
TEST_P(PublicTest, WorkflowWaitsOfOtherRunsAreNoDuplicatesAndTakeKeptNotifications) {
  for (const char* run : {"run-a", "run-b"}) {
    ASSERT_EQ(Curl(auth_ + "-H 'Nelvora-Workflow-RunId: " + run + "' -d s " + base_ +
                   "/v2/trigger/http://127.0.0.1:9/wf")
                  .status,
              201);
  }
  // Both runs use the same event, step and URL, so the run id is the one thing that tells their
  // waits apart.
  auto wait = [&](const std::string& run, const std::string& event, int step) {
    return Curl(auth_ + "-H 'Nelvora-Workflow-RunId: " + run +
                "' -H 'Nelvora-Workflow-Url: http://127.0.0.1:9/wf' " +
                R"(-d '{"url":"http://127.0.0.1:9/cont","step":{"stepId":)" + std::to_string(step) +
                R"(,"stepName":"w"}}' )" + base_ + "/v2/wait/" + event);
  };
  CurlReply a = wait("run-a", "ev-d", 2);
  ASSERT_EQ(a.status, 200) << a.body;
  CurlReply b = wait("run-b", "ev-d", 2);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.body.find("deduplicated"), std::string::npos) << b.body;
  EXPECT_NE(b.body, a.body);
  auto waiters =
      pipeline_->FetchWaiters(Background(), **store_->GetUser(Background(), "alice"), "ev-d");
  ASSERT_TRUE(waiters.ok());
  std::set<std::string> runs;
  // Both waits must still be stored: had the second been taken for a duplicate, only run-a would
  // be in the set.
  for (const auto& [id, w] : *waiters) runs.insert(w.workflowrunid());
  EXPECT_EQ(runs, (std::set<std::string>{"run-a", "run-b"}));

  // Kept first (no waiter of the run yet), then consumed by the run's wait.
  CurlReply kept = Curl(auth_ + "-d early " + base_ + "/v2/notify/run-a/ev-k");
  // The notification is accepted although nobody waits yet, and it stays in the run's list until a
  // wait arrives.
  ASSERT_EQ(kept.status, 201) << kept.body;
  const std::string notes = ns::NotificationsKey("alice", "run-a", "ev-k");
  EXPECT_EQ(*client_->Do(Background(), {"LLEN", notes}).Int(), 1);
  CurlReply took = wait("run-a", "ev-k", 3);
  EXPECT_EQ(took.status, 200) << took.body;
  // The wait takes the kept notification out of the list, so a later wait cannot receive it again.
  EXPECT_EQ(*client_->Do(Background(), {"LLEN", notes}).Int(), 0);
}

TEST_P(PublicTest, HandlersNeverSeeTheQueryTokenAndShutdownEndsEveryConnection) {
  CurlReply r =
      Curl("'" + base_ + "/v2/util/decode-message-id/m1?a=1&zolvex_token=" + token_ + "&b=2'");
  EXPECT_EQ(r.status, 200);
  // The token stood between two other parameters; it is cut out and its neighbours are joined
  // without a stray "&".
  EXPECT_EQ(r.body, "a=1&b=2|m1");
  // Behind authentication; without a DLQ the route says so.
  EXPECT_EQ(Curl(base_ + "/v2/dlq").status, 401);
  // The fixture's Config names no Dlq, which makes the route answer 500 instead of failing on a
  // null pointer.
  CurlReply no_dlq = Curl(auth_ + base_ + "/v2/dlq");
  EXPECT_EQ(no_dlq.status, 500);
  EXPECT_EQ(no_dlq.body, R"({"error":"dlq is not configured"})");
  // The log routes come before the DLQ entry route.
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/dlq/histogram").body, "histogram");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/dlq/1-2").body, "entry 1-2");
  // A deferred job's exception is that request's 500; the process serves on.
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/bulkActions/a1").status, 500);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/liveness").status, 200);

  AddUser("dave", 10);
  auto dave = *store_->GetUser(Background(), "dave");
  proto::User suspended = *dave;
  // Only the daily quota is set to 0 and the request rate stays at 10, so the refusal comes from
  // the daily limit.
  suspended.mutable_quota()->set_maxmessagesperday(0);
  ASSERT_TRUE(store_->PutUser(Background(), suspended).ok());
  CurlReply daily =
      Curl("-H 'Authorization: Bearer " + *UserToken{"dave", kPassword, "", 0}.Encode() +
           "' -d x " + base_ + "/v2/publish/http://127.0.0.1:9/x");
  EXPECT_EQ(daily.status, 403) << daily.body;

  // A user the store holds as inactive authenticates no more, with the account-suspended answer.
  AddUser("erin", 10);
  const std::string erin = "-H 'Authorization: Bearer " +
                           *UserToken{"erin", kPassword, "", 0}.Encode() + "' " + base_ +
                           "/v2/keys";
  // The token has to work first. That makes the later 403 the effect of the inactive flag alone,
  // and shows that an already proven password does not get past it.
  ASSERT_EQ(Curl(erin).status, 200);
  proto::User inactive = **store_->GetUser(Background(), "erin");
  inactive.set_active(false);
  ASSERT_TRUE(store_->PutUser(Background(), inactive).ok());
  CurlReply off = Curl(erin);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, R"({"error":")" + errors::AccountSuspendedError().Body() + R"("})");

  PublicMetrics m = api_->Metrics();
  EXPECT_GE(m.Server.open, 0);
  EXPECT_EQ(m.LogHistogram.PercentileUnit, "nanoseconds");
  ASSERT_TRUE(api_->Shutdown().ok());
  thread_.join();
  // Every connection is gone. (Whether the port is free is not checked: with tests running side
  // by side another process may take it at once.)
  EXPECT_EQ(api_->Server().GetMetrics().open, 0);
  // TearDown joins thread_ again, and joining a thread object that is not joinable throws. This
  // one does nothing and is there to be joined.
  thread_ = std::thread([] {});
}

// A single parameter value, so each route test runs once; the function below gives that run the
// name suffix "Publisher".
INSTANTIATE_TEST_SUITE_P(Pipelines, PublicTest, ::testing::Values(true),
                         [](const auto&) { return std::string("Publisher"); });

TEST(RedactionTest, MarkedFieldsAreMaskedKeysSortedAndIndented) {
  RedactValue ep = RedactValue::Record();
  // In Add, the third argument marks a value to be masked, and the fourth lets an empty text be
  // left out: "callback" is missing from the output below, while the empty map is still printed as
  // {}.
  ep.Add("url", RedactValue::Str("https://secret"), true).Add("name", RedactValue::Str("e1"));
  RedactValue topic = RedactValue::Record();
  topic.Add("name", RedactValue::Str("t"))
      .Add("endpoints", RedactValue::List({ep}))
      .Add("header", RedactValue::Headers({{"A", {"1"}}, {"B", {"22"}}}), true)
      .Add("forwardAllHeaders", RedactValue::Bool(false), true)
      .Add("callback", RedactValue::Str(""), true, true)
      .Add("empty", RedactValue::Map({}), false, true);
  EXPECT_EQ(*RedactMarshal(topic), R"({
  "empty": {},
  "endpoints": [
    {
      "name": "e1",
      "url": "[REDACTED, len=14, size=14.000B]"
    }
  ],
  "forwardAllHeaders": "[REDACTED, len=5, size=5.000B]",
  "header": {
    "[REDACTED, i=0]": [
      "[REDACTED, len=1, size=1.000B]"
    ],
    "[REDACTED, i=1]": [
      "[REDACTED, len=2, size=2.000B]"
    ]
  },
  "name": "t"
})");
}

TEST_P(PublicTest, RateLimitHeadersAndRefusals) {
  AddUser("bob", 5);  // burst 6
  std::string bob = "-H 'Authorization: Bearer " + *UserToken{"bob", kPassword, "", 0}.Encode() +
                    "' " + base_ + "/v2/keys";
  CurlReply first = Curl(bob);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Burst-RateLimit-Limit"), "6");
  EXPECT_FALSE(first.Header("Burst-RateLimit-Remaining").empty());
  EXPECT_FALSE(first.Header("Burst-RateLimit-Reset").empty());
  EXPECT_EQ(first.Header("Burst-BandwidthLimit-Limit"), "524288000");
  int refused = 0;
  // 20 requests cross at most one window boundary, so at least 8 of them are refused.
  std::string many;
  // A window takes at most 6 requests, so two windows take at most 12, and 20 - 12 = 8 must be
  // refused.
  for (int i = 0; i < 20; ++i) many += bob + " ";
  FILE* p = popen(("curl -s -o /dev/null -w '%{http_code}\\n' " + many).c_str(), "r");
  char buf[256];
  // Only the first URL's body goes to /dev/null; each status ends its line.
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    // For the later URLs the body comes before the status on the same line, as in {"error":"Too
    // Many Requests"}429, so only the last four characters, line break included, are compared.
    refused += line.size() >= 4 && line.compare(line.size() - 4, 4, "429\n") == 0;
  }
  pclose(p);
  EXPECT_GE(refused, 8);
  CurlReply r = Curl(bob);
  // The window may have turned since the burst, in which case this request passes and there is
  // nothing to check.
  if (r.status == 429) {
    EXPECT_EQ(r.body, R"({"error":"Too Many Requests"})");
    EXPECT_EQ(r.Header("Burst-RateLimit-Remaining"), "0");
  }
  // A quota whose 120 % no longer fits 32 bits: the burst stops at the largest count.
  for (int32_t q : {1800000000, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(q);
    const std::string id = "big" + std::to_string(q);
    AddUser(id, q);
    CurlReply big = Curl("-H 'Authorization: Bearer " + *UserToken{id, kPassword, "", 0}.Encode() +
                         "' " + base_ + "/v2/keys");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.Header("Burst-RateLimit-Limit"), "2147483647");
  }
  AddUser("carol", 0);
  CurlReply suspended =
      Curl("-H 'Authorization: Bearer " + *UserToken{"carol", kPassword, "", 0}.Encode() + "' " +
           base_ + "/v2/keys");
  EXPECT_EQ(suspended.status, 403);
}

TEST_P(PublicTest, CompressedBodiesAreInflatedAfterAuthenticationAndCountInflated) {
  const std::string dir = ::testing::TempDir();
  // 5 MiB of one byte: a few kilobytes sent, past the 4 MiB body limit once inflated.
  const std::string bomb = dir + "/public_bomb.gz", bad = dir + "/public_bad.gz",
                    small = dir + "/public_small.gz";
  std::ofstream(bomb, std::ios::binary) << Gzip(std::string(5 << 20, '0'));
  std::ofstream(bad, std::ios::binary) << "not gzip";
  std::ofstream(small, std::ios::binary) << Gzip(std::string(5000, 'b'));
  auto get_keys = [&](const std::string& auth, const std::string& file) {
    // With -X GET curl keeps the GET method although it sends a body, so the request reaches a
    // route that the limits count.
    return Curl(auth + "-X GET -H 'Content-Encoding: gzip' --data-binary @" + file + " " + base_ +
                "/v2/keys");
  };
  // Without a valid token nothing is inflated: the answer is the refusal, never the decoder's.
  struct {
    const char* name;
    std::string auth, file;
    int status;
  } cases[] = {
      {"bomb without a token", "", bomb, 401},
      {"bad body without a token", "-H 'Authorization: Bearer nope' ", bad, 401},
      {"bomb with a token", auth_, bomb, 413},
      {"bad body with a token", auth_, bad, 400},
      {"small body with a token", auth_, small, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_keys(c.auth, c.file).status, c.status) << c.name;
  }

  // The bandwidth limit counts the 5000 bytes the handler gets, not the few dozen sent: the
  // second request of a window is refused, and a refused one is not inflated (its bad body
  // is answered 429, not 400). Three requests in one window (the same reset) settle it.
  bool one_window = false;
  for (int attempt = 0; attempt < 5 && !one_window; ++attempt) {
    // A user of its own for each attempt, whose windows are all empty.
    const std::string id = "erin" + std::to_string(attempt);
    // 1000 bytes per second, so a single inflated body of 5000 bytes is already over the limit.
    AddUser(id, 100, 1000);
    const std::string erin =
        "-H 'Authorization: Bearer " + *UserToken{id, kPassword, "", 0}.Encode() + "' ";
    CurlReply first = get_keys(erin, small), second = get_keys(erin, small),
              third = get_keys(erin, bad);
    const std::string reset = first.Header("Burst-RateLimit-Reset");
    // A different reset time means the requests fell into different windows, so the counts prove
    // nothing, and the next attempt starts with a new user.
    if (second.Header("Burst-RateLimit-Reset") != reset ||
        third.Header("Burst-RateLimit-Reset") != reset) {
      continue;
    }
    one_window = true;
    EXPECT_EQ(first.status, 200);
    // The header gives what was left before this request was counted, and a request into an empty
    // window passes whatever its size. That is why 5000 bytes pass with 1000 shown.
    EXPECT_EQ(first.Header("Burst-BandwidthLimit-Remaining"), "1000");
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.Header("Burst-BandwidthLimit-Remaining"), "0");
    EXPECT_EQ(third.status, 429);
  }
  // Fails the test if no attempt stayed inside one window, so the checks above cannot be skipped
  // unnoticed.
  EXPECT_TRUE(one_window);
}

TEST_P(PublicTest, SigningKeysRotateInOneTransaction) {
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/keys").body,
            R"({"current":"sig_current","next":"sig_next"})");
  CurlReply r = Curl(auth_ + "-X POST " + base_ + "/v2/keys/rotate");
  EXPECT_EQ(r.status, 200);
  // Rotation moves the old next key up to current and makes a new next key.
  EXPECT_EQ(r.body.rfind(R"({"current":"sig_next","next":"sig_)", 0), 0u) << r.body;
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/keys").body, r.body);
  // Concurrent rotations: every answer names keys that were stored, each a step of one chain.
  std::vector<std::string> answers(6);
  std::vector<std::thread> ts;
  for (auto& a : answers) {
    // Each thread writes to its own element, and the vector keeps its size while they run.
    ts.emplace_back([&] { a = Curl(auth_ + "-X POST " + base_ + "/v2/keys/rotate").body; });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> currents;
  // Cut at the first comma, an answer leaves just its current key. Two rotations that started from
  // the same record would both report the old next key as current, and the set would be smaller
  // than the number of answers.
  for (const auto& a : answers) currents.insert(a.substr(0, a.find(",")));
  EXPECT_EQ(currents.size(), answers.size());  // no two rotations started from one record
}

TEST(LimiterTest, CountsPerWindowAndForgetsOldWindows) {
  // The limiter reads this variable as its clock, and Tick and Cleanup are called by hand, so the
  // test moves through time without sleeping.
  int64_t now = 1000;
  Limiter l(
      std::chrono::seconds(1), [&] { return now; }, false);
  // Remaining is the allowance before the call's own cost, so a limit of 2 with cost 1 reads 2, 1,
  // 0, and 0 means refused.
  EXPECT_EQ(l.Limit("u", 1, 2).Remaining, 2);
  EXPECT_EQ(l.Limit("u", 1, 2).Remaining, 1);
  LimitResult third = l.Limit("u", 1, 2);
  EXPECT_EQ(third.Remaining, 0);
  EXPECT_EQ(third.Reset, 1001);
  // The cost of 5 is above the limit of 2 and passes only because nothing was counted before it.
  // The next call finds 0 left, not a negative number.
  EXPECT_EQ(l.Limit("v", 5, 2).Remaining, 2);  // a big first cost passes
  EXPECT_EQ(l.Limit("v", 0, 2).Remaining, 0);
  now = 1003;
  l.Tick();
  EXPECT_EQ(l.Limit("u", 1, 2).Remaining, 2);
  // Windows are counted, not users: two are held and not three, although u and v both had counts
  // in the first one.
  EXPECT_EQ(l.WindowsHeld(), 2u);
  l.Cleanup();
  EXPECT_EQ(l.WindowsHeld(), 1u);
}

TEST(TokenTest, EncodeDecodeAndDigests) {
  UserToken plain{"u", "p", "", 0}, admin{"u", "p", "admin", 5}, no_user{"", "p", "", 0};
  // An empty type and an expiration of zero are left out of the JSON altogether, unlike in the
  // admin token below.
  EXPECT_EQ(*plain.Encode(), util::base64::Encode(R"({"UserID":"u","Password":"p"})"));
  EXPECT_EQ(*admin.Encode(),
            util::base64::Encode(R"({"UserID":"u","Password":"p","Type":"admin","Expiration":5})"));
  EXPECT_EQ(no_user.Encode().error().ToString(), "userId is empty");
  EXPECT_EQ(UserToken::Decode(util::base64::Encode(R"({"UserID":"u"})")).error().ToString(),
            "password is empty");
  EXPECT_FALSE(UserToken::Decode(util::base64::Encode(R"({"UserID":1,"Password":"p"})")).ok());
  // The two services differ only in their password, so a digest refused by the second shows that
  // the password is part of what the digest covers.
  RedactedTokenService a("admin", "pw"), b("admin", "other");
  auto [d, exp] = a.Generate("u");
  // 44 characters is the length of 32 bytes in padded Base64.
  EXPECT_EQ(d.size(), 44u);
  EXPECT_TRUE(a.Validate(d, "u", exp));
  EXPECT_FALSE(a.Validate(d, "v", exp));
  EXPECT_FALSE(b.Validate(d, "u", exp));
  auto hash = HashPassword("pw");
  ASSERT_TRUE(hash.ok());
  // The bcrypt prefix: format 2a with cost 10. The cost decides how slow each comparison is.
  EXPECT_EQ(hash->rfind("$2a$10$", 0), 0u);
  EXPECT_TRUE(*ComparePassword(*hash, "pw"));
  EXPECT_FALSE(*ComparePassword(*hash, "px"));
  // The explicit length keeps the NUL and what follows it; built from the bare literal, the string
  // would end at "pw" and match.
  EXPECT_FALSE(*ComparePassword(*hash, std::string("pw\0px", 5)));
  EXPECT_FALSE(*ComparePassword(*hash, std::string("pw\0", 3)));
  // Hashing refuses a password with a NUL outright instead of hashing only the part in front of
  // it.
  EXPECT_FALSE(HashPassword(std::string("pw\0px", 5)).ok());
  // A malformed hash is an error and not a plain mismatch, so a broken user record can be told
  // from a wrong password.
  EXPECT_FALSE(ComparePassword("not a hash", "pw").ok());
}

// The publish answer is written by hand: it must read as the record's own JSON form does.
TEST(PublishAnswerTest, JsonMatchesTheResponsesOwnForm) {
  // The values sit where handwritten JSON can drift from the writer's: an absent URL, an absent
  // id, quotes and a backslash, the characters &, < and > that some encoders escape, and a letter
  // outside ASCII.
  const std::vector<Response> cases = {
      {"msg_1", "", false},
      {"msg_2", "https://example.com/a?b=1&c=<2>", false},
      {"msg_\"3\"\\", "", true},
      {"", "https://example.com/\u00e9", true},
  };
  for (const Response& r : cases) {
    SCOPED_TRACE(r.MessageId);
    util::jsonutil::JsonWriter w;
    r.WriteJson(w);
    EXPECT_EQ(Json(r), w.Take());
  }
}

}  // namespace
}  // namespace zolvex::api::publicapi
