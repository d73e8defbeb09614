/*
 * Translates between WktNode trees and coordinate system records, in both directions. Reading
 * starts at readWkt2Definition, which calls itself for base systems and compound parts and hands
 * the other elements to smaller readers; a false from one of them, apart from a unit that can be
 * defaulted, ends the reading. Where an ID resolves to a known system or method, it is preferred
 * to the text. Writing starts at wkt2Tree, which nests the node builders in the same way; the
 * child order it produces matters, because the reader finds the base and the conversion by
 * position.
 */
#include "crs/wkt2.h"

#include <iostream>
#include <vector>

#include "core/text_utils.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/wkt_records.h"

namespace {

// Without a usable ID child the authority text is empty, which appendId later takes as "write no
// ID". Row -1 marks the record as not tied to a registry row.
template <class Record>
void setIdentityFromId(Record& record, const WktNode& element) {
    record.setAuthority(element.idChildText());
    record.row = -1;
}

// Both spellings are accepted on reading, while wkt2Tree writes GEODCRS for every geodetic kind.
bool isGeodeticKeyword(const std::string& keyword) {
    return keyword == "GEODCRS" || keyword == "BASEGEODCRS" || keyword == "GEOGCRS" || keyword == "BASEGEOGCRS";
}

// The -1 for a foreign keyword is distinct from UnitNone, so a plain UNIT is still accepted by
// readWkt2Unit.
int unitKindOfKeyword(const std::string& keyword) {
    if (keyword == "UNIT") return UnitNone;
    if (keyword == "LENGTHUNIT") return UnitLinear;
    if (keyword == "ANGLEUNIT") return UnitAngular;
    if (keyword == "SCALEUNIT") return UnitScale;
    if (keyword == "TIMEUNIT") return UnitTime;
    return -1;
}

const char* unitKeyword(int kind) {
    switch (kind) {
        case UnitNone: return "UNIT";
        case UnitLinear: return "LENGTHUNIT";
        case UnitAngular: return "ANGLEUNIT";
        case UnitScale: return "SCALEUNIT";
        case UnitTime: return "TIMEUNIT";
        default: return "";
    }
}

void appendId(WktNode& node, const CrsObject& record) {
    if (!record.authority.empty()) node.append(idNode(record.authority));
}

}  // namespace

