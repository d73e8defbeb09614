// Elementary coordinate operations (derivatives, grid steps, errors) and the structure of operation chains.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "crs/coordinate_operation.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "crs/map_projections.h"
#include "crs/matrix_ops.h"
#include "crs/operation_chain.h"

namespace {

using namespace CoordinateOperation;

// Default options run an operation forward; a first member of 1, as in the next constant, selects
// the inverse.
const OperationOptions kForward{};
const OperationOptions kInverse{1, false, false};

// Central differences of an operation's apply.
matrix3x3<double> numericJacobian(const Transform& t, const vector3<double>& p, const OperationOptions& o,
                                  const vector3<double>& steps) {
    matrix3x3<double> j;
    // Each pass moves one input axis both ways and fills one column; the rows are the output axes.
    // Steps are given per axis because degrees and metres need different sizes: 1e-6 degrees of
    // latitude is about 0.11 m.
    for (int c = 0; c < 3; ++c) {
        vector3<double> a = p, b = p;
        a[static_cast<std::size_t>(c)] += steps[static_cast<std::size_t>(c)];
        b[static_cast<std::size_t>(c)] -= steps[static_cast<std::size_t>(c)];
        const vector3<double> fa = t.apply(a, o), fb = t.apply(b, o);
        for (int r = 0; r < 3; ++r)
            j(r, c) = (fa[static_cast<std::size_t>(r)] - fb[static_cast<std::size_t>(r)]) / (2 * steps[static_cast<std::size_t>(c)]);
    }
    return j;
}

// The tolerance is relative for large entries and absolute for those below 1. With 1e-6, an
// expected 111000 may differ by 0.111 and an expected 0 by 1e-6.
void expectNear(const matrix3x3<double>& a, const matrix3x3<double>& b, double relative) {
    for (int i = 0; i < 9; ++i) {
        const double scale = std::max(std::fabs(b[static_cast<std::size_t>(i)]), 1.0);
        EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], scale * relative) << i;
    }
}

TEST(CoordinateOperations, DerivativesOfAffineProjectionAndGeocentricSteps) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 0) = 2.0;
    m(0, 1) = 0.5;
    m(1, 3) = 7.0;
    m(3, 0) = 0.1;  // a projective row: the inverse's block is not the inverse of the forward block
    const AffineTransform affine(m);
    vector3<double> p{1.0, 2.0, 3.0};
    // The derivative also replaces the point it is given with the point's image, which is why p is
    // compared with the transformed input below.
    const matrix3x3<double> d = affine.derivative(p, kInverse);
    EXPECT_EQ(d, crsmath::upper3x3(crsmath::inv(m)));
    EXPECT_EQ(p, crsmath::apply(crsmath::inv(m), {1.0, 2.0, 3.0}));

    // Transverse Mercator reports scale and convergence: the analytic form (at height 0, where the plane
    // scale is the ellipsoid's).
    const auto tm = makeProjection(CoordinateSystem(32633));
    const vector3<double> g{16.2, 47.5, 0.0};
    // A copy, because derivative overwrites its argument while g is still needed as the place for
    // the numeric differences.
    vector3<double> q = g;
    const matrix3x3<double> jt = tm->derivative(q, kForward);
    expectNear(jt, numericJacobian(*tm, g, kForward, {1e-6, 1e-6, 1.0}), 1e-6);
    EXPECT_EQ(q, tm->apply(g, kForward));
    // Its inverse derivative is the inverse of the forward one at the geographic image.
    vector3<double> projected = tm->apply(g, kForward);
    const matrix3x3<double> ji = tm->derivative(projected, kInverse);
    expectNear(ji * jt, matrix3x3<double>::identity(), 1e-9);
    // The azimuthal equal-area kernel reports neither: one-sided differences.
    const auto laea = makeProjection(CoordinateSystem(3035));
    vector3<double> r{10.5, 52.5, 0.0};
    // The error of a one-sided difference shrinks only linearly with the step, hence a wider
    // tolerance than for the analytic forms.
    expectNear(laea->derivative(r, kForward), numericJacobian(*laea, {10.5, 52.5, 0.0}, kForward, {1e-6, 1e-6, 1.0}), 1e-4);

    const GeocentricTransform geocentric(6378137.0, 1.0 / 298.257223563);
    vector3<double> s = g;
    // From here s holds geocentric metres, the right starting point for the inverse below.
    const matrix3x3<double> jg = geocentric.derivative(s, kForward);
    expectNear(jg, numericJacobian(geocentric, g, kForward, {1e-6, 1e-6, 1.0}), 1e-6);
    vector3<double> back = s;
    // The product of the two derivatives is the identity only if the inverse is evaluated at the
    // image of g. The call also turns back into geographic coordinates again.
    expectNear(geocentric.derivative(back, kInverse) * jg, matrix3x3<double>::identity(), 1e-9);
    EXPECT_NEAR(back.x, g.x, 1e-9);
}

