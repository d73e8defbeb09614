#pragma once

#include "geom/matrix.h"

// The rigid transform nearest to a 4x4 matrix: divided by m33 (when not 0), the rotation the polar factor
// U V^T of the 3x3 block, the translation kept, the last row (0, 0, 0, 1).
matrix4x4<double> orthonormalizeTransform(const matrix4x4<double>& matrix);
