/*
 * Tests topology batches against a MapStore: when a batch counts its images as complete, how a
 * commit reshapes the centroid tree, and what remains after a commit is cut short. The commit
 * tests open a tree, fill a batch from TopologyBatch::start, commit it and compare root state,
 * search results or raw store contents. WalkTree gathers the ids reachable from the root, and
 * ExpectNoStrayRecords uses them to show that nothing else was left behind.
 */
#include "kv/vector/engine/spann/tree/topology.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/map_store_for_test.h"
#include "kv/vector/engine/spann/tree/tree_search.h"

namespace kv::vector::engine::spann::tree {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kChunkCap = 16;

// With at most 8 entries to a node, ten postings already need a second level, so even tiny trees
// split.
TreeConfig SmallConfig() { return TreeConfig{8, 2, 4, 8}; }

// Builds a new tree from what the store holds, so a second Open on one store acts as a restart.
std::unique_ptr<CentroidTree> Open(storage::VectorStore& s, TreeConfig cfg = SmallConfig()) {
  auto t = CentroidTree::open(s, kDim, Metric::kEuclidean, cfg, kDefaultRotationSeed, 4, kChunkCap);
  EXPECT_TRUE(t.ok());
  return std::move(t).value();
}

// One chunk image matches a count of 1, which keeps the batch complete; later retirements of these
// postings pass the same 1.
PostingId AddPosting(TopologyBatch& b, std::vector<float> c) {
  return b.create_posting(std::move(c), Bytes{1}, Bytes{2}, {Bytes{3}}, 1);
}

std::vector<float> Point(std::mt19937& rng, int cluster) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  // Bit i of cluster shifts coordinate i by 10, well beyond the unit noise. Cluster 5 is binary
  // 101, so coordinates 0 and 2 centre on 10 and the others on 0.
  for (uint64_t i = 0; i < kDim; ++i)
    v[i] = n(rng) + 10.0f * static_cast<float>((cluster >> i) & 1);
  return v;
}

struct Walk {
  std::map<uint64_t, NodeLink> links;
  std::set<uint64_t> payloads;
  std::set<uint64_t> postings;
};

// Walks the stored tree from its root, checking levels and node sizes.
Walk WalkTree(CentroidTree& t) {
  Walk w;
  const RootRecord& r = t.root_state();
  if (r.height == 0) return w;
  // The root is level 1, so leaves are expected exactly where level equals height.
  std::vector<std::pair<uint64_t, uint32_t>> stack{{r.root, 1}};
  while (!stack.empty()) {
    auto [id, level] = stack.back();
    stack.pop_back();
    auto n = t.load_exact_node(id);
    EXPECT_TRUE(n.ok() && n->has_value()) << id;
    // ASSERT macros need a void function, so a missing node is recorded above and skipped here
    // before it is dereferenced.
    if (!n.ok() || !n->has_value()) continue;
    const TreeNode& node = **n;
    EXPECT_LE(node.size(), t.config().max_node_entries);
    EXPECT_GE(node.size(), 1u);
    w.links[id] = node.link();
    w.payloads.insert(node.payload_id());
    bool leaf = level == r.height;
    EXPECT_EQ(node.kind(), leaf ? NodeKind::kLeaf : NodeKind::kInternal);
    // A posting listed twice fails, because insert then returns false in its second member.
    for (uint64_t e : node.entries()) {
      if (leaf)
        EXPECT_TRUE(w.postings.insert(e).second);
      else
        stack.push_back({e, level + 1});
    }
  }
  return w;
}

// Every stored tree and posting record belongs to the tree the root reaches.
void ExpectNoStrayRecords(const testing::MapStore& s, const Walk& w) {
  for (const auto& [k, v] : s.snapshot()) {
    // Keys with an id have a three-byte prefix and eight id bytes; shorter ones such as root have
    // no id to look up.
    if (k.size() < 11) continue;
    std::string prefix = k.substr(0, 3);
    uint64_t id = 0;
    // The id is big-endian: final bytes 01 02 give 1 << 8 | 2 = 258. The cast stops bytes above
    // 127 from being sign-extended.
    for (int i = 3; i < 11; ++i) id = id << 8 | static_cast<uint8_t>(k[i]);
    bool belongs = true;
    if (prefix == "tn/") belongs = w.links.count(id) != 0;
    if (prefix == "tf/" || prefix == "tq/") belongs = w.payloads.count(id) != 0;
    if (prefix == "ct/" || prefix == "pm/" || prefix == "pc/") belongs = w.postings.count(id) != 0;
    EXPECT_TRUE(belongs) << "stray " << prefix << id;
  }
}

