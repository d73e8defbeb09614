/*
 * Reads PROJ.4 texts into coordinate systems and writes systems back as such texts. parseProj4
 * cuts the text into keys and takes datum, projection and units from them in turn, giving up at
 * the first one it cannot resolve; formatProj4 picks the projection items by method code and then
 * adds ellipsoid, datum and units. Both directions share the name tables and the slots of a
 * conversion's parameters. The stored false origin is in the system's own unit while the text has
 * it in metres, so both sides convert it. The writer knows more methods than the reader, so not
 * every written text can be read back.
 */
#include "crs/proj4.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <vector>

#include "core/number_text.h"
#include "core/text_utils.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Ties a PROJ.4 word to the EPSG code under which crsdb and the definitions know the same thing.
struct NamedCode {
    const char* name;
    int code;
};

// A "+datum" outside this list makes parseProj4 fail, while formatProj4 merely leaves the item
// out.
const NamedCode proj4Datums[] = {
    {"GGRS87", 6121}, {"carthage", 6223}, {"NAD27", 6267}, {"NAD83", 6269},
    {"ire65", 6300},  {"WGS84", 6326},    {"potsdam", 6746},
};

const NamedCode proj4Units[] = {
    {"km", 9036},     {"m", 9001},     {"cm", 1033},     {"mm", 1025},    {"kmi", 9030},   {"ft", 9002},
    {"yd", 9096},     {"ind-yd", 9084}, {"mi", 9093},    {"fath", 9014},  {"ch", 9097},    {"link", 9098},
    {"us-ft", 9003},  {"us-ch", 9033}, {"us-mi", 9035},  {"ind-ft", 9080},
};

// Used for writing, by code. "sphere" stands twice so that both 7047 and 7052 are written with
// that name.
const NamedCode proj4Ellipsoids[] = {
    {"airy", 7001},    {"mod_airy", 7002}, {"aust_SA", 7003}, {"bessel", 7004}, {"bess_nam", 7006},
    {"clrk66", 7008},  {"evrst30", 7015},  {"evrstSS", 7016}, {"evrst48", 7018}, {"GRS80", 7019},
    {"intl", 7022},    {"krass", 7024},    {"WGS66", 7025},   {"WGS84", 7030},   {"clrk80", 7034},
    {"GRS67", 7036},   {"WGS72", 7043},    {"evrst56", 7044}, {"sphere", 7047},  {"sphere", 7052},
    {"IAU76", 7049},   {"hough", 7053},    {"SGS85", 7054},   {"evrst69", 7056},
};

// Exact, case-sensitive match, first entry first. 0 can mean "not found" because no table holds a
// code 0.
template <std::size_t N>
int codeOfName(const NamedCode (&table)[N], const std::string& name) {
    for (const NamedCode& entry : table) {
        if (name == entry.name) return entry.code;
    }
    return 0;
}

// A null result tells formatProj4 that the code has no PROJ.4 word, and it then omits the item or,
// for an ellipsoid, writes the axes.
template <std::size_t N>
const char* nameOfCode(const NamedCode (&table)[N], int code) {
    for (const NamedCode& entry : table) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

// A number as PROJ.4 values are written: the leading number in the classic locale, 0 when there is none,
// and a quotient for a text with "/" in it.
double rationalValue(const std::string& text) {
    // a/b/c is a / (b / c); evaluated from the right without recursion, so that a long chain of slashes
    // in pasted text cannot exhaust the stack.
    std::vector<std::string> parts = split(text, "/", true);
    double value = parseDouble(parts.back());
    // Starts at the last part but one and runs down to 0; a text without a slash skips the loop.
    // "8/4/2" goes 2, then 4 / 2 = 2, then 8 / 2 = 4.
    for (std::size_t i = parts.size() - 1; i-- > 0;) value = parseDouble(parts[i]) / value;
    return value;
}

int integerValue(const std::string& text) {
    if (text == "true") return 1;
    if (text == "false") return 0;
    return parseInt(text);
}

// An absent key and a key without a value both give an empty text; use present() where the
// difference matters, as for the bare flag "+south".
std::string valueOf(const Proj4Keys& keys, const std::string& key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
}

// A missing key reads as 0, so code that chooses a method by the existence of a key must ask
// present() first.
double numberOf(const Proj4Keys& keys, const std::string& key) {
    return rationalValue(valueOf(keys, key));
}

bool present(const Proj4Keys& keys, const std::string& key) {
    return keys.count(key) != 0;
}

// Keys keep their leading "+", which is why the lookups spell it out. When a key is repeated the
// later one wins.
Proj4Keys cutIntoKeys(const std::string& text) {
    Proj4Keys keys;
    for (const std::string& item : splitByString(text, " ")) {
        // The cut is at the first "=", so a further "=" stays in the value.
        std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            keys[item] = std::string();
        } else {
            keys[item.substr(0, equals)] = item.substr(equals + 1);
        }
    }
    return keys;
}

