/*
 * Drives a Deliverer over real connections to a local TestReceiver and checks both ends: the
 * Delivery handed back, and the requests as the receiver recorded them. The fixture joins an
 * embedded key-value store, a user store, a host blocker and a capturing logger, so a test can
 * also check usage counts, timed-out hosts and log lines. Usage is written in the background, so
 * tests call WaitForUsage, or poll, before they read it. Several tests swap in a Deliverer with
 * other options, or a receiver of their own, to reach failures such as a refused dial, a stalled
 * handshake or a dropped connection.
 */
#include "service/deliver/deliverer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>

#include "base/testing/eventually.h"
#include "service/deliver/signature.h"
#include "service/deliver/test_receiver.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/base64/base64.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::deliver {
namespace {

using testing::Answer;
using testing::ReceivedRequest;
using testing::RefusingPort;
using testing::TestReceiver;
using util::context::Background;

// SetUp gives the user this key as the current one and a different text as the next one, so a
// token that verifies under kKey proves which of the two signed it.
constexpr char kKey[] = "sig_current";

// Turns the URL alphabet back into the standard one and restores the padding, which tokens leave
// out. A 32-byte HMAC is 43 characters in a token, so it gets one '=' to reach 44. The result is
// dereferenced without a check, so the input has to be decodable.
std::string FromBase64Url(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return *util::base64::Decode(s);
}

// Checks the token's HMAC under `key` and returns its claims.
boost::json::object VerifiedClaims(const std::string& token, std::string_view key) {
  // A token is header.claims.signature. With one dot both searches find the same place, and with
  // none both give npos, so the inequality below catches either malformed shape.
  size_t a = token.find('.'), b = token.rfind('.');
  EXPECT_NE(a, b);
  EXPECT_EQ(FromBase64Url(token.substr(0, a)), R"({"alg":"HS256","typ":"JWT"})");
  // The HMAC covers the first two parts as they stand in the token, still encoded and with the dot
  // between them. Decoding them first would give other bytes and a different MAC.
  std::string signed_part = token.substr(0, b);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  EXPECT_EQ(FromBase64Url(token.substr(b + 1)),
            std::string(reinterpret_cast<const char*>(mac), len));
  // The claims lie strictly between the dots: in "hh.ccc.ss" a is 2 and b is 6, so the slice
  // starts at 3 and is 3 long. The expectations above don't stop the function, so a token with a
  // wrong MAC is still parsed and the caller's claim checks still run.
  return boost::json::parse(FromBase64Url(token.substr(a + 1, b - a - 1))).as_object();
}

// Collects the body piece by piece until a read gives 0 bytes, which marks the end. A read error
// fails the test but still returns what came before it, so the loop can't spin on a broken
// response.
std::string ReadAll(Response& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Shared set-up for the tests: a user with signing keys, and a Deliverer that may reach local
// addresses, because the receiver listens on the loopback interface. Tests change user_ or replace
// deliverer_ before they call Deliver.
class DelivererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = users::Store::New(client_, nullptr, "node-a", logging::New());
    ASSERT_TRUE(s.ok()) << s.error();
    store_ = std::move(*s);
    user_.set_id("alice");
    user_.mutable_signingkeys()->set_current(kKey);
    user_.mutable_signingkeys()->set_next("sig_next");
    // Held as the concrete type so that tests can call TimeoutHosts and RecordTimeout directly.
    // MakeDeliverer passes this same blocker on, so recorded time-outs carry over when a test
    // replaces deliverer_.
    blocker_ = std::make_shared<hostBlockerImpl>(nullptr);
    deliverer_ = MakeDeliverer(true);
  }

  // Builds a Deliverer that shares the fixture's store, metrics, log sink and blocker, so a
  // replacement in mid-test writes to the same places. A null resolver means the system's name
  // resolution. The default blacklist holds the one name that the redirect test is refused for.
  std::unique_ptr<Deliverer> MakeDeliverer(bool allow_local, DelivererOptions o = {},
                                           std::vector<std::string> blacklist = {"blocked.test"},
                                           validation::Resolver resolver = nullptr) {
    auto v = validation::URLValidator::New(allow_local, std::move(blacklist), {},
                                           resolver ? resolver : validation::SystemResolve);
    return std::make_unique<Deliverer>(std::move(*v), &metrics_, store_.get(),
                                       logging::CaptureLogger(sink_), blocker_, "", std::move(o));
  }

  // A plain POST that tests then adjust. The maximum of 3 retries is what shows up as "3" in the
  // Nelvora-Retries header, and the five-byte default body is the size behind the bandwidth total
  // checked later.
  proto::Message Message(const std::string& url, const std::string& body = "hello") {
    proto::Message m;
    m.set_messageid("msg_123");
    m.set_url(url);
    m.set_method("POST");
    m.set_body(body);
    m.set_maxretries(3);
    m.set_notbefore(1);
    return m;
  }

  Delivery Deliver(const proto::Message& m, int32_t retried = 0) {
    return deliverer_->Deliver(Background(), user_, m, retried, logging::CaptureLogger(sink_));
  }

  // Members are destroyed in reverse order, so the order here matters: the Deliverer holds plain
  // pointers to metrics_ and store_, and its destructor waits for usage still on its way to the
  // store. Those two, the client and the server must therefore be declared before deliverer_.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::unique_ptr<users::Store> store_;
  metrics::HandlerMetrics metrics_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  std::shared_ptr<hostBlockerImpl> blocker_;
  std::unique_ptr<Deliverer> deliverer_;
  proto::User user_;
  TestReceiver rx_;
};

