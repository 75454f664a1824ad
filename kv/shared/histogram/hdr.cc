/*
 * Maps values to counters whose width doubles from bucket to bucket. Recording turns a value into
 * a bucket, a sub-bucket and then an index into counts_; the queries walk counts_ and turn an
 * index back into a value. Both directions share the geometry fixed by the constructor, and total_
 * moves together with the counts.
 */
#include "kv/shared/histogram/hdr.h"

#include <algorithm>
#include <cmath>

namespace kv::shared::histogram {

// Settings out of range are raised or clamped, not refused. For (100, 60'000'000'000, 2) the unit
// magnitude is 6, with 256 sub-buckets, a mask of 255 << 6 = 16320, 23 buckets and 24 * 128 = 3072
// counters.
HdrHistogram::HdrHistogram(int64_t lowest, int64_t highest, int sigfigs)
    : lowest_(std::max<int64_t>(lowest, 1)),
      highest_(std::max<int64_t>(highest, 2 * std::max<int64_t>(lowest, 1))),
      sigfigs_(std::clamp(sigfigs, 1, 5)) {
  const int64_t largest_single_unit = 2 * static_cast<int64_t>(std::pow(10, sigfigs_));
  unit_magnitude_ = static_cast<int>(std::floor(std::log2(static_cast<double>(lowest_))));
  const int sub_bucket_count_magnitude =
      static_cast<int>(std::ceil(std::log2(static_cast<double>(largest_single_unit))));
  sub_bucket_half_count_magnitude_ = std::max(sub_bucket_count_magnitude, 1) - 1;
  sub_bucket_count_ = int64_t{1} << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = (sub_bucket_count_ - 1) << unit_magnitude_;
  int64_t smallest_untrackable = sub_bucket_count_ << unit_magnitude_;
  int buckets = 1;
  while (smallest_untrackable <= highest_) {
    // Another doubling would overflow int64_t, so the last bucket is counted without shifting.
    if (smallest_untrackable > INT64_MAX / 2) {
      ++buckets;
      break;
    }
    smallest_untrackable <<= 1;
    ++buckets;
  }
  bucket_count_ = buckets;
  // Bucket 0 uses both halves of its sub-buckets; later ones use only the upper half, as their
  // lower half covers values of earlier buckets. Hence one half more than there are buckets.
  counts_.assign(static_cast<size_t>((bucket_count_ + 1) * sub_bucket_half_count_), 0);
}

int HdrHistogram::BucketIndex(int64_t v) const {
  // The mask puts small values in bucket 0 and keeps the argument of clz from being zero, for
  // which the result is undefined.
  const int pow2ceiling = 64 - __builtin_clzll(static_cast<uint64_t>(v | sub_bucket_mask_));
  return pow2ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
}

int HdrHistogram::SubBucketIndex(int64_t v, int bucket) const {
  return static_cast<int>(v >> (bucket + unit_magnitude_));
}

// With the settings (100, 60'000'000'000, 2), 1'000'000 falls in bucket 6, sub-bucket 244, so its
// index is 7 * 128 + 116 = 1012.
int64_t HdrHistogram::CountsIndex(int64_t v) const {
  const int b = BucketIndex(v);
  const int sb = SubBucketIndex(v, b);
  const int64_t base = static_cast<int64_t>(b + 1) << sub_bucket_half_count_magnitude_;
  return base + (sb - sub_bucket_half_count_);
}

int64_t HdrHistogram::ValueFromIndex(int bucket, int sub_bucket) const {
  return static_cast<int64_t>(sub_bucket) << (bucket + unit_magnitude_);
}

int64_t HdrHistogram::ValueAtIndex(int64_t index) const {
  int bucket = static_cast<int>(index >> sub_bucket_half_count_magnitude_) - 1;
  int sub = static_cast<int>((index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_);
  // The first indexes belong to the lower half of bucket 0: with a half count of 128, index 15
  // gives bucket -1 and sub 143, corrected to 0 and 15.
  if (bucket < 0) {
    sub -= static_cast<int>(sub_bucket_half_count_);
    bucket = 0;
  }
  return ValueFromIndex(bucket, sub);
}

int64_t HdrHistogram::SizeOfEquivalentRange(int64_t v) const {
  const int b = BucketIndex(v);
  const int sb = SubBucketIndex(v, b);
  const int adjusted = sb >= sub_bucket_count_ ? b + 1 : b;
  return int64_t{1} << (unit_magnitude_ + adjusted);
}

int64_t HdrHistogram::LowestEquivalentValue(int64_t v) const {
  const int b = BucketIndex(v);
  return ValueFromIndex(b, SubBucketIndex(v, b));
}

int64_t HdrHistogram::HighestEquivalentValue(int64_t v) const {
  return LowestEquivalentValue(v) + SizeOfEquivalentRange(v) - 1;
}

bool HdrHistogram::RecordValues(int64_t v, int64_t n) {
  if (v < 0) return false;
  const int64_t idx = CountsIndex(v);
  if (idx < 0 || idx >= static_cast<int64_t>(counts_.size())) return false;
  counts_[static_cast<size_t>(idx)] += n;
  total_ += n;
  return true;
}

int64_t HdrHistogram::Merge(const HdrHistogram& other) {
  int64_t dropped = 0;
  for (size_t i = 0; i < other.counts_.size(); ++i) {
    const int64_t c = other.counts_[i];
    if (c == 0) continue;
    // The lowest value of a slot stands for all its counts, so under differing settings a value
    // can move down by up to the slot's width.
    if (!RecordValues(other.ValueAtIndex(static_cast<int64_t>(i)), c)) dropped += c;
  }
  return dropped;
}

void HdrHistogram::Reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
  Tag.clear();
  StartTimeMs = EndTimeMs = 0;
}

int64_t HdrHistogram::Min() const {
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) {
      return LowestEquivalentValue(HighestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i))));
    }
  }
  return 0;
}

int64_t HdrHistogram::Max() const {
  for (size_t i = counts_.size(); i-- > 0;) {
    if (counts_[i] != 0) return HighestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i)));
  }
  return 0;
}

// Walks the counts up to the rank percentile / 100 * total_, rounded and at least 1: the 50th
// percentile of 1001 values has rank 501. The result is the top of that slot, so it can exceed the
// value recorded.
int64_t HdrHistogram::ValueAtQuantile(double percentile) const {
  if (total_ == 0) return 0;
  percentile = std::min(percentile, 100.0);
  const int64_t wanted = std::max<int64_t>(
      1, static_cast<int64_t>(percentile / 100.0 * static_cast<double>(total_) + 0.5));
  int64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= wanted) return HighestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i)));
  }
  return 0;
}

}  // namespace kv::shared::histogram
