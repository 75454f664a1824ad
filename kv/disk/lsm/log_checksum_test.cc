#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kv/shared/fileutil/fileutil.h"

// The library's own CRC-32C, which the link sends every call of the library to the adapter's
// in place of (CMakeLists.txt).
extern "C" uint32_t __real__ZN7rocksdb6crc32c6ExtendEjPKcm(uint32_t crc, const char* data,
                                                           size_t n);

namespace kv::disk::lsm {
namespace {

using shared::fileutil::Crc32cExtend;

uint32_t Library(uint32_t crc, const std::string& s) {
  return __real__ZN7rocksdb6crc32c6ExtendEjPKcm(crc, s.data(), s.size());
}

// Both ways of computing it (the processor's instruction and the table) give the published
// values of CRC-32C.
TEST(LogChecksumTest, KnownValues) {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  const struct {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xe3069283u},
      {std::string(32, '\0'), 0x8a9136aau},
      {std::string(32, '\xff'), 0x62a8ab43u},
      {ascending, 0x46dd794eu},
      {descending, 0x113fdb5cu},
  };
  for (bool instruction : {true, false}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Crc32cExtend(0, c.bytes.data(), c.bytes.size(), instruction), c.crc)
          << "instruction " << instruction << ", " << c.bytes.size() << " bytes";
    }
  }
}

// The adapter's function is the library's for any bytes, start in memory and crc carried over
// (the log's records extend the crc of their type byte), and extending is the crc of the whole.
TEST(LogChecksumTest, SameAsTheLibrary) {
  std::mt19937 rng(20261231);
  std::string buf(70000, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (size_t n : {255, 4096, 5000, 32768, 65536}) sizes.push_back(n);
  for (size_t n : sizes) {
    for (size_t at : {0, 1, 3, 7}) {
      const std::string s = buf.substr(at, n);
      const uint32_t seed = static_cast<uint32_t>(rng());
      const uint32_t want = Library(seed, s);
      EXPECT_EQ(Crc32cExtend(seed, buf.data() + at, n, true), want) << n << " bytes at " << at;
      EXPECT_EQ(Crc32cExtend(seed, buf.data() + at, n, false), want) << n << " bytes at " << at;
      const size_t half = n / 2;
      EXPECT_EQ(Crc32cExtend(Crc32cExtend(seed, s.data(), half, true), s.data() + half, n - half,
                             true),
                want)
          << n << " bytes in two";
    }
  }
}

}  // namespace
}  // namespace kv::disk::lsm
