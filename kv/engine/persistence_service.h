// PersistenceService is the engine's write-behind persistence: it numbers every update the
// keyspace emits, tells the embedder's update handler, and makes keys resident before commands
// touch them.
//
// This build keeps no disk store behind the keyspace: updates are numbered and handed to the
// update handler (or only counted, without one) and count as written at once, nothing is loaded
// back, and the keyspace is marked resident-only so that no live key is ever dropped from memory.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/engine/striped_counter.h"
#include "kv/record/record.h"
#include "kv/store/persistence.h"

namespace kv::engine {

inline constexpr size_t kMaxKeySize = 32768;

class PersistenceService final : public store::PersistentStorage, public store::PersistenceView {
 public:
  explicit PersistenceService(std::shared_ptr<record::UpdateHandler> handler);

  // PersistentStorage. Without an update handler nobody reads an update's number, so updates
  // are counted in per-thread stripes instead of one shared counter that every write of every
  // core would bump: the sequences are then the count of updates so far (a moment's sum while
  // writers count), which only grows, and every update counts as written once counted.
  uint64_t EnqueueSequence() override {
    return nop_ ? counted_.Load() : enqueue_seq_.load(std::memory_order_acquire);
  }
  uint64_t Write(shared::record::Field update) override;
  uint64_t WriteSequence() override {
    return nop_ ? counted_.Load() : write_seq_.load(std::memory_order_acquire);
  }
  // Whether writers may have to wait for the queue to drain: never without an update handler,
  // as every update counts as written once numbered.
  bool MayBacklog() const { return !nop_; }
  // Without an update handler nobody reads an update: it is only counted.
  bool ReadsUpdates() const override { return !nop_; }
  // REQUIRES: !ReadsUpdates().
  uint64_t Count() override { return counted_.Add(1); }

  // PersistenceView: nothing is stored.
  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  base::Result<bool> ViewField(std::string_view, std::string_view,
                               const std::function<base::Status(std::string_view)>&) override {
    return false;
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const std::function<base::Status(int, std::string_view)>&) override {
    return base::Ok();
  }

  // Bytes of updates waiting to be written.
  uint64_t PendingBytes() const { return 0; }
  // Whether keys dropped from memory can be loaded again.
  bool CanReload() const { return false; }
  void Start() {}
  void StopAndAwait() {}
  base::Status OpenDatabase() { return base::Ok(); }

 private:
  std::shared_ptr<record::UpdateHandler> handler_;
  const bool nop_;  // no embedder handler: skip the hand-over and the write-sequence update
  // Every write bumps the enqueue sequence: it has a line of its own, so that readers of the
  // fields above (every write command reads nop_) do not miss on it.
  alignas(64) std::atomic<uint64_t> enqueue_seq_{0};
  alignas(64) std::atomic<uint64_t> write_seq_{0};
  StripedCounter counted_;  // the updates of a storage without a handler
};

}  // namespace kv::engine