TEST_F(DelivererTest, SendsServiceHeadersAndAVerifiableSignature) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {{"X-Reply", "1"}}, "ok"}; });
  proto::Message m = Message(rx_.Url("/hook?a=1"));
  (*m.mutable_header())["Content-Type"].add_values("text/plain");
  auto before = std::chrono::system_clock::now();
  Delivery d = Deliver(m);
  ASSERT_FALSE(d.error) << *d.error;
  ASSERT_TRUE(d.response);
  EXPECT_EQ(d.response->Status(), 200);
  EXPECT_EQ(d.response->Header().at("X-Reply"), std::vector<std::string>{"1"});
  EXPECT_EQ(ReadAll(*d.response), "ok");
  EXPECT_GT(d.duration.count(), 0);
  // The response goes before the time-out is ended, and its body has been read to the end above.
  // That leaves the connection free for the second attempt further down, which expects to reuse
  // it.
  d.response.reset();
  d.cancel();

  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ReceivedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook?a=1");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Nelvora-Retried"), "0");
  EXPECT_EQ(r.Header("Nelvora-Retries"), "3");
  EXPECT_EQ(r.Header("User-Agent"), "Nelvora-Zolvex");
  EXPECT_EQ(r.Header("Nelvora-Message-Id"), "msg_123");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  // Nothing the client would add by itself.
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_FALSE(r.HasHeader("Nelvora-Region"));

  auto claims = VerifiedClaims(r.Header("Nelvora-Signature"), kKey);
  EXPECT_EQ(claims.at("iss").as_string(), "Nelvora");
  EXPECT_EQ(claims.at("sub").as_string(), rx_.Url("/hook?a=1"));
  EXPECT_EQ(claims.at("aud").as_string(), "");
  EXPECT_EQ(claims.at("body").as_string(), "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
  EXPECT_EQ(claims.at("nbf").as_int64(), -62135596800);
  int64_t iat = claims.at("iat").as_int64();
  // The two claims are compared with each other rather than with the clock, so the lifetime of 300
  // seconds is checked exactly however slow the run is.
  EXPECT_EQ(claims.at("exp").as_int64() - iat, 300);
  // Claims carry whole seconds and the token is made a little after `before` was taken, so the
  // issue time may be a second or so later. The margin of 2 absorbs that.
  EXPECT_NEAR(
      iat, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 2);
  EXPECT_EQ(std::string(claims.at("jti").as_string()).substr(0, 4), "jwt_");

  // The attempt was counted in the day's usage.
  deliverer_->WaitForUsage();
  // The day's counter is a hash, and HVALS gives its values without the test having to know the
  // field names. One value of "1" means one field, counted once.
  auto usage = client_->Do(Background(), {"HVALS", ns::UsageKey("alice")}).Texts();
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_EQ(*usage, std::vector<std::string>{"1"});

  // A second attempt reuses the connection and gets its own token id.
  Delivery d2 = Deliver(m, 2);
  ASSERT_FALSE(d2.error) << *d2.error;
  d2.response.reset();
  reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Nelvora-Retried"), "2");
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  // Verifying the second token under the same key before comparing the ids shows that the repeat
  // attempt was signed afresh instead of resending the first token.
  EXPECT_NE(VerifiedClaims(reqs[1].Header("Nelvora-Signature"), kKey).at("jti"), claims.at("jti"));
}

// The service headers as the request carries them, in the map's order (the order they go out
// in), beside a user's header of a service name (replaced) and the user's own agent (kept first).
TEST(AddNelvoraHeadersTest, NamesValuesAndOrder) {
  proto::Message m;
  m.set_messageid("msg_123");
  m.set_topicname("t");
  m.set_callerip("1.2.3.4");
  m.set_scheduleid("scd_1");
  m.add_label("a");
  m.add_label("b");
  m.set_workflowrunid("wfr_1");
  m.set_workflowcreatedat(77);
  m.set_flowcontrolkey("k");
  m.set_parallelism(2);
  m.set_period(60);
  m.set_retrydelayexpr("1000");
  m.set_maxretries(5);
  (*m.mutable_featureset())[kStepConfigFeature] = true;
  Header h{{"Nelvora-Retried", {"99"}}, {"User-Agent", {"mine"}}, {"X-A", {"1", "2"}}};
  AddNelvoraHeaders(h, m, "sig.na.ture", 2, "eu-1");
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Nelvora-Caller-Ip", {"1.2.3.4"}},
      {"Nelvora-Flow-Control-Key", {"k"}},
      {"Nelvora-Flow-Control-Value", {"parallelism=2,period=60"}},
      {"Nelvora-Label", {"a,b"}},
      {"Nelvora-Message-Id", {"msg_123"}},
      {"Nelvora-Region", {"eu-1"}},
      {"Nelvora-Retried", {"2"}},
      {"Nelvora-Retries", {"5"}},
      {"Nelvora-Retry-Delay", {"1000"}},
      {"Nelvora-Schedule-Id", {"scd_1"}},
      {"Nelvora-Signature", {"sig.na.ture"}},
      {"Nelvora-Topic-Name", {"t"}},
      {"Nelvora-Workflow-Createdat", {"77"}},
      {"Nelvora-Workflow-Runid", {"wfr_1"}},
      {"Nelvora-Workflow-Step-Config", {"true"}},
      {"User-Agent", {"mine", kUserAgent}},
      {"X-A", {"1", "2"}},
  };
  using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Comparing the whole sequence, not single names, makes a surplus header, a missing one or a
  // changed order fail as well as a wrong value.
  EXPECT_EQ(Entries(h.begin(), h.end()), want);
  // The fewest: a message of only an id gets the agent, signature, counts and id.
  Header few;
  // Empty fields and an empty region must leave their headers out altogether, not send them with
  // empty values. The two counts are the exception: they are present even when both are 0.
  AddNelvoraHeaders(few, proto::Message(), "s", 0, "");
  std::vector<std::string> names;
  for (const auto& [k, v] : few) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Nelvora-Message-Id", "Nelvora-Retried", "Nelvora-Retries",
                                      "Nelvora-Signature", "User-Agent"}));
}

