// The WKT text forms of Geometry and AttachedGeometry: one writer and one reader for both, the entries of a
// list being coordinates for the one and marker keys for the other.

#include <cctype>
#include <locale>
#include <sstream>
#include <type_traits>

#include "core/number_text.h"
#include "core/text_utils.h"
#include "document/attached_geometry.h"
#include "document/geometry.h"

namespace {

// Indexed by the type code, with an empty name at 0. The trailing space belongs to the name, so
// "(" or "Z " can follow it directly.
const char* const kTypeNames[] = {
    "", "Point ", "LineString ", "Polygon ", "MultiPoint ", "MultiLineString ", "MultiPolygon ", "GeometryCollection "};

// A type outside 1 to 7 gets the empty name, so such a node is written as a bare list. readHeader
// finds no word before that "(" and refuses it, which makes readWkt return a default geometry.
const char* typeName(std::int32_t type) {
    return type >= 1 && type <= 7 ? kTypeNames[type] : "";
}

// ---- Writing.

void writeEntry(std::ostream& out, const vector3<double>& p, bool is3d) {
    out << p.x << ' ' << p.y;
    if (is3d) out << ' ' << p.z;
}

void writeEntry(std::ostream& out, std::uint32_t key, bool) {
    out << key;
}

template <class Entry>
void writeList(std::ostream& out, const std::vector<Entry>& entries, bool is3d) {
    out << '(';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out << ", ";
        writeEntry(out, entries[i], is3d);
    }
    out << ')';
}

bool flagOf(const Geometry& g) {
    return g.is3d();
}
bool flagOf(const AttachedGeometry&) {
    return false;
}

// Declared ahead because writeWhole and writeBody call each other: a collection's members are
// whole geometries again.
template <class Node>
void writeBody(std::ostream& out, const Node& node);

template <class Node>
void writeWhole(std::ostream& out, const Node& node) {
    out << typeName(node.type());
    if (flagOf(node) && node.type() >= 1 && node.type() <= 7) out << "Z ";
    writeBody(out, node);
}

template <class Node>
void writeBody(std::ostream& out, const Node& node) {
    switch (node.type()) {
        case Geometry::GeometryCollectionType:
        case Geometry::MultiPointType:
        case Geometry::MultiLineStringType:
        case Geometry::MultiPolygonType: {
            // Members of a collection carry their own name, as in "GeometryCollection (Point (1
            // 2))", while members of a multi type are bare bodies, as in "MultiPoint ((1 2), (3
            // 4))", since the outer name already fixes their type.
            const bool whole = node.type() == Geometry::GeometryCollectionType;
            out << '(';
            for (std::size_t i = 0; i < node.geometries().size(); ++i) {
                if (i) out << ", ";
                if (whole)
                    writeWhole(out, node.geometries()[i]);
                else
                    writeBody(out, node.geometries()[i]);
            }
            out << ')';
            break;
        }
        // The exterior ring is the polygon's own coordinates and the interior rings are its child
        // geometries. The polygon's flag is used for every ring, so all entries have the same
        // number of values whatever a ring's own flag says.
        case Geometry::PolygonType:
            out << '(';
            writeList(out, node.coordinates(), flagOf(node));
            for (const Node& ring : node.geometries()) {
                out << ", ";
                writeList(out, ring.coordinates(), flagOf(node));
            }
            out << ')';
            break;
        default:
            writeList(out, node.coordinates(), flagOf(node));
            break;
    }
}

// ---- Reading.

void skipSpace(std::istream& in) {
    while (std::isspace(in.peek())) in.get();
}

// The header up to its "(": the type code (0 when unknown or missing) and whether a second word has a z.
bool readHeader(std::istream& in, std::int32_t& type, bool& is3d) {
    // The "(" is consumed with the header, so the readers called afterwards start on the first
    // character behind it.
    std::string header;
    int c = 0;
    while ((c = in.get()) != std::char_traits<char>::eof() && c != '(')
        header.push_back(static_cast<char>(std::tolower(c)));
    if (c != '(') return false;
    const std::vector<std::string> words = split(header, " ", false);
    if (words.empty()) return false;
    static const char* const names[] = {"point",           "linestring",   "polygon",           "multipoint",
                                        "multilinestring", "multipolygon", "geometrycollection"};
    // Names are compared as whole lower-case words: "POINT Z (" gives type 1 with z, but "PointZ
    // (" matches no name and is refused.
    type = 0;
    for (int i = 0; i < 7; ++i)
        if (words[0] == names[i]) type = i + 1;
    is3d = words.size() > 1 && words[1].find('z') != std::string::npos;
    return type != 0;
}

std::vector<std::string> entryWords(const std::string& entry) {
    return splitByString(entry, " \t");
}

bool parseEntry(const std::string& text, vector3<double>& p, bool is3d) {
    const std::vector<std::string> words = entryWords(text);
    // Missing values fail the entry, while surplus ones do not: a third number is stored as z even
    // when is3d is false, and anything after it is ignored.
    if (words.size() < (is3d ? 3u : 2u)) return false;
    p = {parseDouble(words[0]), parseDouble(words[1]), words.size() > 2 ? parseDouble(words[2]) : 0.0};
    return true;
}

