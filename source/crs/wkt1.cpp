/*
 * Converts between WKT1 node trees and CRS definitions in both directions. readWkt1System has
 * readWkt1Definition build the definition, recursing through compound, fitted and projected nodes,
 * then walks the same tree again for the datum shift and the height. Writing mirrors this:
 * wkt1Tree builds the nodes from a definition, and insertTowgs84 and insertGeoidHeight add the two
 * extras afterwards. One method table serves both directions, while parameter names have a reader
 * table and a separate writer switch that must agree. A failed read returns false; a definition
 * that cannot be written gives an empty node.
 */
#include "crs/wkt1.h"

#include <iostream>
#include <vector>

#include "core/text_utils.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/wkt_records.h"
#include "geom/matrix.h"

namespace {

struct Wkt1MethodName {
    int epsgCode;
    const char* name;
};

// Searched by name when reading and by code when writing, the first match winning. Method names
// are compared with their exact case, unlike parameter names, which the reader lowers first.
const Wkt1MethodName wkt1MethodNames[] = {
    {1024, "Mercator_Auxiliary_Sphere"},
    {1028, "Equirectangular"},
    {1041, "Krovak_North_Orientated"},
    {1130, "Local"},
    {9801, "Lambert_Conformal_Conic_1SP"},
    {9802, "Lambert_Conformal_Conic_2SP"},
    {9804, "Mercator_1SP"},
    {9805, "Mercator_2SP"},
    {9806, "Cassini_Soldner"},
    {9807, "Transverse_Mercator"},
    {9808, "Transverse_Mercator_South_Orientated"},
    {9809, "Oblique_Stereographic"},
    {9810, "Polar_Stereographic"},
    {9811, "New_Zealand_Map_Grid"},
    {9812, "Hotine_Oblique_Mercator"},
    {9815, "Oblique_Mercator"},
    {9819, "Krovak"},
    {9820, "Lambert_Azimuthal_Equal_Area"},
    {9822, "Albers_Conic_Equal_Area"},
    {9826, "LambertConicConformalWest"},
    {9829, "PolarStereographicB"},
    {9830, "PolarStereographicC"},
    {9835, "Lambert_Cylindrical_Equal_Area"},
};

// What a WKT1 parameter name sets: a parameter slot or one of the check values.
enum ParameterTarget { TargetSlot, TargetAuxiliarySphere, TargetXScale, TargetYScale, TargetRotation };

// The slot indexes conversion.parameters; it is -1 for the check values, so it may be used only
// with TargetSlot.
struct Wkt1ParameterName {
    const char* name;
    ParameterTarget target;
    int slot;
};

// Names must be in lower case here, because the reader lowers the text before the lookup. Names
// that share a slot are synonyms: if a PROJCS holds both latitude_of_origin and
// latitude_of_center, the later one in the text overwrites slot 0.
const Wkt1ParameterName wkt1ReaderParameters[] = {
    {"latitude_of_origin", TargetSlot, 0},
    {"latitude_of_center", TargetSlot, 0},
    {"central_meridian", TargetSlot, 1},
    {"longitude_of_center", TargetSlot, 1},
    {"scale_factor", TargetSlot, 3},
    {"false_easting", TargetSlot, 4},
    {"false_northing", TargetSlot, 5},
    {"standard_parallel_1", TargetSlot, 6},
    {"pseudo_standard_parallel_1", TargetSlot, 6},
    {"latitude_of_true_scale", TargetSlot, 6},
    {"standard_parallel_2", TargetSlot, 7},
    {"azimuth", TargetSlot, 8},
    {"recitified_grid_angle", TargetSlot, 9},
    // The spelling the rest of the world writes; the misspelt one above is what our own files hold.
    {"rectified_grid_angle", TargetSlot, 9},
    {"auxiliary_sphere_type", TargetAuxiliarySphere, -1},
    {"x_scale", TargetXScale, -1},
    {"y_scale", TargetYScale, -1},
    {"xy_plane_rotation", TargetRotation, -1},
};

// The plain Lambert name does not tell its variant, so the presence of a second standard parallel
// decides between 2SP and 1SP. Both renamings must come before the table search, since the table
// holds only the specific names. An unknown name gives 0.
int wkt1MethodIdByName(const WktNode& projcs, std::string name) {
    if (name == "Lambert_Conformal_Conic") {
        name = projcs.hasParameter("standard_parallel_2") ? "Lambert_Conformal_Conic_2SP"
                                                          : "Lambert_Conformal_Conic_1SP";
    }
    if (name == "Double_Stereographic") name = "Oblique_Stereographic";
    for (const Wkt1MethodName& m : wkt1MethodNames) {
        if (name == m.name) return crsdb::methodId(m.epsgCode);
    }
    return 0;
}

const Wkt1ParameterName* wkt1ParameterByName(const std::string& lowerName) {
    for (const Wkt1ParameterName& p : wkt1ReaderParameters) {
        if (lowerName == p.name) return &p;
    }
    return nullptr;
}

// Identity fields of a record read from text: the authority id text of the element, no table row.
template <class Record>
void setIdentityFromElement(Record& record, const WktNode& element) {
    record.setAuthority(element.authorityChildText());
    record.row = -1;
}

// Expects the name and authority to be set by readWkt1Definition already. Base, unit and method
// are read first, then the parameters, and identify runs last on the complete definition. After a
// false return the definition may be half filled, so the caller must discard it.
bool readProjcs(const WktNode& e, CrsDefinition& d) {
    d.kind = CrsProjected;
    if (!e.hasChild("GEOGCS") || !e.hasChild("PROJECTION")) return false;
    CrsDefinition base;
    if (!readWkt1Definition(e.child("GEOGCS"), base)) return false;
    d.setBase(base);
    if (e.hasChild("UNIT")) {
        if (!readWkt1Unit(e.child("UNIT"), d.unit)) return false;
    } else {
        crsdb::unitByCode(9001, d.unit);
    }
    const WktNode& projection = e.child("PROJECTION");
    if (projection.children.empty()) return false;
    d.conversion.method = MethodNone;
    // The method's authority code takes precedence over its name. A code that maps to no method
    // falls through to the name, but an AUTHORITY with fewer than two children fails the whole
    // read.
    if (projection.hasChild("AUTHORITY")) {
        const WktNode& authority = projection.child("AUTHORITY");
        if (authority.children.size() < 2) return false;
        d.conversion.method = crsdb::methodId(parseEpsgCode(projection.authorityChildText()));
    }
    if (d.conversion.method == MethodNone) {
        std::string name = projection.children[0].textValue();
        d.conversion.method = wkt1MethodIdByName(e, name);
        if (d.conversion.method == MethodNone) {
            std::cerr << "Unsupported projection type: " << name << std::endl;
            return false;
        }
    }
    // These defaults are the neutral values, so a parameter missing from the text passes the
    // checks after the loop.
    double auxiliarySphere = 0.0, xScale = 1.0, yScale = 1.0, rotation = 0.0;
    for (const WktNode& parameter : e.children) {
        if (parameter.text != "PARAMETER") continue;
        if (parameter.children.size() < 2) return false;
        std::string name = parameter.children[0].textValue();
        const Wkt1ParameterName* target = wkt1ParameterByName(toLower(name));
        // An unknown parameter fails the read instead of being skipped, since dropping it could
        // silently describe a different projection.
        if (!target) {
            std::cerr << "Unsupported projection parameter: " << name << std::endl;
            return false;
        }
        double value = parameter.children[1].toDouble();
        switch (target->target) {
            case TargetSlot: d.conversion.parameters[static_cast<std::size_t>(target->slot)] = value; break;
            case TargetAuxiliarySphere: auxiliarySphere = value; break;
            case TargetXScale: xScale = value; break;
            case TargetYScale: yScale = value; break;
            case TargetRotation: rotation = value; break;
        }
    }
    if (auxiliarySphere != 0.0) {
        std::cerr << "Non zero auxiliary sphere type not supported" << std::endl;
        return false;
    }
    // Checked only after the loop because the three values count as a combination and may come in
    // any order. Krovak with -1, 1 and 90 is accepted; x_scale -1 alone leaves the rotation at 0
    // and is refused, as is any departure from the defaults with another method.
    if (xScale != 1.0 || yScale != 1.0 || rotation != 0.0) {
        // Krovak with its axes turned to point east and north is the north-orientated Krovak.
        if (xScale == -1.0 && yScale == 1.0 && rotation == 90.0 && d.conversion.method == MethodKrovak) {
            d.conversion.method = MethodKrovakNorth;
        } else {
            std::cerr << "Unsupported x_scale, y_scale or xy_plane_rotation value for selected projection"
                      << std::endl;
            return false;
        }
    }
    d.identify();
    return true;
}

// Children go by position: name, PARAM_MT, base system. The definition stores the inverse of the
// matrix in the text, and wkt1Tree inverts again when writing. With an otherwise identity matrix,
// elt_0_2 = 100 in the text is stored as -100 under code 8625.
bool readFittedCs(const WktNode& e, CrsDefinition& d) {
    if (e.children.size() < 3) return false;
    d.kind = CrsLocal;
    const WktNode& transform = e.children[1];
    if (transform.text != "PARAM_MT" || transform.children.empty() ||
        transform.children[0].textValue() != "Affine") {
        return false;
    }
    // Starting from identity gives elements absent from the text their neutral value. The last row
    // is not read and stays 0, 0, 1; the matrix size entries are skipped without a check.
    matrix3x3<double> m = matrix3x3<double>::identity();
    for (std::size_t i = 1; i < transform.children.size(); ++i) {
        const WktNode& parameter = transform.children[i];
        if (parameter.text != "PARAMETER" || parameter.children.size() != 2) return false;
        const std::string name = parameter.children[0].textValue();
        if (name == "num_row" || name == "num_col") continue;
        static const char* const elements[] = {"elt_0_0", "elt_0_1", "elt_0_2", "elt_1_0", "elt_1_1", "elt_1_2"};
        for (std::size_t k = 0; k < 6; ++k) {
            if (name == elements[k]) m[k] = parameter.children[1].toDouble();
        }
    }
    d.conversion.method = MethodAffine;
    static const int affineCodes[] = {8623, 8624, 8625, 8639, 8640, 8641};
    // A singular matrix has no inverse: the coefficients are then all zero.
    matrix3x3<double> inverse;
    invertMatrix3x3(m, inverse);
    for (std::size_t k = 0; k < 6; ++k) d.conversion.parameter(affineCodes[k]) = inverse[k];
    CrsDefinition base;
    if (!readWkt1Definition(e.children[2], base)) return false;
    // The fitted system takes its unit from the base, as no UNIT of its own is read.
    d.unit = base.unit;
    d.setBase(base);
    d.identify();
    return true;
}

}  // namespace

