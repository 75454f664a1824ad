/*
 * Keeps the times of an entry: when it was modified, when it was last accessed and when it
 * expires. The expiry is held as a 32-bit count of fixed units after the modification time, with 0
 * meaning none, so moving the modification time requires the count to be worked out again. The
 * legacy form counts its units from a base taken once per process instead. Conversion goes through
 * the remaining time to live, which doesn't depend on either base.
 */
#include "kv/store/attributes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kv::store {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() {
  // Whole seconds need no precise clock: the coarse one is read without touching the hardware
  // counter.
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) return ts.tv_sec;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For a nonzero previous time the result is strictly greater. The coarse clock advances in ticks,
// so two changes within one tick would read the same time; the second then gets previous + 1, for
// example 1001 after 1000.
int64_t NextModTime(int64_t previous) {
  if (previous == 0) return NowNanos();
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::max(NowNanos(), previous + 1);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return now > previous ? now : previous + 1;
}

uint32_t ExpiryUnits(int64_t e, int64_t m) {
  // e - m may overflow for far-apart values; compute in 128 bits.
  __int128 units = (static_cast<__int128>(e) - m + kExpiryUnitNanos / 2) / kExpiryUnitNanos;
  // Zero is reserved for no expiry, so an expiry that is past or rounds to nothing becomes one
  // unit instead of making the entry permanent.
  if (units <= 0) return 1;
  if (units > 4294967295) return 4294967295u;
  return static_cast<uint32_t>(units);
}

uint32_t EntryAccessTime(int64_t s) {
  // Converted to unsigned, -1 would become 4294967295 and look like a very recent access, so a
  // negative time ends the process.
  if (s < 0) {
    std::fprintf(stderr, "Illegal access time: %lld\n", static_cast<long long>(s));
    std::abort();
  }
  return static_cast<uint32_t>(s);
}

std::chrono::system_clock::time_point Attributes::AccessTime() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(AccessTimeSeconds()));
}

int64_t Attributes::ExpirationNanos() const {
  const uint32_t units = ExpireUnits();
  if (units == 0) return kNoExpiry;
  return ModTime() + static_cast<int64_t>(units) * kExpiryUnitNanos;
}

std::chrono::system_clock::time_point Attributes::ExpirationTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ExpirationNanos())));
}

std::chrono::nanoseconds Attributes::RemainingTTLAt(int64_t now) const {
  const uint32_t units = ExpireUnits();
  if (units == 0) return kMaxDuration;
  // Negative once the expiry has passed; an entry without one returns the maximum duration above.
  return std::chrono::nanoseconds(ModTime() + static_cast<int64_t>(units) * kExpiryUnitNanos - now);
}

std::chrono::nanoseconds Attributes::RemainingTTL() const { return RemainingTTLAt(NowNanos()); }

bool Attributes::isIdle(int64_t now_seconds, std::chrono::nanoseconds max_idle) const {
  // The idle limit is cut to whole seconds, so 1.9 s counts as 1. The comparison is strict:
  // accessed at 100 with a limit of 5, an entry is idle from 106, not 105.
  int64_t idle_s = std::chrono::duration_cast<std::chrono::seconds>(max_idle).count();
  return static_cast<int64_t>(AccessTimeSeconds()) + idle_s < now_seconds;
}

void Attributes::setTTL(std::chrono::nanoseconds d) {
  if (d.count() < 0 || d == kMaxDuration) {
    setUnits(0);
    return;
  }
  setTTLFrom(NowNanos(), d);
}

void Attributes::setTTLFrom(int64_t now, std::chrono::nanoseconds d) {
  if (d.count() < 0 || d == kMaxDuration) {
    setUnits(0);
    return;
  }
  // The units count from the modification time, so it must be set before they are computed. Left
  // at zero, the distance would be measured from the epoch.
  if (ModTime() == 0) setMod(now);
  // An expiry beyond the clock's range is as far ahead as the units reach, never none.
  int64_t e;
  if (__builtin_add_overflow(now, d.count(), &e)) e = kNoExpiry;
  if (e <= 0) {
    setUnits(0);
    return;
  }
  setUnits(ExpiryUnits(e, ModTime()));
}

