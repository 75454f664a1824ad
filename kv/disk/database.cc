/*
 * Shared pieces behind the disk contract: reserved key ranges, option parsing, walk deadlines, the
 * sampled size estimate and byte encodings of keys and numbers. Most are pure functions of their
 * arguments. The exception is EstimateDataSize, which walks a DatabaseView and keeps its answer in
 * a CachedSize whose atomic state decides which thread does the sampling.
 */
#include "kv/disk/database.h"

#include <algorithm>
#include <limits>

#include "absl/strings/ascii.h"

namespace kv::disk {

namespace {
constexpr char kInternal[] = {0x00, 'N', 0x00, 'L', 0x00, 'V', 0x00, '#', 0x00, '#', 0x00};
constexpr char kInternalEnd[] = {0x00, 'N', 0x00, 'L', 0x00, 'V', 0x00, '#', 0x00, '#', 0x01};
constexpr size_t kSampleRecords = 1000;
// The rows of deleted keys the sample passes over at most: after many deletes a store can hold
// far more of them than records, and the estimate, redone whenever the store has changed, must
// not walk them all each time.
constexpr uint64_t kSampleSkipLimit = 2000;
constexpr int64_t kSampleChunk = 1073741824;
}  // namespace

std::string_view ReservedKeyMarker() { return util::kReservedKeyMarker; }
// The length comes from sizeof because the array holds zero bytes and has no terminator; a view
// built from the pointer alone would end at the first byte.
std::string_view InternalKeyPrefix() { return {kInternal, sizeof kInternal}; }
std::string_view InternalKeyPrefixEnd() { return {kInternalEnd, sizeof kInternalEnd}; }
std::string_view ResetMarkerKey() { return util::kResetMarkerKey; }

bool HasInternalKeyPrefix(std::string_view key) {
  return key.substr(0, InternalKeyPrefix().size()) == InternalKeyPrefix();
}

// Compares the whole key, so 0 means the key equals the bare prefix. A longer key that begins with
// the prefix gives 1; HasInternalKeyPrefix is the test for membership.
int CompareToInternalKeyPrefix(std::string_view key) {
  int c = key.compare(InternalKeyPrefix());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Case is ignored and the upper-case spelling is returned, so "xl" becomes "XL". Empty text is an
// error here, while ParseCompressionMode accepts it.
base::Result<ResourceSize> ParseResourceSize(std::string_view text) {
  std::string up = absl::AsciiStrToUpper(std::string(text));
  if (up == "S" || up == "M" || up == "L" || up == "XL" || up == "XXL" || up == "3XL") return up;
  return base::Error("invalid resource size: " + std::string(text));
}

base::Result<CompressionMode> ParseCompressionMode(std::string_view text) {
  std::string low = absl::AsciiStrToLower(std::string(text));
  if (low.empty() || low == "off" || low == "fast" || low == "good") return low;
  return base::Error("invalid compression mode: " + std::string(text));
}

bool AlwaysSeekFields(std::string_view) { return true; }
uint64_t NeverTrimUpdateQ() { return 0; }

std::string Options::Name() const {
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {
Clock::time_point DeadlineOf(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) {
    // Stands for no limit. Dividing by 1,000,000 keeps the count of milliseconds small enough to
    // convert to a clock that ticks in 64-bit nanoseconds without overflow.
    return Clock::time_point(
        std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 1'000'000));
  }
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}
}  // namespace

// The clock is read on each call, so a walk should take its deadline once at the start; asking
// again would move the limit forward.
Clock::time_point ForEachKeyOpts::Deadline() const { return DeadlineOf(TxTimeout); }
Clock::time_point ForEachRecordOpts::Deadline() const { return DeadlineOf(TxTimeout); }

const base::Error& ErrDatabaseClosed() {
  static const base::Error e("database is closed");
  return e;
}

const base::Error& ErrReverseFromEnd() {
  static const base::Error e("reverse iterating from the end is not supported");
  return e;
}

uint64_t EstimateDataSize(DatabaseView& db, CachedSize& cached) {
  int64_t stale = 0;
  // Only the caller that moves the state from 0 to 1 samples. Callers that find 1 or 2 return the
  // stored value without touching the database.
  if (!cached.state_.compare_exchange_strong(stale, 1)) return cached.Value();
  // Runs on every return below, the early ones included. If the state stayed at 1, no later call
  // could start a new estimate.
  struct Done {
    CachedSize& c;
    ~Done() { c.state_.store(2); }
  } done{cached};
  int64_t n = db.Size();
  if (n <= 0) {
    cached.value_.store(0);
    return 0;
  }
  static const base::Error stop("stop");
  uint64_t sum = 0;
  size_t sampled = 0;
  ForEachRecordOpts opts;
  opts.ChunkSize = kSampleChunk;
  opts.SkipLimit = kSampleSkipLimit;
  std::string last;
  const base::Status walked = db.ForEachRecord(opts, [&](Record& r) -> base::Status {
    // Consecutive calls with the same key count as one record, its key and value added once and
    // its fields each time. The test for zero lets a first record with an empty key through, since
    // it equals the initial `last`.
    if (r.key != last || sampled == 0) {
      // The walk stops at the first key beyond the limit, not at the last one counted, so further
      // fields of record 1,000 are still added.
      if (sampled == kSampleRecords) return stop;
      ++sampled;
      last = r.key;
      sum += r.key.size() + r.value.size();
    }
    for (const RecordField& f : r.fields) sum += f.k.size() + f.v.size();
    return base::Ok();
  });
  // A walk that ended among deleted rows before it found a record tells nothing new.
  if (sampled == 0 && !walked.ok()) return cached.Value();
  uint64_t estimate = sum;
  // Scales the sample by the record count: 1,000 records of 200,000 bytes in a store of 5,000 give
  // 5,000 * 200,000 / 1,000 = 1,000,000. Multiplying first avoids losing the fraction of the
  // average. With at least n records sampled, the sum stands as it is.
  if (sampled > 0 && static_cast<int64_t>(sampled) < n) {
    estimate = static_cast<uint64_t>(n) * sum / sampled;
  }
  cached.value_.store(estimate);
  return estimate;
}

// The high byte comes first, so encoded numbers sort as bytes in numeric order: 258 ends in 0x01
// 0x02 and follows 255, which ends in 0x00 0xFF.
std::string EncodeU64(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return b;
}

uint64_t DecodeU64(std::string_view b) {
  uint64_t v = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes
  // already gathered.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

std::string PrefixUpperBound(std::string_view prefix) {
  std::string b(prefix);
  while (!b.empty() && static_cast<uint8_t>(b.back()) == 0xFF) b.pop_back();
  if (b.empty()) {
    std::string all(prefix);
    all.push_back('\0');
    return all;
  }
  // The last byte below 0xFF is raised by one after the 0xFF bytes behind it are dropped: "ab"
  // gives "ac", and 0x61 0xFF gives 0x62.
  b.back() = static_cast<char>(static_cast<uint8_t>(b.back()) + 1);
  return b;
}

}  // namespace kv::disk
