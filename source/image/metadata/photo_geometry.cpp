/*
 * Derives pixel size, a starting focal length and capture times from metadata texts. The focal
 * plane resolution is preferred for both geometric results, with the 35 mm film equivalent as the
 * fallback. photoPixelSize works in millimetres per pixel, initialCalibration in pixels per
 * millimetre, so their unit conversions run in opposite directions. The time functions build on
 * one another, from date text to UTC seconds to GPS seconds.
 */
#include "image/metadata/photo_geometry.h"

#include <cmath>
#include <numbers>

bool hasFocalLengthInfo(const MetaData& meta) {
    // Only the presence of keys is tested, not their values. The 35 mm key suffices alone because
    // initialCalibration can derive a focal length in pixels from it and the image size.
    return (meta.contains("Exif/FocalLength") && meta.contains("Exif/FocalPlaneXResolution") &&
            meta.contains("Exif/FocalPlaneYResolution")) ||
           meta.contains("Exif/FocalLengthIn35mmFilm");
}

uint64_t photoImageWidth(const MetaData& meta) { return parseUInt64(meta.value("File/ImageWidth", "0")); }

uint64_t photoImageHeight(const MetaData& meta) { return parseUInt64(meta.value("File/ImageHeight", "0")); }

double photoFocalLength(const MetaData& meta) { return parseRational(meta.value("Exif/FocalLength", "0")); }

std::pair<double, double> photoPixelSize(const MetaData& meta) {
    const double xr = parseRational(meta.value("Exif/FocalPlaneXResolution", "0"));
    const double yr = parseRational(meta.value("Exif/FocalPlaneYResolution", "0"));
    const double f = parseRational(meta.value("Exif/FocalLength", "0"));
    const double f35 = parseRational(meta.value("Exif/FocalLengthIn35mmFilm", "0"));
    double zoom = parseRational(meta.value("Exif/DigitalZoomRatio", "0"));
    const uint64_t width = photoImageWidth(meta);
    const uint64_t height = photoImageHeight(meta);
    // A ratio of 0 stands for no digital zoom and must not reach the divisions below.
    if (zoom == 0)
        zoom = 1;

    if (xr > 0 && yr > 0) {
        double px = 1 / xr;
        double py = 1 / yr;
        const int unit = parseIntOrBool(meta.value("Exif/FocalPlaneResolutionUnit", "0"));
        // Millimetres per resolution unit: 10 for centimetres, 0.001 for micrometres, 1 for
        // millimetres or a missing unit, and 25.4 for inches and other codes. A resolution of 2000
        // per inch gives 25.4 / 2000 = 0.0127 mm.
        double scale = 25.4;
        if (unit == 3)
            scale = 10;
        else if (unit == 5)
            scale = 0.001;
        else if (unit == 0 || unit == 4)
            scale = 1;
        px *= scale;
        py *= scale;
        // Pixels within 5 % of square are taken as square.
        if (0.05 * (px + py) / 2 > std::fabs(py - px))
            px = py = (px + py) / 2;
        // Digital zoom spreads a smaller part of the sensor over the image, so each pixel covers
        // less of it.
        return {px / zoom, py / zoom};
    }
    if (f > 0 && f35 > 0) {
        // For this make the zoom ratio is left out, but only when the size comes from the 35 mm
        // equivalent.
        if (meta.value("Exif/Make") == "Apple")
            zoom = 1;
        const double w = static_cast<int32_t>(width);
        const double h = static_cast<int32_t>(height);
        const double d = std::sqrt(w * w + h * h);
        // Equal fields of view along the diagonal give the scale. For f = 8, f35 = 24 and 4000 x
        // 3000 pixels, d is 5000 and p is 8 * 43.2666 / (24 * 5000), about 0.00288 mm.
        const double p = f / (f35 * d / kFilmDiagonal) / zoom;
        return {p, p};
    }
    return {0, 0};
}