void Attributes::modTime(int64_t t) {
  const uint32_t units = ExpireUnits();
  // The absolute expiry is taken before the modification time changes; afterwards the old base is
  // gone and the expiry would shift with it. With 10 units left and a time 4 units later, the new
  // count is 6. Rounding can move the expiry by up to half a unit.
  const int64_t e = ModTime() + static_cast<int64_t>(units) * kExpiryUnitNanos;
  setMod(t);
  setUnits(units == 0 ? 0 : ExpiryUnits(e, t));
}

// Fills 12 bytes: the modification time in the first eight, the expiry units in the next four. The
// access time is not stored, so readHeader takes it from the caller's clock.
void Attributes::writeHeader(char* out) const {
  PutU64(out, static_cast<uint64_t>(ModTime()));
  PutU32(out + 8, ExpireUnits());
}

void Attributes::readHeader(int64_t now_seconds, const char* in) {
  setMod(static_cast<int64_t>(GetU64(in)));
  setUnits(GetU32(in + 8));
  access_time_.store(EntryAccessTime(now_seconds), std::memory_order_relaxed);
}

int64_t LegacyExpiryBase() {
  // A function-local static is initialized once, even with concurrent callers, so every legacy
  // unit count in the process shares this base and has no meaning outside it.
  static const int64_t base = NowNanos();
  return base;
}

namespace {
// Forces the legacy base to be taken when the store is loaded, not at first use.
[[maybe_unused]] const int64_t kLegacyBaseAtStart = LegacyExpiryBase();

uint32_t LegacyExpireUnits(int64_t at_nanos) {
  if (at_nanos <= 0) at_nanos = kNoExpiry;
  // This division drops the fraction, unlike ExpiryUnits, which rounds to the nearest unit.
  int64_t count = (at_nanos - LegacyExpiryBase()) / kExpiryUnitNanos;
  if (count < 0) {
    std::fprintf(stderr, "Illegal expiry time: %lld\n", static_cast<long long>(count));
    std::abort();
  }
  // A count of zero would read as no expiry, so anything under one unit after the base is stored
  // as 1.
  if (count == 0) return 1;
  if (count > 4294967295) return 4294967295u;
  return static_cast<uint32_t>(count);
}
}  // namespace

base::Status LegacyAttributes::readMetadata(const char* bytes) {
  uint64_t expiry = GetU64(bytes);
  unused_ = GetU32(bytes + 8);
  int64_t now = NowNanos();
  access_time_ = EntryAccessTime(now / 1'000'000'000);
  // Compared as unsigned before the cast below, so values too large for a signed time are treated
  // as no expiry and don't turn negative.
  if (expiry >= static_cast<uint64_t>(kNoExpiry)) {
    expire_time_ = 0;
    return base::Ok();
  }
  int64_t remaining = static_cast<int64_t>(expiry) - now;
  // An entry with one unit or less to live is already reported as expired, as is a stored expiry
  // of 0.
  if (remaining <= kExpiryUnitNanos) return base::Error("entry expired");
  int64_t at;
  if (__builtin_add_overflow(now, remaining, &at)) at = kNoExpiry;
  expire_time_ = LegacyExpireUnits(at);
  return base::Ok();
}

int64_t LegacyAttributes::ExpirationNanos() const {
  if (expire_time_ == 0) return kNoExpiry;
  return LegacyExpiryBase() + static_cast<int64_t>(expire_time_) * kExpiryUnitNanos;
}

std::chrono::nanoseconds LegacyAttributes::RemainingTTL() const {
  if (expire_time_ == 0) return kMaxDuration;
  return std::chrono::nanoseconds(ExpirationNanos() - NowNanos());
}

base::Status LegacyAttributes::convertToNewMetadata(char* bytes) {
  LegacyAttributes legacy;
  // An expired entry returns here, before writeHeader, so its bytes stay as they were.
  ZV_RETURN_IF_ERROR(legacy.readMetadata(bytes));
  Attributes a;
  // The modification time becomes the current time in whole seconds. Being nonzero, it is kept by
  // setTTL and serves as the base for the units, so this has to come first.
  a.SetRaw(static_cast<int64_t>(legacy.access_time()) * 1'000'000'000, 0, legacy.access_time());
  a.setTTL(legacy.RemainingTTL());
  a.writeHeader(bytes);
  return base::Ok();
}

}  // namespace kv::store
