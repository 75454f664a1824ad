// Channel is the service's bounded queue between tasks: a fixed capacity, sends that wait for
// room (or never wait: TrySend), receives that wait for an item, both bounded by a Context, and
// Close, after which sends fail and receives drain what is left.
//
// TryEnqueue is the non-blocking send used for wake-ups: when the queue is full the item is
// dropped, so that a wake-up already pending absorbs further ones.
//
// Internally synchronised; any number of threads may send and receive at once. Not copyable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "service/util/async/panic.h"
#include "service/util/context/context.h"

namespace zolvex::util::async {

template <typename T>
class Channel {
 public:
  // REQUIRES: capacity >= 1.
  explicit Channel(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) Panic("channel capacity must be at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Puts `item` on the queue when there is room; false (item dropped) when full or closed.
  bool TrySend(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room; false when the channel is closed or `ctx` ends first.
  bool Send(T item, const context::Context& ctx = context::Background()) {
    {
      std::unique_lock lock(mu_);
      if (!Wait(not_full_, lock, ctx, [&] { return closed_ || items_.size() < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // Takes the next item without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for the next item; nullopt when the channel is closed and empty, or `ctx` ends first.
  std::optional<T> Receive(const context::Context& ctx = context::Background()) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!Wait(not_empty_, lock, ctx, [&] { return closed_ || !items_.empty(); })) {
        return std::nullopt;
      }
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Sends fail from now on; receivers get the items left, then nullopt. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Waits for `ready` or the end of `ctx`; true when `ready` holds.
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
            const context::Context& ctx, Pred ready) {
    while (!ready()) {
      if (ctx.Done()) return false;
      auto until = ctx.Bound(context::Clock::now() + std::chrono::hours(24));
      cv.wait_until(lock, ctx.StopToken(), until, ready);
    }
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Puts `item` on `queue` when there is room, else drops it at once. True when it was queued.
template <typename T>
bool TryEnqueue(Channel<T>& queue, T item) {
  return queue.TrySend(std::move(item));
}

}  // namespace zolvex::util::async
