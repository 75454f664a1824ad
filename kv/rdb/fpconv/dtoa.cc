/*
 * Turns a double into text in two stages. Dtoa settles the sign, zero, infinity and NaN, then
 * tries the two-decimal path; other values go through grisu2, which yields decimal digits and an
 * exponent K, and emitDigits lays these out as plain or exponent notation. grisu2 scales the value
 * and its rounding boundaries by one cached power of ten, so that generateDigits can work in
 * 64-bit integers.
 */
#include "kv/rdb/fpconv/dtoa.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kv::rdb::fpconv {

namespace {

// Stands for frac * 2^exp, with no sign and no implied bit.
struct Fp {
  uint64_t frac;
  int exp;
};

// Entry i stands for 10^(kFirstPower + i * kStepPowers). Order matters, as cachedPow10 steps up or
// down by index.
constexpr Fp kPowers[] = {
#include "kv/rdb/fpconv/powers.inc"
};
constexpr int kFirstPower = -348;
constexpr int kStepPowers = 8;
// The scaled exponent must end up in this window. generateDigits then shifts by 32 to 60 bits: the
// integer part fits 32 bits, hence at most 10 digits, and the fraction times 10 stays below 2^64.
constexpr int kExpMin = -60;
constexpr int kExpMax = -32;
constexpr uint64_t kHiddenBit = uint64_t{1} << 52;

// Descending, so index i holds 10^(19 - i): generateDigits starts at index 10 for 10^9 and at
// index 18 for 10.
constexpr uint64_t kTens[] = {10000000000000000000ULL,
                              1000000000000000000ULL,
                              100000000000000000ULL,
                              10000000000000000ULL,
                              1000000000000000ULL,
                              100000000000000ULL,
                              10000000000000ULL,
                              1000000000000ULL,
                              100000000000ULL,
                              10000000000ULL,
                              1000000000ULL,
                              100000000ULL,
                              10000000ULL,
                              1000000ULL,
                              100000ULL,
                              10000ULL,
                              1000ULL,
                              100ULL,
                              10ULL,
                              1ULL};

// 1075 is the exponent bias 1023 plus the 52 fraction bits: 1.0 becomes 2^52 * 2^-52. Subnormals
// have no hidden bit and share the exponent -1074.
Fp decompose(uint64_t bits) {
  uint64_t frac = bits & (kHiddenBit - 1);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  if (exp != 0) return {frac + kHiddenBit, exp - 1075};
  return {frac, -1074};
}

// frac must not be 0, or the loop would never end; Dtoa returns for zero before coming here.
Fp normalize(Fp f) {
  while ((f.frac & (uint64_t{1} << 63)) == 0) {
    f.frac <<= 1;
    f.exp--;
  }
  return f;
}

// The boundaries lie halfway to the neighbouring doubles. Both leave with the same exponent, which
// generateDigits needs to subtract their fractions.
void boundaries(Fp f, Fp* lower, Fp* upper) {
  *upper = normalize({(f.frac << 1) + 1, f.exp - 1});
  // At a power of two the neighbour below is half as far away, so the lower boundary is a quarter
  // step off instead of half.
  if (f.frac == kHiddenBit) {
    *lower = {(f.frac << 2) - 1, f.exp - 2};
  } else {
    *lower = {(f.frac << 1) - 1, f.exp - 1};
  }
  lower->frac <<= lower->exp - upper->exp;
  lower->exp = upper->exp;
}

Fp multiply(Fp a, Fp b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a.frac) * b.frac;
  uint64_t hi = static_cast<uint64_t>(p >> 64);
  // Rounds the dropped low half to nearest; plain truncation would double the error bound.
  if ((static_cast<uint64_t>(p) >> 63) & 1) hi += 1;
  return {hi, a.exp + b.exp + 64};
}

// The logarithm gives only a first guess, which the loop corrects. The window spans 29 exponents
// and neighbouring entries differ by about 27, so some entry lands in it.
Fp cachedPow10(int exp, int* k) {
  int approx = static_cast<int>(-(exp + 87) * 0.30102999566398114);
  int idx = (approx - kFirstPower) / kStepPowers;
  while (true) {
    int current = exp + kPowers[idx].exp + 64;
    if (current < kExpMin) {
      idx++;
      continue;
    }
    if (current > kExpMax) {
      idx--;
      continue;
    }
    *k = kFirstPower + idx * kStepPowers;
    return kPowers[idx];
  }
}

// The digits so far approach the upper boundary. This lowers the last one while that brings the
// text nearer to the value itself and keeps it inside the interval; rem is the distance already
// below the upper boundary.
void roundDigit(char* digits, int n, uint64_t delta, uint64_t rem, uint64_t step, uint64_t wfrac) {
  while (rem < wfrac && delta - rem >= step &&
         (rem + step < wfrac || wfrac - rem > rem + step - wfrac)) {
    digits[n - 1]--;
    rem += step;
  }
}

