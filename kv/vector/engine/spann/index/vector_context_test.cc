/*
 * Runs the index through its locked front: basic writes and queries, reopening, record hooks,
 * queued maintenance and search quality. The failure tests use a store that can be told to refuse
 * writes after a given number, and repeat one operation with each possible stopping point from the
 * same snapshot. After each stop they look at the index again, through a newly opened context as
 * well, so that both memory and stored records are checked. The large tests drain the queue until
 * nothing is left and then compare the result with an exact scan or with the stored centroids.
 */
#include "kv/vector/engine/spann/index/vector_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/spann/index/posting_loads.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/map_store_for_test.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann::index {
namespace {

using Vec = std::vector<float>;

// The result points into the string. A temporary such as Id("k" + std::to_string(i)) works because
// it lives until the end of the full expression, but the view must not be kept longer.
ByteView Id(const std::string& s) { return AsBytes(s); }

std::unique_ptr<VectorContext> Create(std::shared_ptr<storage::VectorStore> s, uint64_t d,
                                      Metric m = Metric::kEuclidean, uint64_t w = 1) {
  auto c = VectorContext::create(std::move(s), d, m, w);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().ToString());
  return std::move(c).value();
}

Vec RandomVec(std::mt19937& rng, uint64_t d) {
  std::normal_distribution<float> n(0, 1);
  Vec v(d);
  for (float& x : v) x = n(rng);
  return v;
}

// The postings the tree reaches, by walking it from the root.
std::vector<uint64_t> TreePostings(SpannIndex& ix) {
  std::vector<uint64_t> out;
  const auto& r = ix.tree().root_state();
  if (r.height == 0) return out;
  // Each stack item carries its level, with the root at 1. Entries of a node at level r.height are
  // posting ids, those above it are child nodes; with height 1 the root itself lists the postings.
  std::vector<std::pair<uint64_t, uint32_t>> stack{{r.root, 1}};
  while (!stack.empty()) {
    auto [id, level] = stack.back();
    stack.pop_back();
    auto n = ix.tree().load_exact_node(id);
    EXPECT_TRUE(n.ok() && n->has_value());
    // The expectation above does not stop the test, so an unreadable node has to be skipped before
    // it is dereferenced.
    if (!n.ok() || !n->has_value()) continue;
    for (uint64_t e : (*n)->entries()) {
      if (level == r.height)
        out.push_back(e);
      else
        stack.push_back({e, level + 1});
    }
  }
  return out;
}

// The exact answer to measure against. Squared distance ranks the same as distance, so no root is
// taken, and equal distances are ordered by id because pairs compare their second member next. A k
// above the number of vectors is cut down to it.
std::vector<std::string> BruteForce(const std::map<std::string, Vec>& all, const Vec& q, size_t k) {
  std::vector<std::pair<float, std::string>> d;
  for (const auto& [id, v] : all) {
    float s = 0;
    for (size_t i = 0; i < q.size(); ++i) s += (q[i] - v[i]) * (q[i] - v[i]);
    d.emplace_back(s, id);
  }
  std::partial_sort(d.begin(), d.begin() + static_cast<long>(std::min(k, d.size())), d.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, d.size()); ++i) out.push_back(d[i].second);
  return out;
}

// Share of the exact ten nearest that the index also returns, over random stored vectors used as
// queries. With 200 queries the total is 2000, so a recall of 0.95 needs 1900 hits. The map must
// not be empty, since its size is the divisor when a key is picked.
double Recall(VectorContext& ctx, const std::map<std::string, Vec>& all, std::mt19937& rng,
              int queries) {
  std::vector<std::string> keys;
  for (const auto& [id, v] : all) keys.push_back(id);
  size_t hits = 0, total = 0;
  for (int q = 0; q < queries; ++q) {
    const Vec& v = all.at(keys[rng() % keys.size()]);
    auto exact = BruteForce(all, v, 10);
    auto got = ctx.query(v, 10, ProfileParams(QueryProfile::kPrecise));
    EXPECT_TRUE(got.ok());
    if (!got.ok()) continue;
    std::set<std::string> found;
    for (const auto& h : *got) found.insert(std::string(h.id.begin(), h.id.end()));
    // The set drops repeats, so a smaller size shows that one vector was returned more than once.
    EXPECT_EQ(found.size(), got->size()) << "an external id appeared twice";
    for (const auto& e : exact) hits += found.count(e);
    total += exact.size();
  }
  return static_cast<double>(hits) / static_cast<double>(total);
}

