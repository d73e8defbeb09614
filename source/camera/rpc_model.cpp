/*
 * Maps ground points to image points through two ratios of cubic polynomials, one for the sample
 * and one for the line, and maps image points at a known height back to the ground. All
 * polynomials work on normalized coordinates, so each mapping subtracts an offset and divides by a
 * scale first and undoes this on the other side. The way back starts from a pair of inverse ratios
 * and refines with Newton steps on the forward ones. Setting coefficients or renormalizing
 * rebuilds the inverse pair from the forward model, so offsets and scales must be in place before
 * the coefficients.
 */
#include "camera/rpc_model.h"

#include "geom/dense_solvers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Exponents of X, Y and Z of each term.
constexpr int kExponents[20][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
                                   {2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 1}, {3, 0, 0}, {1, 2, 0}, {1, 0, 2},
                                   {2, 1, 0}, {0, 3, 0}, {0, 1, 2}, {2, 0, 1}, {0, 2, 1}, {0, 0, 3}};

// Finds the position of the term X^i Y^j Z^k by search; a total degree above 3 has no term and
// gives -1.
int termIndex(int i, int j, int k) {
    for (int t = 0; t < 20; ++t)
        if (kExponents[t][0] == i && kExponents[t][1] == j && kExponents[t][2] == k) return t;
    return -1;
}

}  // namespace

// The terms are sorted by total degree, so a polynomial of lower degree uses just the first 1, 4
// or 10 of them.
int rationalTermCount(int degree) {
    if (degree >= 3) return 20;
    if (degree == 2) return 10;
    if (degree == 1) return 4;
    return 1;
}

// The order must agree with kExponents, with the hand-written derivatives in evaluatePolynomial
// and with every stored coefficient block; changing one alone would attach coefficients to the
// wrong terms.
void rpcMonomials(const vector3<double>& p, double* m) {
    const double X = p.x, Y = p.y, Z = p.z;
    m[0] = 1.0;
    m[1] = X;
    m[2] = Y;
    m[3] = Z;
    m[4] = X * Y;
    m[5] = X * Z;
    m[6] = Y * Z;
    m[7] = X * X;
    m[8] = Y * Y;
    m[9] = Z * Z;
    m[10] = X * Y * Z;
    m[11] = X * X * X;
    m[12] = X * Y * Y;
    m[13] = X * Z * Z;
    m[14] = X * X * Y;
    m[15] = Y * Y * Y;
    m[16] = Y * Z * Z;
    m[17] = X * X * Z;
    m[18] = Y * Y * Z;
    m[19] = Z * Z * Z;
}

double evaluatePolynomial(const vector3<double>& p, const double* c, double* g) {
    double m[20];
    rpcMonomials(p, m);
    double value = 0.0;
    for (int i = 0; i < 20; ++i) value += c[i] * m[i];
    // Each component is the term-by-term derivative of the sum above. For example c[14] belongs to
    // X * X * Y, so it adds 2 X Y to the first component and X * X to the second.
    if (g) {
        const double X = p.x, Y = p.y, Z = p.z;
        g[0] = c[1] + c[4] * Y + c[5] * Z + 2.0 * c[7] * X + c[10] * Y * Z + 3.0 * c[11] * X * X + c[12] * Y * Y +
               c[13] * Z * Z + 2.0 * c[14] * X * Y + 2.0 * c[17] * X * Z;
        g[1] = c[2] + c[4] * X + c[6] * Z + 2.0 * c[8] * Y + c[10] * X * Z + 2.0 * c[12] * X * Y + c[14] * X * X +
               3.0 * c[15] * Y * Y + c[16] * Z * Z + 2.0 * c[18] * Y * Z;
        g[2] = c[3] + c[5] * X + c[6] * Y + 2.0 * c[9] * Z + c[10] * X * Y + 2.0 * c[13] * X * Z +
               2.0 * c[16] * Y * Z + c[17] * X * X + c[18] * Y * Y + 3.0 * c[19] * Z * Z;
    }
    return value;
}