TEST(TopologyBatchTest, ImagesCompleteness) {
  TopologyBatch b;
  b.next_posting_id = 5;
  // A count of 300 in chunks of 128 needs three code images (128 + 128 + 44).
  EXPECT_EQ(b.create_posting({1}, Bytes{1}, Bytes{1}, std::vector<Bytes>(3), 300), 5u);
  EXPECT_EQ(b.create_posting({1}, Bytes{1}, Bytes{1}, std::vector<Bytes>(1), 1), 6u);
  EXPECT_EQ(b.next_posting_id, 7u);
  EXPECT_TRUE(b.has_complete_posting_images(128));
  EXPECT_FALSE(b.has_complete_posting_images(0));
  // A surplus image fails as well: the number must be exactly 3.
  b.created_postings[0].code_chunk_images.resize(4);
  EXPECT_FALSE(b.has_complete_posting_images(128));
  b.created_postings[0].code_chunk_images.resize(3);
  b.created_postings[1].anchor_image.clear();
  EXPECT_FALSE(b.has_complete_posting_images(128));
  b.created_postings[1].anchor_image = Bytes{1};
  // All images are whole again, so the refusal below comes from posting 6 being both created and
  // retired in one batch.
  b.retire_posting(6, {1}, 1);
  EXPECT_FALSE(b.has_complete_posting_images(128));

  TopologyBatch r;
  r.retire_posting(1, {1}, 0);
  EXPECT_TRUE(r.has_complete_posting_images(0));
}

TEST(TopologyCommitTest, RefusesStaleAndIncompleteBatchesWritingNothing) {
  testing::MapStore s;
  auto t = Open(s);
  TopologyBatch empty = TopologyBatch::start(*t);
  // A batch without changes is accepted even with a sequence number that does not follow the root.
  empty.commit_seq = 42;
  EXPECT_TRUE(commit_topology(*t, empty).ok());
  TopologyBatch stale = TopologyBatch::start(*t);
  // The fresh root already stands at 0 and the first commit makes it 1, so 0 is stale.
  stale.commit_seq = 0;
  AddPosting(stale, std::vector<float>(kDim, 1));
  auto r = commit_topology(*t, stale);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "centroid tree topology batch is stale");
  TopologyBatch bad = TopologyBatch::start(*t);
  bad.create_posting(std::vector<float>(kDim, 1), Bytes{}, Bytes{2}, {Bytes{3}}, 1);
  r = commit_topology(*t, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "topology batch has an incomplete posting image");
  TopologyBatch missing = TopologyBatch::start(*t);
  missing.retire_posting(3, std::vector<float>(kDim, 1), 1);
  r = commit_topology(*t, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "posting is missing from the centroid tree");
  // This also shows that opening a tree on an empty store writes nothing.
  EXPECT_TRUE(s.snapshot().empty());
}

TEST(TopologyCommitTest, FirstPostingAndLastRetirement) {
  testing::MapStore s;
  auto t = Open(s);
  TopologyBatch b = TopologyBatch::start(*t);
  PostingId p = AddPosting(b, std::vector<float>(kDim, 2));
  ASSERT_TRUE(commit_topology(*t, b).ok());
  EXPECT_EQ(t->root_state().height, 1u);
  EXPECT_EQ(t->root_state().posting_count, 1u);
  EXPECT_EQ(t->root_state().commit_seq, 1u);
  auto found = nearest_postings(*t, std::vector<float>(kDim, 2), 4, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].posting, p);
  // The last argument limits the results, and 0 gives an empty list rather than an error.
  EXPECT_TRUE(nearest_postings(*t, std::vector<float>(kDim, 2), 4, 0)->empty());

  TopologyBatch r = TopologyBatch::start(*t);
  r.retire_posting(p, std::vector<float>(kDim, 2), 1);
  ASSERT_TRUE(commit_topology(*t, r).ok());
  EXPECT_EQ(t->root_state().height, 0u);
  EXPECT_EQ(t->root_state().root, 0u);
  // Only the root record is left.
  auto snap = s.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "root");
  EXPECT_TRUE(nearest_postings(*t, std::vector<float>(kDim, 2), 4, 3)->empty());
}

