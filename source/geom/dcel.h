#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <vector>

#include "geom/vector.h"

// Writes a point as "[x, y]" in the stream's current number format.
std::ostream& operator<<(std::ostream& out, const vector2<double>& p);

// A polyline with the level or label it carries; closed polylines are rings.
struct ValuedPolyline {
    std::vector<vector2<double>> points;
    double value = 0.0;
    bool closed = false;
};

// Planar subdivision as a doubly connected edge list. Every id indexes one of the four arrays; removed
// records keep their slots so that the ids of the others stay put.
//
// Orientation (x right, y up): a face lies on the right (clockwise side) of each of its half-edges, so an
// outer contour turns clockwise at its left-bottom vertex and the contour of a hole counter-clockwise.
class DCEL {
public:
    static constexpr uint64_t InvalidId = uint64_t(-2);
    static constexpr uint64_t Unassigned = uint64_t(-3);
    static constexpr uint64_t NoFace = uint64_t(-4);
    static constexpr double InvalidValue = -std::numeric_limits<double>::infinity();

    struct Edge {
        uint64_t start = InvalidId;
        uint64_t end = InvalidId;
        uint64_t next = InvalidId;
        uint64_t prev = InvalidId;
        uint64_t rev = InvalidId;
        uint64_t contour = InvalidId;
    };
    struct BBox {
        double minX = std::numeric_limits<double>::infinity();
        double minY = std::numeric_limits<double>::infinity();
        double maxX = -std::numeric_limits<double>::infinity();
        double maxY = -std::numeric_limits<double>::infinity();
        void add(const vector2<double>& p);
        void add(const BBox& b);
        bool operator==(const BBox& o) const {
            return minX == o.minX && minY == o.minY && maxX == o.maxX && maxY == o.maxY;
        }
    };
    struct Contour {
        uint64_t startEdge = InvalidId;
        uint64_t face = NoFace;
        double value = InvalidValue;
        uint8_t closed = 0;
        uint8_t outer = 0;
        BBox bbox;
    };
    struct Face {
        uint8_t empty = 0;
        std::vector<uint64_t> contours;
    };

    static vector2<double> invalidPoint() {
        return {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    }
    static bool isInvalidPoint(const vector2<double>& p) { return p.x == invalidPoint().x && p.y == invalidPoint().y; }
    static bool isInvalidValue(double v) { return v < -std::numeric_limits<double>::max(); }

    std::vector<vector2<double>> vertices;
    std::vector<Edge> edges;
    std::vector<Contour> contours;
    std::vector<Face> faces;

    void clear();
    bool validEdge(uint64_t e) const { return e < edges.size() && edges[e].rev != InvalidId; }
    bool validContour(uint64_t c) const { return c < contours.size() && contours[c].startEdge != InvalidId; }

    // Appends a polyline (an open one as one contour running there and back, a ring as two contours, one
    // per side) and returns the first contour's id; faces are left to the caller.
    uint64_t addContour(const std::shared_ptr<ValuedPolyline>& polyline);
    // The points of a contour from its start edge on; an open contour gives its polyline once.
    std::vector<vector2<double>> contourPoints(uint64_t contour, bool closeRing) const;
    void facePolygons(uint64_t face, std::vector<vector2<double>>& outer,
                      std::vector<std::vector<vector2<double>>>& holes, bool closeRings) const;
    void printContour(uint64_t contour) const;
    void print() const;
    // Whether the contour of half-edge e turns clockwise at p, the start of e.
    bool isOuterTurn(const vector2<double>& p, uint64_t e) const;
    // Clears the links of the neighbours of e that point at e; e itself is left for the caller.
    void unlinkEdge(uint64_t e);

    // Checks every invariant and throws assertion_error naming the first violation; unless skipMapCheck, it
    // ends with a cross-check against a trapezoidal map of the same subdivision, reporting progress on
    // standard output.
    bool validate(bool mirrored = false, bool skipBoundingBoxes = false, bool outerAnywhere = false,
                  bool allowGlued = false, bool skipMapCheck = true) const;

    // Merges the records of a traced tile into this subdivision, glues the outline runs that the tile
    // shares with the tiles already merged and fuses equal-valued regions across them. Outline runs
    // (the contours of empty faces) must be axis-parallel, as tile outlines are.
    void mergeTile(const DCEL& tile);
    // Gives the ring of h one contour (h's), absorbing the other contours met along it.
    void relabelRing(uint64_t h);
    // Drops the vertices of straight axis-parallel runs on contours without value.
    void simplifyBorderRuns();
    // The same on every contour.
    void simplifyStraightRuns();

private:
    bool checkWithMap(uint64_t infinite) const;
    void removeStraightVertices(bool onlyWithoutValue);
    // Walks the ring of half-edge h: sets contour c on every half-edge, returns the box and the half-edge
    // leaving the lexicographically smallest vertex (the first one found on ties).
    uint64_t assignRing(uint64_t h, uint64_t c, BBox& box);
};
