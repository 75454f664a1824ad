// The order of an LSM batch's writes (IndexedBatch in lsm_database.cc): each write by its key's
// group and the 16 bytes after the prefix its group shares, and a radix sort of large batches
// in that order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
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
  // The key's bytes after the prefix its group shares, up to 0xFFFF: at most 16, the heads
  // hold the whole rest of the key (zero-padded), and two such keys with equal heads are
  // ordered by this length alone (the longer one is the shorter and zero bytes).
  uint16_t rest;
};

// Whether two rows of one group with equal heads both hold their keys' whole rests in them.
inline bool HeadsHoldKeys(const SortedWrite& a, const SortedWrite& b) {
  return a.rest <= 16 && b.rest <= 16;
}

// Whether the sorted rows `a` and `b` (b right after a) are writes of one key. Rows of one group
// tell it without reading either key: different heads, or whole rests of different lengths, are
// different keys; equal heads that hold both rests whole are one key when their lengths match.
// Otherwise same_keys() compares the keys themselves.
template <typename SameKeys>
inline bool SameKeyRows(const SortedWrite& a, const SortedWrite& b, const SameKeys& same_keys) {
  if (a.shares && b.shares) {
    if (a.group != b.group || a.head != b.head || a.head2 != b.head2) return false;
    if (HeadsHoldKeys(a, b)) return a.rest == b.rest;
    if (a.rest != b.rest && a.rest != 0xFFFF && b.rest != 0xFFFF) return false;
  }
  return same_keys();
}

// The 8 bytes of `k` from `from` on as a big-endian word, zero-padded past the key's end (a
// SortedWrite's head and head2).
inline uint64_t HeadWord(std::string_view k, size_t from) {
  uint64_t w = 0;
  if (from + 8 <= k.size()) {
    std::memcpy(&w, k.data() + from, 8);
    return __builtin_bswap64(w);
  }
  if (from >= k.size()) return 0;
  // Fewer than 8 bytes left: the key's last 8 bytes, shifted up past the ones before `from`
  // (most heads end in the key's last bytes, and most keys are longer than a word).
  if (k.size() >= 8) {
    std::memcpy(&w, k.data() + k.size() - 8, 8);
    return __builtin_bswap64(w) << (8 * (from + 8 - k.size()));
  }
  for (size_t j = 0; j < 8; ++j) {
    w = (w << 8) | (from + j < k.size() ? static_cast<uint8_t>(k[from + j]) : 0);
  }
  return w;
}

// The length of the start `a` and `b` share, given that they share their first `from` bytes
// and counting no further than `m` (at most the size of either). The keys of one group of a
// batch share tens of bytes (a stream's entries keys share the companion prefix, the stream's
// name and most of the entry id), compared here eight at a time.
inline size_t CommonUpTo(std::string_view a, std::string_view b, size_t from, size_t m) {
  static_assert(std::endian::native == std::endian::little);
  size_t j = from;
  for (; j + 8 <= m; j += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + j, 8);
    std::memcpy(&y, b.data() + j, 8);
    // The lowest differing byte is the first in memory.
    if (x != y) return j + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
  }
  while (j < m && a[j] == b[j]) ++j;
  return j;
}

// The buffers of RadixSortWrites (a caller may keep them for its next sorts).
struct RadixSortBuffers {
  std::vector<SortedWrite> rows, other, spare;
  std::vector<std::array<uint32_t, 256>> counts;
  // The packed sort's words and its counts (PackedRadixSort).
  std::vector<uint64_t> words, spare_words;
  std::vector<uint32_t> word_counts;
  // The bytes the buffers keep.
  size_t Bytes() const {
    return (rows.capacity() + other.capacity() + spare.capacity()) * sizeof(SortedWrite) +
           counts.capacity() * sizeof(counts[0]) +
           (words.capacity() + spare_words.capacity()) * sizeof(uint64_t) +
           word_counts.capacity() * sizeof(uint32_t);
  }
};