TEST_F(DelivererTest, HeaderRules) {
  proto::Message m = Message(rx_.Url());
  m.set_method("");
  m.set_callerip("1.2.3.4");
  m.set_workflowrunid("wfr_1");
  m.set_workflowcreatedat(77);
  m.set_flowcontrolkey("k");
  m.add_label("a");
  m.add_label("b");
  // This field is a decoy: the request must show the count passed to Deliver, which is 0 here, as
  // Nelvora-Retried, and the maximum of 5 as Nelvora-Retries. A 3 in either header would mean that
  // the wrong source was used.
  m.set_retries(3);
  m.set_maxretries(5);
  (*m.mutable_featureset())[kStepConfigFeature] = true;
  (*m.mutable_header())["Nelvora-Retried"].add_values("99");  // replaced by the service's
  (*m.mutable_header())["X-Multi"].add_values("1");
  (*m.mutable_header())["X-Multi"].add_values("2");
  m.set_body("");
  Delivery d = Deliver(m);
  ASSERT_FALSE(d.error) << *d.error;
  d.response.reset();
  auto r = rx_.Requests().at(0);
  EXPECT_EQ(r.method, "GET");  // an empty method
  EXPECT_EQ(r.Header("Nelvora-Caller-Ip"), "1.2.3.4");
  EXPECT_EQ(r.Header("Nelvora-Workflow-Runid"), "wfr_1");
  EXPECT_EQ(r.Header("Nelvora-Workflow-Createdat"), "77");
  EXPECT_EQ(r.Header("Nelvora-Label"), "a,b");
  EXPECT_EQ(r.Header("Nelvora-Flow-Control-Key"), "k");
  // Presence needs its own check because Header gives an empty text for a header that is absent
  // too. With a flow-control key but no parallelism or period, the value header is sent and is
  // empty.
  EXPECT_TRUE(r.HasHeader("Nelvora-Flow-Control-Value"));
  EXPECT_EQ(r.Header("Nelvora-Flow-Control-Value"), "");
  EXPECT_EQ(r.Header("Nelvora-Workflow-Step-Config"), "true");
  EXPECT_EQ(r.Header("Nelvora-Retries"), "5");
  EXPECT_EQ(r.Header("Nelvora-Retried"), "0");
  // Counts header lines, adding 1 for each match. Two values of one name must arrive as two lines;
  // joined into one line they would count as 1.
  int multi = 0;
  for (const auto& [k, v] : r.headers) multi += k == "X-Multi";
  EXPECT_EQ(multi, 2);

  // Hidden headers: none of the service's, not even the signature; the user's own agent wins.
  proto::Message hidden = Message(rx_.Url());
  hidden.set_hideheaders(true);
  (*hidden.mutable_header())["User-Agent"].add_values("mine");
  d = Deliver(hidden);
  ASSERT_FALSE(d.error) << *d.error;
  d.response.reset();
  r = rx_.Requests().at(1);
  // rfind with start 0 can match only at the very beginning, so a result of 0 means that the name
  // has the service prefix.
  for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("Nelvora-", 0), 0u) << k;
  EXPECT_EQ(r.Header("User-Agent"), "mine");

  // Outside input never rewrites the request.
  proto::Message bad = Message(rx_.Url());
  bad.set_method("GET / HTTP/1.1\r\nX-Evil: 1\r\n");
  d = Deliver(bad);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString().rfind("unable to create request: invalid method", 0), 0u);
  bad = Message(rx_.Url());
  (*bad.mutable_header())["X-A"].add_values("v\r\nX-Evil: 1");
  d = Deliver(bad);
  ASSERT_TRUE(d.error);
  EXPECT_NE(d.error->ToString().find("invalid header field value for \"X-A\""), std::string::npos);
  // The two requests are the valid ones from above. Both malformed messages were refused before
  // anything reached the receiver, so the line breaks in them had no chance to start a new header
  // or request.
  EXPECT_EQ(rx_.Requests().size(), 2u);
}

TEST_F(DelivererTest, LazyFetchWithholdsOnlyLargeWorkflowBodies) {
  proto::Message m = Message(rx_.Url(), std::string(kLazyFetchThreshold, 'x'));
  m.set_workflowrunid("wfr_1");
  (*m.mutable_featureset())[kLazyFetchFeature] = true;
  // The limit itself still goes out: a body of 3145728 bytes is sent, one of 3145729 is withheld,
  // and the failure-callback header lifts the limit for that same larger size.
  struct Case {
    size_t size;
    bool failure_callback;
    bool sent;
  } cases[] = {{kLazyFetchThreshold, false, true},
               {kLazyFetchThreshold + 1, false, false},
               {kLazyFetchThreshold + 1, true, true}};
  size_t i = 0;
  for (const auto& c : cases) {
    m.set_body(std::string(c.size, 'x'));
    // The message is reused across the cases, so the header of an earlier case must not leak into
    // the next one.
    m.mutable_header()->clear();
    // Indexing the map creates the entry with no values at all. The rule therefore has to look at
    // the presence of the header, not at what it holds.
    if (c.failure_callback) (*m.mutable_header())[kWorkflowFailureCallbackHeader];
    Delivery d = Deliver(m);
    ASSERT_FALSE(d.error) << *d.error;
    d.response.reset();
    auto r = rx_.Requests().at(i++);
    EXPECT_EQ(r.body.size(), c.sent ? c.size : 0) << c.size;
    // The signature must match what the receiver gets. For a withheld body the digest is that of
    // an empty text, otherwise an endpoint that checks the body claim would reject the request.
    EXPECT_EQ(VerifiedClaims(r.Header("Nelvora-Signature"), kKey).at("body").as_string(),
              BodyDigest(c.sent ? m.body() : ""));
  }
}

