/*
 * Hashes keys, derives sketch width and segment budgets from a byte capacity, and implements the
 * counters and bits WTinyLFU consults for frequency. Hashes depend on a seed drawn once per
 * process, so they must not be stored or compared across processes. Widths must be powers of two,
 * since indexes come from masking a hash. The sketch and bit set take no lock; the policy calls
 * them under its mutex.
 */
#include "kv/shared/wtinylfu/wtinylfu.h"

#include <xxhash.h>

#include <random>

namespace kv::shared::wtinylfu {

uint64_t ProcessSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

uint64_t HashString(std::string_view s) {
  if (s.empty()) return ProcessSeed();
  return XXH3_64bits_withSeed(s.data(), s.size(), ProcessSeed());
}

uint64_t HashUint64(uint64_t v) {
  // Folding the product's high half into the low half lets high input bits reach the low bits that
  // masks select.
  unsigned __int128 m = static_cast<unsigned __int128>(v ^ ProcessSeed()) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

uint64_t SketchWidthFor(uint64_t capacity) {
  uint64_t w = capacity / 1024;
  if (w < 1024) w = 1024;
  if (w > 524288) w = 524288;
  // Rounds up to a power of two: 3 MiB gives 3072, then 4096.
  uint64_t p = 1;
  while (p < w) p <<= 1;
  return p;
}

uint64_t WindowBudgetFor(uint64_t c) {
  uint64_t share = c < 16384 ? 5000 : c < 2147483648ull ? 100 : 50;
  uint64_t w = static_cast<uint64_t>((static_cast<unsigned __int128>(c) * share) / 10000);
  if (c >= 65536 && w < 65536) w = 65536;
  if (w == 0) w = 1;
  // At c = 65536 the floor above would take the whole capacity, so the window becomes 32768.
  if (w >= c && c > 1) w = c / 2;
  return w;
}

uint64_t ProtectedBudgetFor(uint64_t c, uint64_t window) {
  uint64_t main = c > window ? c - window : 0;
  uint64_t p = static_cast<uint64_t>((static_cast<unsigned __int128>(main) * 4) / 5);
  if (c != window && p == 0) p = 1;
  return p;
}

TinyCountMinSketch::TinyCountMinSketch(uint64_t width) : mask_(width - 1) {
  for (auto& r : rows_) r.assign((width + 15) / 16, 0);
}

void TinyCountMinSketch::IncrementBy(uint64_t h, uint64_t n) {
  const uint64_t step = Step(h);
  for (int r = 0; r < 4; ++r) {
    const uint64_t i = (h + static_cast<uint64_t>(r) * step) & mask_;
    uint64_t& word = rows_[r][i / 16];
    const int shift = static_cast<int>(4 * (i % 16));
    const uint64_t c = (word >> shift) & 0xF;
    // Capping at 15 - c stops a carry into the neighbouring counter: c = 13, n = 5 adds 2.
    const uint64_t add = std::min<uint64_t>(n, 15 - c);
    word += add << shift;
  }
}

uint32_t TinyCountMinSketch::Estimate(uint64_t h) const {
  const uint64_t step = Step(h);
  // Collisions only raise counters, so the smallest row is the closest estimate.
  uint32_t best = 15;
  for (int r = 0; r < 4; ++r) {
    const uint64_t i = (h + static_cast<uint64_t>(r) * step) & mask_;
    uint32_t c = static_cast<uint32_t>((rows_[r][i / 16] >> (4 * (i % 16))) & 0xF);
    if (c < best) best = c;
  }
  return best;
}

void TinyCountMinSketch::Age() {
  for (auto& r : rows_) {
    // The mask clears bits shifted in from the counter above: 0x53 becomes 0x29, then 0x21.
    for (uint64_t& w : r) w = (w >> 1) & 0x7777777777777777ull;
  }
}

TinyBitset::TinyBitset(uint64_t width) : mask_(8 * width - 1), words_((8 * width + 63) / 64) {}

bool TinyBitset::Add(uint64_t h) {
  uint64_t a = h & mask_, b = (h >> 32) & mask_;
  // Must be read before the bits are set, or every key would look already seen.
  bool both = Test(a) && Test(b);
  Set(a);
  Set(b);
  return !both;
}

bool TinyBitset::Contains(uint64_t h) const { return Test(h & mask_) && Test((h >> 32) & mask_); }

void TinyBitset::Clear() {
  for (uint64_t& w : words_) w = 0;
}

}  // namespace kv::shared::wtinylfu