// The bits of the 17 digits of a sort row (head2's 8 bytes, head's 8, the group; least
// significant first) that vary among a batch's grouped rows, gathered into one number that
// orders the rows as their digits do: the bits that never vary order nothing. A batch's digits
// mostly vary in few of their bits (a key's decimal digits in 4 of 8, the group byte between a
// user key's first letter and a companion's zero byte), so that a batch whose 17 digits all
// vary somewhere still packs into a word, sorted in two or three passes of up to 11 bits.
class PackedDigits {
 public:
  // `mask[d]`: the bits of digit d that vary.
  explicit PackedDigits(const std::array<uint8_t, 17>& mask) {
    for (int d = 0; d < 17; ++d) {
      const uint8_t m = mask[d];
      if (m == 0) continue;
      const int w = d / 8;
      Digit& g = digits_[w][n_[w]++];
      g.shift = static_cast<uint8_t>(8 * (d % 8));
      g.at = static_cast<uint8_t>(bits_);
      // table[x]: the bits of x under m, packed low, the highest highest.
      for (int x = 0; x < 256; ++x) {
        uint8_t v = 0;
        int k = 0;
        for (int b = 0; b < 8; ++b) {
          if (!((m >> b) & 1)) continue;
          v = static_cast<uint8_t>(v | (((x >> b) & 1) << k));
          ++k;
        }
        g.table[x] = v;
      }
      bits_ += std::popcount(m);
    }
  }
  // How many bits the packed number takes.
  int Bits() const { return bits_; }
  uint64_t Of(const SortedWrite& o) const {
    uint64_t v = 0;
    const uint64_t words[3] = {o.head2, o.head, o.group};
    for (int w = 0; w < 3; ++w) {
      const uint64_t x = words[w];
      for (int j = 0; j < n_[w]; ++j) {
        const Digit& g = digits_[w][j];
        v |= static_cast<uint64_t>(g.table[static_cast<uint8_t>(x >> g.shift)]) << g.at;
      }
    }
    return v;
  }

 private:
  struct Digit {
    uint8_t shift, at;
    std::array<uint8_t, 256> table;
  };
  // By word (head2, head, group), the digits that vary.
  std::array<std::array<Digit, 8>, 3> digits_{};
  std::array<int, 3> n_{};
  int bits_ = 0;
};