// A block holds the numerator in entries 0 to 19 and the denominator in 20 to 39. A denominator
// whose size is at or below the threshold gives false with value and gradient zero; a threshold of
// 0 refuses only an exact zero.
bool evaluateRational(const RationalFunction& block, const vector3<double>& p, double& value, double* gradient,
                      double threshold) {
    double gn[3], gd[3];
    const double N = evaluatePolynomial(p, block.data(), gradient ? gn : nullptr);
    const double D = evaluatePolynomial(p, block.data() + 20, gradient ? gd : nullptr);
    if (std::fabs(D) <= threshold) {
        value = 0.0;
        if (gradient) gradient[0] = gradient[1] = gradient[2] = 0.0;
        return false;
    }
    value = N / D;
    // Quotient rule: N' / D - N D' / D^2.
    if (gradient)
        for (int i = 0; i < 3; ++i) gradient[i] = gn[i] / D - (N / (D * D)) * gd[i];
    return true;
}

double evaluateRationalValue(const RationalFunction& block, const vector3<double>& p, double* gradient) {
    double value = 0.0;
    evaluateRational(block, p, value, gradient, 0.0);
    return value;
}

void clearRational(RationalFunction& block) { block.fill(0.0); }

void makeRational(RationalFunction& block, const double* numerator, const double* denominator) {
    std::copy(numerator, numerator + 20, block.begin());
    std::copy(denominator, denominator + 20, block.begin() + 20);
}

// Both halves need a nonzero coefficient, since an all-zero denominator could not be evaluated at
// any point.
bool isRationalDefined(const RationalFunction& block) {
    bool numerator = false, denominator = false;
    for (int i = 0; i < 20; ++i) {
        if (block[i] != 0.0) numerator = true;
        if (block[20 + i] != 0.0) denominator = true;
    }
    return numerator && denominator;
}

bool hasNonPositiveDenominator(const RationalFunction& block, const std::vector<vector3<double>>& points) {
    for (const vector3<double>& p : points)
        if (evaluatePolynomial(p, block.data() + 20) <= 0.0) return true;
    return false;
}

// Fixing the denominator's constant at 1 turns f = N / D into an equation linear in the other
// coefficients, N - f (D - 1) = f, which is solved by least squares through the normal equations.
// Two cubics have 20 + 20 - 1 = 39 unknowns and so need at least 39 points. When the fit fails,
// the block keeps its previous content.
bool fitRationalFunction(RationalFunction& block, const std::vector<vector3<double>>& points,
                         const std::vector<double>& targets, int numeratorDegree, int denominatorDegree,
                         double weight) {
    const int a = rationalTermCount(numeratorDegree);
    const int b = rationalTermCount(denominatorDegree);
    const int u = a + b - 1;
    const std::size_t N = std::min(points.size(), targets.size());
    if (N < static_cast<std::size_t>(u)) return false;

    std::vector<double> M(static_cast<std::size_t>(u) * u, 0.0), v(u, 0.0), r(u), x(u);
    double m[20];
    for (std::size_t s = 0; s < N; ++s) {
        const double f = targets[s];
        rpcMonomials(points[s], m);
        for (int i = 0; i < a; ++i) r[i] = m[i];
        // Denominator terms start at index 1 because the constant is no unknown; term i therefore
        // sits in column a + i - 1.
        for (int i = 1; i < b; ++i) r[a + i - 1] = -f * m[i];
        for (int i = 0; i < u; ++i) {
            v[i] += f * r[i];
            double* row = M.data() + static_cast<std::size_t>(i) * u;
            for (int j = 0; j < u; ++j) row[j] += r[i] * r[j];
        }
    }
    // Only terms of degree 2 and above are damped, which holds them small where the points do not
    // determine them well. With two cubics nl is 16 + 16 = 32, so 8000 points and a weight of 0.1
    // give a damping of 25 and add 625 to each of those diagonal entries.
    const int nl = (a > 4 ? a - 4 : 0) + (b > 4 ? b - 4 : 0);
    if (nl > 0) {
        const double damping = weight * static_cast<double>(N) / nl;
        const double d2 = damping * damping;
        for (int i = 4; i < a; ++i) M[static_cast<std::size_t>(i) * u + i] += d2;
        for (int i = 4; i < b; ++i) {
            const int k = a + i - 1;
            M[static_cast<std::size_t>(k) * u + k] += d2;
        }
    }
    if (!solveGauss(M.data(), v.data(), x.data(), u)) return false;
    block.fill(0.0);
    for (int i = 0; i < a; ++i) block[i] = x[i];
    block[20] = 1.0;
    for (int i = 1; i < b; ++i) block[20 + i] = x[a + i - 1];
    return true;
}