// A known ID wins over the text: once initFromCode succeeds, the name, datum, parameters and units
// in the element are not read. Otherwise d is filled step by step, so after a false it may hold a
// name, a kind or half a datum and must not be used.
bool readWkt2Definition(const WktNode& e, CrsDefinition& d) {
    const std::string id = e.idChildText();
    if (!id.empty() && d.initFromCode(parseAuthorityCode(id))) return true;
    if (e.children.empty()) return false;
    d.name = e.children[0].textValue();
    d.setAuthority(id);
    d.row = -1;

    if (e.text == "COMPOUNDCRS") {
        const WktNode* horizontalElement = nullptr;
        // Keyword order decides, not position in the text: a PROJCRS is taken even if a GEODCRS
        // stands before it.
        for (const char* keyword : {"PROJCRS", "GEODCRS", "GEOGCRS"}) {
            if (e.hasChild(keyword)) {
                horizontalElement = &e.child(keyword);
                break;
            }
        }
        // A compound needs both parts. Each is read by the same function, so a part with a known
        // ID is resolved from its code even when the compound has none.
        if (!horizontalElement || !e.hasChild("VERTCRS")) return false;
        CrsDefinition horizontal, vertical;
        if (!readWkt2Definition(*horizontalElement, horizontal)) return false;
        if (!readWkt2Definition(e.child("VERTCRS"), vertical)) return false;
        d.kind = CrsCompound;
        d.setHorizontal(horizontal);
        d.setVertical(vertical);
        d.identify();
        return true;
    }

    d.kind = CrsNone;
    if (e.text == "PROJCRS" || e.text == "BASEPROJCRS") d.kind = CrsProjected;
    if (e.text == "ENGCRS" || e.text == "BASEENGCRS") d.kind = CrsLocal;

    // A second child starting with BASE, such as BASEGEODCRS, marks a system derived from another.
    // The conversion is then expected as the third child, right after the base, which is the order
    // wkt2Tree writes.
    if (e.children.size() >= 3 && e.children[1].text.compare(0, 4, "BASE") == 0) {
        CrsDefinition base;
        if (!readWkt2Definition(e.children[1], base)) return false;
        if (!readWkt2Conversion(e.children[2], d.conversion)) return false;
        // The search covers direct children of e, so units inside the base or a PARAMETER are not
        // mistaken for the system's own. The default is EPSG 9001, the metre.
        if (!findWkt2Unit(e, d.unit)) {
            d.unit = Unit();
            crsdb::unitByCode(9001, d.unit);
        }
        d.setBase(base);
        d.identify();
        return true;
    }

    const bool geodetic = isGeodeticKeyword(e.text);
    if (!geodetic && e.text != "ENGCRS" && e.text != "VERTCRS") return false;

    // These defaults stand when there is no CS element, since child() then yields an empty node: a
    // geodetic system without CS is read as two-dimensional geographic.
    std::string csType;
    int dimension = 2;
    const WktNode& cs = e.child("CS");
    if (!cs.children.empty()) {
        // Lower case is needed because parseWkt turns unquoted words to upper case:
        // CS[ellipsoidal,3] arrives as ELLIPSOIDAL and gives "ellipsoidal" with dimension 3, hence
        // CrsGeographic3D below.
        csType = toLower(cs.children[0].textValue());
        if (cs.children.size() >= 2) dimension = cs.children[1].toInt();
    }

    if (geodetic) {
        if (csType == "cartesian") {
            d.kind = CrsGeocentric;
        } else {
            d.kind = dimension == 2 ? CrsGeographic : CrsGeographic3D;
        }
        // PRIMEM is a sibling of DATUM in the tree but is stored inside the datum record. When it
        // is left out, EPSG 8901, Greenwich, is set explicitly.
        if (!e.hasChild("DATUM") || !readWkt2Datum(e.child("DATUM"), d.datum)) return false;
        if (e.hasChild("PRIMEM")) {
            if (!readWkt2PrimeMeridian(e.child("PRIMEM"), d.datum.primeMeridian)) return false;
        } else {
            d.datum.primeMeridian = PrimeMeridian();
            crsdb::primeMeridianByCode(8901, d.datum.primeMeridian);
        }
    } else if (e.text == "VERTCRS") {
        d.kind = CrsVertical;
        if (!e.hasChild("VDATUM") || !readWkt2Datum(e.child("VDATUM"), d.datum)) return false;
    } else {
        if (!e.hasChild("EDATUM") || !readWkt2Datum(e.child("EDATUM"), d.datum)) return false;
    }

    if (!findWkt2Unit(e, d.unit)) {
        d.unit = Unit();
        // The default follows the CS type alone: cartesian and vertical get 9001, anything else, a
        // missing CS included, gets 9102, the degree.
        int code = (csType == "cartesian" || csType == "vertical") ? 9001 : 9102;
        crsdb::unitByCode(code, d.unit);
    }
    d.identify();
    return true;
}

// Fills in the method and the parameters named in the text. Parameters the text leaves out keep
// the value c already had, so callers should pass a fresh Conversion.
bool readWkt2Conversion(const WktNode& e, Conversion& c) {
    if ((e.text != "CONVERSION" && e.text != "DERIVINGCONVERSION") || e.children.empty()) return false;
    c.name = e.children[0].textValue();
    const WktNode& method = e.child("METHOD");
    if (method.children.empty()) return false;
    // Clearing the method first lets one test cover both a missing ID and an ID that maps to no
    // method; either way the method's name is tried next.
    c.method = MethodNone;
    if (method.hasChild("ID")) c.method = crsdb::methodId(parseEpsgCode(method.idChildText()));
    if (c.method == MethodNone) {
        std::string name = method.children[0].textValue();
        c.method = crsdb::methodId(crsdb::findMethodByName(name));
        if (c.method == MethodNone) {
            std::cerr << "Unsupported conversion method: " << name << std::endl;
            return false;
        }
    }
    for (const WktNode& parameter : e.children) {
        if (parameter.text != "PARAMETER") continue;
        if (parameter.children.size() < 2) return false;
        double value = parameter.children[1].toDouble();
        // Code 0 means not yet identified. The ID is tried first and the name second; a parameter
        // that neither identifies fails the whole conversion instead of being dropped, since the
        // projection would silently come out different.
        int code = 0;
        const std::string idText = parameter.idChildText();
        if (!idText.empty()) code = parseEpsgCode(idText);
        std::string name = parameter.children[0].textValue();
        if (code == 0) code = crsdb::findParameterByName(name);
        if (code == 0) {
            std::cerr << "Unsupported conversion parameter: " << name << std::endl;
            return false;
        }
        c.parameter(code) = value;
    }
    return true;
}