TEST(VectorContextTest, UpsertGetDeleteAndScores) {
  auto store = std::make_shared<storage::MemoryVectorStore>();
  auto ctx = Create(store, 4);
  EXPECT_TRUE(ctx->index_unlocked().tree_empty());
  EXPECT_EQ(*ctx->upsert(Id("a"), Vec{1, 2, 3, 4}), true);
  EXPECT_FALSE(ctx->index_unlocked().tree_empty());
  // Upsert returns true for a new id and false for a replaced one; the count below must therefore
  // be 2 after three calls.
  EXPECT_EQ(*ctx->upsert(Id("a"), Vec{4, 3, 2, 1}), false);
  EXPECT_EQ(*ctx->upsert(Id("b"), Vec{1, 1, 1, 1}), true);
  EXPECT_EQ(ctx->count(), 2u);
  Vec out(4);
  ASSERT_TRUE(*ctx->get(Id("a"), out));
  EXPECT_EQ(out, (Vec{4, 3, 2, 1}));
  Vec short_out(3);
  auto g = ctx->get(Id("a"), short_out);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), VectorError::DimensionMismatch(4, 3));
  auto hits = ctx->query(Vec{4, 3, 2, 1}, 5, ProfileParams(QueryProfile::kBalanced));
  ASSERT_TRUE(hits.ok());
  // Asking for five with two live vectors returns two, without padding.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(std::string(hits->at(0).id.begin(), hits->at(0).id.end()), "a");
  EXPECT_FLOAT_EQ(hits->at(0).score, 1.0f);  // distance 0
  EXPECT_EQ(*ctx->remove(Id("a")), true);
  EXPECT_EQ(*ctx->remove(Id("a")), false);
  EXPECT_FALSE(*ctx->get(Id("a"), out));
  EXPECT_EQ(ctx->count(), 1u);
  hits = ctx->query(Vec{4, 3, 2, 1}, 5, ProfileParams(QueryProfile::kBalanced));
  ASSERT_EQ(hits->size(), 1u);

  // Input checks in order.
  EXPECT_EQ(ctx->upsert(Id("c"), Vec{1, 2, 3}).error(), VectorError::DimensionMismatch(4, 3));
  EXPECT_EQ(ctx->upsert(Id("c"), Vec{1, NAN, 3, 4}).error(), VectorError::NonFiniteValue());
  EXPECT_EQ(ctx->query(Vec{1, 2, 3, 4}, 0, QueryParams{}).error(), VectorError::InvalidTopK());
  // Both arguments are wrong here, and the dimension is reported: it is checked before top_k.
  EXPECT_EQ(ctx->query(Vec{1, 2}, 0, QueryParams{}).error(), VectorError::DimensionMismatch(4, 2));
}

TEST(VectorContextTest, CosineScoresAndZeroVectors) {
  auto ctx = Create(std::make_shared<storage::MemoryVectorStore>(), 3, Metric::kCosine);
  // Negative zero counts as zero, so this vector has no direction and cosine cannot rank it.
  EXPECT_EQ(ctx->upsert(Id("z"), Vec{0, -0.0f, 0}).error(), VectorError::ZeroVector());
  ASSERT_TRUE(ctx->upsert(Id("x"), Vec{1, 0, 0}).ok());
  ASSERT_TRUE(ctx->upsert(Id("y"), Vec{-2, 0, 0}).ok());
  auto hits = ctx->query(Vec{3, 0, 0}, 2, ProfileParams(QueryProfile::kPrecise));
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  // Length plays no part: {3, 0, 0} and {1, 0, 0} point the same way and score 1. The opposite
  // direction, cosine -1, scores 0 rather than a negative value.
  EXPECT_FLOAT_EQ(hits->at(0).score, 1.0f);
  EXPECT_FLOAT_EQ(hits->at(1).score, 0.0f);
}