TEST_F(DelivererTest, RedirectsFollowTheMethodRulesAndStopAfterTen) {
  // The 302 uses a relative target and the 307 an absolute one, so both forms are resolved. A
  // /loop path sends the client on to the next number, so the last path reached tells how many
  // redirects were followed.
  rx_.SetHandler([&](const ReceivedRequest& r) {
    if (r.target == "/302") return Answer{302, {{"Location", "/a"}}, "moved"};
    if (r.target == "/307") return Answer{307, {{"Location", rx_.Url("/a")}}, ""};
    if (r.target.rfind("/loop", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      return Answer{302, {{"Location", "/loop" + std::to_string(n + 1)}}, ""};
    }
    return Answer{200, {}, "at " + r.target};
  });
  Delivery d = Deliver(Message(rx_.Url("/302")));
  ASSERT_FALSE(d.error) << *d.error;
  EXPECT_EQ(ReadAll(*d.response), "at /a");
  d.response.reset();
  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // After a 302 the POST becomes a GET without a body, while the 307 further down must repeat both
  // method and body. The service headers go along to the new target.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/a");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].Header("Nelvora-Message-Id"), "msg_123");

  d = Deliver(Message(rx_.Url("/307")));
  ASSERT_FALSE(d.error) << *d.error;
  d.response.reset();
  reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, "hello");

  // Ten redirects are followed; the eleventh comes back as the result.
  d = Deliver(Message(rx_.Url("/loop0")));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "HTTP status 302");
  ASSERT_TRUE(d.response);
  EXPECT_EQ(d.response->Status(), 302);
  EXPECT_EQ(d.response->Header().at("Location"), std::vector<std::string>{"/loop11"});
  d.response.reset();
  // Four requests came from the two cases above. The loop adds /loop0 to /loop10, which is 11
  // requests and 10 redirects; the answer to /loop10 names /loop11, and that one is not requested.
  EXPECT_EQ(rx_.Requests().size(), 4u + 11u);
}

TEST_F(DelivererTest, RedirectToAnInvalidUrlIsNotFollowed) {
  std::string target = "http://blocked.test:" + std::to_string(rx_.Port()) + "/x";
  rx_.SetHandler([&](const ReceivedRequest&) { return Answer{302, {{"Location", target}}, ""}; });
  Delivery d = Deliver(Message(rx_.Url("/")));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "HTTP status 302");
  // A refused redirect isn't an error of its own kind: the 302 becomes the result like any other
  // status that is not a success. The log line below is what tells the reason, so the test also
  // looks for the refused target in it.
  EXPECT_EQ(rx_.Requests().size(), 1u);
  EXPECT_EQ(sink_->Count(kLogInvalidRedirect), 1);
  EXPECT_EQ(sink_->Count(target), 1);
}

TEST_F(DelivererTest, TheDialCheckStopsANameThatResolvesToARefusedAddress) {
  // The URL check sees a public address; the connection would go to the loopback interface.
  auto resolver = [](const std::string& host) -> base::Result<std::vector<validation::IpAddress>> {
    // An address given literally must resolve to itself. Otherwise the loopback URL at the end of
    // this test would look public and pass the URL check that it is meant to fail.
    if (auto literal = validation::IpAddress::Parse(host)) {
      return std::vector<validation::IpAddress>{*literal};
    }
    return std::vector<validation::IpAddress>{*validation::IpAddress::Parse("203.0.113.7")};
  };
  DelivererOptions o;
  o.pinned_addresses = {"rebind.test:" + std::to_string(rx_.Port()) + ":127.0.0.1"};
  deliverer_ = MakeDeliverer(false, o, {}, resolver);
  Delivery d = Deliver(Message("http://rebind.test:" + std::to_string(rx_.Port()) + "/"));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString().rfind("network error: ", 0), 0u) << *d.error;
  EXPECT_NE(d.error->ToString().find("dial tcp 127.0.0.1:" + std::to_string(rx_.Port()) +
                                     ": endpoint resolves to a loopback address"),
            std::string::npos)
      << *d.error;
  // No connection was even opened, so the address is checked before connecting, not after. The
  // refusal must not count as a time-out of the host either, or it could help to get that host
  // blocked.
  EXPECT_EQ(rx_.Connections(), 0);
  EXPECT_TRUE(blocker_->TimeoutHosts().empty());

  // Without local endpoints a loopback URL fails the URL check itself and is not counted.
  Delivery local = Deliver(Message(rx_.Url()));
  ASSERT_TRUE(local.error);
  EXPECT_EQ(local.error->ToString().rfind("failed to validate URL (" + rx_.Url() + "): ", 0), 0u);
  deliverer_->WaitForUsage();
  auto usage = client_->Do(Background(), {"HVALS", ns::UsageKey("alice")}).Texts();
  EXPECT_EQ(*usage, std::vector<std::string>{"1"});  // only the rebinding attempt
}

