/*
 * Checks the sign returned by orientation and orientationExact against exact rational arithmetic
 * in Python. Near-collinear, huge and subnormal triples are collected in one list, flattened to
 * doubles, sent to the script and compared answer by answer in the same order. The plain
 * floating-point determinant is evaluated alongside to prove that the input is hard enough. A
 * second test pins the sign convention and the symmetries under reordering of the points.
 */
#include "geom/orientation.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using P = vector2<double>;

// Moves v by the given number of representable doubles, upwards for positive steps and downwards
// for negative ones. At most one of the loops runs, and zero steps return v unchanged.
double ulpsFrom(double v, int steps) {
    for (; steps > 0; --steps) v = std::nextafter(v, INFINITY);
    for (; steps < 0; ++steps) v = std::nextafter(v, -INFINITY);
    return v;
}

}  // namespace

TEST(Orientation, AgreesWithExactRationalsOnNearCollinearInput) {
    std::vector<P> triples;
    // The classic trap: a point nudged by single ulps around (0.5, 0.5) against the diagonal through (12, 12)
    // and (24, 24), where naive evaluation answers wrongly for many of them.
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) triples.insert(triples.end(), {{ulpsFrom(0.5, i), ulpsFrom(0.5, j)}, {12, 12}, {24, 24}});
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::uniform_int_distribution<int> nudge(-3, 3);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (int k = 0; k < 3000; ++k) {
        // Scales from 2^-40 to 2^40 vary the magnitude of the determinant, so a fixed absolute
        // error bound would not pass.
        const double scale = std::ldexp(1.0, exponent(rng));
        const P a{uniform(rng) * scale, uniform(rng) * scale};
        const P b{uniform(rng) * scale, uniform(rng) * scale};
        // c on the rounded line through a and b, then moved by a few ulps.
        const double t = uniform(rng) * 3;
        P c{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
        c.x = ulpsFrom(c.x, nudge(rng));
        c.y = ulpsFrom(c.y, nudge(rng));
        triples.insert(triples.end(), {a, b, c});
    }
    // Huge and tiny coordinates: overflowing differences and products in the subnormal range.
    triples.insert(triples.end(), {{-1.5e308, 1e308}, {1.6e308, -1e308}, {0, 0}});
    // The products here are near 6e-340, below the smallest subnormal, so plain evaluation yields
    // 0 although the last digit of c puts it off the line.
    triples.insert(triples.end(), {{1e-170, 3e-170}, {2e-170, 6e-170}, {3e-170, 9.000000000000001e-170}});
    triples.insert(triples.end(), {{1e-170, 3e-170}, {2e-170, 6e-170}, {3e-170, 9e-170}});
    // In units of the smallest subnormal the points are (1, 0), (0, 1) and (2, -1): 1 * 1 - 1 * 1
    // = 0, an exact zero.
    triples.insert(triples.end(), {{5e-324, 0}, {0, 5e-324}, {1e-323, -5e-324}});

    std::vector<double> data;
    for (const P& p : triples) data.insert(data.end(), {p.x, p.y});
    // Fraction holds each double exactly, so the determinant has no rounding. Its sign is flipped:
    // a positive value, a counterclockwise turn, gives -1.
    const std::vector<double> ref = testing_support::runPython(
        "from fractions import Fraction as F\n"
        "for k in range(0, len(data), 6):\n"
        "    ax, ay, bx, by, cx, cy = (F(v) for v in data[k:k + 6])\n"
        "    d = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)\n"
        "    out.append(-1 if d > 0 else (1 if d < 0 else 0))\n",
        data);
    ASSERT_EQ(ref.size() * 3, triples.size());
    int naiveWrong = 0, zeros = 0;
    for (size_t k = 0; k < ref.size(); ++k) {
        const P& a = triples[3 * k];
        const P& b = triples[3 * k + 1];
        const P& c = triples[3 * k + 2];
        EXPECT_EQ(orientation(a, b, c), int(ref[k])) << k;
        EXPECT_EQ(orientationExact(a, b, c), int(ref[k])) << k;
        const double naive = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        // A NaN fails both comparisons and counts as 0. The 1e308 triple gets there through -inf
        // minus -inf, while its exact answer is 1.
        if ((naive > 0 ? -1 : naive < 0 ? 1 : 0) != int(ref[k])) ++naiveWrong;
        if (ref[k] == 0) ++zeros;
    }
    // The set is adversarial: plain evaluation gets many wrong and there are exact zeros among them.
    EXPECT_GT(naiveWrong, 100);
    // The 32 grid points with i == j lie exactly on the diagonal and already give more zeros than
    // this.
    EXPECT_GT(zeros, 10);
}

TEST(Orientation, SignConventionAndSymmetries) {
    const P origin{0, 0}, east{1, 0};
    EXPECT_EQ(orientation(origin, east, {0.5, 1e-300}), -1);
    EXPECT_EQ(orientation(origin, east, {0.5, -1e-300}), 1);
    EXPECT_EQ(orientation(origin, east, {0.5, 0}), 0);
    EXPECT_EQ(orientation(origin, east, origin), 0);
    EXPECT_EQ(orientation(origin, east, east), 0);
    EXPECT_EQ(orientation({2, 3}, {2, 3}, {7, -1}), 0);
    // Exactly collinear although the rounded determinant is not zero.
    const P a{0.1, 0.3}, b{0.2, 0.6};
    EXPECT_EQ(orientationExact(a, b, {0.30000000000000004, 0.9000000000000001}),
              orientation(a, b, {0.30000000000000004, 0.9000000000000001}));

    std::mt19937 rng(8);
    std::uniform_real_distribution<double> uniform(-10, 10);
    for (int k = 0; k < 200; ++k) {
        const P p{uniform(rng), uniform(rng)}, q{uniform(rng), uniform(rng)};
        // A quarter of the way from p to q, with y then moved by -2 to 2 ulps, so the sign is
        // decided by rounding-sized offsets.
        const P r{p.x + (q.x - p.x) * 0.25, ulpsFrom(p.y + (q.y - p.y) * 0.25, k % 5 - 2)};
        const int s = orientation(p, q, r);
        // Swapping two points must negate the answer and a cyclic shift must keep it, even when
        // the rounded differences change with the order.
        EXPECT_EQ(orientation(q, p, r), -s);
        EXPECT_EQ(orientation(p, r, q), -s);
        EXPECT_EQ(orientation(q, r, p), s);
    }
}
