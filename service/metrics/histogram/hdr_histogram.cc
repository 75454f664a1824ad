/*
 * Maps each value to a slot in one flat array of counts and answers all queries by walking that
 * array. BucketIndex picks the power-of-two range, SubBucketIndex the step within it, and
 * CountsIndex joins the two; ValueAtIndex goes back from a slot to the lowest value it holds.
 * RecordValues, Merge and Reset change counts_ and total_ together, because the queries take a
 * zero total to mean an empty histogram.
 */
#include "service/metrics/histogram/hdr_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zolvex::metrics::histogram {

namespace {
// Setting the lowest bit keeps zero in range: it gives 0, as 1 does.
int Log2Floor(uint64_t v) { return 63 - std::countl_zero(v | 1); }
}  // namespace

HdrHistogram::HdrHistogram(int64_t lowest, int64_t highest, int significant_digits) {
  lowest_ = std::max<int64_t>(lowest, 1);
  highest_ = std::max<int64_t>(highest, 2 * lowest_);
  digits_ = std::clamp(significant_digits, 1, 5);

  // Values up to 2 * 10^digits are counted one by one in the first bucket.
  int64_t single_unit = 2;
  for (int i = 0; i < digits_; ++i) single_unit *= 10;
  // For 2 digits, 200 needs 8 bits, so there are 256 sub-buckets with a half count of 128.
  int sub_bucket_count_magnitude =
      static_cast<int>(std::ceil(std::log2(static_cast<double>(single_unit))));
  sub_bucket_half_count_magnitude_ = std::max(sub_bucket_count_magnitude, 1) - 1;
  // Rounds the lowest value down to a power of two, which becomes the finest step: a lowest value
  // of 1000 gives steps of 512.
  unit_magnitude_ = Log2Floor(static_cast<uint64_t>(lowest_));
  sub_bucket_count_ = int64_t{1} << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = (sub_bucket_count_ - 1) << unit_magnitude_;

  // Buckets double in width until the highest value fits.
  int64_t smallest_untrackable = sub_bucket_count_ << unit_magnitude_;
  int buckets = 1;
  while (smallest_untrackable <= highest_) {
    // One more doubling would overflow int64_t; the bucket added here covers the rest of the
    // range.
    if (smallest_untrackable > INT64_MAX / 2) {
      ++buckets;
      break;
    }
    smallest_untrackable <<= 1;
    ++buckets;
  }
  bucket_count_ = buckets;
  // Past the first bucket only the upper half of the sub-buckets is stored, since the lower half
  // is covered by the bucket before. With 2 digits and a range of 1 to 1000 there are 3 buckets
  // and (3 + 1) * 128 = 512 slots.
  counts_.assign(static_cast<size_t>((bucket_count_ + 1) * sub_bucket_half_count_), 0);
}

int HdrHistogram::BucketIndex(int64_t v) const {
  // OR-ing in the mask puts every value below the first bucket's end into bucket 0. In the layout
  // above, 1000 needs 10 bits, and 10 - 0 - 8 gives bucket 2.
  int pow2_ceiling = 64 - std::countl_zero(static_cast<uint64_t>(v | sub_bucket_mask_));
  return pow2_ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
}

int HdrHistogram::SubBucketIndex(int64_t v, int bucket) const {
  return static_cast<int>(v >> (bucket + unit_magnitude_));
}

int64_t HdrHistogram::CountsIndex(int64_t v) const {
  int b = BucketIndex(v);
  int sb = SubBucketIndex(v, b);
  // For 1000 in bucket 2 the sub-bucket is 1000 >> 2 = 250, and the slot is (3 << 7) + (250 - 128)
  // = 506.
  return (static_cast<int64_t>(b + 1) << sub_bucket_half_count_magnitude_) +
         (sb - sub_bucket_half_count_);
}

int64_t HdrHistogram::ValueAtIndex(int64_t index) const {
  int b = static_cast<int>(index >> sub_bucket_half_count_magnitude_) - 1;
  int64_t sb = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
  // The first 128 slots are the lower half of bucket 0 and come out as bucket -1, so the half
  // count added above is taken off again. Slot 5 gives 5; slot 506 gives 250 << 2 = 1000.
  if (b < 0) {
    sb -= sub_bucket_half_count_;
    b = 0;
  }
  return sb << (b + unit_magnitude_);
}

