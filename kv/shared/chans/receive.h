// Receive helpers for channels of tokens: a receive with a time-out that tells a closed
// channel apart, and a receive that gives up when a stop is requested. Same thread safety as
// the channel itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "kv/shared/chans/channel.h"

namespace kv::shared::chans {

// 1 when an element was taken, -1 when the channel is closed (and empty), 0 when the time-out
// passed. A time-out of 0 or less never waits.
template <typename T>
int8_t ReceiveTimeoutOrClosed(Channel<T>& ch, std::chrono::nanoseconds timeout) {
  if (auto v = ch.TryReceive()) return 1;
  if (ch.Closed()) return -1;
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  T v;
  switch (ch.ReceiveUntil(&v, Clock::now() + timeout)) {
    case RecvStatus::kOk:
      return 1;
    case RecvStatus::kClosed:
      return -1;
    case RecvStatus::kTimeout:
      break;
  }
  return 0;
}

// Waits until an element can be taken or `stop` is requested; true only when one was taken.
// A token that can never stop makes it wait for an element (or the channel's close).
template <typename T>
bool ReceiveCancellable(std::stop_token stop, Channel<T>& ch) {
  T v;
  return ch.ReceiveUntil(&v, kNoDeadline, stop) == RecvStatus::kOk;
}

}  // namespace kv::shared::chans
