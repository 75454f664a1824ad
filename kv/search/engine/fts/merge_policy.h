// The log merge policy: segments are grouped into levels by the logarithm of their size, and a
// level holding enough segments is merged into one. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kv/search/engine/fts/segment_meta.h"

namespace fts {

struct MergeCandidate {
  std::vector<std::string> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::vector<MergeCandidate> ComputeMergeCandidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

class LogMergePolicy : public MergePolicy {
 public:
  LogMergePolicy() = default;
  void set_min_num_segments(size_t n) { min_num_segments_ = n; }
  void set_max_docs_before_merge(uint64_t n) { max_docs_before_merge_ = n; }
  void set_min_layer_size(uint32_t n) { min_layer_size_ = n; }
  void set_level_log_size(double v) { level_log_size_ = v; }
  void set_del_docs_ratio_before_merge(float v) { del_docs_ratio_before_merge_ = v; }

  std::vector<MergeCandidate> ComputeMergeCandidates(
      const std::vector<SegmentMeta>& segments) const override;

 private:
  size_t min_num_segments_ = 8;
  uint64_t max_docs_before_merge_ = 10'000'000;
  uint32_t min_layer_size_ = 10'000;
  double level_log_size_ = 0.75;
  float del_docs_ratio_before_merge_ = 1.0f;
};

}  // namespace fts