TEST_F(DelivererTest, DeadlineIsKeptApartFromTransportFailures) {
  rx_.SetHandler([](const ReceivedRequest&) {
    return Answer{200, {}, "late", std::chrono::milliseconds(3000)};
  });
  proto::Message m = Message(rx_.Url());
  m.set_timeout(1000);
  auto start = std::chrono::steady_clock::now();
  Delivery d = Deliver(m);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "HTTP request to user endpoint timed out after 1000 ms");
  EXPECT_TRUE(d.timed_out);
  EXPECT_FALSE(d.response);
  // The lower bound leaves 50 ms of slack under the 1000 ms time-out. The upper bound lies below
  // the receiver's delay of 3000 ms, so the attempt can't have ended by waiting for the late
  // answer.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE(blocker_->TimeoutHosts().empty());  // the user's time-out says nothing of the host

  // The time-out falls back to the quota, then to 30 s.
  m.set_timeout(0);
  // The quota is in seconds while the message's own time-out is in milliseconds: 7 here gives 7000
  // ms, whereas 1000 on the message gave 1000 ms.
  user_.mutable_quota()->set_httptimeout(7);
  EXPECT_EQ(httpTimeoutError(m, user_).ToString(),
            "HTTP request to user endpoint timed out after 7000 ms");
  user_.mutable_quota()->set_httptimeout(0);
  EXPECT_EQ(httpTimeoutError(m, user_).ToString(),
            "HTTP request to user endpoint timed out after 30000 ms");

  // A refused connection is a network error and no time-out of the host.
  RefusingPort gone;
  const int port = gone.Port();
  d = Deliver(Message("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString().rfind("network error: ", 0), 0u) << *d.error;
  EXPECT_TRUE(blocker_->TimeoutHosts().empty());
}

TEST_F(DelivererTest, TransportTimeoutFeedsTheHostBlocker) {
  // A server that accepts and never speaks: the TLS handshake times out.
  TestReceiver silent([](const ReceivedRequest&) { return Answer{}; });
  DelivererOptions o;
  o.connect_timeout = std::chrono::milliseconds(100);
  o.tls_handshake_timeout = std::chrono::milliseconds(200);
  deliverer_ = MakeDeliverer(true, o);
  std::string host = silent.HostPort();
  Delivery d = Deliver(Message("https://" + host + "/"));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString().rfind("network timeout: ", 0), 0u) << *d.error;
  auto hosts = blocker_->TimeoutHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Url, host);
  EXPECT_EQ(hosts[0].Count, 1);

  // A time-out behind a redirect counts against the host the message names.
  rx_.SetHandler([&](const ReceivedRequest&) {
    return Answer{302, {{"Location", "https://" + host + "/"}}, ""};
  });
  d = Deliver(Message(rx_.Url()));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString().rfind("network timeout: ", 0), 0u) << *d.error;
  hosts = blocker_->TimeoutHosts();
  ASSERT_EQ(hosts.size(), 2u);
  // A count of 1 on both entries settles who is charged: the second time-out went to the receiver
  // the message names. Charged to the silent host behind the redirect, it would have left one
  // entry with a count of 2.
  for (const auto& h : hosts) EXPECT_EQ(h.Count, 1) << h.Url;
  EXPECT_EQ(rx_.Requests().size(), 1u);
  rx_.SetHandler(nullptr);

  // A blocked host gets no connection; the attempt still counts in the day's usage.
  for (int i = 0; i < 100; ++i) blocker_->RecordTimeout(rx_.HostPort());
  // Usage still on its way has to land before the key is deleted. Arriving afterwards it would
  // recreate the counter, and the blocked attempt could no longer be told apart in the final count
  // of 1.
  deliverer_->WaitForUsage();
  client_->Do(Background(), {"DEL", ns::UsageKey("alice")});
  d = Deliver(Message(rx_.Url()));
  ASSERT_TRUE(d.error);
  ASSERT_TRUE(d.host_blocked);
  EXPECT_EQ(d.host_blocked->Host, rx_.HostPort());
  EXPECT_GT(d.host_blocked->Duration, std::chrono::seconds(100));
  EXPECT_LE(d.host_blocked->Duration, std::chrono::minutes(2));
  EXPECT_EQ(d.error->ToString().rfind("this host is temporarily blocked", 0), 0u);
  EXPECT_EQ(rx_.Requests().size(), 1u);  // nothing more was sent
  deliverer_->WaitForUsage();
  auto usage = client_->Do(Background(), {"HVALS", ns::UsageKey("alice")}).Texts();
  EXPECT_EQ(*usage, std::vector<std::string>{"1"});
}

