/*
 * Turns a circle or box around a point into the geohash cells a search has to scan, and measures
 * distances so that points can be tested against the shape. CalculateAreasByShapeWGS84 drives the
 * first part: it adjusts the centre, fills the bounding box, picks a step from the radius, then
 * corrects the step and empties neighbours by comparing the box with the decoded cells. It changes
 * the caller's shape on the way, both centre and bounds. The distance functions stand apart and
 * work on bare coordinates.
 */
#include "kv/util/geohash/helper.h"

#include <cmath>
#include <limits>

namespace kv::util::geohash {

namespace {

double toRad(double deg) { return deg * kDegToRad; }
double toDeg(double rad) { return rad / kDegToRad; }

}  // namespace

uint8_t estimateStepsByRadius(double radius_meters, double latitude) {
  if (std::isnan(radius_meters) || radius_meters <= 0) return 26;
  if (radius_meters > std::numeric_limits<double>::max()) return 1;
  int step = 1;
  // Each doubling stands for one finer step. A radius of 1000 m needs 15 doublings to pass
  // kMercatorMax, which gives step 16; the cut below makes that 14 up to latitude 66, 13 at
  // latitude 70 and 12 at latitude 85.
  while (radius_meters < kMercatorMax) {
    radius_meters *= 2;
    ++step;
  }
  if (latitude > 80 || latitude < -80) {
    step -= 4;
  } else if (latitude > 66 || latitude < -66) {
    step -= 3;
  } else {
    step -= 2;
  }
  if (step < 1) step = 1;
  if (step > 26) step = 26;
  return static_cast<uint8_t>(step);
}

void calculateBoundingBox(Shape& shape) {
  double h = 0, w = 0;
  if (shape.Type == kShapeRadius) {
    h = w = shape.Radius * shape.Conversion;
  } else {
    h = shape.Height * shape.Conversion * 0.5;
    w = shape.Width * shape.Conversion * 0.5;
  }
  const double lat_delta = toDeg(h / kEarthRadiusMeters);
  const double lon_delta_top =
      toDeg(w / kEarthRadiusMeters / std::cos(toRad(shape.Latitude + lat_delta)));
  const double lon_delta_bottom =
      toDeg(w / kEarthRadiusMeters / std::cos(toRad(shape.Latitude - lat_delta)));
  // The edge nearer the pole decides, because a degree of longitude is shorter there. A 100 km
  // radius at latitude 60 gets about 1.85 degrees on each side, not the 1.80 that the centre's own
  // latitude would give.
  const double lon_delta = shape.Latitude < 0 ? lon_delta_bottom : lon_delta_top;
  shape.bounds[0] = shape.Longitude - lon_delta;
  shape.bounds[1] = shape.Latitude - lat_delta;
  shape.bounds[2] = shape.Longitude + lon_delta;
  shape.bounds[3] = shape.Latitude + lat_delta;
}

SearchCells CalculateAreasByShapeWGS84(Shape& shape) {
  // A centre on the antimeridian or on the top latitude limit encodes one past the last cell,
  // outside every stored range: the same place inside the grid is searched instead (180 is
  // -180, and distances from either are equal), so the cells on both sides are reached.
  if (shape.Longitude >= kLongMax) shape.Longitude = kLongMin;
  if (shape.Latitude >= kLatMax) shape.Latitude = std::nextafter(kLatMax, 0.0);
  calculateBoundingBox(shape);
  const double* b = shape.bounds;
  // A box counts by its half-diagonal, so that the radius reaches its corners: 6 by 8 gives 5.
  double radius = shape.Type == kShapeRadius ? shape.Radius
                                             : std::sqrt((shape.Width / 2) * (shape.Width / 2) +
                                                         (shape.Height / 2) * (shape.Height / 2));
  radius *= shape.Conversion;
  uint8_t step = estimateStepsByRadius(radius, shape.Latitude);
  SearchCells cells;
  CellArea area;
  // The lambda sees step by reference, so lowering step and calling it again renews centre,
  // neighbours and area together.
  auto compute = [&] {
    cells.Center = EncodeWGS84(shape.Longitude, shape.Latitude, step);
    updateNeighbors(cells.Center, &cells.Neighbors);
    area = decodeToArea(cells.Center, kWGS84Longitude, kWGS84Latitude);
  };
  compute();
  const CellArea north = decodeToArea(cells.Neighbors.North, kWGS84Longitude, kWGS84Latitude);
  const CellArea south = decodeToArea(cells.Neighbors.South, kWGS84Longitude, kWGS84Latitude);
  const CellArea east = decodeToArea(cells.Neighbors.East, kWGS84Longitude, kWGS84Latitude);
  const CellArea west = decodeToArea(cells.Neighbors.West, kWGS84Longitude, kWGS84Latitude);
  // The neighbours must cover the box; one step coarser when they do not.
  if (step > 1 && (b[0] < west.Longitude.Min || b[1] < south.Latitude.Min ||
                   b[3] > north.Latitude.Max || b[2] > east.Longitude.Max)) {
    --step;
    compute();
  }
  // Where the centre cell already extends past a side of the box, nothing beyond that side can
  // match and the three neighbours there are emptied. Step 1 keeps them all.
  if (step >= 2) {
    CellNeighbors& n = cells.Neighbors;
    if (area.Latitude.Min < b[1]) n.South = n.SouthWest = n.SouthEast = CellCode{};
    if (area.Latitude.Max > b[3]) n.North = n.NorthEast = n.NorthWest = CellCode{};
    if (area.Longitude.Min < b[0]) n.West = n.SouthWest = n.NorthWest = CellCode{};
    if (area.Longitude.Max > b[2]) n.East = n.SouthEast = n.NorthEast = CellCode{};
  }
  return cells;
}

double GetDistance(double lon1, double lat1, double lon2, double lat2) {
  const double phi1 = toRad(lat1), phi2 = toRad(lat2);
  const double u = std::sin((phi2 - phi1) / 2);
  const double v = std::sin((toRad(lon2) - toRad(lon1)) / 2);
  double a = u * u;
  if (v != 0) a += std::cos(phi1) * std::cos(phi2) * v * v;
  return 2 * kEarthRadiusMeters * std::asin(std::sqrt(a));
}

bool GetDistanceIfInRectangle(double width_m, double height_m, double lon1, double lat1,
                              double lon2, double lat2, double* distance) {
  *distance = 0;
  // This leg follows the point's meridian, and the next one the point's parallel, lat2 rather than
  // lat1. A point exactly on the edge counts as inside.
  if (GetDistance(lon2, lat2, lon2, lat1) > height_m / 2) return false;
  if (GetDistance(lon2, lat2, lon1, lat2) > width_m / 2) return false;
  *distance = GetDistance(lon1, lat1, lon2, lat2);
  return true;
}

}  // namespace kv::util::geohash
