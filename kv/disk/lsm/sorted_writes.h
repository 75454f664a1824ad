// The order of an LSM batch's writes (IndexedBatch in lsm_database.cc): each write by its key's
// group and the 16 bytes after the prefix its group shares, and a radix sort of large batches
// in that order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kv::disk::lsm {

// One write of a batch, as the sort sees it.
struct SortedWrite {
  // The 16 key bytes after the prefix the key's group shares, big-endian, zero-padded.
  uint64_t head;
  uint64_t head2;
  uint32_t index;  // the write's place in the batch
  uint8_t group;
  bool shares;  // a stored key, in a group
};

// The 8 bytes of `k` from `from` on as a big-endian word, zero-padded past the key's end (a
// SortedWrite's head and head2).
inline uint64_t HeadWord(std::string_view k, size_t from) {
  uint64_t w = 0;
  if (from + 8 <= k.size()) {
    std::memcpy(&w, k.data() + from, 8);
    return __builtin_bswap64(w);
  }
  for (size_t j = 0; j < 8; ++j) {
    w = (w << 8) | (from + j < k.size() ? static_cast<uint8_t>(k[from + j]) : 0);
  }
  return w;
}

// The buffers of RadixSortWrites (a caller may keep them for its next sorts).
struct RadixSortBuffers {
  std::vector<SortedWrite> rows, other, spare;
  std::vector<std::array<uint32_t, 256>> counts;
};

// Sorts `order` as `less` does, where `less` orders two rows that both share a group by the
// group, head and head2, then by `tail_less` (which ends in the place in the batch), and every
// other pair its own way. The rows that share a group (nearly all of a batch) go through a
// least-significant-digit radix sort, one pass per byte that varies among them (stable: rows
// keep the order they came in, the batch's), and then each run of equal heads by `tail_less`
// unless it is in order already (one key written many times); the other rows (few) by `less`.
// Those fall before the grouped rows or after them all: `before` tells which.
template <typename Less, typename TailLess, typename Before>
void RadixSortWrites(std::vector<SortedWrite>& order, const Less& less, const TailLess& tail_less,
                     const Before& before, RadixSortBuffers& buf) {
  std::vector<SortedWrite>& rows = buf.rows;
  std::vector<SortedWrite>& other = buf.other;
  rows.clear();
  other.clear();
  rows.reserve(order.size());
  for (const SortedWrite& o : order) (o.shares ? rows : other).push_back(o);
  // The digits, least significant first: head2's 8 bytes, head's 8, the group.
  constexpr int kDigits = 17;
  auto digit = [](const SortedWrite& o, int d) -> uint8_t {
    if (d < 8) return static_cast<uint8_t>(o.head2 >> (8 * d));
    if (d < 16) return static_cast<uint8_t>(o.head >> (8 * (d - 8)));
    return o.group;
  };
  buf.counts.assign(kDigits, std::array<uint32_t, 256>{});
  for (const SortedWrite& o : rows) {
    for (int d = 0; d < 8; ++d) ++buf.counts[d][static_cast<uint8_t>(o.head2 >> (8 * d))];
    for (int d = 0; d < 8; ++d) ++buf.counts[8 + d][static_cast<uint8_t>(o.head >> (8 * d))];
    ++buf.counts[16][o.group];
  }
  std::vector<SortedWrite>& spare = buf.spare;
  spare.resize(rows.size());
  for (int d = 0; d < kDigits && !rows.empty(); ++d) {
    std::array<uint32_t, 256>& c = buf.counts[d];
    // A byte every row has alike orders nothing.
    if (c[digit(rows[0], d)] == rows.size()) continue;
    uint32_t at = 0;
    for (uint32_t& n : c) {
      const uint32_t k = n;
      n = at;
      at += k;
    }
    for (const SortedWrite& o : rows) spare[c[digit(o, d)]++] = o;
    rows.swap(spare);
  }
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j].group == rows[i].group && rows[j].head == rows[i].head &&
           rows[j].head2 == rows[i].head2) {
      ++j;
    }
    if (j - i > 1 && !std::is_sorted(rows.begin() + i, rows.begin() + j, tail_less)) {
      std::sort(rows.begin() + i, rows.begin() + j, tail_less);
    }
    i = j;
  }
  std::sort(other.begin(), other.end(), less);
  auto split = std::partition_point(other.begin(), other.end(), before);
  auto out = std::copy(other.begin(), split, order.begin());
  out = std::copy(rows.begin(), rows.end(), out);
  std::copy(split, other.end(), out);
}

}  // namespace kv::disk::lsm
