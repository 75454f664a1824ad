// The search side of geohash: the precision and the nine cells a radius or box search around a
// point has to scan, and great-circle distances. Pure computations on values; safe from any
// thread.
#pragma once

#include <cstdint>

#include "kv/util/geohash/geohash.h"

namespace kv::util::geohash {

inline constexpr double kEarthRadiusMeters = 6372797.560856;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kMercatorMax = 20037726.37;

inline constexpr int kShapeRadius = 1;
inline constexpr int kShapeBox = 2;

// A search shape: a circle (Radius) or a box (Width, Height) around a centre, in the query's
// unit; Conversion is metres per unit.
struct Shape {
  int Type = 0;
  double Longitude = 0;
  double Latitude = 0;
  double Conversion = 1;
  // Minimum longitude, minimum latitude, maximum longitude, maximum latitude.
  double bounds[4] = {0, 0, 0, 0};
  double Radius = 0;
  double Height = 0;
  double Width = 0;
};

struct SearchCells {
  CellCode Center;
  CellNeighbors Neighbors;
};

// The coarsest step whose cells still resolve a radius at a latitude (1 to 26).
uint8_t estimateStepsByRadius(double radius_meters, double latitude);
// Fills the shape's bounding box in degrees.
void calculateBoundingBox(Shape& shape);
// The centre cell and the neighbours a search of the shape must scan (unreachable ones empty).
// A centre at longitude 180 is moved to -180, and one at the top latitude limit just inside it.
SearchCells CalculateAreasByShapeWGS84(Shape& shape);
// The haversine distance in metres.
double GetDistance(double lon1, double lat1, double lon2, double lat2);
// Whether the point (lon2, lat2) lies inside the box of the given width and height (metres)
// around the centre (lon1, lat1), and then its distance from the centre.
bool GetDistanceIfInRectangle(double width_m, double height_m, double lon1, double lat1,
                              double lon2, double lat2, double* distance);

}  // namespace kv::util::geohash
