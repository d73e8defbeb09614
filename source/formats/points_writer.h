#pragma once

// The base of every point cloud file writer: the point record writers consume, the attribute block an
// exporter fills in before the header is written, and the numeric settings (coordinate scale, bounds,
// digits) the exporter hands over. A writer is driven as: settings, writeHeader(path), write() per point,
// finish(); destroying it without finish() leaves an incomplete file.

#include <cstdint>
#include <limits>
#include <string>

#include "core/data_type.h"
#include "core/variant.h"
#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/channel_layout.h"

// One point as writers take it.
struct PointsRecord {
    double x = 0, y = 0, z = 0;
    float nx = 0, ny = 0, nz = 0;
    // One value per colour channel, of the format's colour type; empty when the point has no colour.
    Variant color;
    float intensity = 0;
    std::int32_t classification = 0;
    std::int32_t confidence = 0;
    std::int32_t returnIndex = 0;
    std::int32_t returnCount = 0;
    float scanAngle = 0;
    std::uint16_t sourceId = 0;
    double timestamp = 0;
    std::int32_t row = 0, column = 0;
    bool valid = true;
};

// Which attributes the points carry, and the colour description.
struct PointsFormat {
    ChannelLayout colors;
    DataType colorType = DT_UNDEFINED;
    bool hasIntensity = false;
    bool hasColors = false;
    bool hasNormals = false;
    bool hasClassification = false;
    bool hasConfidence = false;
    bool hasReturnIndex = false;
    bool hasReturnCount = false;
    bool hasScanAngle = false;
    bool hasSourceId = false;
    bool hasTimestamp = false;
    std::uint32_t rows = 0, columns = 0;
    std::string name;
};

// Capability bits.
namespace points_caps {
constexpr std::uint32_t Intensity = 1u << 1;
constexpr std::uint32_t Colors = 1u << 2;
constexpr std::uint32_t Normals = 1u << 3;
constexpr std::uint32_t Classification = 1u << 4;
constexpr std::uint32_t Confidence = 1u << 5;
// Any colour layout and type is stored as given; without it colours are converted to 8-bit RGB.
constexpr std::uint32_t AnyColor = 1u << 13;
// The exporter hands its viewpoint to the writer.
constexpr std::uint32_t Viewpoint = 1u << 16;
constexpr std::uint32_t ScanPose = 1u << 17;
constexpr std::uint32_t MultiScan = 1u << 18;
}  // namespace points_caps

class PointsWriter {
public:
    PointsWriter();
    virtual ~PointsWriter();
    PointsWriter(const PointsWriter&) = delete;
    PointsWriter& operator=(const PointsWriter&) = delete;

    virtual std::uint32_t capabilities() const { return 0; }
    // Opens the destination and writes what precedes the points.
    virtual void writeHeader(const std::string& path);
    virtual void write(const PointsRecord& point);
    virtual void endScan() {}
    // Completes and closes the file.
    virtual void finish();
    // Whether the exporter computes offset, scale, digits and bounds for this writer.
    virtual bool needsScaleOffset() const { return false; }
    virtual bool needsTimeRange() const { return false; }
    virtual void copySettings(const PointsFormat& format) { format_ = format; }
    virtual const PointsFormat& settings() const { return format_; }
    virtual void setScanPose(const matrix4x4<double>&) {}
    virtual matrix4x4<double> scanPose() const { return matrix4x4<double>::identity(); }

    void setShift(const vector3<double>& offset, const vector3<double>& scale) {
        offset_ = offset;
        scale_ = scale;
    }
    void setBounds(const bbox3<double>& bounds) { bounds_ = bounds; }
    void setTimeRange(double minimum, double maximum) {
        timeMin_ = minimum;
        timeMax_ = maximum;
    }
    void setPrecision(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        precision_[0] = x;
        precision_[1] = y;
        precision_[2] = z;
    }
    void setNoDoublePrecision(bool value) { noDoublePrecision_ = value; }
    void setForceDoublePrecision(bool value) { forceDoublePrecision_ = value; }

    const vector3<double>& offset() const { return offset_; }
    const vector3<double>& scale() const { return scale_; }
    const bbox3<double>& bounds() const { return bounds_; }
    const std::uint32_t* precision() const { return precision_; }
    double timeMin() const { return timeMin_; }
    double timeMax() const { return timeMax_; }
    bool noDoublePrecision() const { return noDoublePrecision_; }
    bool forceDoublePrecision() const { return forceDoublePrecision_; }

    // Set directly by the exporter.
    CoordinateSystem crs;
    bool binary = true;
    std::string comment;
    GLViewpoint viewpoint;
    std::uint32_t imageFormat = 0;

    // file_io_error "Can't write point cloud: Bad stream".
    [[noreturn]] static void throwBadStream();

protected:
    PointsFormat format_;

private:
    vector3<double> offset_{0, 0, 0};
    vector3<double> scale_{0, 0, 0};
    bbox3<double> bounds_;
    double timeMin_ = std::numeric_limits<double>::max();
    double timeMax_ = -std::numeric_limits<double>::max();
    std::uint32_t precision_[3] = {6, 6, 6};
    bool noDoublePrecision_ = false;
    bool forceDoublePrecision_ = false;
};

// The first three channels of an unsigned 8-bit colour with at least three values; false (and zeros) for
// any other colour.
bool rgb8Color(const Variant& color, std::uint8_t rgb[3]);
