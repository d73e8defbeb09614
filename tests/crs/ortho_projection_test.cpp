// Ortho projections, the model-view camera value and the chunk coordinate transformer.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "crs/coordinate_system.h"
#include "crs/crs_transformer.h"
#include "crs/gl_viewpoint.h"
#include "crs/matrix_ops.h"
#include "crs/ortho_projection.h"

namespace {

// The negated comparison makes NaN count as a difference, since NaN <= tolerance is false. With
// the default tolerance of 0 the entries must compare equal, so -0.0 still matches 0.0.
bool sameMatrix(const matrix4x4<double>& a, const matrix4x4<double>& b, double tolerance = 0.0) {
    for (int i = 0; i < 16; ++i)
        if (!(std::fabs(a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)]) <= tolerance)) return false;
    return true;
}

void expectNear(const vector3<double>& a, const vector3<double>& b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// An empty box is inverted to the limits of double, so the first point merged by min and max would
// set both corners. The comparison is exact: a box that is merely inverted, such as min 1 and max
// 0, does not pass.
bool isEmptyBox(const bbox3<double>& b) {
    return b.min.x == DBL_MAX && b.min.y == DBL_MAX && b.min.z == DBL_MAX && b.max.x == -DBL_MAX &&
           b.max.y == -DBL_MAX && b.max.z == -DBL_MAX;
}

TEST(OrthoProjection, ValueAndNames) {
    const OrthoProjection none;
    EXPECT_TRUE(none.isIdentity());
    EXPECT_EQ(none.name(), "");
    const vector2<double> p{3.0, 4.0};
    EXPECT_EQ(OrthoProjection::transformPoint2(p, none, none), p);

    OrthoProjection local(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    EXPECT_EQ(local.name(), "Planar");
    local.setType(OrthoProjection::Cylindrical);
    EXPECT_EQ(local.name(), "Cylindrical");
    local.setType(OrthoProjection::Spherical);
    EXPECT_EQ(local.name(), "Spherical");
    // A type number outside the known surfaces is named like the planar one instead of failing.
    local.setType(5);
    EXPECT_EQ(local.name(), "Planar");
    EXPECT_EQ(OrthoProjection(CoordinateSystem(32633), matrix4x4<double>::identity()).name(), "WGS 84 / UTM zone 33N");

    matrix4x4<double> m = matrix4x4<double>::identity();
    // Negative zero compares equal to zero, so this matrix must still count as the identity. A
    // bytewise comparison would set nonIdentity here.
    m(0, 1) = -0.0;
    OrthoProjection o;
    o.setMatrix(m);
    EXPECT_FALSE(o.nonIdentity);
    // NaN compares unequal to everything, so a matrix holding one must be flagged as non-identity
    // and not be skipped as a no-op.
    m(2, 3) = std::nan("");
    o.setMatrix(m);
    EXPECT_TRUE(o.nonIdentity);
    // The zero on the diagonal makes the matrix singular. The stored inverse then falls back to a
    // default-constructed matrix, so callers must not expect a usable inverse after setMatrix.
    o.setMatrix(crsmath::diagonal(1.0, 0.0, 1.0, 1.0));
    EXPECT_TRUE(sameMatrix(o.inverse, matrix4x4<double>()));

    // Identity matrices on one datum are compatible whatever the systems and surfaces.
    const OrthoProjection a(CoordinateSystem(32633), matrix4x4<double>::identity());
    OrthoProjection b(CoordinateSystem(32634), matrix4x4<double>::identity());
    EXPECT_TRUE(a.isCompatible(b));
    // The radius has no influence while the surface is still planar, so compatibility survives
    // this change. The translation set next breaks it, because the two matrices then differ.
    b.setRadius(7.0);
    EXPECT_TRUE(a.isCompatible(b));
    b.setMatrix(crsmath::translation({1.0, 0.0, 0.0}));
    EXPECT_FALSE(a.isCompatible(b));
}

TEST(OrthoProjection, ConversionsWithMatricesAndSurfaces) {
    const CoordinateSystem wgs84(4326), utm(32633);
    const OrthoProjection geographic(wgs84, matrix4x4<double>::identity());
    // A projection frame shifted and scaled from UTM.
    matrix4x4<double> m = crsmath::diagonal(0.5, 0.5, 1.0, 1.0);
    // Column 3 holds the translation, which acts after the scale: an easting of 539000 becomes 0.5
    // * 539000 - 250000 = 19500. The matrix thus leads from the coordinate system to ortho
    // coordinates, not back.
    m(0, 3) = -250000.0;
    const OrthoProjection frame(utm, m);
    const vector3<double> g{15.5, 45.2, 12.0};
    const vector3<double> u = CoordinateSystem::transform(g, wgs84, utm);
    const vector3<double> o = OrthoProjection::transformPoint3(g, geographic, frame);
    expectNear(o, {0.5 * u.x - 250000.0, 0.5 * u.y, 12.0}, 1e-6);
    // The way back has to undo the matrix first and the UTM projection second. The tolerance is in
    // degrees here, hence tighter than the one for metres above.
    expectNear(OrthoProjection::transformPoint3(o, frame, geographic), g, 1e-9);
    const auto many = OrthoProjection::transformPoints2({{15.5, 45.2}, {16.0, 44.0}}, geographic, frame);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_NEAR(many[0].x, o.x, 1e-6);

    // Unrolled on a cylinder about the local frame's z axis.
    OrthoProjection cylinder(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    cylinder.setType(OrthoProjection::Cylindrical);
    cylinder.setRadius(10.0);
    const OrthoProjection local(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    // The unrolled x is angle times radius, y is the position along the axis and z is the distance
    // from the surface. The point (0, -10, 3) lies at angle -90 degrees on radius 10, which gives
    // x = -pi/2 * 10 = -5 pi, y = 3 and z = 10 - 10 = 0.
    expectNear(OrthoProjection::transformPoint3({0.0, -10.0, 3.0}, local, cylinder), {-5 * M_PI, 3.0, 0.0}, 1e-12);
    // In reverse, x = 0 is angle 0 and z = 5 lifts the point off the surface, so it ends up at 10
    // + 5 = 15 from the axis only if z is the radial part; here y = 5 runs along the axis and the
    // radius stays 10.
    expectNear(OrthoProjection::transformPoint3({0.0, 5.0, 0.0}, cylinder, local), {10.0, 0.0, 5.0}, 1e-12);
    // Its region bounds cover the whole circumference.
    cylinder.setRadius(2.0);
    oriented_bbox3<double> region;
    region.center = {3.0, 0.0, 0.0};
    region.size = {1.0, 1.0, 1.0};
    const bbox3<double> around = cylinder.regionBounds(region, CoordinateSystem("LOCAL"));
    EXPECT_DOUBLE_EQ(around.min.x, -2 * M_PI);
    EXPECT_DOUBLE_EQ(around.max.x, 2 * M_PI);
    // The farthest edge of the box from the axis is at x = 3.5, y = 0.5, so its radius is about
    // 3.536 and its height above the radius-2 surface about 1.536.
    EXPECT_NEAR(around.max.z, std::hypot(3.5, 0.5) - 2.0, 1e-12);
    region.size = {0.0, 0.0, 0.0};
    EXPECT_TRUE(isEmptyBox(cylinder.regionBounds(region, CoordinateSystem("LOCAL"))));
    // Source and target are the same here, yet the inverted box (min x 1, max x 0) must come back
    // as the canonical empty box and not pass through unchanged.
    EXPECT_TRUE(isEmptyBox(OrthoProjection::transformBox3(bbox3<double>({1, 0, 0}, {0, 1, 1}), local, local)));
}

TEST(OrthoProjection, UnitScalesDistancesAndFrames) {
    const OrthoProjection geographic(CoordinateSystem(4326), matrix4x4<double>::identity());
    const vector3<double> s = geographic.unitScale(vector2<double>{0.0, 0.0});
    // One degree of longitude on the equator is the semi-major axis times pi / 180, about
    // 111319.49 m. Heights are already in metres, so z keeps the scale 1.
    EXPECT_NEAR(s.x, 6378137.0 * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(s.z, 1.0, 1e-12);
    // Two units per metre in the frame: each unit is half a metre on the ground.
    OrthoProjection frame(CoordinateSystem(32633), crsmath::diagonal(2.0, 2.0, 1.0, 1.0));
    // Undoing the factor 2 gives easting 500000 and northing 5000000, on the central meridian of
    // the zone. The grid scale there is 0.9996, so half a grid metre is 0.5 / 0.9996, about 0.5002
    // m, on the ground.
    const vector2<double> half = frame.unitScale2(vector2<double>{1000000.0, 10000000.0});
    EXPECT_NEAR(half.x, 0.5 / 0.9996, 1e-4);
    // 200 frame units are 100 grid metres, which are about 100.04 m on the ground. The distance is
    // therefore a true length and not a difference of coordinates.
    EXPECT_NEAR(frame.distance({1000000.0, 10000000.0, 0.0}, {1000200.0, 10000000.0, 0.0}), 100.0 / 0.9996, 1e-3);

    // Along the ortho axes in the units of the system, centred on the point.
    const OrthoProjection utm(CoordinateSystem(32633), matrix4x4<double>::identity());
    const vector3<double> p{500000.0, 5000000.0, 100.0};
    const matrix4x4<double> f = utm.localFrame(CoordinateSystem(32633), p, true);
    EXPECT_TRUE(sameMatrix(f, crsmath::translation(-p), 1e-6));
    // The geodetic frame from the base system.
    const matrix4x4<double> enu = utm.localFrame(CoordinateSystem(4326), p, false);
    // The argument p is in ortho coordinates, and the frame's matrix must take that same point to
    // the origin. The check covers the origin alone, not the direction of the axes.
    expectNear(crsmath::apply(enu, p), {0.0, 0.0, 0.0}, 1e-6);
}

// The shape of the vector shapes' geometry value, as far as the conversion uses it.
struct TestGeometry {
    std::int32_t kind = 0;
    bool threeD = false;
    std::vector<vector3<double>> points;
    std::vector<TestGeometry> children;

    std::int32_t type() const { return kind; }
    void setType(std::int32_t t) { kind = t; }
    bool is3d() const { return threeD; }
    void setIs3d(bool v) { threeD = v; }
    const std::vector<vector3<double>>& coordinates() const { return points; }
    void setCoordinates(const std::vector<vector3<double>>& p) { points = p; }
    // Storing 2D points zeroes the heights and clears the 3D flag, so a setIs3d(true) made earlier
    // is lost. Code that converts a node has to pick this setter or setCoordinates by the node's
    // own flag.
    void setCoordinates2d(const std::vector<vector2<double>>& p) {
        points.clear();
        for (const auto& q : p) points.push_back({q.x, q.y, 0.0});
        threeD = false;
    }
    const std::vector<TestGeometry>& geometries() const { return children; }
    void setGeometries(const std::vector<TestGeometry>& g) { children = g; }
};

TEST(OrthoProjection, GeometryTreesConvertNodeByNode) {
    const OrthoProjection geographic(CoordinateSystem(4326), matrix4x4<double>::identity());
    const OrthoProjection utm(CoordinateSystem(32633), matrix4x4<double>::identity());
    // The hole is flagged 2D although its points carry z = 9, while its parent is 3D. This shows
    // that each node is converted by its own flag and that the stale height is dropped.
    TestGeometry hole{2, false, {{15.1, 45.1, 9.0}, {15.2, 45.1, 9.0}, {15.1, 45.2, 9.0}, {15.1, 45.1, 9.0}}, {}};
    TestGeometry polygon{3, true, {{15.0, 45.0, 100.0}, {15.5, 45.0, 110.0}, {15.0, 45.5, 120.0}, {15.0, 45.0, 100.0}}, {hole}};
    const TestGeometry out = OrthoProjection::transformGeometry(polygon, geographic, utm);
    EXPECT_EQ(out.type(), 3);
    EXPECT_TRUE(out.is3d());
    ASSERT_EQ(out.points.size(), 4u);
    expectNear(out.points[1], CoordinateSystem::transform({15.5, 45.0, 110.0}, CoordinateSystem(4326), CoordinateSystem(32633)), 1e-9);
    ASSERT_EQ(out.children.size(), 1u);
    EXPECT_FALSE(out.children[0].is3d());
    EXPECT_EQ(out.children[0].points[0].z, 0.0);
    EXPECT_NEAR(out.children[0].points[0].x, CoordinateSystem::transform({15.1, 45.1, 0.0}, CoordinateSystem(4326), CoordinateSystem(32633)).x, 1e-9);
}

TEST(GLViewpoint, DefaultsDistancesAndMatrices) {
    GLViewpoint v;
    // The defaults amount to a 30 degree field of view, a viewport 100 pixels high and one unit
    // per pixel. The distance is then 50 / tan(15 degrees), about 186.6.
    const double d = 100 * 0.5 / std::tan(15.0 * M_PI / 180);
    EXPECT_NEAR(v.cameraDistance(), d, 1e-9);
    expectNear(v.center(), {0.0, 0.0, d}, 1e-9);
    EXPECT_TRUE(sameMatrix(v.viewMatrix(), crsmath::translation({0.0, 0.0, -d}), 1e-9));
    const matrix4x4<double> p = v.projectionMatrix();
    EXPECT_NEAR(p(1, 1), 1 / std::tan(15.0 * M_PI / 180), 1e-12);
    EXPECT_NEAR(p(0, 0), p(1, 1), 1e-12);
    // This entry makes the clip w equal to -z, so the perspective division uses the depth in front
    // of a camera that looks down its negative z axis.
    EXPECT_EQ(p(3, 2), -1.0);
    v.setCameraDistance(d);
    EXPECT_NEAR(v.mag, 1.0, 1e-12);

    GLViewpoint ortho;
    // A zero field of view selects the orthographic projection. The camera distance still comes
    // from the 30 degree angle, about 373.2 for mag 2, because a division by tan(0) would give no
    // usable distance.
    ortho.fov = 0.0;
    ortho.mag = 2.0;
    EXPECT_NEAR(ortho.cameraDistance(), 100 * 2 * 0.5 / std::tan(15.0 * M_PI / 180), 1e-9);
    EXPECT_EQ(ortho.pixelSize({5.0, 6.0, 7.0}), 2.0);
    EXPECT_NEAR(ortho.projectionMatrix()(0, 0), 2.0 / 200.0, 1e-15);
    // In orthographic mode the distance does not determine the scale, so mag stays 2. In the
    // perspective view below, a negative distance is ignored as well.
    ortho.setCameraDistance(50.0);
    EXPECT_EQ(ortho.mag, 2.0);
    v.setCameraDistance(-1.0);
    EXPECT_NEAR(v.mag, 1.0, 1e-12);

    GLViewpoint moved;
    moved.coo = {4.0, 6.0, 8.0};
    moved.transform(matrix4x4<double>::identity());
    expectNear(moved.coo, {4.0, 6.0, 8.0}, 0.0);
    // The viewpoint is moved by the inverse of the matrix: a scale of 2 halves both coo and mag,
    // and rot stays a pure rotation. CrsTransformer::transformViewpoint goes the other way and
    // doubles them.
    moved.transform(crsmath::diagonal(2.0, 2.0, 2.0, 1.0));
    expectNear(moved.coo, {2.0, 3.0, 4.0}, 1e-15);
    EXPECT_EQ(moved.mag, 0.5);
    EXPECT_EQ(moved.rot, matrix3x3<double>::identity());
}

TEST(GLViewpoint, RegionsMustBeFinite) {
    oriented_bbox3<double> region;
    EXPECT_NO_THROW(checkRegion(region));
    // NaN is rejected with the same message as infinity, so the check must test for finite values
    // and not just compare against infinity.
    region.center.y = std::nan("");
    try {
        checkRegion(region);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Infinite values in region are not allowed");
    }
    region.center.y = 0.0;
    region.rotation(1, 2) = INFINITY;
    EXPECT_FALSE(isFiniteRegion(region));
}

TEST(CrsTransformer, MatrixOnlyTransformers) {
    const CrsTransformer none;
    EXPECT_TRUE(none.isIdentity());
    EXPECT_TRUE(none.isAffine());
    expectNear(none.toCrs({1.0, 2.0, 3.0}), {1.0, 2.0, 3.0}, 0.0);

    CrsTransformer doubling(crsmath::diagonal(2.0, 2.0, 2.0, 1.0));
    expectNear(doubling.toCrs({1.0, 2.0, 3.0}), {2.0, 4.0, 6.0}, 0.0);
    // The uniform scale is taken out of the local frame, which leaves a pure rotation, here the
    // identity.
    EXPECT_EQ(doubling.localFrame({5.0, 5.0, 5.0}), matrix3x3<double>::identity());
    GLViewpoint v;
    v.coo = {1.0, 1.0, 1.0};
    const GLViewpoint w = doubling.transformViewpoint(v);
    expectNear(w.coo, {2.0, 2.0, 2.0}, 1e-15);
    EXPECT_EQ(w.mag, 2.0);
    // The new matrix acts after the doubling: 2 * 1 + 10 = 12, where the opposite order would give
    // 2 * (1 + 10) = 22. Without a projection it is merged into the main matrix.
    doubling.applyMatrix(crsmath::translation({10.0, 0.0, 0.0}));
    EXPECT_EQ(doubling.matrix()(0, 3), 10.0);
    expectNear(doubling.toCrs({1.0, 0.0, 0.0}), {12.0, 0.0, 0.0}, 0.0);

    oriented_bbox3<double> empty;
    EXPECT_TRUE(isEmptyBox(doubling.regionBounds(empty)));
    EXPECT_TRUE(isEmptyBox(doubling.boxBounds(bbox3<double>({1, 1, 1}, {0, 0, 0}))));
    const oriented_bbox3<double> none3 = doubling.regionFromCrsBox(bbox3<double>({1, 1, 1}, {0, 0, 0}));
    EXPECT_EQ(none3.size, vector3<double>(0.0, 0.0, 0.0));
    EXPECT_EQ(none3.center, vector3<double>(0.0, 0.0, 0.0));
}

TEST(CrsTransformer, ProjectedOutput) {
    // Internal coordinates: a scaled, shifted geocentric frame near Vienna.
    const CoordinateSystem world(4978);
    const vector3<double> centre = CoordinateSystem::transform({16.37, 48.21, 200.0}, CoordinateSystem(4979), world);
    matrix4x4<double> m = crsmath::diagonal(0.5, 0.5, 0.5, 1.0);
    // The centre is written straight into the translation column, so the scale of 0.5 does not
    // touch it. One internal unit is half a metre, and the internal origin lies at the centre.
    m(0, 3) = centre.x;
    m(1, 3) = centre.y;
    m(2, 3) = centre.z;
    const OrthoProjection geographic(CoordinateSystem(4979), matrix4x4<double>::identity());
    CrsTransformer t(m, world, geographic, matrix4x4<double>::identity());
    EXPECT_TRUE(t.hasProjection());
    EXPECT_FALSE(t.isAffine());
    const vector3<double> p{10.0, -4.0, 3.0};
    const vector3<double> out = t.toCrs(p);
    // The offset of p is at most 5 m along an axis, far below a hundredth of a degree, so the
    // longitude stays close to 16.37.
    EXPECT_NEAR(out.x, 16.37, 0.01);
    expectNear(t.fromCrs(out), p, 1e-6);
    // A matrix applied first equals converting its image.
    const matrix4x4<double> shift = crsmath::translation({1.0, 2.0, 3.0});
    const vector3<double> before = t.toCrs(crsmath::apply(shift, p));
    CrsTransformer pre = t;
    pre.preTransform(shift);
    expectNear(pre.toCrs(p), before, 1e-12);
    // Output matrices act last, on the output matrix only.
    CrsTransformer after = t;
    after.applyMatrix(crsmath::translation({10.0, 0.0, 0.0}));
    EXPECT_EQ(after.outputMatrix()(0, 3), 10.0);
    EXPECT_TRUE(sameMatrix(after.matrix(), m));
    EXPECT_NEAR(after.toCrs(p).x, out.x + 10.0, 1e-9);

    // Bounds of a box and the region that covers them again.
    const bbox3<double> box = t.boxBounds(bbox3<double>({-100, -100, -10}, {100, 100, 10}));
    EXPECT_LT(box.min.x, out.x);
    EXPECT_GT(box.max.x, out.x);
    const oriented_bbox3<double> region = t.regionFromCrsBox(box);
    for (const vector3<double>& corner : {vector3<double>{-100, -100, -10}, vector3<double>{100, 100, 10}}) {
        // The transpose of a rotation is its inverse, so this expresses the corner in the region's
        // own axes, where it must lie within half the size on each side.
        const vector3<double> local = region.rotation.transposed() * (corner - region.center);
        for (int k = 0; k < 3; ++k) EXPECT_LE(std::fabs(local[static_cast<std::size_t>(k)]), region.size[static_cast<std::size_t>(k)] / 2 + 1e-6);
    }
    // The camera follows into the output frame.
    GLViewpoint v;
    v.coo = p;
    const GLViewpoint w = t.transformViewpoint(v);
    expectNear(w.coo, out, 1e-12);

    // A conversion that does not exist leaves the transformer as it was.
    const CoordinateSystem nowhere(
        "GEOGCS[\"Nowhere\",DATUM[\"Nowhere datum\",SPHEROID[\"Nowhere spheroid\",6378000,300]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
    EXPECT_ANY_THROW(t.init(m, world, OrthoProjection(nowhere, matrix4x4<double>::identity()), matrix4x4<double>::identity()));
    // The zero tolerance demands exactly the earlier result, so a failing init may not leave a mix
    // of old and new state behind.
    expectNear(t.toCrs(p), out, 0.0);
}

}  // namespace