// The connection closes within the response's status line or headers: the request is sent
// again, whole.
TEST_F(DelivererTest, ResendsAfterAResponseCutShort) {
  // The cuts fall inside the status line, right after it, and within a header. The last one
  // carries a 500, which shows that an incomplete answer is resent whatever its status, instead of
  // being reported as that status.
  const std::string cuts[] = {"HTTP/1.1 20", "HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nX-A: b"};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut);
    TestReceiver rx;
    std::atomic<int> n{0};
    rx.SetHandler([&](const ReceivedRequest&) {
      Answer a{200, {}, "second"};
      // Only the first request gets the broken answer; the resend sees n at 1 and gets the normal
      // one.
      if (n++ == 0) a.raw = cut;
      return a;
    });
    // The sink is shared by all rounds of the loop, so the test compares with the count before
    // this attempt and expects exactly one more.
    const int recovered = sink_->Count("recovered from unexpected EOF at 0 try");
    Delivery d = Deliver(Message(rx.Url()));
    ASSERT_FALSE(d.error) << *d.error;
    EXPECT_EQ(ReadAll(*d.response), "second");
    EXPECT_EQ(rx.Requests().size(), 2u);
    EXPECT_EQ(rx.Requests()[1].body, "hello");
    EXPECT_EQ(sink_->Count("recovered from unexpected EOF at 0 try"), recovered + 1);
  }
}

// A connection closed before the first byte of an answer is no response cut short: the attempt
// fails with one request sent, and the retry is the task handler's (with its delay and count).
TEST_F(DelivererTest, ConnectionClosedWithoutAnyAnswerFailsTheAttemptAtOnce) {
  TestReceiver rx([](const ReceivedRequest&) {
    Answer a;
    a.hang_up = true;
    return a;
  });
  const int resends = sink_->Count("unexpected EOF");
  Delivery d = Deliver(Message(rx.Url("/hook")));
  ASSERT_TRUE(d.error);
  EXPECT_FALSE(d.response);
  EXPECT_EQ(d.error->ToString(), "network error: Post \"" + rx.Url("/hook") + "\": EOF");
  EXPECT_EQ(rx.Requests().size(), 1u);
  // The resend path logs this text when it steps in, as the test above shows. An unchanged count
  // confirms that the attempt never entered it.
  EXPECT_EQ(sink_->Count("unexpected EOF"), resends);
}

// An endpoint that answers the first request of a kept-alive connection and drops the next
// one after reading it: that attempt fails, and only the caller's retry sends it again.
TEST_F(DelivererTest, ARequestDroppedOnAReusedConnectionIsNotSentAgainWithinTheAttempt) {
  std::mutex mu;
  std::map<int, int> per_connection;
  TestReceiver rx([&](const ReceivedRequest& r) {
    std::lock_guard lock(mu);
    Answer a;
    // Counts requests per connection: the first on a connection is answered, a later one is read
    // and then dropped. A retry over a new connection starts at 1 again and succeeds.
    a.hang_up = ++per_connection[r.connection] > 1;
    return a;
  });
  Delivery first = Deliver(Message(rx.Url("/hook")));
  ASSERT_FALSE(first.error) << *first.error;
  // The body must be read to its end and released, or the next attempt would open a new connection
  // and never meet the drop.
  ReadAll(*first.response);
  first.response.reset();
  first.cancel();

  Delivery d = Deliver(Message(rx.Url("/hook")));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "network error: Post \"" + rx.Url("/hook") + "\": EOF");
  ASSERT_EQ(rx.Requests().size(), 2u);
  // The second request arrived on the first connection, which proves that the failure hit a reused
  // one. Without this check the test could pass for the wrong reason.
  EXPECT_EQ(rx.Requests()[1].connection, 1);

  Delivery retry = Deliver(Message(rx.Url("/hook")), 1);
  ASSERT_FALSE(retry.error) << *retry.error;
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Header("Nelvora-Retried"), "1");
}

TEST_F(DelivererTest, EmptySigningKeyFailsTheAttempt) {
  user_.mutable_signingkeys()->set_current("");
  Delivery d = Deliver(Message(rx_.Url()));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "falied to sign message: signing key is empty");
  // Signing comes before the connection, so a user without a key costs the endpoint nothing.
  EXPECT_EQ(rx_.Connections(), 0);
}

TEST_F(DelivererTest, NonSuccessStatusKeepsTheResponse) {
  rx_.SetHandler([](const ReceivedRequest&) {
    return Answer{489, {{"Nelvora-NonRetryable-Error", "true"}}, "no"};
  });
  Delivery d = Deliver(Message(rx_.Url()));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->ToString(), "HTTP status 489");
  ASSERT_TRUE(d.response);
  // The receiver sent the name with a capital R in "NonRetryable". Response headers are stored in
  // canonical form, so a direct lookup in the map has to use the lower-case spelling.
  EXPECT_EQ(d.response->Header().at("Nelvora-Nonretryable-Error"),
            std::vector<std::string>{"true"});

  // The task handler's reader takes the body once, under the user's size limit, then ends the
  // attempt.
  bool cancelled = false;
  // The reader takes over the response, while `d` stays behind to supply cancel. Both `d` and
  // `cancelled` are captured by reference and so must outlive the reader, which they do by being
  // declared first.
  util::HTTPResponseReader reader(
      std::move(d.response), logging::CaptureLogger(sink_),
      [&] {
        cancelled = true;
        d.cancel();
      },
      1 << 20);
  auto v = reader.Read();
  EXPECT_EQ(v.status, 489);
  EXPECT_EQ(v.body, "no");
  EXPECT_EQ(util::httpconv::Get(v.header, "Nelvora-NonRetryable-Error"), "true");
  // Later reads give the same values, headers included.
  EXPECT_EQ(reader.Read().header.at("Nelvora-Nonretryable-Error"),
            std::vector<std::string>{"true"});
  reader.Close();
  EXPECT_TRUE(cancelled);
}

