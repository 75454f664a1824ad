#include "kv/util/memory_release.h"

#include <gperftools/malloc_extension.h>

#include <atomic>
#include <chrono>
#include <cstdint>

// The allocator's C entry points, when the program links it (the servers do; tests and
// sanitizer builds may not): weak, so that without it they are null.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
}
// The allocator's extension object (a static member function, looked up by its linkage name so
// that it can be weak as well).
MallocExtension* ZvMallocExtensionInstance() __asm__("_ZN15MallocExtension8instanceEv")
    __attribute__((weak));

namespace kv::util {

namespace {
// Reading the allocator's count of free pages takes its page-heap lock: an idle loop at a
// trickle of writes looks every 10 ms at most, and gives pages back once a second at most.
constexpr int64_t kCheckEveryNs = 10'000'000;
constexpr int64_t kReleaseEveryNs = 1'000'000'000;
std::atomic<int64_t> last_check_ns{0};
std::atomic<int64_t> last_release_ns{0};
}  // namespace

size_t ReleaseIdleMemory() {
  if (MallocExtension_GetNumericProperty == nullptr ||
      MallocExtension_ReleaseFreeMemory == nullptr) {
    return 0;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - last_release_ns.load(std::memory_order_relaxed) < kReleaseEveryNs) return 0;
  int64_t checked = last_check_ns.load(std::memory_order_relaxed);
  if (now - checked < kCheckEveryNs) return 0;
  // One caller of the process looks at a time (a server may run several engines).
  if (!last_check_ns.compare_exchange_strong(checked, now, std::memory_order_relaxed)) return 0;
  const size_t released = ReleaseFreeMemoryNow();
  if (released != 0) last_release_ns.store(now, std::memory_order_relaxed);
  return released;
}

namespace {
// Not checked by the sanitizers' vptr check: it would need the allocator's type information,
// which a build without the allocator (the sanitizer builds) has nothing of; there the weak
// reference is null and no call is made.
__attribute__((no_sanitize("vptr"))) bool SetAllocatorReleaseRateToZero() {
  if (ZvMallocExtensionInstance == nullptr) return false;
  MallocExtension* ext = ZvMallocExtensionInstance();
  if (ext == nullptr) return false;
  ext->SetMemoryReleaseRate(0);
  return ext->GetMemoryReleaseRate() == 0;
}
}  // namespace

bool HoldFreePagesUntilIdle() {
  static const bool held = SetAllocatorReleaseRateToZero();
  return held;
}

size_t ReleaseFreeMemoryNow() {
  if (MallocExtension_GetNumericProperty == nullptr ||
      MallocExtension_ReleaseFreeMemory == nullptr) {
    return 0;
  }
  size_t free_bytes = 0;
  if (!MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes)) return 0;
  if (free_bytes <= kReleaseFreeBytesAbove) return 0;
  MallocExtension_ReleaseFreeMemory();
  return free_bytes;
}

}  // namespace kv::util
