#pragma once

// Colouring points by one attribute at a time, as the point cloud views and the profile view show them.
// Colours are packed: red in bits 0-7, green 8-15, blue 16-23.

#include <cstdint>
#include <vector>

#include "geom/vector.h"
#include "image/colour/color_array.h"

// The per-point lists of a block of points, as their owner holds them. A list is present when its pointer
// is set (for the colours: when the array holds at least `count` elements); present lists hold `count`
// entries.
struct PointAttributes {
    uint64_t count = 0;
    const vector3<float>* positions = nullptr;
    const uint8_t* classes = nullptr;
    const uint8_t* confidence = nullptr;
    const ColorArray* colors = nullptr;
    const uint16_t* intensity = nullptr;
    const uint8_t* returnNumber = nullptr;
    const uint8_t* returnCount = nullptr;
    const float* scanAngle = nullptr;  // degrees
    const uint16_t* sourceId = nullptr;
    const double* time = nullptr;
};

enum PointColorMode : int32_t {
    PointColorSolid = 0,
    PointColorColors = 1,
    PointColorClasses = 2,
    PointColorIntensity = 3,
    PointColorElevation = 4,
    PointColorConfidence = 5,
    PointColorReturn = 6,
    PointColorScanAngle = 7,
    PointColorSourceId = 8,
    PointColorDifference = 9,
    PointColorHeightAboveGround = 10,
    PointColorTime = 11,
};

// The mode itself when the attribute it colours by is present, else solid; modes 0, 4, 10 and unknown
// modes unchanged.
int32_t effectivePointColorMode(int32_t mode, const PointAttributes& points);

struct PointColorSettings {
    int32_t mode = PointColorColors;
    uint8_t solidColor[3] = {0, 0, 0};
    double elevationMin = 0, elevationMax = 1000;
    double timeMin = 0, timeMax = 1000;
    int32_t intensityMin = 0, intensityMax = 65535;
    // Heat colours spaced logarithmically, indexed by the difference value.
    std::vector<vector3<unsigned char>> differenceColors;

    PointColorSettings();

    // The colour of point i in a mode the caller has passed through effectivePointColorMode. Modes 0, 10
    // and unknown modes give the solid colour; height above ground is coloured by the renderer.
    uint32_t pointColor(int32_t mode, const PointAttributes& points, uint64_t i) const;

    uint32_t solid() const;
    // Grey over the intensity window; the low byte when the window is empty.
    uint32_t intensityColor(int value) const;
    uint32_t elevationColor(double value) const;
    uint32_t timeColor(double value) const;
    // Confidence 1 (or less) at the red end, 255 at the blue end.
    uint32_t confidenceColor(int confidence) const;
    uint32_t scanAngleColor(double degrees) const;
    uint32_t returnColor(int returnNumber, int returnCount) const;
    uint32_t sourceIdColor(int value) const;
    // The list's entry clamped to its range; without colours the intensity grey, with a note on the standard
    // error stream once per process.
    uint32_t differenceColor(int value) const;
};