TEST(VectorContextTest, OpenAndCreateRecords) {
  auto store = std::make_shared<storage::MemoryVectorStore>();
  auto missing = VectorContext::open(store, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), VectorError::IndexMissing());
  {
    auto ctx = Create(store, 100);
    // Concurrency 1 gives one stripe in each table, so 16 * 2 = 32 bytes are locks and the other
    // 4096 come from the index.
    EXPECT_EQ(ctx->memory_usage(), 4128u);
    ASSERT_TRUE(ctx->upsert(Id("a"), Vec(100, 1.0f)).ok());
  }
  auto ctx = VectorContext::open(store, 2);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ((*ctx)->count(), 1u);
  EXPECT_EQ((*ctx)->dimension(), 100u);
  ASSERT_TRUE((*ctx)->upsert(Id("b"), Vec(100, 2.0f)).ok());
  // Ids are reserved in blocks: the reopened index goes on past the stored reservation.
  Bytes idseq;
  ASSERT_TRUE(*store->read_into(KeyBytes(kIdSeqKey), idseq));
  auto loc = (*ctx)->index_unlocked().records().lookup_external_id(Id("b"));
  // The first context reserved a block of ids and used one of them. The rest of that block is
  // given up on reopening, so the next id is 1025 and not 2.
  EXPECT_EQ(**loc, 1025u);
  // A count record must be 8 bytes long; with 7 the open has to fail instead of starting from a
  // wrong count.
  ASSERT_TRUE(store->set(KeyBytes(kLiveKey), Bytes(7, 0)).ok());
  auto bad = VectorContext::open(store, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "u64 record has wrong length");
}

TEST(VectorContextTest, RecordHooks) {
  auto ctx = Create(std::make_shared<storage::MemoryVectorStore>(), 4);
  ASSERT_TRUE(ctx->upsert(Id("a"), Vec{1, 2, 3, 4}).ok());
  auto root = ctx->index_unlocked().tree().root_state();
  // One byte below and one above the 44 bytes of a root record give two different errors, and
  // neither may touch the root already in memory.
  EXPECT_EQ(ctx->apply_root(Bytes(43, 0)).error().detail(), "truncated record");
  EXPECT_EQ(ctx->apply_root(Bytes(45, 0)).error().detail(), "tree root has trailing bytes");
  EXPECT_EQ(ctx->index_unlocked().tree().root_state(), root);
  EXPECT_EQ(ctx->apply_id_counter(Bytes(7, 0)).error().detail(), "id counter has wrong length");
  tree::CommitRecord c;
  // A commit one step ahead of the root's sequence counts as pending. Applying an absent value
  // afterwards takes the pending state away again.
  c.commit_seq = root.commit_seq + 1;
  ASSERT_TRUE(ctx->apply_commit(ByteView(c.encode())).ok());
  EXPECT_TRUE(ctx->index_unlocked().commit_pending());
  ASSERT_TRUE(ctx->apply_commit(std::nullopt).ok());
  EXPECT_FALSE(ctx->index_unlocked().commit_pending());
  ctx->evict_tree_record(node_code_chunk_key(root.root, 0));
  EXPECT_EQ(ctx->apply_maintenance_meta(Bytes(17, 0)).error().detail(),
            "maintenance queue metadata has wrong length");
  Encoder q;
  // Two equal numbers make head and tail meet, which is an empty queue that does not start at
  // zero. The record is 16 bytes, so the 17 above are refused.
  q.write_u64(7);
  q.write_u64(7);
  ASSERT_TRUE(ctx->apply_maintenance_meta(q.bytes()).ok());
  EXPECT_EQ(ctx->maintenance_cursor(), (std::pair<uint64_t, uint64_t>(7, 7)));
}

TEST(VectorContextTest, FailingJobStaysFirst) {
  auto store = std::make_shared<testing::MapStore>();
  auto ctx = Create(store, 4);
  ASSERT_TRUE(ctx->upsert(Id("a"), Vec{1, 2, 3, 4}).ok());
  ASSERT_TRUE(ctx->remove(Id("a")).ok());  // the posting is now empty: a compaction is queued
  auto before = ctx->maintenance_cursor();
  ASSERT_EQ(before.second - before.first, 1u);
  // From here the store refuses every write; SIZE_MAX further down lifts the limit.
  store->fail_after(0);
  EXPECT_FALSE(ctx->drain_maintenance(8).ok());
  // The head moves past a job once it has succeeded. If it moved on failure, the compaction would
  // be lost and the empty posting would stay in the tree.
  EXPECT_EQ(ctx->maintenance_cursor(), before);
  store->fail_after(SIZE_MAX);
  auto r = ctx->drain_maintenance(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second, 0u);
  // Compacting the last posting with nothing live in it removes it and leaves no tree, so the next
  // insert has to create the first posting again.
  EXPECT_TRUE(ctx->index_unlocked().tree_empty());
  // The index starts again from an empty tree.
  ASSERT_TRUE(ctx->upsert(Id("b"), Vec{1, 2, 3, 4}).ok());
  EXPECT_EQ(ctx->count(), 1u);
}

