// What the tests of pipelined writes run under one hold of a key's lock share: the command
// tests' engine and client, with every update the engine queues recorded, and the means to offer
// a write's followers and to read back from the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"

namespace kv::engine::testing {

// Records every update the engine queues, in queue order.
class QueuedUpdates final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const shared::record::Field& u) override {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(u);
  }
  // The updates queued since the last call.
  std::vector<shared::record::Field> TakeNew() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<shared::record::Field> out(seen_.begin() + static_cast<ptrdiff_t>(taken_),
                                           seen_.end());
    taken_ = seen_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<shared::record::Field> seen_;
  size_t taken_ = 0;
};

class HoldTest : public CommandTest {
 protected:
  explicit HoldTest(std::shared_ptr<QueuedUpdates> updates = std::make_shared<QueuedUpdates>())
      : CommandTest("hold", updates), log(std::move(updates)) {}

  // Runs `first` with `behind` read behind it; all of them must join its hold.
  std::string Run(std::vector<std::string> first, std::vector<std::vector<std::string>> behind) {
    const size_t n = behind.size();
    ReadyFollowers f(std::move(behind));
    clients::Followers::Offered offered(&f);
    std::string reply = Do(std::move(first));
    EXPECT_EQ(f.taken(), n);
    return reply;
  }
  // Writes everything queued to the store and drops every key from memory: what is read next
  // comes from the store.
  void FromDisk() {
    engine->Persistence().DrainPendingWrites(false);
    engine->Lifecycle().EvictAll();
    ASSERT_EQ(engine->Store().Size(), 0);
  }

  std::shared_ptr<QueuedUpdates> log;
};

}  // namespace kv::engine::testing
