#include "geom/dcel_generation.h"

#include <gtest/gtest.h>

#include "valued_polyline_fixture.h"

namespace {

using P = vector2<double>;

const auto line = makePolyline;

std::shared_ptr<ValuedPolyline> square(double x0, double y0, double size, double value) {
    return line({{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}}, value, true);
}

}  // namespace

TEST(GenerateDCEL, FacesOfNestedRingsAndPolylines) {
    EXPECT_TRUE(generateDCEL({}).dcel.faces.empty());

    // Two nested squares and an open polyline between them.
    const auto g = generateDCEL({square(0, 0, 10, 1), square(3, 3, 2, 2), line({{1, 1}, {2, 8}}, 3, false)});
    const DCEL& d = g.dcel;
    ASSERT_EQ(d.contours.size(), 5u);
    // Each ring reports its outer side, which turns counter-clockwise.
    for (int k = 0; k < 2; ++k) {
        const uint64_t c = g.polylineContours[size_t(k)];
        EXPECT_TRUE(d.contours[c].outer);
        EXPECT_EQ(d.edges[d.contours[c].startEdge].contour, c);
    }
    EXPECT_EQ(g.polylineContours[2], 4u);
    const uint64_t bigInside = g.polylineContours[0], smallInside = g.polylineContours[1];
    const uint64_t smallOutside = d.edges[d.contours[smallInside].startEdge].rev;
    EXPECT_EQ(d.contours[d.edges[smallOutside].contour].face, d.contours[bigInside].face);
    EXPECT_EQ(d.contours[4].face, d.contours[bigInside].face);
    EXPECT_NE(d.contours[smallInside].face, d.contours[bigInside].face);
    EXPECT_EQ(d.faces.size(), 3u);
    // With the outer flag on the counter-clockwise sides the mirrored check accepts the result.
    const auto nested = generateDCEL({square(0, 0, 10, 1), square(3, 3, 2, 2)});
    EXPECT_TRUE(nested.dcel.validate(true, false, true, false, true));
    EXPECT_TRUE(g.dcel.validate(true, false, true, false, false));
}

TEST(GenerateDCEL, RefusesUnusableInput) {
    EXPECT_THROW(generateDCEL({line({{0, 0}, {0, 0}}, 1, false)}), std::runtime_error);
    EXPECT_THROW(generateDCEL({line({{0, 0}, {1, 0}, {0, 0}}, 1, true)}), std::runtime_error);
    // Two disjoint squares share the unbounded face.
    const auto two = generateDCEL({square(0, 0, 1, 1), square(5, 0, 1, 1)});
    EXPECT_EQ(two.dcel.faces.size(), 3u);
}
