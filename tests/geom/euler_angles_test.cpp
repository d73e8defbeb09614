/*
 * Checks the split of a rotation matrix into x, y and z angles for six axis orders, plus the
 * elementary rotations they are built from. A table pairs each decomposition with a lambda that
 * multiplies the matrix back together, so the tests can go from angles to matrix to angles and
 * compare both ends. Regular angles must come back themselves; at the poles, where the split is
 * not unique, the rebuilt matrix is what has to match.
 */
#include "geom/euler_angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Decompose = void (*)(const matrix3x3<double>&, double&, double&, double&);

struct Order {
    const char* name;
    Decompose decompose;
    // Builds R from the angles in the product of this order.
    matrix3x3<double> (*compose)(double x, double y, double z);
    int middle;  // 0 = x, 1 = y, 2 = z
    int first;   // the first-applied axis
};

// The name gives the axes in order of application, so the product reads right to left: XYZ is Rz *
// Ry * Rx. The pole test indexes this table in parallel with its own list of elements, so a new or
// moved row needs the same change there.
const Order kOrders[] = {
    {"XYZ", anglesFromMatrixXYZ,
     [](double x, double y, double z) { return rotationMatrixZ(z) * rotationMatrixY(y) * rotationMatrixX(x); }, 1, 0},
    {"XZY", anglesFromMatrixXZY,
     [](double x, double y, double z) { return rotationMatrixY(y) * rotationMatrixZ(z) * rotationMatrixX(x); }, 2, 0},
    {"YXZ", anglesFromMatrixYXZ,
     [](double x, double y, double z) { return rotationMatrixZ(z) * rotationMatrixX(x) * rotationMatrixY(y); }, 0, 1},
    {"YZX", anglesFromMatrixYZX,
     [](double x, double y, double z) { return rotationMatrixX(x) * rotationMatrixZ(z) * rotationMatrixY(y); }, 2, 1},
    {"ZXY", anglesFromMatrixZXY,
     [](double x, double y, double z) { return rotationMatrixY(y) * rotationMatrixX(x) * rotationMatrixZ(z); }, 0, 2},
    {"ZYX", anglesFromMatrixZYX,
     [](double x, double y, double z) { return rotationMatrixX(x) * rotationMatrixY(y) * rotationMatrixZ(z); }, 1, 2},
};

TEST(EulerAngles, IdentityGivesZeroAngles) {
    for (const Order& o : kOrders) {
        // Starting from 1 exposes an output that the decomposition fails to write.
        double x = 1, y = 1, z = 1;
        o.decompose(matrix3x3<double>::identity(), x, y, z);
        EXPECT_EQ(x, 0.0) << o.name;
        EXPECT_EQ(y, 0.0) << o.name;
        EXPECT_EQ(z, 0.0) << o.name;
    }
}

TEST(EulerAngles, RegularAnglesRebuildTheMatrix) {
    std::mt19937 rng(1);
    // The range stays inside +-pi/2 (about 1.571), which keeps the middle angle off the poles and
    // makes the three angles unique, so they can be compared directly.
    std::uniform_real_distribution<double> d(-1.4, 1.4);
    for (const Order& o : kOrders) {
        for (int trial = 0; trial < 50; ++trial) {
            const double ax = d(rng), ay = d(rng), az = d(rng);
            const matrix3x3<double> R = o.compose(ax, ay, az);
            double x, y, z;
            o.decompose(R, x, y, z);
            EXPECT_NEAR(x, ax, 1e-13) << o.name;
            EXPECT_NEAR(y, ay, 1e-13) << o.name;
            EXPECT_NEAR(z, az, 1e-13) << o.name;
            const matrix3x3<double> back = o.compose(x, y, z);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(back.m[i], R.m[i], 1e-15) << o.name;
        }
    }
}

// Rounds the pole element of R to exactly +-1 (or pushes it a bit beyond) and checks the pole branch.
TEST(EulerAngles, PolesTakeTheBranchOfTheirSign) {
    const int poleIndex[6] = {6, 3, 7, 1, 5, 2};  // R20, R10, R21, R01, R12, R02
    for (int k = 0; k < 6; ++k) {
        const Order& o = kOrders[k];
        for (double sign : {1.0, -1.0}) {
            // The second value is the gap between 1 and the next double. An element that far
            // beyond 1 is outside the domain of asin, yet must still give a quarter turn.
            for (double beyond : {0.0, 2.220446049250313e-16}) {
                double angles[3] = {0.3, 0.4, 0.2};
                angles[o.middle] = sign * M_PI / 2;
                matrix3x3<double> R = o.compose(angles[0], angles[1], angles[2]);
                // The sign is read from the matrix because it depends on the order: R20 is -sin(y)
                // for XYZ, while R10 is +sin(z) for XZY.
                const double pole = R.m[poleIndex[k]] > 0 ? 1.0 : -1.0;
                R.m[poleIndex[k]] = pole * (1.0 + beyond);
                double x, y, z;
                o.decompose(R, x, y, z);
                const double got[3] = {x, y, z};
                EXPECT_EQ(std::fabs(got[o.middle]), 1.5707963267948966) << o.name;
                // At a pole the two outer rotations turn about the same axis, so only their
                // combination is determined. The first-applied angle is fixed at 0 and the last
                // one carries the whole turn.
                EXPECT_EQ(got[o.first], 0.0) << o.name;
                const matrix3x3<double> back = o.compose(x, y, z);
                for (int i = 0; i < 9; ++i) EXPECT_NEAR(back.m[i], R.m[i], 1e-12) << o.name << " element " << i;
            }
        }
    }
}

TEST(EulerAngles, PoleExampleXYZ) {
    matrix3x3<double> R = rotationMatrixZ(0.5) * rotationMatrixY(M_PI / 2) * rotationMatrixX(0.3);
    // With y at +90 degrees the matrix depends only on z - x, so x = 0 leaves z = 0.5 - 0.3 = 0.2.
    R(2, 0) = -1.0;
    double x, y, z;
    anglesFromMatrixXYZ(R, x, y, z);
    EXPECT_EQ(y, 1.5707963267948966);
    EXPECT_EQ(x, 0.0);
    EXPECT_NEAR(z, 0.2, 1e-12);
}

TEST(EulerAngles, ElementaryRotations) {
    const vector3<double> v = rotationMatrixZ(M_PI / 2) * vector3<double>{1, 0, 0};
    // The cosine of the double nearest pi/2 is about 6e-17 and not 0, hence a tolerance here.
    EXPECT_NEAR(v.x, 0.0, 1e-16);
    EXPECT_NEAR(v.y, 1.0, 1e-16);
    EXPECT_EQ(v.z, 0.0);
    const vector3<double> w = rotationMatrixX(M_PI / 2) * vector3<double>{0, 1, 0};
    EXPECT_NEAR(w.z, 1.0, 1e-16);
    const vector3<double> u = rotationMatrixY(M_PI / 2) * vector3<double>{0, 0, 1};
    EXPECT_NEAR(u.x, 1.0, 1e-16);
}

}  // namespace
