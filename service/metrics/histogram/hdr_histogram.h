// HdrHistogram: a high-dynamic-range histogram of 64-bit values. It counts values between a
// lowest discernible and a highest trackable value with a fixed number of significant decimal
// digits: every value is counted in a bucket whose width is at most 1 / 10^digits of the value
// (about 1% for 2 digits), so percentiles keep that relative precision across the whole range
// at a fixed memory cost, allocated once at construction. Recording never allocates.
//
// Reported values follow the usual HDR semantics: a percentile is the highest value equivalent
// to the bucket in which the cumulative count reaches that share of the total; Min and Max are
// the lowest and highest values equivalent to the lowest and highest recorded buckets; Mean
// weighs each bucket by its median equivalent value.
//
// Not synchronised: guard it (SafeWindowedHistogram does) or keep it to one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zolvex::metrics::histogram {

class HdrHistogram {
 public:
  // REQUIRES: 1 <= lowest, 2 * lowest <= highest, 1 <= significant_digits <= 5. Out-of-range
  // arguments are brought into range.
  HdrHistogram(int64_t lowest, int64_t highest, int significant_digits);

  // Counts `value` once / `count` times; false (nothing counted) when it is out of range.
  bool RecordValue(int64_t value) { return RecordValues(value, 1); }
  bool RecordValues(int64_t value, int64_t count);

  // Adds every count of `other`; values outside this histogram's range are dropped. Returns the
  // number of dropped values.
  int64_t Merge(const HdrHistogram& other);
  // Forgets every value.
  void Reset();

  int64_t TotalCount() const { return total_; }
  int64_t Min() const;
  int64_t Max() const;
  double Mean() const;
  // The value at `percentile` (0 to 100); 0 for an empty histogram.
  int64_t ValueAtPercentile(double percentile) const;

  int64_t LowestDiscernibleValue() const { return lowest_; }
  int64_t HighestTrackableValue() const { return highest_; }
  int SignificantDigits() const { return digits_; }

  int64_t LowestEquivalentValue(int64_t v) const;
  int64_t HighestEquivalentValue(int64_t v) const;
  int64_t MedianEquivalentValue(int64_t v) const;
  bool ValuesAreEquivalent(int64_t a, int64_t b) const {
    return LowestEquivalentValue(a) == LowestEquivalentValue(b);
  }
  // The count of values equivalent to `v`.
  int64_t CountAtValue(int64_t v) const;

 private:
  int BucketIndex(int64_t v) const;
  int SubBucketIndex(int64_t v, int bucket) const;
  int64_t CountsIndex(int64_t v) const;
  int64_t ValueAtIndex(int64_t index) const;
  int64_t SizeOfEquivalentRange(int64_t v) const;
  bool SameLayout(const HdrHistogram& o) const;

  int64_t lowest_;
  int64_t highest_;
  int digits_;
  int unit_magnitude_;
  int sub_bucket_half_count_magnitude_;
  int64_t sub_bucket_count_;
  int64_t sub_bucket_half_count_;
  int64_t sub_bucket_mask_;
  int bucket_count_;
  std::vector<int64_t> counts_;
  int64_t total_ = 0;
};

}  // namespace zolvex::metrics::histogram