// Indexes into Conversion::parameters, shared by reader and writer. A slot can hold different
// PROJ.4 keys by method: "+lat_ts" goes to LatitudeOfOrigin for polar stereographic variant B, but
// to StandardParallel1 for Mercator variant B.
enum Slot { LatitudeOfOrigin = 0, CentralMeridian = 1, HeightOfOrigin = 2, ScaleFactor = 3, FalseEasting = 4,
            FalseNorthing = 5, StandardParallel1 = 6, StandardParallel2 = 7, Azimuth = 8, RectifiedGridAngle = 9 };

void setSlot(Conversion& c, Slot slot, double value) {
    c.parameters[static_cast<std::size_t>(slot)] = value;
}

double slotValue(const Conversion& c, Slot slot) {
    return c.parameters[static_cast<std::size_t>(slot)];
}

}  // namespace

// False both for an absent or unknown name and for a code that crsdb cannot supply.
bool readProj4Datum(const Proj4Keys& keys, Datum& datum) {
    int code = codeOfName(proj4Datums, valueOf(keys, "+datum"));
    if (code == 0) return false;
    return crsdb::datumByCode(code, datum);
}

// The unit comes from "+units" alone; a factor given by "+to_meter" is not looked at.
bool readProj4Units(const Proj4Keys& keys, Unit& unit) {
    int code = codeOfName(proj4Units, valueOf(keys, "+units"));
    if (code == 0) return false;
    return crsdb::unitByCode(code, unit);
}

