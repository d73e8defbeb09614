/*
 * Builds display strings for durations, byte sizes, unit codes, coordinate systems and
 * coordinates. Fixed words go through translateText, which calls one process-wide translator held
 * behind a mutex, or falls back to the source text when none is installed. Coordinates pass
 * through layers: the point formatters call the labelled formatter for each axis, which calls
 * formatCoordinate, which turns to degrees, minutes and seconds when the settings ask for it.
 * Out-of-range types, axes and durations give an empty string, and the outer layers test for that
 * before adding a label or unit. Texts already returned do not change when another translator is
 * installed later.
 */
#include "crs/display_text.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <mutex>

#include "core/number_text.h"
#include "crs/display_units.h"
#include "crs/unit.h"
#include "crs/coordinate_system.h"
#include "crs/ortho_projection.h"

namespace {

// Function-local static, so it is constructed on first use and works even when called during
// another file's static initialisation.
std::mutex& translatorMutex() {
    static std::mutex mutex;
    return mutex;
}

// Starts as an empty std::function, which translateText takes as "no translator". Hold
// translatorMutex() while reading or assigning the returned reference.
Translator& installedTranslator() {
    static Translator translator;
    return translator;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and cannot loop forever.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The count is narrowed to int. Both duration formatters reject day counts beyond the int range
// first, and the smaller units stay below 60 in size.
std::string counted(const char* source, std::int64_t count) {
    return translateText("Strings", source, std::string(), static_cast<int>(count));
}

}  // namespace

void setTranslator(Translator translator) {
    std::lock_guard<std::mutex> lock(translatorMutex());
    installedTranslator() = std::move(translator);
}

std::string translateText(const std::string& context, const std::string& source, const std::string& disambiguation,
                          int count) {
    // The translator is copied under the lock and called after its release. The mutex is not
    // recursive, so a translator that called translateText or setTranslator itself would deadlock
    // if the lock were still held.
    Translator translator;
    {
        std::lock_guard<std::mutex> lock(translatorMutex());
        translator = installedTranslator();
    }
    if (translator) return translator(context, source, disambiguation, count);
    // Without a translator the count still fills its places, also a count of -1.
    std::string text = source;
    const std::string number = std::to_string(count);
    replaceAll(text, "%n", number);
    replaceAll(text, "%Ln", number);
    return text;
}

// Fractions of a second are cut off, not rounded. The largest non-zero unit picks the pair, and
// the unit just below it is shown even when it is zero: 90061 s gives "1 days 1 hours", 3600 s
// gives "1 hours 0 minutes".
std::string formatDuration(double seconds) {
    const double whole = std::trunc(seconds);
    const double dayCount = std::trunc(whole / 86400.0);
    // Must come before the cast: converting NaN, infinity or a value too large for int64 is
    // undefined. The day limit also keeps the count within int.
    if (!std::isfinite(whole) || std::fabs(dayCount) > 2147483647.0) return std::string();
    const std::int64_t total = static_cast<std::int64_t>(whole);
    const std::int64_t days = total / 86400;
    const std::int64_t hours = total % 86400 / 3600;
    const std::int64_t minutes = total % 3600 / 60;
    const std::int64_t rest = total % 60;
    if (days != 0) return counted("%n days", days) + " " + counted("%n hours", hours);
    if (hours != 0) return counted("%n hours", hours) + " " + counted("%n minutes", minutes);
    if (minutes != 0) return counted("%n minutes", minutes) + " " + counted("%n seconds", rest);
    return counted("%n seconds", rest);
}

std::string formatSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " " + translateText("Strings", "B");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in TB with a value of 1024 or more. 1536 bytes
    // skip the loop with the value 1.5 in KB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return formatNumber(value, 'f', 2) + " " + translateText("Strings", units[unit]);
}

std::string crsDisplayName(const CoordinateSystem& crs) {
    return crs.title();
}

std::string projectionDisplayName(const OrthoProjection& projection) {
    if (projection.isIdentity()) return crsDisplayName(projection.crs);
    return projectionTypeName(projection.type);
}