TEST(TopologyCommitTest, HundredsOfPostingsSplitAndMerge) {
  testing::MapStore s;
  auto t = Open(s);
  std::mt19937 rng(7);
  std::map<PostingId, std::vector<float>> live;
  // live models the expected tree and is updated while a batch is filled, so check belongs after
  // the commit. It also needs live to be non-empty, since it reads live.begin().
  auto check = [&]() -> Walk {
    Walk w = WalkTree(*t);
    std::set<uint64_t> expected;
    for (const auto& [p, c] : live) expected.insert(p);
    EXPECT_EQ(w.postings, expected);
    EXPECT_EQ(t->root_state().posting_count, live.size());
    for (const auto& [p, c] : live) {
      auto found = nearest_postings(*t, c, 64, 4);
      EXPECT_TRUE(found.ok());
      if (!found.ok()) continue;
      bool hit = false;
      for (const ScoredPosting& sp : *found) hit |= sp.posting == p;
      EXPECT_TRUE(hit) << "posting " << p << " not found from its centroid";
    }
    auto cands = search_candidates(*t, live.begin()->second, 64, 4);
    EXPECT_TRUE(cands.ok());
    if (!cands.ok()) return w;
    EXPECT_EQ(cands->candidates.size(), std::min<size_t>(4, live.size()));
    EXPECT_EQ(cands->references.size(), cands->leaves.size());
    for (const QuantCandidate& c : cands->candidates) EXPECT_TRUE(cands->entry(c).ok());
    ExpectNoStrayRecords(s, w);
    return w;
  };
  for (int round = 0; round < 30; ++round) {
    TopologyBatch b = TopologyBatch::start(*t);
    for (int i = 0; i < 10; ++i) {
      std::vector<float> c = Point(rng, (round * 10 + i) % 16);
      live[AddPosting(b, c)] = c;
    }
    ASSERT_TRUE(commit_topology(*t, b).ok());
    EXPECT_FALSE(t->pending_commit());
    check();
  }
  const uint32_t grown = t->root_state().height;
  // Two levels of 8-entry nodes hold at most 64 postings, so 300 need at least three.
  EXPECT_GE(grown, 3u);
  // Retire most of them, one split-like step at a time: one old out, one new in.
  while (live.size() > 20) {
    TopologyBatch b = TopologyBatch::start(*t);
    for (int i = 0; i < 7 && live.size() > 20; ++i) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      b.retire_posting(it->first, it->second, 1);
      // Erase comes last because it invalidates the iterator that retire_posting reads from.
      live.erase(it);
    }
    if (live.size() % 3 == 0) {
      std::vector<float> c = Point(rng, 3);
      live[AddPosting(b, c)] = c;
    }
    ASSERT_TRUE(commit_topology(*t, b).ok());
    check();
  }
  EXPECT_LT(t->root_state().height, grown);  // merges and root shrinks brought it down
  Walk running = check();
  auto reopened = Open(s);
  EXPECT_EQ(reopened->root_state(), t->root_state());
  Walk again = WalkTree(*reopened);
  EXPECT_EQ(again.links, running.links);
}

