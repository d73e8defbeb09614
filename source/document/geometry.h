#pragma once

// The vector geometry value of the program: one recursive value with a type code, a 3D flag, its own list
// of coordinates and its own list of child geometries (the inner rings of a polygon, the members of the
// multi types and of a collection). Shapes, shape files, the measuring tools and scripts all use it. Its
// binary form is well-known binary with the ISO numbering of 3D types (code + 1000), its text form WKT.
//
// Rings are closed (their last point repeats the first) and have at least four points as the builders
// make them. A coordinate with every ordinate at the largest double stands for a missing position.

#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "geom/bbox.h"
#include "geom/vector.h"

class AttachedGeometry;

class Geometry {
public:
    enum Type : std::int32_t {
        NullType = 0,
        PointType = 1,
        LineStringType = 2,
        PolygonType = 3,
        MultiPointType = 4,
        MultiLineStringType = 5,
        MultiPolygonType = 6,
        GeometryCollectionType = 7,
    };

    static constexpr double kMissing = std::numeric_limits<double>::max();
    static vector3<double> missingCoordinate() { return {kMissing, kMissing, kMissing}; }
    // Every ordinate below the missing value (a NaN is not).
    static bool isValidCoordinate(const vector3<double>& p) {
        return p.x < kMissing && p.y < kMissing && p.z < kMissing;
    }

    // The null geometry.
    Geometry() = default;

    std::int32_t type() const { return type_; }
    void setType(std::int32_t type) { type_ = type; }
    bool is3d() const { return is3d_; }
    void setIs3d(bool is3d) { is3d_ = is3d; }
    std::vector<vector3<double>>& coordinates() { return coordinates_; }
    const std::vector<vector3<double>>& coordinates() const { return coordinates_; }
    void setCoordinates(const std::vector<vector3<double>>& points) { coordinates_ = points; }
    // (x, y, 0) per entry; clears the 3D flag.
    void setCoordinates2d(const std::vector<vector2<double>>& points);
    std::vector<vector2<double>> getCoordinates() const;
    std::vector<Geometry>& geometries() { return geometries_; }
    const std::vector<Geometry>& geometries() const { return geometries_; }
    void setGeometries(const std::vector<Geometry>& children) { geometries_ = children; }
    bool isNull() const { return type_ == NullType; }
    bool isMulti() const { return type_ >= MultiPointType && type_ <= GeometryCollectionType; }

    // ---- Builders ("Invalid LineString size", "Invalid LinearRing size", "Invalid Point geometry",
    // "Invalid MultiPoint element", "Invalid MultiLineString element", "Invalid MultiPolygon element").
    static Geometry Point(const vector3<double>& point, bool is3d);
    static Geometry Point(const vector2<double>& point);
    static Geometry LineString(const std::vector<vector3<double>>& points, bool is3d);
    static Geometry LineString(const std::vector<vector2<double>>& points);
    static Geometry LinearRing(const std::vector<vector3<double>>& points, bool is3d);
    static Geometry LinearRing(const std::vector<vector2<double>>& points);
    static Geometry Polygon(const std::vector<vector3<double>>& exterior,
                            const std::vector<std::vector<vector3<double>>>& interiors, bool is3d);
    static Geometry Polygon(const std::vector<vector2<double>>& exterior,
                            const std::vector<std::vector<vector2<double>>>& interiors = {});
    static Geometry MultiPoint(const std::vector<Geometry>& points);
    static Geometry MultiPoint(const std::vector<vector3<double>>& points, bool is3d);
    static Geometry MultiLineString(const std::vector<Geometry>& lines);
    static Geometry MultiPolygon(const std::vector<Geometry>& polygons);
    static Geometry GeometryCollection(const std::vector<Geometry>& members);
    // 1 a Point of the first point, 2 a LineString, 3 a Polygon of the list as exterior ring; any other code
    // the null geometry.
    static Geometry fromType(std::int32_t type, const std::vector<vector3<double>>& points, bool is3d);
    // Each key replaced by its position (the missing coordinate for an unknown key); every node takes the
    // given 3D flag.
    static Geometry fromAttached(const AttachedGeometry& attached,
                                 const std::map<std::uint32_t, vector3<double>>& positions, bool is3d);

    // ---- Counting, flat vertex index and editing. The flat index runs over the own coordinates, then over
    // each child's in pre-order.
    std::size_t countPoints() const;
    // Without the closing repeat of each list of two or more points.
    std::size_t countVertices() const;
    // The missing coordinate past the end.
    vector3<double> vertex(std::size_t index) const;
    void setVertex(std::size_t index, const vector3<double>& point);
    void insertVertex(std::size_t index, const vector3<double>& point);
    void removeVertex(std::size_t index);
    // "Invalid vertex count" when the list length differs from countPoints.
    void setAllCoordinates(const std::vector<vector3<double>>& points);
    void setAllCoordinates2d(const std::vector<vector2<double>>& points);
    std::vector<vector3<double>> allCoordinates() const;
    std::vector<vector2<double>> allCoordinates2d() const;
    std::vector<vector3<double>> allVertices() const;
    std::vector<vector2<double>> allVertices2d() const;

    // Over all valid coordinates; the empty box (+max, -max) when there is none.
    bbox3<double> boundingBox() const;
    void translate(const vector3<double>& offset);
    void make2d();
    void fillZ(double z);
    double length() const;
    double area() const;

    // ---- Binary and text forms.
    // "Invalid point geometry" for a Point without coordinates, "Invalid geometry collection" for a member of
    // a multi type of another type or 3D flag. The null geometry writes nothing.
    std::string toWkb() const;
    void writeWkb(std::string& out) const;
    // The null geometry for an unknown type code; the builder errors pass through, and so does
    // std::runtime_error "Truncated geometry data" for data that ends inside a geometry.
    static Geometry fromWkb(const std::string& bytes);
    static Geometry readWkb(const std::string& bytes, std::size_t& position);

    std::string toWkt() const;
    void writeWkt(std::ostream& out) const;
    // The null geometry when the text cannot be read; builder errors pass through.
    static Geometry fromWkt(const std::string& text);
    static Geometry readWkt(std::istream& in);

    friend bool operator==(const Geometry& a, const Geometry& b) {
        return a.type_ == b.type_ && a.is3d_ == b.is3d_ && a.coordinates_ == b.coordinates_ &&
               a.geometries_ == b.geometries_;
    }
    friend bool operator!=(const Geometry& a, const Geometry& b) { return !(a == b); }

private:
    std::int32_t type_ = NullType;
    bool is3d_ = false;
    std::vector<vector3<double>> coordinates_;
    std::vector<Geometry> geometries_;
};

// The length of a list as an open polyline (z counts with the flag); pairs touching a missing coordinate
// are skipped.
double polylineLength(const std::vector<vector3<double>>& points, bool is3d);
// The area of a list taken as a ring: signed in 2D (positive clockwise with y up), unsigned in 3D.
double ringArea(const std::vector<vector3<double>>& points, bool is3d);
std::vector<vector3<double>> orientRingClockwise(const std::vector<vector3<double>>& ring);
std::vector<vector3<double>> orientRingCounterClockwise(const std::vector<vector3<double>>& ring);
