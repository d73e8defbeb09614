#pragma once

// The enumerations and small records that task parameters are made of. Enumerations travel in parameter maps
// as their own Variant payloads and are stored as plain numbers (batch files, project files, metadata); the
// numbers are fixed, gaps included. Enumerations that belong to one task are declared inside its parameter set
// (TaskBuildDepthMapsParams::FilterMode); those shared by several tasks are declared here, unless a lower
// library owns them (ImageFormat, EulerAngles, CamerasFormat, BlendingMode).

#include <cstdint>
#include <map>
#include <set>

#include "camera/cameras_format.h"
#include "image/filters/blend_accumulator.h"

// Keys of document objects (cameras, frames, chunks, point classes) chosen by a task; empty usually means all.
using ParamKeySet = std::set<std::int32_t>;
// Keys to keys (a source point cloud to the entry of its result).
using ParamKeyMap = std::map<std::int32_t, std::int32_t>;

enum class DataSource : std::int32_t {
    TiePointsData = 0,
    PointCloudData = 1,
    ModelData = 2,
    TiledModelData = 3,
    ElevationData = 4,
    OrthomosaicData = 5,
    DepthMapsData = 6,
    ImagesData = 7,
    TrajectoryData = 8,
    LaserScansData = 9,
    DepthMapsAndLaserScansData = 10,
    MasksData = 11,
    BlockModelData = 12,
};

enum class InterpolationMode : std::int32_t { DisabledInterpolation = 0, EnabledInterpolation = 1, Extrapolated = 2 };

enum class RefineSeamlinesMode : std::int32_t { Disabled = 0, General = 1, RoofEdges = 2 };

enum class RasterTransformType : std::int32_t {
    RasterTransformNone = 0,
    RasterTransformValue = 1,
    RasterTransformPalette = 2
};

enum class ModelFormat : std::int32_t {
    ModelFormatNone = 0,
    ModelFormatOBJ = 1,
    ModelFormat3DS = 2,
    ModelFormatVRML = 3,
    ModelFormatPLY = 4,
    ModelFormatCOLLADA = 5,
    ModelFormatU3D = 6,
    ModelFormatPDF = 7,
    ModelFormatDXF = 8,
    ModelFormatLandXML = 9,
    ModelFormatFBX = 10,
    ModelFormatKMZ = 11,
    ModelFormatCTM = 12,
    ModelFormatSTL = 13,
    ModelFormatDXF_3DF = 14,
    ModelFormatTLS = 15,
    ModelFormatGLTF = 16,
    ModelFormatB3DM = 17,
    ModelFormatABC = 18,
    ModelFormatOSGB = 19,
    ModelFormatOSGT = 20,
    ModelFormatX3D = 21,
    ModelFormat3TZ = 23,
};

enum class PointCloudFormat : std::int32_t {
    PointCloudFormatNone = 0,
    PointCloudFormatOBJ = 1,
    PointCloudFormatPLY = 2,
    PointCloudFormatXYZ = 4,
    PointCloudFormatLAS = 5,
    PointCloudFormatExpe = 6,
    PointCloudFormatU3D = 7,
    PointCloudFormatPDF = 8,
    PointCloudFormatE57 = 9,
    PointCloudFormatOC3 = 10,
    PointCloudFormatPotree = 11,
    PointCloudFormatLAZ = 12,
    PointCloudFormatCL3 = 13,
    PointCloudFormatPTS = 14,
    PointCloudFormatDXF = 15,
    PointCloudFormatCesium = 16,
    PointCloudFormatPCD = 17,
    PointCloudFormatPTX = 18,
    PointCloudFormatSLPK = 19,
    PointCloudFormatCOPC = 20,
    PointCloudFormatCSV = 21,
};

enum class RasterFormat : std::int32_t {
    RasterFormatNone = 0,
    RasterFormatTiles = 1,
    RasterFormatKMZ = 2,
    RasterFormatXYZ = 3,
    RasterFormatMBTiles = 4,
    RasterFormatWW = 5,
    RasterFormatTMS = 6,
    RasterFormatGeoPackage = 7,
};

enum class ReferenceFormat : std::int32_t {
    ReferenceFormatNone = 0,
    ReferenceFormatXML = 1,
    ReferenceFormatTEL = 2,
    ReferenceFormatCSV = 3,
    ReferenceFormatMavinci = 4,
    ReferenceFormatBramor = 5,
    ReferenceFormatAPM = 6,
};

// A bit set of the kinds of reference records.
enum class ReferenceItems : std::int32_t {
    ReferenceItemsCameras = 1,
    ReferenceItemsMarkers = 2,
    ReferenceItemsScalebars = 4,
    ReferenceItemsAll = 7,
};

enum class ShapesFormat : std::int32_t {
    ShapesFormatNone = 0,
    ShapesFormatSHP = 1,
    ShapesFormatKML = 2,
    ShapesFormatDXF = 3,
    ShapesFormatGeoJSON = 4,
    ShapesFormatCSV = 5,
    ShapesFormatGeoPackage = 6,
};

enum class TiledModelFormat : std::int32_t {
    TiledModelFormatNone = 0,
    TiledModelFormatTLS = 1,
    TiledModelFormatLOD = 2,
    TiledModelFormatZIP = 3,
    TiledModelFormatCesium = 4,
    TiledModelFormatSLPK = 5,
    TiledModelFormatOSGB = 6,
    TiledModelFormatOSGT = 7,
    TiledModelFormat3MX = 8,
};

enum class TrajectoryFormat : std::int32_t {
    TrajectoryFormatNone = 0,
    TrajectoryFormatCSV = 1,
    TrajectoryFormatSBET = 2,
    TrajectoryFormatSOL = 3,
    TrajectoryFormatTRJ = 4,
};

enum class ServiceType : std::int32_t {
    ServiceSketchfab = 0,
    ServiceMapbox = 1,
    Service4DMapper = 2,
    ServiceTavisolCloud = 3,
    ServicePointscene = 4,
    ServicePointbox = 6,
    ServicePicterra = 7,
    ServiceCesium = 8,
    ServiceNira = 9,
};

namespace prescription {

enum class ClassificationMethod : std::int32_t {
    EqualIntervalsClassification = 0,
    JenksNaturalBreaksClassification = 1
};

}  // namespace prescription

// How raster exports compress their image files.
struct ImageCompression {
    bool tiff_big = false;
    bool tiff_tiled = false;
    bool tiff_planar = false;
    bool tiff_overviews = false;
    std::int32_t tiff_compression = 0;  // a TIFF compression code (5: LZW)
    std::int32_t jpeg_quality = 0;

    bool operator==(const ImageCompression&) const = default;
};