// The keyword alone sets the datum type, and wkt2DatumNode uses the same three pairs for writing.
// The ellipsoid reader is passed along with its keyword, so ELLIPSOID is read by the WKT2 rules
// here.
bool readWkt2Datum(const WktNode& e, Datum& datum) {
    if (e.text == "DATUM") {
        datum.type = DatumGeodetic;
    } else if (e.text == "VDATUM") {
        datum.type = DatumVertical;
    } else if (e.text == "EDATUM") {
        datum.type = DatumLocal;
    } else {
        return false;
    }
    setIdentityFromId(datum, e);
    return fillDatumFromWkt(e, datum, "ELLIPSOID", readWkt2Ellipsoid);
}

bool readWkt2Ellipsoid(const WktNode& e, Ellipsoid& ellipsoid) {
    setIdentityFromId(ellipsoid, e);
    return fillEllipsoidFromWkt(e, ellipsoid);
}

bool readWkt2PrimeMeridian(const WktNode& e, PrimeMeridian& primeMeridian) {
    setIdentityFromId(primeMeridian, e);
    return fillPrimeMeridianFromWkt(e, primeMeridian);
}

// The keyword is checked before anything is written, so an element that is not a unit leaves the
// target untouched.
bool readWkt2Unit(const WktNode& e, Unit& unit) {
    int kind = unitKindOfKeyword(e.text);
    if (kind < 0) return false;
    unit.kind = kind;
    setIdentityFromId(unit, e);
    return fillUnitFromWkt(e, unit);
}

// Goes through the keywords in turn, so a LENGTHUNIT is taken before a UNIT that precedes it in
// the text. If the element found cannot be read, the search ends there. The local copy keeps the
// caller's unit unchanged on failure.
bool findWkt2Unit(const WktNode& e, Unit& unit) {
    for (const char* keyword : {"LENGTHUNIT", "ANGLEUNIT", "SCALEUNIT", "TIMEUNIT", "UNIT"}) {
        if (e.hasChild(keyword)) {
            Unit read;
            if (!readWkt2Unit(e.child(keyword), read)) return false;
            unit = read;
            return true;
        }
    }
    return false;
}

// The target is replaced only after a complete read, so on failure it keeps its former system.
bool readWkt2System(const WktNode& tree, CoordinateSystem& system) {
    CrsDefinition definition;
    if (!readWkt2Definition(tree, definition)) return false;
    system = CoordinateSystem(definition);
    return true;
}

// If the registry has no name for the code, the ID becomes the sole child; readWkt2Conversion can
// still find the method by it.
WktNode methodNode(int epsgMethodCode) {
    WktNode node("METHOD", false);
    std::string name = crsdb::methodName(epsgMethodCode);
    if (!name.empty()) node.add(name, true);
    node.append(idNode(authorityText(epsgMethodCode)));
    return node;
}

namespace {

// The unit element stated inside a PARAMETER, so that other software reads the value as it is held.
WktNode parameterUnitNode(int slot, const Unit* angleUnit, const Unit* lengthUnit) {
    Unit unit;
    // The slot number of a parameter decides its sort of unit: this group takes the dimensionless
    // EPSG 9201, the next group the length unit, and the remaining slots the angle unit.
    if (slot == 3 || slot == 11 || slot == 12 || slot == 14 || slot == 15) {
        crsdb::unitByCode(9201, unit);
    } else if (slot == 2 || slot == 4 || slot == 5 || slot == 10 || slot == 13) {
        // A missing unit or a zero factor gives the empty node, which conversionNode leaves out,
        // so no unusable factor is written.
        if (!lengthUnit || lengthUnit->factor == 0.0) return WktNode();
        unit = *lengthUnit;
        // The kind is forced because the copied unit may have been read from a plain UNIT; it
        // would otherwise be written under that keyword instead of LENGTHUNIT.
        unit.kind = UnitLinear;
    } else {
        if (!angleUnit || angleUnit->factor == 0.0) return WktNode();
        unit = *angleUnit;
        unit.kind = UnitAngular;
    }
    return wkt2UnitNode(unit);
}

}  // namespace

// Without units, length and angle parameters carry no unit element; the dimensionless ones still
// do.
WktNode conversionNode(const Conversion& c) {
    return conversionNode(c, nullptr, nullptr);
}

