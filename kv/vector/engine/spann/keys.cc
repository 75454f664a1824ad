/*
 * Builds the external-id key, whose length varies with the id, and recovers a node id from a tree
 * link key by reversing IdKey's big-endian layout.
 */
#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann {

Bytes extmap_key(ByteView external_id) {
  Bytes k;
  k.reserve(2 + external_id.size());
  k.push_back('x');
  k.push_back('/');
  k.insert(k.end(), external_id.begin(), external_id.end());
  return k;
}

std::optional<uint64_t> parse_node_link_key(ByteView key) {
  if (key.size() != 11 || key[0] != 't' || key[1] != 'n' || key[2] != '/') return std::nullopt;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | key[3 + i];
  return id;
}

}  // namespace kv::vector::engine::spann
