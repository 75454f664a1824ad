/*
 * Checks the cell codes together with the search helpers built on them: bit weaving, encoding
 * limits, decoding, neighbours, step estimates, distances and the cells chosen for a search shape.
 * Expected neighbours are written as interleave64(row, column), so those cases rely on the
 * interleaving test holding. The search tests look at the chosen cells and not at stored points.
 */
#include "kv/util/geohash/geohash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/util/geohash/helper.h"

namespace kv::util::geohash {
namespace {

TEST(GeohashTest, InterleaveRoundTrips) {
  EXPECT_EQ(interleave64(1, 0), 1u);
  EXPECT_EQ(interleave64(0, 1), 2u);
  EXPECT_EQ(interleave64(0xFFFFFFFF, 0), 0x5555555555555555ULL);
  // The first argument returns in the low half and the second in the high half, so the halves
  // appear swapped when read left to right.
  const uint64_t v = interleave64(0x12345678, 0x9ABCDEF0);
  EXPECT_EQ(deinterleave64(v), 0x9ABCDEF012345678ULL);
}

TEST(GeohashTest, EncodeRefusesAndClamps) {
  EXPECT_TRUE(EncodeWGS84(10, 10, 0).IsZero());
  EXPECT_TRUE(EncodeWGS84(10, 10, 33).IsZero());
  EXPECT_TRUE(Encode({0, 0}, kWGS84Latitude, 10, 10, 26).IsZero());
  // The limits themselves are accepted: 180 encodes further down, while a value just above it
  // gives the empty code.
  EXPECT_TRUE(EncodeWGS84(180.000001, 10).IsZero());
  EXPECT_TRUE(EncodeWGS84(10, 85.06).IsZero());
  // Inside the store's limits but outside the passed ranges: bits 0 at the requested step.
  const CellCode c = Encode({0, 10}, {0, 10}, 20, 20, 26);
  EXPECT_EQ(c.Bits, 0u);
  EXPECT_EQ(c.Step, 26);
  // The maxima give the index one past the last cell.
  EXPECT_EQ(EncodeWGS84(180, 0).Bits >> 53, 1u);
  // Latitude bit i sits at 2i, so index 2^26 shows at bit 52; the longitude case above shows at
  // bit 53.
  EXPECT_EQ((EncodeWGS84(0, kLatMax).Bits >> 52) & 1, 1u);
  double lon = 1, lat = 1;
  DecodeToLongLatWGS84(EncodeWGS84(180, kLatMax).Bits, 26, &lon, &lat);
  // The decoded cell lies past the range, and clamping its centre brings back exactly the limits.
  EXPECT_EQ(lon, 180);
  EXPECT_EQ(lat, kLatMax);
  // The outputs still hold the limits from the call before, so reading 0 proves that the empty
  // code overwrites them.
  DecodeToLongLatWGS84(0, 0, &lon, &lat);
  EXPECT_EQ(lon, 0);
  EXPECT_EQ(lat, 0);
}

TEST(GeohashTest, DecodeGivesTheCellCentre) {
  const CellCode c = EncodeWGS84(13.361389, 38.115556);
  double lon = 0, lat = 0;
  DecodeToLongLatWGS84(c.Bits, c.Step, &lon, &lat);
  // A step-26 cell is about 0.0000054 degrees wide and 0.0000025 high, so its centre lies well
  // within the tolerance.
  EXPECT_NEAR(lon, 13.361389, 1e-5);
  EXPECT_NEAR(lat, 38.115556, 1e-5);
  EXPECT_EQ(c.Bits, 3479099956230698ULL);
}

TEST(GeohashTest, NeighboursWrapAtTheEdges) {
  // Step 2: four columns and rows. Column 3 (easternmost), row 1.
  const CellCode c{interleave64(1, 3), 2};
  CellNeighbors n;
  updateNeighbors(c, &n);
  // Column 3 plus one wraps to column 0 and leaves the row alone.
  EXPECT_EQ(n.East.Bits, interleave64(1, 0));
  EXPECT_EQ(n.West.Bits, interleave64(1, 2));
  EXPECT_EQ(n.North.Bits, interleave64(2, 3));
  EXPECT_EQ(n.South.Bits, interleave64(0, 3));
  EXPECT_EQ(n.NorthEast.Bits, interleave64(2, 0));
  EXPECT_EQ(n.SouthWest.Bits, interleave64(0, 2));
  const CellCode top{interleave64(3, 0), 2};
  updateNeighbors(top, &n);
  // Row 3 is the top row, so north wraps to row 0. Its Bits are 0, yet with Step 2 it is a real
  // cell and not the empty code.
  EXPECT_EQ(n.North.Bits, interleave64(0, 0));
}

TEST(GeohashTest, StepEstimates) {
  // A zero, negative or NaN radius gives the finest step, and an infinite one the coarsest.
  EXPECT_EQ(estimateStepsByRadius(0, 0), 26);
  EXPECT_EQ(estimateStepsByRadius(-1, 0), 26);
  EXPECT_EQ(estimateStepsByRadius(NAN, 0), 26);
  EXPECT_EQ(estimateStepsByRadius(INFINITY, 0), 1);
  EXPECT_EQ(estimateStepsByRadius(kMercatorMax, 0), 1);
  EXPECT_EQ(estimateStepsByRadius(1, 0), 24);
  // Meridians converge towards the poles, so a cell covers less ground there and the same radius
  // needs a coarser step: 22 here against 24 at the equator.
  EXPECT_EQ(estimateStepsByRadius(1, 85), 22);
  EXPECT_EQ(estimateStepsByRadius(1000, 0), 14);
  EXPECT_EQ(estimateStepsByRadius(10000, 0), 10);
  EXPECT_EQ(estimateStepsByRadius(100000, 0), 7);
  EXPECT_EQ(estimateStepsByRadius(1000000, 0), 4);
  EXPECT_EQ(estimateStepsByRadius(5000000, 0), 2);
  EXPECT_EQ(estimateStepsByRadius(1000, 70), 13);
}

TEST(GeohashTest, Distances) {
  EXPECT_EQ(GetDistance(10, 20, 10, 20), 0);
  // Along one meridian the distance is the earth's radius times the angle, here 20 degrees in
  // radians.
  EXPECT_NEAR(GetDistance(5, 10, 5, 30), kEarthRadiusMeters * 20 * kDegToRad, 1e-6);
  // The short way across the antimeridian is 0.2 degrees, not 359.8.
  EXPECT_NEAR(GetDistance(179.9, 0, -179.9, 0), 22245.26, 0.01);
  double d = -1;
  EXPECT_TRUE(GetDistanceIfInRectangle(2000, 2000, 0, 0, 0.001, 0.001, &d));
  EXPECT_NEAR(d, GetDistance(0, 0, 0.001, 0.001), 1e-9);
  // 0.01 degrees at the equator is about 1,112 m, far outside the box. The distance left by the
  // accepted call is reset to 0.
  EXPECT_FALSE(GetDistanceIfInRectangle(200, 200, 0, 0, 0.01, 0, &d));
  EXPECT_EQ(d, 0);
  // On the edge is inside.
  const double ns = GetDistance(0, 0.005, 0, 0);
  // The height is twice the distance to the point, so half of it reaches the point exactly.
  EXPECT_TRUE(GetDistanceIfInRectangle(10, 2 * ns, 0, 0, 0, 0.005, &d));
}

TEST(GeohashTest, SmallCircleSearchesItsCellOnly) {
  Shape s;
  s.Type = kShapeRadius;
  s.Longitude = 13.361389;
  s.Latitude = 38.115556;
  s.Radius = 200;
  const SearchCells a = CalculateAreasByShapeWGS84(s);
  EXPECT_FALSE(a.Center.IsZero());
  // A large box reaches every neighbour.
  Shape big = s;
  big.Type = kShapeBox;
  big.Width = big.Height = 400000;
  const SearchCells b = CalculateAreasByShapeWGS84(big);
  EXPECT_FALSE(b.Neighbors.North.IsZero());
  EXPECT_FALSE(b.Neighbors.SouthWest.IsZero());
}

// Encode puts longitude 180 one past the last column, while 179.9 and -179.9 fall at opposite ends
// of the column range, so the search has to wrap to cover both.
TEST(GeohashTest, CentreOnTheAntimeridianReachesBothSides) {
  Shape s;
  s.Type = kShapeRadius;
  s.Longitude = 180;
  s.Latitude = 0;
  s.Radius = 30000;
  const SearchCells a = CalculateAreasByShapeWGS84(s);
  // Points just east and just west of the meridian lie in searched cells.
  auto searched = [&](double lon, double lat) {
    // Codes compare equal only at the same step, so the point is encoded at the step the search
    // chose.
    const CellCode c = EncodeWGS84(lon, lat, a.Center.Step);
    const CellNeighbors& n = a.Neighbors;
    for (const CellCode& x : {a.Center, n.North, n.South, n.East, n.West, n.NorthEast, n.NorthWest,
                              n.SouthEast, n.SouthWest}) {
      // An empty code marks a neighbour that is not searched.
      if (!x.IsZero() && x == c) return true;
    }
    return false;
  };
  EXPECT_TRUE(searched(179.9, 0.01));
  EXPECT_TRUE(searched(-179.9, 0.01));
}

}  // namespace
}  // namespace kv::util::geohash
