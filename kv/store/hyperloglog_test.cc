#include "kv/store/hyperloglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kv::store {
namespace {

const std::string kEmpty("HYLL\x01\0\0\0\0\0\0\0\0\0\0\0\x7F\xFF", 18);

TEST(HyperLogLogTest, EmptyValueLayoutAndCount) {
  HllHdr h;
  EXPECT_EQ(h.Bytes(), kEmpty);
  EXPECT_TRUE(h.IsValid());
  EXPECT_TRUE(h.IsCached());
  EXPECT_EQ(*h.Count(), 0);
}

TEST(HyperLogLogTest, SevenLettersCountSevenAndStaySparse) {
  HllHdr h;
  for (char c = 'a'; c <= 'g'; ++c) EXPECT_EQ(*h.Add(std::string(1, c)), 1) << c;
  EXPECT_FALSE(h.IsCached());
  EXPECT_EQ(h.encoding(), kHllSparse);
  EXPECT_EQ(*h.Count(), 7);
  // Counting stores the cardinality little-endian with the invalid bit clear.
  EXPECT_TRUE(h.IsCached());
  EXPECT_EQ(h.CachedCount(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(h.Bytes()[8]), 7);
  // A repeated element changes no byte, the cache included.
  const std::string before = h.Bytes();
  EXPECT_EQ(*h.Add("c"), 0);
  EXPECT_EQ(h.Bytes(), before);
}

// The registers a value holds, decoded from its bytes as the format defines them.
std::vector<int> Registers(const std::string& v) {
  std::vector<int> regs;
  if (v[4] == kHllDense) {
    for (int i = 0; i < kHllRegisters; ++i) {
      const size_t byte = 16 + static_cast<size_t>(i) * 6 / 8;
      const unsigned fb = i * 6 % 8;
      const unsigned b0 = static_cast<uint8_t>(v[byte]);
      const unsigned b1 = byte + 1 < v.size() ? static_cast<uint8_t>(v[byte + 1]) : 0;
      regs.push_back(static_cast<int>(((b0 >> fb) | (b1 << (8 - fb))) & 63));
    }
    return regs;
  }
  for (size_t p = 16; p < v.size(); ++p) {
    const uint8_t b = static_cast<uint8_t>(v[p]);
    if ((b & 0xC0) == 0) {
      regs.insert(regs.end(), (b & 0x3F) + 1, 0);
    } else if ((b & 0xC0) == 0x40) {
      const int len = (((b & 0x3F) << 8) | static_cast<uint8_t>(v[p + 1])) + 1;
      regs.insert(regs.end(), len, 0);
      ++p;
    } else {
      regs.insert(regs.end(), (b & 3) + 1, ((b >> 2) & 0x1F) + 1);
    }
  }
  return regs;
}

TEST(HyperLogLogTest, RegistersHoldTheLongestPatternOfTheirElements) {
  for (int n : {7, 300, 5000}) {
    HllHdr h;
    std::vector<int> model(kHllRegisters, 0);
    for (int i = 0; i < n; ++i) {
      const std::string e = "e" + std::to_string(i);
      ASSERT_TRUE(h.Add(e).ok());
      auto [index, count] = HllHdr::patLen(e);
      ASSERT_GE(count, 1);
      ASSERT_LE(count, 51);
      model[index] = std::max(model[index], count);
    }
    EXPECT_EQ(h.encoding(), n < 1000 ? kHllSparse : kHllDense) << n;
    EXPECT_EQ(Registers(h.Bytes()), model) << n;
  }
}

TEST(HyperLogLogTest, Validity) {
  std::string dense("HYLL\0", 5);
  dense.resize(kHllDenseLen, '\0');
  EXPECT_TRUE(HllHdr::From(dense).IsValid());
  EXPECT_FALSE(HllHdr::From(dense.substr(0, kHllDenseLen - 1)).IsValid());
  EXPECT_FALSE(HllHdr::From(dense + std::string(1, '\0')).IsValid());
  std::string sparse = kEmpty.substr(0, 16);
  EXPECT_TRUE(HllHdr::From(sparse).IsValid());  // opcodes are not looked at here
  EXPECT_FALSE(HllHdr::From(sparse.substr(0, 15)).IsValid());
  std::string enc2 = kEmpty;
  enc2[4] = 2;
  EXPECT_FALSE(HllHdr::From(enc2).IsValid());
  std::string magic = kEmpty;
  magic[0] = 'h';
  EXPECT_FALSE(HllHdr::From(magic).IsValid());
}

// A dense value whose registers all hold the longest pattern (written by SET or RESTORE; adding
// elements could hardly make one) counts as the largest cardinality, not a negative one, and
// the count is cached.
TEST(HyperLogLogTest, RegistersAllAtTheLongestPatternCountAsTheLargestCardinality) {
  for (uint8_t reg : {51, 63}) {
    std::string dense("HYLL\0\0\0\0\0\0\0\0\0\0\0\x80", 16);
    dense.resize(kHllDenseLen, '\0');
    for (int i = 0; i < kHllRegisters; ++i) {
      // Six bits per register, little-endian across bytes.
      const int bit = 6 * i;
      auto* data = reinterpret_cast<uint8_t*>(dense.data() + 16);
      const int b = bit / 8, shift = bit % 8;
      data[b] = static_cast<uint8_t>((data[b] & ~(63 << shift)) | (reg << shift));
      if (shift > 2) {
        data[b + 1] =
            static_cast<uint8_t>((data[b + 1] & ~(63 >> (8 - shift))) | (reg >> (8 - shift)));
      }
    }
    HllHdr h = HllHdr::From(dense);
    ASSERT_TRUE(h.IsValid());
    ASSERT_FALSE(h.IsCached());
    EXPECT_EQ(*h.Count(), std::numeric_limits<int64_t>::max()) << int(reg);
    EXPECT_TRUE(h.IsCached()) << int(reg);
    EXPECT_EQ(*h.Count(), std::numeric_limits<int64_t>::max()) << int(reg);
  }
}

TEST(HyperLogLogTest, GrowsDenseBeyondTheSparseLimitAndEstimatesWithinBounds) {
  HllHdr h;
  bool was_sparse_at_1000 = false;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(h.Add("item:" + std::to_string(i)).ok());
    if (i == 1000) was_sparse_at_1000 = h.encoding() == kHllSparse;
    if (h.encoding() == kHllSparse) {
      ASSERT_LE(h.Bytes().size(), kHllSparseMaxLen);
    }
  }
  EXPECT_TRUE(was_sparse_at_1000);
  EXPECT_EQ(h.encoding(), kHllDense);
  EXPECT_EQ(h.Bytes().size(), kHllDenseLen);
  const int64_t n = *h.Count();
  // The standard error is 0.81%; five of them is a safe bound.
  EXPECT_LT(std::abs(n - 100000), 100000 * 5 * 0.0081) << n;
}

TEST(HyperLogLogTest, SparseCountsMatchTheirDenseForm) {
  HllHdr sparse;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(sparse.Add(std::to_string(i)).ok());
  ASSERT_EQ(sparse.encoding(), kHllSparse);
  std::string dense("HYLL\0", 5);
  dense.resize(kHllDenseLen, '\0');
  HllHdr d = HllHdr::From(dense);
  d.invalidateCache();
  ASSERT_TRUE(d.Merge(std::vector<HllHdr>{sparse}).ok());
  EXPECT_EQ(d.encoding(), kHllDense);
  EXPECT_EQ(*d.Count(), *sparse.Count());
}

TEST(HyperLogLogTest, MergeKeepsSparseUnlessADenseValueTakesPart) {
  HllHdr a, b;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a.Add("a" + std::to_string(i)).ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.Add("b" + std::to_string(i)).ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Add("a" + std::to_string(i)).ok());
  HllHdr u;
  ASSERT_TRUE(u.Merge(std::vector<HllHdr>{a, b}).ok());
  EXPECT_EQ(u.encoding(), kHllSparse);
  EXPECT_FALSE(u.IsCached());
  const int64_t n = *u.Count();
  EXPECT_NEAR(n, 100, 3);
  // The merge of the union with its parts changes no register.
  HllHdr again = HllHdr::From(u.Bytes());
  ASSERT_TRUE(again.Merge(std::vector<HllHdr>{a}).ok());
  EXPECT_EQ(*again.Count(), n);
}