TEST(VectorContextTest, ReplaceRefusedAtEveryWriteLeavesTheIdReadable) {
  std::mt19937 rng(5);
  auto store = std::make_shared<testing::MapStore>();
  {
    auto ctx = Create(store, 8);
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(ctx->upsert(Id("k" + std::to_string(i)), RandomVec(rng, 8)).ok());
  }
  const auto base = store->snapshot();
  Vec old_v(8), fresh = RandomVec(rng, 8);
  // Each round allows one more write than the last, and the loop ends with the first round in
  // which the replacement succeeds. That covers every stopping point without knowing how many
  // writes a replacement takes.
  for (size_t n = 0;; ++n) {
    store->restore(base);
    // The context is opened anew because the one from the previous round holds state that no
    // longer matches the restored store.
    auto ctx = VectorContext::open(store, 1);
    ASSERT_TRUE(ctx.ok());
    ASSERT_TRUE(*(*ctx)->get(Id("k3"), old_v));
    store->fail_after(n);
    auto r = (*ctx)->upsert(Id("k3"), fresh);
    store->fail_after(SIZE_MAX);
    // The first pass asks the context that saw the failure, the second one a context built from
    // the stored records alone. Both must give the same guarantees.
    for (int reopen = 0; reopen < 2; ++reopen) {
      if (reopen) ctx = VectorContext::open(store, 1);
      Vec got(8);
      auto g = (*ctx)->get(Id("k3"), got);
      ASSERT_TRUE(g.ok() && *g) << "refused after " << n << " writes";
      // A refused replacement may have taken effect or not, but nothing in between: the old or the
      // new vector, whole. After a reported success just the new one will do.
      EXPECT_TRUE(got == old_v || got == fresh) << n;
      if (r.ok()) {
        EXPECT_EQ(got, fresh);
      }
      EXPECT_EQ((*ctx)->count(), 40u);
      // The limit equals the number of ids, so a second copy of k3 left in another posting would
      // have room to show up.
      auto hits = (*ctx)->query(got, 40, ProfileParams(QueryProfile::kPrecise));
      ASSERT_TRUE(hits.ok());
      size_t seen = 0;
      for (const auto& h : *hits) seen += std::string(h.id.begin(), h.id.end()) == "k3";
      EXPECT_EQ(seen, 1u) << n;
    }
    if (r.ok()) break;
  }
}

// Every stored tree and posting record belongs to the tree the root reaches.
void ExpectNoStrayRecords(const testing::MapStore& s, SpannIndex& ix, size_t n) {
  // Nodes, their payloads and the postings have separate ids, so the walk collects three sets and
  // each key prefix below is looked up in its own.
  std::set<uint64_t> nodes, payloads, postings;
  const auto& r = ix.tree().root_state();
  if (r.height > 0) {
    std::vector<std::pair<uint64_t, uint32_t>> stack{{r.root, 1}};
    while (!stack.empty()) {
      auto [id, level] = stack.back();
      stack.pop_back();
      auto node = ix.tree().load_exact_node(id);
      ASSERT_TRUE(node.ok() && node->has_value());
      nodes.insert(id);
      payloads.insert((*node)->payload_id());
      for (uint64_t e : (*node)->entries()) {
        if (level == r.height)
          postings.insert(e);
        else
          stack.push_back({e, level + 1});
      }
    }
  }
  for (const auto& [k, v] : s.snapshot()) {
    // The keys of interest are a three-character prefix and an 8-byte id, 11 bytes at least.
    // Shorter ones such as "live" or the 10-byte job keys are passed over.
    if (k.size() < 11 || k[2] != '/') continue;
    std::string prefix = k.substr(0, 3);
    uint64_t id = 0;
    // The id is big-endian: final bytes 1 and 2 give 1 * 256 + 2 = 258. Without the cast a byte
    // above 127 could be a negative char and would set all the higher bits.
    for (int i = 3; i < 11; ++i) id = id << 8 | static_cast<uint8_t>(k[i]);
    // Starts as true so that records with other prefixes are not reported.
    bool belongs = true;
    if (prefix == "tn/") belongs = nodes.count(id) != 0;
    if (prefix == "tf/" || prefix == "tq/") belongs = payloads.count(id) != 0;
    if (prefix == "ct/" || prefix == "pm/" || prefix == "pc/") belongs = postings.count(id) != 0;
    EXPECT_TRUE(belongs) << "stray " << prefix << id << " after " << n << " writes";
  }
}

