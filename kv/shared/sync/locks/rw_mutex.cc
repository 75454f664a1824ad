#include "kv/shared/sync/locks/rw_mutex.h"

#include <chrono>
#include <climits>

#include "kv/shared/sync/locks/futex.h"

namespace kv::shared::sync::locks {

namespace {

// Rounds of spinning before a reader sleeps, each with up to 16 pause instructions: a few
// microseconds, as long as a key's lock is held by a write that runs the same writes its client
// pipelined behind it (a waiter that sleeps through such a hold has its wake-up to wait for).
constexpr int kSpinRounds = 60;
// A writer spins about as long (some 20 microseconds), in single pauses with a look at the lock
// after each: the lock goes to a spinner within a pause of its release, where looking after
// every 16 pauses left it free for up to that long, and a hot key's lock changes hands many
// thousand times a second.
constexpr int kWriterSpinPauses = 900;
// Awake writers a leaving holder keeps while others sleep: one to take the lock now and one for
// the release after, which gives a woken writer a whole hold to be scheduled. (Three cost more
// spinning than they save; one leaves the lock free while a sleeper wakes.)
constexpr uint64_t kAwakeTarget = 2;
// How long a writer may go on waiting after its first wake-up before it claims the hand-off.
constexpr std::chrono::milliseconds kStarvedAfter(2);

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
  bool claimed = false;  // this writer set the hand-off mark
  bool slept = false;
  std::chrono::steady_clock::time_point first_wake{};
  for (int spins = 0;;) {
    if ((s & (kWriter | kReaderMask)) == 0 && (claimed || (s & kHandOff) == 0)) {
      uint64_t next = (s - kWaitingOne) | kWriter;
      if (claimed) next &= ~kHandOff;
      if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst)) return;
      continue;
    }
    if (spins < kWriterSpinPauses) {
      ++spins;
      CpuPause();
      s = state_.load(std::memory_order_relaxed);
      continue;
    }
    if (claimed) {
      // Nobody else takes the lock now; every release bumps the word this writer sleeps on.
      // Looked at after reading the word, so a release in between is noticed.
      const uint32_t v = hand_off_seq_.load(std::memory_order_seq_cst);
      s = state_.load(std::memory_order_seq_cst);
      if ((s & (kWriter | kReaderMask)) != 0) FutexWait(hand_off_seq_, v);
      spins = kWriterSpinPauses - 128;
      s = state_.load(std::memory_order_relaxed);
      continue;
    }
    if (slept && (s & kHandOff) == 0 &&
        std::chrono::steady_clock::now() - first_wake >= kStarvedAfter) {
      if (state_.compare_exchange_weak(s, s | kHandOff, std::memory_order_seq_cst)) {
        claimed = true;
        spins = 0;
      }
      continue;
    }
    // Counted as a sleeper in the same step that sees the lock held (or claimed by a writer
    // that is awake): the release that follows sees the count.
    if (!state_.compare_exchange_weak(s, s + kSleeperOne, std::memory_order_seq_cst)) continue;
    AcquireWakeUp();
    // The waker took this writer off the sleepers' count.
    if (!slept) {
      slept = true;
      first_wake = std::chrono::steady_clock::now();
    }
    spins = 0;
    s = state_.load(std::memory_order_relaxed);
  }
}

bool RWMutex::WantsWakeUp(uint64_t s) {
  const uint64_t sleepers = (s & kSleeperMask) >> kSleeperShift;
  if (sleepers == 0 || (s & kHandOff) != 0) return false;
  // A holder that took the lock since counts as the writer that was to take it.
  const uint64_t awake = ((s & kWaitingMask) >> kWaitingShift) - sleepers +
                         ((s & (kWriter | kReaderMask)) != 0 ? 1 : 0);
  return awake < kAwakeTarget;
}

void RWMutex::WakeWriters(uint64_t s) {
  while (WantsWakeUp(s)) {
    if (state_.compare_exchange_weak(s, s - kSleeperOne, std::memory_order_seq_cst)) {
      GiveWakeUp();
      s -= kSleeperOne;
    }
  }
}

void RWMutex::AfterWriterRelease(uint64_t s) {
  if ((s & kHandOff) != 0) {
    hand_off_seq_.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeOne(hand_off_seq_);
  } else if ((s & kSleeperMask) != 0) {
    WakeWriters(s);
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
    AfterWriterRelease(s);
  } else {
    Wake(reader_seq_, reader_sleepers_, INT_MAX);
  }
}

void RWMutex::RUnlock() {
  const uint64_t s = state_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if ((s & kReaderMask) == 0 && (s & kWaitingMask) != 0) AfterWriterRelease(s);
}

}  // namespace kv::shared::sync::locks
