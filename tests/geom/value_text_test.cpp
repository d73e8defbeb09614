/*
 * Checks that vectors and matrices survive conversion to text and back, with elements in storage
 * order.
 */
#include "geom/value_text.h"

#include <gtest/gtest.h>

namespace {

TEST(GeomValueText, TypesRoundTripInStorageOrder) {
    vector3<double> v(0.1, -2, 3.5);
    // Seventeen significant digits are enough to restore any double exactly, which is why 0.1
    // shows its rounding.
    EXPECT_EQ(formatDoubles(v), "0.10000000000000001 -2 3.5");
    vector3<double> back;
    ASSERT_TRUE(parseDoubles(formatDoubles(v), back));
    EXPECT_EQ(back.x, v.x);
    EXPECT_EQ(back.z, v.z);

    matrix4x4<double> m = matrix4x4<double>::identity();
    m.m[3] = 7;
    EXPECT_EQ(formatDoubles(m), "1 0 0 7 0 1 0 0 0 0 1 0 0 0 0 1");
    matrix4x4<double> parsed;
    ASSERT_TRUE(parseDoubles(formatDoubles(m), parsed));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(parsed.m[i], m.m[i]);

    // A short text leaves the remaining elements as they were.
    vector2<double> p(5, 6);
    // Failure is not atomic: the elements read before the text ran out are already overwritten, so
    // p becomes (1, 6).
    EXPECT_FALSE(parseDoubles("1", p));
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 6);

    vector4<double> q(1, 2, 3, 0.5);
    vector4<double> qBack;
    ASSERT_TRUE(parseDoubles(formatDoubles(q), qBack));
    EXPECT_EQ(qBack.w, 0.5);

    vector3<double> c;
    ASSERT_TRUE(parseCompactVector3(formatCompactVector3(vector3<double>(1, 0, 3)), c));
    EXPECT_EQ(c.z, 3);
}

}  // namespace
