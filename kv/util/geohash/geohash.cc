/*
 * Turns coordinates into interleaved cell codes and back, and steps from a cell to those around
 * it. Encoding scales each coordinate to an index within its range and weaves the two indexes
 * together; decoding separates them and scales back to the cell's bounds. Neighbour moves work on
 * the woven bits directly, without decoding. Latitude holds the even bits and longitude the odd
 * ones throughout, so the argument order of the interleaving must match on both paths.
 */
#include "kv/util/geohash/geohash.h"

#include <algorithm>

namespace kv::util::geohash {

namespace {

constexpr uint64_t kMasks[] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0F0F0F0F0F0F0F0FULL,
                               0x00FF00FF00FF00FFULL, 0x0000FFFF0000FFFFULL, 0x00000000FFFFFFFFULL};
// Entry i goes with kMasks[i]; entry 0 is a placeholder that keeps the two tables aligned, as both
// loops stop at 1.
constexpr unsigned kShifts[] = {0, 1, 2, 4, 8, 16};

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

// Opens a zero gap above each bit by halving the group size from 16 bits down to 1. For 3 (binary
// 11) the last round gives (3 | 6) & 5 = 5, binary 101.
uint64_t spread(uint32_t v32) {
  uint64_t v = v32;
  for (int i = 5; i >= 1; --i) v = (v | (v << kShifts[i])) & kMasks[i - 1];
  return v;
}

// Undoes spread by running the same rounds in reverse. The first mask drops the other coordinate's
// bits, which would otherwise mix into the result.
uint64_t squash(uint64_t v) {
  v &= kMasks[0];
  for (int i = 1; i <= 5; ++i) v = (v | (v >> kShifts[i])) & kMasks[i];
  return v;
}

bool rangeIsZero(const CoordRange& r) { return r.Min == 0 && r.Max == 0; }

// The fill of one coordinate's bit positions for a step (0 when the shift would be 64 or more).
uint64_t fill(uint64_t pattern, uint8_t step) {
  // Step 26 shifts by 12 and keeps the low 52 bits. Step 0 would shift by 64, which is undefined
  // for a 64-bit value, hence the test below.
  const uint8_t shift = static_cast<uint8_t>(64 - 2 * step);
  return shift >= 64 ? 0 : pattern >> shift;
}

// Moves one coordinate by +1 or -1 cell. `own` selects that coordinate's bit positions.
uint64_t move(uint64_t bits, uint8_t step, uint64_t own, int d) {
  const uint64_t other = own == kOddBits ? kEvenBits : kOddBits;
  const uint64_t other_fill = fill(other, step);
  const uint64_t own_fill = fill(own, step);
  uint64_t x = bits & own;
  const uint64_t y = bits & other;
  if (d > 0) {
    // Ones in the other coordinate's positions let a carry pass through the gaps. At step 2, row 1
    // is x = 0001 and the fill is 1010: 0001 + 1011 = 1100, masked to 0100, which is row 2.
    x = x + (other_fill + 1);
  } else {
    // The filled gaps pass a borrow along in the same way: row 2 gives 1110 - 1011 = 0011, masked
    // to 0001, row 1.
    x = (x | other_fill) - (other_fill + 1);
  }
  // Clears the gaps and any carry beyond the top bit, which is what makes the last cell wrap to
  // the first.
  x &= own_fill;
  return x | y;
}

}  // namespace

uint64_t interleave64(uint32_t x, uint32_t y) { return spread(x) | (spread(y) << 1); }

uint64_t deinterleave64(uint64_t v) { return squash(v) | (squash(v >> 1) << 32); }