bool readWkt1Definition(const WktNode& e, CrsDefinition& d) {
    const std::string authority = e.authorityChildText();
    // A code known to the database settles the whole definition, and the name, datum and
    // parameters in the text are then not looked at. With an unknown code the text is read in full
    // and the authority is kept on the result.
    if (!authority.empty() && d.initFromCode(parseAuthorityCode(authority))) return true;
    if (e.children.empty()) return false;
    d.name = e.children[0].textValue();
    d.setAuthority(authority);
    d.row = -1;
    // The child order is fixed: name, horizontal system, vertical system. Both parts go through
    // this function again, so each may be resolved by its own code or from its text.
    if (e.text == "COMPD_CS") {
        if (e.children.size() < 3) return false;
        d.kind = CrsCompound;
        CrsDefinition horizontal, vertical;
        if (!readWkt1Definition(e.children[1], horizontal) || !readWkt1Definition(e.children[2], vertical)) {
            return false;
        }
        d.setHorizontal(horizontal);
        d.setVertical(vertical);
        d.identify();
        return true;
    }
    if (e.text == "FITTED_CS") return readFittedCs(e, d);
    if (e.text == "PROJCS") return readProjcs(e, d);

    // The four remaining kinds share one path and differ in the keyword of their datum and in the
    // default unit.
    const char* datumKeyword = nullptr;
    if (e.text == "GEOGCS") {
        d.kind = CrsGeographic;
        datumKeyword = "DATUM";
    } else if (e.text == "GEOCCS") {
        d.kind = CrsGeocentric;
        datumKeyword = "DATUM";
    } else if (e.text == "LOCAL_CS") {
        d.kind = CrsLocal;
        datumKeyword = "LOCAL_DATUM";
    } else if (e.text == "VERT_CS") {
        d.kind = CrsVertical;
        datumKeyword = "VERT_DATUM";
    } else {
        return false;
    }
    if (!e.hasChild(datumKeyword) || !readWkt1Datum(e.child(datumKeyword), d.datum)) return false;
    // readWkt1Datum has just set the type from the keyword, so the datum must be read before this
    // test. A geodetic datum without PRIMEM gets code 8901, Greenwich.
    if (d.datum.type == DatumGeodetic) {
        if (e.hasChild("PRIMEM")) {
            if (!readWkt1PrimeMeridian(e.child("PRIMEM"), d.datum.primeMeridian)) return false;
        } else {
            d.datum.primeMeridian = PrimeMeridian();
            crsdb::primeMeridianByCode(8901, d.datum.primeMeridian);
        }
    }
    if (e.hasChild("UNIT")) {
        if (!readWkt1Unit(e.child("UNIT"), d.unit)) return false;
    } else {
        // Without a UNIT, a geographic system is taken in degrees (9102) and the other kinds in
        // metres (9001).
        crsdb::unitByCode(e.text == "GEOGCS" ? 9102 : 9001, d.unit);
    }
    d.identify();
    return true;
}