bool parseEntry(const std::string& text, std::uint32_t& key, bool) {
    const std::vector<std::string> words = entryWords(text);
    if (words.empty()) return false;
    key = static_cast<std::uint32_t>(parseInt64(words[0]));
    return true;
}

// After its "(": everything to the next ")" cut at ",". A malformed entry ends the parsing; it and the later
// entries keep their default values, and the list is marked not well formed.
template <class Entry>
bool readEntryList(std::istream& in, std::vector<Entry>& entries, bool is3d) {
    std::string text;
    int c = 0;
    while ((c = in.get()) != std::char_traits<char>::eof() && c != ')') text.push_back(static_cast<char>(c));
    // Without a ")" the entries are left as they came in. readGeometry passes an empty vector and
    // takes "empty and false" as nothing usable.
    if (c != ')') return false;
    // "()" is the empty list: an empty line string is written so.
    if (trim(text).empty()) {
        entries.clear();
        return true;
    }
    const std::vector<std::string> parts = split(text, ",", true);
    // Sized before parsing, so a failure keeps the count: for coordinates, "1 2, x, 5 6)" leaves
    // three entries, the first parsed and the other two default, and returns false.
    entries.assign(parts.size(), Entry{});
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (!parseEntry(parts[i], entries[i], is3d)) return false;
    return true;
}

// After its own "(": parenthesised elements separated by ",", each read by `element`; reading stops at the
// first element that is not well formed (which is not used) or at any other character.
template <class Element, class Read>
std::vector<Element> readNested(std::istream& in, Read read) {
    std::vector<Element> elements;
    skipSpace(in);
    if (in.peek() == ')') {
        in.get();
        return elements;
    }
    for (;;) {
        skipSpace(in);
        if (in.get() != '(') return elements;
        Element element;
        // Callers see a bad element only as a shorter result: for coordinates, "(1 2, 3 4), (5))"
        // gives one element, because "5" has too few values.
        if (!read(element)) return elements;
        elements.push_back(std::move(element));
        skipSpace(in);
        const int c = in.get();
        if (c != ',') return elements;
    }
}

// The compile-time side of readGeometry for coordinates: it names the node and entry types and
// forwards to the factories, so the parsing is written once. point needs at least one entry and
// polygon at least one ring, because both take front() unchecked; readGeometry makes sure of that.
struct GeometryTraits {
    using Node = Geometry;
    using Entry = vector3<double>;
    static Node point(const std::vector<Entry>& e, bool is3d) { return Geometry::Point(e.front(), is3d); }
    static Node line(const std::vector<Entry>& e, bool is3d) { return Geometry::LineString(e, is3d); }
    static Node polygon(const std::vector<std::vector<Entry>>& rings, bool is3d) {
        return Geometry::Polygon(rings.front(), std::vector<std::vector<Entry>>(rings.begin() + 1, rings.end()), is3d);
    }
    static Node multiPoint(const std::vector<Entry>& e, bool is3d) { return Geometry::MultiPoint(e, is3d); }
    static Node multiLine(const std::vector<Node>& m) { return Geometry::MultiLineString(m); }
    static Node multiPolygon(const std::vector<Node>& m) { return Geometry::MultiPolygon(m); }
    static Node collection(const std::vector<Node>& m) { return Geometry::GeometryCollection(m); }
    static Node failed() { return Geometry(); }
};

// The same functions with marker keys as entries. The flag is accepted and ignored, which lets
// readGeometry make identical calls for both kinds.
struct AttachedTraits {
    using Node = AttachedGeometry;
    using Entry = std::uint32_t;
    static Node point(const std::vector<Entry>& e, bool) { return AttachedGeometry::Point(e.front()); }
    static Node line(const std::vector<Entry>& e, bool) { return AttachedGeometry::LineString(e); }
    static Node polygon(const std::vector<std::vector<Entry>>& rings, bool) {
        return AttachedGeometry::Polygon(rings.front(),
                                         std::vector<std::vector<Entry>>(rings.begin() + 1, rings.end()));
    }
    static Node multiPoint(const std::vector<Entry>& e, bool) { return AttachedGeometry::MultiPoint(e); }
    static Node multiLine(const std::vector<Node>& m) { return AttachedGeometry::MultiLineString(m); }
    static Node multiPolygon(const std::vector<Node>& m) { return AttachedGeometry::MultiPolygon(m); }
    static Node collection(const std::vector<Node>& m) { return AttachedGeometry::GeometryCollection(m); }
    static Node failed() { return AttachedGeometry(); }
};

