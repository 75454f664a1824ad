/*
 * Pins the stored bytes, the rule order and the error texts of the configuration types. The layout
 * tests compare fixed offsets, so a changed field order, width or byte order in encode shows up
 * here even if decode was changed to match. The rule tests are tables: a case starts from valid
 * defaults, alters them through a callback and expects an exact message. The tests share the
 * Encoded helper and no state.
 */
#include "kv/vector/engine/spann/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kv::vector::engine::spann {
namespace {

// Gives the bare configuration bytes, without the 10-byte prefix that SpannMetadata::encode puts
// in front.
Bytes Encoded(const SpannConfig& c) {
  Encoder e;
  c.encode(e);
  return std::move(e).take();
}

TEST(SpannConfigTest, DefaultStoredForm) {
  Bytes b = Encoded(SpannConfig{});
  ASSERT_EQ(b.size(), kSpannConfigBytes);
  // The first field is max_node_entries, 128 = 0x80, with the low byte first.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // The seed is the last field, also low byte first, so 0x9E37...7C15 begins with 0x15.
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0x15, 0x7C, 0x4A, 0x7F, 0xB9, 0x79, 0x37, 0x9E}));
  // Offset 92 follows ten u64 (80 bytes) and three f32 (12 bytes).
  EXPECT_EQ(b[92], 1);  // quant_data_bits
  EXPECT_EQ(b[93], 4);  // quant_tree_bits
  // Offset 48 follows six u64 fields; replica_rng_factor 1.0f has the bits 0x3F800000.
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 52), (Bytes{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(kDefaultRotationSeed, 11400714819323198485ull);
  EXPECT_TRUE(SpannConfig{}.validate().ok());

  // The round trip uses non-default values in integer and float fields and in the last field, so a
  // decode that skipped one of these and left its default would fail the comparison.
  SpannConfig c;
  c.tree.beam_width = 7;
  c.posting_stale_ratio_threshold = 0.25f;
  c.rotation_seed = 99;
  Bytes cb = Encoded(c);
  Decoder d(cb);
  EXPECT_EQ(*SpannConfig::decode(d), c);
  // Equal values alone would not show that decode consumed exactly what encode wrote; the reader's
  // position does.
  EXPECT_EQ(d.position(), kSpannConfigBytes);
}

TEST(SpannMetadataTest, MetaRecord) {
  SpannMetadata m{3, Metric::kEuclidean, SpannConfig{}};
  Bytes b = m.encode();
  ASSERT_EQ(b.size(), kSpannMetadataBytes);
  // Version 1, then dimension 3 in eight bytes, then code 2 for Euclidean at offset 9.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), (Bytes{1, 3, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(Bytes(b.begin() + 10, b.end()), Encoded(SpannConfig{}));

  // An extra byte at the end must not make the record unreadable or change its values.
  Bytes longer = b;
  longer.push_back(0xFF);
  auto r = SpannMetadata::decode(longer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dimension, 3u);
  EXPECT_EQ(r->metric, Metric::kEuclidean);
  EXPECT_EQ(r->config, SpannConfig{});
}

TEST(SpannMetadataTest, DecodeFailures) {
  Bytes good = SpannMetadata{3, Metric::kCosine, SpannConfig{}}.encode();
  // Hands the callback a fresh copy of the good record, so one case's damage does not reach the
  // next.
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // The short lengths stop at different checks: 9 bytes fail the 10-byte prefix test, 10 bytes
  // pass it and fail in SpannConfig::decode, and 111 bytes lack the last byte of the seed. Offset
  // 9 is the metric code, where 0 and 4 are both unknown.
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, "truncated record"},
      {Bytes(good.begin(), good.begin() + 9), "truncated record"},
      {Bytes(good.begin(), good.begin() + 10), "truncated record"},
      {Bytes(good.begin(), good.end() - 1), "truncated record"},
      {with([](Bytes& b) { b[0] = 2; }), "unsupported SPANN index format version"},
      {Bytes{2}, "unsupported SPANN index format version"},
      {with([](Bytes& b) { b[9] = 0; }), "unknown metric"},
      {with([](Bytes& b) { b[9] = 4; }), "unknown metric"},
  };
  for (const auto& c : cases) {
    auto r = SpannMetadata::decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), VectorError::Corrupt(c.text));
  }
}