TEST(TopologyCommitTest, InterruptedSplitIsWhollyOldOrWhollyNew) {
  testing::MapStore s;
  std::vector<std::vector<float>> centroids;
  std::mt19937 rng(3);
  {
    auto t = Open(s);
    TopologyBatch b = TopologyBatch::start(*t);
    // Ids start at 1, so centroids[0] belongs to posting 1, and eight postings fill the root leaf
    // exactly.
    for (int i = 0; i < 8; ++i) {
      centroids.push_back(Point(rng, i % 2));
      AddPosting(b, centroids.back());
    }
    ASSERT_TRUE(commit_topology(*t, b).ok());
  }
  const testing::MapStore::Map old_state = s.snapshot();
  // The split of posting 1: retire it, create two; the root leaf overflows and splits.
  auto split = [&](CentroidTree& t) {
    TopologyBatch b = TopologyBatch::start(t);
    b.retire_posting(1, centroids[0], 1);
    AddPosting(b, Point(rng, 0));
    AddPosting(b, Point(rng, 0));
    AddPosting(b, Point(rng, 1));
    return b;
  };
  size_t before = s.log().size();
  // Kept for every replay below: split draws new points from rng, so calling it again would give a
  // batch that cannot reproduce new_state.
  TopologyBatch clean_batch;
  {
    auto t = Open(s);
    clean_batch = split(*t);
    ASSERT_TRUE(commit_topology(*t, clean_batch).ok());
    // 8 - 1 + 3 = 10 postings exceed one leaf, hence the second level.
    EXPECT_EQ(t->root_state().height, 2u);
  }
  const testing::MapStore::Map new_state = s.snapshot();
  std::vector<std::string> log = s.log();
  size_t total = log.size() - before;
  size_t root_at = 0;
  for (size_t i = before; i < log.size(); ++i)
    if (log[i] == "root") root_at = i - before;
  // Something must be logged before root, or there would be no partly written commit to undo.
  ASSERT_GT(root_at, 0u);

  for (bool reopen : {true, false}) {
    // The first n writes get through. If root_at is 5, n = 5 refuses the root write and n = 6
    // admits it, so the commit succeeds from there on even if later steps are refused.
    for (size_t n = 0; n <= total; ++n) {
      s.restore(old_state);
      s.fail_after(n);
      auto t = Open(s);
      auto r = commit_topology(*t, clean_batch);
      EXPECT_EQ(r.ok(), n > root_at) << n;
      // The limit is lifted first because resolving has to change the store itself.
      s.fail_after(std::numeric_limits<size_t>::max());
      // Recovery must work both from a fresh tree and from the one that met the failure.
      if (reopen) t = Open(s);
      ASSERT_TRUE(resolve_pending_commit(*t).ok());
      EXPECT_FALSE(t->pending_commit());
      if (n <= root_at)
        EXPECT_TRUE(s.snapshot() == old_state) << "refused after " << n << " writes";
      else
        EXPECT_TRUE(s.snapshot() == new_state) << "refused after " << n << " writes";
      Walk w = WalkTree(*t);
      EXPECT_EQ(w.postings.size(), n <= root_at ? 8u : 10u);
    }
  }
}

TEST(TopologyCommitTest, HostNotices) {
  testing::MapStore s;
  auto t = Open(s);
  TopologyBatch b = TopologyBatch::start(*t);
  AddPosting(b, std::vector<float>(kDim, 1));
  ASSERT_TRUE(commit_topology(*t, b).ok());
  uint64_t root = t->root_state().root;
  // One byte short of the 11 in a link key.
  Bytes short_key(10, 't');
  auto r = apply_link(*t, short_key, Bytes{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "replicated tree link key has the wrong shape");
  Key15 tf = node_float_chunk_key(root, 0);
  size_t cached = t->resident().size();
  evict_tree_record(*t, tf);
  EXPECT_EQ(t->resident().size(), cached);
  Key11 tn = node_link_key(root);
  evict_tree_record(*t, tn);
  EXPECT_EQ(t->resident().size(), cached - 1);
  CommitRecord c;
  // One commit has brought the root to 1, so 9 is not next in sequence.
  c.commit_seq = 9;
  ASSERT_TRUE(apply_commit(*t, c.encode()).ok());
  ASSERT_TRUE(t->pending_commit());
  // A pending commit that follows neither side blocks writers and deletes nothing.
  auto res = resolve_pending_commit(*t);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().detail(), "topology commit sequence does not follow root");
  ASSERT_TRUE(apply_commit(*t, std::nullopt).ok());
  EXPECT_FALSE(t->pending_commit());
  RootRecord moved = t->root_state();
  // The record is taken as given: 5 is accepted although the tree holds one posting.
  moved.posting_count = 5;
  ASSERT_TRUE(apply_root(*t, moved.encode()).ok());
  EXPECT_EQ(t->root_state().posting_count, 5u);
}

}  // namespace
}  // namespace kv::vector::engine::spann::tree
