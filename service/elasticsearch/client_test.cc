#include "service/elasticsearch/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/elasticsearch/operations.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::elasticsearch {
namespace {

namespace json = boost::json;
using testing::FakeElasticsearch;

Client::Backoff NoWait() {
  return [](int) { return std::chrono::nanoseconds(0); };
}

std::shared_ptr<Client> MustClient(const Settings& s, Client::Backoff b = NoWait()) {
  auto c = Client::New(s, std::move(b));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().ToString());
  return *c;
}

Request Get(std::vector<std::string> segments) {
  Request r;
  r.method = "GET";
  r.segments = std::move(segments);
  return r;
}

TEST(ClientTest, SettingsAreCheckedAtConstruction) {
  auto c = Client::New(Settings{"", "u", "p", "/nope", "ab"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().ToString(), "elasticsearch address not specified");

  // An unreadable CA file fails even though a fingerprint is given.
  c = Client::New(Settings{"http://127.0.0.1:1", "", "", "/no/such/ca.pem", "abcd"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().ToString().rfind("failed to open ca cert file of elastic search: ", 0), 0u)
      << c.error().ToString();
}

TEST(ClientTest, BasicAuthenticationKeepsThePasswordOutOfUrlsAndErrors) {
  FakeElasticsearch::Options o;
  o.username = "elastic";
  o.password = "s3cret-pw";
  FakeElasticsearch fake(o);
  auto c = MustClient(Settings{fake.Address(), "elastic", "s3cret-pw", "", ""});
  auto r = c->Perform({}, Get({"_ilm", "policy", "x"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);  // authenticated, the policy is just missing
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(reqs[0].raw_target.find("s3cret"), std::string::npos);

  auto wrong = MustClient(Settings{fake.Address(), "elastic", "other", "", ""});
  r = wrong->Perform({}, Get({"_ilm", "policy", "x"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);

  // A transport failure names the address, never the credentials.
  auto down = MustClient(Settings{"http://127.0.0.1:1", "elastic", "s3cret-pw", "", ""});
  auto err = PolicyExists({}, *down, "p");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().ToString().find("s3cret"), std::string::npos);
  EXPECT_EQ(err.error().ToString().rfind("failed to check ILM policy: ", 0), 0u);
}

TEST(ClientTest, TlsWithCaFileOrPinnedFingerprint) {
  auto cert = testing::MakeTestCertificate();
  FakeElasticsearch::Options o;
  o.tls = true;
  o.cert = cert;
  FakeElasticsearch fake(o);
  std::string ca = ::testing::TempDir() + "/es-ca.pem";
  std::ofstream(ca) << cert.cert_pem;

  auto with_ca = MustClient(Settings{fake.Address(), "", "", ca, "00"});  // CA wins
  auto r = with_ca->Perform({}, Get({}));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->status, 200);

  auto pinned = MustClient(Settings{fake.Address(), "", "", "", cert.sha256_hex});
  r = pinned->Perform({}, Get({}));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(fake.Requests().size(), 2u);

  std::string wrong_fp(64, 'a');
  auto wrong = MustClient(Settings{fake.Address(), "", "", "", wrong_fp});
  r = wrong->Perform({}, Get({}));
  EXPECT_FALSE(r.ok());
  // Without a pin or CA the self-signed certificate is refused by the system store.
  auto plain = MustClient(Settings{fake.Address(), "", "", "", ""});
  EXPECT_FALSE(plain->Perform({}, Get({})).ok());
  EXPECT_EQ(fake.Requests().size(), 2u) << "nothing reaches the server without a trusted chain";
  std::remove(ca.c_str());
}

TEST(ClientTest, RetriesOverloadStatusesWithTheBackoff) {
  FakeElasticsearch fake;
  std::vector<int> retries;
  std::mutex mu;
  auto c = MustClient(Settings{fake.Address(), "", "", "", ""}, [&](int n) {
    std::lock_guard lock(mu);
    retries.push_back(n);
    return std::chrono::nanoseconds(0);
  });
  fake.InjectStatus("/_ilm/policy/busy", 503, -1, "{\"e\":1}");
  auto r = c->Perform({}, Get({"_ilm", "policy", "busy"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->TextForm(), "[503 Service Unavailable] {\"e\":1}");
  EXPECT_EQ(fake.RequestsTo("GET", "/busy").size(), 11u);
  EXPECT_EQ(retries, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  for (int status : {500, 400}) {
    fake.ClearRequests();
    fake.InjectStatus("/_ilm/policy/broken", status, 1);
    r = c->Perform({}, Get({"_ilm", "policy", "broken"}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(fake.Requests().size(), 1u) << status;
  }

  // A 429 then a success: one retry; a dropped connection is retried too.
  fake.ClearRequests();
  fake.InjectStatus("/_ilm/policy/p", 429, 1);
  fake.InjectDrop("/_ilm/policy/p", 1);
  r = c->Perform({}, Get({"_ilm", "policy", "p"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(ClientTest, ContextEndsTheWaitBeforeARetry) {
  FakeElasticsearch fake;
  auto c = MustClient(Settings{fake.Address(), "", "", "", ""},
                      [](int) { return std::chrono::nanoseconds(std::chrono::seconds(30)); });
  fake.InjectStatus("/x", 503, -1);
  auto [ctx, cancel] =
      util::context::WithTimeout(util::context::Background(), std::chrono::milliseconds(100));
  auto r = c->Perform(ctx, Get({"x"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::context::DeadlineExceeded()));
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(ClientTest, DefaultBackoffRanges) {
  using std::chrono::milliseconds;
  struct Case {
    int n;
    milliseconds lo;
  } cases[] = {{1, milliseconds(500)},   {2, milliseconds(1000)},  {7, milliseconds(32000)},
               {8, milliseconds(60000)}, {9, milliseconds(60000)}, {10, milliseconds(60000)}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto d = DefaultBackoff(c.n);
      EXPECT_GE(d, c.lo) << c.n;
      EXPECT_LT(d, c.lo + milliseconds(500)) << c.n;
    }
  }
}

TEST(ClientTest, TextFormsAndEncoding) {
  EXPECT_EQ((Response{404, "{}"}).TextForm(), "[404 Not Found] {}");
  EXPECT_EQ((Response{413, "big"}).TextForm(false), "[413 Request Entity Too Large] ");
  EXPECT_EQ((Response{429, ""}).TextForm(), "[429 Too Many Requests] ");

  json::value v = json::parse(R"({"b":1,"a":{"z":"<x&y>","c":[{"y":1,"x":2}]}})");
  auto text = EncodeBody(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":{"c":[{"x":2,"y":1}],"z":"\u003cx\u0026y\u003e"},"b":1})"
                   "\n");
  EXPECT_EQ(EscapePathSegment("u1-a/b?c d"), "u1-a%2Fb%3Fc%20d");
}

TEST(ClientTest, SegmentsAreEscapedSoIdsCannotRewriteTheRequest) {
  FakeElasticsearch fake;
  auto c = MustClient(Settings{fake.Address(), "", "", "", ""});
  std::string id = "run/../_bulk?refresh=true#x";
  ASSERT_TRUE(Insert({}, *c, "idx", id, "{\"a\":1}", "").ok());
  EXPECT_TRUE(fake.Doc("idx", id).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].params.count("refresh"), 0u);
  EXPECT_EQ(reqs[0].params.at("op_type"), "create");
}

TEST(LimiterTest, OversizedFailsAtOnceAndZeroNeverWaits) {
  auto st = AcquireInFlight(kMaxInFlightBytes + 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrMaxInFlightSizeExceeded()));
  EXPECT_EQ(st.error().ToString(), "max in-flight size exceeded");
  EXPECT_EQ(InFlightUsed(), 0);

  ASSERT_TRUE(AcquireInFlight(kMaxInFlightBytes).ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    ASSERT_TRUE(AcquireInFlight(1).ok());
    got = true;
  });
  while (InFlightWaiting() == 0) std::this_thread::yield();
  EXPECT_TRUE(AcquireInFlight(0).ok());  // returns even while another task waits
  EXPECT_FALSE(got);
  ReleaseInFlight(kMaxInFlightBytes);
  waiter.join();
  EXPECT_TRUE(got);
  ReleaseInFlight(1);
  EXPECT_EQ(InFlightUsed(), 0);
}

TEST(LimiterTest, EightTasksAreServedInArrivalOrder) {
  constexpr int64_t kChunk = 150LL << 20;  // two never fit together
  ASSERT_TRUE(AcquireInFlight(kChunk).ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      ASSERT_TRUE(AcquireInFlight(kChunk).ok());
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      ReleaseInFlight(kChunk);
    });
    while (InFlightWaiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  ReleaseInFlight(kChunk);
  for (auto& t : tasks) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(InFlightUsed(), 0);
}

}  // namespace
}  // namespace zolvex::elasticsearch
