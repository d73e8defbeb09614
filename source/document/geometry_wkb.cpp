// Well-known binary of Geometry: little-endian, with 1000 added to the type code of 3D geometries.

#include <cstring>
#include <stdexcept>

#include "document/geometry.h"

namespace {

void putByte(std::string& out, unsigned char b) {
    out.push_back(static_cast<char>(b));
}

// Shifts the low byte out first, which makes the result independent of the host's byte order: 1003
// (0x3EB) becomes EB 03 00 00.
void putUint32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) putByte(out, static_cast<unsigned char>(v >> (8 * i)));
}

// The bits are copied into an integer so that they can be shifted as in putUint32; 1.0 gives six
// zero bytes, then F0 3F.
void putDouble(std::string& out, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) putByte(out, static_cast<unsigned char>(bits >> (8 * i)));
}

// A 32-bit count, then 16 bytes per point or 24 with z: two 2D points take 4 + 32 = 36 bytes.
void putPoints(std::string& out, const std::vector<vector3<double>>& points, bool is3d) {
    putUint32(out, static_cast<std::uint32_t>(points.size()));
    for (const vector3<double>& p : points) {
        putDouble(out, p.x);
        putDouble(out, p.y);
        if (is3d) putDouble(out, p.z);
    }
}

// Reads in bounds: a count larger than what is left of the data is refused before anything is allocated.
class Cursor {
public:
    // Both arguments are held by reference: the data has to outlive the cursor, and every read
    // moves the caller's position.
    Cursor(const std::string& bytes, std::size_t& position) : bytes_(bytes), position_(position) {}

    bool atEnd() const { return position_ >= bytes_.size(); }
    unsigned char byte() {
        need(1);
        return static_cast<unsigned char>(bytes_[position_++]);
    }
    std::uint32_t uint32() {
        need(4);
        std::uint32_t v = 0;
        // The cast to unsigned char comes before the widening, or a byte of 0x80 and above could
        // be sign-extended over the higher bytes.
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
        position_ += 4;
        return v;
    }
    double real() {
        need(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
        position_ += 8;
        double v = 0;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    // A count of items of at least `itemBytes` each.
    std::uint32_t count(std::size_t itemBytes) {
        const std::uint32_t n = uint32();
        // Compared with what follows the count: 3 points of 16 bytes need 48 more bytes. points()
        // therefore sizes its vector only for counts that the data can back.
        need(static_cast<std::size_t>(n) * itemBytes);
        return n;
    }
    std::vector<vector3<double>> points(bool is3d) {
        const std::size_t width = is3d ? 24 : 16;
        const std::uint32_t n = count(width);
        std::vector<vector3<double>> out(n);
        for (vector3<double>& p : out) {
            p.x = real();
            p.y = real();
            p.z = is3d ? real() : 0.0;
        }
        return out;
    }

private:
    void need(std::size_t n) const {
        // min keeps the subtraction from wrapping when the position is already past the end: with
        // 10 bytes and position 12, 0 bytes are left instead of a huge unsigned number.
        if (n > bytes_.size() - std::min(position_, bytes_.size())) throw std::runtime_error("Truncated geometry data");
    }

    const std::string& bytes_;
    std::size_t& position_;
};

}  // namespace

void Geometry::writeWkb(std::string& out) const {
    // A type outside the seven codes appends nothing, so toWkb returns an empty string, which
    // fromWkb turns back into a default geometry.
    if (type_ < PointType || type_ > GeometryCollectionType) return;
    const std::uint32_t code = static_cast<std::uint32_t>(type_) + (is3d_ ? 1000u : 0u);
    switch (type_) {
        case PointType:
            if (coordinates_.empty()) throw std::runtime_error("Invalid point geometry");
            putByte(out, 1);
            putUint32(out, code);
            putDouble(out, coordinates_[0].x);
            putDouble(out, coordinates_[0].y);
            if (is3d_) putDouble(out, coordinates_[0].z);
            return;
        case LineStringType:
            putByte(out, 1);
            putUint32(out, code);
            putPoints(out, coordinates_, is3d_);
            return;
        case PolygonType:
            putByte(out, 1);
            putUint32(out, code);
            // The exterior ring counts too: a polygon with two holes writes 3. Rings have only a
            // point count, no byte order or type code.
            putUint32(out, static_cast<std::uint32_t>(1 + geometries_.size()));
            putPoints(out, coordinates_, is3d_);
            for (const Geometry& ring : geometries_) putPoints(out, ring.coordinates_, is3d_);
            return;
        default: {
            // The multi codes lie 3 above their member's code: 4 takes only points (1), 5 line
            // strings (2), 6 polygons (3). NullType here means a collection, whose members may be
            // of different types.
            const std::int32_t memberType = type_ == GeometryCollectionType ? NullType : type_ - 3;
            // Members go to a buffer first, so when one of them throws, `out` has not been
            // touched.
            std::string members;
            for (const Geometry& member : geometries_) {
                if (memberType != NullType && (member.type_ != memberType || member.is3d_ != is3d_))
                    throw std::runtime_error("Invalid geometry collection");
                member.writeWkb(members);
            }
            putByte(out, 1);
            putUint32(out, code);
            putUint32(out, static_cast<std::uint32_t>(geometries_.size()));
            out += members;
            return;
        }
    }
}

std::string Geometry::toWkb() const {
    std::string out;
    writeWkb(out);
    return out;
}

// On success `position` ends up behind the geometry just read, which lets geometries follow one
// another in the same data. Data that ends too early throws.
Geometry Geometry::readWkb(const std::string& bytes, std::size_t& position) {
    Cursor in(bytes, position);
    if (in.atEnd()) return Geometry();
    in.byte();
    const std::uint32_t code = in.uint32();
    const bool is3d = code >= 1000;
    switch (code) {
        case 1:
        case 1001: {
            vector3<double> p;
            p.x = in.real();
            p.y = in.real();
            p.z = is3d ? in.real() : 0.0;
            return Point(p, is3d);
        }
        case 2:
        case 1002:
            return LineString(in.points(is3d), is3d);
        case 3:
        case 1003: {
            // Each ring takes at least the 4 bytes of its point count, which bounds the number of
            // rings.
            const std::uint32_t rings = in.count(4);
            if (rings == 0) throw std::runtime_error("Invalid LinearRing size");
            const std::vector<vector3<double>> exterior = in.points(is3d);
            std::vector<std::vector<vector3<double>>> interiors;
            for (std::uint32_t i = 1; i < rings; ++i) interiors.push_back(in.points(is3d));
            return Polygon(exterior, interiors, is3d);
        }
        case 4:
        case 5:
        case 6:
        case 7:
        case 1004:
        case 1005:
        case 1006:
        case 1007: {
            // Each member takes at least its byte order and type code.
            const std::uint32_t n = in.count(5);
            std::vector<Geometry> members;
            // The recursive call gets the same position object that `in` refers to, so each member
            // starts where the previous one ended.
            for (std::uint32_t i = 0; i < n; ++i) members.push_back(readWkb(bytes, position));
            // The remainder drops the 3D offset: 1006 and 6 both give 6. The factories get only
            // the members, not the flag.
            switch (code % 1000) {
                case 4:
                    return MultiPoint(members);
                case 5:
                    return MultiLineString(members);
                case 6:
                    return MultiPolygon(members);
                default:
                    return GeometryCollection(members);
            }
        }
        default:
            return Geometry();
    }
}

Geometry Geometry::fromWkb(const std::string& bytes) {
    std::size_t position = 0;
    return readWkb(bytes, position);
}
