// Channel is a bounded first-in first-out queue between threads: senders wait while it is full,
// receivers while it is empty, each with an optional deadline or stop token, and TrySend /
// TryReceive never wait. Closing wakes everyone: sends then fail and receives drain what is
// left. Fully synchronised (one mutex, two condition variables); may be shared by any number of
// threads, usually through a std::shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace kv::shared::chans {

using Clock = std::chrono::steady_clock;
// A deadline that never comes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

enum class RecvStatus { kOk, kTimeout, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v when there is room now; false when full or closed.
  bool TrySend(T v) {
    {
      base::MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room until the deadline or until `stop` is requested; false when it gave up or
  // the channel is closed.
  bool SendUntil(T v, Clock::time_point deadline, std::stop_token stop = {}) {
    {
      base::MutexLock lock(mu_);
      auto ready = [&]() ZV_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; };
      if (!Wait(not_full_, deadline, stop, ready) || closed_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room as long as it takes; false only when the channel is closed.
  bool Send(T v) { return SendUntil(std::move(v), kNoDeadline); }

  std::optional<T> TryReceive() {
    std::optional<T> v;
    {
      base::MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      v = PopLocked();
    }
    not_full_.notify_one();
    return v;
  }

  // Waits for an element until the deadline or `stop`. kClosed once closed and empty.
  RecvStatus ReceiveUntil(T* out, Clock::time_point deadline, std::stop_token stop = {}) {
    {
      base::MutexLock lock(mu_);
      auto ready = [&]() ZV_REQUIRES(mu_) { return closed_ || !items_.empty(); };
      if (!Wait(not_empty_, deadline, stop, ready)) return RecvStatus::kTimeout;
      if (items_.empty()) return RecvStatus::kClosed;
      *out = PopLocked();
    }
    not_full_.notify_one();
    return RecvStatus::kOk;
  }

  // Waits for an element; nullopt once closed and empty.
  std::optional<T> Receive() {
    T v;
    if (ReceiveUntil(&v, kNoDeadline) != RecvStatus::kOk) return std::nullopt;
    return v;
  }

  // Removes every queued element without waiting; returns how many.
  size_t DiscardAll() {
    std::deque<T> dropped;  // destroyed outside the lock
    {
      base::MutexLock lock(mu_);
      dropped.swap(items_);
    }
    not_full_.notify_all();
    return dropped.size();
  }

  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  size_t Len() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  // The front element, removed. REQUIRES: the channel is not empty. The caller wakes a sender
  // once it has released the mutex.
  T PopLocked() ZV_REQUIRES(mu_) {
    T v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  // Waits until ready(); false when the deadline passed or a stop was requested first.
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, Clock::time_point deadline, std::stop_token& stop,
            Pred ready) ZV_REQUIRES(mu_) {
    if (ready()) return true;
    if (stop.stop_possible()) {
      if (deadline == kNoDeadline) return cv.wait(mu_, stop, ready);
      return cv.wait_until(mu_, stop, deadline, ready);
    }
    if (deadline == kNoDeadline) {
      cv.wait(mu_, ready);
      return true;
    }
    return cv.wait_until(mu_, deadline, ready);
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ ZV_GUARDED_BY(mu_);
  bool closed_ ZV_GUARDED_BY(mu_) = false;
};

}  // namespace kv::shared::chans