bool readWkt1Datum(const WktNode& e, Datum& datum) {
    if (e.text == "DATUM") {
        datum.type = DatumGeodetic;
    } else if (e.text == "VERT_DATUM") {
        datum.type = DatumVertical;
    } else if (e.text == "LOCAL_DATUM") {
        datum.type = DatumLocal;
    } else {
        return false;
    }
    setIdentityFromElement(datum, e);
    // The ellipsoid keyword and its reader are passed in, which ties the general datum filler to
    // the WKT1 spelling.
    return fillDatumFromWkt(e, datum, "SPHEROID", readWkt1Spheroid);
}

bool readWkt1Spheroid(const WktNode& e, Ellipsoid& ellipsoid) {
    setIdentityFromElement(ellipsoid, e);
    return fillEllipsoidFromWkt(e, ellipsoid);
}

bool readWkt1PrimeMeridian(const WktNode& e, PrimeMeridian& primeMeridian) {
    setIdentityFromElement(primeMeridian, e);
    return fillPrimeMeridianFromWkt(e, primeMeridian);
}

bool readWkt1Unit(const WktNode& e, Unit& unit) {
    setIdentityFromElement(unit, e);
    return fillUnitFromWkt(e, unit);
}

// Walks down one node per turn: a compound to its horizontal part, PROJCS to GEOGCS, then to
// DATUM. A DATUM without TOWGS84, or a node of another kind such as VERT_CS, ends the walk with
// false and leaves the record untouched.
bool readWkt1Towgs84(const WktNode& tree, Towgs84& record) {
    const WktNode* node = &tree;
    for (;;) {
        if (node->text == "COMPD_CS") {
            if (node->children.size() < 2) return false;
            node = &node->children[1];
        } else if (node->text == "PROJCS") {
            node = &node->child("GEOGCS");
        } else if (node->text == "GEOGCS" || node->text == "GEOCCS") {
            node = &node->child("DATUM");
        } else if (node->text == "DATUM" && node->hasChild("TOWGS84")) {
            const WktNode& values = node->child("TOWGS84");
            double v[7] = {0, 0, 0, 0, 0, 0, 0};
            // Missing trailing values stay 0, so the three-value form -87, -98, -121 sets only the
            // translation and leaves rotations and scale at 0. Values after the seventh are
            // ignored.
            for (std::size_t i = 0; i < 7 && i < values.children.size(); ++i) v[i] = values.children[i].toDouble();
            record.dx = v[0];
            record.dy = v[1];
            record.dz = v[2];
            record.rx = v[3];
            record.ry = v[4];
            record.rz = v[5];
            record.scale = v[6];
            return true;
        } else {
            return false;
        }
    }
}

