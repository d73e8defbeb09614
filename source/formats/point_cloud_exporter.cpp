/*
 * Exports tie points to a single file and picks the exporter for a format. An export runs in two
 * passes: a parallel one converts and filters the points into arrays indexed like the input, then
 * a serial one feeds the kept points to the writer in input order. Between them the bounds are
 * gathered and the writer is set up, since its settings must be in place before the header. The
 * public option fields are read during the export, so they must not change while it runs.
 */
#include "formats/point_cloud_exporter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "crs/crs_transformer.h"
#include "document/chunk.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "formats/point_cloud_formats.h"
#include "formats/points_writer.h"

namespace {

// One non-zero side is enough to make a region. A box of size (5, 0, 0) therefore limits the
// export, to points lying exactly on its first axis.
bool hasSize(const oriented_bbox3<double>& box) {
    return box.size.x != 0 || box.size.y != 0 || box.size.z != 0;
}

// Projects the offset from the centre onto each box axis and compares it with half the side. With
// a side of 4, an offset of 2 along that axis is still inside and 2.1 is outside.
bool insideRegion(const oriented_bbox3<double>& box, const vector3<double>& p) {
    const vector3<double> d = p - box.center;
    for (int k = 0; k < 3; ++k) {
        // The box's rotation has its axes as columns.
        const double along = box.rotation(0, k) * d.x + box.rotation(1, k) * d.y + box.rotation(2, k) * d.z;
        if (std::fabs(along) > box.size[k] / 2) return false;
    }
    return true;
}

bool insideBox(const bbox3<double>& box, const vector3<double>& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y && p.z >= box.min.z &&
           p.z <= box.max.z;
}

// Digits after the decimal point that show a step of the given size.
std::uint32_t digitsFor(double step) {
    // Written as a negated comparison so that NaN, like zero and negative steps, gets the default
    // of 6 digits.
    if (!(step > 0)) return 6;
    // A step of 0.05 gives 1.3, rounded up to 2 digits; a step of 10 gives -1, clamped to 0. The
    // small subtraction keeps rounding noise in the logarithm from turning the 3 digits of 0.001
    // into 4.
    return static_cast<std::uint32_t>(std::clamp(std::ceil(-std::log10(step) - 1e-9), 0.0, 15.0));
}

}  // namespace

PointCloudExporter::PointCloudExporter(PointCloudFormat format) : format_(format) {
    // A region box of zero size: no region.
    regionBox.size = {0, 0, 0};
}

PointCloudExporter::~PointCloudExporter() = default;

std::uint32_t PointCloudExporter::flags() const {
    // A writer is built just to be asked and is then dropped. A format whose writer is not built
    // yet throws here instead of returning 0.
    const std::unique_ptr<PointsWriter> writer = createPointsWriter(format_);
    return writer ? writer->capabilities() : 0;
}

