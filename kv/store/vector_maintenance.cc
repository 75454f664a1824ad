#include "kv/store/vector_maintenance.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "kv/store/vector_kv.h"
#include "kv/vector/context.h"

namespace kv::store {

constexpr char kSliceFailed[] =
    "Vector maintenance slice failed; the queue is stalled at the failing job";
constexpr char kBudgetUsed[] =
    "Vector maintenance drainer used up its wake budget; the queue is not converging";

vectorMaintenance::~vectorMaintenance() { stop(); }

void vectorMaintenance::init(std::string uid, std::string index, vector::Context* ctx,
                             vectorKV* kv) {
  uid_ = std::move(uid);
  index_ = std::move(index);
  ctx_ = ctx;
  kv_ = kv;
  wake_.store(false);
  quit_.store(false);
  state_.store(kIdle);
}

void vectorMaintenance::kick() {
  if (held()) return;
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if (s == kIdle) {
      {
        std::lock_guard l(wg_mu_);
        ++wg_;
      }
      uint32_t expected = kIdle;
      if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
        started_.fetch_add(1, std::memory_order_relaxed);
        std::thread([this] { loop(); }).detach();
        return;
      }
      done();
      continue;
    }
    if (s == kRunning) {
      wake_.store(true, std::memory_order_release);
      if (state_.load(std::memory_order_acquire) == kRunning) return;
      continue;
    }
    return;  // stopped
  }
}

void vectorMaintenance::hold() {
  std::lock_guard l(slice_mu_);
  holds_.fetch_add(1, std::memory_order_acq_rel);
}

void vectorMaintenance::release() {
  // Without slice_mu_: a release may run inside a native call that holds the index's own lock,
  // which a slice takes under slice_mu_. A slice's check that reads the count just before it
  // drops returns, and the loop takes the kick below as a wake.
  // Whatever the writes held off left queued runs now (kicks skipped meanwhile).
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) kick();
}

bool vectorMaintenance::quitClosed() { return quit_.load(std::memory_order_acquire); }

bool vectorMaintenance::takeWake() { return wake_.exchange(false, std::memory_order_acq_rel); }

void vectorMaintenance::done() {
  std::lock_guard l(wg_mu_);
  if (--wg_ == 0) wg_cv_.notify_all();
}

void vectorMaintenance::loop() {
  for (;;) {
    drain();
    if (quitClosed()) break;
    if (takeWake()) continue;
    uint32_t expected = kRunning;
    if (!state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) break;
    if (!takeWake()) break;
    expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) break;
  }
  done();
}

void vectorMaintenance::drain() {
  uint64_t jobs = 0;
  while (!quitClosed()) {
    std::unique_lock slice(slice_mu_);
    // Held off: the last release kicks the loop again.
    if (holds_.load(std::memory_order_acquire) > 0) return;
    auto r = ctx_->DrainMaintenance(kSliceJobs);
    slice.unlock();
    if (!r.ok()) {
      if (!kv_->isClosed()) {
        spdlog::warn("{} error={} Database={} index={}", kSliceFailed, r.error().ToString(), uid_,
                     index_);
      }
      return;
    }
    if (r->second == 0) return;
    jobs += r->first;
    if (jobs >= kPassBudget) {
      spdlog::warn("{} Database={} index={} jobs={}", kBudgetUsed, uid_, index_, jobs);
      return;
    }
    if (r->first == 0) return;  // nothing could run: leave the queue to the next write
  }
}

void vectorMaintenance::stop() {
  uint32_t prev = state_.exchange(kStopped, std::memory_order_acq_rel);
  if (prev == kRunning) quit_.store(true, std::memory_order_release);
  std::unique_lock l(wg_mu_);
  wg_cv_.wait(l, [this] { return wg_ == 0; });
}

void vectorMaintenance::pause() {
  stop();
  quit_.store(false, std::memory_order_release);
  takeWake();
  state_.store(kIdle, std::memory_order_release);
}

}  // namespace kv::store
