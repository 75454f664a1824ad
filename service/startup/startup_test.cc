// A node started by Run against real embedded servers: its coordinator serves the pool
// database registered after the start, delivers what its publisher stores, keeps a DLQ, and
// shuts down through its named closers.
#include "service/startup/startup.h"

#include <gtest/gtest.h>

#include "service/coordinator/coordinator.h"
#include "service/deliver/test_receiver.h"
#include "service/dlq/dlq.h"
#include "service/pool/pool.h"
#include "service/publish/publisher.h"
#include "service/publish/request.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"

namespace zolvex::startup {
namespace {

using util::context::Background;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

TEST(StartupTest, TheNodeRunsItsCoordinatorAndDlq) {
  zolvex::testing::EmbeddedKv consensus, pool_db;
  deliver::testing::TestReceiver rx;
  Config cfg;
  cfg.NodeId = "node-test";
  cfg.ConsensusRedisUrl = consensus.URL();
  cfg.UserStoreRedisUrl = consensus.URL();
  cfg.PoolCredentials = {{"pool", pool_db.Password()}};
  cfg.DeferPublicApi = true;
  cfg.PartitionsPerDatabase = 2;
  auto z = startup::Run(cfg);
  ASSERT_TRUE(z.ok()) << z.error();
  auto names = (*z)->CloserNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "coordinator"), names.end());

  ASSERT_TRUE((*z)->Pool().AddDatabase("dev_redis_test", pool_db.URL()).ok());
  proto::User u = *publish::testusers::Payg("user-1", "");
  coordinator::Coordinator& c = (*z)->Coordinator();
  ASSERT_TRUE(c.UpsertUser(Background(), u, std::nullopt).ok());
  ASSERT_NE(c.GetDlq(), nullptr) << "DLQ mode redis has a DLQ";
  ASSERT_TRUE(Eventually([&] { return c.WorkerIds().size() == 2; }, 5s))
      << "the database registered after the start has its workers";

  auto user = std::make_shared<const proto::User>(u);
  auto v = *validation::URLValidator::New(true, {}, {});
  auto [r, err] = publish::CreateRequest(std::nullopt, user, std::string("hello"), {}, "10.0.0.1",
                                         "", "", "", v);
  ASSERT_FALSE(err);
  auto [resp, wf, perr] =
      c.GetPublisher().publish(Background(), "", "", rx.Url("/hello"), logging::Logger(), r);
  ASSERT_FALSE(perr) << perr->Text();
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }, 10s));
  EXPECT_EQ(rx.Requests()[0].target, "/hello");

  ASSERT_TRUE((*z)->Shutdown().ok());
  EXPECT_TRUE(c.Wait(1s)) << "the closer let the coordinator's loops end";
}

}  // namespace
}  // namespace zolvex::startup
