#pragma once

// Writes the tie points of a chunk, or its point clouds, into one file of a point cloud format: converts
// every point from the chunk's internal coordinates to the output system, applies the output transform,
// drops what falls outside the clip box or the region box, and hands the points to the format's writer.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "tasks/framework/task_enums.h"

class PointCloud;
class PointsWriter;
class ProgressCallback;
class TiePoints;

class PointCloudExporter {
public:
    explicit PointCloudExporter(PointCloudFormat format);
    virtual ~PointCloudExporter();

    // The capability bits of the format's writer.
    virtual std::uint32_t flags() const;
    // The active component's valid points with their track colours. "Null tie points" for a null asset,
    // "Null chunk" for tie points outside any chunk.
    virtual void exportTiePoints(const std::shared_ptr<TiePoints>& tiePoints, const std::string& path,
                                 const ProgressCallback& progress);
    virtual void exportPointCloud(const std::shared_ptr<PointCloud>& pointCloud, const std::string& path,
                                  const ProgressCallback& progress);
    // "Null point cloud" for an empty list.
    virtual void exportPointClouds(const std::vector<std::shared_ptr<PointCloud>>& pointClouds,
                                   const std::string& path, const ProgressCallback& progress);

    PointCloudFormat format() const { return format_; }
    // Throws while point clouds cannot be exported, so that a run fails before it gathers their data.
    void requirePointCloudSupport() const;

    // Options, set before an export.
    CoordinateSystem outputCrs;
    matrix4x4<double> outputTransform = matrix4x4<double>::identity();
    bool binary = true;
    bool saveColor = true;
    bool saveNormal = true;
    bool saveIntensity = true;
    bool saveClassification = true;
    bool saveConfidence = true;
    bool saveReturnNumber = true;
    bool saveScanAngle = true;
    bool saveSourceId = true;
    bool saveTimestamp = true;
    bool saveIndex = false;
    bool saveHeight = false;
    bool saveImages = false;
    bool colorsRgb8 = true;
    std::string comment;
    GLViewpoint viewpoint;
    // In chunk internal coordinates; a box of zero size clips nothing.
    oriented_bbox3<double> regionBox;
    // In output coordinates; an empty box clips nothing.
    bbox3<double> clipBox;
    std::set<int> classes;
    std::uint32_t imageFormat = 0;
    std::int32_t rasterTransform = 0;
    // Coordinate step in output units; 0 leaves the writer's defaults.
    double precision = 0;
    bool singlePrecision = false;
    bool doublePrecision = false;

private:
    PointCloudFormat format_;
};

// The exporter of a format: a points exporter for the formats that have a points writer, null for the
// import-only formats. Container and tile set formats, and formats whose writer is not built yet, throw
// "Saving point clouds in <name> format is not supported yet".
std::unique_ptr<PointCloudExporter> createPointCloudExporter(PointCloudFormat format);