// The counterpart of readWkt1Towgs84 for the vertical side: child 2 of a compound, after the name
// and the horizontal part, then VERT_DATUM and its HEIGHT. The height is written only when true is
// returned.
bool readWkt1Height(const WktNode& tree, double& height) {
    const WktNode* node = &tree;
    for (;;) {
        if (node->text == "COMPD_CS") {
            if (node->children.size() < 3) return false;
            node = &node->children[2];
        } else if (node->text == "VERT_CS") {
            node = &node->child("VERT_DATUM");
        } else if (node->text == "VERT_DATUM") {
            const WktNode& h = node->child("HEIGHT");
            if (h.children.empty()) return false;
            height = h.children[0].toDouble();
            return true;
        } else {
            return false;
        }
    }
}

// Shift and height are optional, and their absence does not fail the read. They are taken from the
// tree and not from the definition, so they survive even when readWkt1Definition stopped at a
// known code. The result is built aside, so a failed read leaves the caller's system unchanged.
bool readWkt1System(const WktNode& tree, CoordinateSystem& system) {
    CrsDefinition definition;
    if (!readWkt1Definition(tree, definition)) return false;
    CoordinateSystem result(definition);
    Towgs84 shift;
    if (readWkt1Towgs84(tree, shift)) result.setTowgs84(shift);
    double height = 0.0;
    if (readWkt1Height(tree, height)) result.setGeoidHeight(height);
    system = result;
    return true;
}