// Rewrites the polynomial in p as one in u, where p = o + d u on each axis. With o = 2 and d = 3
// on the X axis, a coefficient c on X * X becomes (2 + 3 u)^2 c, so 4 c goes to the constant, 12 c
// to X and 9 c to X * X.
void reexpandPolynomial(double* c, const vector3<double>& o, const vector3<double>& d) {
    // Binomial expansion of each term (o + d u)^e per axis, collected by the exponents of u.
    double out[20] = {};
    const double origin[3] = {o.x, o.y, o.z};
    const double step[3] = {d.x, d.y, d.z};
    // powers[axis][n] = origin^n, steps[axis][n] = step^n for n = 0..3.
    double powO[3][4], powD[3][4];
    for (int ax = 0; ax < 3; ++ax) {
        powO[ax][0] = powD[ax][0] = 1.0;
        for (int n = 1; n < 4; ++n) {
            powO[ax][n] = powO[ax][n - 1] * origin[ax];
            powD[ax][n] = powD[ax][n - 1] * step[ax];
        }
    }
    constexpr double binomial[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
    for (int t = 0; t < 20; ++t) {
        if (c[t] == 0.0) continue;
        const int e0 = kExponents[t][0], e1 = kExponents[t][1], e2 = kExponents[t][2];
        for (int i = 0; i <= e0; ++i) {
            const double fx = binomial[e0][i] * powO[0][e0 - i] * powD[0][i];
            for (int j = 0; j <= e1; ++j) {
                const double fy = binomial[e1][j] * powO[1][e1 - j] * powD[1][j];
                for (int k = 0; k <= e2; ++k) {
                    const double fz = binomial[e2][k] * powO[2][e2 - k] * powD[2][k];
                    // No exponent exceeds that of the source term, so the total degree stays
                    // within 3 and termIndex finds an entry. The sums go to a separate array
                    // because c is still being read.
                    out[termIndex(i, j, k)] += c[t] * fx * fy * fz;
                }
            }
        }
    }
    std::copy(out, out + 20, c);
}

// The reciprocal is stored beside the scale and used by the mappings, so a scale assigned without
// this setter would leave the two out of step.
void RPCModel::setImageScale(const vector2<double>& scale) {
    imageScale = scale;
    imageScaleInv = {1.0 / scale.x, 1.0 / scale.y};
}

void RPCModel::setObjectScale(const vector3<double>& scale) {
    objectScale = scale;
    objectScaleInv = {1.0 / scale.x, 1.0 / scale.y, 1.0 / scale.z};
}

// The inverse is rebuilt at once from the current offsets, scales and sample block. While either
// block is undefined, updateInverse returns early and the inverse stays as it was.
void RPCModel::setLineCoefficients(const RationalFunction& block) {
    line = block;
    lineDefined = isRationalDefined(block);
    updateInverse();
}

void RPCModel::setSampleCoefficients(const RationalFunction& block) {
    sample = block;
    sampleDefined = isRationalDefined(block);
    updateInverse();
}

// The array lists line before sample and y before x, while the members hold x first, hence the
// swapped indices. Offsets and scales are set before the blocks because the coefficient setters
// fit the inverse with them.
bool RPCModel::setFromArray(const std::vector<double>& v) {
    if (v.size() != 92) return false;
    setImageOffset({v[3], v[2]});
    setObjectOffset({v[5], v[4], v[6]});
    setImageScale({v[8], v[7]});
    setObjectScale({v[10], v[9], v[11]});
    RationalFunction block;
    makeRational(block, v.data() + 12, v.data() + 32);
    setLineCoefficients(block);
    makeRational(block, v.data() + 52, v.data() + 72);
    setSampleCoefficients(block);
    return true;
}

bool RPCModel::isValid() const {
    if (imageScale.x == 0.0 && imageScale.y == 0.0) return false;
    if (objectScale.x == 0.0 && objectScale.y == 0.0 && objectScale.z == 0.0) return false;
    return lineDefined && sampleDefined;
}

bool RPCModel::project(const vector3<double>& P, vector2<double>& image, double* J, double threshold) const {
    const vector3<double> n((P.x - objectOffset.x) * objectScaleInv.x, (P.y - objectOffset.y) * objectScaleInv.y,
                            (P.z - objectOffset.z) * objectScaleInv.z);
    double s = 0.0, l = 0.0, gs[3], gl[3];
    const bool okS = evaluateRational(sample, n, s, J ? gs : nullptr, threshold);
    const bool okL = evaluateRational(line, n, l, J ? gl : nullptr, threshold);
    // The image point is written even on failure; a coordinate whose denominator was refused has
    // the value 0 and lands on the image offset.
    image = {s * imageScale.x + imageOffset.x, l * imageScale.y + imageOffset.y};
    if (J) {
        for (int c = 0; c < 3; ++c) {
            // The gradients are by normalized coordinates, so each is multiplied by the image
            // scale and divided by the object scale. Row 0 of J is for the sample and row 1 for
            // the line.
            J[c] = gs[c] * imageScale.x * objectScaleInv[c];
            J[3 + c] = gl[c] * imageScale.y * objectScaleInv[c];
        }
    }
    return okS && okL;
}

vector2<double> RPCModel::projectPoint(const vector3<double>& object, double* J) const {
    vector2<double> image;
    project(object, image, J, 0.0);
    return image;
}

// P.z is an input, the height at which the image ray is met; P.x and P.y are written only on
// success. Newton steps on the two forward ratios solve for the normalized X and Y, starting from
// the inverse ratios.
bool RPCModel::unproject(const vector2<double>& image, vector3<double>& P, double* J) const {
    const double st = (image.x - imageOffset.x) * imageScaleInv.x;
    const double lt = (image.y - imageOffset.y) * imageScaleInv.y;
    const double h = (P.z - objectOffset.z) * objectScaleInv.z;
    double X = evaluateRationalValue(inverseLongitude, {st, lt, h});
    double Y = evaluateRationalValue(inverseLatitude, {st, lt, h});
    for (int pass = 0; pass < 10; ++pass) {
        double s = 0.0, l = 0.0, gs[3], gl[3];
        evaluateRational(sample, {X, Y, h}, s, gs, 0.0);
        evaluateRational(line, {X, Y, h}, l, gl, 0.0);
        const double ds = s - st;
        const double dl = l - lt;
        const double det = gl[1] * gs[0] - gl[0] * gs[1];
        // When the 2x2 system is singular the step becomes zero, so the point stays where it is
        // and passes only if its error is already small enough.
        const double inv = det != 0.0 ? 1.0 / det : 0.0;
        X -= inv * (gl[1] * ds - gs[1] * dl);
        Y -= inv * (gs[0] * dl - gl[0] * ds);
        const double e2 = (dl * imageScale.y) * (dl * imageScale.y) + (ds * imageScale.x) * (ds * imageScale.x);
        // The error is in image units and was measured before this pass moved X and Y, so the
        // returned point is one step beyond the one tested. J likewise belongs to the point before
        // that step; it holds the derivatives of the image by the object, as in project.
        if (e2 <= 1.0) {
            P.x = X * objectScale.x + objectOffset.x;
            P.y = Y * objectScale.y + objectOffset.y;
            if (J) {
                for (int c = 0; c < 3; ++c) {
                    J[c] = gs[c] * imageScale.x * objectScaleInv[c];
                    J[3 + c] = gl[c] * imageScale.y * objectScaleInv[c];
                }
            }
            return true;
        }
    }
    return false;
}

// Uses the inverse ratios alone, without refinement, and refuses denominators of 0.001 or less in
// size. P is changed only when both ratios succeed.
bool RPCModel::unprojectDirect(const vector2<double>& image, vector3<double>& P) const {
    const double st = (image.x - imageOffset.x) * imageScaleInv.x;
    const double lt = (image.y - imageOffset.y) * imageScaleInv.y;
    const double h = (P.z - objectOffset.z) * objectScaleInv.z;
    double X = 0.0, Y = 0.0;
    if (!evaluateRational(inverseLongitude, {st, lt, h}, X, nullptr, 0.001)) return false;
    if (!evaluateRational(inverseLatitude, {st, lt, h}, Y, nullptr, 0.001)) return false;
    P.x = X * objectScale.x + objectOffset.x;
    P.y = Y * objectScale.y + objectOffset.y;
    return true;
}

void RPCModel::updateInverse() {
    if (!lineDefined || !sampleDefined) return;
    // The old inverse is reset to 0 / 1 before anything else because unproject below starts from
    // it: the grid search then begins at the normalized ground centre (0, 0) instead of at a guess
    // that belongs to the previous coefficients.
    clearRational(inverseLongitude);
    clearRational(inverseLatitude);
    inverseLongitude[20] = 1.0;
    inverseLatitude[20] = 1.0;

    // The closed form applies when no term beyond the first four is present in any of the four
    // polynomials, so that both ratios are linear in X, Y and Z above and below.
    bool affine = true;
    for (int t = 4; t < 20 && affine; ++t)
        if (line[t] != 0.0 || line[20 + t] != 0.0 || sample[t] != 0.0 || sample[20 + t] != 0.0) affine = false;

    if (affine) {
        // Indices 1-based as in the closed form: L, D line numerator and denominator, S, E sample ones.
        auto L = [&](int i) { return line[i - 1]; };
        auto D = [&](int i) { return line[20 + i - 1]; };
        auto S = [&](int i) { return sample[i - 1]; };
        auto E = [&](int i) { return sample[20 + i - 1]; };
        RationalFunction& lon = inverseLongitude;
        RationalFunction& lat = inverseLatitude;
        lon.fill(0.0);
        lat.fill(0.0);
        // Multiplying out both ratios leaves two linear equations in X and Y, solved by Cramer's
        // rule. The inverse takes (sample, line, height) as its three variables, so entry 4 is
        // sample * line and entry 10 the product of all three. With line = Y and sample = X, only
        // lon[1] = 1 and lon[20] = 1 remain, which gives X = sample.
        lon[0] = L(1) * S(3) - S(1) * L(3);
        lon[1] = E(1) * L(3) - L(1) * E(3);
        lon[2] = S(1) * D(3) - D(1) * S(3);
        lon[3] = L(4) * S(3) - L(3) * S(4);
        lon[4] = D(1) * E(3) - E(1) * D(3);
        lon[5] = E(4) * L(3) - L(4) * E(3);
        lon[6] = D(3) * S(4) - D(4) * S(3);
        lon[10] = D(4) * E(3) - E(4) * D(3);
        lon[20] = L(3) * S(2) - S(3) * L(2);
        lon[21] = E(3) * L(2) - L(3) * E(2);
        lon[22] = S(3) * D(2) - D(3) * S(2);
        lon[24] = D(3) * E(2) - E(3) * D(2);

        // The denominator here is the longitude one with the opposite sign, and the numerator is
        // signed to match. In the same example lat[2] and lat[20] are both -1, which gives Y =
        // line.
        lat[0] = L(1) * S(2) - S(1) * L(2);
        lat[1] = E(1) * L(2) - L(1) * E(2);
        lat[2] = S(1) * D(2) - D(1) * S(2);
        lat[3] = L(4) * S(2) - S(4) * L(2);
        lat[4] = D(1) * E(2) - E(1) * D(2);
        lat[5] = L(2) * E(4) - L(4) * E(2);
        lat[6] = S(4) * D(2) - S(2) * D(4);
        lat[10] = D(4) * E(2) - E(4) * D(2);
        lat[20] = S(3) * L(2) - L(3) * S(2);
        lat[21] = L(3) * E(2) - E(3) * L(2);
        lat[22] = D(3) * S(2) - S(3) * D(2);
        lat[24] = E(3) * D(2) - D(3) * E(2);
        return;
    }

    std::vector<vector3<double>> points;
    std::vector<double> lonTargets, latTargets;
    points.reserve(8000);
    lonTargets.reserve(8000);
    latTargets.reserve(8000);
    // Without a closed form the inverse is fitted to a grid of 20 x 20 x 20 image positions and
    // heights, each axis running from -1 to 1 in steps of 2 / 19. Grid points that cannot be
    // mapped to the ground and back are left out.
    for (int i = 0; i < 20; ++i) {
        const double gi = 2.0 * i / 19.0 - 1.0;
        for (int j = 0; j < 20; ++j) {
            const double gj = 2.0 * j / 19.0 - 1.0;
            for (int k = 0; k < 20; ++k) {
                const double gk = 2.0 * k / 19.0 - 1.0;
                const vector2<double> img(gi * imageScale.x + imageOffset.x, gj * imageScale.y + imageOffset.y);
                vector3<double> obj(0.0, 0.0, gk * objectScale.z + objectOffset.z);
                if (!unproject(img, obj)) continue;
                vector2<double> back;
                if (!project(obj, back, nullptr, 0.001)) continue;
                // unproject accepts an error of up to one image unit, so the ground point is
                // paired with its own projection and not with the grid position it was sought for.
                points.push_back({(back.x - imageOffset.x) / imageScale.x, (back.y - imageOffset.y) / imageScale.y,
                                  (obj.z - objectOffset.z) / objectScale.z});
                lonTargets.push_back((obj.x - objectOffset.x) / objectScale.x);
                latTargets.push_back((obj.y - objectOffset.y) / objectScale.y);
            }
        }
    }
    // If a fit fails its block stays at 0 / 1, and unproject goes on starting from the normalized
    // ground centre.
    fitRationalFunction(inverseLongitude, points, lonTargets, 3, 3, 0.1);
    fitRationalFunction(inverseLatitude, points, latTargets, 3, 3, 0.1);
}

// Moves the model to new offsets and scales (image O and S, object o and c) while it keeps
// describing the same mapping. The old normalized coordinate is origin + step * the new one, and
// that is substituted into all four polynomials first.
void RPCModel::renormalize(const vector2<double>& O, const vector2<double>& S, const vector3<double>& o,
                           const vector3<double>& c) {
    const vector3<double> step(c.x / objectScale.x, c.y / objectScale.y, c.z / objectScale.z);
    const vector3<double> origin((o.x - objectOffset.x) / objectScale.x, (o.y - objectOffset.y) / objectScale.y,
                                 (o.z - objectOffset.z) / objectScale.z);
    reexpandPolynomial(sample.data(), origin, step);
    reexpandPolynomial(sample.data() + 20, origin, step);
    reexpandPolynomial(line.data(), origin, step);
    reexpandPolynomial(line.data() + 20, origin, step);
    for (int k = 0; k < 20; ++k) {
        // The new image value is (old value * old scale + old offset - O) / S. Over the common
        // denominator only the numerator changes, so the denominator half is read but not altered.
        // With offset 100 and scale 50, a value of 0.5 is position 125, and for O = 0 and S = 250
        // it becomes 0.5 again.
        sample[k] = ((imageOffset.x - O.x) * sample[20 + k] + sample[k] * imageScale.x) / S.x;
        line[k] = ((imageOffset.y - O.y) * line[20 + k] + line[k] * imageScale.y) / S.y;
    }
    // The setters come last because the steps above still read the old offsets and scales, and
    // updateInverse needs the new ones.
    setObjectScale(c);
    setObjectOffset(o);
    setImageScale(S);
    setImageOffset(O);
    updateInverse();
}

// Normalizes the model to an image rectangle: for x from 0 to 1000 the image offset and scale both
// become 500. The ground is sought at the height offset, by refinement first and by the direct
// inverse if that fails. Should the centre or a corner have no ground point, the result is false
// and the model is untouched.
bool RPCModel::normalizeToImage(double x0, double y0, double x1, double y1) {
    auto groundAt = [&](double x, double y, vector3<double>& out) {
        out = {0.0, 0.0, objectOffset.z};
        if (unproject({x, y}, out)) return true;
        return unprojectDirect({x, y}, out);
    };
    vector3<double> center;
    if (!groundAt((x0 + x1) / 2.0, (y0 + y1) / 2.0, center)) return false;
    const double corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    double minLon = std::numeric_limits<double>::max(), maxLon = std::numeric_limits<double>::lowest();
    double minLat = minLon, maxLat = maxLon;
    for (const auto& corner : corners) {
        vector3<double> g;
        if (!groundAt(corner[0], corner[1], g)) return false;
        minLon = std::min(minLon, g.x);
        maxLon = std::max(maxLon, g.x);
        minLat = std::min(minLat, g.y);
        maxLat = std::max(maxLat, g.y);
    }
    // The ground offset is the point under the image centre, whereas the scale is half the extent
    // of the four corners, so a corner may normalize to a value beyond 1. The height keeps its
    // offset and scale.
    renormalize({(x0 + x1) / 2.0, (y0 + y1) / 2.0}, {(x1 - x0) / 2.0, (y1 - y0) / 2.0},
                {center.x, center.y, objectOffset.z},
                {(maxLon - minLon) / 2.0, (maxLat - minLat) / 2.0, objectScale.z});
    return true;
}

// The comparison is exact and includes the derived reciprocals, flags and inverse blocks, not just
// the values that were set.
bool RPCModel::operator==(const RPCModel& o) const {
    return imageOffset == o.imageOffset && imageScale == o.imageScale && imageScaleInv == o.imageScaleInv &&
           objectOffset == o.objectOffset && objectScale == o.objectScale && objectScaleInv == o.objectScaleInv &&
           lineDefined == o.lineDefined && sampleDefined == o.sampleDefined && line == o.line &&
           sample == o.sample && inverseLatitude == o.inverseLatitude && inverseLongitude == o.inverseLongitude;
}
