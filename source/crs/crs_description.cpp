// The readable multi-line summary of a system that the coordinate system dialogs show.

#include <locale>
#include <ostream>
#include <sstream>
#include <vector>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Works for datums, ellipsoids, meridians and units alike, since they share the CrsObject fields.
// Without an authority text the parentheses are dropped.
void nameLine(std::ostream& out, const char* label, const CrsObject& object) {
    out << label << object.name;
    if (!object.authority.empty()) out << " (" << object.authority << ")";
    out << '\n' << std::flush;
}

const char* kindTitle(int kind) {
    switch (kind) {
        case CrsGeographic: return "Geographic Coordinate System";
        case CrsGeographic3D: return "Geographic 3D Coordinate System";
        case CrsGeocentric: return "Geocentric Coordinate System";
        case CrsProjected: return "Projected Coordinate System";
        case CrsVertical: return "Vertical Coordinate System";
        case CrsCompound: return "Compound Coordinate System";
        case CrsLocal: return "Local Coordinate System";
        default: return "";
    }
}

}  // namespace

void Datum::describe(std::ostream& out, const Datum& datum) {
    switch (datum.type) {
        case DatumGeodetic:
            nameLine(out, "Geodetic Datum: ", datum);
            nameLine(out, "Ellipsoid: ", datum.ellipsoid);
            nameLine(out, "Prime Meridian: ", datum.primeMeridian);
            break;
        case DatumLocal: nameLine(out, "Local Datum: ", datum); break;
        case DatumVertical: nameLine(out, "Vertical Datum: ", datum); break;
        default: break;
    }
}

// Each nested system writes its own full block. A projected system gives its heading, linear unit,
// method and parameters, followed by the heading, angular unit and datum of its geographic base. A
// compound system puts its horizontal block before the vertical one.
void CrsDefinition::describe(std::ostream& out, const CrsDefinition& d) {
    out << kindTitle(d.kind) << ": " << d.name;
    if (!d.authority.empty()) out << " (" << d.authority << ")";
    out << '\n' << std::flush;
    if (d.kind == CrsCompound) {
        describe(out, d.horizontalOrEmpty());
        describe(out, d.verticalOrEmpty());
    }
    // Kinds not listed get no unit line; the units of a compound system appear in the blocks of
    // its parts.
    switch (d.kind) {
        case CrsGeographic: nameLine(out, "Angular Units: ", d.unit); break;
        case CrsGeocentric:
        case CrsProjected:
        case CrsLocal: nameLine(out, "Linear Units: ", d.unit); break;
        case CrsVertical: nameLine(out, "Vertical Units: ", d.unit); break;
        default: break;
    }
    if (d.conversion.method != MethodNone) {
        // The internal method is turned into its table code, which yields both the method's name
        // and its parameter list. The list sets the order of the lines, and each value is fetched
        // by parameter code.
        int code = crsdb::methodCode(d.conversion.method);
        std::vector<std::int32_t> parameters;
        crsdb::methodParameters(code, parameters);
        out << "Projection Method: " << crsdb::methodName(code) << '\n' << std::flush;
        for (std::int32_t parameter : parameters) {
            out << "    " << crsdb::parameterName(parameter) << ": " << d.conversion.parameterValue(parameter) << '\n'
                << std::flush;
        }
    }
    if (d.base() && d.base()->kind != CrsNone) describe(out, *d.base());
    // A projected system's own datum is empty, so the datum lines come once, from the base
    // described just before.
    if (d.datum.type != DatumNone) Datum::describe(out, d.datum);
}

std::string CoordinateSystem::descriptionText() const {
    if (!isValid()) return std::string();
    std::ostringstream out;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is. Nine significant digits write 1234567.891 as 1234567.89, where the
    // stream's default of six would give 1.23457e+06.
    out.imbue(std::locale::classic());
    out.precision(9);
    CrsDefinition::describe(out, *this);
    return out.str();
}