TEST(VectorContextTest, SplitStoppedAtEveryWriteRecovers) {
  std::mt19937 rng(9);
  auto store = std::make_shared<testing::MapStore>();
  std::map<std::string, Vec> all;
  {
    auto ctx = Create(store, 4);
    for (int i = 0; i < 300; ++i) {
      std::string id = "s" + std::to_string(i);
      all[id] = RandomVec(rng, 4);
      ASSERT_TRUE(ctx->upsert(Id(id), all[id]).ok());
    }
    // Nothing has been drained yet, so all 300 vectors still sit in one posting and the split is
    // waiting in the queue.
    EXPECT_EQ(ctx->index_unlocked().tree().root_state().posting_count, 1u);
  }
  const auto base = store->snapshot();
  // A complete split is run once to count its writes. That number bounds the loop below, whose
  // last round, n == total, has room for the whole split.
  size_t before = store->writes();
  {
    auto ctx = VectorContext::open(store, 1);
    ASSERT_TRUE((*ctx)->drain_maintenance(1).ok());  // the split
    EXPECT_EQ((*ctx)->index_unlocked().tree().root_state().posting_count, 2u);
  }
  size_t total = store->writes() - before;
  Vec extra = RandomVec(rng, 4);
  for (size_t n = 0; n <= total; ++n) {
    store->restore(base);
    {
      auto ctx = VectorContext::open(store, 1);
      store->fail_after(n);
      (void)(*ctx)->drain_maintenance(1);
      store->fail_after(SIZE_MAX);
    }
    auto ctx = VectorContext::open(store, 1);
    ASSERT_TRUE(ctx.ok());
    ASSERT_TRUE((*ctx)->upsert(Id("extra"), extra).ok());  // resolves what the stop left
    SpannIndex& ix = (*ctx)->index_unlocked();
    EXPECT_FALSE(ix.commit_pending());
    uint64_t postings = ix.tree().root_state().posting_count;
    // One posting means that the split was undone or never took hold, two that it was completed.
    // Either is fine as long as no records of the other outcome remain.
    EXPECT_TRUE(postings == 1 || postings == 2) << n;
    ExpectNoStrayRecords(*store, ix, n);
    EXPECT_EQ((*ctx)->count(), 301u);
    Vec out(4);
    int probe = 0;
    for (const auto& [id, v] : all) {
      ASSERT_TRUE(*(*ctx)->get(Id(id), out)) << id;
      // Every vector is read back, but just every 15th is searched for, 20 queries a round, to
      // keep the many rounds affordable.
      if (++probe % 15 != 0) continue;
      auto hits = (*ctx)->query(v, 1, ProfileParams(QueryProfile::kPrecise));
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ(std::string(hits->at(0).id.begin(), hits->at(0).id.end()), id) << n;
    }
  }
}

TEST(VectorContextTest, MaintenanceKeepsRecall) {
  constexpr uint64_t kDim = 64;
  constexpr int kCount = 20000;
  std::mt19937 rng(11);
  auto store = std::make_shared<storage::MemoryVectorStore>();
  auto ctx = Create(store, kDim);
  std::map<std::string, Vec> all;
  for (int i = 0; i < kCount; ++i) {
    std::string id = "v" + std::to_string(i);
    Vec v = RandomVec(rng, kDim);
    ASSERT_TRUE(ctx->upsert(Id(id), v).ok());
    all[id] = std::move(v);
    ASSERT_TRUE(ctx->drain_maintenance(8).ok());
  }
  // One call runs at most 1000 jobs, so it is repeated until the second number, the jobs left,
  // reaches 0. The checks below hold for a settled tree, not for one with splits outstanding.
  for (;;) {
    auto r = ctx->drain_maintenance(1000);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    if (r->second == 0) break;
  }
  SpannIndex& ix = ctx->index_unlocked();
  EXPECT_GE(ix.tree().root_state().posting_count, 50u);  // postings have split
  EXPECT_EQ(ctx->count(), static_cast<uint64_t>(kCount));
  std::vector<uint64_t> postings = TreePostings(ix);
  // The count kept in the root must agree with what the walk finds; a posting lost from a node or
  // listed twice would make them differ.
  EXPECT_EQ(postings.size(), ix.tree().root_state().posting_count);
  for (uint64_t p : postings) {
    auto meta = load_posting_meta(*store, p);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_LE((*meta)->live_count, ix.config().posting_split_threshold);
  }
  double recall = Recall(*ctx, all, rng, 200);
  EXPECT_GE(recall, 0.95);
  std::printf("recall@10 after build: %.4f over %zu postings\n", recall, postings.size());

  // Removes the even numbers, 10000 of 20000, and takes them out of the map too, so that the exact
  // scan ranks the same vectors as the index.
  for (int i = 0; i < kCount; i += 2) {
    std::string id = "v" + std::to_string(i);
    ASSERT_TRUE(*ctx->remove(Id(id)));
    all.erase(id);
  }
  for (;;) {
    auto r = ctx->drain_maintenance(1000);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    if (r->second == 0) break;
  }
  EXPECT_EQ(ctx->count(), static_cast<uint64_t>(kCount / 2));
  recall = Recall(*ctx, all, rng, 200);
  EXPECT_GE(recall, 0.95);
  std::printf("recall@10 after deleting half: %.4f\n", recall);
}