// Sorts `rows` (all of them grouped) by their packed digits, stably, and returns the sorted
// words: each row's packed number above its place in `rows` (which takes `place_bits`) in one
// word, sorted by a least-significant-digit radix sort on the number's bits alone, in passes of
// up to 11 bits. A word is a third of a row's bytes, and a batch that varies in 26 bits (XADD
// over 100,000 keys: the group, five decimal digits, an entry id's last) takes 3 passes
// instead of the 6 to 7 whole bytes that vary. REQUIRES: packed.Bits() + place_bits <= 64.
inline std::vector<uint64_t>& PackedRadixSort(const std::vector<SortedWrite>& rows,
                                              const PackedDigits& packed, int place_bits,
                                              RadixSortBuffers& buf) {
  std::vector<uint64_t>& words = buf.words;
  std::vector<uint64_t>& spare = buf.spare_words;
  const size_t n = rows.size();
  words.resize(n);
  spare.resize(n);
  for (size_t i = 0; i < n; ++i) words[i] = (packed.Of(rows[i]) << place_bits) | i;
  const int bits = packed.Bits();
  if (bits == 0) return words;
  constexpr int kMaxDigitBits = 11;
  const int passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
  const int digit_bits = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << digit_bits;
  const uint64_t digit_mask = buckets - 1;
  buf.word_counts.assign(buckets * static_cast<size_t>(passes), 0);
  uint32_t* counts = buf.word_counts.data();
  for (uint64_t w : words) {
    const uint64_t v = w >> place_bits;
    for (int p = 0; p < passes; ++p) ++counts[p * buckets + ((v >> (p * digit_bits)) & digit_mask)];
  }
  for (int p = 0; p < passes; ++p) {
    uint32_t* c = counts + p * buckets;
    uint32_t at = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const uint32_t k = c[b];
      c[b] = at;
      at += k;
    }
    const int sh = place_bits + p * digit_bits;
    for (uint64_t w : words) spare[c[(w >> sh) & digit_mask]++] = w;
    words.swap(spare);
  }
  return words;
}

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
  if (rows.empty()) {
    std::sort(other.begin(), other.end(), less);
    std::copy(other.begin(), other.end(), order.begin());
    return;
  }
  // Only the bits that vary among the rows of one group order anything (the group orders rows
  // of two groups before any other digit), and only the digits they lie in are counted: a
  // batch's rows mostly share all but a few of their 17 (keys of one length share the padding,
  // SET's keys all of head2), and counting every digit of every row cost more than the passes.
  // The groups' heads differ in what their rows share (a stream's entries keys go on past the
  // padding of its main key's): 45 bits varied among an XADD batch's rows, 26 within groups.
  uint64_t vary_head = 0, vary_head2 = 0;
  uint8_t vary_group = 0;
  {
    std::array<const SortedWrite*, 256> first{};
    const uint8_t g0 = rows[0].group;
    for (const SortedWrite& o : rows) {
      const SortedWrite*& r = first[o.group];
      if (r == nullptr) r = &o;
      vary_head |= o.head ^ r->head;
      vary_head2 |= o.head2 ^ r->head2;
      vary_group |= o.group ^ g0;
    }
  }
  // Most batches vary in few enough bits to sort them packed (PackedDigits): then the rows
  // come out of it in order, straight into their places among the others.
  {
    std::array<uint8_t, kDigits> mask{};
    for (int d = 0; d < kDigits; ++d) {
      const uint64_t m = d < 8 ? vary_head2 : d < 16 ? vary_head : vary_group;
      mask[d] = static_cast<uint8_t>(m >> (8 * (d % 8)));
    }
    const int place_bits = std::max(1, static_cast<int>(std::bit_width(rows.size() - 1)));
    const int bits = std::popcount(vary_head) + std::popcount(vary_head2) + std::popcount(vary_group);
    if (bits + place_bits <= 64) {
      const PackedDigits packed(mask);
      std::vector<uint64_t>& words = PackedRadixSort(rows, packed, place_bits, buf);
      std::sort(other.begin(), other.end(), less);
      auto split = std::partition_point(other.begin(), other.end(), before);
      auto out = std::copy(other.begin(), split, order.begin());
      const uint64_t place_mask = (uint64_t{1} << place_bits) - 1;
      const size_t n = words.size();
      for (size_t i = 0; i < n; ++i) out[i] = rows[words[i] & place_mask];
      // Equal packed numbers are equal digits: those runs by their tails.
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        const uint64_t v = words[i] >> place_bits;
        while (j < n && (words[j] >> place_bits) == v) ++j;
        if (j - i > 1 && !std::is_sorted(out + i, out + j, tail_less)) {
          std::sort(out + i, out + j, tail_less);
        }
        i = j;
      }
      std::copy(split, other.end(), out + n);
      return;
    }
  }
  // Each varying digit as the word it lies in (0 head2, 1 head, 2 group) and its shift.
  std::array<uint8_t, kDigits> word{}, shift{};
  int nvarying = 0;
  for (int d = 0; d < kDigits; ++d) {
    const uint64_t mask = d < 8 ? vary_head2 : d < 16 ? vary_head : vary_group;
    const int sh = 8 * (d % 8);
    if (((mask >> sh) & 0xFF) == 0) continue;
    word[nvarying] = static_cast<uint8_t>(d / 8);
    shift[nvarying] = static_cast<uint8_t>(sh);
    ++nvarying;
  }
  // One pass over the rows per digit, counting and then placing, each reading its byte
  // straight from its word.
  auto eachDigit = [&](int j, const auto& fn) {
    const int sh = shift[j];
    if (word[j] == 0) {
      for (const SortedWrite& o : rows) fn(o, static_cast<uint8_t>(o.head2 >> sh));
    } else if (word[j] == 1) {
      for (const SortedWrite& o : rows) fn(o, static_cast<uint8_t>(o.head >> sh));
    } else {
      for (const SortedWrite& o : rows) fn(o, o.group);
    }
  };
  buf.counts.assign(static_cast<size_t>(nvarying), std::array<uint32_t, 256>{});
  for (int j = 0; j < nvarying; ++j) {
    std::array<uint32_t, 256>& c = buf.counts[j];
    eachDigit(j, [&](const SortedWrite&, uint8_t b) { ++c[b]; });
  }
  std::vector<SortedWrite>& spare = buf.spare;
  spare.resize(rows.size());
  for (int j = 0; j < nvarying; ++j) {
    std::array<uint32_t, 256>& c = buf.counts[j];
    uint32_t at = 0;
    for (uint32_t& n : c) {
      const uint32_t k = n;
      n = at;
      at += k;
    }
    eachDigit(j, [&](const SortedWrite& o, uint8_t b) { spare[c[b]++] = o; });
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

// Batches of at least this many writes are sorted by radix (RadixSortWrites).
inline constexpr size_t kRadixSortFrom = 256;

// Orders `order` (resized to the batch's `n` writes; key(i) is write i's key) by key, the
// writes of one key in the order written. The keys that start with `prefix` and reach past it
// fall in groups by their next byte, and a batch's keys of one group mostly share much more:
// each is ordered by its group and the 16 bytes after the start its group shares (head,
// head2, read once into its row), and by the rest of its key only where those are equal (a
// comparison of whole keys reads two keys spread over the batch). The other keys are compared
// whole. Large batches are sorted by radix on the rows (RadixSortWrites), in `scratch`: a caller
// that keeps it from one batch to the next saves the sort its allocations.
template <typename KeyOf>
void SortWritesByKey(std::vector<SortedWrite>& order, size_t n, std::string_view prefix,
                     const KeyOf& key, RadixSortBuffers& scratch) {
  constexpr size_t kHeadBytes = 16;
  auto grouped = [&](std::string_view k) {
    return k.size() > prefix.size() && k.starts_with(prefix);
  };
  auto groupOf = [&](std::string_view k) { return static_cast<uint8_t>(k[prefix.size()]); };
  // Per group: one of its keys, and the length of the start all of them share.
  std::array<std::string_view, 256> first{};
  std::array<size_t, 256> common{};
  std::array<bool, 256> seen{};
  for (size_t i = 0; i < n; ++i) {
    std::string_view k = key(i);
    if (!grouped(k)) continue;
    const uint8_t g = groupOf(k);
    if (!seen[g]) {
      seen[g] = true;
      first[g] = k;
      common[g] = k.size();
      continue;
    }
    common[g] = CommonUpTo(k, first[g], prefix.size() + 1, std::min(common[g], k.size()));
  }
  order.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k = key(i);
    SortedWrite& o = order[i];
    o.index = i;
    o.shares = grouped(k);
    o.group = o.shares ? groupOf(k) : 0;
    const size_t at = common[o.group];
    o.head = o.shares ? HeadWord(k, at) : 0;
    o.head2 = o.shares ? HeadWord(k, at + 8) : 0;
    o.rest = o.shares ? static_cast<uint16_t>(std::min<size_t>(k.size() - at, 0xFFFF)) : 0;
  }
  // Writes of one key keep their order: the place in the batch breaks ties. Two keys of one
  // group with equal heads that both end within them: their lengths decide, and neither key is
  // read (the writes of one key, a quarter of a batch over 100,000 keys, compared their keys
  // here, each a cache miss). Both reaching past them: the bytes they cover are equal, no
  // padding among them. Otherwise the padding may hide a length: the rest of both decides.
  auto tail_less = [&](const SortedWrite& a, const SortedWrite& b) {
    if (HeadsHoldKeys(a, b)) return a.rest < b.rest || (a.rest == b.rest && a.index < b.index);
    std::string_view ka = key(a.index), kb = key(b.index);
    const size_t at = common[a.group];
    const size_t from =
        ka.size() >= at + kHeadBytes && kb.size() >= at + kHeadBytes ? at + kHeadBytes : at;
    const int c = ka.substr(from).compare(kb.substr(from));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  auto less = [&](const SortedWrite& a, const SortedWrite& b) {
    if (a.shares && b.shares) {
      if (a.group != b.group) return a.group < b.group;
      if (a.head != b.head) return a.head < b.head;
      if (a.head2 != b.head2) return a.head2 < b.head2;
      return tail_less(a, b);
    }
    const int c = key(a.index).compare(key(b.index));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  if (n < kRadixSortFrom) {
    std::sort(order.begin(), order.end(), less);
    return;
  }
  // The keys outside every group sort before them or after them all.
  RadixSortWrites(
      order, less, tail_less,
      [&](const SortedWrite& o) { return key(o.index).compare(prefix) <= 0; }, scratch);
}

// As above, with buffers of its own for the one sort.
template <typename KeyOf>
void SortWritesByKey(std::vector<SortedWrite>& order, size_t n, std::string_view prefix,
                     const KeyOf& key) {
  RadixSortBuffers scratch;
  SortWritesByKey(order, n, prefix, key, scratch);
}

}  // namespace kv::disk::lsm
