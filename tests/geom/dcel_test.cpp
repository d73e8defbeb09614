/*
 * Builds small planar subdivisions by hand and checks how they are stored, read back, edited and
 * validated. One call adds a ring as two contours, the traced one and its reverse at the next
 * index; the tests then set face membership, outer flags and values themselves, because validation
 * compares those with the geometry. A valid square serves as the common base that is queried,
 * extended with harmless extras, or damaged so that the reported message can be compared. The last
 * test separates the structural checks from the deeper cross-check.
 */
#include "geom/dcel.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "valued_polyline_fixture.h"

namespace {

using P = vector2<double>;

const auto polyline = makePolyline;

// A square region of value 1 inside the unbounded face: the ring's clockwise side is the region.
DCEL squareRegion() {
    DCEL d;
    // Counter-clockwise with y up: its reverse contour (the second) turns clockwise and is the outer one.
    const uint64_t c = d.addContour(polyline({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 1.0, true));
    // Contour c borders the empty face, which must not carry a value; validate rejects, for
    // example, a 3 here.
    d.contours[c].value = DCEL::InvalidValue;
    d.contours[c + 1].outer = 1;
    d.faces.resize(2);
    d.faces[0].empty = 1;
    d.faces[0].contours = {c};
    d.faces[1].contours = {c + 1};
    // Membership is stored twice, in the face's contour list and in the contour's face index, and
    // the two must agree.
    d.contours[c].face = 0;
    d.contours[c + 1].face = 1;
    return d;
}

// Returns the subject of the assertion raised by validate, or an empty string when it raises none,
// so an expected pass compares with "". The final true leaves out the cross-check that the last
// test runs.
std::string failure(const DCEL& d, bool mirrored = false, bool outerAnywhere = false) {
    try {
        d.validate(mirrored, false, outerAnywhere, false, true);
    } catch (const assertion_error& e) {
        return e.subject;
    }
    return "";
}

}  // namespace

TEST(DCEL, RingsAndPolylinesFromPoints) {
    DCEL d;
    const uint64_t ring = d.addContour(polyline({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 5, true));
    const uint64_t lb = d.contours[ring].startEdge;
    EXPECT_FALSE(d.isOuterTurn(d.vertices[d.edges[lb].start], lb));
    const uint64_t back = d.contours[ring + 1].startEdge;
    EXPECT_EQ(d.edges[back].start, d.edges[lb].start);
    EXPECT_TRUE(d.isOuterTurn(d.vertices[d.edges[back].start], back));
    EXPECT_EQ(d.contourPoints(ring, false).size(), 4u);
    EXPECT_EQ(d.contourPoints(ring, true).size(), 5u);

    // The point (6, 5) is given twice in a row and kept once, so four input points give three.
    const uint64_t open = d.addContour(polyline({{5, 5}, {6, 5}, {6, 5}, {7, 6}}, 1, false));
    const auto pts = d.contourPoints(open, false);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[2].x, 7);
    EXPECT_EQ(pts[2].y, 6);
}

TEST(DCEL, FacePolygonsAndUnlink) {
    DCEL d = squareRegion();
    // Both outputs start non-empty to show that facePolygons clears them, also for NoFace and for
    // index 7, which is past the two existing faces.
    std::vector<P> outer{{9, 9}};
    std::vector<std::vector<P>> holes{{}};
    for (uint64_t f : {DCEL::NoFace, uint64_t(7)}) {
        d.facePolygons(f, outer, holes, true);
        EXPECT_TRUE(outer.empty() && holes.empty());
    }
    d.facePolygons(1, outer, holes, true);
    EXPECT_EQ(outer.size(), 5u);
    EXPECT_TRUE(holes.empty());
    d.facePolygons(0, outer, holes, false);
    EXPECT_TRUE(outer.empty());
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].size(), 4u);

    const uint64_t e = 0, prev = d.edges[0].prev, next = d.edges[0].next, rev = d.edges[0].rev;
    // Cuts the predecessor's link first, so unlinkEdge meets a neighbour that no longer points at
    // e. It still has to detach rev and next, while e keeps its own next.
    d.edges[prev].next = DCEL::InvalidId;
    d.unlinkEdge(e);
    EXPECT_EQ(d.edges[rev].rev, DCEL::InvalidId);
    EXPECT_EQ(d.edges[next].prev, DCEL::InvalidId);
    EXPECT_EQ(d.edges[e].next, next);
}

