#pragma once

// The geometry of a shape attached to markers: the tree of Geometry with a list of 32-bit marker keys in
// each node where Geometry has coordinates, and no 3D flag. The shape follows its markers; its positions
// come from them when needed (Geometry::fromAttached). The default value is an empty LineString, not the
// null geometry. Its document form is the text of toWkt.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

class AttachedGeometry {
public:
    static constexpr std::uint32_t kMissingKey = 0xFFFFFFFFu;

    // An empty LineString.
    AttachedGeometry() = default;

    std::int32_t type() const { return type_; }
    void setType(std::int32_t type) { type_ = type; }
    std::vector<std::uint32_t>& coordinates() { return coordinates_; }
    const std::vector<std::uint32_t>& coordinates() const { return coordinates_; }
    void setCoordinates(const std::vector<std::uint32_t>& keys) { coordinates_ = keys; }
    std::vector<AttachedGeometry>& geometries() { return geometries_; }
    const std::vector<AttachedGeometry>& geometries() const { return geometries_; }
    void setGeometries(const std::vector<AttachedGeometry>& children) { geometries_ = children; }
    bool isNull() const { return type_ == 0; }
    bool isMulti() const { return type_ >= 4 && type_ <= 7; }

    static AttachedGeometry Point(std::uint32_t key);
    static AttachedGeometry LineString(const std::vector<std::uint32_t>& keys);
    // A closed list needs four keys (a closed list of three is refused, not padded); an open one three.
    static AttachedGeometry LinearRing(const std::vector<std::uint32_t>& keys);
    static AttachedGeometry Polygon(const std::vector<std::uint32_t>& exterior,
                                    const std::vector<std::vector<std::uint32_t>>& interiors = {});
    static AttachedGeometry MultiPoint(const std::vector<AttachedGeometry>& points);
    static AttachedGeometry MultiPoint(const std::vector<std::uint32_t>& keys);
    static AttachedGeometry MultiLineString(const std::vector<AttachedGeometry>& lines);
    static AttachedGeometry MultiPolygon(const std::vector<AttachedGeometry>& polygons);
    static AttachedGeometry GeometryCollection(const std::vector<AttachedGeometry>& members);
    // 1 a Point of the first key, 2 a LineString, 3 a Polygon; other codes the default value.
    static AttachedGeometry fromType(std::int32_t type, const std::vector<std::uint32_t>& keys);

    std::size_t countPoints() const;
    std::size_t countVertices() const;
    // kMissingKey past the end.
    std::uint32_t vertex(std::size_t index) const;
    // "Invalid vertex count" when the list length differs from countPoints.
    void setAllCoordinates(const std::vector<std::uint32_t>& keys);
    std::vector<std::uint32_t> allCoordinates() const;
    std::vector<std::uint32_t> allVertices() const;

    std::string toWkt() const;
    void writeWkt(std::ostream& out) const;
    // The default value when the text cannot be read; builder errors pass through.
    static AttachedGeometry fromWkt(const std::string& text);
    static AttachedGeometry readWkt(std::istream& in);

    friend bool operator==(const AttachedGeometry& a, const AttachedGeometry& b) {
        return a.type_ == b.type_ && a.coordinates_ == b.coordinates_ && a.geometries_ == b.geometries_;
    }
    friend bool operator!=(const AttachedGeometry& a, const AttachedGeometry& b) { return !(a == b); }

private:
    std::int32_t type_ = 2;
    std::vector<std::uint32_t> coordinates_;
    std::vector<AttachedGeometry> geometries_;
};
