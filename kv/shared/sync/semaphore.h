// Semaphore is a counting semaphore whose free permits are tokens in a queue of fixed capacity:
// taking a permit takes a token, releasing puts one back and never waits (a release into a
// full queue is dropped, so extra releases never raise the permits above the capacity).
// Safe for concurrent use; shared by reference, never copied. Misuse (an operation before
// Init, a second Init, bad bounds) throws std::logic_error, a programming error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "kv/shared/chans/channel.h"

namespace kv::shared::sync {

inline constexpr const char* kErrInitialAboveMax =
    "max permits must not be less than initial permits";
inline constexpr const char* kErrTooLargeMax = "too large max permits";
inline constexpr const char* kErrAlreadyInitialized = "semaphore already initialized";
inline constexpr const char* kErrUninitialized = "uninitialized semaphore";

class Semaphore {
 public:
  struct Token {};

  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Init(uint64_t max, uint64_t initial);
  void Acquire();
  // True when a permit was taken within the time-out (0: no wait).
  bool TryAcquire(std::chrono::nanoseconds timeout);
  // True when a permit was taken before `stop` was requested.
  bool AcquireCancellable(std::stop_token stop);
  void Release();
  int64_t Available() const;
  int64_t Capacity() const;

 private:
  chans::Channel<Token>& Permits() const;
  std::unique_ptr<chans::Channel<Token>> permits_;
};

}  // namespace kv::shared::sync
