#pragma once

// The records of profile and volume measurements: a drawn line or polygon, the samples the surface layers
// give heights to, and the point corridor records of point layers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crs/ortho_projection.h"
#include "geom/vector.h"
#include "image/colour/color_array.h"

// The per-point attributes of a block of points, as tiled geometry readers deliver them. An array with fewer
// entries than there are positions counts as absent.
struct TiledGeometryPoints {
    std::vector<vector3<float>> positions;
    std::vector<vector3<float>> normals;
    std::vector<uint8_t> classification;
    std::vector<uint8_t> confidence;
    ColorArray colors;
    std::vector<uint16_t> intensity;
    std::vector<uint8_t> returnNumber;
    std::vector<uint8_t> returnCount;
    std::vector<uint32_t> extra;
    std::vector<uint16_t> sourceId;
    std::vector<double> time;
};

struct MeasurementProfile {
    OrthoProjection projection;
    // Line and area records: (x, y, height); point corridor records: (along, offset, height).
    std::vector<vector3<double>> points;
    std::shared_ptr<TiledGeometryPoints> attributes;
    std::vector<std::array<int32_t, 3>> faces;
    std::vector<int64_t> slotIndex;
    std::vector<int64_t> freeSlots;
    uint64_t slotCount = 0;
    std::string label;
    bool difference = false;
    bool visible = true;
    bool extra = false;
    // The height of a sample that no layer has reached yet.
    double noDataHeight = 0;
    double corridorWidth = 0;

    // 1000 samples evenly spaced by ground length along the input's vertices (at least two), all at the
    // no-data height.
    static void resampleLine(const MeasurementProfile& in, MeasurementProfile& out);
    // The boundary samples, then the centres of the cells of a 100 x 100 grid over the polygon that lie
    // inside it, and the Delaunay faces between them. Reports rejected duplicates and the triangulation
    // size on standard output.
    static void sampleArea(const MeasurementProfile& in, MeasurementProfile& out);

    // Point corridor records: attributes per point in slots, reused after truncation.
    void resetAttributes();
    void appendPoint(const vector3<double>& point, const TiledGeometryPoints* source, uint64_t sourceIndex);
    void releaseFrom(uint64_t n);
    // Stable sort by coordinate k (its magnitude when byMagnitude), the slot index following.
    void sortPoints(int k, bool byMagnitude);
    // The n points with the smallest |offset|; the corridor narrows to twice the first dropped |offset|.
    void keepNearest(uint64_t n);
    // Attributes gathered in point order, positions = the points as float32.
    void compactPoints();
};

// Along the line and signed offset (negative on the left) of the nearest foot on a segment within
// maxDistance; feet beyond the ends or in the outer angle of a bend do not count.
bool nearestOnPolyline(const vector2<double>& P, const std::vector<vector2<double>>& line, double& along,
                       double& offset, double maxDistance);
