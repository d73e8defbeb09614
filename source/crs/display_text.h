#pragma once

// Texts that information sheets, dialogs and reports show for coordinate systems, projections, durations,
// sizes and a few shared vocabularies, in the user's language when a translator is installed.

#include <cstdint>
#include <functional>
#include <string>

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