std::string wkt1MethodName(int epsgMethodCode) {
    for (const Wkt1MethodName& m : wkt1MethodNames) {
        if (m.epsgCode == epsgMethodCode) return m.name;
    }
    return std::string();
}

// Each name returned must also stand in wkt1ReaderParameters, or a written tree could not be read
// back. EPSG gives the same quantity different codes for different methods, which is why 8806,
// 8816 and 8826 all become false_easting. Code 8814 keeps the spelling of our own files; the
// reader takes both.
std::string wkt1ParameterName(int code) {
    switch (code) {
        case 8801: case 8821: case 8832: return "latitude_of_origin";
        case 8802: case 8822: case 8833: return "central_meridian";
        case 8805: case 8815: case 8819: return "scale_factor";
        case 8806: case 8816: case 8826: return "false_easting";
        case 8807: case 8817: case 8827: return "false_northing";
        case 8811: return "latitude_of_center";
        case 8812: return "longitude_of_center";
        case 1036: case 8813: return "azimuth";
        case 8814: return "recitified_grid_angle";
        case 8818: return "pseudo_standard_parallel_1";
        case 8823: return "standard_parallel_1";
        case 8824: return "standard_parallel_2";
        default: return std::string();
    }
}

namespace {

// Callers append the authority after all other children, where WKT1 expects it; a record without
// an id gets no AUTHORITY node.
void appendAuthority(WktNode& node, const CrsObject& record) {
    if (!record.authority.empty()) node.append(authorityNode(record.authority));
}

}  // namespace

WktNode wkt1SpheroidNode(const Ellipsoid& ellipsoid) {
    WktNode node("SPHEROID", false);
    node.add(ellipsoid.name, true);
    node.add(ellipsoid.semiMajorAxis);
    node.add(ellipsoid.inverseFlattening);
    appendAuthority(node, ellipsoid);
    return node;
}

