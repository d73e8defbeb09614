#pragma once

// Real roots of polynomials with double coefficients, held in ascending order of power (element i multiplies
// x^i) with a separate count. Closed forms serve degrees 2 to 4; realPolynomialRoots isolates every distinct
// real root up to degree 11 with a Sturm sequence. Nothing here allocates; callers supply the root arrays.

namespace geom {

// One member of a Sturm sequence: its degree and its coefficients, ascending.
struct SturmPolynomial {
    int degree = 0;
    double coefficients[13] = {};
};

// A Sturm sequence never has more members than this, which bounds the input degree to 11.
constexpr int kSturmSequenceSize = 12;

// Roots of x^2 + p*x + q: 2 (the larger first), 1 (a double root) or 0.
int solveMonicQuadratic(double p, double q, double* roots);

// n = 3: the monic x^3 + c2*x^2 + c1*x + c0 from (c0, c1, c2); n = 4: c3*x^3 + ... + c0. Writes all three
// root slots and returns the number of roots, -1 when every x is a root; 0 with nothing written when a
// pointer is null or n is neither 3 nor 4.
int solveCubic(const double* c, int n, double* roots);
int solveCubicUnchecked(const double* c, int n, double* roots);

// n = 4: the monic x^4 + c3*x^3 + ... + c0; n = 5: c4*x^4 + ... + c0. Returns -1 to 4 roots, not sorted; 0
// with nothing written when a pointer is null or n is neither 4 nor 5.
int solveQuartic(const double* c, int n, double* roots);

// Every distinct real root of the polynomial of n coefficients (n at most 12), ascending. Room for n - 1
// roots. Roots beyond +-1e32 are neither counted nor written.
int realPolynomialRoots(const double* c, int n, double* roots);

// Horner evaluation from the leading coefficient down.
double evalPolynomial(int degree, const double* c, double x);

// The steps of realPolynomialRoots. buildSturmSequence fills seq[1...] from seq[0] (degree at least 1) and
// returns the index of the last member.
int buildSturmSequence(SturmPolynomial* seq);
// Sign changes of the sequence seq[0..last] at x.
int countSignChanges(const SturmPolynomial* seq, int last, double x);
// Sign changes at minus and plus infinity; returns their difference, the number of distinct real roots.
int countSturmRoots(const SturmPolynomial* seq, int last, int& atMinusInfinity, int& atPlusInfinity);
// Writes the countLo - countHi roots inside [lo, hi] ascending from roots[0]; returns how many it wrote.
int bisectSturmRoots(const SturmPolynomial* seq, int last, double lo, double hi, int countLo, int countHi,
                     double* roots);
// Modified regula falsi on member 0 inside [a, b]; false when it does not converge.
bool regulaFalsiRoot(const SturmPolynomial& p, double a, double b, double& root);

}  // namespace geom
