/*
 * Turns one attribute of a point into a packed colour. A caller first passes the wished mode
 * through effectivePointColorMode, which falls back to solid when the attribute's list is absent,
 * and then calls pointColor for a point, which reads the lists without checking them again. Class
 * colours double as a palette for returns and source ids, while elevation, time, confidence and
 * scan angle are scaled to a position on a heat scale.
 */
#include "crs/point_colouring.h"

#include <atomic>
#include <cmath>
#include <iostream>

#include "crs/point_classes.h"
#include "image/colour/heat_color.h"
#include "image/colour/palette_evaluation.h"

int32_t effectivePointColorMode(int32_t mode, const PointAttributes& p) {
    bool present = true;
    switch (mode) {
        // A colour array shorter than the point count is treated as absent, since pointColor may
        // ask it for any index up to count - 1.
        case PointColorColors: present = p.colors && p.colors->count() >= p.count; break;
        case PointColorClasses: present = p.classes != nullptr; break;
        case PointColorIntensity:
        case PointColorDifference: present = p.intensity != nullptr; break;
        case PointColorConfidence: present = p.confidence != nullptr; break;
        case PointColorReturn: present = p.returnNumber && p.returnCount; break;
        case PointColorScanAngle: present = p.scanAngle != nullptr; break;
        case PointColorSourceId: present = p.sourceId != nullptr; break;
        case PointColorTime: present = p.time != nullptr; break;
        // Elevation lands here unchecked, so positions must be set before pointColor uses that
        // mode.
        default: break;
    }
    return present ? mode : PointColorSolid;
}

PointColorSettings::PointColorSettings() { makeLogColorTable(differenceColors, 1000, 1, false); }

uint32_t PointColorSettings::solid() const {
    return uint32_t(solidColor[0]) | uint32_t(solidColor[1]) << 8 | uint32_t(solidColor[2]) << 16;
}

uint32_t PointColorSettings::pointColor(int32_t mode, const PointAttributes& p, uint64_t i) const {
    switch (mode) {
        case PointColorColors: return p.colors->rgb8(i);
        case PointColorClasses: return pointClassColor(p.classes[i]);
        case PointColorIntensity: return intensityColor(p.intensity[i]);
        case PointColorElevation: return elevationColor(double(p.positions[i].z));
        case PointColorConfidence: return p.confidence[i] == 0 ? solid() : confidenceColor(p.confidence[i]);
        // Counts back from the last return: the last of 3 gives 1 and the first gives 3, so last
        // returns share one class colour whatever the count.
        case PointColorReturn: return pointClassColor(uint32_t(int(p.returnCount[i]) + 1 - int(p.returnNumber[i])));
        case PointColorScanAngle: return scanAngleColor(double(p.scanAngle[i]));
        // The remainder stays within 0-18, which are all classes, so no source id gets the red of
        // an unknown code; ids 19 apart share a colour.
        case PointColorSourceId: return pointClassColor(uint32_t(p.sourceId[i]) % 19u);
        case PointColorDifference: return differenceColor(p.intensity[i]);
        case PointColorTime: return timeColor(p.time[i]);
        default: return solid();
    }
}

namespace {
uint32_t grey(uint32_t g) { return g | g << 8 | g << 16; }
}  // namespace

uint32_t PointColorSettings::intensityColor(int value) const {
    if (intensityMin >= intensityMax) return grey(uint32_t(value) & 0xff);
    if (value < intensityMin) return 0;
    if (value > intensityMax) return grey(255);
    // 64-bit arithmetic keeps wide windows from overflowing. With a window of 0 to 1000 the value
    // 500 gives 500 * 255 / 1000 = 127.
    const int64_t g = (int64_t(value) - intensityMin) * 255 / (int64_t(intensityMax) - intensityMin);
    return grey(uint32_t(g) & 0xff);
}

uint32_t PointColorSettings::elevationColor(double value) const {
    return heatColor(128, (value - elevationMin) / (elevationMax - elevationMin));
}

uint32_t PointColorSettings::timeColor(double value) const {
    return heatColor(128, (value - timeMin) / (timeMax - timeMin));
}

uint32_t PointColorSettings::confidenceColor(int confidence) const {
    const int c = confidence <= 0 ? 1 : confidence;
    // The power of 40 spends most of the scale on low confidences: 1 gives 1.0, 10 about 0.24 and
    // 255 gives 0.
    const float x = std::pow(1.0f - float(c - 1) / 254.0f, 40.0f);
    return heatColor(128, double(x));
}

uint32_t PointColorSettings::scanAngleColor(double degrees) const {
    // The cube root spreads out small angles: 0 degrees maps to 0.5, 11.25 to 0.75 and 90 to 1.
    // Angles beyond 90 either way are clamped below.
    const double x = (std::cbrt(degrees / 90.0) + 1.0) * 0.5;
    return heatColor(128, x < 0 ? 0.0 : std::min(x, 1.0));
}

uint32_t PointColorSettings::returnColor(int returnNumber, int returnCount) const {
    return pointClassColor(uint32_t(returnCount - returnNumber + 1));
}

uint32_t PointColorSettings::sourceIdColor(int value) const { return pointClassColor(uint32_t(value % 19)); }

uint32_t PointColorSettings::differenceColor(int value) const {
    if (differenceColors.empty()) {
        // Renderers look colours up per point: one note is enough.
        static std::atomic<bool> reported{false};
        // exchange returns the old flag, so even with several threads a single caller prints.
        if (!reported.exchange(true)) std::cerr << "Difference range colors empty" << std::endl;
        return intensityColor(value);
    }
    const int k = int(differenceColors.size());
    const vector3<unsigned char>& c = differenceColors[std::size_t(std::min(std::max(value, 0), k - 1))];
    return uint32_t(c.x) | uint32_t(c.y) << 8 | uint32_t(c.z) << 16;
}
