// Context is the host's cancellation and deadline object that a state polls between
// instructions (and long host functions poll in their loops). It may be cancelled, and its
// deadline may pass, while another thread runs the state: Done() is safe from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lua {

inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kContextCanceled = "context canceled";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(); }
  static std::shared_ptr<Context> WithDeadline(std::shared_ptr<Context> parent,
                                               Clock::time_point deadline) {
    auto c = std::make_shared<Context>();
    c->parent_ = std::move(parent);
    c->deadline_ = deadline;
    return c;
  }
  static std::shared_ptr<Context> WithTimeout(std::shared_ptr<Context> parent, Clock::duration d) {
    return WithDeadline(std::move(parent), Clock::now() + d);
  }
  static std::shared_ptr<Context> WithCancel(std::shared_ptr<Context> parent) {
    auto c = std::make_shared<Context>();
    c->parent_ = std::move(parent);
    return c;
  }

  void Cancel() { canceled_.store(true, std::memory_order_release); }

  // Moves the deadline to `d` from now. Only while no other thread sees the context yet: a
  // context made ahead of its run starts its time limit when the run starts.
  void RestartTimeout(Clock::duration d) { RestartTimeoutAt(Clock::now(), d); }
  // The same from `now`, a reading the caller has just taken.
  void RestartTimeoutAt(Clock::time_point now, Clock::duration d) { deadline_ = now + d; }
  // Makes the context serve a new run: the deadline `d` from `now` and no cancellation, so that
  // one context can serve one run after another. Only between runs, while nothing can cancel it
  // (no other thread holds it for cancelling).
  void RearmAt(Clock::time_point now, Clock::duration d) {
    canceled_.store(false, std::memory_order_relaxed);
    deadline_ = now + d;
  }

  // True once cancelled (here or in a parent) or past a deadline.
  bool Done() const { return !Err().empty(); }

  // "" while not done, else "context deadline exceeded" or "context canceled".
  std::string Err() const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->canceled_.load(std::memory_order_acquire)) return kContextCanceled;
      if (c->deadline_ && Clock::now() >= *c->deadline_) return kContextDeadlineExceeded;
    }
    return "";
  }

  // Values attached by the creator, looked up through the parents. A context usually carries
  // one value (the caller of a run): the first one set is kept in place, the rest in a map.
  void SetValue(const std::string& key, std::any v) {
    if (!has_first_ || first_key_ == key) {
      first_key_ = key;
      first_ = std::move(v);
      has_first_ = true;
      return;
    }
    values_[key] = std::move(v);
  }
  const std::any* Value(std::string_view key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->has_first_ && c->first_key_ == key) return &c->first_;
      if (c->values_.empty()) continue;
      auto it = c->values_.find(key);
      if (it != c->values_.end()) return &it->second;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Context> parent_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> canceled_{false};
  bool has_first_ = false;
  std::string first_key_;
  std::any first_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace lua