// Chooses the method from "+proj" and the keys that tell its variants apart, then fills the slots.
// Angles are stored as read and the false origin is still in metres here; parseProj4 converts it
// once the unit is known. An unknown projection returns false with the conversion untouched.
bool readProj4Projection(const Proj4Keys& keys, Conversion& c) {
    const std::string proj = valueOf(keys, "+proj");
    auto read = [&](const char* key, Slot slot) { setSlot(c, slot, numberOf(keys, key)); };
    auto readFalseOrigin = [&] {
        read("+x_0", FalseEasting);
        read("+y_0", FalseNorthing);
    };
    if (proj == "utm") {
        c.method = MethodTransverseMercator;
        int zone = integerValue(valueOf(keys, "+zone"));
        // UTM states its zone alone, so the constants of the grid are filled in here. Zone 33
        // gives the central meridian 6 * 33 - 183 = 15 degrees.
        setSlot(c, ScaleFactor, 0.9996);
        setSlot(c, LatitudeOfOrigin, 0.0);
        setSlot(c, FalseEasting, 500000.0);
        setSlot(c, CentralMeridian, 6.0 * zone - 183.0);
        // The mere presence of "+south" counts, whatever value it carries.
        setSlot(c, FalseNorthing, present(keys, "+south") ? 10000000.0 : 0.0);
    } else if (proj == "lcc") {
        // A second standard parallel decides first; the axis order is examined only without one.
        // "wn" is the mark that formatProj4 writes for the west-orientated variant.
        if (present(keys, "+lat_2")) {
            c.method = MethodLambertConic2SP;
        } else if (valueOf(keys, "+axis") == "wn") {
            c.method = MethodLambertConicWest;
        } else {
            c.method = MethodLambertConic1SP;
        }
        read("+lon_0", CentralMeridian);
        read("+lat_0", LatitudeOfOrigin);
        readFalseOrigin();
        read("+lat_1", StandardParallel1);
        read("+lat_2", StandardParallel2);
        read("+k_0", ScaleFactor);
    } else if (proj == "tmerc") {
        c.method = MethodTransverseMercator;
        read("+k_0", ScaleFactor);
        read("+lon_0", CentralMeridian);
        read("+lat_0", LatitudeOfOrigin);
        readFalseOrigin();
    } else if (proj == "laea") {
        c.method = MethodLambertAzimuthalEqualArea;
        read("+lon_0", CentralMeridian);
        read("+lat_0", LatitudeOfOrigin);
        readFalseOrigin();
    } else if (proj == "aea") {
        c.method = MethodAlbersEqualArea;
        read("+lat_1", StandardParallel1);
        read("+lat_2", StandardParallel2);
        read("+lon_0", CentralMeridian);
        read("+lat_0", LatitudeOfOrigin);
        readFalseOrigin();
    } else if (proj == "stere") {
        read("+lon_0", CentralMeridian);
        readFalseOrigin();
        double latitude = numberOf(keys, "+lat_0");
        double trueScale = numberOf(keys, "+lat_ts");
        // A pole as origin means a polar variant. If the latitude of true scale is the same pole,
        // the scale factor defines the projection (variant A); otherwise that latitude does
        // (variant B) and takes the origin slot: lat_0=-90 with lat_ts=-71 stores -71.
        if (std::fabs(latitude) == 90.0) {
            if (trueScale == latitude) {
                c.method = MethodPolarStereographicA;
                setSlot(c, LatitudeOfOrigin, latitude);
                read("+k_0", ScaleFactor);
            } else {
                c.method = MethodPolarStereographicB;
                setSlot(c, LatitudeOfOrigin, trueScale);
            }
        } else {
            c.method = MethodObliqueStereographic;
            setSlot(c, LatitudeOfOrigin, latitude);
            read("+k_0", ScaleFactor);
        }
    } else if (proj == "omerc") {
        // PROJ's omerc is variant B (false origin at the projection centre) unless "+no_uoff" (or its
        // older spelling "+no_off") asks for the natural origin of variant A.
        c.method = present(keys, "+no_uoff") || present(keys, "+no_off") ? MethodHotineA : MethodHotineB;
        // The oblique Mercator names its centre longitude "+lonc", not "+lon_0"; it shares the
        // central meridian slot.
        read("+lonc", CentralMeridian);
        read("+lat_0", LatitudeOfOrigin);
        read("+alpha", Azimuth);
        read("+gamma", RectifiedGridAngle);
        read("+k_0", ScaleFactor);
        readFalseOrigin();
    } else if (proj == "merc") {
        read("+lon_0", CentralMeridian);
        readFalseOrigin();
        // Three Mercator methods share one name. "+lat_ts" together with a "+k_0" of 1 marks the
        // pseudo-Mercator, any other "+k_0" variant A, and no "+k_0" variant B. writeProjection
        // emits these same combinations, so a change on one side needs the other.
        if (present(keys, "+lat_ts") && present(keys, "+k_0") && numberOf(keys, "+k_0") == 1.0) {
            c.method = MethodPseudoMercator;
            read("+lat_ts", LatitudeOfOrigin);
        } else if (present(keys, "+k_0")) {
            c.method = MethodMercatorA;
            read("+k_0", ScaleFactor);
        } else {
            c.method = MethodMercatorB;
            read("+lat_ts", StandardParallel1);
        }
    } else if (proj == "cea") {
        c.method = MethodLambertCylindricalEqualArea;
        read("+lat_ts", StandardParallel1);
        read("+lon_0", CentralMeridian);
        readFalseOrigin();
    } else {
        // Krovak, Cassini, New Zealand map grid, "somerc" and topocentric texts end here, although
        // writeProjection can produce them.
        return false;
    }
    return true;
}