TEST(CoordinateOperations, GridStepsAndTheirErrors) {
    auto context = std::make_shared<CoordinateOperationContext>();
    const CoordinateSystem wgs84(4326), egm96(5773);
    ASSERT_TRUE(context->addConstantGeoid(wgs84, egm96, 30.0));
    // The last argument tells a vertical shift from a horizontal one; it also decides the wording
    // of the errors below.
    const GridShift geoid(context, wgs84, egm96, true);
    ASSERT_TRUE(geoid.grid);
    // Forward: ellipsoidal to orthometric heights; inverse: back.
    EXPECT_EQ(geoid.apply({5.0, 50.0, 100.0}, kForward), vector3<double>(5.0, 50.0, 70.0));
    // With a geoid height of 30, an ellipsoidal height of 100 is an orthometric height of 70, and
    // the inverse adds the 30 again.
    EXPECT_EQ(geoid.apply({5.0, 50.0, 70.0}, kInverse), vector3<double>(5.0, 50.0, 100.0));
    EXPECT_TRUE(geoid.isSame(GridShift(context, wgs84, egm96, true)));
    // Two steps between the same systems still differ when one is vertical and the other
    // horizontal.
    EXPECT_FALSE(geoid.isSame(GridShift(context, wgs84, egm96, false)));

    // The geoid was registered from WGS 84 only, so no grid is found for ETRS89. Construction
    // succeeds regardless; the error waits until the step is applied.
    const GridShift missing(context, CoordinateSystem(4258), egm96, true);
    OperationOptions skip;
    skip.skipVerticalShifts = true;
    // Skipping vertical shifts passes the point through unchanged instead of raising the error.
    EXPECT_EQ(missing.apply({5.0, 50.0, 1.0}, skip), vector3<double>(5.0, 50.0, 1.0));
    // The exception is caught by hand because its text is checked as well as its type.
    try {
        missing.apply({5.0, 50.0, 1.0}, kForward);
        FAIL();
    } catch (const vertical_datum_missing& e) {
        EXPECT_STREQ(e.what(), "Vertical datum missing: ETRS89 (EPSG::4258) to EGM96 height (EPSG::5773)");
    }
    // A step without a context has no grid either. It throws the same exception type, though the
    // message speaks of a geodetic grid.
    const GridShift horizontal(nullptr, CoordinateSystem(4258), wgs84, false);
    try {
        horizontal.apply({5.0, 50.0, 1.0}, kForward);
        FAIL();
    } catch (const vertical_datum_missing& e) {
        EXPECT_STREQ(e.what(), "Geodetic grid missing: ETRS89 (EPSG::4258) to WGS 84 (EPSG::4326)");
    }

    Towgs84 shift;
    shift.dx = 100.0;
    shift.ry = 2.0;
    const HelmertTransform helmert(CoordinateSystem(4230), shift, wgs84, Towgs84());
    const vector3<double> h = helmert.apply({5.0, 50.0, 123.456}, kForward);
    // The height passes through bit for bit, although the geocentric shift on its own would alter
    // it.
    EXPECT_EQ(h.z, 123.456);
    EXPECT_GT(std::fabs(h.x - 5.0), 1e-4);
    // Both directions work at zero height, so the way back is close but not exact.
    const vector3<double> hb = helmert.apply(h, kInverse);
    EXPECT_NEAR(hb.x, 5.0, 1e-6);
    EXPECT_NEAR(hb.y, 50.0, 1e-6);
}

