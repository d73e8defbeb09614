#pragma once

// The simplest number within a relative tolerance of a value, for chart scales: a power of ten, one
// significant digit, or one with a trailing 5, more digits only when simpler ones are too far. The up and
// down forms never move the magnitude down or up; x comes back unchanged when nothing is close enough.

namespace geometry {

double roundToNiceNumber(double x, double tolerance);
double roundUpToNiceNumber(double x, double tolerance);
double roundDownToNiceNumber(double x, double tolerance);

}  // namespace geometry