// The output system is set just before a successful return, so a failed parse leaves it as it was.
// "+datum" is required for every kind of system, and "+units" for projected ones.
bool parseProj4(const std::string& text, CoordinateSystem& system) {
    const Proj4Keys keys = cutIntoKeys(text);
    CrsDefinition geodetic;
    if (!readProj4Datum(keys, geodetic.datum)) return false;
    const std::string proj = valueOf(keys, "+proj");
    if (proj == "geocent") {
        geodetic.kind = CrsGeocentric;
        // Geocentric coordinates are in metres (9001); the geographic system below takes degrees
        // (9102).
        crsdb::unitByCode(9001, geodetic.unit);
        geodetic.identify();
        system.setDefinition(geodetic);
        return true;
    }
    geodetic.kind = CrsGeographic;
    crsdb::unitByCode(9102, geodetic.unit);
    geodetic.identify();
    // This spelling is the one formatProj4 writes for geographic systems. Other names go on to the
    // projection reader.
    if (proj == "latlong") {
        system.setDefinition(geodetic);
        return true;
    }
    CrsDefinition projected;
    projected.kind = CrsProjected;
    projected.setBase(geodetic);
    if (!readProj4Projection(keys, projected.conversion)) return false;
    if (!readProj4Units(keys, projected.unit)) return false;
    // PROJ.4 states the false origin in metres whatever "+units" says; a definition keeps it in its own unit.
    if (projected.unit.factor != 0.0) {
        // With US survey feet (0.3048006 m) "+x_0=500000" is stored as about 1640416.67. The check
        // for 0 above avoids a division by zero for a unit without a factor.
        projected.conversion.parameters[FalseEasting] /= projected.unit.factor;
        projected.conversion.parameters[FalseNorthing] /= projected.unit.factor;
    }
    projected.identify();
    system.setDefinition(projected);
    return true;
}