WktNode wkt1PrimeMeridianNode(const PrimeMeridian& primeMeridian) {
    WktNode node("PRIMEM", false);
    node.add(primeMeridian.name, true);
    node.add(primeMeridian.longitude);
    appendAuthority(node, primeMeridian);
    return node;
}

WktNode wkt1UnitNode(const Unit& unit) {
    WktNode node("UNIT", false);
    node.add(unit.name, true);
    node.add(unit.factor);
    appendAuthority(node, unit);
    return node;
}

// The child order matters to the later inserts: name at 0, then SPHEROID or the datum type number
// at 1, and the authority last. insertTowgs84 and insertGeoidHeight rely on this when they insert
// at index 2.
WktNode wkt1DatumNode(const Datum& datum) {
    const char* keyword = "";
    switch (datum.type) {
        case DatumGeodetic: keyword = "DATUM"; break;
        case DatumVertical: keyword = "VERT_DATUM"; break;
        case DatumLocal: keyword = "LOCAL_DATUM"; break;
        default: break;
    }
    WktNode node(keyword, false);
    node.add(datum.name, true);
    if (datum.type == DatumVertical) node.add(2005);
    if (datum.type == DatumLocal) node.add(0);
    if (datum.type == DatumGeodetic) node.append(wkt1SpheroidNode(datum.ellipsoid));
    appendAuthority(node, datum);
    return node;
}

// The order must match the one in which readWkt1Towgs84 takes its seven values.
WktNode towgs84Node(const Towgs84& r) {
    WktNode node("TOWGS84", false);
    for (double v : {r.dx, r.dy, r.dz, r.rx, r.ry, r.rz, r.scale}) node.add(v);
    return node;
}

WktNode parameterNode(const std::string& name, double value) {
    WktNode node("PARAMETER", false);
    node.add(name, true);
    node.add(value);
    return node;
}

// A method without a WKT1 name gives an empty node, which the final check in wkt1Tree turns into
// an empty result for the whole system.
WktNode projectionNode(int methodId) {
    int code = crsdb::methodCode(methodId);
    std::string name = wkt1MethodName(code);
    if (name.empty()) return WktNode();
    WktNode node("PROJECTION", false);
    node.add(name, true);
    node.append(authorityNode("EPSG", code));
    return node;
}

