#pragma once

// One laser scan station or depth-sensor frame as images: the organised grid of positions with its
// intensity and colour, and, once rendered into a camera, the depth image and coverage mask; with the
// station's metadata. Stored as a tiled multi-page TIFF whose pages name their kind in their XMP packets.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"
#include "image/metadata/meta_data.h"

// One point of a scan as the point cloud stores it.
struct ScanPoint {
    uint32_t q[3] = {0, 0, 0};  // quantised position within the node's box, 0 to levels - 1
    uint8_t flags = 0;          // bit 7: removed; bits 0 to 6: class
    uint32_t row = 0;
    uint32_t column = 0;
    uint16_t intensity = 0;
    uint8_t rgb[3] = {0, 0, 0};
};

struct ScanNodeData {
    bbox3<double> box;
    uint32_t levels = 1;
    std::vector<ScanPoint> points;
};

// The part of a laser-scan point cloud that the grid images are built from: the scan grid size, the
// octree of nodes (eight child indices, -1 for none) over the cloud's box, and the points of each leaf.
class ScanPointSource {
public:
    virtual ~ScanPointSource() = default;
    virtual uint64_t gridWidth() const = 0;
    virtual uint64_t gridHeight() const = 0;
    virtual bool hasIntensity() const = 0;
    virtual bool hasColor() const = 0;
    virtual bbox3<double> box() const = 0;
    virtual std::vector<std::array<int64_t, 8>> nodes() const = 0;
    virtual void readNode(uint64_t node, const bbox3<double>& box, ScanNodeData& out) = 0;
};

struct ScanImageSet {
    any_image points = any_image(0, 0, 3, DT_FLOAT32);
    typed_image<float> depth;
    typed_image<float> intensity;
    ImageInfo colorInfo, depthInfo, intensityInfo;
    any_image color = any_image(0, 0, 3, DT_UINT8);
    typed_image<uint8_t> coverage;
    MetaData meta;
    int32_t sensorKind = 0;

    // Grid images from the cloud (only the classes given, all when empty), thinned and turned upright.
    // False when the cloud has no scan grid.
    bool buildFromScan(ScanPointSource& cloud, const std::set<int>& classes, const ProgressFunction& progress = {});
    // Thins a grid whose cells are spaced more finely than its points.
    void downsampleByDensity();
    // Crops the grid images to their valid cells and flips them upright.
    void cropAndOrient();
    // Fills the empty pixels of the rendered colour and intensity images near their data.
    void fillHoles();

    // The image rows that span 180 degrees at the grid's vertical point spacing. (Rendering into a camera
    // goes through the camera models: camera/scan_rendering.h.)
    bool angularResolution(size_t& rows) const;

    // The scan image file: colour, intensity and depth pages (those present, depth always, last).
    void save(const std::string& path) const;
    // The pages of the kinds in the mask (1 colour, 2 intensity, 4 depth), over the region.
    void load(const std::string& path, int kinds, const ImageRegion& region = ImageRegion());
};

// The station orientation of rendered scans and its pose.
matrix3x3<double> scanStationRotation();
matrix4x4<double> scanStationPose();

// Whether an image file's tags mark it as a scan image file of this system.
bool isScanImage(const ImageTagMap& tags);
// Whether "Camera/CameraType" is "tls" or "depth_sensor".
bool isScanCameraType(const MetaData& meta);

// Centre (mean of all points) and depth slopes per unit x and y of the points whose z is not 0.
void fitPlaneSlopes(const float* points, size_t count, float centre[3], float slopes[2]);
