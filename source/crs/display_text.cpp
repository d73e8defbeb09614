#include "crs/display_text.h"

#include <cmath>
#include <mutex>

#include "core/number_text.h"
#include "crs/coordinate_system.h"
#include "crs/ortho_projection.h"

namespace {

std::mutex& translatorMutex() {
    static std::mutex mutex;
    return mutex;
}

Translator& installedTranslator() {
    static Translator translator;
    return translator;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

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
    Translator translator;
    {
        std::lock_guard<std::mutex> lock(translatorMutex());
        translator = installedTranslator();
    }
    if (translator) return translator(context, source, disambiguation, count);
    std::string text = source;
    if (count >= 0) {
        const std::string number = std::to_string(count);
        replaceAll(text, "%Ln", number);
        replaceAll(text, "%n", number);
    }
    return text;
}

std::string formatDuration(double seconds) {
    const double whole = std::trunc(seconds);
    const double dayCount = std::trunc(whole / 86400.0);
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
    if (angles < 1 || angles > 4) return std::string();
    return translateText("Strings", names[angles - 1]);
}
