/*
 * Picks segments to merge: it drops those at or above the document limit, sorts the rest from
 * large to small, cuts them into levels and proposes each level with enough members.
 */
#include "kv/search/engine/fts/merge_policy.h"

#include <algorithm>
#include <cmath>

namespace fts {

std::vector<MergeCandidate> LogMergePolicy::ComputeMergeCandidates(
    const std::vector<SegmentMeta>& segments) const {
  std::vector<SegmentMeta> sizeable;
  std::vector<MergeCandidate> out;
  for (const SegmentMeta& s : segments) {
    if (s.num_docs() >= max_docs_before_merge_) continue;
    sizeable.push_back(s);
  }
  std::stable_sort(
      sizeable.begin(), sizeable.end(),
      [](const SegmentMeta& a, const SegmentMeta& b) { return a.num_docs() > b.num_docs(); });
  auto log_size = [&](const SegmentMeta& s) {
    return std::log2(static_cast<double>(std::max<uint64_t>(s.num_docs(), min_layer_size_)));
  };
  std::vector<std::vector<const SegmentMeta*>> levels;
  double level_max = 0;
  for (const SegmentMeta& s : sizeable) {
    const double l = log_size(s);
    // The level is measured from its first, largest segment. With the defaults 200000 documents
    // give 17.6, so the level reaches down to 16.9; 1000 documents count as 10000, give 13.3 and
    // open the next level.
    if (levels.empty() || l < level_max - level_log_size_) {
      levels.emplace_back();
      level_max = l;
    }
    levels.back().push_back(&s);
  }
  std::vector<bool> taken(sizeable.size(), false);
  for (const auto& level : levels) {
    if (level.size() < min_num_segments_) continue;
    MergeCandidate c;
    for (const SegmentMeta* s : level) {
      c.segment_ids.push_back(s->id());
      // The pointer difference is the index in sizeable, which must not change once levels point
      // into it.
      taken[static_cast<size_t>(s - sizeable.data())] = true;
    }
    out.push_back(std::move(c));
  }
  // Segments that are mostly deleted are rewritten on their own.
  for (size_t i = 0; i < sizeable.size(); ++i) {
    const SegmentMeta& s = sizeable[i];
    if (taken[i] || s.max_doc() == 0) continue;
    const double ratio = static_cast<double>(s.num_deleted()) / s.max_doc();
    if (ratio > del_docs_ratio_before_merge_) out.push_back(MergeCandidate{{s.id()}});
  }
  return out;
}

}  // namespace fts
