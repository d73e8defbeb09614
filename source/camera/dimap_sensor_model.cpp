/*
 * Loads the timing, orbit, attitude and detector angles of a DIMAP document and computes from them
 * the ground point that a pixel sees. load checks the raster size first, then runs the sensor,
 * ephemeris and attitude readers in turn and stops at the first that fails. The readers append to
 * the member lists, so loading expects a fresh object. groundPoint then turns the row into a time,
 * interpolates the three time lists there, turns the column into a viewing direction and cuts the
 * rotated ray with the ellipsoid. The interpolation searches forward through the lists and
 * therefore relies on ascending times.
 */
#include "camera/dimap_sensor_model.h"

#include "core/doc_node.h"
#include "core/number_text.h"

#include <cmath>
#include <ctime>
#include <locale>
#include <sstream>

namespace {

// Passes a null node through, so lookups can be nested and a missing level anywhere in the chain
// shows up as one null at the end.
const DocNode* childOf(const DocNode* node, const char* name) { return node ? node->findChild(name) : nullptr; }

// False means that the element is absent; value then keeps what it held before.
bool readDouble(const DocNode& parent, const char* name, double& value) {
    const DocNode* child = parent.findChild(name);
    if (!child) return false;
    value = Variant(child->text()).toDouble();
    return true;
}

bool readInt(const DocNode& parent, const char* name, int& value) {
    const DocNode* child = parent.findChild(name);
    if (!child) return false;
    value = Variant(child->text()).toInt32();
    return true;
}

// Stops at the first missing component, by which time the earlier ones are already written to v.
bool readVector(const DocNode& parent, vector3<double>& v) {
    return readDouble(parent, "X", v.x) && readDouble(parent, "Y", v.y) && readDouble(parent, "Z", v.z);
}

// A length below 1e-20 returns the default vector instead of dividing by almost zero.
vector3<double> unitOrZero(const vector3<double>& v) {
    const double n = v.norm();
    return n < 1e-20 ? vector3<double>() : v / n;
}

}  // namespace

double parseDimapTime(const std::string& text) {
    std::tm time{};
    if (!parseTime(text, time, "%Y-%m-%dT%H:%M:%S")) return 0.0;
    // The seconds are read again from the text after the last colon because std::tm holds whole
    // seconds only: "12:30:45.25" yields 45.25 here. The classic locale makes the point the
    // decimal separator whatever the global locale is.
    std::istringstream in(text.substr(text.rfind(':') + 1));
    in.imbue(std::locale::classic());
    double seconds = 0.0;
    if (!(in >> seconds)) return 0.0;
    // The seconds are added as a fraction-bearing number below, so leaving them in the tm would
    // count them twice. For 1970-01-01T00:01:02.5 timegm gives 60 and the sum is 62.5.
    time.tm_sec = 0;
    return static_cast<double>(::timegm(&time)) + seconds;
}

bool lagrangeInterpolate(const std::vector<TimedVector>& list, double t, vector3<double>& out) {
    if (list.empty() || t < list.front().time) return false;
    // c becomes the index of the last record whose time is not after t.
    std::size_t c = 0;
    while (c + 1 < list.size() && !(list[c + 1].time > t)) ++c;
    // The window runs from c - 3 to c + 4, and testing c first keeps the unsigned subtraction from
    // wrapping. With 10 records c may be 3, 4 or 5, so t must lie from the time of record 3 up to,
    // but not including, that of record 6.
    if (c < 3 || c + 4 >= list.size()) return false;
    vector3<double> sum;
    for (std::size_t i = c - 3; i <= c + 4; ++i) {
        // The weight is 1 when t equals the record's own time and 0 at the times of the other
        // seven, so the curve passes through the records. Two equal times within the window would
        // divide by zero.
        double weight = 1.0;
        for (std::size_t j = c - 3; j <= c + 4; ++j)
            if (j != i) weight *= (t - list[j].time) / (list[i].time - list[j].time);
        sum += list[i].value * weight;
    }
    out = sum;
    return true;
}

bool linearInterpolate(const std::vector<TimedVector>& list, double t, vector3<double>& out) {
    if (list.size() < 2) return false;
    std::size_t a = 0;
    // A t before the first record keeps a at 0, and s below turns negative, which extrapolates
    // backwards from the first pair.
    if (!(t < list.front().time)) {
        while (a + 1 < list.size() && !(list[a + 1].time > t)) ++a;
        // At or past the last record there is no following one, so the last pair is used: with 5
        // records a goes from 4 back to 3.
        if (a + 1 >= list.size()) a = list.size() - 2;
    }
    const TimedVector& p = list[a];
    const TimedVector& q = list[a + 1];
    // For records at 10 and 12, t = 11 gives 0.5 and t = 13 gives 1.5, which continues the line
    // past the second record.
    const double s = (t - p.time) / (q.time - p.time);
    out = p.value * (1.0 - s) + q.value * s;
    return true;
}

