/*
 * Estimates how many distinct elements were added, holding all state in one byte string. Adding
 * hashes an element to a register index and a pattern length and raises that register if the new
 * length is greater. Sparse values are edited by splitting and joining run opcodes; promotion
 * rewrites them as packed 6-bit registers. Counting tallies registers into a histogram and turns
 * that into an estimate cached in the header, so a register change must be followed by
 * invalidating the cache. Walks over the whole value also check that its opcodes cover the
 * registers exactly.
 */
#include "kv/store/hyperloglog.h"

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

#include "kv/shared/hashing/hashing.h"

namespace kv::store {

namespace {

constexpr uint64_t kHashSeed = 0xadc83b19ULL;
constexpr double kAlphaInfM2 = 193635250.58498377;  // 16384^2 / (2 ln 2)
constexpr int kMaxPatLen = 51;                      // 64 - 14 hash bits, plus the stop bit

// Sparse opcodes.
bool isZero(uint8_t b) { return (b & 0xC0) == 0; }
bool isXZero(uint8_t b) { return (b & 0xC0) == 0x40; }
bool isVal(uint8_t b) { return (b & 0x80) != 0; }
int zeroLen(uint8_t b) { return (b & 0x3F) + 1; }
int xzeroLen(uint8_t b0, uint8_t b1) { return (((b0 & 0x3F) << 8) | b1) + 1; }
int valValue(uint8_t b) { return ((b >> 2) & 0x1F) + 1; }
int valLen(uint8_t b) { return (b & 0x03) + 1; }
// Both fields are stored minus one, so value must be 1 to 32 and len 1 to 4. Value 3 over 2
// registers gives 0x80 | 2 << 2 | 1 = 0x89.
uint8_t valSet(int value, int len) {
  return static_cast<uint8_t>(0x80 | ((value - 1) << 2) | (len - 1));
}
// Appends a zero run of n registers: ZERO up to 64, else XZERO.
void putZeroRun(uint8_t* seq, int* n, int len) {
  if (len <= 64) {
    seq[(*n)++] = static_cast<uint8_t>(len - 1);
  } else {
    seq[(*n)++] = static_cast<uint8_t>(0x40 | ((len - 1) >> 8));
    seq[(*n)++] = static_cast<uint8_t>((len - 1) & 0xFF);
  }
}

uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Refines z until another term no longer changes the double, so precision itself ends the loop.
// Count passes the share of registers below the longest pattern; with none at that pattern x is 1
// and the result is 0.
double tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0, z = 1.0 - x, zp;
  do {
    x = std::sqrt(x);
    zp = z;
    y *= 0.5;
    z -= std::pow(1.0 - x, 2) * y;
  } while (zp != z);
  return z / 3.0;
}

double sigma(double x) {
  // At 1 the added terms would keep doubling and never settle. Count gets here when every register
  // is zero, and the infinity becomes a count of 0.
  if (x == 1.0) return INFINITY;
  double y = 1.0, z = x, zp;
  do {
    x *= x;
    zp = z;
    z += x * y;
    y += y;
  } while (zp != z);
  return z;
}

base::Error corrupted() { return base::Error(std::string(kCorruptedHll)); }

}  // namespace

HllHdr::HllHdr() {
  buf_.assign(kHllHeaderLen + 2, '\0');
  std::memcpy(buf_.data(), "HYLL", 4);
  buf_[4] = static_cast<char>(kHllSparse);
  // The run length is stored minus one: 16384 - 1 = 0x3FFF, split into 0x40 | 0x3F and 0xFF.
  buf_[16] = static_cast<char>(0x7F);
  buf_[17] = static_cast<char>(0xFF);
}

HllHdr HllHdr::From(std::string_view bytes) { return HllHdr(std::string(bytes)); }

bool HllHdr::IsValid() const {
  // The length test comes first because the magic and the encoding byte are read from the buffer.
  // Opcodes are left to the walks that decode them.
  if (buf_.size() < kHllHeaderLen || std::memcmp(buf_.data(), "HYLL", 4) != 0) return false;
  const uint8_t enc = encoding();
  return enc == kHllSparse || (enc == kHllDense && buf_.size() == kHllDenseLen);
}

uint64_t HllHdr::CachedCount() const {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at(buf_, 8 + static_cast<size_t>(i));
  return v;
}

