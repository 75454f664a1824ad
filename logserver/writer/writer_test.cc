/*
 * Runs the writer against an in-memory store that can be told to refuse its first inserts, so
 * retrying and back-pressure are exercised without a real database. One test lets the store
 * recover and checks that the events all arrive, with matching counts. The other never lets it
 * recover and checks that a blocked producer is released by cancelling the context.
 */
#include "logserver/writer/writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "logserver/db/memory/memory.h"
#include "service/proto/event.pb.h"

namespace zolvex::logserver::writer {
namespace {

using ::zolvex::util::context::Background;
using ::zolvex::util::context::WithCancel;

// A store whose first inserts fail.
class FlakyDB : public db::memory::DB {
 public:
  explicit FlakyDB(int failures) : failures_(failures) {}
  base::Status InsertEventBatch(const std::string& user,
                                const std::vector<types::StreamEvent>& events) override {
    // fetch_sub returns the value before the decrement: with failures_ = 3 the calls see 3, 2 and
    // 1 and fail, the fourth sees 0 and stores.
    if (failures_.fetch_sub(1) > 0) return base::Error("store unavailable");
    return db::memory::DB::InsertEventBatch(user, events);
  }
  std::atomic<int> failures_;
};

proto::Event Ev(int i) {
  proto::Event e;
  e.set_messageid("m" + std::to_string(i));
  // Odd numbers are CREATED, even ones REQUESTED, so 1 to 2500 yields 1250 of each.
  e.set_state(i % 2 ? proto::CREATED : proto::REQUESTED);
  return e;
}

TEST(Writer, FailedInsertsAreRetriedAndNoEventIsLost) {
  auto store = std::make_shared<FlakyDB>(3);
  auto [ctx, cancel] = WithCancel(Background());
  Writer w("u", store, nullptr, logging::Logger::Make(nullptr, logging::Level::kDisabled),
           RetryPolicy{std::chrono::milliseconds(5), std::chrono::milliseconds(20)});
  w.Start(ctx);
  // More than two queues' worth: the reader is held back while the store fails.
  for (int i = 1; i <= 2500; ++i) {
    ASSERT_TRUE(w.EnqueueEvent(ctx, Ev(i), std::to_string(i) + "-0").ok());
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a stuck writer into failed expectations below rather than an endless loop.
  while (*store->LatestEventId("u") != "2500-0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto all = store->SelectEvents({"u", 0, 5000, {}});
  EXPECT_EQ(all->size(), 1250u);  // the REQUESTED half is never listed
  EXPECT_EQ(all->front().Event.MessageId, "m2499");
  EXPECT_EQ(all->back().Event.MessageId, "m1");
  auto m = w.Metrics();
  EXPECT_EQ(m.StateTracker.Total, 2500);
  EXPECT_EQ(m.StateTracker.LogStates.at("CREATED"), 1250);
  // Just two states were stored, so a size of 7 means that states with a zero count are listed
  // too.
  EXPECT_EQ(m.StateTracker.LogStates.size(), 7u);
  EXPECT_FALSE(m.LatencyHistogram.has_value());
  cancel();
}

TEST(Writer, SecondStartDoesNothingAndEnqueueEndsWithTheContext) {
  auto store = std::make_shared<FlakyDB>(1 << 30);  // never stores
  auto [ctx, cancel_v] = WithCancel(Background());
  auto& cancel = cancel_v;  // a plain name: lambdas below capture it
  Writer w("u", store, nullptr, logging::Logger::Make(nullptr, logging::Level::kDisabled));
  w.Start(ctx);
  w.Start(ctx);
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(w.EnqueueEvent(ctx, Ev(i), std::to_string(i)).ok());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  // The queue stays full while every insert fails: the hand-on waits, then ends with the
  // context.
  base::Status st = base::Ok();
  // The queue takes 1000 events and the task's batch at most 750, so 3000 cannot all be accepted.
  for (int i = 1001; i <= 3000 && st.ok(); ++i) st = w.EnqueueEvent(ctx, Ev(i), std::to_string(i));
  EXPECT_FALSE(st.ok());
  t.join();
}

}  // namespace
}  // namespace zolvex::logserver::writer
