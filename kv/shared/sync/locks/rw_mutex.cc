#include "kv/shared/sync/locks/rw_mutex.h"

#include <climits>

#include "kv/shared/sync/locks/futex.h"

namespace kv::shared::sync::locks {

namespace {

// Rounds of spinning before a waiter sleeps, each with up to 16 pause instructions: a few
// microseconds, as long as a key's lock is held by a write that runs the same writes its client
// pipelined behind it (a waiter that sleeps through such a hold has its wake-up to wait for).
constexpr int kSpinRounds = 60;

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

void RWMutex::AcquireWakeUp() {
  for (;;) {
    uint32_t v = writer_wakeups_.load(std::memory_order_relaxed);
    while (v > 0) {
      if (writer_wakeups_.compare_exchange_weak(v, v - 1, std::memory_order_acquire)) return;
    }
    FutexWait(writer_wakeups_, 0);
  }
}

void RWMutex::GiveWakeUp() {
  writer_wakeups_.fetch_add(1, std::memory_order_release);
  FutexWakeOne(writer_wakeups_);
}

void RWMutex::LockSlow() {
  // Announced writers keep new readers out.
  uint64_t s = state_.fetch_add(kWaitingOne, std::memory_order_seq_cst) + kWaitingOne;
  // Whether this writer is the woken one: a leaving holder set the mark for it along with the
  // wake-up, and it clears the mark when it takes the lock or goes to sleep again.
  bool woken = false;
  for (int round = 0;;) {
    if ((s & (kWriter | kReaderMask)) == 0) {
      uint64_t next = (s - kWaitingOne) | kWriter;
      if (woken) next &= ~kWoken;
      if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst)) return;
      continue;
    }
    if (round < kSpinRounds) {
      SpinPause(round++);
      s = state_.load(std::memory_order_relaxed);
      continue;
    }
    // Counted as a sleeper in the same step that sees the lock held: its holder's release sees
    // the count (or a woken writer's mark, and that writer takes the lock or sleeps, and the
    // next release sees the count).
    uint64_t next = s + kSleeperOne;
    if (woken) next &= ~kWoken;
    if (!state_.compare_exchange_weak(s, next, std::memory_order_seq_cst)) continue;
    AcquireWakeUp();
    // The waker set the mark for this writer and took it off the sleepers' count.
    woken = true;
    round = 0;
    s = state_.load(std::memory_order_relaxed);
  }
}

void RWMutex::WakeWriter(uint64_t s) {
  for (;;) {
    // Another holder (it wakes one when it leaves), a woken writer on its way, or nobody asleep.
    if ((s & kSleeperMask) == 0 || (s & (kWriter | kWoken | kReaderMask)) != 0) return;
    if (state_.compare_exchange_weak(s, (s - kSleeperOne) | kWoken, std::memory_order_seq_cst)) {
      GiveWakeUp();
      return;
    }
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
  const uint64_t s = state_.fetch_sub(kWriter, std::memory_order_seq_cst) - kWriter;
  if ((s & kWaitingMask) != 0) {
    // Writers first: readers stay out while one is announced.
    if ((s & kSleeperMask) != 0) WakeWriter(s);
  } else {
    Wake(reader_seq_, reader_sleepers_, INT_MAX);
  }
}

void RWMutex::RUnlock() {
  const uint64_t s = state_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if ((s & kReaderMask) == 0 && (s & kSleeperMask) != 0) WakeWriter(s);
}

}  // namespace kv::shared::sync::locks
