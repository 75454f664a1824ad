#include "kv/disk/lsm/sorted_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kv::disk::lsm {
namespace {

// Sorts `keys` (whose groups start with `prefix`) into `order` as the store does, with the
// caller's buffers, and checks the order against a stable sort of the whole keys; `label` names
// the case in a failure.
void ExpectSortedAsWholeKeys(const std::vector<std::string>& keys, std::string_view prefix,
                             RadixSortBuffers& scratch, std::vector<SortedWrite>& order,
                             const std::string& label) {
  std::vector<uint32_t> want(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  SortWritesByKey(
      order, keys.size(), prefix, [&](size_t i) -> std::string_view { return keys[i]; }, scratch);
  ASSERT_EQ(order.size(), keys.size()) << label;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(order[i].index, want[i]) << label << ", row " << i;
  }
}

// A batch's writes as the sort sees them, with the rest of each key (`tail`) and, for the rows
// outside the groups, the whole key: those before the grouped rows begin with 'A', those after
// with 'Z' (the grouped rows' keys all lie between).
struct Batch {
  std::vector<SortedWrite> rows;
  std::vector<std::string> tail;
  std::vector<std::string> key;
};

struct Case {
  const char* name;
  size_t rows;
  int groups;       // distinct groups
  int head_values;  // distinct values of each varying head byte (-n: the decimal digits below n)
  int varying;      // how many of the 16 head bytes vary (the low ones of head2 first)
  int tails;        // distinct tails
  int other_percent;
};

Batch Make(const Case& c, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  Batch b;
  for (uint32_t i = 0; i < c.rows; ++i) {
    SortedWrite w{};
    w.index = i;
    w.shares = pick(100) >= c.other_percent;
    std::string key;
    if (w.shares) {
      w.group = static_cast<uint8_t>(pick(c.groups) * 37);
      for (int d = 0; d < c.varying; ++d) {
        const uint64_t byte =
            c.head_values < 0 ? static_cast<uint64_t>('0' + pick(-c.head_values))
                              : static_cast<uint64_t>(pick(c.head_values) * 61 % 256);
        if (d < 8) {
          w.head2 |= byte << (8 * d);
        } else {
          w.head |= byte << (8 * (d - 8));
        }
      }
      key = "M";
    } else {
      key = std::string(1, pick(2) ? 'A' : 'Z') + std::to_string(pick(50));
    }
    b.rows.push_back(w);
    b.tail.push_back("t" + std::to_string(pick(c.tails)));
    b.key.push_back(key);
  }
  return b;
}

TEST(SortedWrites, RadixSortOrdersAsTheComparisonSortDoes) {
  const Case cases[] = {
      {"empty", 0, 1, 1, 0, 1, 0},
      {"one row", 1, 1, 1, 16, 1, 0},
      {"random heads", 5000, 3, 256, 16, 1000, 2},
      {"few varying bytes", 5000, 2, 7, 3, 40, 5},
      // Whole bytes varying: 40 bits and the rows' places fit one word, 56 do not.
      {"five whole bytes vary", 5000, 1, 256, 5, 30, 3},
      {"seven whole bytes vary", 5000, 1, 256, 7, 30, 3},
      // Digits varying in a few of their bits in every byte and the group.
      {"decimal digits", 6000, 5, -10, 11, 20, 2},
      {"only head bytes vary", 3000, 1, 9, 16, 3, 0},
      {"one hot key", 4000, 1, 1, 0, 1, 0},
      {"equal heads, many tails", 4000, 1, 1, 0, 500, 0},
      {"mostly other rows", 2000, 4, 3, 10, 5, 90},
      {"only other rows", 1000, 1, 1, 0, 1, 100},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Batch b = Make(c, seed);
      auto tail_less = [&](const SortedWrite& x, const SortedWrite& y) {
        const int r = b.tail[x.index].compare(b.tail[y.index]);
        return r < 0 || (r == 0 && x.index < y.index);
      };
      auto less = [&](const SortedWrite& x, const SortedWrite& y) {
        if (x.shares && y.shares) {
          if (x.group != y.group) return x.group < y.group;
          if (x.head != y.head) return x.head < y.head;
          if (x.head2 != y.head2) return x.head2 < y.head2;
          return tail_less(x, y);
        }
        const int r = b.key[x.index].compare(b.key[y.index]);
        return r < 0 || (r == 0 && x.index < y.index);
      };
      auto before = [&](const SortedWrite& w) { return b.key[w.index] < "M"; };
      std::vector<SortedWrite> want = b.rows;
      std::sort(want.begin(), want.end(), less);
      RadixSortBuffers buf;
      std::vector<SortedWrite> got = b.rows;
      RadixSortWrites(got, less, tail_less, before, buf);
      // The buffers serve the next batch as well.
      std::vector<SortedWrite> again = b.rows;
      RadixSortWrites(again, less, tail_less, before, buf);
      ASSERT_EQ(got.size(), want.size()) << c.name;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].index, want[i].index) << c.name << ", seed " << seed << ", row " << i;
        ASSERT_EQ(again[i].index, want[i].index) << c.name << ", seed " << seed << ", row " << i;
      }
    }
  }
}