// Each call gets a new, empty context, so the counts do not depend on grids registered by another
// test.
std::size_t stepCount(const CoordinateSystem& a, const CoordinateSystem& b) {
    return makeSystemChain(a, b, std::make_shared<CoordinateOperationContext>()).steps.size();
}

TEST(OperationChains, StructureOfTypicalChains) {
    const CoordinateSystem wgs84(4326);
    EXPECT_EQ(stepCount(wgs84, CoordinateSystem(4326)), 0u);
    // Grads on both sides: the unit step and its inverse, which meet at the junction without merging.
    const CoordinateSystem paris(4807);
    // Guards the count below: with degrees as the unit there would be no unit steps to find.
    ASSERT_EQ(paris.unit.code, 9105);
    EXPECT_EQ(stepCount(paris, paris), 2u);
    // Projections never cancel.
    const CoordinateSystem utm(32633);
    const OperationChain twice = makeSystemChain(utm, utm);
    ASSERT_EQ(twice.steps.size(), 2u);
    // The chain leaves the first system through the inverse projection and enters the second
    // through the forward one, so the round trip is really computed.
    EXPECT_TRUE(twice.steps[0].inverse);
    EXPECT_FALSE(twice.steps[1].inverse);
    const vector3<double> p = applyOperationChain(twice, {500123.25, 5000456.5, 12.0});
    EXPECT_NEAR(p.x, 500123.25, 1e-8);
    EXPECT_NEAR(p.y, 5000456.5, 1e-8);
    // Both systems are on WGS 84, so undoing the projection is all there is to do.
    EXPECT_EQ(stepCount(utm, wgs84), 1u);
    // Feet: a scale step before the projection and a height scale after it.
    const OperationChain feet = makeSystemChain(CoordinateSystem(2227), CoordinateSystem(4269));
    ASSERT_EQ(feet.steps.size(), 3u);
    // A US survey foot is 1200 / 3937 m, so a height of 10 feet becomes about 3.048 m.
    EXPECT_NEAR(applyOperationChain(feet, {6000000.0, 2000000.0, 10.0}).z, 10.0 * 1200.0 / 3937.0, 1e-12);

    // Another datum with a datum shift: geocentric conversion, one merged affine step, and back.
    const OperationChain shifted = makeSystemChain(wgs84, CoordinateSystem(4230));
    ASSERT_EQ(shifted.steps.size(), 3u);
    EXPECT_TRUE(dynamic_cast<const GeocentricTransform*>(shifted.steps[0].operation.get()));
    // The shifts of both datums are matrices in geocentric space and meet here, so they merge into
    // a single step.
    EXPECT_TRUE(dynamic_cast<const AffineTransform*>(shifted.steps[1].operation.get()));
    EXPECT_TRUE(shifted.steps[2].inverse);
    // The ellipsoids differ in size and position, so a point at height 0 on one lies more than a
    // metre off the other.
    EXPECT_GT(std::fabs(applyOperationChain(shifted, {5.0, 50.0, 0.0}).z), 1.0);

    // A datum that has no shift to WGS 84.
    const CoordinateSystem unknown(
        "GEOGCS[\"Nowhere\",DATUM[\"Nowhere datum\",SPHEROID[\"Nowhere spheroid\",6378000,300]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
    // Makes sure that the exception below comes from the missing shift and not from a definition
    // that failed to parse.
    ASSERT_TRUE(unknown.isValid());
    EXPECT_THROW(makeSystemChain(unknown, wgs84), unsupported_datum_transform);
    EXPECT_THROW(makeSystemChain(CoordinateSystem(), wgs84), std::runtime_error);
    // A purely vertical system has no horizontal part from which a chain could start.
    EXPECT_THROW(makeSystemChain(CoordinateSystem(5773), wgs84), std::runtime_error);
}

TEST(OperationChains, GeoidsReachedThroughOtherSystemsAndCancelledGridSteps) {
    auto context = std::make_shared<CoordinateOperationContext>();
    const CoordinateSystem wgs84(4326), etrs89(4258), egm96(5773);
    ASSERT_TRUE(context->addConstantGeoid(wgs84, egm96, 30.0));
    auto link = std::make_shared<GeodeticGrid>();
    // A grid with zero shift changes no coordinates; it only provides the connection from ETRS89
    // to WGS 84, where the geoid is registered.
    link->initConstant(etrs89, wgs84, 0.0);
    context->addGrid(link);

    // A geoid registered on WGS 84 and a horizontal grid from ETRS89 to it.
    const CoordinateSystem compound("EPSG::4258+5773");
    OperationChain chain;
    DatumAnchor anchor;
    // Appends steps to the chain and reports in the anchor the datum at which they arrive.
    reduceToDatum(anchor, chain, compound, compound.definition(), CrsDefinition(), true, context);
    const auto shifts = listGridShifts(chain);
    ASSERT_EQ(shifts.size(), 2u);
    // The order matters: the geoid is indexed by WGS 84 positions, so the horizontal grid has to
    // come first.
    EXPECT_EQ(shifts[0].grid, link);
    EXPECT_EQ(shifts[1].target.code, 5773);
    EXPECT_TRUE(anchor.datum.isWgs84());

    // Two compound systems on one geoid that differ in their height unit: only the height scale remains.
    CrsDefinition feet = compound.definition();
    // The compound system is on ETRS89; taking over the horizontal part of WGS 84 leaves the
    // height unit as the only difference between the two systems.
    feet.setHorizontal(wgs84.definition());
    CrsDefinition verticalFeet = egm96.definition();
    // Row, authority and code are cleared so that the altered copy no longer identifies itself as
    // the registered EGM96 height system, whose unit is the metre.
    verticalFeet.row = -1;
    verticalFeet.authority.clear();
    verticalFeet.code = 0;
    crsdb::unitByCode(9002, verticalFeet.unit);
    feet.setVertical(verticalFeet);
    const OperationChain units = makeSystemChain(CoordinateSystem("EPSG::4326+5773"), CoordinateSystem(feet), context);
    // The geoid step of one side and its inverse on the other cancel, so the result is affine and
    // needs no grid lookup.
    ASSERT_EQ(units.steps.size(), 1u);
    EXPECT_TRUE(isAffineChain(units));
    // The target unit is the foot of 0.3048 m, so a height of 0.3048 m becomes 1.
    EXPECT_NEAR(applyOperationChain(units, {5.0, 50.0, 0.3048}).z, 1.0, 1e-12);
}

TEST(OperationChains, GeoidsReachedThroughDatumShiftsAndTheBritishGrid) {
    auto context = std::make_shared<CoordinateOperationContext>();
    const CoordinateSystem wgs84(4326), egm96(5773);
    ASSERT_TRUE(context->addConstantGeoid(wgs84, egm96, 30.0));
    // No grid from ED50 to WGS 84: the geoid is reached through ED50's datum shift.
    const CoordinateSystem ed50("EPSG::4230+5773");
    ASSERT_TRUE(ed50.isCompound());
    OperationChain chain;
    DatumAnchor anchor;
    reduceToDatum(anchor, chain, ed50, ed50.definition(), CrsDefinition(), true, context);
    // The position of the Helmert step in the chain is left open; it only has to be present.
    bool helmert = false;
    for (const OperationStep& step : chain.steps)
        helmert = helmert || dynamic_cast<const HelmertTransform*>(step.operation.get()) != nullptr;
    EXPECT_TRUE(helmert);
    EXPECT_TRUE(anchor.datum.isWgs84());
    // Going from orthometric to ellipsoidal height adds the geoid's 30 to 10. The Helmert step
    // keeps the height, so the sum is exact up to rounding.
    EXPECT_NEAR(applyOperationChain(chain, {5.0, 50.0, 10.0}).z, 40.0, 1e-9);

    // The British grid with ODN heights: a grid indexed by ETRS89 grid coordinates shifts all three axes.
    const CoordinateSystem bng(7405);
    ASSERT_TRUE(bng.isCompound());
    auto ostn = std::make_shared<GeodeticGrid>();
    // The grid's source is a projected system, so it is looked up by easting and northing rather
    // than by longitude and latitude.
    ostn->initConstant(crsdb::etrs89BritishNationalGrid(), CoordinateSystem(bng.verticalOrEmpty()), 50.0);
    context->addGrid(ostn);
    const OperationChain british = makeSystemChain(bng, CoordinateSystem(4937), context);
    const auto shifts = listGridShifts(british);
    ASSERT_EQ(shifts.size(), 1u);
    EXPECT_EQ(shifts[0].grid, ostn);
    // The constant grid adds 50 to the height of 20, hence 70, and leaves the plane position
    // alone. Longitude and latitude must therefore match a plain conversion without any grid.
    const vector3<double> g = applyOperationChain(british, {400000.0, 100000.0, 20.0});
    const vector3<double> flat =
        CoordinateSystem::transform({400000.0, 100000.0, 0.0}, crsdb::etrs89BritishNationalGrid(), CoordinateSystem(4258));
    EXPECT_NEAR(g.x, flat.x, 1e-12);
    EXPECT_NEAR(g.y, flat.y, 1e-12);
    EXPECT_NEAR(g.z, 70.0, 1e-9);
}

TEST(OperationChains, AffineMergingAndLinearisation) {
    matrix4x4<double> a = crsmath::diagonal(2.0, 3.0, 4.0, 1.0);
    a(0, 3) = 5.0;
    matrix4x4<double> b = matrix4x4<double>::identity();
    b(1, 0) = 0.5;
    b(2, 3) = -1.0;
    OperationChain chain;
    // An identity matrix adds no step, so chains stay empty when there is nothing to do.
    appendAffineStep(chain, matrix4x4<double>::identity());
    EXPECT_TRUE(isEmptyChain(chain));
    appendAffineStep(chain, a);
    appendAffineStep(chain, b);
    ASSERT_EQ(chain.steps.size(), 1u);
    // The later step stands on the left. For the point below, a gives (7, -6, 2) and b then gives
    // (7, -2.5, 1).
    const matrix4x4<double> product = crsmath::mul(b, a);
    const vector3<double> p{1.0, -2.0, 0.5};
    // For an affine chain the linearisation is the matrix itself, whichever point it is taken at.
    const matrix4x4<double> l = linearizeOperationChain(chain, p, kForward);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(l[static_cast<std::size_t>(i)], product[static_cast<std::size_t>(i)], 1e-12) << i;
    // Merging with the inverse gives the identity, and the step is then removed instead of being
    // kept as a step without effect.
    appendAffineStep(chain, crsmath::inv(product));
    EXPECT_TRUE(isEmptyChain(chain));
    // A matrix put in front acts first.
    chain = makeAffineChain(a);
    prependAffineStep(chain, b);
    const vector3<double> r = applyOperationChain(chain, p);
    // Now b acts first: it takes the point to (1, -1.5, -0.5), and a takes that to (7, -4.5, -2).
    // This differs from the appended order, so a mix-up would be noticed.
    const vector3<double> expected = crsmath::apply(crsmath::mul(a, b), p);
    EXPECT_NEAR(r.x, expected.x, 1e-12);
    EXPECT_NEAR(r.y, expected.y, 1e-12);
    EXPECT_NEAR(r.z, expected.z, 1e-12);
}

TEST(OperationChains, GeocentricMeasures) {
    const CoordinateSystem wgs84(4326);
    // The scales are metres per unit of each axis. On the equator a degree of longitude follows a
    // circle of radius a, about 111319.5 m.
    const vector3<double> s = axisScales(wgs84, {0.0, 0.0, 0.0});
    EXPECT_NEAR(s.x, 6378137.0 * M_PI / 180.0, 1e-6);
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = (2 - f) * f;
    // A degree of latitude uses the meridian's radius of curvature, which is a * (1 - e2) on the
    // equator; this gives about 110574.3 m, less than a degree of longitude.
    EXPECT_NEAR(s.y, a * (1 - e2) * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(s.z, 1.0, 1e-9);
    EXPECT_NEAR(geocentricDistance(wgs84, {0.0, 0.0, 0.0}, {0.0, 0.0, 25.0}), 25.0, 1e-6);
    // On the central meridian the UTM scale is 0.9996, so 100 m on the grid are about 100.04 m on
    // the ellipsoid. Over this distance the chord and the arc agree well within the tolerance.
    EXPECT_NEAR(geocentricDistance(CoordinateSystem(32633), {500000.0, 0.0, 0.0}, {500100.0, 0.0, 0.0}),
                100.0 / 0.9996, 1e-4);
}

}  // namespace
