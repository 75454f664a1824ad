// ScopeGuard runs a function when it goes out of scope, unless dismissed: the project's
// "defer". Not copyable; owned by the scope that made it, so there is nothing to share.
#pragma once

#include <utility>

namespace base {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace base