std::string projectionTypeName(int type) {
    switch (type) {
        case OrthoProjection::Planar:
            return translateText("Strings", "Planar");
        case OrthoProjection::Cylindrical:
            return translateText("Strings", "Cylindrical");
        case OrthoProjection::Spherical:
            return translateText("Strings", "Spherical");
        default:
            return std::string();
    }
}

std::string geometryTypeName(int type) {
    static const char* const names[] = {"Empty",      "Point",           "LineString",   "Polygon",
                                        "MultiPoint", "MultiLineString", "MultiPolygon", "GeometryCollection"};
    if (type < 0 || type > 7) return std::string();
    return translateText("Strings", names[type]);
}

std::string rotationAnglesName(int angles) {
    static const char* const names[] = {"Yaw, Pitch, Roll", "Omega, Phi, Kappa", "Phi, Omega, Kappa",
                                        "Alpha, Nu, Kappa"};
    // Conventions count from 1 while the array counts from 0, hence the shift below.
    if (angles < 1 || angles > 4) return std::string();
    return translateText("Strings", names[angles - 1]);
}

std::string translatedUnitAbbreviation(int code) {
    const std::string abbreviation = Unit::fromCode(code).abbreviation();
    // Returning here keeps an empty source text from reaching the translator.
    if (abbreviation.empty()) return std::string();
    return translateText("Units", abbreviation);
}

std::string formatNumberWithUnit(char format, int precision, const std::string& unit, double value) {
    // An empty number is returned as it is, so a unit does not appear on its own.
    const std::string number = formatSignificant(value, format, precision, 2 * precision);
    if (number.empty() || unit.empty()) return number;
    return number + " " + unit;
}

std::string appendParenthesized(const std::string& text, const std::string& note) {
    return note.empty() ? text : text + " (" + note + ")";
}

// Returns three labels in x, y, height order. For a geographic system `horizontal` stays empty, so
// appendParenthesized leaves longitude and latitude without a unit.
std::vector<std::string> coordinateAxisLabels(const CoordinateSystem& crs) {
    std::vector<std::string> labels;
    std::string horizontal, vertical = translatedUnitAbbreviation(crs.heightUnit().code);
    if (crs.isProjected()) {
        if (crs.hasWestingSouthing())
            labels = {"Westing", "Southing", "Altitude"};
        else
            labels = {"Easting", "Northing", "Altitude"};
        horizontal = translatedUnitAbbreviation(crs.horizontalUnit().code);
    } else if (crs.isGeographic()) {
        labels = {"Longitude", "Latitude", "Altitude"};
    } else {
        labels = {"X", "Y", "Z"};
        horizontal = translatedUnitAbbreviation(crs.horizontalUnit().code);
    }
    // Translated before the units are attached, so the lookup key is the bare word and not a text
    // such as "Easting (m)".
    for (std::string& label : labels) label = translateText("ReferencePane", label);
    labels[0] = appendParenthesized(labels[0], horizontal);
    labels[1] = appendParenthesized(labels[1], horizontal);
    labels[2] = appendParenthesized(labels[2], vertical);
    return labels;
}

std::string formatClockDuration(double seconds) {
    // Written as a negated <= so that NaN, for which every comparison is false, also returns empty
    // and does not reach the integer cast.
    if (!(std::fabs(seconds / 86400.0) <= 2147483647.0)) return std::string();
    const std::int64_t days = static_cast<std::int64_t>(seconds / 86400.0);
    // Each step removes the larger unit and truncates the remainder: 93784 s leaves 7384 after one
    // day, then 184 after 2 hours, giving 3 minutes and 4 seconds.
    double s = seconds - 86400.0 * double(days);
    const std::int64_t hours = static_cast<std::int64_t>(s / 3600.0);
    s -= 3600.0 * double(hours);
    const std::int64_t minutes = static_cast<std::int64_t>(s / 60.0);
    const std::int64_t rest = static_cast<std::int64_t>(s - 60.0 * double(minutes));
    const std::string clock = padNumber(hours, 2) + ":" + padNumber(minutes, 2) + ":" + padNumber(rest, 2);
    return days != 0 ? counted("%n days", days) + " " + clock : clock;
}

