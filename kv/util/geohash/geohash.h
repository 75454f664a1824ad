// Geohash cell codes: a longitude/latitude pair becomes a fixed-point code whose bits interleave
// the two coordinate indexes (bit 2i the latitude's bit i, bit 2i+1 the longitude's), so that a
// cell of any coarser precision is one contiguous range of codes. The geo commands keep each
// point as a sorted-set member scored by its step-26 (52-bit) code over the WGS84 ranges.
//
// Pure computations on values: no allocation, no shared state, no errors (an invalid input
// yields the empty code or a zero result). Safe from any thread.
#pragma once

#include <cstdint>

namespace kv::util::geohash {

// The store's coordinate limits: points nearer the poles than the spherical Mercator latitude
// limit cannot be stored.
inline constexpr double kLongMin = -180;
inline constexpr double kLongMax = 180;
inline constexpr double kLatMin = -85.05112878;
inline constexpr double kLatMax = 85.05112878;
// The step of stored points (bits per coordinate).
inline constexpr uint8_t kStoreStep = 26;

struct CoordRange {
  double Min = 0;
  double Max = 0;
};

inline constexpr CoordRange kWGS84Longitude{kLongMin, kLongMax};
inline constexpr CoordRange kWGS84Latitude{kLatMin, kLatMax};
// The standard geohash ranges of the GEOHASH text.
inline constexpr CoordRange kStandardLongitude{-180, 180};
inline constexpr CoordRange kStandardLatitude{-90, 90};

struct CellCode {
  uint64_t Bits = 0;
  uint8_t Step = 0;  // bits per coordinate, 1 to 32; 0 with Bits 0 is the empty code
  bool IsZero() const { return Bits == 0 && Step == 0; }
  bool operator==(const CellCode&) const = default;
};

struct CellArea {
  CellCode Code;
  CoordRange Longitude;
  CoordRange Latitude;
};

struct CellNeighbors {
  CellCode North, East, West, South, NorthEast, SouthEast, NorthWest, SouthWest;
};

// x in the even bits, y in the odd bits.
uint64_t interleave64(uint32_t x, uint32_t y);
// The even bits of v in the low 32 bits, the odd bits in the high 32 bits.
uint64_t deinterleave64(uint64_t v);

CellCode Encode(const CoordRange& lon_range, const CoordRange& lat_range, double longitude,
                double latitude, uint8_t step);
inline CellCode EncodeWGS84(double longitude, double latitude, uint8_t step = kStoreStep) {
  return Encode(kWGS84Longitude, kWGS84Latitude, longitude, latitude, step);
}
CellArea decodeToArea(const CellCode& code, const CoordRange& lon_range,
                      const CoordRange& lat_range);
// The centre of a cell over the WGS84 ranges, clamped to the store's limits.
void DecodeToLongLatWGS84(uint64_t bits, uint8_t step, double* longitude, double* latitude);
// The eight cells around a cell; the moves wrap around at the edges.
void updateNeighbors(const CellCode& code, CellNeighbors* neighbors);

}  // namespace kv::util::geohash