matrix3x3<double> orbitalFrame(const vector3<double>& P, const vector3<double>& V) {
    const vector3<double> Z = unitOrZero(P);
    const vector3<double> X = unitOrZero(V.cross(Z));
    // Z x (V x Z) is V without its radial part, so Y follows the motion even when the velocity is
    // not exactly perpendicular to the position. The three axes are then orthonormal and
    // right-handed, provided P and V are neither zero nor parallel.
    const vector3<double> Y = Z.cross(X);
    matrix3x3<double> F;
    for (int r = 0; r < 3; ++r) {
        F(r, 0) = X[r];
        F(r, 1) = Y[r];
        F(r, 2) = Z[r];
    }
    return F;
}

bool intersectEllipsoid(const vector3<double>& P, const vector3<double>& d, double h, vector3<double>& point) {
    const double a = 6378137.0 + h, b = 6356752.3 + h;
    const double A = a * a, B = b * b;
    // Putting P + lambda * d into (x² + y²) / A + z² / B = 1 gives q2 * lambda² + q1 * lambda + q0
    // = 0.
    const double q2 = (d.x * d.x + d.y * d.y) / A + d.z * d.z / B;
    const double q1 = 2.0 * ((P.x * d.x + P.y * d.y) / A + P.z * d.z / B);
    const double q0 = (P.x * P.x + P.y * P.y) / A + P.z * P.z / B - 1.0;
    const double D = q1 * q1 - 4.0 * q2 * q0;
    // Written as a negated comparison so that a NaN discriminant is rejected along with a negative
    // one. A zero direction makes q2 zero.
    if (!(D >= 0.0) || q2 == 0.0) return false;
    // q2 is positive, so subtracting the root picks the smaller lambda. From P = (2a, 0, 0)
    // looking along (-1, 0, 0) the solutions are a and 3a, and a is taken, the side facing the
    // sensor.
    const double lambda = (-q1 - std::sqrt(D)) / (2.0 * q2);
    point = P + d * lambda;
    return true;
}

bool DimapSensorModel::load(const std::string& path) {
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    if (!root || root->name() != "Dimap_Document") return false;
    const DocNode* raster = root->findChild("Raster_Dimensions");
    const DocNode* cols = childOf(raster, "NCOLS");
    const DocNode* rows = childOf(raster, "NROWS");
    if (!cols || !rows) return false;
    // A negative or absurd count must not turn into a huge unsigned size.
    const double w = Variant(cols->text()).toDouble(), h = Variant(rows->text()).toDouble();
    // The negated form also turns away NaN, which would pass a plain test for being too small or
    // too large.
    if (!(w >= 0.0 && w <= 1e9) || !(h >= 0.0 && h <= 1e9)) return false;
    width = static_cast<std::uint64_t>(w);
    height = static_cast<std::uint64_t>(h);
    const DocNode* strip = root->findChild("Data_Strip");
    if (!strip) return false;
    if (!readSensorConfiguration(*strip)) return false;
    if (!readEphemeris(*strip)) return false;
    return readAttitudes(*strip);
}

bool DimapSensorModel::readSensorConfiguration(const DocNode& strip) {
    const DocNode* configuration = strip.findChild("Sensor_Configuration");
    // A stamp that is found implies that configuration is not null either, which the dereference
    // in the last statement depends on.
    const DocNode* stamp = childOf(configuration, "Time_Stamp");
    if (!stamp) return false;
    const DocNode* centreTime = stamp->findChild("SCENE_CENTER_TIME");
    if (!readDouble(*stamp, "LINE_PERIOD", linePeriod) || !centreTime) return false;
    sceneCenterTime = parseDimapTime(centreTime->text());
    if (!readInt(*stamp, "SCENE_CENTER_LINE", sceneCenterLine) || !readInt(*stamp, "SCENE_CENTER_COL", sceneCenterColumn))
        return false;
    return readLookAngles(*configuration);
}

bool DimapSensorModel::readLookAngles(const DocNode& configuration) {
    const DocNode* list = configuration.findChild("Instrument_Look_Angles_List");
    if (!list) return false;
    bool first = true;
    for (const DocNode* instrument : list->findChildren("Instrument_Look_Angles")) {
        const DocNode* angles = instrument->findChild("Look_Angles_List");
        if (!angles) return false;
        for (const DocNode* entry : angles->findChildren("Look_Angles")) {
            LookAngle a;
            if (!readInt(*entry, "DETECTOR_ID", a.detectorId) || !readDouble(*entry, "PSI_X", a.psiX) ||
                !readDouble(*entry, "PSI_Y", a.psiY))
                return false;
            lookAngles.push_back(a);
        }
        // Taken once the first instrument's entries are in. Four lists of 3 angles leave 3 here
        // while lookAngles grows to 12.
        if (first) columnLookAngles = lookAngles.size();
        first = false;
    }
    return true;
}