InitialCalibration initialCalibration(const MetaData& meta) {
    InitialCalibration c;
    c.width = static_cast<int32_t>(photoImageWidth(meta));
    c.height = static_cast<int32_t>(photoImageHeight(meta));

    const float f = parseRationalFloat(meta.value("Exif/FocalLength", "0"));
    const float f35 = parseRationalFloat(meta.value("Exif/FocalLengthIn35mmFilm", "0"));
    float xr = parseRationalFloat(meta.value("Exif/FocalPlaneXResolution", "0"));
    float yr = parseRationalFloat(meta.value("Exif/FocalPlaneYResolution", "0"));
    const int unit = parseIntOrBool(meta.value("Exif/FocalPlaneResolutionUnit", "0"));
    // Brings the resolutions to pixels per millimetre; other codes, 0 and 4 among them, leave them
    // as they are. 5080 per inch becomes 200, and a 50 mm lens then gives f = 10000 pixels.
    if (unit == 2) {
        xr /= 25.4f;
        yr /= 25.4f;
    } else if (unit == 3) {
        xr /= 10;
        yr /= 10;
    } else if (unit == 5) {
        xr *= 1000;
        yr *= 1000;
    }

    // The twin-lens stereo cameras record the lens geometry only through their model and the multi-picture
    // attributes; these formulas give each eye's focal length and horizontal offset.
    constexpr double kPi = std::numbers::pi;
    const std::string model = meta.value("Exif/Model");
    if (model == "FinePix REAL 3D W1") {
        const double F = (1.59 * f - 2.9) * 0.5 * (xr + yr);
        c.f = F;
        const double a = parseRational(meta.value("MPF/ConvergenceAngle", ""));
        const double s = f * 12.01 - 58.747;
        // Image 1 or 2 of the pair selects the offset; with another number cx stays 0.
        const int n = parseIntOrBool(meta.value("MPF/IndividualNum", ""));
        if (n == 1)
            c.cx += s;
        else if (n == 2)
            c.cx += (std::atan(0.077 / ((f - 6.3) * 4.5 / 12.599999999999998 + 2)) - a * kPi / 180) * F + s;
    } else if (model == "FinePix REAL 3D W3") {
        const double F = (1.3559 * f - 1.25067) * 0.5 * (xr + yr);
        c.f = F;
        const double a = parseRational(meta.value("MPF/ConvergenceAngle", "")) * kPi / 180;
        const double s = std::tan(std::atan(0.075 / ((f - 6.3) * 4.5 / 12.599999999999998 + 2)) - a) * F;
        const int n = parseIntOrBool(meta.value("MPF/IndividualNum", ""));
        if (n == 1)
            c.cx += -0.5 * s;
        else if (n == 2)
            c.cx += 0.5 * s;
    } else if (f > 0 && xr > 0 && yr > 0) {
        // The products are rounded to float before they are averaged in double, so computing them
        // in double would change the last digits of f.
        const float fx = f * xr;
        const float fy = f * yr;
        c.f = (double(fx) + double(fy)) / 2;
    } else {
        const double w = c.width;
        const double h = c.height;
        const double d = std::sqrt(w * w + h * h);
        // Without a 35 mm equivalent a 50 mm lens is assumed. An image of 4000 x 3000 pixels then
        // gets 50 * 5000 / 43.2666, about 5778 pixels; with f35 = 24 it is about 2773.5.
        c.f = (f35 > 0 ? double(f35) : 50.0) * d / kFilmDiagonal;
    }
    return c;
}

std::string captureDateText(const MetaData& meta) {
    // The original date wins by presence: if its text is empty or unreadable, "Exif/DateTime" is
    // still not tried.
    if (meta.contains("Exif/DateTimeOriginal"))
        return meta.value("Exif/DateTimeOriginal");
    if (meta.contains("Exif/DateTime"))
        return meta.value("Exif/DateTime");
    return std::string();
}

int64_t captureTime(const MetaData& meta) {
    const std::string text = captureDateText(meta);
    return text.empty() ? 0 : parseDateTime(text);
}

int64_t captureGpsTime(const MetaData& meta) {
    const int64_t t = captureTime(meta);
    // 0 stays the mark for no date instead of turning into a negative time. A capture time of
    // 1577836800 becomes 1261872018.
    return t == 0 ? 0 : t - kGpsEpochOffset;
}
