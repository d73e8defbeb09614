/*
 * Builds, edits and measures the recursive geometry value. The builders close and check their
 * rings through ring() and combine members through multi(); afterwards, code works on the tree of
 * nodes, each with its own coordinates and children. Vertex edits and the flat lists share one
 * order, a node's own list first and then its children depth first, so an index from one fits the
 * other as long as closing points are kept. The editing helpers carry the index by reference and
 * use it up as they pass lists. Lengths, areas and boxes are summed or merged over the same tree.
 */
#include "document/geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "document/attached_geometry.h"

namespace {

std::vector<vector3<double>> lift(const std::vector<vector2<double>>& points) {
    std::vector<vector3<double>> lifted;
    lifted.reserve(points.size());
    for (const vector2<double>& p : points) lifted.push_back({p.x, p.y, 0.0});
    return lifted;
}

// The size test keeps a single point from counting as its own closing repeat, so countVertices
// still reports 1 for it.
bool closes(const std::vector<vector3<double>>& list) {
    return list.size() >= 2 && list.back() == list.front();
}

// Returns a closed list of at least four points, or throws below three. An open A, B, C becomes A,
// B, C, A. A list of exactly three gets the extra point even when its ends already match: A, B, A
// becomes A, B, A, A. With compareZ, ends that differ only in z count as open and get a closing
// point.
std::vector<vector3<double>> ring(std::vector<vector3<double>> points, bool compareZ) {
    if (points.size() < 3) throw std::runtime_error("Invalid LinearRing size");
    const vector3<double>& a = points.front();
    const vector3<double>& b = points.back();
    const bool same = a.x == b.x && a.y == b.y && (!compareZ || a.z == b.z);
    if (!same || points.size() == 3) points.push_back(points.front());
    return points;
}

// NullType as memberType accepts members of every type, which is how a collection is built. The
// result is 3D only if no member is 2D; an empty member list leaves the flag true.
Geometry multi(std::int32_t type, std::int32_t memberType, const char* message, const std::vector<Geometry>& members) {
    bool all3d = true;
    for (const Geometry& member : members) {
        if (memberType != Geometry::NullType && member.type() != memberType) throw std::runtime_error(message);
        all3d = all3d && member.is3d();
    }
    Geometry result;
    result.setType(type);
    result.setGeometries(members);
    result.setIs3d(all3d);
    return result;
}

// A box that has received no point still has its minimum above its maximum, so one inverted axis
// is enough to tell.
bool boxIsEmpty(const bbox3<double>& box) {
    return box.max.x < box.min.x || box.max.y < box.min.y || box.min.z > box.max.z;
}

// The editing walks: each node's own list is a ring when the node is a polygon or its parent is one.
bool setVertexIn(Geometry& node, std::size_t& i, const vector3<double>& p, bool parentPolygon) {
    auto& own = node.coordinates();
    if (i < own.size()) {
        own[i] = p;
        // An inner ring is stored as a plain line string, so only the parent's type shows that it
        // must stay closed. Writing either end of a ring therefore writes the other end too.
        if (node.type() == Geometry::PolygonType || parentPolygon) {
            if (i == 0) own.back() = p;
            if (i + 1 == own.size()) own.front() = p;
        }
        return true;
    }
    // The index now counts from the first child. With an exterior of 5 points, index 7 becomes 2
    // and lands on the third point of the first inner ring. Because i is a reference, each child
    // that does not hold the vertex takes off its own size before the next sibling is tried.
    i -= own.size();
    for (Geometry& child : node.geometries())
        if (setVertexIn(child, i, p, node.type() == Geometry::PolygonType)) return true;
    return false;
}

bool insertVertexIn(Geometry& node, std::size_t& i, const vector3<double>& p, bool parentPolygon) {
    // Points and multipoints take no extra vertex; reporting true ends the walk with the node
    // unchanged.
    if (node.type() == Geometry::PointType || node.type() == Geometry::MultiPointType) return true;
    auto& own = node.coordinates();
    const bool isRing = node.type() == Geometry::PolygonType || parentPolygon;
    if (i < own.size()) {
        own.insert(own.begin() + static_cast<std::ptrdiff_t>(i), p);
        // The new point is now the start of the ring, so the closing point must repeat it; the
        // former start stays as the second point.
        if (isRing && i == 0) own.back() = p;
        return true;
    }
    // Appending here is only for nodes without children; otherwise the same index means the start
    // of the first child. On a ring A, B, C, A, inserting p at 4 gives p, B, C, A, p: the old
    // closing A becomes an ordinary vertex and p sits between A and B.
    if (i == own.size() && node.geometries().empty()) {
        own.push_back(p);
        if (isRing) own.front() = p;
        return true;
    }
    i -= own.size();
    auto& children = node.geometries();
    for (std::size_t k = 0; k < children.size(); ++k) {
        const std::size_t n = children[k].countPoints();
        // An index equal to n is not skipped here, since it can still mean a position at the end
        // of this child.
        if (n < i) {
            i -= n;
            continue;
        }
        const bool polygon = node.type() == Geometry::PolygonType;
        // On the border between two children the point goes to the start of the later one; only
        // the last child is appended to. With two lines of 4 points, index 4 is put before the
        // second line's first point, index 8 is appended to the second line, and index 9 matches
        // nothing.
        if (i < n || k + 1 == children.size()) return insertVertexIn(children[k], i, p, polygon);
        std::size_t first = 0;
        return insertVertexIn(children[k + 1], first, p, polygon);
    }
    return false;
}

// The closing point and the first point are one vertex, so removing the last index is turned into
// removing the first. From A, B, C, D, A this leaves B, C, D, A, and copying the front over the
// back gives B, C, D, B. A ring of 4 points drops to 3 and is reported as emptied; the caller then
// discards it.
void removeFromRing(std::vector<vector3<double>>& own, std::size_t i, bool& emptied) {
    if (i + 1 == own.size()) i = 0;
    own.erase(own.begin() + static_cast<std::ptrdiff_t>(i));
    emptied = own.size() < 4;
    if (!emptied) own.back() = own.front();
}

bool removeVertexIn(Geometry& node, std::size_t& i) {
    auto& own = node.coordinates();
    bool handled = false;
    if (i < own.size()) {
        handled = true;
        if (node.type() == Geometry::PolygonType) {
            bool emptied = false;
            removeFromRing(own, i, emptied);
            if (emptied) {
                // Without its exterior the polygon goes as a whole, inner rings included. The
                // assignment also replaces the list that own refers to, so the function returns at
                // once.
                node = Geometry();
                return true;
            }
        } else {
            own.erase(own.begin() + static_cast<std::ptrdiff_t>(i));
            if (node.type() == Geometry::PointType && own.empty()) {
                node = Geometry();
                return true;
            }
        }
    } else {
        i -= own.size();
        auto& children = node.geometries();
        for (std::size_t k = 0; k < children.size(); ++k) {
            const std::size_t n = children[k].countPoints();
            // Unlike insertion, an index equal to n belongs to a later child, because a removal
            // needs an existing point. Empty children are passed over as well.
            if (i >= n) {
                i -= n;
                continue;
            }
            handled = true;
            if (node.type() == Geometry::PolygonType) {
                bool emptied = false;
                // The ring is handled from the polygon because the child is a line string and
                // would be edited as an open line by the recursive call.
                removeFromRing(children[k].coordinates(), i, emptied);
                if (emptied) children[k] = Geometry();
            } else {
                removeVertexIn(children[k], i);
            }
            // A child that became null, whether a collapsed inner ring or an emptied member,
            // leaves the list. Erasing shifts the later children, and the loop stops right after
            // it.
            if (children[k].isNull()) children.erase(children.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }
    // A multi geometry that lost its last member becomes null too, so the parent call can erase it
    // in turn and the collapse moves up through nested collections.
    if (node.isMulti() && node.geometries().empty()) node = Geometry();
    return handled;
}

// The position is shared by the whole recursion and is not checked against the list, so points
// must hold at least countPoints() entries from the starting position.
void distribute(Geometry& node, const std::vector<vector3<double>>& points, std::size_t& position) {
    for (vector3<double>& p : node.coordinates()) p = points[position++];
    for (Geometry& child : node.geometries()) distribute(child, points, position);
}

// Appends the tree's points in flat index order, each passed through convert. With dropClosing,
// the last point of each list whose ends match is left out, including that of a closed line string
// outside a polygon. Without compareZ, ends that differ only in z also count as matching.
template <class Out, class Convert>
void flatten(const Geometry& node, std::vector<Out>& out, bool dropClosing, bool compareZ, Convert convert) {
    const auto& own = node.coordinates();
    std::size_t n = own.size();
    if (dropClosing && n >= 2) {
        const vector3<double>& a = own.front();
        const vector3<double>& b = own.back();
        if (a.x == b.x && a.y == b.y && (!compareZ || a.z == b.z)) --n;
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(convert(own[i]));
    for (const Geometry& child : node.geometries()) flatten(child, out, dropClosing, compareZ, convert);
}

vector2<double> flat(const vector3<double>& p) {
    return {p.x, p.y};
}
vector3<double> same(const vector3<double>& p) {
    return p;
}

}  // namespace

void Geometry::setCoordinates2d(const std::vector<vector2<double>>& points) {
    coordinates_ = lift(points);
    is3d_ = false;
}

std::vector<vector2<double>> Geometry::getCoordinates() const {
    std::vector<vector2<double>> points;
    for (const vector3<double>& p : coordinates_) points.push_back(flat(p));
    return points;
}

Geometry Geometry::Point(const vector3<double>& point, bool is3d) {
    Geometry g;
    g.type_ = PointType;
    g.is3d_ = is3d;
    g.coordinates_ = {point};
    return g;
}

Geometry Geometry::Point(const vector2<double>& point) {
    return Point(vector3<double>(point.x, point.y, 0.0), false);
}

Geometry Geometry::LineString(const std::vector<vector3<double>>& points, bool is3d) {
    if (points.size() < 2) throw std::runtime_error("Invalid LineString size");
    Geometry g;
    g.type_ = LineStringType;
    g.is3d_ = is3d;
    g.coordinates_ = points;
    return g;
}

Geometry Geometry::LineString(const std::vector<vector2<double>>& points) {
    return LineString(lift(points), false);
}

Geometry Geometry::LinearRing(const std::vector<vector3<double>>& points, bool is3d) {
    Geometry g;
    g.type_ = LineStringType;
    g.is3d_ = is3d;
    g.coordinates_ = ring(points, true);
    return g;
}

Geometry Geometry::LinearRing(const std::vector<vector2<double>>& points) {
    Geometry g;
    g.type_ = LineStringType;
    g.coordinates_ = ring(lift(points), false);
    return g;
}

// Inner rings become line string children with the polygon's 3D flag, while the exterior is the
// polygon's own list. A ring with fewer than three points, inner or outer, makes the whole call
// throw.
Geometry Geometry::Polygon(const std::vector<vector3<double>>& exterior,
                           const std::vector<std::vector<vector3<double>>>& interiors, bool is3d) {
    std::vector<Geometry> rings;
    for (const auto& interior : interiors) rings.push_back(LinearRing(interior, is3d));
    Geometry g;
    g.coordinates_ = ring(exterior, true);
    g.type_ = PolygonType;
    g.is3d_ = is3d;
    g.geometries_ = std::move(rings);
    return g;
}

Geometry Geometry::Polygon(const std::vector<vector2<double>>& exterior,
                           const std::vector<std::vector<vector2<double>>>& interiors) {
    std::vector<Geometry> rings;
    for (const auto& interior : interiors) rings.push_back(LinearRing(interior));
    Geometry g;
    g.coordinates_ = ring(lift(exterior), false);
    g.type_ = PolygonType;
    g.geometries_ = std::move(rings);
    return g;
}

Geometry Geometry::MultiPoint(const std::vector<Geometry>& points) {
    return multi(MultiPointType, PointType, "Invalid MultiPoint element", points);
}

Geometry Geometry::MultiPoint(const std::vector<vector3<double>>& points, bool is3d) {
    std::vector<Geometry> members;
    for (const vector3<double>& p : points) members.push_back(Point(p, is3d));
    return MultiPoint(members);
}

Geometry Geometry::MultiLineString(const std::vector<Geometry>& lines) {
    return multi(MultiLineStringType, LineStringType, "Invalid MultiLineString element", lines);
}

Geometry Geometry::MultiPolygon(const std::vector<Geometry>& polygons) {
    return multi(MultiPolygonType, PolygonType, "Invalid MultiPolygon element", polygons);
}

Geometry Geometry::GeometryCollection(const std::vector<Geometry>& members) {
    return multi(GeometryCollectionType, NullType, "", members);
}

Geometry Geometry::fromType(std::int32_t type, const std::vector<vector3<double>>& points, bool is3d) {
    switch (type) {
        case PointType:
            if (points.empty()) throw std::runtime_error("Invalid Point geometry");
            return Point(points.front(), is3d);
        case LineStringType:
            return LineString(points, is3d);
        case PolygonType:
            return Polygon(points, {}, is3d);
        default:
            return Geometry();
    }
}

// Rebuilds the tree with the same shape, so every key yields exactly one coordinate and flat
// indices match the order of the keys.
Geometry Geometry::fromAttached(const AttachedGeometry& attached,
                                const std::map<std::uint32_t, vector3<double>>& positions, bool is3d) {
    Geometry g;
    g.type_ = attached.type();
    g.is3d_ = is3d;
    for (std::uint32_t key : attached.coordinates()) {
        const auto it = positions.find(key);
        g.coordinates_.push_back(it == positions.end() ? missingCoordinate() : it->second);
    }
    for (const AttachedGeometry& child : attached.geometries())
        g.geometries_.push_back(fromAttached(child, positions, is3d));
    return g;
}

// Closing repeats are counted, which makes this the bound for the flat vertex index.
std::size_t Geometry::countPoints() const {
    std::size_t n = coordinates_.size();
    for (const Geometry& child : geometries_) n += child.countPoints();
    return n;
}

std::size_t Geometry::countVertices() const {
    std::size_t n = coordinates_.size() - (closes(coordinates_) ? 1 : 0);
    for (const Geometry& child : geometries_) n += child.countVertices();
    return n;
}

vector3<double> Geometry::vertex(std::size_t index) const {
    if (index < coordinates_.size()) return coordinates_[index];
    index -= coordinates_.size();
    for (const Geometry& child : geometries_) {
        const std::size_t n = child.countPoints();
        if (index < n) return child.vertex(index);
        index -= n;
    }
    return missingCoordinate();
}

// The root has no parent polygon, so a ring held as a standalone line string is edited as an open
// line and its ends are set separately. An index past the end changes nothing.
void Geometry::setVertex(std::size_t index, const vector3<double>& point) {
    setVertexIn(*this, index, point, false);
}

void Geometry::insertVertex(std::size_t index, const vector3<double>& point) {
    insertVertexIn(*this, index, point, false);
}

// May turn this geometry into the null geometry, for example when a polygon's exterior of 4 points
// loses one.
void Geometry::removeVertex(std::size_t index) {
    removeVertexIn(*this, index);
}

void Geometry::setAllCoordinates(const std::vector<vector3<double>>& points) {
    // Checked before the first write, so a failed call leaves the geometry as it was, and
    // distribute cannot run past the list.
    if (points.size() != countPoints()) throw std::runtime_error("Invalid vertex count");
    std::size_t position = 0;
    distribute(*this, points, position);
}

void Geometry::setAllCoordinates2d(const std::vector<vector2<double>>& points) {
    setAllCoordinates(lift(points));
    make2d();
}

std::vector<vector3<double>> Geometry::allCoordinates() const {
    std::vector<vector3<double>> out;
    flatten(*this, out, false, true, same);
    return out;
}

std::vector<vector2<double>> Geometry::allCoordinates2d() const {
    std::vector<vector2<double>> out;
    flatten(*this, out, false, true, flat);
    return out;
}

std::vector<vector3<double>> Geometry::allVertices() const {
    std::vector<vector3<double>> out;
    flatten(*this, out, true, true, same);
    return out;
}

std::vector<vector2<double>> Geometry::allVertices2d() const {
    std::vector<vector2<double>> out;
    // Ends are compared in x and y only, since z is absent from the result: a 3D list that ends
    // above its start still loses its last point here, though allVertices keeps it.
    flatten(*this, out, true, false, flat);
    return out;
}

bbox3<double> Geometry::boundingBox() const {
    bbox3<double> box;
    for (const vector3<double>& p : coordinates_)
        if (isValidCoordinate(p)) box.add(p);
    for (const Geometry& child : geometries_) {
        const bbox3<double> inner = child.boundingBox();
        // An empty box has corners at the extreme values, and adding them would stretch the result
        // over the whole range.
        if (boxIsEmpty(inner)) continue;
        box.add(inner.min);
        box.add(inner.max);
    }
    return box;
}

// A coordinate with a missing or NaN ordinate is left entirely as it is. The z offset is applied
// to 2D nodes too.
void Geometry::translate(const vector3<double>& offset) {
    for (vector3<double>& p : coordinates_)
        if (isValidCoordinate(p)) p += offset;
    for (Geometry& child : geometries_) child.translate(offset);
}

// Only the flags change; stored z values remain in the lists, and a later fillZ replaces them.
void Geometry::make2d() {
    is3d_ = false;
    for (Geometry& child : geometries_) child.make2d();
}

void Geometry::fillZ(double z) {
    // Children come before the early return because a 3D parent may hold 2D children that still
    // need a height.
    for (Geometry& child : geometries_) child.fillZ(z);
    if (is3d_) return;
    // The stored z has no meaning in a 2D node, so only x and y decide whether the position
    // exists. When either is missing or NaN, all three ordinates are set to the missing value.
    for (vector3<double>& p : coordinates_)
        p = p.x < kMissing && p.y < kMissing ? vector3<double>(p.x, p.y, z) : missingCoordinate();
    is3d_ = true;
}

double polylineLength(const std::vector<vector3<double>>& points, bool is3d) {
    double total = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const vector3<double>& a = points[i - 1];
        const vector3<double>& b = points[i];
        // The gap is not bridged: for A, missing, B both pairs are skipped and nothing is added
        // for the stretch from A to B.
        if (!Geometry::isValidCoordinate(a) || !Geometry::isValidCoordinate(b)) continue;
        // From (0, 0, 0) to (3, 4, 12) the length is 13 with the flag and 5 without it.
        const double dz = is3d ? b.z - a.z : 0.0;
        total += std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + dz * dz);
    }
    return total;
}

double ringArea(const std::vector<vector3<double>>& points, bool is3d) {
    const std::size_t n = points.size();
    if (n == 0) return 0.0;
    if (is3d) {
        vector3<double> sum;
        // Sums the cross products of a fan of triangles from the first point; half the length of
        // the sum is the area of a flat ring at any tilt. The modulo closes an open list, and a
        // closing repeat adds zero.
        for (std::size_t i = 0; i < n; ++i) sum += (points[i] - points[0]).cross(points[(i + 1) % n] - points[0]);
        return 0.5 * sum.norm();
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const vector3<double>& a = points[i];
        const vector3<double>& b = points[(i + 1) % n];
        // Each edge adds twice the signed area between itself and the x axis. For (0,0), (0,1),
        // (1,1), (1,0), clockwise, only the top edge counts with 1 * 2, so the result is 1; the
        // reverse order gives -1. A closing repeat adds an edge of no width.
        sum += (b.x - a.x) * (a.y + b.y);
    }
    return 0.5 * sum;
}

double Geometry::length() const {
    if (type_ == PolygonType) {
        double total = polylineLength(coordinates_, is3d_);
        // Inner rings add to the perimeter and are measured with the polygon's 3D flag, not their
        // own; members of other types use their own flags.
        for (const Geometry& ringChild : geometries_) total += polylineLength(ringChild.coordinates_, is3d_);
        return total;
    }
    double total = polylineLength(coordinates_, is3d_);
    for (const Geometry& child : geometries_) total += child.length();
    return total;
}

double Geometry::area() const {
    if (type_ == PolygonType) {
        double total = std::abs(ringArea(coordinates_, is3d_));
        // Absolute values make the result independent of ring direction, so holes are always
        // subtracted: a 10 by 10 square with a 2 by 2 hole gives 96.
        for (const Geometry& ringChild : geometries_) total -= std::abs(ringArea(ringChild.coordinates_, is3d_));
        return total;
    }
    // Only polygons contribute, so a closed line string has area 0.
    double total = 0.0;
    for (const Geometry& child : geometries_) total += child.area();
    return total;
}

std::vector<vector3<double>> orientRingClockwise(const std::vector<vector3<double>>& ring) {
    std::vector<vector3<double>> copy = ring;
    // Direction is judged in the xy plane even when the points carry heights. Reversing a closed
    // ring keeps it closed with the same start point, and a ring of zero area keeps its order.
    if (ringArea(copy, false) < 0) std::reverse(copy.begin(), copy.end());
    return copy;
}

std::vector<vector3<double>> orientRingCounterClockwise(const std::vector<vector3<double>>& ring) {
    std::vector<vector3<double>> copy = ring;
    // The sign test is the mirror of the clockwise one, again leaving a ring of zero area
    // unchanged.
    if (ringArea(copy, false) > 0) std::reverse(copy.begin(), copy.end());
    return copy;
}
