#include "kv/engine/persistence_service.h"

#include <chrono>

namespace kv::engine {

PersistenceService::PersistenceService(std::shared_ptr<record::UpdateHandler> handler)
    : handler_(handler ? std::move(handler) : std::make_shared<record::NopUpdateHandler>()),
      nop_(dynamic_cast<record::NopUpdateHandler*>(handler_.get()) != nullptr) {}

uint64_t PersistenceService::Write(shared::record::Field update) {
  if (nop_) {
    // Nobody to tell: the update is written the moment it is counted (see WriteSequence). An
    // update numbered elsewhere moves the count up to its number, as it moves the sequence.
    if (update.seq == 0) return Count();
    const uint64_t cur = counted_.Load();
    if (update.seq > cur) counted_.Add(update.seq - cur);
    return update.seq;
  }
  uint64_t seq;
  if (update.seq == 0) {
    seq = enqueue_seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
    update.seq = seq;
  } else {
    seq = update.seq;
    uint64_t cur = enqueue_seq_.load(std::memory_order_relaxed);
    while (cur < seq && !enqueue_seq_.compare_exchange_weak(cur, seq)) {
    }
  }
  handler_->OnUpdate(std::chrono::system_clock::now(), update);
  uint64_t w = write_seq_.load(std::memory_order_relaxed);
  while (w < seq && !write_seq_.compare_exchange_weak(w, seq)) {
  }
  return seq;
}

}  // namespace kv::engine
