/*
 * Caches tree nodes by id, each with its link and, once needed, its code blob, and keeps a running
 * byte total. A change puts a new node object in the map instead of editing the one there, so
 * references already handed out keep a consistent view. load_link comes first in a lookup, and
 * ensure_node_codes then adds the codes for the node it returned. Changes to the map and the total
 * happen under the write lock.
 */
#include "kv/vector/engine/spann/tree/resident_tree.h"

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/node_codes.h"

namespace kv::vector::engine::spann::tree {

uint64_t ResidentNode::byte_figure() const {
  uint64_t ids = link ? 8 * link->entries.size() : 0;
  // A node with 2 entries counts 16 + 104 = 120 bytes without codes, and 16 + 500 + 144 = 660 with
  // a 500-byte blob.
  return codes ? ids + codes->size() + 144 : ids + 104;
}

size_t ResidentTree::size() const {
  PoisonReadLock l(mu_);
  return nodes_.size();
}

ResidentNodeRef ResidentTree::find(uint64_t node_id) const {
  PoisonReadLock l(mu_);
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? nullptr : it->second;
}

void ResidentTree::insert_locked(uint64_t node_id, ResidentNodeRef node) {
  // The caller must hold the write lock, and node must not be null. The new figure is added before
  // the old one is taken off, so the unsigned total does not dip below zero in between.
  bytes_.fetch_add(node->byte_figure(), std::memory_order_relaxed);
  auto [it, inserted] = nodes_.try_emplace(node_id, node);
  if (!inserted) {
    bytes_.fetch_sub(it->second->byte_figure(), std::memory_order_relaxed);
    it->second = std::move(node);
  }
}

void ResidentTree::insert(uint64_t node_id, ResidentNodeRef node) {
  PoisonWriteLock l(mu_);
  insert_locked(node_id, std::move(node));
}

void ResidentTree::evict(uint64_t node_id) {
  PoisonWriteLock l(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  // Must come before the erase, which ends the entry that the figure is read from.
  bytes_.fetch_sub(it->second->byte_figure(), std::memory_order_relaxed);
  nodes_.erase(it);
}

VectorResult<ResidentNodeRef> ResidentTree::load_link(storage::VectorStore& store,
                                                      uint64_t node_id) {
  // The lock is not held during the store read, so two threads may load the same node. The later
  // insert replaces the earlier one and the byte total stays right.
  if (ResidentNodeRef hit = find(node_id)) return hit;
  Bytes value;
  ZV_VEC_ASSIGN(bool found, store.read_into(node_link_key(node_id), value));
  // Absence is not cached, so the next call asks the store again.
  if (!found) return ResidentNodeRef();
  ZV_VEC_ASSIGN(NodeLink link, NodeLink::decode(value));
  auto node = std::make_shared<ResidentNode>();
  node->link = std::make_shared<const NodeLink>(std::move(link));
  ResidentNodeRef ref = node;
  insert(node_id, ref);
  return ref;
}

VectorResult<std::shared_ptr<const Bytes>> ResidentTree::ensure_node_codes(
    storage::VectorStore& store, uint64_t node_id, const ResidentNodeRef& node,
    uint64_t padded_dim) {
  // Without codes the node must have a link, since the payload id and the expected count come from
  // it.
  if (node->codes) return node->codes;
  ZV_VEC_ASSIGN(
      std::optional<Bytes> blob,
      load_node_code_blob(store, node->link->payload_id, padded_dim, node->link->entries.size()));
  if (!blob) return std::shared_ptr<const Bytes>();
  auto fresh = std::make_shared<ResidentNode>();
  fresh->link = node->link;
  fresh->codes = std::make_shared<const Bytes>(std::move(*blob));
  insert(node_id, fresh);
  return fresh->codes;
}

VectorStatus ResidentTree::replace_link(uint64_t node_id, ByteView link_bytes) {
  // Decoded before the lock is taken and the map is touched, so malformed bytes leave the cache as
  // it was.
  ZV_VEC_ASSIGN(NodeLink link, NodeLink::decode(link_bytes));
  PoisonWriteLock l(mu_);
  auto node = std::make_shared<ResidentNode>();
  auto it = nodes_.find(node_id);
  // Codes belong to a payload, so they carry over while the payload id is unchanged and are
  // dropped otherwise.
  if (it != nodes_.end() && it->second->codes && it->second->link &&
      it->second->link->payload_id == link.payload_id)
    node->codes = it->second->codes;
  node->link = std::make_shared<const NodeLink>(std::move(link));
  insert_locked(node_id, node);
  return {};
}

void ResidentTree::apply_commit(const std::vector<std::pair<uint64_t, NodeLink>>& links,
                                const std::vector<std::pair<uint64_t, Bytes>>& blobs,
                                const std::vector<uint64_t>& retired) {
  PoisonWriteLock l(mu_);
  std::unordered_map<uint64_t, std::shared_ptr<const Bytes>> by_payload;
  // Retired nodes go first so that their codes can be passed on. If node 7 with payload 30 is
  // retired and node 12 is linked to payload 30, node 12 takes over the codes without a load.
  for (uint64_t id : retired) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    if (it->second->codes && it->second->link)
      by_payload[it->second->link->payload_id] = it->second->codes;
    bytes_.fetch_sub(it->second->byte_figure(), std::memory_order_relaxed);
    nodes_.erase(it);
  }
  // New blobs come after the retired codes and win for the same payload id.
  for (const auto& [payload, blob] : blobs)
    by_payload[payload] = std::make_shared<const Bytes>(blob);
  for (const auto& [node_id, link] : links) {
    auto node = std::make_shared<ResidentNode>();
    node->link = std::make_shared<const NodeLink>(link);
    auto it = by_payload.find(link.payload_id);
    // A node that is relinked without being retired keeps no codes unless blobs supplies its
    // payload; ensure_node_codes can load them later.
    if (it != by_payload.end()) node->codes = it->second;
    insert_locked(node_id, node);
  }
}

}  // namespace kv::vector::engine::spann::tree
