// HdrHistogram is a high-dynamic-range histogram of non-negative 64-bit values: values between
// `lowest` and `highest` are recorded with `sigfigs` significant decimal digits of precision,
// in a count array sized by that range. Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::shared::histogram {

class HdrHistogram {
 public:
  // REQUIRES: 1 <= lowest, 2 * lowest <= highest, 1 <= sigfigs <= 5.
  HdrHistogram(int64_t lowest, int64_t highest, int sigfigs);

  // False when the value is outside the trackable range.
  bool RecordValue(int64_t v) { return RecordValues(v, 1); }
  bool RecordValues(int64_t v, int64_t n);
  // Adds every count of `other` (its values are re-recorded where the settings differ);
  // returns how many values could not be tracked.
  int64_t Merge(const HdrHistogram& other);
  // Total count 0, every count 0, tag cleared, start and end times 0.
  void Reset();

  int64_t TotalCount() const { return total_; }
  // The smallest and largest recorded values, as their equivalent values; 0 when empty.
  int64_t Min() const;
  int64_t Max() const;
  // The value below which `percentile` percent of the recorded values fall; 0 when empty.
  int64_t ValueAtQuantile(double percentile) const;

  int64_t Lowest() const { return lowest_; }
  int64_t Highest() const { return highest_; }
  int SignificantFigures() const { return sigfigs_; }
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  std::vector<char> Tag;

  // Two values are equivalent when the histogram cannot tell them apart.
  int64_t LowestEquivalentValue(int64_t v) const;
  int64_t HighestEquivalentValue(int64_t v) const;

 private:
  int BucketIndex(int64_t v) const;
  int SubBucketIndex(int64_t v, int bucket) const;
  int64_t CountsIndex(int64_t v) const;
  int64_t ValueFromIndex(int bucket, int sub_bucket) const;
  int64_t ValueAtIndex(int64_t index) const;
  int64_t SizeOfEquivalentRange(int64_t v) const;

  int64_t lowest_, highest_;
  int sigfigs_;
  int unit_magnitude_;
  int sub_bucket_half_count_magnitude_;
  int64_t sub_bucket_count_;
  int64_t sub_bucket_half_count_;
  int64_t sub_bucket_mask_;
  int bucket_count_;
  int64_t total_ = 0;
  std::vector<int64_t> counts_;
};

}  // namespace kv::shared::histogram