WktNode conversionNode(const Conversion& c, const Unit* angleUnit, const Unit* lengthUnit) {
    WktNode node("CONVERSION", false);
    node.add(c.name, true);
    int code = crsdb::methodCode(c.method);
    node.append(methodNode(code));
    std::vector<std::int32_t> codes;
    // The registry's list for the method decides which parameters are written and in what order,
    // not which ones were set in c.
    crsdb::methodParameters(code, codes);
    for (std::int32_t parameterCode : codes) {
        WktNode parameter("PARAMETER", false);
        parameter.add(crsdb::parameterName(parameterCode), true);
        parameter.add(c.parameterValue(parameterCode));
        WktNode unit = parameterUnitNode(crsdb::parameterSlot(parameterCode), angleUnit, lengthUnit);
        if (!unit.isEmpty()) parameter.append(unit);
        parameter.append(idNode("EPSG", parameterCode));
        node.append(parameter);
    }
    appendId(node, c);
    return node;
}

// The type is an unquoted keyword in WKT2, as in CS[cartesian,2], unlike the quoted names
// elsewhere.
WktNode csNode(const std::string& type, int dimension) {
    WktNode node("CS", false);
    node.add(type, false);
    node.add(dimension);
    return node;
}

WktNode wkt2UnitNode(const Unit& unit) {
    WktNode node(unitKeyword(unit.kind), false);
    node.add(unit.name, true);
    node.add(unit.factor);
    appendId(node, unit);
    return node;
}

WktNode ellipsoidNode(const Ellipsoid& ellipsoid) {
    WktNode node("ELLIPSOID", false);
    node.add(ellipsoid.name, true);
    node.add(ellipsoid.semiMajorAxis);
    node.add(ellipsoid.inverseFlattening);
    appendId(node, ellipsoid);
    return node;
}

WktNode wkt2DatumNode(const Datum& datum) {
    const char* keyword = "";
    switch (datum.type) {
        case DatumGeodetic: keyword = "DATUM"; break;
        case DatumVertical: keyword = "VDATUM"; break;
        case DatumLocal: keyword = "EDATUM"; break;
        default: break;
    }
    WktNode node(keyword, false);
    node.add(datum.name, true);
    // Only a geodetic datum has an ellipsoid to state; vertical and local ones consist of a name
    // and perhaps an ID.
    if (datum.type == DatumGeodetic) node.append(ellipsoidNode(datum.ellipsoid));
    appendId(node, datum);
    return node;
}

WktNode wkt2PrimeMeridianNode(const PrimeMeridian& primeMeridian) {
    WktNode node("PRIMEM", false);
    node.add(primeMeridian.name, true);
    node.add(primeMeridian.longitude);
    // The longitude is always in degrees, whatever the angle unit of the system's axes.
    node.append(wkt2UnitNode(Unit::fromCode(9102)));
    appendId(node, primeMeridian);
    return node;
}

