#pragma once

// Heights of measurement samples from the surface layers: the topmost hit of each layer on the vertical
// through a sample that no earlier layer has reached (height still the record's no-data height).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "crs/measurement_profile.h"
#include "crs/section_frame.h"

// Progress in percent, reported before each sample.
using MeasurementProgress = std::function<void(double percent)>;
// The layer's hit nearest along the infinite line from the first to the second point (its frame's
// coordinates); false when the line misses.
using LineQuery = std::function<bool(const vector3<double>& upper, const vector3<double>& lower, vector3<double>& hit)>;

// Probes every sample without a height: (x, y, 1) and (x, y, 0) go into the layer's frame, the hit comes back.
void heightsFromSurface(MeasurementProfile& out, const OrthoProjection& layerFrame, const LineQuery& query,
                        const MeasurementProgress& progress);
// A tiled model: its reader's coordinate system is the frame of the line query (the tile cache's).
void heightsFromTiledModel(MeasurementProfile& out, const CoordinateSystem& readerCrs, const LineQuery& query,
                           const MeasurementProgress& progress);
// The basemap terrain, queried in the geocentric system of its coordinate system; nothing happens when its
// datum is not compatible with the record's.
void heightsFromBasemap(MeasurementProfile& out, const CoordinateSystem& basemapCrs, const LineQuery& query,
                        const MeasurementProgress& progress);
// The default model: samples through the model's asset transform and coordinate system into the mesh.
void heightsFromModel(MeasurementProfile& out, const SectionMesh& mesh, const matrix4x4<double>& transform,
                      const CoordinateSystem& crs, const MeasurementProgress& progress);

// Level 0 of an elevation raster.
class ElevationRaster {
public:
    virtual ~ElevationRaster() = default;
    virtual uint64_t width() const = 0;
    virtual uint64_t height() const = 0;
    // x0, y0, x1, y1 in the raster's projection.
    virtual std::array<double, 4> extent() const = 0;
    virtual const OrthoProjection& projection() const = 0;
    virtual bool hasNoData() const = 0;
    virtual float noData() const = 0;
    // w x h float32 samples at (x, y), rows of w; the reader pads outside the raster.
    virtual std::vector<float> readBlock(uint64_t x, uint64_t y, uint64_t w, uint64_t h) const = 0;
};
void heightsFromElevation(MeasurementProfile& out, const ElevationRaster& raster, const MeasurementProgress& progress);

// The nearest hit of the infinite line a -> b with the mesh (smallest signed parameter); false for none.
bool intersectMeshLine(const SectionMesh& mesh, const vector3<float>& a, const vector3<float>& b, vector3<float>& hit);