// Attempts at once add up in the day's usage exactly, however their counts were grouped.
TEST_F(DelivererTest, ConcurrentAttemptsAreAllCounted) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  proto::Message m = Message(rx_.Url());
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        Delivery d = Deliver(m);
        EXPECT_FALSE(d.error);
        d.response.reset();
        d.cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Gives an empty text unless the hash holds exactly one value, so a missing key or a count split
  // over several fields can't pass for the expected total.
  auto count = [&](const std::string& key) {
    auto v = client_->Do(Background(), {"HVALS", key}).Texts();
    return v.ok() && v->size() == 1 ? (*v)[0] : std::string();
  };
  // 16 threads with 8 attempts each make 128. The test polls instead of calling WaitForUsage, so
  // it also shows that the counts reach the store without anyone asking for them.
  EXPECT_TRUE(base::testing::Eventually([&] { return count(ns::UsageKey("alice")) == "128"; }))
      << count(ns::UsageKey("alice"));
  EXPECT_EQ(count(ns::BandwidthKey("alice")), std::to_string(128 * m.body().size()));
}

// Counts the exchanges that write the usage counter of `key`.
class UsageWrites : public redis::Hook {
 public:
  explicit UsageWrites(std::string key) : key_(std::move(key)) {}
  // Wraps the sending of a pipeline. The count rises by one for a pipeline that holds a matching
  // command and stops at the first match, so ten increments sent together count as one write. The
  // commands are then passed on unchanged.
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override {
    return [this, next](const util::context::Context& ctx, std::span<redis::Cmd* const> cmds) {
      for (const redis::Cmd* c : cmds) {
        // The size is tested first because a command may have no second argument to compare.
        if (c->Args().size() > 1 && c->Args()[0] == "HINCRBY" && c->Args()[1] == key_) {
          ++count_;
          break;
        }
      }
      return next(ctx, cmds);
    };
  }
  int count() const { return count_.load(); }

 private:
  std::string key_;
  // Atomic because usage is written from pool threads while the test reads the count.
  std::atomic<int> count_{0};
};

// A steady stream of attempts, one at a time, writes the day's usage in a few exchanges, not one
// per attempt, and counts every attempt.
TEST_F(DelivererTest, AStreamOfAttemptsWritesItsUsageTogether) {
  // A separate client carries the hook, so the fixture's own traffic stays out of the count. The
  // store and the Deliverer below are built on it, and the Deliverer is declared last so that it
  // is destroyed before the store it points to.
  auto client = *redisutil::NewRedisClient(kv_.URL(), 0);
  auto writes = std::make_shared<UsageWrites>(ns::UsageKey("alice"));
  client->AddHook(writes);
  auto store = users::Store::New(client, nullptr, "node-a", logging::New());
  ASSERT_TRUE(store.ok()) << store.error();
  auto v = validation::URLValidator::New(true, {}, {}, validation::SystemResolve);
  Deliverer deliverer(std::move(*v), &metrics_, store->get(), logging::CaptureLogger(sink_),
                      blocker_, "");
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  proto::Message m = Message(rx_.Url());
  constexpr int kAttempts = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAttempts; ++i) {
    Delivery d = deliverer.Deliver(Background(), user_, m, 0, logging::CaptureLogger(sink_));
    EXPECT_FALSE(d.error);
    d.response.reset();
    d.cancel();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  deliverer.WaitForUsage();
  auto counted = client_->Do(Background(), {"HVALS", ns::UsageKey("alice")}).Texts();
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, std::vector<std::string>{std::to_string(kAttempts)});
  // The usage goes out once per 5 ms gathered at most, and once more at the end: on a slow
  // build (a sanitizer's) the attempts span more of those windows than a quarter of them.
  const int windows = static_cast<int>(took / std::chrono::milliseconds(5)) + 2;
  // For 40 attempts the fixed bound is 10 writes. A run of 30 ms gives 6 + 2 = 8 windows, so 10
  // applies; a run of 100 ms gives 20 + 2 = 22, and that applies instead.
  EXPECT_LE(writes->count(), std::max(kAttempts / 4, windows))
      << "attempts took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

