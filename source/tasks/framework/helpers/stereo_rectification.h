#pragma once

// Geometry for resampling a calibrated photo pair so that corresponding points share an image row: the two
// rectifying rotations, the homographies from source to rectified pixels with shared intrinsics (plain,
// centred, or balanced for local scale at given points) and the extent of a rectified image. Projection
// matrices are 3x4 row-major P = K [R | -R o]; homographies and rotations are 3x3 row-major.

#include <array>

#include "geom/matrix.h"
#include "geom/vector.h"

// xmin, ymin, xmax, ymax.
using RectifiedBounds = std::array<double, 4>;

// Rows of each rotation: the rectified x, y and z axes in that camera's frame. Always true.
bool rectifyPairRotations(const double* P1, const double* P2, matrix3x3<double>& R1rect, matrix3x3<double>& R2rect);
// Shared intrinsics: the mean focal length divided by `divisor`, the principal point at the image centre.
// Returns that focal length.
double rectifyPairHomographies(const double* P1, const double* P2, double width, double height, int divisor,
                               matrix3x3<double>& H1, matrix3x3<double>& H2);
// As above with divisor 1, each homography then moved along x so that the image centre keeps its column.
bool rectifyPairCentred(const double* P1, const double* P2, double width, double height, matrix3x3<double>& H1,
                        matrix3x3<double>& H2);
// Scaled so that the local mapping at p1 (in image 1) and at p2 (in image 2) is a rotation times one common
// row scale: no shear and no anisotropy there, and rows still aligned.
bool rectifyPairBalanced(const double* P1, const double* P2, const vector2<double>& p1, const vector2<double>& p2,
                         matrix3x3<double>& H1, matrix3x3<double>& H2);

// The local mapping at the point as [[sx, k], [0, sy]] followed by a rotation: (sx, sy, k).
vector3<double> homographyJacobianAt(const matrix3x3<double>& H, const vector2<double>& point);
// How far in the source image one rectified pixel reaches along rectified x and along rectified y.
vector2<double> homographySamplingAt(const matrix3x3<double>& H, const vector2<double>& point);

// Bounds of the mapped image; parts beyond the horizon reach +-FLT_MAX. A non-zero limit clamps the result
// to within `limit` of the mapped image centre.
RectifiedBounds rectifiedBounds(double width, double height, const matrix3x3<double>& H, double limit);
void clampBoundsAroundCentre(RectifiedBounds& bounds, double width, double height, const matrix3x3<double>& H,
                             double limit);