int64_t HdrHistogram::SizeOfEquivalentRange(int64_t v) const {
  int b = BucketIndex(v);
  int sb = SubBucketIndex(v, b);
  int adjusted = sb >= sub_bucket_count_ ? b + 1 : b;
  return int64_t{1} << (unit_magnitude_ + adjusted);
}

int64_t HdrHistogram::LowestEquivalentValue(int64_t v) const {
  int b = BucketIndex(v);
  int64_t sb = SubBucketIndex(v, b);
  return sb << (b + unit_magnitude_);
}

int64_t HdrHistogram::HighestEquivalentValue(int64_t v) const {
  return LowestEquivalentValue(v) + SizeOfEquivalentRange(v) - 1;
}

int64_t HdrHistogram::MedianEquivalentValue(int64_t v) const {
  return LowestEquivalentValue(v) + (SizeOfEquivalentRange(v) >> 1);
}

bool HdrHistogram::RecordValues(int64_t value, int64_t count) {
  if (value < 0 || count < 0) return false;
  int64_t index = CountsIndex(value);
  // The test is on the slot, not on highest_: in the same layout, values up to 1023 are counted
  // and 1024, at slot 512, is refused.
  if (index < 0 || index >= static_cast<int64_t>(counts_.size())) return false;
  counts_[static_cast<size_t>(index)] += count;
  total_ += count;
  return true;
}

int64_t HdrHistogram::CountAtValue(int64_t v) const {
  if (v < 0) return 0;
  int64_t index = CountsIndex(v);
  if (index < 0 || index >= static_cast<int64_t>(counts_.size())) return 0;
  return counts_[static_cast<size_t>(index)];
}

bool HdrHistogram::SameLayout(const HdrHistogram& o) const {
  return unit_magnitude_ == o.unit_magnitude_ &&
         sub_bucket_half_count_magnitude_ == o.sub_bucket_half_count_magnitude_ &&
         counts_.size() == o.counts_.size();
}

int64_t HdrHistogram::Merge(const HdrHistogram& other) {
  if (SameLayout(other)) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    return 0;
  }
  int64_t dropped = 0;
  for (size_t i = 0; i < other.counts_.size(); ++i) {
    int64_t c = other.counts_[i];
    // With different layouts each slot is recorded again at its lowest value, so its samples move
    // as a group and are kept or dropped together.
    if (c != 0 && !RecordValues(other.ValueAtIndex(static_cast<int64_t>(i)), c)) dropped += c;
  }
  return dropped;
}

void HdrHistogram::Reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
}

int64_t HdrHistogram::Min() const {
  if (total_ == 0) return 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) return LowestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i)));
  }
  return 0;
}

int64_t HdrHistogram::Max() const {
  if (total_ == 0) return 0;
  for (size_t i = counts_.size(); i-- > 0;) {
    if (counts_[i] != 0) return HighestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i)));
  }
  return 0;
}

double HdrHistogram::Mean() const {
  if (total_ == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) {
      sum += static_cast<double>(counts_[i]) *
             static_cast<double>(MedianEquivalentValue(ValueAtIndex(static_cast<int64_t>(i))));
    }
  }
  return sum / static_cast<double>(total_);
}

int64_t HdrHistogram::ValueAtPercentile(double percentile) const {
  if (total_ == 0) return 0;
  double p = std::clamp(percentile, 0.0, 100.0);
  // Rounds to the nearest rank: the 50th percentile of 3 samples is rank 2. The minimum of 1 below
  // makes percentile 0 stop at the first recorded slot, not at an empty one.
  int64_t wanted = static_cast<int64_t>(p / 100.0 * static_cast<double>(total_) + 0.5);
  wanted = std::max<int64_t>(wanted, 1);
  int64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= wanted) return HighestEquivalentValue(ValueAtIndex(static_cast<int64_t>(i)));
  }
  return 0;
}

}  // namespace zolvex::metrics::histogram