// One caller's buffers serve batches of every size and shape in turn: each comes out in the
// order of a stable sort of whole keys.
TEST(SortedWrites, KeysSortedWithKeptBuffersAsByWholeKey) {
  struct Shape {
    const char* name;
    size_t n;
    int distinct;
  };
  const Shape shapes[] = {
      {"large, many keys", 6000, 4000}, {"small", 40, 30},        {"large, one key", 3000, 1},
      {"large, few keys", 2000, 7},     {"just large", 256, 256}, {"empty", 0, 1},
  };
  std::mt19937 rng(7);
  RadixSortBuffers scratch;
  std::vector<SortedWrite> order;
  for (const Shape& s : shapes) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.n; ++i) {
      const uint32_t r = rng() % static_cast<uint32_t>(s.distinct);
      // Keys in the group and outside it (before and after), some of them prefixes of others.
      switch (r % 5) {
        case 0:
          keys.push_back("A" + std::to_string(r));
          break;
        case 1:
          keys.push_back("Z" + std::to_string(r));
          break;
        case 2:
          keys.push_back("Kp");
          break;
        default:
          keys.push_back("Kp" + std::string(r % 3, 'x') + std::to_string(r));
          break;
      }
    }
    ASSERT_EQ(keys.size(), s.n);
    ExpectSortedAsWholeKeys(keys, "Kp", scratch, order, s.name);
  }
}

// Keys that differ only in zero bytes at their end, and keys whose rest past the group's
// shared start is just within the 16 head bytes or just past them: the heads of many of them
// are equal, and lengths alone order those that end within the heads. Each key is written
// several times far apart; batches large and small (radix and comparison sorts).
TEST(SortedWrites, KeysEndingInZeroBytesOrAtTheHeadsEdgeSortAsWholeKeys) {
  std::vector<std::string> distinct;
  for (size_t z = 0; z <= 20; ++z) distinct.push_back("Kpa" + std::string(z, '\0'));
  for (size_t n : {15, 16, 17}) {
    for (const std::string& end :
         {std::string(), std::string(1, '\0'), std::string(2, '\0'), std::string("\x01")}) {
      distinct.push_back("Kp" + std::string(n, 'b') + end);
    }
  }
  distinct.push_back("Kp");
  distinct.push_back("A");
  distinct.push_back("Z");
  RadixSortBuffers scratch;
  std::vector<SortedWrite> order;
  for (size_t copies : {3, 9}) {
    std::vector<std::string> keys;
    for (size_t c = 0; c < copies; ++c) {
      for (size_t i = 0; i < distinct.size(); ++i) {
        keys.push_back(distinct[(i * 7 + c) % distinct.size()]);
      }
    }
    ASSERT_EQ(keys.size() < kRadixSortFrom, copies == 3);
    ExpectSortedAsWholeKeys(keys, "Kp", scratch, order, std::to_string(copies) + " copies");
  }
}