CellCode Encode(const CoordRange& lon_range, const CoordRange& lat_range, double longitude,
                double latitude, uint8_t step) {
  if (step == 0 || step > 32 || rangeIsZero(lon_range) || rangeIsZero(lat_range)) return {};
  // The store's limits apply whatever ranges are passed, so latitude 89 gives the empty code even
  // with a range of -90 to 90.
  if (longitude > kLongMax || longitude < kLongMin || latitude > kLatMax || latitude < kLatMin) {
    return {};
  }
  if (latitude < lat_range.Min || latitude > lat_range.Max || longitude < lon_range.Min ||
      longitude > lon_range.Max) {
    // This is not the empty code, since the step is set; IsZero does not detect it.
    return {0, step};
  }
  const double scale = static_cast<double>(uint64_t{1} << step);
  const double lat_offset = (latitude - lat_range.Min) / (lat_range.Max - lat_range.Min) * scale;
  const double lon_offset = (longitude - lon_range.Min) / (lon_range.Max - lon_range.Min) * scale;
  // A coordinate at its range maximum gives 2^step. At step 32 that exceeds uint32_t, so the
  // conversion goes through int64_t, where it still fits.
  const auto lat_index = static_cast<uint32_t>(static_cast<int64_t>(lat_offset));
  const auto lon_index = static_cast<uint32_t>(static_cast<int64_t>(lon_offset));
  return {interleave64(lat_index, lon_index), step};
}

CellArea decodeToArea(const CellCode& code, const CoordRange& lon_range,
                      const CoordRange& lat_range) {
  CellArea area;
  // The returned area keeps an empty Code, which DecodeToLongLatWGS84 tests for.
  if (code.IsZero() || rangeIsZero(lon_range) || rangeIsZero(lat_range)) return area;
  area.Code = code;
  const uint64_t v = deinterleave64(code.Bits);
  const auto lat_index = static_cast<double>(static_cast<uint32_t>(v));
  const auto lon_index = static_cast<double>(static_cast<uint32_t>(v >> 32));
  const double n = static_cast<double>(uint64_t{1} << code.Step);
  const double lat_scale = lat_range.Max - lat_range.Min;
  const double lon_scale = lon_range.Max - lon_range.Min;
  area.Latitude.Min = lat_range.Min + (lat_index / n) * lat_scale;
  area.Latitude.Max = lat_range.Min + ((lat_index + 1) / n) * lat_scale;
  // At step 2 over -180 to 180, index 3 gives 3/4 and 4/4 of 360 degrees, so the cell runs from 90
  // to 180.
  area.Longitude.Min = lon_range.Min + (lon_index / n) * lon_scale;
  area.Longitude.Max = lon_range.Min + ((lon_index + 1) / n) * lon_scale;
  return area;
}

void DecodeToLongLatWGS84(uint64_t bits, uint8_t step, double* longitude, double* latitude) {
  const CellArea a = decodeToArea({bits, step}, kWGS84Longitude, kWGS84Latitude);
  if (a.Code.IsZero()) {
    *longitude = 0;
    *latitude = 0;
    return;
  }
  *longitude = std::clamp((a.Longitude.Min + a.Longitude.Max) * 0.5, kLongMin, kLongMax);
  *latitude = std::clamp((a.Latitude.Min + a.Latitude.Max) * 0.5, kLatMin, kLatMax);
}

void updateNeighbors(const CellCode& code, CellNeighbors* n) {
  const uint8_t s = code.Step;
  auto lon = [&](uint64_t bits, int d) { return move(bits, s, kOddBits, d); };
  auto lat = [&](uint64_t bits, int d) { return move(bits, s, kEvenBits, d); };
  n->East = {lon(code.Bits, 1), s};
  n->West = {lon(code.Bits, -1), s};
  n->North = {lat(code.Bits, 1), s};
  n->South = {lat(code.Bits, -1), s};
  // Diagonals start from the East and West codes, so those two must be set first.
  n->NorthEast = {lat(n->East.Bits, 1), s};
  n->SouthEast = {lat(n->East.Bits, -1), s};
  n->NorthWest = {lat(n->West.Bits, 1), s};
  n->SouthWest = {lat(n->West.Bits, -1), s};
}

}  // namespace kv::util::geohash
