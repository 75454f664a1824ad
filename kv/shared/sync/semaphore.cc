/*
 * Keeps free permits as tokens queued in a channel: acquiring receives a token, releasing sends
 * one back. Init must run first, as the other methods here reach the channel through Permits(),
 * which throws until then.
 */
#include "kv/shared/sync/semaphore.h"

#include <stdexcept>

#include "kv/shared/chans/receive.h"

namespace kv::shared::sync {

void Semaphore::Init(uint64_t max, uint64_t initial) {
  if (initial > max) throw std::logic_error(kErrInitialAboveMax);
  if (max > UINT32_MAX) throw std::logic_error(kErrTooLargeMax);
  if (permits_) throw std::logic_error(kErrAlreadyInitialized);
  permits_ = std::make_unique<chans::Channel<Token>>(max);
  // Init(8, 3) queues 3 tokens in 8 slots; the check above ensures they fit.
  for (uint64_t i = 0; i < initial; ++i) permits_->TrySend(Token{});
}

chans::Channel<Semaphore::Token>& Semaphore::Permits() const {
  if (!permits_) throw std::logic_error(kErrUninitialized);
  return *permits_;
}

void Semaphore::Acquire() { Permits().Receive(); }

bool Semaphore::TryAcquire(std::chrono::nanoseconds timeout) {
  return chans::ReceiveTimeoutOrClosed(Permits(), timeout) == 1;
}

bool Semaphore::AcquireCancellable(std::stop_token stop) {
  return chans::ReceiveCancellable(stop, Permits());
}

// The send's result is ignored: a permit beyond the capacity is dropped.
void Semaphore::Release() { Permits().TrySend(Token{}); }

int64_t Semaphore::Available() const { return static_cast<int64_t>(Permits().Len()); }

int64_t Semaphore::Capacity() const { return static_cast<int64_t>(Permits().Cap()); }

}  // namespace kv::shared::sync
