// ScanState holds the positions of SCAN walks between pages: a cursor number names the key at
// which the walk's next page starts. The number is the 64-bit FNV-1 hash of that key, so two
// walks whose pages end before the same key share one entry. Idle cursors are evicted by the
// engine's periodic loop.
//
// Thread-safe: every operation takes the mutex for its whole run (a lookup of cursor 0 takes
// none).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace kv::engine {

// FNV-1 (multiply, then XOR) over the bytes, with the standard 64-bit basis and prime.
uint64_t ScanCursorOf(std::string_view seek_key);

class ScanState {
 public:
  ScanState() = default;
  ScanState(const ScanState&) = delete;
  ScanState& operator=(const ScanState&) = delete;

  void addCursor(uint64_t cursor, std::string seek_key);
  // The seek key of a cursor (refreshing its timestamp); the empty key for 0; none when the
  // cursor is unknown.
  std::optional<std::string> seekKey(uint64_t cursor);
  void evict(std::chrono::milliseconds idle);
  uint32_t memorySize() const;
  std::unordered_map<uint64_t, std::string> toMap() const;
  void merge(const std::unordered_map<uint64_t, std::string>& cursors);
  void clear();

 private:
  struct cursorState {
    std::string seekKey;
    int64_t timestamp = 0;  // Unix milliseconds of creation or last lookup
  };
  mutable base::Mutex mu_;
  std::unique_ptr<std::unordered_map<uint64_t, cursorState>> cursors_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::engine