// Attempts sent with DeliverAsync: no thread waits while they are in flight, each answer (a
// followed redirect included) comes back once, and a cancelled context ends a waiting one.
// Attempts on one thread build their requests from the entries of the requests before them:
// each still sends exactly its own headers, whatever the one before carried.
TEST_F(DelivererTest, AttemptsOnOneThreadSendEachTheirOwnHeaders) {
  proto::Message a = Message(rx_.Url("/a"));
  (*a.mutable_header())["X-A"].add_values(std::string(300, 'a'));
  (*a.mutable_header())["X-B"].add_values("1");
  (*a.mutable_header())["X-B"].add_values("2");
  a.set_topicname("t1");
  a.set_callerip("1.2.3.4");
  proto::Message plain = Message(rx_.Url("/plain"));
  proto::Message hidden = Message(rx_.Url("/hidden"));
  hidden.set_hideheaders(true);
  (*hidden.mutable_header())["X-C"].add_values("c");
  proto::Message big = Message(rx_.Url("/big"));
  (*big.mutable_header())["X-A"].add_values(std::string(5000, 'b'));
  (*big.mutable_header())["User-Agent"].add_values("mine");
  // The order puts a message with many headers before one with few, and ends with a value much
  // longer than the one before it. Anything left over from an earlier request would show up in the
  // next.
  const std::vector<const proto::Message*> round = {&a, &plain, &hidden, &big};
  std::mutex mu;
  std::condition_variable cv;
  for (int pass = 0; pass < 3; ++pass) {
    for (const proto::Message* m : round) {
      // The middle pass uses the blocking call and the other two the asynchronous one, so entries
      // are also carried over between the two ways of sending.
      if (pass == 1) {
        Delivery d = Deliver(*m);
        ASSERT_FALSE(d.error) << *d.error;
        continue;
      }
      bool done = false;
      deliverer_->DeliverAsync(Background(), user_, *m, 0, logging::CaptureLogger(sink_),
                               [&](Delivery d) {
                                 EXPECT_FALSE(d.error) << *d.error;
                                 d.response.reset();
                                 d.cancel();
                                 // `done` lives on the test's stack for one round only. Setting it
                                 // and notifying under the lock means that the waiting thread
                                 // can't move on, and end that variable's life, while the callback
                                 // still uses it.
                                 std::lock_guard l(mu);
                                 done = true;
                                 cv.notify_all();
                               });
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }));
    }
  }
  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 3 * round.size());
  // The headers as sent, the signature (a new token each time) left out.
  auto sent = [](const ReceivedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.headers) {
      if (h.first != "Nelvora-Signature") out.push_back(h);
    }
    return out;
  };
  for (size_t i = 0; i < round.size(); ++i) {
    SCOPED_TRACE(reqs[i].target);
    // An attempt finishes before the next one starts, so requests arrive in the order of `round`.
    // With four messages, request 1 is compared with requests 5 and 9, the same message in the
    // later passes.
    for (int pass = 1; pass < 3; ++pass)
      EXPECT_EQ(sent(reqs[i + pass * round.size()]), sent(reqs[i]));
  }
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.target);
    const bool is_a = r.target == "/a", is_big = r.target == "/big";
    EXPECT_EQ(r.Header("X-A"), is_a ? std::string(300, 'a') : is_big ? std::string(5000, 'b') : "");
    EXPECT_EQ(r.HasHeader("X-B"), is_a);
    EXPECT_EQ(r.HasHeader("X-C"), r.target == "/hidden");
    EXPECT_EQ(r.HasHeader("Nelvora-Topic-Name"), is_a);
    EXPECT_EQ(r.HasHeader("Nelvora-Caller-Ip"), is_a);
    EXPECT_EQ(r.HasHeader("Nelvora-Message-Id"), r.target != "/hidden");
    EXPECT_EQ(r.Header("User-Agent"), is_big ? "mine" : r.target == "/hidden" ? "" : kUserAgent);
  }
}

TEST_F(DelivererTest, AsyncAttemptsHoldNoThreadWhileInFlight) {
  std::atomic<bool> release{false};
  // One path delays its answer for 5 seconds, one redirects, and the rest hold the answer until
  // `release` is set. That keeps the whole batch in flight at once while the test looks at the
  // pool.
  rx_.SetHandler([&](const ReceivedRequest& r) {
    if (r.target == "/hang") return Answer{200, {}, "late", std::chrono::milliseconds(5000)};
    if (r.target == "/moved") return Answer{307, {{"Location", "/slow"}}, ""};
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Answer{200, {}, "at " + r.target};
  });
  constexpr int kN = 48;
  std::vector<proto::Message> msgs;
  for (int i = 0; i < kN; ++i) msgs.push_back(Message(rx_.Url(i == 0 ? "/moved" : "/slow")));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  auto& pool = util::sync::ThreadPool::Shared();
  // DeliverAsync works on references to the message, so the vector is filled completely before the
  // first call. Adding to it later could move messages that are still in use.
  for (const auto& m : msgs) {
    deliverer_->DeliverAsync(
        Background(), user_, m, 0, logging::CaptureLogger(sink_), [&](Delivery d) {
          // An error's text takes the place of the body, so a failed attempt shows its reason in
          // the comparison with "at /slow" instead of reading a response that isn't there.
          std::string body = d.error ? d.error->ToString() : ReadAll(*d.response);
          d.response.reset();
          d.cancel();
          std::lock_guard l(mu);
          bodies.push_back(body);
          cv.notify_all();
        });
  }
  // 48 messages make 49 requests, because the one to /moved is sent on to /slow. Waiting for all
  // of them makes sure that the thread count below is taken while the attempts are in flight.
  ASSERT_TRUE(base::testing::Eventually([&] { return rx_.Requests().size() >= kN + 1u; }));
  // Every request is out and waiting at the receiver; only the followed redirect, sent from the
  // thread that took the 307, waits on a pool thread.
  EXPECT_LE(pool.Threads() - pool.IdleThreads(), 1u);
  // Must come before the wait below: until it is set the receiver answers none of the held
  // requests, and no callback would run.
  release = true;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return bodies.size() == kN; }));
  }
  for (const auto& b : bodies) EXPECT_EQ(b, "at /slow");

  auto [ctx, cancel] = util::context::WithCancel(Background());
  proto::Message hang = Message(rx_.Url("/hang"));
  std::optional<std::string> err;
  deliverer_->DeliverAsync(ctx, user_, hang, 0, logging::CaptureLogger(sink_), [&](Delivery d) {
    std::lock_guard l(mu);
    err = d.error ? d.error->ToString() : "no error";
    cv.notify_all();
  });
  // The 50th request is the one to /hang. Cancelling only after it has arrived tests the end of an
  // attempt in flight, not the refusal of one not yet sent.
  ASSERT_TRUE(base::testing::Eventually([&] { return rx_.Requests().size() == kN + 2u; }));
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(3), [&] { return err.has_value(); }));
  // The receiver would answer after 5 seconds, so an end within one second can only come from the
  // cancelled context. The error text below confirms it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_NE(err->find("context canceled"), std::string::npos) << *err;
}

}  // namespace
}  // namespace zolvex::deliver