// After well-formed text the stream stands right behind the geometry, which lets a collection call
// this for one member after another. `out` is assigned only on paths that return true; after false
// it still holds what the caller put in.
template <class Traits>
bool readGeometry(std::istream& in, typename Traits::Node& out) {
    using Entry = typename Traits::Entry;
    using Node = typename Traits::Node;
    std::int32_t type = 0;
    bool is3d = false;
    skipSpace(in);
    if (!readHeader(in, type, is3d)) return false;
    if (std::is_same_v<Traits, AttachedTraits>) is3d = false;
    // is3d is captured by value, so it has to be final before this line.
    auto ringList = [&in, is3d](std::vector<Entry>& ring) { return readEntryList(in, ring, is3d); };
    switch (type) {
        case Geometry::PointType:
        case Geometry::LineStringType: {
            std::vector<Entry> entries;
            const bool complete = readEntryList(in, entries, is3d);
            // A damaged list is still used as long as it has entries; only a list without its ")"
            // is refused here.
            if (entries.empty() && !complete) return false;
            if (type == Geometry::PointType) {
                if (entries.empty()) return false;
                out = Traits::point(entries, is3d);
            } else if (entries.empty()) {
                out = Node();
                out.setType(Geometry::LineStringType);
            } else {
                out = Traits::line(entries, is3d);
            }
            return true;
        }
        case Geometry::PolygonType: {
            // Reading stops at the first bad ring, so a polygon keeps the rings before it and is
            // refused only when none was read.
            const auto rings = readNested<std::vector<Entry>>(in, ringList);
            if (rings.empty()) return false;
            out = Traits::polygon(rings, is3d);
            return true;
        }
        case Geometry::MultiPointType: {
            std::vector<Entry> entries;
            skipSpace(in);
            // Both spellings are read: "MultiPoint ((1 2), (3 4))" and "MultiPoint (1 2, 3 4)". In
            // the nested one each element gives its first entry, and "()" gives none.
            if (in.peek() == '(') {
                const auto singles = readNested<std::vector<Entry>>(in, ringList);
                for (const auto& single : singles)
                    if (!single.empty()) entries.push_back(single.front());
            } else if (!readEntryList(in, entries, is3d) && entries.empty()) {
                return false;
            }
            out = Traits::multiPoint(entries, is3d);
            return true;
        }
        case Geometry::MultiLineStringType: {
            std::vector<Node> lines;
            for (const auto& entries : readNested<std::vector<Entry>>(in, ringList))
                lines.push_back(Traits::line(entries, is3d));
            // No failure is reported here: lines from the first bad one on are dropped, and when
            // none can be read the result has no members.
            out = Traits::multiLine(lines);
            return true;
        }
        case Geometry::MultiPolygonType: {
            // Two levels of readNested: the outer one calls this for each polygon, the inner one
            // reads its rings. Returning false for a polygon without rings keeps it out of the
            // result, so Traits::polygon always has a first ring.
            auto polygonList = [&in, &ringList](std::vector<std::vector<Entry>>& rings) {
                rings = readNested<std::vector<Entry>>(in, ringList);
                return !rings.empty();
            };
            const auto polygons = readNested<std::vector<std::vector<Entry>>>(in, polygonList);
            std::vector<Node> members;
            for (const auto& rings : polygons) {
                if (rings.empty()) return false;
                members.push_back(Traits::polygon(rings, is3d));
            }
            out = Traits::multiPolygon(members);
            return true;
        }
        case Geometry::GeometryCollectionType: {
            std::vector<Node> members;
            skipSpace(in);
            if (in.peek() == ')') {
                in.get();
                out = Traits::collection(members);
                return true;
            }
            for (;;) {
                Node member;
                // Unlike the multi types, a collection is all or nothing: one unreadable member,
                // or a character other than "," or ")" after a member, fails the whole. Each
                // member has its own header and so its own z flag.
                if (!readGeometry<Traits>(in, member)) return false;
                members.push_back(std::move(member));
                skipSpace(in);
                const int c = in.get();
                if (c == ')') break;
                if (c != ',') return false;
            }
            out = Traits::collection(members);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

void Geometry::writeWkt(std::ostream& out) const {
    // The classic locale writes "." as decimal point and no digit grouping; a decimal comma would
    // collide with the "," between entries. The stream keeps this locale after the call.
    out.imbue(std::locale::classic());
    writeWhole(out, *this);
}

std::string Geometry::toWkt() const {
    std::ostringstream out;
    writeWkt(out);
    return out.str();
}

Geometry Geometry::readWkt(std::istream& in) {
    in.imbue(std::locale::classic());
    Geometry result;
    if (!readGeometry<GeometryTraits>(in, result)) return Geometry();
    return result;
}

// Text after the first complete geometry is not looked at, so "Point (1 2) rest" gives the point.
Geometry Geometry::fromWkt(const std::string& text) {
    std::istringstream in(text);
    return readWkt(in);
}

void AttachedGeometry::writeWkt(std::ostream& out) const {
    // Keys need the classic locale as well: with digit grouping, 1000 could become "1,000" and be
    // read back as two keys.
    out.imbue(std::locale::classic());
    writeWhole(out, *this);
}

std::string AttachedGeometry::toWkt() const {
    std::ostringstream out;
    writeWkt(out);
    return out.str();
}

AttachedGeometry AttachedGeometry::readWkt(std::istream& in) {
    AttachedGeometry result;
    if (!readGeometry<AttachedTraits>(in, result)) return AttachedGeometry();
    return result;
}

AttachedGeometry AttachedGeometry::fromWkt(const std::string& text) {
    std::istringstream in(text);
    return readWkt(in);
}
