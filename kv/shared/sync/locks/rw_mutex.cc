#include "kv/shared/sync/locks/rw_mutex.h"

#include <climits>

#include "kv/shared/sync/locks/futex.h"

namespace kv::shared::sync::locks {

namespace {

// Rounds of spinning before a waiter sleeps, each with up to 16 pause instructions: a few
// microseconds, several times a slot's usual hold.
constexpr int kSpinRounds = 20;

void SpinPause(int round) {
  const int pauses = 1 << (round < 4 ? round : 4);
  for (int i = 0; i < pauses; ++i) CpuPause();
}

// Sleeps on `seq` unless `blocked` no longer holds once the sleeper is counted. A waker changes
// the lock's state first and then looks for sleepers, and a sleeper counts itself first and then
// looks at the state (all sequentially consistent), so either the sleeper sees the change or the
// waker sees the sleeper and bumps `seq`, which the futex wait notices.
template <typename Blocked>
void Sleep(std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleepers, Blocked&& blocked) {
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t v = seq.load(std::memory_order_seq_cst);
  if (blocked()) FutexWait(seq, v);
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void Wake(std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleepers, int n) {
  if (sleepers.load(std::memory_order_seq_cst) == 0) return;
  seq.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(seq, n);
}

}  // namespace

void RWMutex::LockSlow() {
  // Announced writers keep new readers out.
  state_.fetch_add(kWaitingOne, std::memory_order_seq_cst);
  for (int round = 0;; ++round) {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaderMask)) == 0) {
      if (state_.compare_exchange_weak(s, (s - kWaitingOne) | kWriter, std::memory_order_seq_cst)) {
        return;
      }
    }
    if (round < kSpinRounds) {
      SpinPause(round);
      continue;
    }
    Sleep(writer_seq_, writer_sleepers_, [this] {
      return (state_.load(std::memory_order_seq_cst) & (kWriter | kReaderMask)) != 0;
    });
    round = kSpinRounds - 4;  // woken: a short spin before sleeping again
  }
}

void RWMutex::RLockSlow() {
  for (int round = 0;; ++round) {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWaitingMask)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst)) return;
    }
    if (round < kSpinRounds) {
      SpinPause(round);
      continue;
    }
    Sleep(reader_seq_, reader_sleepers_, [this] {
      return (state_.load(std::memory_order_seq_cst) & (kWriter | kWaitingMask)) != 0;
    });
    round = kSpinRounds - 4;
  }
}

void RWMutex::Unlock() {
  const uint64_t prev = state_.fetch_sub(kWriter, std::memory_order_seq_cst);
  if ((prev & kWaitingMask) != 0) {
    // Writers first: readers stay out while one is announced.
    Wake(writer_seq_, writer_sleepers_, 1);
  } else {
    Wake(reader_seq_, reader_sleepers_, INT_MAX);
  }
}

void RWMutex::RUnlock() {
  const uint64_t prev = state_.fetch_sub(1, std::memory_order_seq_cst);
  if ((prev & kReaderMask) == 1 && (prev & kWaitingMask) != 0) {
    Wake(writer_seq_, writer_sleepers_, 1);
  }
}

}  // namespace kv::shared::sync::locks