TEST(DCEL, ValidateAcceptsConsistentSubdivisions) {
    EXPECT_TRUE(DCEL().validate(false, false, false, false, true));
    EXPECT_TRUE(squareRegion().validate(false, false, false, false, true));
    // An unused face slot is skipped; a removed vertex is ignored.
    DCEL d = squareRegion();
    d.faces.emplace_back();
    d.vertices.push_back(DCEL::invalidPoint());
    EXPECT_TRUE(d.validate(false, false, false, false, true));
    EXPECT_TRUE(d.validate(false, false, false, false, false));
}

TEST(DCEL, ValidateNamesTheBrokenInvariant) {
    struct Case {
        const char* expected;
        void (*breakIt)(DCEL&);
        bool mirrored;
        bool outerAnywhere;
    };
    const Case cases[] = {
        {"Unreferenced valid vertex", [](DCEL& d) { d.vertices.push_back({-INFINITY, 5}); }, false, false},
        {"Wrong outerness", [](DCEL& d) { std::swap(d.contours[0].outer, d.contours[1].outer);
                                          // Lists, face indices and values move along with the
                                          // flags, so the turning direction is what remains wrong.
                                          std::swap(d.faces[0].contours, d.faces[1].contours);
                                          d.contours[0].face = 1; d.contours[1].face = 0;
                                          std::swap(d.contours[0].value, d.contours[1].value); }, false, false},
        {"Wrong contour bounding box", [](DCEL& d) { d.contours[1].bbox.maxX = 3; }, false, false},
        {"Several outer contours in face", [](DCEL& d) { d.faces[1].contours.insert(d.faces[1].contours.begin(), 0);
                                                         // Face 1 now lists contour 0 ahead of its outer
                                                         // contour 1, which is reported when outerAnywhere is
                                                         // false.
                                                         d.faces[0].contours.clear(); d.contours[0].face = 1; }, false, false},
        {"Wrong prev/next links", [](DCEL& d) { d.edges[d.edges[0].next].prev = 4; }, false, false},
        {"Wrong outerness for unclosed contour", [](DCEL& d) { d.contours[0].closed = 0; d.contours[0].outer = 1; }, false, false},
        {"Non-invalid value for empty face", [](DCEL& d) { d.contours[0].value = 3; }, false, false},
        {"Wrong contour links num", [](DCEL& d) { d.faces[0].contours.push_back(0); }, false, false},
    };
    for (const Case& c : cases) {
        DCEL d = squareRegion();
        c.breakIt(d);
        EXPECT_EQ(failure(d, c.mirrored, c.outerAnywhere), c.expected);
    }
    // Mirrored orientation: the exchanged outer flags are the right ones.
    DCEL m = squareRegion();
    // Relies on entry 1 of the table being the exchange of the outer flags.
    cases[1].breakIt(m);
    EXPECT_EQ(failure(m, true), "");
}

TEST(DCEL, MapCrossCheckFindsNonPlanarVertexOrder) {
    // Two square regions touching at the corner (1, 1), each traced on its own, so that the outside of
    // each runs once around its own square: every structural check passes, but at the shared corner the
    // outside contour of one square sweeps across the other square's inside.
    DCEL d;
    d.faces.resize(3);
    d.faces[0].empty = 1;
    for (int k = 0; k < 2; ++k) {
        const double o = k;
        // The first square gets contours 0 and 1, the second 2 and 3. The even ones share the
        // empty face 0, the odd ones become the outer contours of faces 1 and 2.
        const uint64_t c = d.addContour(polyline({{o, o}, {o + 1, o}, {o + 1, o + 1}, {o, o + 1}}, k + 1.0, true));
        d.contours[c].value = DCEL::InvalidValue;
        d.contours[c].face = 0;
        d.faces[0].contours.push_back(c);
        d.contours[c + 1].outer = 1;
        d.contours[c + 1].face = uint64_t(k + 1);
        d.faces[size_t(k + 1)].contours = {c + 1};
    }
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    try {
        d.validate(false, false, false, false, false);
        ADD_FAILURE() << "the cross-check passed";
    } catch (const assertion_error& e) {
        EXPECT_EQ(e.subject, "Wrong edge links");
    }
}
