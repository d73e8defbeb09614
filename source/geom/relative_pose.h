#pragma once

// Relative orientation of two calibrated cameras from point correspondences.

// Product of a quadratic and a linear form in the variables (a, b, c, d). q holds the coefficients of
// a^2, ab, ac, ad, b^2, c^2, d^2, bc, bd, cd; l those of a, b, c, d. out receives the 20 cubic coefficients in
// the order b^3, c^3, b^2c, bc^2, b^2d, ab^2, c^2d, ac^2, bcd, abc, a^2b, abd, bd^2, a^2c, acd, cd^2, a^3, a^2d,
// ad^2, d^3, the order in which the five-point solvers eliminate their cubic constraints.
void multiplyQuadraticLinear(double* out, const double* q, const double* l);
