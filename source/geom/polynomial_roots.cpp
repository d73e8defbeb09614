/*
 * Finds real roots in two independent ways. The closed forms reduce a quartic to a cubic resolvent
 * and two quadratics, and hand over to the lower degree when the leading coefficient is exactly
 * zero. The general path builds a Sturm sequence, widens a bracket until its sign counts match
 * those at infinity, splits it until each part holds one root, and refines that root by regula
 * falsi, with bisection on the sign counts as the fallback.
 */
#include "geom/polynomial_roots.h"

#include <cmath>

namespace geom {

namespace {

constexpr double kThird = 0.3333333333333333;
constexpr double kTwoPiThirds = 2.0943951023931953;
constexpr double kFourPiThirds = 4.1887902047863905;
constexpr int kMaxHalvings = 800;
constexpr double kRootTolerance = 1e-14;

}  // namespace

int solveMonicQuadratic(double p, double q, double* roots) {
    const double h = p * 0.5;
    const double D = h * h - q;
    if (D > 0.0) {
        const double s = std::sqrt(D);
        roots[0] = s - h;
        roots[1] = -h - s;
        return 2;
    }
    if (D == 0.0) {
        roots[0] = -h;
        return 1;
    }
    return 0;
}

int solveCubicUnchecked(const double* c, int n, double* roots) {
    double a = c[2];
    double b = c[1];
    double cc = c[0];
    // roots must not overlap c: the slots are zeroed here, and c[0] to c[2] are read again below
    // when c[3] is 0.
    roots[0] = roots[1] = roots[2] = 0.0;

    if (n == 4) {
        const double c3 = c[3];
        if (c3 == 0.0) {
            if (c[2] != 0.0) {
                const double D = c[1] * c[1] - 4.0 * c[2] * c[0];
                if (D < 0.0) return 0;
                const double s = std::sqrt(D);
                const double sigma = c[1] < 0.0 ? -1.0 : 1.0;
                // One root is q / c2; the product of the roots is c0 / c2, so the other is c0 / q.
                const double q = (sigma * s - c[1]) * 0.5;
                roots[0] = q / c[2];
                // q vanishes exactly when c0 = 0: then one root is 0 and the other -c1/c2, which c0/q would
                // turn into 0/0.
                roots[1] = q != 0.0 ? c[0] / q : (s > 0.0 ? -c[1] / c[2] : 0.0);
                return s > 0.0 ? 2 : 1;
            }
            if (c[1] != 0.0) {
                roots[0] = -c[0] / c[1];
                return 1;
            }
            return c[0] == 0.0 ? -1 : 0;
        }
        const double inv = 1.0 / c3;
        a *= inv;
        b *= inv;
        cc *= inv;
    }

    // The sign of H = Q^3 - R^2 separates three real roots from one. For x^3 - 6x^2 + 11x - 6, Q =
    // 1/3, R = 0 and H = 1/27, so theta3 is 30 degrees and the slots become 1, 3, 2, which is not
    // sorted.
    const double Q = (a * a - 3.0 * b) * (1.0 / 9.0);
    const double R = (2.0 * a * a * a - 9.0 * a * b + 27.0 * cc) * (1.0 / 54.0);
    const double Q3 = Q * Q * Q;
    const double H = Q3 - R * R;
    const double a3 = a * kThird;

    if (H >= 0.0) {
        // Three real roots, repeated ones included. A triple root has Q = R = 0; rounding can also push the
        // ratio a last bit beyond +-1, which acos would turn into NaN.
        double ratio = Q3 > 0.0 ? R / std::sqrt(Q3) : 0.0;
        if (ratio > 1.0) ratio = 1.0;
        if (ratio < -1.0) ratio = -1.0;
        const double theta3 = std::acos(ratio) * kThird;
        const double t = -2.0 * std::sqrt(Q);
        roots[0] = t * std::cos(theta3) - a3;
        roots[1] = t * std::cos(theta3 + kTwoPiThirds) - a3;
        roots[2] = t * std::cos(theta3 + kFourPiThirds) - a3;
        return 3;
    }

    // |R| and a positive square root are added, so A is not zero and Q / A is defined; the sign is
    // applied afterwards. For x^3 - 1, R = -0.5 and H = -0.25 give A = 1 and the root 1.
    double A = std::pow(std::fabs(R) + std::sqrt(-H), 0.333333333333);
    if (R > 0.0) A = -A;
    roots[0] = (Q / A + A) - a3;
    return 1;
}

int solveCubic(const double* c, int n, double* roots) {
    if (c == nullptr || roots == nullptr || (n != 3 && n != 4)) return 0;
    return solveCubicUnchecked(c, n, roots);
}

int solveQuartic(const double* c, int n, double* roots) {
    if (c == nullptr || roots == nullptr || (n != 4 && n != 5)) return 0;

    double a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    if (n == 5) {
        if (c[4] == 0.0) return solveCubicUnchecked(c, 4, roots);
        a0 /= c[4];
        a1 /= c[4];
        a2 /= c[4];
        a3 /= c[4];
    }

    // x = y - s removes the cubic term: y^4 + p*y^2 + q*y + r.
    const double s = a3 * 0.25;
    const double s2 = s * s;
    const double p = a2 - 6.0 * s2;
    const double q = (8.0 * s2 - 2.0 * a2) * s + a1;
    const double r = ((a2 - 3.0 * s2) * s - a1) * s + a0;

    // Without a linear term this is a quadratic in w = y^2. For x^4 - 5x^2 + 4, w1 = 4 and w2 = 1
    // give 2, -2, 1, -1.
    if (q == 0.0) {
        const double D = p * p - 4.0 * r;
        if (D < 0.0) return 0;
        const double sD = std::sqrt(D);
        const double w1 = (sD - p) * 0.5;
        if (w1 < 0.0) return 0;
        const double r1 = std::sqrt(w1);
        roots[0] = r1 - s;
        roots[1] = -r1 - s;
        if (!(sD > 0.0)) return 2;
        const double w2 = (-p - sD) * 0.5;
        if (w2 < 0.0) return 2;
        const double r2 = std::sqrt(w2);
        roots[2] = r2 - s;
        roots[3] = -r2 - s;
        return 4;
    }

    // y factors out and leaves y^3 + p*y + q. Since q is not 0 here, y = 0 is no root of that
    // cubic, and k is at most 3, so four slots suffice.
    if (r == 0.0) {
        const double cubic[4] = {q, p, 0.0, 1.0};
        const int k = solveCubicUnchecked(cubic, 4, roots);
        for (int i = 0; i < k; ++i) roots[i] -= s;
        roots[k] = -s;
        return k + 1;
    }

    // A root z of this cubic turns the quartic in y into (y^2 + z)^2 minus a square, which factors
    // into two quadratics. The caller's array serves as scratch, so slots past the returned count
    // may hold leftovers.
    const double resolvent[4] = {0.5 * r * p - 0.125 * q * q, -r, -0.5 * p, 1.0};
    solveCubicUnchecked(resolvent, 4, roots);
    const double z = roots[0];
    double u = z * z - r;
    double v = 2.0 * z - p;
    if (u < 0.0 || v < 0.0) return 0;
    u = std::sqrt(u);
    v = std::sqrt(v);
    // After the square roots u * v is |q| / 2, so sigma puts the sign of q back into the product
    // of the two quadratics.
    const double sigma = q < 0.0 ? -1.0 : 1.0;
    int k = solveMonicQuadratic(sigma * v, z - u, roots);
    k += solveMonicQuadratic(-sigma * v, z + u, roots + k);
    for (int i = 0; i < k; ++i) roots[i] -= s;
    return k;
}

double evalPolynomial(int degree, const double* c, double x) {
    double v = c[degree];
    for (int i = degree - 1; i >= 0; --i) v = v * x + c[i];
    return v;
}

int buildSturmSequence(SturmPolynomial* seq) {
    const int d = seq[0].degree;
    // Dividing by a positive number makes the derivative's leading coefficient +1 or -1 and keeps
    // its signs. The leading coefficient of seq[0] must not be 0.
    const double f = std::fabs(d * seq[0].coefficients[d]);
    seq[1].degree = d - 1;
    for (int i = 1; i <= d; ++i) seq[1].coefficients[i - 1] = i * seq[0].coefficients[i] / f;
    // A linear polynomial ends with its constant derivative; there is no remainder to take.
    if (d <= 1) return 1;

    int k = 2;
    for (;; ++k) {
        const SturmPolynomial& u = seq[k - 2];
        const SturmPolynomial& v = seq[k - 1];
        const int du = u.degree;
        const int dv = v.degree;
        double r[13];
        for (int i = 0; i <= du; ++i) r[i] = u.coefficients[i];

        // Division by v, whose leading coefficient is +1 or -1. For -1 the running remainder flips sign at
        // every step; the alternating pre-negation makes the flips come out even.
        if (v.coefficients[dv] < 0.0) {
            for (int i = du - dv - 1; i >= 0; i -= 2) r[i] = -r[i];
            for (int j = du - dv; j >= 0; --j)
                for (int i = dv + j - 1; i >= j; --i) r[i] = -r[i] - r[dv + j] * v.coefficients[i - j];
        } else {
            for (int j = du - dv; j >= 0; --j)
                for (int i = dv + j - 1; i >= j; --i) r[i] = r[i] - r[dv + j] * v.coefficients[i - j];
        }

        int deg = dv - 1;
        // Coefficients under 1e-12 count as rounding residue. With a repeated root the remainder
        // vanishes and the sequence ends in a constant 0.
        while (deg >= 0 && std::fabs(r[deg]) < 1e-12) {
            r[deg] = 0.0;
            --deg;
        }
        if (deg < 0) deg = 0;

        SturmPolynomial& w = seq[k];
        w.degree = deg;
        for (int i = 0; i <= deg; ++i) w.coefficients[i] = r[i];
        if (deg == 0) break;
        // The negative divisor yields the negated remainder that a Sturm sequence needs, and a
        // leading +1 or -1 for the next division.
        const double scale = -std::fabs(w.coefficients[deg]);
        for (int i = 0; i <= deg; ++i) w.coefficients[i] /= scale;
    }
    // The loop ends before a constant remainder is negated, so that happens here. From x^2 - 1 the
    // sequence is x^2 - 1, x, 1.
    seq[k].coefficients[0] = -seq[k].coefficients[0];
    return k;
}

namespace {

// A zero counts as one change together with its successor, since the pair before it has product 0.
// At a simple root of seq[0] this gives the count found just left of it, so the root belongs to
// the interval on its right.
int countChanges(const double* values, int last) {
    int changes = 0;
    for (int j = 1; j <= last; ++j)
        if (values[j - 1] == 0.0 || values[j - 1] * values[j] < 0.0) ++changes;
    return changes;
}

// Writes at most capacity roots, so that counts disturbed by rounding can never overrun the caller's array.
int bisectBounded(const SturmPolynomial* seq, int last, double lo, double hi, int vlo, int vhi, double* roots,
                  int capacity) {
    int pos = 0;
    // Recursion handles the left part and the loop goes on with the right, which yields the roots
    // in ascending order.
    while (vlo - vhi != 1) {
        if (vlo - vhi < 1 || pos >= capacity) return pos;
        bool split = false;
        double mid = lo;
        for (int it = 0; it < kMaxHalvings; ++it) {
            mid = (lo + hi) * 0.5;
            const int vmid = countSignChanges(seq, last, mid);
            if (vmid != vlo && vmid != vhi) {
                // Advance by what the left part actually wrote, so that no slot is left unset.
                pos += bisectBounded(seq, last, lo, mid, vlo, vmid, roots + pos, capacity - pos);
                lo = mid;
                vlo = vmid;
                split = true;
                break;
            }
            if (vmid == vlo)
                lo = mid;
            else
                hi = mid;
        }
        // The halvings ran out without separating the roots, so mid is written once for each root
        // still counted.
        if (!split) {
            for (int k = vlo - vhi; k > 0 && pos < capacity; --k) roots[pos++] = mid;
            return pos;
        }
    }
    if (pos >= capacity) return pos;

    double root;
    // Regula falsi needs opposite signs at the ends, which a root of even multiplicity, as in (x -
    // 1)^2, does not give. The sign count still changes there, so bisecting on it finds the root.
    if (regulaFalsiRoot(seq[0], lo, hi, root)) {
        roots[pos++] = root;
        return pos;
    }
    double mid = lo;
    for (int it = 0; it < kMaxHalvings; ++it) {
        mid = (lo + hi) * 0.5;
        const int vmid = countSignChanges(seq, last, mid);
        const double am = std::fabs(mid);
        if ((am > kRootTolerance && std::fabs((hi - lo) / mid) < kRootTolerance) ||
            (am <= kRootTolerance && std::fabs(hi - lo) < kRootTolerance))
            break;
        if (vmid == vlo)
            lo = mid;
        else
            hi = mid;
    }
    roots[pos++] = mid;
    return pos;
}

}  // namespace

int countSignChanges(const SturmPolynomial* seq, int last, double x) {
    double values[kSturmSequenceSize];
    for (int j = 0; j <= last; ++j) values[j] = evalPolynomial(seq[j].degree, seq[j].coefficients, x);
    return countChanges(values, last);
}

int countSturmRoots(const SturmPolynomial* seq, int last, int& atMinusInfinity, int& atPlusInfinity) {
    double plus[kSturmSequenceSize];
    double minus[kSturmSequenceSize];
    for (int j = 0; j <= last; ++j) {
        // Far out the leading term decides the sign, and an odd degree flips it on the negative
        // side. The sequence x^2 - 1, x, 1 has signs +, -, + there and +, +, + on the other side:
        // 2 - 0 = 2 roots.
        const double lead = seq[j].coefficients[seq[j].degree];
        plus[j] = lead;
        minus[j] = (seq[j].degree % 2 != 0) ? -lead : lead;
    }
    atMinusInfinity = countChanges(minus, last);
    atPlusInfinity = countChanges(plus, last);
    return atMinusInfinity - atPlusInfinity;
}

int bisectSturmRoots(const SturmPolynomial* seq, int last, double lo, double hi, int countLo, int countHi,
                     double* roots) {
    const int capacity = countLo - countHi;
    if (capacity <= 0) return 0;
    return bisectBounded(seq, last, lo, hi, countLo, countHi, roots, capacity);
}

bool regulaFalsiRoot(const SturmPolynomial& p, double a, double b, double& root) {
    double fa = evalPolynomial(p.degree, p.coefficients, a);
    double fb = evalPolynomial(p.degree, p.coefficients, b);
    if (fa * fb > 0.0) return false;
    if (std::fabs(fa) < kRootTolerance) {
        root = a;
        return true;
    }
    if (std::fabs(fb) < kRootTolerance) {
        root = b;
        return true;
    }
    // lf holds the previous value. Two steps with the same sign keep the same far end, so that
    // end's value is halved to pull x towards it. For x^2 - 2 on [1, 2] the first x is 4/3, fb
    // drops from 2 to 1, and the next x is 1.4545 instead of 1.4.
    double lf = fa;
    for (int it = 0; it < kMaxHalvings; ++it) {
        const double x = (a * fb - b * fa) / (fb - fa);
        const double fx = evalPolynomial(p.degree, p.coefficients, x);
        const bool done = std::fabs(x) > kRootTolerance ? std::fabs(fx / x) < kRootTolerance
                                                        : std::fabs(fx) < kRootTolerance;
        if (done) {
            root = x;
            return true;
        }
        if (fa * fx < 0.0) {
            b = x;
            fb = fx;
            if (lf * fx > 0.0) fa *= 0.5;
        } else {
            a = x;
            fa = fx;
            if (lf * fx > 0.0) fb *= 0.5;
        }
        lf = fx;
    }
    return false;
}

int realPolynomialRoots(const double* c, int n, double* roots) {
    // Zeros at the top are trimmed next because the sequence divides by the leading coefficient.
    // An all-zero input ends as 0 roots, where solveCubic with n = 4 reports -1.
    if (c == nullptr || roots == nullptr || n < 1 || n > kSturmSequenceSize) return 0;
    while (n > 0 && c[n - 1] == 0.0) --n;
    // A non-zero constant has no root.
    if (n <= 1) return 0;

    SturmPolynomial seq[kSturmSequenceSize];
    seq[0].degree = n - 1;
    for (int i = 0; i < n; ++i) seq[0].coefficients[i] = c[i];
    const int last = buildSturmSequence(seq);

    int vneg, vpos;
    if (countSturmRoots(seq, last, vneg, vpos) == 0) return 0;

    double lo = -1.0;
    int v = countSignChanges(seq, last, lo);
    for (int k = 0; v != vneg && k < 32; ++k) {
        lo *= 10.0;
        v = countSignChanges(seq, last, lo);
    }
    // If the widening stopped at its limit, the count at the actual end replaces the one at
    // infinity, so that bracket and counts agree. For x^2 - 2500 lo stops at -100.
    vneg = v;
    double hi = 1.0;
    v = countSignChanges(seq, last, hi);
    for (int k = 0; v != vpos && k < 32; ++k) {
        hi *= 10.0;
        v = countSignChanges(seq, last, hi);
    }
    vpos = v;

    if (vneg - vpos <= 0) return 0;
    return bisectSturmRoots(seq, last, lo, hi, vneg, vpos, roots);
}

}  // namespace geom
