/*
 * Works out the tree that results from a batch of posting creates and retires, using private
 * copies of the nodes it touches, and lists the records to write and to delete. Each op walks down
 * from the root, loading nodes and noting their parents on the way; a create may then split nodes
 * upwards, and a retire may merge or drop them. Finishing gives each changed stored node and its
 * ancestors fresh ids, so the old records can stay untouched until a new root is written. The
 * tree's own root state is not changed here.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kv/vector/engine/spann/tree/topology.h"
#include "kv/vector/engine/spann/tree/two_means.h"
#include "kv/vector/engine/topk/topk.h"

namespace kv::vector::engine::spann::tree {
namespace {

constexpr std::string_view kNodeMissing = "centroid tree node is missing";
constexpr std::string_view kPostingMissing = "posting is missing from the centroid tree";
constexpr std::string_view kParentBroken = "centroid tree parent link is broken";

// Holds the half-changed tree for one batch. After an error it must be thrown away, since an op
// may stop with nodes already dropped or split.
class WorkingTree {
 public:
  WorkingTree(CentroidTree& tree, uint64_t next_node_id)
      : tree_(tree),
        metric_(MetricCode(tree.metric())),
        cfg_(tree.config()),
        root_(tree.root_state().root),
        height_(tree.root_state().height),
        next_node_id_(next_node_id) {}

  VectorStatus create(PostingId p, std::span<const float> c);
  VectorStatus retire(PostingId p, std::span<const float> c);
  VectorResult<TopologyChanges> finish(const TopologyBatch& batch);

 private:
  VectorStatus ensure_loaded(uint64_t id);
  // The id must have been loaded or added before. The reference survives later insertions into the
  // map, but not drop_node on the same id.
  TreeNode& node(uint64_t id, const char* what) {
    auto it = nodes_.find(id);
    ZV_VEC_CHECK(it != nodes_.end(), what);
    return it->second;
  }
  uint64_t parent_of(uint64_t id) {
    auto it = parents_.find(id);
    ZV_VEC_CHECK(it != parents_.end(), "non-root node has a recorded parent");
    return it->second;
  }
  // After a split or merge the children sit under a new id. Without this, later walks upwards
  // would reach a node that has been dropped. The children need not be loaded.
  void record_child_parents(uint64_t id) {
    const TreeNode& n = node(id, "dirty node is loaded");
    if (n.kind() != NodeKind::kInternal) return;
    for (uint64_t child : n.entries()) parents_[child] = id;
  }
  TreeNode drop_node(uint64_t id);
  // The caller still has to record the parent of the new node. Ids only go up, so a created node
  // that is dropped again leaves a gap.
  uint64_t add_fresh(TreeNode n) {
    uint64_t id = next_node_id_++;
    nodes_.emplace(id, std::move(n));
    created_.insert(id);
    dirty_.insert(id);
    return id;
  }
  float sim(std::span<const float> a, std::span<const float> b) const {
    return similarity(metric_, a, b);
  }
  VectorResult<uint64_t> locate(PostingId p, std::span<const float> c);
  VectorStatus handle_underflow(uint64_t id);

  CentroidTree& tree_;
  uint8_t metric_;
  TreeConfig cfg_;
  std::unordered_map<uint64_t, TreeNode> nodes_;
  // Payload id and entry count as loaded, before any edit. The count is needed later to work out
  // which chunk keys to delete.
  std::unordered_map<uint64_t, ObjectRef> stored_payloads_;
  // Child to parent, filled while walking down, so it covers only the parts of the tree that were
  // visited or rebuilt. The root has no entry.
  std::unordered_map<uint64_t, uint64_t> parents_;
  // Nodes whose content changed; finish adds the ancestors that only need new child ids.
  std::unordered_set<uint64_t> dirty_;
  // Ids handed out in this batch. They have no stored records yet, so they can keep their id in
  // finish and need no deletion when dropped.
  std::unordered_set<uint64_t> created_;
  std::vector<uint64_t> dropped_nodes_;
  std::vector<ObjectRef> dropped_payloads_;
  uint64_t root_;
  uint32_t height_;
  uint64_t next_node_id_;
  int64_t creates_ = 0;
  int64_t retires_ = 0;
};

VectorStatus WorkingTree::ensure_loaded(uint64_t id) {
  if (nodes_.count(id)) return {};
  ZV_VEC_ASSIGN(std::optional<TreeNode> n, tree_.load_exact_node(id));
  if (!n) return VectorError::Corrupt(kNodeMissing);
  // Taken before the node is moved into the map, where pushes and removals would change its size.
  stored_payloads_[id] = ObjectRef{n->payload_id(), static_cast<uint32_t>(n->size())};
  nodes_.emplace(id, std::move(*n));
  return {};
}

// Takes the node out and returns its content for a split or merge. A stored node is also noted for
// deletion with its original payload; one created in this batch disappears without a trace.
TreeNode WorkingTree::drop_node(uint64_t id) {
  auto it = nodes_.find(id);
  ZV_VEC_CHECK(it != nodes_.end(), "dropped node is loaded");
  TreeNode n = std::move(it->second);
  nodes_.erase(it);
  dirty_.erase(id);
  parents_.erase(id);
  if (created_.erase(id)) return n;
  dropped_nodes_.push_back(id);
  auto sp = stored_payloads_.find(id);
  ZV_VEC_CHECK(sp != stored_payloads_.end(), "loaded node has its original payload reference");
  dropped_payloads_.push_back(sp->second);
  return n;
}

// Follows the single most similar child at each level, adds the posting to the leaf reached, then
// splits upwards while a node is over the limit. With a limit of 4 and next id 6, a fifth entry in
// root leaf 5 yields leaves 6 and 7 under a new root 8, and the height goes from 1 to 2.
VectorStatus WorkingTree::create(PostingId p, std::span<const float> c) {
  ++creates_;
  if (height_ == 0) {
    TreeNode leaf(NodeKind::kLeaf, tree_.dim(), 0);
    leaf.push(p, c);
    root_ = add_fresh(std::move(leaf));
    height_ = 1;
    return {};
  }
  uint64_t id = root_;
  for (uint32_t level = 0; level + 1 < height_; ++level) {
    ZV_VEC_TRY(ensure_loaded(id));
    const TreeNode& n = node(id, "parent is loaded");
    if (n.size() == 0) return VectorError::Corrupt(kNodeMissing);
    size_t best = 0;
    float best_sim = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n.size(); ++i) {
      float s = sim(n.centroid(i), c);
      // The strict comparison keeps the first of equal children. A NaN similarity never wins, and
      // if no child wins, entry 0 is used.
      if (s > best_sim) {
        best = i;
        best_sim = s;
      }
    }
    uint64_t child = n.entries()[best];
    // The split loop below climbs back along these entries.
    parents_[child] = id;
    id = child;
  }
  ZV_VEC_TRY(ensure_loaded(id));
  node(id, "leaf is loaded").push(p, c);
  dirty_.insert(id);
  while (node(id, "dirty node is loaded").size() > cfg_.max_node_entries) {
    // Read before the split, because drop_node erases the parent entry of this id.
    std::optional<uint64_t> parent;
    if (id != root_) parent = parent_of(id);
    NodeSplit split = split_node(drop_node(id), metric_, cfg_);
    uint64_t a = add_fresh(std::move(split.first));
    uint64_t b = add_fresh(std::move(split.second));
    record_child_parents(a);
    record_child_parents(b);
    // The root itself was split: a new root takes both halves and the tree grows by one level.
    // Nothing lies above it, so the loop ends.
    if (!parent) {
      TreeNode r(NodeKind::kInternal, tree_.dim(), 0);
      r.push(a, split.first_centroid);
      r.push(b, split.second_centroid);
      uint64_t rid = add_fresh(std::move(r));
      parents_[a] = rid;
      parents_[b] = rid;
      root_ = rid;
      ++height_;
      break;
    }
    TreeNode& pn = node(*parent, "parent is loaded");
    std::optional<size_t> pos = pn.position_of_child(id);
    if (!pos) return VectorError::Corrupt(kParentBroken);
    ZV_VEC_CHECK(split.first_centroid.size() == tree_.dim(), "split centroid has the dimension");
    // The first half takes over the old child's slot and the second is appended. The parent thus
    // grows by one entry and may be over the limit itself, which the next pass checks.
    pn.set_entry(*pos, a, split.first_centroid);
    pn.push(b, split.second_centroid);
    dirty_.insert(*parent);
    parents_[a] = *parent;
    parents_[b] = *parent;
    id = *parent;
  }
  return {};
}

// Finds the leaf that holds the posting. The centroid only steers a beam search; if that misses,
// the whole tree is walked, so a poor centroid costs time but does not lose the posting. With
// height 1 the beam is just the root leaf.
VectorResult<uint64_t> WorkingTree::locate(PostingId p, std::span<const float> c) {
  struct Cand {
    float sim;
    uint64_t child;
    uint64_t node;
  };
  std::vector<uint64_t> beam{root_};
  for (uint32_t level = 0; level + 1 < height_; ++level) {
    std::vector<Cand> cands;
    for (uint64_t id : beam) {
      ZV_VEC_TRY(ensure_loaded(id));
      const TreeNode& n = node(id, "parent is loaded");
      for (size_t i = 0; i < n.size(); ++i)
        cands.push_back({sim(n.centroid(i), c), n.entries()[i], id});
    }
    // Raw float comparison stops being a valid sort order once a NaN appears, so the sort uses an
    // order key instead.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
      return topk::total_order_key(a.sim) > topk::total_order_key(b.sim);
    });
    if (cands.size() > cfg_.beam_width) cands.resize(cfg_.beam_width);
    beam.clear();
    for (const Cand& k : cands) {
      parents_[k.child] = k.node;
      beam.push_back(k.child);
    }
  }
  for (uint64_t id : beam) {
    ZV_VEC_TRY(ensure_loaded(id));
    if (node(id, "located leaf is loaded").position_of_child(p)) return id;
  }
  // Full walk from the root. It records parents for each child it sees, because the underflow
  // handling needs the chain above whichever leaf is found.
  std::vector<uint64_t> stack{root_};
  while (!stack.empty()) {
    uint64_t id = stack.back();
    stack.pop_back();
    ZV_VEC_TRY(ensure_loaded(id));
    const TreeNode& n = node(id, "located leaf is loaded");
    if (n.kind() == NodeKind::kInternal) {
      for (uint64_t child : n.entries()) {
        stack.push_back(child);
        parents_[child] = id;
      }
    } else if (n.position_of_child(p)) {
      return id;
    }
  }
  return VectorError::Corrupt(kPostingMissing);
}

VectorStatus WorkingTree::retire(PostingId p, std::span<const float> c) {
  ++retires_;
  if (height_ == 0) return VectorError::Corrupt(kPostingMissing);
  ZV_VEC_ASSIGN(uint64_t leaf, locate(p, c));
  TreeNode& n = node(leaf, "located leaf is loaded");
  std::optional<size_t> pos = n.position_of_child(p);
  ZV_VEC_CHECK(pos.has_value(), "located leaf holds pid");
  n.remove(*pos);
  dirty_.insert(leaf);
  return handle_underflow(leaf);
}

// Repairs the tree upwards from a node that lost an entry. An empty node is removed from its
// parent, a node below the minimum is merged with its most similar sibling if both fit in one
// node, and the climb goes on while the parent shrinks.
VectorStatus WorkingTree::handle_underflow(uint64_t id) {
  for (;;) {
    if (id == root_) {
      TreeNode& r = node(id, "dirty node is loaded");
      // An internal root with one child adds nothing to routing, so the child becomes the root.
      // The loop repeats, as the child may be in the same state.
      if (r.size() == 1 && r.kind() == NodeKind::kInternal) {
        uint64_t child = r.entries()[0];
        drop_node(id);
        // The new root must have no parent entry, or the ancestor walk in finish would climb to
        // the dropped root.
        parents_.erase(child);
        root_ = child;
        --height_;
        // The remaining child may never have been read, and the next pass needs it in the map.
        ZV_VEC_TRY(ensure_loaded(child));
        id = child;
        continue;
      }
      // The last posting is gone. Height 0 marks the empty tree, from which create starts again
      // with a new leaf.
      if (r.size() == 0) {
        drop_node(id);
        root_ = 0;
        height_ = 0;
      }
      return {};
    }
    uint64_t parent = parent_of(id);
    TreeNode& n = node(id, "dirty node is loaded");
    if (n.size() == 0) {
      drop_node(id);
      TreeNode& pn = node(parent, "parent is loaded");
      std::optional<size_t> pos = pn.position_of_child(id);
      if (!pos) return VectorError::Corrupt(kParentBroken);
      pn.remove(*pos);
      dirty_.insert(parent);
      id = parent;
      continue;
    }
    if (n.size() >= cfg_.min_node_entries) return {};
    TreeNode& pn = node(parent, "parent is loaded");
    std::optional<size_t> pos = pn.position_of_child(id);
    if (!pos) return VectorError::Corrupt(kParentBroken);
    std::vector<float> row(pn.centroid(*pos).begin(), pn.centroid(*pos).end());
    std::optional<uint64_t> sibling;
    float best = 0;
    for (size_t i = 0; i < pn.size(); ++i) {
      if (i == *pos) continue;
      float s = sim(pn.centroid(i), row);
      // The first sibling is taken whatever its value, so the starting 0 of best does not matter
      // and negative similarities work.
      if (!sibling || s > best) {
        sibling = pn.entries()[i];
        best = s;
      }
    }
    // An only child has nobody to merge with and stays below the minimum.
    if (!sibling) return {};
    ZV_VEC_TRY(ensure_loaded(*sibling));
    size_t own = node(id, "dirty node is loaded").size();
    // With a minimum of 2 and a maximum of 4, a node of 1 merges with a sibling of 3 but not with
    // one of 4, where it stays underfull.
    if (own + node(*sibling, "dirty node is loaded").size() > cfg_.max_node_entries) return {};
    TreeNode merged = drop_node(id);
    TreeNode other = drop_node(*sibling);
    merged.extend_from(other);
    uint64_t m = add_fresh(std::move(merged));
    record_child_parents(m);
    std::vector<float> rc = routing_centroid(node(m, "dirty node is loaded"));
    TreeNode& pp = node(parent, "parent is loaded");
    std::optional<size_t> a = pp.position_of_child(id);
    if (!a) return VectorError::Corrupt(kParentBroken);
    pp.remove(*a);
    // Looked up only after the first removal, which may have moved the entries.
    std::optional<size_t> b = pp.position_of_child(*sibling);
    if (!b) return VectorError::Corrupt(kParentBroken);
    pp.remove(*b);
    // Two entries became one, so the parent is now shorter by one and is checked next.
    pp.push(m, rc);
    dirty_.insert(parent);
    parents_[m] = parent;
    id = parent;
  }
}

// Turns the edited nodes into records to write and old ones to retire. If root leaf 5 merely
// gained an entry and the next id is 6, it is written as node 6 with payload 6, node 5 and payload
// 5 are retired, and the next id becomes 7.
VectorResult<TopologyChanges> WorkingTree::finish(const TopologyBatch& batch) {
  // This copy separates nodes with changed content from ancestors added below, which only need new
  // child ids.
  std::unordered_set<uint64_t> d0 = dirty_;
  for (uint64_t id : d0) {
    for (auto it = parents_.find(id); it != parents_.end(); it = parents_.find(it->second)) {
      // An ancestor that is already dirty has its own walk, either done or still to come, so this
      // one can stop.
      if (!dirty_.insert(it->second).second) break;
    }
  }
  std::vector<uint64_t> order(dirty_.begin(), dirty_.end());
  // Sorting makes the new ids independent of the hash set's order.
  std::sort(order.begin(), order.end());
  std::unordered_map<uint64_t, uint64_t> renumbered;
  std::vector<uint64_t> renumbered_old;
  for (uint64_t id : order) {
    if (created_.count(id)) continue;
    renumbered[id] = next_node_id_++;
    renumbered_old.push_back(id);
  }
  TopologyChanges out;
  std::vector<ObjectRef> rewritten_payloads;
  const quantize::FhtRotator& rotator = tree_.quantizer().rotator;
  for (uint64_t id : order) {
    auto it = nodes_.find(id);
    ZV_VEC_CHECK(it != nodes_.end(), "dirty node is loaded");
    TreeNode n = std::move(it->second);
    nodes_.erase(it);
    if (n.kind() == NodeKind::kInternal) {
      for (size_t i = 0; i < n.size(); ++i) {
        auto r = renumbered.find(n.entries()[i]);
        if (r == renumbered.end()) continue;
        // Copied out first, because centroid(i) views the row that set_entry writes to.
        std::vector<float> row(n.centroid(i).begin(), n.centroid(i).end());
        n.set_entry(i, r->second, row);
      }
    }
    bool is_created = created_.count(id) != 0;
    uint64_t new_id = is_created ? id : renumbered.at(id);
    // Changed or created nodes get a new payload and code blob under their new id. The rest are
    // ancestors with new child ids only: just the link is written, and it goes on naming the old
    // payload, which therefore must not be retired.
    if (is_created || d0.count(id)) {
      if (!is_created) rewritten_payloads.push_back(stored_payloads_.at(id));
      n.set_payload_id(new_id);
      out.payload_images.emplace_back(new_id, n.encode_payload());
      out.code_blobs.emplace_back(new_id,
                                  encode_node_code_blob(n, rotator, tree_.quantizer().bits));
      out.written_payloads.push_back({new_id, static_cast<uint32_t>(n.size())});
    } else {
      const ObjectRef& stored = stored_payloads_.at(id);
      if (n.payload_id() != stored.id || n.size() != stored.entry_count)
        return VectorError::Corrupt(
            "repoint-only node changed its payload identity or entry count");
    }
    out.links.emplace_back(new_id, n.link());
  }
  out.retired_nodes = dropped_nodes_;
  out.retired_nodes.insert(out.retired_nodes.end(), renumbered_old.begin(), renumbered_old.end());
  out.retired_payloads = dropped_payloads_;
  out.retired_payloads.insert(out.retired_payloads.end(), rewritten_payloads.begin(),
                              rewritten_payloads.end());
  // Signed, so that more retires than postings shows up as a negative count: 2 + 0 - 3 = -1.
  int64_t count = static_cast<int64_t>(tree_.root_state().posting_count) + creates_ - retires_;
  if (count < 0) return VectorError::Corrupt("posting count underflow");
  out.posting_count = static_cast<uint64_t>(count);
  // An empty tree keeps root id 0; otherwise the root may itself have been renumbered.
  if (height_ > 0) {
    auto r = renumbered.find(root_);
    out.root = r == renumbered.end() ? root_ : r->second;
  }
  out.height = height_;
  out.commit_seq = batch.commit_seq;
  out.next_posting_id = batch.next_posting_id;
  out.next_node_id = next_node_id_;
  return out;
}

}  // namespace

// The ops run in batch order, and each one sees the tree as the earlier ones left it. The caller
// gets either the full list of changes or an error.
VectorResult<TopologyChanges> apply_topology_batch(CentroidTree& tree, const TopologyBatch& batch) {
  WorkingTree w(tree, batch.next_node_id);
  for (const TreeOp& op : batch.ops) {
    if (op.kind == TreeOp::Kind::kCreate) {
      ZV_VEC_TRY(w.create(op.posting, op.centroid));
    } else {
      ZV_VEC_TRY(w.retire(op.posting, op.centroid));
    }
  }
  return w.finish(batch);
}

}  // namespace kv::vector::engine::spann::tree
