#include "service/util/sync/end_of_batch.h"

#include <algorithm>

namespace zolvex::util::sync {

namespace {

thread_local EndOfBatch* innermost = nullptr;

}  // namespace

EndOfBatch::EndOfBatch() : outer_(innermost) { innermost = this; }

EndOfBatch::~EndOfBatch() {
  innermost = outer_;
  // What runs now defers to the outer scope, if any, or runs at once.
  for (auto& [key, fn] : deferred_) fn();
}

bool EndOfBatch::Active() { return innermost != nullptr; }

bool EndOfBatch::Defer(const void* key, std::function<void()> fn) {
  EndOfBatch* s = innermost;
  if (s == nullptr) return false;
  const bool kept = std::any_of(s->deferred_.begin(), s->deferred_.end(),
                                [key](const auto& d) { return d.first == key; });
  if (!kept) s->deferred_.emplace_back(key, std::move(fn));
  return true;
}

}  // namespace zolvex::util::sync
