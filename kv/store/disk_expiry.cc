/*
 * Keeps one process-wide set of hooks behind a mutex and returns copies, so callers run the hooks
 * without holding that lock.
 */
#include "kv/store/disk_expiry.h"

#include <mutex>

namespace kv::store {

namespace {
std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
DiskHashExpiry& Hooks() {
  static DiskHashExpiry* h = new DiskHashExpiry();
  return *h;
}
}  // namespace

void SetDiskHashExpiry(DiskHashExpiry hooks) {
  std::lock_guard<std::mutex> l(HooksMu());
  Hooks() = std::move(hooks);
}

DiskHashExpiry CurrentDiskHashExpiry() {
  std::lock_guard<std::mutex> l(HooksMu());
  return Hooks();
}

}  // namespace kv::store
