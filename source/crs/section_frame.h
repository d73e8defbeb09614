#pragma once

// Cross-sections of surfaces and point corridors along a measured line, worked out in a local metric plane
// around the line. Tiled readers, meshes and surfaces are served by the layers through the small
// interfaces below.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crs/crs_transformer.h"
#include "crs/measurement_profile.h"
#include "geom/bbox.h"
#include "geom/matrix.h"

// A triangle mesh as the layers hold it; faces outside every range [first, last) are skipped when ranges
// are given.
struct SectionMesh {
    std::vector<vector3<float>> positions;
    std::vector<std::array<uint32_t, 3>> faces;
    std::vector<std::pair<uint64_t, uint64_t>> faceRanges;

    // The face is in a range (or there are none) and its vertex indices are in range.
    bool usableFace(uint64_t f) const {
        const std::array<uint32_t, 3>& face = faces[f];
        if (face[0] >= positions.size() || face[1] >= positions.size() || face[2] >= positions.size()) return false;
        if (faceRanges.empty()) return true;
        for (const auto& r : faceRanges)
            if (f >= r.first && f < r.second) return true;
        return false;
    }
};

// The tile tree of a tiled model or point cloud. Children of a tile are numbered consecutively from
// firstChild.
class TiledGeometryReader {
public:
    struct Bounds {
        vector3<double> centre;
        double radius = 0;
        std::array<vector3<double>, 3> halfAxes{};
    };
    virtual ~TiledGeometryReader() = default;
    virtual uint32_t tileCount() const = 0;
    virtual uint32_t firstChild(uint32_t tile) const = 0;
    virtual uint32_t childCount(uint32_t tile) const = 0;
    virtual Bounds nodeBounds(uint32_t tile) const = 0;
    virtual std::shared_ptr<SectionMesh> tileModel(uint32_t) const { return nullptr; }
    virtual std::shared_ptr<TiledGeometryPoints> tilePoints(uint32_t) const { return nullptr; }
    virtual matrix4x4<double> transform() const = 0;
    virtual CoordinateSystem crs() const = 0;
};

// d0 <= d1 along the line (metres), heights z0, z1 scaled by the projection's z unit.
struct SectionSegment {
    double d0, z0, d1, z1;
};

class SectionFrame {
public:
    uint64_t pointLimit = 100000;
    std::vector<vector2<double>> line;
    matrix4x4<double> frame{};
    bbox2<double> lineBox;
    CrsTransformer back;

    void setup(const MeasurementProfile& lineRecord, const matrix4x4<double>& layerTransform,
               const CoordinateSystem& layerCrs);
    // The box (layer coordinates) mapped into the frame overlaps the line's box grown by width / 2.
    bool overlaps(const bbox3<double>& box, double width) const;
    double distanceTo(const bbox3<double>& box) const;
    void sectionMesh(const SectionMesh& mesh, std::vector<SectionSegment>& out) const;
    // Point corridor: points within half the corridor width, at most 1.5 x pointLimit held at a time.
    void collectPoints(MeasurementProfile& out, const TiledGeometryPoints& source) const;
    void finishPoints(MeasurementProfile& out) const;

    vector2<double> toFrame(const vector3<double>& p) const;
};

// Raises the samples to the highest section under them (fills samples at the no-data height).
void foldSection(MeasurementProfile& out, std::vector<SectionSegment>& segments);

void sectionModel(const MeasurementProfile& line, MeasurementProfile& out, const SectionMesh& mesh,
                  const matrix4x4<double>& transform, const CoordinateSystem& crs);
void sectionTiledModel(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryReader& reader);
// A corridor record of the reader's points near the line; nearest tiles first.
void profilePointCloud(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryReader& reader);
void profileTiePoints(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryPoints& points,
                      const matrix4x4<double>& chunkTransform, const CoordinateSystem& worldCrs);

// Leaf tiles with their box in layer coordinates, nearest to the frame's line first.
std::vector<std::pair<uint32_t, bbox3<double>>> leafTilesByDistance(const TiledGeometryReader& reader,
                                                                    const SectionFrame& frame);