// Recurses into the parts of a compound and into the base of a projected or fitted system.
// Children are appended in the order that WKT1 prescribes and that the positional reads above
// depend on.
WktNode wkt1Tree(const CrsDefinition& d) {
    const char* keyword = nullptr;
    switch (d.kind) {
        case CrsGeographic: keyword = "GEOGCS"; break;
        case CrsGeocentric: keyword = "GEOCCS"; break;
        case CrsProjected: keyword = "PROJCS"; break;
        case CrsVertical: keyword = "VERT_CS"; break;
        case CrsCompound: keyword = "COMPD_CS"; break;
        case CrsLocal: keyword = "LOCAL_CS"; break;
        default: return WktNode();
    }
    // FITTED_CS follows from the conversion method, not from the kind: readFittedCs marks such
    // systems as local, which by kind alone would be written as LOCAL_CS.
    const bool affine = d.conversion.method == MethodAffine;
    if (affine) keyword = "FITTED_CS";
    WktNode node(keyword, false);
    node.add(d.name, true);
    if (d.kind == CrsCompound) {
        node.append(wkt1Tree(d.horizontalOrEmpty()));
        node.append(wkt1Tree(d.verticalOrEmpty()));
    } else if (affine) {
        matrix3x3<double> m = matrix3x3<double>::identity();
        static const int affineCodes[] = {8623, 8624, 8625, 8639, 8640, 8641};
        for (std::size_t k = 0; k < 6; ++k) m[k] = d.conversion.parameterValue(affineCodes[k]);
        matrix3x3<double> inverse;
        // Undoes the inversion made on reading, so a stored -100 is written as 100 again. Only the
        // first two rows are written, although num_row says 3; the last one is implied.
        invertMatrix3x3(m, inverse);
        WktNode transform("PARAM_MT", false);
        transform.add("Affine", true);
        transform.append(parameterNode("num_row", 3));
        transform.append(parameterNode("num_col", 3));
        static const char* const elements[] = {"elt_0_0", "elt_0_1", "elt_0_2", "elt_1_0", "elt_1_1", "elt_1_2"};
        for (std::size_t k = 0; k < 6; ++k) transform.append(parameterNode(elements[k], inverse[k]));
        node.append(transform);
        node.append(wkt1Tree(d.baseOrEmpty()));
    } else if (d.kind == CrsProjected) {
        node.append(wkt1Tree(d.baseOrEmpty()));
        node.append(projectionNode(d.conversion.method));
        std::vector<std::int32_t> codes;
        // The method decides which parameters are written, so those with a value of 0 appear in
        // the text too.
        crsdb::methodParameters(crsdb::methodCode(d.conversion.method), codes);
        for (std::int32_t code : codes) {
            node.append(parameterNode(wkt1ParameterName(code), d.conversion.parameterValue(code)));
        }
        node.append(wkt1UnitNode(d.unit));
    } else {
        node.append(wkt1DatumNode(d.datum));
        if (d.datum.type == DatumGeodetic) node.append(wkt1PrimeMeridianNode(d.datum.primeMeridian));
        node.append(wkt1UnitNode(d.unit));
    }
    appendAuthority(node, d);
    // One missing part voids the whole tree, so no incomplete text can result. Checking the direct
    // children is enough, because a nested wkt1Tree has already turned its own failure into an
    // empty node.
    for (const WktNode& c : node.children) {
        if (c.isEmpty()) return WktNode();
    }
    return node;
}

// Follows the same path as readWkt1Towgs84, but edits the tree in place. A tree without a geodetic
// datum on that path is left unchanged, with no sign to the caller.
void insertTowgs84(WktNode& tree, const Towgs84& record) {
    WktNode* node = &tree;
    for (;;) {
        if (node->text == "COMPD_CS") {
            if (node->children.size() < 2) return;
            node = &node->children[1];
        } else if (node->text == "PROJCS") {
            if (!node->hasChild("GEOGCS")) return;
            node = &node->child("GEOGCS");
        } else if (node->text == "GEOGCS" || node->text == "GEOCCS") {
            if (!node->hasChild("DATUM")) return;
            node = &node->child("DATUM");
        } else if (node->text == "DATUM") {
            // Index 2 puts the shift behind the name and SPHEROID and before any AUTHORITY.
            node->insert(2, towgs84Node(record));
            return;
        } else {
            return;
        }
    }
}

void insertGeoidHeight(WktNode& tree, double height) {
    WktNode* node = &tree;
    for (;;) {
        if (node->text == "COMPD_CS") {
            if (node->children.size() < 3) return;
            node = &node->children[2];
        } else if (node->text == "VERT_CS") {
            if (!node->hasChild("VERT_DATUM")) return;
            node = &node->child("VERT_DATUM");
        } else if (node->text == "VERT_DATUM") {
            WktNode h("HEIGHT", false);
            h.add(height);
            // Index 2 lies behind the name and the datum type number, so the height also comes
            // before the authority.
            node->insert(2, h);
            return;
        } else {
            return;
        }
    }
}

// The extras go in after the tree is complete, since they belong to the coordinate system and not
// to its definition. When the definition cannot be written, the tree is empty, the inserts find no
// keyword to follow, and the empty node is returned.
WktNode wkt1Tree(const CoordinateSystem& system, bool withGeoidHeight) {
    WktNode tree = wkt1Tree(system.definition());
    if (system.hasTowgs84()) insertTowgs84(tree, system.towgs84);
    if (withGeoidHeight && system.fixedGeoidHeightSet) insertGeoidHeight(tree, system.fixedGeoidHeight);
    return tree;
}