TEST(SpannConfigTest, RulesInOrder) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  // Many cases sit on the edge of a rule. A minimum of 64 passes since 2 x 64 = 128, and 65 does
  // not. Negative zero passes the non-negative rules but fails the positive one. 17 replicas
  // exceed the default search of 16, and 7 nearby postings fall below the default 8 replicas.
  // 1.0000001f rounds to the next float above 1.
  struct Case {
    std::function<void(SpannConfig&)> change;
    const char* text;  // nullptr: passes
  } cases[] = {
      {[](SpannConfig& c) { c.tree.max_node_entries = 3; }, "max_node_entries must be at least 4"},
      {[](SpannConfig& c) { c.tree.min_node_entries = 1; }, "min_node_entries must be at least 2"},
      {[](SpannConfig& c) { c.tree.min_node_entries = 64; }, nullptr},
      {[](SpannConfig& c) { c.tree.min_node_entries = 65; },
       "min_node_entries must be at most half of max_node_entries"},
      {[](SpannConfig& c) { c.tree.min_node_entries = uint64_t{1} << 63; },
       "min_node_entries must be at most half of max_node_entries"},
      {[](SpannConfig& c) { c.tree.beam_width = 0; }, "beam_width must be positive"},
      {[](SpannConfig& c) { c.tree.split_iterations = 0; }, "split_iterations must be positive"},
      {[](SpannConfig& c) { c.insert_posting_search = 0; },
       "insert_posting_search must be positive"},
      {[](SpannConfig& c) { c.max_replicas = 0; }, "max_replicas must be positive"},
      {[](SpannConfig& c) { c.replica_rng_factor = 0.0f; },
       "replica_rng_factor must be finite and positive"},
      {[](SpannConfig& c) { c.replica_rng_factor = -0.0f; },
       "replica_rng_factor must be finite and positive"},
      {[=](SpannConfig& c) { c.replica_rng_factor = inf; },
       "replica_rng_factor must be finite and positive"},
      {[](SpannConfig& c) { c.max_replicas = 17; },
       "insert_posting_search must be at least max_replicas"},
      {[](SpannConfig& c) { c.reassign_nearby_count = 0; },
       "reassign_nearby_count must be positive"},
      {[](SpannConfig& c) { c.reassign_nearby_count = 7; },
       "reassign_nearby_count must be at least max_replicas"},
      {[](SpannConfig& c) { c.reassign_prescan_epsilon = -0.0f; }, nullptr},
      {[](SpannConfig& c) { c.reassign_prescan_epsilon = -1.0f; },
       "reassign_prescan_epsilon must be finite and non-negative"},
      {[=](SpannConfig& c) { c.reassign_prescan_epsilon = nan; },
       "reassign_prescan_epsilon must be finite and non-negative"},
      {[](SpannConfig& c) { c.posting_split_threshold = 1; },
       "posting_split_threshold must be at least 2"},
      {[](SpannConfig& c) { c.posting_min_live_threshold = 256; },
       "posting_min_live_threshold must be smaller than posting_split_threshold"},
      {[](SpannConfig& c) { c.posting_stale_ratio_threshold = 1.0f; }, nullptr},
      {[](SpannConfig& c) { c.posting_stale_ratio_threshold = -0.0f; }, nullptr},
      {[](SpannConfig& c) { c.posting_stale_ratio_threshold = 1.0000001f; },
       "posting_stale_ratio_threshold must be finite and between 0 and 1"},
      {[=](SpannConfig& c) { c.posting_stale_ratio_threshold = nan; },
       "posting_stale_ratio_threshold must be finite and between 0 and 1"},
      {[](SpannConfig& c) { c.posting_fragment_threshold = 0; },
       "posting_fragment_threshold must be positive"},
      {[](SpannConfig& c) { c.quant_data_bits = 3; }, "quant_data_bits must be 1 or 2"},
      {[](SpannConfig& c) { c.quant_tree_bits = 0; }, "quant_tree_bits must be between 1 and 4"},
      {[](SpannConfig& c) { c.quant_tree_bits = 5; }, "quant_tree_bits must be between 1 and 4"},
      // The first broken rule decides.
      {[](SpannConfig& c) {
         // Both fields break a rule; beam_width is reported because validate tests it earlier.
         c.tree.beam_width = 0;
         c.quant_tree_bits = 9;
       },
       "beam_width must be positive"},
  };
  for (const auto& c : cases) {
    SpannConfig cfg;
    c.change(cfg);
    VectorStatus s = cfg.validate();
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a passing status.
      EXPECT_TRUE(s.ok()) << s.error().ToString();
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      // Compares the rendered text, which also pins the prefix that ToString adds to the rule's
      // message.
      EXPECT_EQ(s.error().ToString(), std::string("invalid SPANN config: ") + c.text);
    }
  }
}

TEST(QueryParamsTest, ProfilesAndRules) {
  // Codes 0 to 2 must each give parameters that pass their own validate; 3 is the first code with
  // no profile.
  for (uint8_t code = 0; code < 3; ++code) {
    auto p = ProfileParamsFromCode(code);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->validate().ok());
  }
  EXPECT_FALSE(ProfileParamsFromCode(3).has_value());
  QueryParams fast = ProfileParams(QueryProfile::kFast);
  EXPECT_EQ(fast.max_postings_per_query, 96u);
  EXPECT_EQ(fast.rerank_max_fetch, 384u);
  QueryParams precise = ProfileParams(QueryProfile::kPrecise);
  EXPECT_EQ(precise.rerank_pool_cap, 2048u);
  EXPECT_EQ(precise.query_prune_distance_ratio, 3.0f);

  // Unlike the configuration table, this one holds failures only. 0.99 lies just under the
  // inclusive limit of 1, and 0 and 7 lie on either side of the range 1 to 6.
  struct Case {
    std::function<void(QueryParams&)> change;
    const char* text;
  } cases[] = {
      {[](QueryParams& q) { q.query_beam_width = 0; }, "query_beam_width must be positive"},
      {[](QueryParams& q) { q.max_postings_per_query = 0; },
       "max_postings_per_query must be positive"},
      {[](QueryParams& q) { q.query_prune_distance_ratio = 0.99f; },
       "query_prune_distance_ratio must be finite and at least 1"},
      {[](QueryParams& q) { q.quant_query_bits = 7; }, "quant_query_bits must be between 1 and 6"},
      {[](QueryParams& q) { q.quant_query_bits = 0; }, "quant_query_bits must be between 1 and 6"},
      {[](QueryParams& q) { q.rerank_epsilon = -0.5f; },
       "rerank_epsilon must be finite and non-negative"},
      {[](QueryParams& q) { q.rerank_pool_cap = 0; }, "rerank_pool_cap must be positive"},
      {[](QueryParams& q) { q.rerank_max_fetch = 0; }, "rerank_max_fetch must be positive"},
  };
  for (const auto& c : cases) {
    QueryParams q;
    c.change(q);
    VectorStatus s = q.validate();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), VectorError::InvalidConfig(c.text));
  }
}

}  // namespace
}  // namespace kv::vector::engine::spann