namespace {

// Collects the output text. item() puts a blank before its key, whereas text() writes its argument
// as it is, so the opening "+proj=" has no blank and later flags bring their own.
class Proj4Writer {
public:
    Proj4Writer() {
        // The classic locale guarantees a decimal point and no digit grouping, whatever the global
        // locale is.
        out_.imbue(std::locale::classic());
        // 16 significant digits keep short decimals short; with 17, a value such as 0.1 would come
        // out as 0.10000000000000001.
        out_.precision(16);
    }
    void text(const char* t) { out_ << t; }
    void item(const char* key, double value) { out_ << " +" << key << '=' << value; }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Writes the projection items of a projected definition; false when the method has no PROJ.4 form.
bool writeProjection(Proj4Writer& w, const CrsDefinition& d) {
    const Conversion& c = d.conversion;
    // Angles go out in degrees and the false origin in metres, as PROJ.4 reads them.
    const double baseAngle = d.baseOrEmpty().unit.factor;
    const double degree = Unit::fromCode(9102).factor;
    // Converts from the base system's angle unit to degrees. A base in grads gives 0.9, so 50 is
    // written as 45; a base without a factor is taken to be in degrees already.
    const double angleScale = baseAngle != 0.0 ? baseAngle / degree : 1.0;
    // The reverse of the division in parseProj4: multiplying by the unit's factor brings the false
    // origin back to metres.
    const double lengthScale = d.unit.factor != 0.0 ? d.unit.factor : 1.0;
    auto angle = [&](Slot s) { return slotValue(c, s) * angleScale; };
    const double lat0 = angle(LatitudeOfOrigin);
    const double lon0 = angle(CentralMeridian);
    const double k = slotValue(c, ScaleFactor);
    const double x0 = slotValue(c, FalseEasting) * lengthScale;
    const double y0 = slotValue(c, FalseNorthing) * lengthScale;
    auto falseOrigin = [&] {
        w.item("x_0", x0);
        w.item("y_0", y0);
    };
    // The cases are EPSG method codes. The items of a case, and sometimes its flags, are what
    // readProj4Projection uses to tell variants of one "+proj" name apart.
    switch (crsdb::methodCode(c.method)) {
        case 9837:
            w.text("+proj=topocentric");
            w.item("lat_0", lat0);
            w.item("lon_0", lon0);
            w.item("h_0", slotValue(c, HeightOfOrigin));
            return true;
        case 1024:
            w.text("+proj=merc");
            w.item("lat_ts", lat0);
            w.item("lon_0", lon0);
            w.text(" +k_0=1.0");
            falseOrigin();
            return true;
        // The two Krovak forms differ in their axes alone, so 9819 adds just the axis item.
        case 1041:
        case 9819:
            w.text("+proj=krovak");
            w.item("lat_0", lat0);
            w.item("lon_0", lon0);
            w.item("alpha", angle(Azimuth));
            w.item("k", k);
            falseOrigin();
            if (crsdb::methodCode(c.method) == 9819) w.text(" +axis=ws");
            return true;
        case 9804:
            w.text("+proj=merc");
            w.item("lon_0", lon0);
            w.item("k_0", k);
            falseOrigin();
            return true;
        case 9805:
            w.text("+proj=merc");
            w.item("lon_0", lon0);
            w.item("lat_ts", angle(StandardParallel1));
            falseOrigin();
            return true;
        case 9801:
        case 9826:
            w.text("+proj=lcc");
            // With a single standard parallel, that parallel is the latitude of origin, so the
            // value is written twice. No "+lat_2" may appear, since the reader would then take the
            // two-parallel method.
            w.item("lat_1", lat0);
            w.item("lat_0", lat0);
            w.item("lon_0", lon0);
            w.item("k_0", k);
            falseOrigin();
            if (crsdb::methodCode(c.method) == 9826) w.text(" +axis=wn");
            return true;
        case 9802:
            w.text("+proj=lcc");
            w.item("lat_1", angle(StandardParallel1));
            w.item("lat_2", angle(StandardParallel2));
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            return true;
        case 9806:
            w.text("+proj=cass");
            w.item("lat_0", lat0);
            w.item("lon_0", lon0);
            falseOrigin();
            return true;
        case 9807: {
            // Recovers the zone from the central meridian: 15 gives (15 + 183) / 6 = 33. A
            // meridian of 16 also truncates to 33, but 6 * 33 - 183 is not 16, so the test below
            // rejects it and the general form is written.
            const double zoneValue = std::trunc((slotValue(c, CentralMeridian) + 183.0) / 6.0);
            // The short form is used when it loses nothing: scale, origin and false origin must
            // match exactly. The bound on the zone comes first in importance for the later cast,
            // since converting an out-of-range double to int is undefined; a NaN fails it too.
            const bool utm = slotValue(c, ScaleFactor) == 0.9996 && std::fabs(zoneValue) < 1e6 &&
                             slotValue(c, CentralMeridian) == 6.0 * zoneValue - 183.0 && angleScale == 1.0 &&
                             slotValue(c, LatitudeOfOrigin) == 0.0 && x0 == 500000.0 &&
                             (y0 == 0.0 || y0 == 10000000.0);
            if (utm) {
                std::string zone = " +zone=" + std::to_string(static_cast<int>(zoneValue));
                w.text("+proj=utm");
                w.text(zone.c_str());
                if (y0 == 10000000.0) w.text(" +south");
                return true;
            }
            w.text("+proj=tmerc");
            w.item("k_0", k);
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            return true;
        }
        case 9808:
            w.text("+proj=tmerc");
            w.item("k_0", k);
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            w.text(" +axis=ws");
            return true;
        case 9809:
            w.text("+proj=stere");
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            w.item("k_0", k);
            falseOrigin();
            return true;
        case 9810:
            w.text("+proj=stere");
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            // Repeating the latitude of origin as "+lat_ts" is how the reader recognises variant A
            // when the origin is a pole.
            w.item("lat_ts", lat0);
            w.item("k_0", k);
            falseOrigin();
            return true;
        case 9811:
            w.text("+proj=nzmg");
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            return true;
        case 9812:
            // The flag selects variant A, whose false origin belongs to the natural origin; case
            // 9815 omits it for variant B.
            w.text("+proj=omerc +no_uoff");
            w.item("lat_0", lat0);
            w.item("lonc", lon0);
            w.item("alpha", angle(Azimuth));
            w.item("gamma", angle(RectifiedGridAngle));
            w.item("k_0", k);
            falseOrigin();
            return true;
        case 9815:
            // With both angles at 90 degrees, within 0.0001, the projection is the Swiss oblique
            // Mercator, which has a name of its own and needs neither angle.
            if (std::fabs(angle(Azimuth) - 90.0) < 0.0001 && std::fabs(angle(RectifiedGridAngle) - 90.0) < 0.0001) {
                w.text("+proj=somerc");
                w.item("lat_0", lat0);
                w.item("lon_0", lon0);
            } else {
                w.text("+proj=omerc");
                w.item("lat_0", lat0);
                w.item("lonc", lon0);
                w.item("alpha", angle(Azimuth));
                w.item("gamma", angle(RectifiedGridAngle));
            }
            w.item("k_0", k);
            falseOrigin();
            return true;
        case 9820:
            w.text("+proj=laea");
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            return true;
        case 9822:
            w.text("+proj=aea");
            w.item("lat_1", angle(StandardParallel1));
            w.item("lat_2", angle(StandardParallel2));
            w.item("lon_0", lon0);
            w.item("lat_0", lat0);
            falseOrigin();
            return true;
        case 9829:
            w.text("+proj=stere");
            w.item("lon_0", lon0);
            // Variant B keeps the latitude of true scale in the origin slot, so the pole is
            // rebuilt from its sign: -71 gives lat_0=-90 and lat_ts=-71, which the reader turns
            // back into variant B.
            w.item("lat_0", lat0 > 0.0 ? 90.0 : -90.0);
            w.item("lat_ts", lat0);
            falseOrigin();
            return true;
        case 9830:
            w.text("+proj=stere");
            w.item("lon_0", lon0);
            w.item("lat_ts", lat0);
            falseOrigin();
            return true;
        case 9835:
            w.text("+proj=cea");
            w.item("lat_ts", angle(StandardParallel1));
            w.item("lon_0", lon0);
            falseOrigin();
            return true;
        default:
            return false;
    }
}

}  // namespace

// An empty result means that the system has no PROJ.4 form: its kind is not handled below or its
// projection method is unknown to writeProjection.
std::string formatProj4(const CoordinateSystem& system) {
    CrsDefinition d = system.definition();
    // A compound system is described by its horizontal part; the vertical part does not appear in
    // the text. The explicit copy is complete before d is overwritten.
    if (d.kind == CrsCompound) d = CrsDefinition(d.horizontalOrEmpty());
    Proj4Writer w;
    switch (d.kind) {
        case CrsGeocentric: w.text("+proj=geocent"); break;
        case CrsGeographic:
        case CrsGeographic3D: w.text("+proj=latlong"); break;
        case CrsProjected:
            if (!writeProjection(w, d)) return std::string();
            break;
        default: return std::string();
    }
    // For a projected system the datum and ellipsoid come from its base system, while the unit
    // written at the end is the projected system's own.
    const CrsDefinition& e = d.kind == CrsProjected ? d.baseOrEmpty() : d;
    const Ellipsoid& ellipsoid = e.datum.ellipsoid;
    if (const char* name = nameOfCode(proj4Ellipsoids, ellipsoid.code)) {
        w.text(" +ellps=");
        w.text(name);
    } else {
        // An ellipsoid without a PROJ.4 name is given by its two axes, so its shape is still
        // stated.
        w.item("a", ellipsoid.semiMajorAxis);
        w.item("b", ellipsoid.semiMinorAxis());
    }
    if (const char* name = nameOfCode(proj4Datums, e.datum.code)) {
        w.text(" +datum=");
        w.text(name);
    }
    // Degrees are not in the unit table, so a geographic system in degrees gets no "+units" item.
    if (const char* name = nameOfCode(proj4Units, d.unit.code)) {
        w.text(" +units=");
        w.text(name);
    }
    return w.str();
}
