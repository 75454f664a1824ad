/*
 * Allow keeps one record per refusal text, with the time it was last let through and the calls
 * held back since, and does its whole check and update under one lock.
 */
#include "service/database/refusal_log.h"

#include <algorithm>

namespace zolvex::database {

bool RefusalLog::Allow(std::string_view text, int64_t* left_out, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(text);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxTexts) {
      auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second.logged < b.second.logged;
      });
      seen_.erase(oldest);
    }
    seen_.emplace(std::string(text), Seen{now, 0});
    *left_out = 0;
    return true;
  }
  if (now - it->second.logged < interval_) {
    ++it->second.left_out;
    return false;
  }
  *left_out = it->second.left_out;
  // Held-back calls never move the time, so a steady stream still gets its line each interval.
  it->second = Seen{now, 0};
  return true;
}

}  // namespace zolvex::database
