#pragma once

// Texts that information sheets, dialogs and reports show for coordinate systems, projections, durations,
// sizes and a few shared vocabularies, in the user's language when a translator is installed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "geom/vector.h"

class CoordinateSystem;
class OrthoProjection;

// The user interface installs a translator at start-up: context, source text, disambiguation, count (-1
// for none) to the translated text. Without one the source text is used with "%n" and "%Ln" replaced by
// the count.
using Translator = std::function<std::string(const std::string& context, const std::string& source,
                                             const std::string& disambiguation, int count)>;
void setTranslator(Translator translator);
std::string translateText(const std::string& context, const std::string& source,
                          const std::string& disambiguation = std::string(), int count = -1);

// The two largest non-zero units of days, hours, minutes and seconds (seconds alone below a minute), each
// with its count: "1 minutes 15 seconds"; empty beyond 2147483647 days.
std::string formatDuration(double seconds);
// Bytes below 1024 as a whole number ("512 B"), else divided by 1024 until below it, two decimals and
// "KB", "MB", "GB" or "TB" ("1.50 MB").
std::string formatSize(std::uint64_t bytes);

// The system's name, with " (" + authority + ")" when it has one.
std::string crsDisplayName(const CoordinateSystem& crs);
// A plain system's display name; for other projections the name of their surface type.
std::string projectionDisplayName(const OrthoProjection& projection);
// "Planar", "Cylindrical", "Spherical"; empty for other types.
std::string projectionTypeName(int type);
// Geometry type words 0 to 7 ("Empty", "Point", ... "GeometryCollection"); empty for others.
std::string geometryTypeName(int type);
// Euler angle conventions 1 to 4 ("Yaw, Pitch, Roll", ...); empty for others.
std::string rotationAnglesName(int angles);

// The unit's abbreviation ("m", "ft", ...) in the user's language; empty for a code without one.
std::string translatedUnitAbbreviation(int code);
// The number with `precision` digits in the format, then " " and the unit when both are there.
std::string formatNumberWithUnit(char format, int precision, const std::string& unit, double value);
// text + " (" + note + ")", or the text alone without a note.
std::string appendParenthesized(const std::string& text, const std::string& note);
// "Easting (m)", "Northing (m)", "Altitude (m)"; "Longitude", "Latitude"; or "X", "Y", "Z", with units.
std::vector<std::string> coordinateAxisLabels(const CoordinateSystem& crs);
// "01:02:03", with the days in front when there are any; empty beyond 2147483647 days.
std::string formatClockDuration(double seconds);
// The absolute angle as degrees, minutes and seconds with the display's degree precision.
std::string formatDegreesMinutesSeconds(double degrees);
// One coordinate (axis 0 x or longitude, 1 y or latitude, 2 height) with the display precisions;
// geographic values of a plain projection as degrees, minutes, seconds and a hemisphere letter.
std::string formatCoordinate(int axis, const OrthoProjection& projection, double value);
// The same with the axis or unit named.
std::string formatLabelledCoordinate(int axis, const OrthoProjection& projection, double value);
// Latitude first for a plain geographic projection; parts joined by two blanks.
std::string formatPoint2(const vector2<double>& point, const OrthoProjection& projection);
std::string formatPoint3(const vector3<double>& point, const OrthoProjection& projection);
