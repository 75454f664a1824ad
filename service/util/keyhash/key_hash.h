// The one key hash of the service (64-bit FNV-1a), which chooses databases, partitions and the
// node that supervises a queue. The scripts inside the key-value server compute the same hash,
// so it must stay bit for bit what it is. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace zolvex::util {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr uint64_t KeyHash(std::string_view key) {
  uint64_t h = kFnvOffsetBasis;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// The id of the node at KeyHash(a + ":" + b) modulo the number of nodes; empty text for an
// empty list (callers never pass one).
template <typename NodeList>
std::string AssignedNodeId(std::string_view a, std::string_view b, const NodeList& nodes) {
  if (nodes.empty()) return "";
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key.append(a).push_back(':');
  key.append(b);
  uint64_t index = KeyHash(key) % static_cast<uint64_t>(nodes.size());
  const auto& node = nodes[static_cast<size_t>(index)];
  if constexpr (std::is_pointer_v<std::decay_t<decltype(node)>>) {
    return node->id();
  } else {
    return node.id();
  }
}

}  // namespace zolvex::util