void PointCloudExporter::exportTiePoints(const std::shared_ptr<TiePoints>& tiePoints, const std::string& path,
                                         const ProgressCallback& progress) {
    if (!tiePoints) throw null_tie_points();
    const std::shared_ptr<Chunk> chunk = tiePoints->chunk();
    if (!chunk) throw null_chunk();
    std::unique_ptr<PointsWriter> writer = createPointsWriter(format_);
    if (!writer) throw std::runtime_error("Can't create points writer: " + path);

    // A chunk without a transform has no place in the world, so its points are treated as local
    // coordinates, and an unset outputCrs then falls back to that local system too.
    const CoordinateSystem world = chunk->hasTransform() ? chunk->worldCrs() : CoordinateSystem("LOCAL");
    const CoordinateSystem output = outputCrs.isValid() ? outputCrs : world;
    const CrsTransformer transformer(chunk->transform().matrix(), world, OrthoProjection(output, matrix4x4<double>::identity()),
                                     outputTransform);

    const TiePoints::PointsPtr points = tiePoints->points();
    const TiePoints::TracksPtr tracks = tiePoints->tracks();
    // A copy, so the loops below work on their own list. Without points it is empty, and the file
    // is still written, with a header and no points.
    const std::vector<TiePoints::Point> records = points ? points->records : std::vector<TiePoints::Point>();

    // Convert first: the writer wants the bounds of what it writes before the header.
    std::vector<vector3<double>> mapped(records.size());
    // Bytes rather than std::vector<bool>: threads set neighbouring elements at the same time, and
    // packed bits would share memory between them.
    std::vector<std::uint8_t> keep(records.size(), 0);
    const bool limitRegion = hasSize(regionBox);
    const bool limitClip = !clipBox.isEmpty();
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(records.size()); ++i) {
        // An OpenMP loop cannot be left by break, and an exception must not escape it. After the
        // first failure the remaining iterations just pass through, and the error is rethrown
        // after the loop.
        if (failure.failed()) continue;
        try {
            const TiePoints::Point& record = records[std::size_t(i)];
            // Coordinates are homogeneous, so a zero fourth component has no finite position and
            // would divide by zero. A record (2, 4, 6, 2) becomes the point (1, 2, 3).
            if (!record.valid() || record.coord[3] == 0.0f) continue;
            const double w = record.coord[3];
            const vector3<double> internal(record.coord[0] / w, record.coord[1] / w, record.coord[2] / w);
            // The region is tested before the conversion because it is given in internal
            // coordinates; the clip box has to wait for the converted point.
            if (limitRegion && !insideRegion(regionBox, internal)) continue;
            const vector3<double> p = transformer.toCrs(internal);
            if (limitClip && !insideBox(clipBox, p)) continue;
            mapped[std::size_t(i)] = p;
            keep[std::size_t(i)] = 1;
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
    // No output has been opened yet, so stopping here leaves no file behind.
    progress.checkAbort();

    bbox3<double> bounds;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (keep[i]) bounds.add(mapped[i]);

    const std::uint32_t caps = writer->capabilities();
    const bool withColor = saveColor && tracks && tracks->trackCount() > 0;
    // Colours keep their own layout and type only if colorsRgb8 is off and the writer has an
    // AnyColor capability; otherwise they go out as three 8-bit channels.
    const bool rgb8 = colorsRgb8 || !(caps & points_caps::AnyColor);
    PointsFormat format;
    format.hasColors = withColor;
    if (withColor) {
        format.colors = rgb8 ? ChannelLayout::fromFormat(ChannelLayout::RGB) : tracks->colors.layout();
        format.colorType = rgb8 ? DT_UINT8 : tracks->colors.type;
    }
    writer->copySettings(format);
    writer->crs = output;
    writer->binary = binary;
    writer->comment = comment;
    if (caps & points_caps::Viewpoint) writer->viewpoint = viewpoint;
    writer->setNoDoublePrecision(singlePrecision);
    writer->setForceDoublePrecision(doublePrecision);
    if (writer->needsScaleOffset()) {
        // An empty box has no usable corner, so an export without points takes the origin as its
        // offset.
        const vector3<double> offset = bounds.isEmpty() ? vector3<double>(0, 0, 0) : bounds.min;
        const double step = precision > 0 ? precision : 0;
        writer->setShift(offset, vector3<double>(step, step, step));
        // A precision of 0.001 gives 3 digits; a precision of 0 passes a zero step and gives 6
        // digits.
        const std::uint32_t digits = digitsFor(step);
        writer->setPrecision(digits, digits, digits);
        writer->setBounds(bounds);
    }

    // The file is written beside its destination and renamed at the end, so that a failed or cancelled export
    // leaves an earlier file of the same name as it was.
    const std::string temporary = path + ".tmp";
    writer->writeHeader(temporary);
    const std::uint64_t trackCount = tracks ? tracks->trackCount() : 0;
    const std::size_t total = records.size();
    PointsRecord out;
    for (std::size_t i = 0; i < total; ++i) {
        if (!keep[i]) continue;
        out.x = mapped[i].x;
        out.y = mapped[i].y;
        out.z = mapped[i].z;
        if (withColor) {
            const std::uint32_t track = records[i].track_id;
            if (track < trackCount) {
                if (rgb8) {
                    // The lowest byte is the first channel: 0x332211 goes out as 0x11, 0x22, 0x33.
                    const std::uint32_t c = tracks->colors.rgb8(track);
                    const std::uint8_t rgb[3] = {std::uint8_t(c & 0xFF), std::uint8_t((c >> 8) & 0xFF),
                                                 std::uint8_t((c >> 16) & 0xFF)};
                    out.color = Variant(rgb, 3);
                } else {
                    out.color = tracks->colors.element(track);
                }
            } else {
                // The record is reused for every point, so without this a point whose track has no
                // colour would carry the colour of the point before it.
                out.color = Variant();
            }
        }
        writer->write(out);
        // Progress follows the input index, not the number of points written, and is reported at
        // kept points whose index is a multiple of 65536.
        if ((i & 0xFFFF) == 0) progress.progress(100.0 * double(i) / double(total));
    }
    try {
        writer->finish();
        // The writer is destroyed before the rename so that it no longer holds the file; Windows
        // refuses to rename a file that is open without delete sharing.
        writer.reset();
        std::filesystem::rename(temporary, path);
    } catch (...) {
        writer.reset();
        std::error_code ignored;
        // The error code overload does not throw on a failed removal, so the original exception is
        // the one that reaches the caller.
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    progress.progress(100);
}

void PointCloudExporter::exportPointCloud(const std::shared_ptr<PointCloud>& pointCloud, const std::string& path,
                                          const ProgressCallback& progress) {
    exportPointClouds({pointCloud}, path, progress);
}

void PointCloudExporter::exportPointClouds(const std::vector<std::shared_ptr<PointCloud>>& pointClouds,
                                           const std::string& path, const ProgressCallback&) {
    if (pointClouds.empty() || !pointClouds.front()) throw null_point_cloud();
    if (!createPointsWriter(format_)) throw std::runtime_error("Can't create points writer: " + path);
    requirePointCloudSupport();
}

void PointCloudExporter::requirePointCloudSupport() const {
    // The dense cloud's points are decoded by the point cloud engine, which this program does not carry
    // yet; tie points export in every format that has a writer.
    throw std::runtime_error("Saving dense point clouds is not supported yet");
}

std::unique_ptr<PointCloudExporter> createPointCloudExporter(PointCloudFormat format) {
    // This switch has to come before the hasPointsWriter test: that function returns false for
    // these named formats too, and the caller would get null instead of the message.
    switch (format) {
        case PointCloudFormat(3):
        case PointCloudFormat::PointCloudFormatOC3:
        case PointCloudFormat::PointCloudFormatPotree:
        case PointCloudFormat::PointCloudFormatCesium:
        case PointCloudFormat::PointCloudFormatSLPK:
        case PointCloudFormat::PointCloudFormatCOPC:
            // Containers and tile sets have exporters of their own, which this program does not carry yet.
            throw std::runtime_error("Saving point clouds in " + pointCloudFormatName(format) +
                                     " format is not supported yet");
        default: break;
    }
    if (!hasPointsWriter(format)) return nullptr;
    // Fails now, rather than after the data has been gathered, for a format whose writer is missing.
    createPointsWriter(format);
    // The exporter keeps only the format, not the writer tried above; flags and each export create
    // a fresh one.
    return std::make_unique<PointCloudExporter>(format);
}