namespace {

// The numbers are the direction codes of the registry's axis table. Other values become
// "unspecified", which is itself a valid WKT2 direction.
const char* axisDirection(int direction) {
    switch (direction) {
        case 0: return "north";
        case 1: return "south";
        case 2: return "east";
        case 3: return "west";
        case 4: return "up";
        case 5: return "down";
        default: return "unspecified";
    }
}

WktNode axisNode(const std::string& name, const char* direction) {
    WktNode node("AXIS", false);
    node.add(name, true);
    node.add(std::string(direction), false);
    return node;
}

// ISO 19162 requires one AXIS per dimension after CS; readers of other software refuse a text without
// them. A built-in system states the axes of its registry entry, any other system the usual ones of its
// coordinate system type. Our own reader passes over them.
void appendAxes(WktNode& node, const CrsDefinition& d, const std::string& csType, int dimension) {
    // Geocentric axes are settled before the lookup, because their directions have no code in
    // axisDirection.
    if (d.kind == CrsGeocentric) {
        node.append(axisNode("Geocentric X (X)", "geocentricX"));
        node.append(axisNode("Geocentric Y (Y)", "geocentricY"));
        node.append(axisNode("Geocentric Z (Z)", "geocentricZ"));
        return;
    }
    // Registry kinds are numbered one below d.kind, so a row of kind 1 fits a system of kind 2. A
    // row out of range or of another kind is passed over, and the usual axes are written.
    if (d.row >= 0 && d.row < crsdb::crsRowCount && crsdb::crsRows[d.row].kind + 1 == d.kind) {
        int axes = crsdb::crsRows[d.row].axes;
        // The count must equal the dimension given in CS, or the text would contradict itself by
        // listing more or fewer axes than it declares.
        if (axes >= 0 && axes < crsdb::axisSystemRowCount && crsdb::axisSystemRows[axes].axisCount == dimension) {
            const crsdb::AxisSystemRow& system = crsdb::axisSystemRows[axes];
            for (int i = 0; i < dimension; ++i) {
                node.append(axisNode(system.axes[i].name, axisDirection(system.axes[i].direction)));
            }
            return;
        }
    }
    if (csType == "ellipsoidal") {
        node.append(axisNode("Geodetic latitude (Lat)", "north"));
        node.append(axisNode("Geodetic longitude (Lon)", "east"));
        if (dimension == 3) node.append(axisNode("Ellipsoidal height (h)", "up"));
    } else if (csType == "vertical") {
        node.append(axisNode("Gravity-related height (H)", "up"));
    } else {
        node.append(axisNode("Easting (E)", "east"));
        node.append(axisNode("Northing (N)", "north"));
    }
}

// Keeps CS and its AXIS elements together and takes both from the same dimension.
void appendCs(WktNode& node, const CrsDefinition& d, const std::string& type, int dimension) {
    node.append(csNode(type, dimension));
    appendAxes(node, d, type, dimension);
}

// Writes the base as a complete system and then prefixes its keyword, so GEODCRS becomes
// BASEGEODCRS, which readWkt2Definition recognises by its first four letters.
WktNode baseElement(const CrsDefinition& base) {
    WktNode node = wkt2Tree(base);
    node.text = "BASE" + node.text;
    return node;
}

}  // namespace

// Children come as name, then the parts that depend on the kind, then the ID. A compound nests two
// full systems and has no CS or unit of its own; a derived system has base and conversion at
// positions 1 and 2, where the reader looks for them.
WktNode wkt2Tree(const CrsDefinition& d) {
    const char* keyword = "";
    switch (d.kind) {
        case CrsGeographic: case CrsGeographic3D: case CrsGeocentric: keyword = "GEODCRS"; break;
        case CrsProjected: keyword = "PROJCRS"; break;
        case CrsVertical: keyword = "VERTCRS"; break;
        case CrsCompound: keyword = "COMPOUNDCRS"; break;
        case CrsLocal: keyword = "ENGCRS"; break;
        default: break;
    }
    WktNode node(keyword, false);
    node.add(d.name, true);
    if (d.kind == CrsCompound) {
        node.append(wkt2Tree(d.horizontalOrEmpty()));
        node.append(wkt2Tree(d.verticalOrEmpty()));
    } else if (d.kind == CrsProjected || d.conversion.method != MethodNone) {
        node.append(baseElement(d.baseOrEmpty()));
        // Angles are held in the base's angle unit and lengths in the system's own unit.
        const Unit angleUnit = d.baseOrEmpty().unit;
        WktNode conversion = conversionNode(d.conversion, &angleUnit, &d.unit);
        // A conversion on a system that is not projected goes under the other keyword;
        // readWkt2Conversion accepts both.
        if (d.kind != CrsProjected) conversion.text = "DERIVINGCONVERSION";
        node.append(conversion);
        appendCs(node, d, "cartesian", 2);
        node.append(wkt2UnitNode(d.unit));
    } else {
        node.append(wkt2DatumNode(d.datum));
        if (d.datum.type == DatumGeodetic) node.append(wkt2PrimeMeridianNode(d.datum.primeMeridian));
        // The datum type selects the axes and, for a geodetic datum, the kind gives the dimension:
        // 2 or 3 ellipsoidal axes, or 3 cartesian ones for geocentric.
        switch (d.datum.type) {
            case DatumVertical: appendCs(node, d, "vertical", 1); break;
            case DatumLocal: appendCs(node, d, "cartesian", 2); break;
            case DatumGeodetic:
                if (d.kind == CrsGeographic) appendCs(node, d, "ellipsoidal", 2);
                if (d.kind == CrsGeographic3D) appendCs(node, d, "ellipsoidal", 3);
                if (d.kind == CrsGeocentric) appendCs(node, d, "cartesian", 3);
                break;
            default: break;
        }
        node.append(wkt2UnitNode(d.unit));
    }
    appendId(node, d);
    return node;
}

WktNode wkt2Tree(const CoordinateSystem& system) {
    return wkt2Tree(system.definition());
}