int generateDigits(Fp w, Fp upper, Fp lower, char* digits, int* K) {
  uint64_t wfrac = upper.frac - w.frac;
  uint64_t delta = upper.frac - lower.frac;
  int shift = -upper.exp;
  uint64_t one = uint64_t{1} << shift;
  uint64_t part1 = upper.frac >> shift;
  uint64_t part2 = upper.frac & (one - 1);
  int idx = 0, kappa = 10;
  for (const uint64_t* divp = kTens + 10; kappa > 0; divp++) {
    uint64_t div = *divp;
    unsigned digit = static_cast<unsigned>(part1 / div);
    if (digit || idx) digits[idx++] = static_cast<char>(digit + '0');
    part1 -= digit * div;
    kappa--;
    uint64_t tmp = (part1 << shift) + part2;
    // The rest is smaller than the interval, so the remaining kappa integer digits can be dropped
    // and go into K instead.
    if (tmp <= delta) {
      *K += kappa;
      roundDigit(digits, idx, delta, tmp, div << shift, wfrac);
      return idx;
    }
  }
  const uint64_t* unit = kTens + 18;
  while (true) {
    // Fraction digits: part2 and delta grow together to stay comparable, and unit keeps the
    // matching factor for wfrac (10, then 100, and so on).
    part2 *= 10;
    delta *= 10;
    kappa--;
    unsigned digit = static_cast<unsigned>(part2 >> shift);
    if (digit || idx) digits[idx++] = static_cast<char>(digit + '0');
    part2 &= one - 1;
    if (part2 < delta) {
      *K += kappa;
      roundDigit(digits, idx, delta, part2, one, wfrac * *unit);
      return idx;
    }
    unit--;
  }
}

int grisu2(double d, char* digits, int* K) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  Fp w = decompose(bits);
  Fp lower, upper;
  boundaries(w, &lower, &upper);
  w = normalize(w);
  int k;
  Fp cp = cachedPow10(upper.exp, &k);
  w = multiply(w, cp);
  upper = multiply(upper, cp);
  lower = multiply(lower, cp);
  // Narrows the interval by one unit at each end to absorb the rounding in multiply.
  lower.frac++;
  upper.frac--;
  *K = -k;
  return generateDigits(w, upper, lower, digits, K);
}

std::string emitDigits(const char* digits, int n, int K) {
  int exp = std::abs(K + n - 1);
  std::string out;
  // Plain digits with zeros appended: 1e7 has n = 1 and exp = 7 < 8, while 1e8 has exp = 8 and
  // falls through to exponent notation.
  if (K >= 0 && exp < n + 7) {
    out.assign(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(K), '0');
    return out;
  }
  // 0.000001 has K = -6 and stays plain; 1e-7 has K = -7 and exp = 7 and does not.
  if (K < 0 && (K > -7 || exp < 4)) {
    int offset = n + K;
    if (offset <= 0) {
      out = "0.";
      out.append(static_cast<size_t>(-offset), '0');
      out.append(digits, static_cast<size_t>(n));
    } else {
      out.assign(digits, static_cast<size_t>(offset));
      out += '.';
      out.append(digits + offset, static_cast<size_t>(n - offset));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(n - 1));
  }
  out += 'e';
  out += (K + n - 1 < 0) ? '-' : '+';
  int cent = 0;
  if (exp > 99) {
    cent = exp / 100;
    out += static_cast<char>('0' + cent);
    exp -= cent * 100;
  }
  if (exp > 9) {
    int dec = exp / 10;
    out += static_cast<char>('0' + dec);
    exp -= dec * 10;
  } else if (cent) {
    // Keeps the inner zero of a three-digit exponent, as in 105.
    out += '0';
  }
  out += static_cast<char>('0' + exp % 10);
  return out;
}

// The exact text of a number of at most two decimals, or false.
bool emitFixedTwoDecimals(double y, std::string* out) {
  double a = 100 * y;
  uint64_t b = static_cast<uint64_t>(a);
  if (a != static_cast<double>(b)) return false;
  // The product above may itself have been rounded, so the division must give back y exactly. 1.05
  // gives b = 105 and prints as 1.05; 1.5 gives 150 and drops its final zero.
  if (y != static_cast<double>(b) / 100) return false;
  *out += std::to_string(b / 100);
  uint64_t r = b % 100;
  if (r != 0) {
    *out += '.';
    *out += static_cast<char>('0' + r / 10);
    if (r % 10 != 0) *out += static_cast<char>('0' + r % 10);
  }
  return true;
}

}  // namespace

std::string Dtoa(double x) {
  std::string out;
  if (std::signbit(x)) out += '-';
  if (x == 0) return out + "0";
  if (std::isinf(x)) return out + "inf";
  if (std::isnan(x)) return out + "nan";
  double y = std::fabs(x);
  // A failed attempt appends nothing, so out still holds just the sign.
  if (y >= 1 && y < 10000000 && emitFixedTwoDecimals(y, &out)) return out;
  char digits[24];
  int K = 0;
  int n = grisu2(y, digits, &K);
  return out + emitDigits(digits, n, K);
}

}  // namespace kv::rdb::fpconv
