#pragma once

#include <array>

// Inverse of a row-major 3x3 matrix by its adjugate; the zero matrix when the determinant is exactly 0.
std::array<double, 9> invertMatrix3(const std::array<double, 9>& m);