bool DimapSensorModel::readEphemeris(const DocNode& strip) {
    const DocNode* points = childOf(strip.findChild("Ephemeris"), "Points");
    if (!points) return false;
    for (const DocNode* point : points->findChildren("Point")) {
        const DocNode* location = point->findChild("Location");
        const DocNode* velocity = point->findChild("Velocity");
        const DocNode* time = point->findChild("TIME");
        if (!location || !velocity || !time) return false;
        TimedVector p, v;
        if (!readVector(*location, p.value) || !readVector(*velocity, v.value)) return false;
        // Both records are complete before either is stored, so positions and velocities stay the
        // same length with equal times at equal indices.
        p.time = v.time = parseDimapTime(time->text());
        positions.push_back(p);
        velocities.push_back(v);
    }
    return true;
}

bool DimapSensorModel::readAttitudes(const DocNode& strip) {
    const DocNode* corrected = childOf(childOf(strip.findChild("Satellite_Attitudes"), "Corrected_Attitudes"),
                                       "Corrected_Attitude");
    if (!corrected) return false;
    for (const DocNode* angles : corrected->findChildren("Angles")) {
        // Yaw, pitch and roll go into x, y and z, the order in which groundPoint takes them out
        // again.
        TimedVector a;
        if (!readDouble(*angles, "YAW", a.value.x) || !readDouble(*angles, "PITCH", a.value.y) ||
            !readDouble(*angles, "ROLL", a.value.z))
            return false;
        const DocNode* time = angles->findChild("TIME");
        if (!time) return false;
        a.time = parseDimapTime(time->text());
        attitudes.push_back(a);
    }
    return true;
}

bool DimapSensorModel::lookDirection(double column, vector3<double>& direction) const {
    const std::size_t n = std::min(columnLookAngles, lookAngles.size());
    if (n < 2) return false;
    std::size_t k = 0;
    double s = column;
    if (column > 0.0) {
        // The column is capped before the cast because converting a double beyond the integer's
        // range is undefined. The limit n - 2 keeps k + 1 inside the first instrument: with n =
        // 6000, column 6001.5 gives k = 5998 and s = 3.5.
        k = std::min(static_cast<std::size_t>(std::min(column, 1e15)), n - 2);
        s = column - static_cast<double>(k);
    }
    const LookAngle& p = lookAngles[k];
    const LookAngle& q = lookAngles[k + 1];
    const double a = std::tan((1.0 - s) * p.psiX + s * q.psiX);
    const double b = std::tan((1.0 - s) * p.psiY + s * q.psiY);
    const double root = std::sqrt(a * a + b * b + 1.0);
    const double scale = root < 1e-20 ? 0.0 : 1.0 / root;
    // Z of the orbital frame points away from the Earth, so the negative third component looks
    // down. Both angles zero give (0, 0, -1).
    direction = {-b * scale, a * scale, -scale};
    return true;
}

bool DimapSensorModel::groundPoint(double row, double column, double h, vector3<double>& point) const {
    const double t = (row + 1.0 - sceneCenterLine) * linePeriod + sceneCenterTime;
    vector3<double> P, V, ypr, u;
    if (!lagrangeInterpolate(positions, t, P) || !lagrangeInterpolate(velocities, t, V) ||
        !linearInterpolate(attitudes, t, ypr))
        return false;
    if (!lookDirection(column, u)) return false;
    const matrix3x3<double> F = orbitalFrame(P, V);
    const double cy = std::cos(ypr.x), sy = std::sin(ypr.x);
    const double cp = std::cos(ypr.y), sp = std::sin(ypr.y);
    const double cr = std::cos(ypr.z), sr = std::sin(ypr.z);
    // M equals Rx(-pitch) * Ry(-roll) * Rz(yaw), so yaw acts on the viewing direction first. Zero
    // angles make it the identity.
    matrix3x3<double> M;
    M(0, 0) = cy * cr;
    M(0, 1) = -sy * cr;
    M(0, 2) = -sr;
    M(1, 0) = cy * sp * sr + sy * cp;
    M(1, 1) = cy * cp - sy * sp * sr;
    M(1, 2) = sp * cr;
    M(2, 0) = cy * cp * sr - sy * sp;
    M(2, 1) = -cy * sp - sy * cp * sr;
    M(2, 2) = cp * cr;
    // M takes the direction into the orbital frame and F from there into the Earth-fixed frame of
    // P, so the order of the products matters.
    return intersectEllipsoid(P, F * (M * u), h, point);
}