TEST(HyperLogLogTest, MalformedSparseOpcodesAreRefusedAndChangeNothing) {
  // One register short: XZERO of 16383.
  std::string short_by_one = kEmpty;
  short_by_one[16] = 0x7F;
  short_by_one[17] = static_cast<char>(0xFE);
  short_by_one[15] = static_cast<char>(0x80);  // cache invalid, so Count must walk
  HllHdr h = HllHdr::From(short_by_one);
  ASSERT_TRUE(h.IsValid());
  auto n = h.Count();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), kCorruptedHll);
  HllHdr m;
  EXPECT_FALSE(m.Merge(std::vector<HllHdr>{h}).ok());
  EXPECT_EQ(m.Bytes(), kEmpty);
  EXPECT_FALSE(h.Merge({}).ok());
  EXPECT_EQ(h.Bytes(), short_by_one);
  // An XZERO cut after its first byte.
  HllHdr cut = HllHdr::From(kEmpty.substr(0, 17));
  EXPECT_FALSE(cut.Add("x").ok());
}

// Opcodes that run past the last register: whatever comes after exactly 16384 registers, or a
// VAL that straddles the end, is corruption for every walk over the whole value.
TEST(HyperLogLogTest, OpcodesPastTheLastRegisterAreRefusedByEveryWholeWalk) {
  // Header with the cache marked invalid, so Count has to walk.
  const std::string hdr("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80", 16);
  const std::string all_zero("\x7F\xFF", 2);  // XZERO over all 16384
  struct Case {
    const char* name;
    std::string ops;
  } cases[] = {
      {"one VAL after all registers", all_zero + "\x80"},
      {"VALs over 20000 registers", std::string(5000, '\xFF')},
      {"VAL straddling the end", std::string("\x7F\xFE", 2) + "\x81"},
      {"ZERO after all registers", all_zero + std::string(1, '\0')},
  };
  std::string dense("HYLL\0\0\0\0\0\0\0\0\0\0\0\x80", 16);
  dense.resize(kHllDenseLen, '\0');
  for (const Case& c : cases) {
    const std::string bad = hdr + c.ops;
    HllHdr h = HllHdr::From(bad);
    ASSERT_TRUE(h.IsValid()) << c.name;
    auto n = h.Count();
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().Message(), kCorruptedHll) << c.name;
    // As a source of a sparse merge, of a dense merge, and as the merged value itself.
    HllHdr into;
    EXPECT_FALSE(into.Merge(std::vector<HllHdr>{h}).ok()) << c.name;
    EXPECT_EQ(into.Bytes(), kEmpty) << c.name;
    HllHdr into_dense = HllHdr::From(dense);
    EXPECT_FALSE(into_dense.Merge(std::vector<HllHdr>{h}).ok()) << c.name;
    EXPECT_EQ(into_dense.Bytes(), dense) << c.name;
    EXPECT_FALSE(h.Merge({}).ok()) << c.name;
    EXPECT_EQ(h.Bytes(), bad) << c.name;
  }
}

// An update whose split would pass the sparse limit promotes the value, and the promotion
// refuses a VAL after the last register.
TEST(HyperLogLogTest, PromotionRefusesAValPastTheLastRegister) {
  // 2981 VAL(1, run 4) cover 11924 registers, an XZERO the other 4460, then one VAL too many:
  // 3000 bytes in all, so any split of a run needs a promotion.
  std::string bad("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80", 16);
  bad += std::string(2981, '\x83');
  const int rest = kHllRegisters - 2981 * 4 - 1;
  bad += static_cast<char>(0x40 | (rest >> 8));
  bad += static_cast<char>(rest & 0xFF);
  bad += '\x80';
  ASSERT_EQ(bad.size(), kHllSparseMaxLen);
  std::string e;
  for (int i = 0;; ++i) {
    e = "e" + std::to_string(i);
    auto [index, count] = HllHdr::patLen(e);
    if (count > 1 && index < 2981 * 4) break;
  }
  HllHdr h = HllHdr::From(bad);
  auto r = h.Add(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), kCorruptedHll);
  EXPECT_EQ(h.Bytes(), bad);
}

}  // namespace
}  // namespace kv::store
