// Attributes are the three times every value of the keyspace carries, in 16 bytes: the last
// modification (Unix nanoseconds), the expiry as a count of 50 ms units after the modification
// (0 = none) and the last access (Unix seconds). The absolute expiry is never stored: whenever
// the modification time moves, the unit count is recomputed so that the expiry stays put.
//
// Thread safety: modification time and expiry are written under the key's write lock and read
// under its read or write lock. A few keyspace walks (RANDOMKEY's) read them with no key lock,
// so both are relaxed atomics: such a reader may meet a new modification time with the old
// unit count for a moment, which only moves the expiry it sees, never the stored one. The
// access time is also stamped by readers holding only the read lock, so it is a relaxed atomic
// too (the last stamp wins).
//
// LegacyAttributes read the older on-disk header (absolute expiry) and convert it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/result.h"

namespace kv::store {

inline constexpr int64_t kExpiryUnitNanos = 50'000'000;
inline constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();
inline constexpr std::chrono::nanoseconds kMaxDuration{std::numeric_limits<int64_t>::max()};
// Length of the header that follows the type byte of a serialised main value.
inline constexpr size_t kHeaderLen = 12;

int64_t NowNanos();
int64_t NowSeconds();

// The modification time for a change of an entry last modified at `previous` (Unix
// nanoseconds; 0 for an entry not stamped yet). The wall clock is read coarsely (to its last
// tick, a few milliseconds, without the hardware counter and its wait for the loads before it),
// which is all a modification time needs: the expiry keeps its absolute time whatever the base
// (modTime), and the result is always later than `previous`, so that every change moves an
// entry's modification time (WATCH compares it). An entry not stamped yet gets the precise
// clock: that keeps a key created again after a delete later than any stamp the old entry had
// (the coarse clock never runs ahead of the precise one, and a stamp moves ahead of the coarse
// clock by a nanosecond per change at most).
int64_t NextModTime(int64_t previous);

// Converts an absolute expiry and a modification time to stored units: at least 1, at most
// 2^32 - 1.
uint32_t ExpiryUnits(int64_t expiry_nanos, int64_t mod_nanos);

// The access-time stamp of a time in Unix seconds; a time before the epoch ends the process.
uint32_t EntryAccessTime(int64_t unix_seconds);

class Attributes {
 public:
  Attributes() = default;
  Attributes(const Attributes& o)
      : modification_time_(o.ModTime()),
        expire_time_(o.ExpireUnits()),
        access_time_(o.access_time_.load(std::memory_order_relaxed)) {}
  Attributes& operator=(const Attributes& o) {
    setMod(o.ModTime());
    setUnits(o.ExpireUnits());
    access_time_.store(o.access_time_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  int64_t ModTime() const { return modification_time_.load(std::memory_order_relaxed); }
  uint32_t ExpireUnits() const { return expire_time_.load(std::memory_order_relaxed); }
  uint32_t AccessTimeSeconds() const { return access_time_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point AccessTime() const;

  // Absolute expiry in Unix nanoseconds; kNoExpiry when none.
  int64_t ExpirationNanos() const;
  std::chrono::system_clock::time_point ExpirationTime() const;
  // Time until the absolute expiry (negative once passed); kMaxDuration without expiry.
  std::chrono::nanoseconds RemainingTTL() const;
  std::chrono::nanoseconds RemainingTTLAt(int64_t now_nanos) const;

  bool isExpired(int64_t now_nanos) const {
    return ExpireUnits() != 0 && ExpirationNanos() < now_nanos;
  }
  bool isIdle(int64_t now_seconds, std::chrono::nanoseconds max_idle) const;

  void clearTTL() { setUnits(0); }
  void setTTL(std::chrono::nanoseconds ttl);
  // setTTL counted from `now_nanos`, the current time its caller has already read.
  void setTTLFrom(int64_t now_nanos, std::chrono::nanoseconds ttl);
  void modTime(int64_t nanos);
  void modified() { modTime(NowNanos()); }
  // Stores only when the second changed: a hot key read by many threads then keeps its line
  // shared instead of every reader writing it.
  void touch() {
    const uint32_t t = EntryAccessTime(NowSeconds());
    if (access_time_.load(std::memory_order_relaxed) != t) {
      access_time_.store(t, std::memory_order_relaxed);
    }
  }

  // Header of a main value: modification time (8 bytes) and expiry units (4 bytes), big-endian.
  void writeHeader(char* out) const;
  // Reads the header from at least 12 bytes and stamps the access time with `now_seconds`.
  void readHeader(int64_t now_seconds, const char* in);

  // Direct setters for loaders and tests.
  void SetRaw(int64_t mod_nanos, uint32_t expire_units, uint32_t access_seconds) {
    setMod(mod_nanos);
    setUnits(expire_units);
    access_time_.store(access_seconds, std::memory_order_relaxed);
  }

 private:
  void setMod(int64_t nanos) { modification_time_.store(nanos, std::memory_order_relaxed); }
  void setUnits(uint32_t units) { expire_time_.store(units, std::memory_order_relaxed); }

  std::atomic<int64_t> modification_time_{0};
  std::atomic<uint32_t> expire_time_{0};
  std::atomic<uint32_t> access_time_{0};
};

static_assert(sizeof(Attributes) == 16, "attributes are 16 bytes");

// The reading of an older on-disk header: access time, expiry units after the legacy expiry
// base (taken once per process), and an unused word.
class LegacyAttributes {
 public:
  // Reads the legacy header from at least 12 bytes; "entry expired" when the expiry is 50 ms or
  // less ahead.
  base::Status readMetadata(const char* bytes);
  std::chrono::nanoseconds RemainingTTL() const;
  int64_t ExpirationNanos() const;
  uint32_t access_time() const { return access_time_; }
  uint32_t expire_time() const { return expire_time_; }

  // Rewrites the 12 legacy header bytes into the current header, in place.
  static base::Status convertToNewMetadata(char* bytes);

 private:
  uint32_t access_time_ = 0;
  uint32_t expire_time_ = 0;
  uint32_t unused_ = 0;
};

// The process-wide base of legacy expiry units (Unix nanoseconds at start-up).
int64_t LegacyExpiryBase();

// Big-endian helpers.
inline void PutU64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}
inline void PutU32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}
inline uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace kv::store