// The sign is dropped, so the caller has to show the direction; formatCoordinate adds a hemisphere
// letter. For 12.5125 the fraction gives 30.75 minutes, hence 30 minutes and 45 seconds.
std::string formatDegreesMinutesSeconds(double degrees) {
    const double a = std::fabs(degrees);
    const std::int64_t whole = static_cast<std::int64_t>(a);
    const double m = (a - double(whole)) * 60.0;
    const std::int64_t minutes = static_cast<std::int64_t>(m);
    const double seconds = (m - double(minutes)) * 60.0;
    // A second is 1/3600 of a degree, about 0.0003, so minutes and whole seconds already stand for
    // roughly four decimals of a degree. A degree precision of 6 therefore leaves 2 decimals on
    // the seconds.
    const int p = std::max(0, unitFormat().degreePrecision - 4);
    std::string secondsText = formatNumber(seconds, 'f', p);
    while (secondsText.size() < std::size_t(p + 3)) secondsText.insert(secondsText.begin(), '0');
    return std::to_string(whole) + "\u00B0" + padNumber(minutes, 2) + "'" + secondsText + "\"";
}

namespace {

// Any other matrix means the values are no longer longitude and latitude, even when the underlying
// system is geographic. The comparison is exact, without a tolerance.
bool plainGeographic(const OrthoProjection& projection) {
    return projection.matrix == matrix4x4<double>::identity() && projection.crs.isGeographic();
}

}  // namespace

std::string formatCoordinate(int axis, const OrthoProjection& projection, double value) {
    if (axis < 0 || axis > 2) return std::string();
    const UnitFormat format = unitFormat();
    int precision = format.coordinatePrecision;
    // Heights keep the coordinate precision even in a geographic system, since axis 2 is not an
    // angle.
    if (axis < 2 && plainGeographic(projection)) {
        precision = format.degreePrecision;
        if (format.degreeFormat == 2) {
            const char* hemisphere = axis == 1 ? (value > 0 ? "N" : "S") : (value > 0 ? "E" : "W");
            return formatDegreesMinutesSeconds(value) + " " + translateText("Strings", hemisphere);
        }
    }
    return formatNumber(value, 'f', precision);
}

std::string formatLabelledCoordinate(int axis, const OrthoProjection& projection, double value) {
    const std::string v = formatCoordinate(axis, projection, value);
    if (v.empty()) return v;
    if (axis == 2) {
        const std::string unit = translatedUnitAbbreviation(projection.crs.heightUnit().code);
        return unit.empty() ? v : v + " " + unit;
    }
    if (plainGeographic(projection)) {
        // The hemisphere letter from formatCoordinate already tells the axes apart, so no "lat" or
        // "lon" is added.
        if (unitFormat().degreeFormat == 2) return v;
        return translateText("Strings", axis == 1 ? "lat" : "lon") + " " + v;
    }
    return v + " " + translateText("Strings", axis == 0 ? "X" : "Y");
}

// Only the output order changes: x is still passed as axis 0 and y as axis 1, so each value keeps
// its own label and hemisphere.
std::string formatPoint2(const vector2<double>& point, const OrthoProjection& projection) {
    if (plainGeographic(projection))
        return formatLabelledCoordinate(1, projection, point.y) + "  " + formatLabelledCoordinate(0, projection, point.x);
    return formatLabelledCoordinate(0, projection, point.x) + "  " + formatLabelledCoordinate(1, projection, point.y);
}

std::string formatPoint3(const vector3<double>& point, const OrthoProjection& projection) {
    return formatPoint2(vector2<double>(point.x, point.y), projection) + "  " +
           formatLabelledCoordinate(2, projection, point.z);
}