// A batch of stream appends as the store sorts it: each add writes a stream's main key and an
// entry of its companion (another group, whose keys go on past the stream's name with the
// separator and a decimal entry id, increasing per stream), some streams created in the batch
// (their companion's own main key). Within each group the keys vary in a few bits of a few
// digits; across the groups in many more. Sorted as a stable sort of the whole keys does.
TEST(SortedWrites, StreamAppendsSortAsWholeKeys) {
  using namespace std::string_literals;
  const std::string companion = "#:\0\x01\0\x01_int\0\x01"s;
  std::mt19937 rng(11);
  RadixSortBuffers scratch;
  std::vector<SortedWrite> order;
  for (uint32_t streams : {1u, 300u, 100000u}) {
    std::vector<std::string> keys;
    uint64_t ms = 1700000000000;
    for (int i = 0; i < 6000; ++i) {
      char name[32], id[64];
      std::snprintf(name, sizeof name, "st:%012u", static_cast<unsigned>(rng() % streams));
      std::snprintf(id, sizeof id, "D%020llu-%020d", static_cast<unsigned long long>(ms + i / 7),
                    i % 7);
      if (i % 50 == 0) keys.push_back(companion + name);
      keys.push_back(companion + name + "\0$\0$\0"s + id);
      keys.push_back("#:"s + name);
    }
    ExpectSortedAsWholeKeys(keys, "#:", scratch, order, std::to_string(streams) + " streams");
  }
}

}  // namespace
}  // namespace kv::disk::lsm

namespace kv::disk::lsm {
namespace {

// The shared start of two keys, found eight bytes at a time: a difference in any byte of a word,
// in the bytes after the last whole word, or none up to the limit.
TEST(SortedWrites, CommonStartOfTwoKeys) {
  using namespace std::string_literals;
  const std::string base = "#:\0\x01prefix-of-twenty-four-bytes-and-more"s;
  for (size_t at = 2; at < base.size(); ++at) {
    std::string other = base;
    other[at] = static_cast<char>(other[at] ^ 0x40);
    EXPECT_EQ(CommonUpTo(base, other, 2, base.size()), at) << at;
    EXPECT_EQ(CommonUpTo(base, other, 2, at), at) << "the limit reached first, " << at;
    EXPECT_EQ(CommonUpTo(base, other, 2, std::min(at, size_t{5})), std::min(at, size_t{5}));
  }
  EXPECT_EQ(CommonUpTo(base, base, 3, base.size()), base.size());
  EXPECT_EQ(CommonUpTo(base, base.substr(0, 9), 0, 9), 9u);
}

}  // namespace
}  // namespace kv::disk::lsm

namespace kv::disk::lsm {
namespace {

// A key's head word from any offset: whole words, the last few bytes of keys longer and
// shorter than a word (zero-padded), and offsets at or past the end.
TEST(SortedWrites, HeadWordIsTheBigEndianBytesZeroPadded) {
  using namespace std::string_literals;
  const std::string bytes = "\x01\x80\xff\x00\x7f\x10\x20\x30\x40\x50\xa0\xb0\xc0\xd0\xe0\xf0\x11"s;
  ASSERT_EQ(bytes.size(), 17u);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view k(bytes.data(), n);
    for (size_t from = 0; from <= n + 9; ++from) {
      uint64_t want = 0;
      for (size_t j = 0; j < 8; ++j) {
        want = (want << 8) | (from + j < n ? static_cast<uint8_t>(k[from + j]) : 0u);
      }
      EXPECT_EQ(HeadWord(k, from), want) << "key of " << n << " bytes from " << from;
    }
  }
}

}  // namespace
}  // namespace kv::disk::lsm
