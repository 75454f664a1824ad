/*
 * Turns a float query, or its difference from a centre, into small integer levels plus the numbers
 * an estimator needs to undo the quantization. Both preparation paths run in the same order: check
 * the width, gather statistics, derive the range, then write the levels. The two kernels of a path
 * must see the same input, since the range from the first scales the second.
 */
#include "kv/vector/engine/quantize/query.h"

#include <algorithm>
#include <cmath>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/quantize/rabitq.h"

namespace kv::vector::engine::quantize {
namespace {

struct Range {
  float lo, delta, inv;
};

Range RangeOf(const kernels::VectorStats& st, uint64_t bits) {
  float lo = 0.0f, hi = 0.0f;
  // Without a finite minimum, lo and hi stay 0, so an empty query ends with lo = 0 and delta = 0.
  if (std::isfinite(st.min)) {
    lo = st.min;
    hi = st.max;
  }
  float mq = level_max(bits);
  float delta = hi - lo > 0.0f ? (hi - lo) / mq : 0.0f;
  // A constant query has no spread: inv = 0 sends each component to level 0 and lo alone carries
  // the value. Otherwise, (1, 2) at 2 bits gives delta = 1/3, inv = 3 and levels 0 and 3.
  float inv = delta > 0.0f ? 1.0f / delta : 0.0f;
  return {lo, delta, inv};
}

}  // namespace

PreparedQuery PreparedQuery::prepare(std::span<const float> q, uint64_t bits) {
  PreparedQuery p;
  p.prepare_in(q, bits);
  return p;
}

void PreparedQuery::prepare_in(std::span<const float> q, uint64_t bits) {
  // Checked before any field changes, so a refused width leaves the earlier query intact.
  check_level_bits(bits);
  kernels::VectorStats st = kernels::vector_stats(q);
  Range r = RangeOf(st, bits);
  codes.resize(q.size());
  float mq = level_max(bits);
  level_sum = kernels::quantize_levels(q, r.lo, r.inv, mq, codes);
  this->bits = bits;
  dim = q.size();
  lo = r.lo;
  delta = r.delta;
  norm_sq = st.sum_sq;
}

void PreparedQuery::prepare_diff_in(std::span<const float> q, std::span<const float> c,
                                    uint64_t bits) {
  check_level_bits(bits);
  ZV_VEC_CHECK(c.size() >= q.size(), "difference centre is shorter than the query");
  kernels::VectorStats st = kernels::diff_stats(q, c);
  Range r = RangeOf(st, bits);
  codes.resize(q.size());
  float mq = level_max(bits);
  level_sum = kernels::quantize_diff_levels(q, c, r.lo, r.inv, mq, codes);
  this->bits = bits;
  dim = q.size();
  lo = r.lo;
  delta = r.delta;
  norm_sq = st.sum_sq;
}

uint64_t posting_query_bits(uint64_t query_bits, uint64_t data_bits) {
  // A table entry sums up to four query levels: 4 x 63 = 252 at 6 bits. With two data planes the
  // upper one counts double, so 5 bits give 2 x 4 x 31 = 248.
  return std::min<uint64_t>(query_bits, data_bits == 1 ? 6 : 5);
}

}  // namespace kv::vector::engine::quantize