void HllHdr::setCache(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_[8 + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The low 14 bits pick the register and the other 50 supply the pattern. The bit set at position
// 50 stops the zero count: remaining bits ending in 1000 give 3 + 1 = 4, and 50 zero bits give 51.
std::pair<int, int> HllHdr::patLen(std::string_view element) {
  uint64_t h = shared::hashing::MurmurHash64A(element, kHashSeed);
  const int index = static_cast<int>(h & (kHllRegisters - 1));
  h >>= 14;
  h |= uint64_t{1} << 50;
  return {index, 1 + std::countr_zero(h)};
}

// A register may straddle two bytes. Register 1 starts at bit 6, so its low two bits come from the
// first byte and its high four from the next. Register 16383 lies wholly in the last byte, where
// no next byte exists and 0 stands in.
int HllHdr::denseGetRegister(int i) const {
  const size_t byte = kHllHeaderLen + static_cast<size_t>(i) * 6 / 8;
  const unsigned fb = static_cast<unsigned>(i * 6 % 8);
  const unsigned b0 = at(buf_, byte);
  const unsigned b1 = byte + 1 < buf_.size() ? at(buf_, byte + 1) : 0;
  return static_cast<int>(((b0 >> fb) | (b1 << (8 - fb))) & 63);
}

// v must fit in 6 bits, as it is not masked and extra bits would spill into neighbouring
// registers. When the register fits in one byte, the shifted masks for the second byte are 0 and
// leave it unchanged.
void HllHdr::denseSetRegister(int i, int v) {
  const size_t byte = kHllHeaderLen + static_cast<size_t>(i) * 6 / 8;
  const unsigned fb = static_cast<unsigned>(i * 6 % 8);
  const unsigned val = static_cast<unsigned>(v);
  unsigned b0 = at(buf_, byte);
  b0 &= ~(63u << fb);
  b0 |= val << fb;
  buf_[byte] = static_cast<char>(b0);
  if (byte + 1 < buf_.size()) {
    unsigned b1 = at(buf_, byte + 1);
    b1 &= ~(63u >> (8 - fb));
    b1 |= val >> (8 - fb);
    buf_[byte + 1] = static_cast<char>(b1);
  }
}

// Registers only ever rise here. The cache is left alone, so the caller has to invalidate it on a
// result of 1.
int HllHdr::denseSet(int index, int count) {
  if (denseGetRegister(index) >= count) return 0;
  denseSetRegister(index, count);
  return 1;
}

// Builds the dense form in a separate buffer and swaps it in only after the whole walk succeeds,
// so a refusal leaves the value untouched. Zero runs merely advance idx because the new buffer
// starts zeroed. The header is copied with its cached count, since the registers keep their
// values.
bool HllHdr::promoteSparseToDense() {
  if (encoding() == kHllDense) return true;
  std::string dense(kHllDenseLen, '\0');
  std::memcpy(dense.data(), buf_.data(), kHllHeaderLen);
  dense[4] = static_cast<char>(kHllDense);
  HllHdr out(std::move(dense));
  int idx = 0;
  size_t p = kHllHeaderLen;
  const size_t end = buf_.size();
  while (p < end) {
    const uint8_t b = at(buf_, p);
    if (isZero(b)) {
      idx += zeroLen(b);
      ++p;
    } else if (isXZero(b)) {
      if (p + 1 >= end) return false;
      idx += xzeroLen(b, at(buf_, p + 1));
      p += 2;
    } else {
      const int len = valLen(b), v = valValue(b);
      // A run past the last register is corruption, even when the opcodes before it ended
      // exactly at the last one.
      if (idx + len > kHllRegisters) return false;
      for (int k = 0; k < len; ++k) out.denseSetRegister(idx++, v);
      ++p;
    }
  }
  if (idx != kHllRegisters) return false;
  buf_ = std::move(out.buf_);
  return true;
}

int HllHdr::sparseSet(int index, int count) {
  // VAL has five bits for the value, so 32 is the largest it can express.
  if (count > 32) {
    if (!promoteSparseToDense()) return -1;
    return denseSet(index, count);
  }
  // Room for the largest growth of one update, taken before any position is noted.
  if (buf_.capacity() < kHllSparseMaxLen && buf_.capacity() - buf_.size() < 3) {
    const size_t len = buf_.size();
    // The worst case is an XZERO split into XZERO, VAL, XZERO: 2 bytes become 5. Spare room grows
    // with the value, up to 300 bytes, to avoid a reallocation on each update; at length 18 this
    // asks for 42.
    buf_.reserve(std::min(kHllSparseMaxLen, len + 3 + std::min<size_t>(len + 3, 300)));
  }
  // The opcode covering `index`.
  size_t p = kHllHeaderLen;
  const size_t end = buf_.size();
  int first = 0, span = 0, oplen = 1;
  long prev = -1;
  bool found = false;
  while (p < end) {
    const uint8_t b = at(buf_, p);
    oplen = 1;
    if (isZero(b)) {
      span = zeroLen(b);
    } else if (isXZero(b)) {
      if (p + 1 >= end) return -1;
      span = xzeroLen(b, at(buf_, p + 1));
      oplen = 2;
    } else {
      span = valLen(b);
    }
    if (index <= first + span - 1) {
      found = true;
      break;
    }
    // The preceding opcode's position is kept because the new VAL may later be joined to it.
    prev = static_cast<long>(p);
    p += static_cast<size_t>(oplen);
    first += span;
  }
  if (!found || span == 0) return -1;

  const uint8_t b = at(buf_, p);
  bool replaced_in_place = false;
  if (isVal(b)) {
    if (valValue(b) >= count) return 0;
    // A run of one register can be overwritten without changing the size, so neither the split nor
    // the limit check is needed.
    if (span == 1) {
      buf_[p] = static_cast<char>(valSet(count, 1));
      replaced_in_place = true;
    }
  } else if (isZero(b) && span == 1) {
    buf_[p] = static_cast<char>(valSet(count, 1));
    replaced_in_place = true;
  }
  // Splits the run around index into an optional left part, the new VAL and an optional right
  // part. A VAL of value 2 over registers 10-13, with index 11 raised to 5, becomes runs of 1, 1
  // and 2 registers, so one byte turns into three.
  if (!replaced_in_place) {
    uint8_t seq[5];
    int n = 0;
    const int last = first + span - 1;
    if (!isVal(b)) {
      if (index > first) putZeroRun(seq, &n, index - first);
      seq[n++] = valSet(count, 1);
      if (index < last) putZeroRun(seq, &n, last - index);
    } else {
      const int v = valValue(b);
      if (index > first) seq[n++] = valSet(v, index - first);
      seq[n++] = valSet(count, 1);
      if (index < last) seq[n++] = valSet(v, last - index);
    }
    const int delta = n - oplen;
    // The limit is checked before the buffer is edited, so promotion reads the unsplit value and
    // the register is then set in dense form.
    if (delta > 0 && buf_.size() + static_cast<size_t>(delta) > kHllSparseMaxLen) {
      if (!promoteSparseToDense()) return -1;
      return denseSet(index, count);
    }
    buf_.replace(p, static_cast<size_t>(oplen), reinterpret_cast<const char*>(seq),
                 static_cast<size_t>(n));
  }

  // Neighbouring VALs of one value whose runs fit one opcode are joined.
  size_t q = prev >= 0 ? static_cast<size_t>(prev) : kHllHeaderLen;
  // Five looks cover the preceding opcode, up to three from the split, and the one after. After a
  // join q stays put, so the longer VAL can absorb the next one too.
  for (int looks = 5; looks > 0 && q < buf_.size(); --looks) {
    const uint8_t c = at(buf_, q);
    if (isXZero(c)) {
      q += 2;
      continue;
    }
    if (isZero(c)) {
      ++q;
      continue;
    }
    if (q + 1 < buf_.size() && isVal(at(buf_, q + 1))) {
      const uint8_t d = at(buf_, q + 1);
      const int len = valLen(c) + valLen(d);
      if (valValue(c) == valValue(d) && len <= 4) {
        buf_[q + 1] = static_cast<char>(valSet(valValue(c), len));
        buf_.erase(q, 1);
        continue;
      }
    }
    ++q;
  }
  invalidateCache();
  return 1;
}

base::Result<int> HllHdr::Add(std::string_view element) {
  auto [index, count] = patLen(element);
  int r;
  switch (encoding()) {
    case kHllDense:
      // Register access computes offsets for the full dense size, so any other length is refused
      // first.
      if (buf_.size() != kHllDenseLen) return corrupted();
      r = denseSet(index, count);
      break;
    case kHllSparse:
      r = sparseSet(index, count);
      break;
    default:
      return corrupted();
  }
  if (r < 0) return corrupted();
  // Nothing changed, so a valid cached count stays usable.
  if (r == 0) return 0;
  invalidateCache();
  return 1;
}

// Adds to histo, which must arrive zeroed and hold 64 entries, because a dense register can
// contain any value up to 63.
bool HllHdr::regHisto(int* histo) const {
  if (encoding() == kHllDense) {
    if (buf_.size() != kHllDenseLen) return false;
    for (int i = 0; i < kHllRegisters; ++i) ++histo[denseGetRegister(i)];
    return true;
  }
  if (encoding() != kHllSparse) return false;
  int idx = 0;
  size_t p = kHllHeaderLen;
  const size_t end = buf_.size();
  while (p < end) {
    const uint8_t b = at(buf_, p);
    if (isZero(b)) {
      histo[0] += zeroLen(b);
      idx += zeroLen(b);
      ++p;
    } else if (isXZero(b)) {
      if (p + 1 >= end) return false;
      const int len = xzeroLen(b, at(buf_, p + 1));
      histo[0] += len;
      idx += len;
      p += 2;
    } else {
      histo[valValue(b)] += valLen(b);
      idx += valLen(b);
      ++p;
    }
    if (idx > kHllRegisters) return false;
  }
  return idx == kHllRegisters;
}

base::Result<int64_t> HllHdr::Count() {
  if (IsCached()) return static_cast<int64_t>(CachedCount());
  int histo[64] = {};
  if (!regHisto(histo)) return corrupted();
  const double m = kHllRegisters;
  double z = m * tau((m - histo[kMaxPatLen]) / m);
  // Each pass halves the running sum, so histo[j] ends up weighted by 2^-j without computing
  // powers.
  for (int j = kMaxPatLen - 1; j >= 1; --j) z = (z + histo[j]) * 0.5;
  z += m * sigma(histo[0] / m);
  // Registers all at the longest pattern leave z at 0 and the estimate without bound: the count
  // is then the largest a cardinality can be, never the negative llround makes of infinity.
  const double estimate = kAlphaInfM2 / z;
  int64_t e = 0;
  if (std::isinf(z)) {
    e = 0;
  } else if (!(estimate < 9223372036854775807.0)) {
    // The literal rounds to 2^63 as a double, so whatever passes the comparison fits in int64_t.
    // Negating the test also sends a NaN here.
    e = std::numeric_limits<int64_t>::max();
  } else {
    e = static_cast<int64_t>(std::llround(estimate));
  }
  // e is never negative, so its top bit is clear; that bit is the cache's invalid mark, and
  // storing the count therefore also marks it valid.
  setCache(static_cast<uint64_t>(e));
  return e;
}

// max must hold 16384 entries. On false it may already be partly raised, so callers discard it.
bool HllHdr::mergeRegisters(uint8_t* max) const {
  if (encoding() == kHllDense) {
    if (buf_.size() != kHllDenseLen) return false;
    for (int i = 0; i < kHllRegisters; ++i) {
      const int v = denseGetRegister(i);
      if (v > max[i]) max[i] = static_cast<uint8_t>(v);
    }
    return true;
  }
  if (encoding() != kHllSparse) return false;
  int idx = 0;
  size_t p = kHllHeaderLen;
  const size_t end = buf_.size();
  while (p < end) {
    const uint8_t b = at(buf_, p);
    if (isZero(b)) {
      idx += zeroLen(b);
      ++p;
    } else if (isXZero(b)) {
      if (p + 1 >= end) return false;
      idx += xzeroLen(b, at(buf_, p + 1));
      p += 2;
    } else {
      const int len = valLen(b), v = valValue(b);
      // Checked before the writes, since idx indexes max directly.
      if (idx + len > kHllRegisters) return false;  // as in promoteSparseToDense
      for (int k = 0; k < len; ++k, ++idx) {
        if (v > max[idx]) max[idx] = static_cast<uint8_t>(v);
      }
      ++p;
    }
  }
  return idx == kHllRegisters;
}

// Every source, this value included, is read and checked before anything is written.
base::Status HllHdr::Merge(std::span<const HllHdr> others) {
  std::vector<uint8_t> max(kHllRegisters, 0);
  if (!mergeRegisters(max.data())) return corrupted();
  bool any_dense = encoding() == kHllDense;
  for (const HllHdr& o : others) {
    if (!o.mergeRegisters(max.data())) return corrupted();
    any_dense = any_dense || o.encoding() == kHllDense;
  }
  // The update runs on a copy, so a failing promotion leaves this value as it was.
  HllHdr work(buf_);
  if (any_dense) {
    if (!work.promoteSparseToDense()) return corrupted();
    for (int i = 0; i < kHllRegisters; ++i) {
      // Zeros are skipped because a register is never lowered.
      if (max[i] != 0) work.denseSet(i, max[i]);
    }
  } else {
    for (int i = 0; i < kHllRegisters; ++i) {
      if (max[i] == 0) continue;
      // Tested for each register because an earlier sparseSet may have passed the size limit and
      // turned the copy dense.
      if (work.encoding() == kHllSparse) {
        if (work.sparseSet(i, max[i]) < 0) return corrupted();
      } else {
        work.denseSet(i, max[i]);
      }
    }
  }
  buf_ = std::move(work.buf_);
  invalidateCache();
  return base::Ok();
}

}  // namespace kv::store
