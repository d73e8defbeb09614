#pragma once

// Trapezoidal decomposition of a set of non-crossing plane segments inside a frame, with a search
// structure for point location. Points are ordered lexicographically (x, then y), so no two distinct points
// share a vertical wall; "top" and "upper" mean the side of smaller y (image convention), which is where
// `orientation` answers +1 for a segment directed from its left to its right end.
//
// Every segment keeps links back to the input edges it represents, and every input edge the ordered list of
// segments that make it up, so that callers can still walk their own edges after splitting and merging.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "geom/vector.h"

class DCEL;

class TrapezoidalMap {
public:
    static constexpr uint64_t NullPoint = uint64_t(-8);
    static constexpr uint64_t NullSegment = uint64_t(-9);
    static constexpr uint64_t NullTrapezoid = uint64_t(-10);
    static constexpr uint64_t NullNode = uint64_t(-11);

    enum NodeKind : int { PointNode = 0, SegmentNode = 1, TrapezoidNode = 2 };
    // Neighbour slots of a trapezoid.
    enum Slot : int { UpperRight = 0, LowerRight = 1, LowerLeft = 2, UpperLeft = 3 };

    struct Point {
        double x = 0, y = 0;
        uint64_t segment = NullSegment;
    };
    struct Segment {
        uint64_t left = NullPoint, right = NullPoint;
        uint64_t firstUpper = NullTrapezoid;
        uint64_t lastLower = NullTrapezoid;
    };
    struct Trapezoid {
        uint64_t leftPoint = NullPoint, rightPoint = NullPoint;
        uint64_t top = NullSegment, bottom = NullSegment;
        uint64_t node = NullNode;
        uint64_t upperRight = NullTrapezoid, lowerRight = NullTrapezoid, lowerLeft = NullTrapezoid,
                 upperLeft = NullTrapezoid;
        uint64_t& neighbour(int slot);
        uint64_t neighbour(int slot) const;
    };
    struct Node {
        int kind = TrapezoidNode;
        uint64_t id = 0;
        uint64_t first = NullNode, second = NullNode;
    };
    struct Link {
        uint64_t id = 0;
        uint8_t reversed = 0;
    };

    std::vector<Point> points;
    std::vector<Segment> segments;
    std::vector<Trapezoid> trapezoids;
    std::vector<Node> nodes;
    std::vector<std::vector<Link>> segmentLinks;
    std::unordered_map<uint64_t, std::vector<Link>> edgeLinks;
    double minX, minY, maxX, maxY;

    // Seed of the random insertion order; 0 seeds it from the clock. The geometry of the result does not
    // depend on it, only record ids and the shape of the search structure do.
    uint32_t seed = 0;

    TrapezoidalMap();

    // Loaders (each clears the map first).
    void setPolygon(const std::vector<vector2<double>>& ring);
    void setEdges(const std::vector<vector2<double>>& pts, const std::vector<std::pair<uint64_t, uint64_t>>& edges);
    void setSubdivision(const DCEL& dcel);
    void setFace(const DCEL& dcel, uint64_t face);

    // Load, then construct without arranging first.
    bool buildFromPolygon(const std::vector<vector2<double>>& ring);
    void buildFromEdges(const std::vector<vector2<double>>& pts, const std::vector<std::pair<uint64_t, uint64_t>>& edges);
    void buildFromSubdivision(const DCEL& dcel);
    void buildFromFace(const DCEL& dcel, uint64_t face);

    // Builds trapezoids and the search structure; tries the segments as loaded first (quietly) unless
    // arrangeFirst, and arranges them when that fails.
    bool construct(bool arrangeFirst);
    bool insertSegments(bool quiet);
    // Merges coincident points, splits segments at points on them and merges collinear overlaps.
    void arrange();

    void locatePoint(const vector2<double>& p, uint64_t& out, uint64_t start = 0) const;
    void locateSegment(const vector2<double>& a, const vector2<double>& b, uint64_t& first, uint64_t& last,
                       uint64_t start = 0) const;
    void segmentTrapezoids(uint64_t segment, std::vector<uint64_t>& upper, std::vector<uint64_t>& lower) const;
    void pointTrapezoids(uint64_t point, std::vector<uint64_t>& left, std::vector<uint64_t>& right) const;
    bool hasNeighbour(uint64_t trapezoid, int slot) const;
    bool isVertical(uint64_t trapezoid) const;
    bool contains(const vector2<double>& p, uint64_t node) const;
    void trapezoidOutline(uint64_t trapezoid, std::vector<vector2<double>>& corners) const;
    bool insideBounds(const vector2<double>& p) const;

    void clear();
    void addFrame();
    void addLink(uint64_t segment, uint64_t edge, bool reversed);
    bool validate() const;

    vector2<double> position(uint64_t point) const { return {points[point].x, points[point].y}; }
    bool validPoint(uint64_t id) const { return id < points.size(); }
    bool validSegment(uint64_t id) const { return id < segments.size(); }
    bool validTrapezoid(uint64_t id) const { return id < trapezoids.size(); }
    bool validNode(uint64_t id) const { return id < nodes.size(); }

private:
    void reserveFrameSlots();
    void extendBounds(double x, double y);
    void loadPoints(const std::vector<vector2<double>>& pts, std::vector<uint64_t>& mapOf);
    uint64_t appendSegment(uint64_t a, uint64_t b, uint64_t edge);
    uint64_t newLeaf(uint64_t trapezoid);
    [[noreturn]] void failInsert(const char* message, int line, uint64_t point);
};

// The half-edge among the two links of a map segment whose reversed flag equals side.
uint64_t sideEdge(const TrapezoidalMap& map, uint64_t segment, bool side);
