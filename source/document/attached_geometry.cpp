/*
 * Builds and walks a tree whose nodes each hold a list of marker keys and child nodes. The static
 * builders check sizes and member types and then fill the fields; the helpers above them do the
 * shared work for multi-part types, rings and traversal. All walks go in the same order, a node's
 * own keys before its children in sequence, so an index for vertex(), a position in
 * allCoordinates() and a position in the list given to setAllCoordinates() mean the same key.
 */
#include "document/attached_geometry.h"

#include <stdexcept>

namespace {

// A memberType of 0 switches the member check off, which GeometryCollection uses to accept mixed
// types; its message is then never thrown. An empty member list passes and gives an empty multi
// geometry.
AttachedGeometry multi(std::int32_t type, std::int32_t memberType, const char* message,
                       const std::vector<AttachedGeometry>& members) {
    for (const AttachedGeometry& member : members)
        if (memberType != 0 && member.type() != memberType) throw std::runtime_error(message);
    AttachedGeometry result;
    result.setType(type);
    result.setGeometries(members);
    return result;
}

// Returns the keys closed, with the first repeated at the end: 1 2 3 becomes 1 2 3 1, while 1 2 3
// 1 is returned as it is. A single key equals itself, so it counts as closed and is refused for
// its size.
std::vector<std::uint32_t> ring(std::vector<std::uint32_t> keys) {
    const bool closed = !keys.empty() && keys.back() == keys.front();
    if (!closed && keys.size() >= 3) {
        keys.push_back(keys.front());
        return keys;
    }
    if (closed && keys.size() >= 4) return keys;
    throw std::runtime_error("Invalid LinearRing size");
}

void flatten(const AttachedGeometry& node, std::vector<std::uint32_t>& out, bool dropClosing) {
    const auto& own = node.coordinates();
    std::size_t n = own.size();
    // Each node drops its own closing key, so 4 7 9 4 gives 4 7 9. The test looks at the keys and
    // not at the type, so a closed LineString loses its last key too; a node with one key keeps
    // it.
    if (dropClosing && n >= 2 && own.back() == own.front()) --n;
    out.insert(out.end(), own.begin(), own.begin() + static_cast<std::ptrdiff_t>(n));
    for (const AttachedGeometry& child : node.geometries()) flatten(child, out, dropClosing);
}

// The position is shared by the whole recursion and is not checked here; the caller must pass as
// many keys as countPoints() gives.
void distribute(AttachedGeometry& node, const std::vector<std::uint32_t>& keys, std::size_t& position) {
    for (std::uint32_t& key : node.coordinates()) key = keys[position++];
    for (AttachedGeometry& child : node.geometries()) distribute(child, keys, position);
}

}  // namespace

AttachedGeometry AttachedGeometry::Point(std::uint32_t key) {
    AttachedGeometry g;
    g.type_ = 1;
    g.coordinates_ = {key};
    return g;
}

AttachedGeometry AttachedGeometry::LineString(const std::vector<std::uint32_t>& keys) {
    if (keys.size() < 2) throw std::runtime_error("Invalid LineString size");
    AttachedGeometry g;
    g.coordinates_ = keys;
    return g;
}

// The type stays at the default 2, so a ring is a LineString that MultiLineString accepts as a
// member.
AttachedGeometry AttachedGeometry::LinearRing(const std::vector<std::uint32_t>& keys) {
    AttachedGeometry g;
    g.coordinates_ = ring(keys);
    return g;
}

AttachedGeometry AttachedGeometry::Polygon(const std::vector<std::uint32_t>& exterior,
                                           const std::vector<std::vector<std::uint32_t>>& interiors) {
    std::vector<AttachedGeometry> rings;
    for (const auto& interior : interiors) rings.push_back(LinearRing(interior));
    AttachedGeometry g;
    // The exterior lives in the polygon's own node and the holes are its children, which puts the
    // exterior first in every walk.
    g.coordinates_ = ring(exterior);
    g.type_ = 3;
    g.geometries_ = std::move(rings);
    return g;
}

AttachedGeometry AttachedGeometry::MultiPoint(const std::vector<AttachedGeometry>& points) {
    return multi(4, 1, "Invalid MultiPoint element", points);
}

AttachedGeometry AttachedGeometry::MultiPoint(const std::vector<std::uint32_t>& keys) {
    std::vector<AttachedGeometry> members;
    for (std::uint32_t key : keys) members.push_back(Point(key));
    return MultiPoint(members);
}

AttachedGeometry AttachedGeometry::MultiLineString(const std::vector<AttachedGeometry>& lines) {
    return multi(5, 2, "Invalid MultiLineString element", lines);
}

AttachedGeometry AttachedGeometry::MultiPolygon(const std::vector<AttachedGeometry>& polygons) {
    return multi(6, 3, "Invalid MultiPolygon element", polygons);
}

AttachedGeometry AttachedGeometry::GeometryCollection(const std::vector<AttachedGeometry>& members) {
    return multi(7, 0, "", members);
}

AttachedGeometry AttachedGeometry::fromType(std::int32_t type, const std::vector<std::uint32_t>& keys) {
    switch (type) {
        case 1:
            if (keys.empty()) throw std::runtime_error("Invalid Point geometry");
            return Point(keys.front());
        case 2:
            return LineString(keys);
        case 3:
            return Polygon(keys);
        default:
            return AttachedGeometry();
    }
}

std::size_t AttachedGeometry::countPoints() const {
    std::size_t n = coordinates_.size();
    for (const AttachedGeometry& child : geometries_) n += child.countPoints();
    return n;
}

// Matches the length of allVertices(), as countPoints() matches that of allCoordinates().
std::size_t AttachedGeometry::countVertices() const {
    std::size_t n = coordinates_.size();
    if (n >= 2 && coordinates_.back() == coordinates_.front()) --n;
    for (const AttachedGeometry& child : geometries_) n += child.countVertices();
    return n;
}

std::uint32_t AttachedGeometry::vertex(std::size_t index) const {
    if (index < coordinates_.size()) return coordinates_[index];
    // The index becomes relative to the children. In a polygon with a 4-key exterior and a 4-key
    // hole, index 5 becomes 1 and gives the hole's second key.
    index -= coordinates_.size();
    for (const AttachedGeometry& child : geometries_) {
        const std::size_t n = child.countPoints();
        if (index < n) return child.vertex(index);
        index -= n;
    }
    return kMissingKey;
}

void AttachedGeometry::setAllCoordinates(const std::vector<std::uint32_t>& keys) {
    // Checked before anything is written, so a refused list leaves the tree unchanged. Closing
    // keys count, so the list must contain them as well.
    if (keys.size() != countPoints()) throw std::runtime_error("Invalid vertex count");
    std::size_t position = 0;
    distribute(*this, keys, position);
}

std::vector<std::uint32_t> AttachedGeometry::allCoordinates() const {
    std::vector<std::uint32_t> out;
    flatten(*this, out, false);
    return out;
}

std::vector<std::uint32_t> AttachedGeometry::allVertices() const {
    std::vector<std::uint32_t> out;
    flatten(*this, out, true);
    return out;
}