// Tight, well separated clusters, added in random order from an empty index: early postings mix
// clusters, later splits make pure ones, and reassignment moves vectors into them. No vector may
// end up held only by postings much farther than the nearest centroid: a reassignment ranks over
// the neighbourhood of one posting and must not drop a vector from a better posting outside it.
TEST(VectorContextTest, ReassignmentKeepsVectorsNearTheirBestPosting) {
  constexpr uint64_t kDim = 32;
  constexpr int kClusters = 24, kCount = 12000;
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0, 1);
  std::vector<Vec> centres(kClusters, Vec(kDim));
  for (Vec& c : centres)
    for (float& x : c) x = g(rng);
  auto store = std::make_shared<storage::MemoryVectorStore>();
  auto ctx = Create(store, kDim, Metric::kCosine);
  std::vector<Vec> data;
  for (int i = 0; i < kCount; ++i) {
    Vec v = centres[rng() % kClusters];
    for (float& x : v) x += 0.3f * g(rng);
    ASSERT_TRUE(ctx->upsert(Id("v" + std::to_string(i)), v).ok());
    data.push_back(std::move(v));
    // Draining once per 64 inserts lets jobs pile up and postings grow in between. The inserts
    // after the last full group are handled by the loop below.
    if (i % 64 == 63) {
      ASSERT_TRUE(ctx->drain_maintenance(64).ok());
    }
  }
  for (;;) {
    auto r = ctx->drain_maintenance(1000);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    if (r->second == 0) break;
  }
  SpannIndex& ix = ctx->index_unlocked();
  std::vector<std::pair<uint64_t, Vec>> centroids;
  for (uint64_t p : TreePostings(ix)) {
    Vec c;
    auto found = ix.records().read_f32_record(centroid_key(p), kDim, c);
    ASSERT_TRUE(found.ok() && *found);
    centroids.emplace_back(p, std::move(c));
  }
  // With fewer postings one neighbourhood could cover nearly all of them, and the case this test
  // is about would not arise.
  ASSERT_GT(centroids.size(), 2 * ix.config().reassign_nearby_count) << "a pool sees a part";
  int far = 0;
  for (int i = 0; i < kCount; i += 7) {
    auto id = ix.records().lookup_external_id(Id("v" + std::to_string(i)));
    ASSERT_TRUE(id.ok() && id->has_value());
    auto locations = ix.records().load_locations(**id);
    ASSERT_TRUE(locations.ok());
    // Cosine cannot go below -1, so -2 marks "no posting seen". A vector whose locations match no
    // posting in the tree keeps it and is counted as far.
    float own = -2, best = -2;
    for (const auto& [p, c] : centroids) {
      float s = distance::kernels::cosine(data[i], c);
      best = std::max(best, s);
      if (std::find(locations->begin(), locations->end(), p) != locations->end())
        own = std::max(own, s);
    }
    // The best posting overall against the best one holding the vector: 0.90 and 0.84 differ by
    // 0.06 and count, 0.90 and 0.87 do not. Small gaps are allowed, since a vector need not sit in
    // its very nearest posting.
    far += best - own > 0.05f;
  }
  EXPECT_EQ(far, 0) << "vectors held only far from their nearest centroid";
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
