/*
 * Exports point clouds or tie points to one file or to a grid of block files. The process method
 * settles format, source and coordinate systems, configures the exporter, and measures the data's
 * extent in output coordinates. These results travel in one run structure to the file writing
 * step, which sets a clip box before each export. Blocks are written in a loop or handed to
 * subtasks; a subtask runs the same process again and writes the single block that its work item
 * index names.
 */
#include "tasks/export/task_export_point_cloud.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "crs/crs_transformer.h"
#include "crs/ortho_projection.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "formats/point_cloud_exporter.h"
#include "formats/point_cloud_formats.h"
#include "tasks/export/point_cloud_export_sources.h"

namespace {

using F = PointCloudFormat;

CoordinateSystem localCrs() {
    return CoordinateSystem(std::string("LOCAL"));
}

bool isLocal(const CoordinateSystem& crs) {
    return crs.kind == CrsLocal;
}

// The shift is subtracted: with a shift of 1000 in x, a coordinate of 1500 is written as 500.
matrix4x4<double> shiftMatrix(const vector3<double>& shift) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = -shift.x;
    m(1, 3) = -shift.y;
    m(2, 3) = -shift.z;
    return m;
}

OrthoProjection projectionOf(const CoordinateSystem& crs) {
    return OrthoProjection(crs, matrix4x4<double>::identity());
}

}  // namespace

// What one run exports, once its source, format and coordinate systems are settled.
struct PointCloudExportRun {
    // Borrowed from the unique pointer in process, so a run must not be used after that call ends.
    PointCloudExporter* exporter = nullptr;
    bool cloudSource = true;
    std::vector<std::shared_ptr<PointCloud>> clouds;
    std::shared_ptr<TiePoints> tiePoints;
    // In output coordinates with the shift already applied, the same space as the clip boxes and
    // the region parameter.
    bbox3<double> extent;
    CoordinateSystem output;
    vector3<double> shift{0, 0, 0};
    std::string path;
};

namespace {

using Run = PointCloudExportRun;

// The clip box is state on the shared exporter, so it is set anew for each file; otherwise a block
// would inherit the box of the one before.
void exportFile(const Run& run, const bbox3<double>& clip, const std::string& path, const ProgressCallback& progress) {
    run.exporter->clipBox = clip;
    if (run.cloudSource)
        run.exporter->exportPointClouds(run.clouds, path, progress);
    else
        run.exporter->exportTiePoints(run.tiePoints, path, progress);
}

// x and y from the region (or the extent), z widened by the extent's own height on both sides.
bbox3<double> clipBoxOf(double x0, double y0, double x1, double y1, const bbox3<double>& extent) {
    // Heights from 10 to 30 give h = 20 and a clip from -10 to 50, so points at the very top or
    // bottom are not lost to the limits in z.
    const double h = extent.max.z - extent.min.z;
    return bbox3<double>({x0, y0, extent.min.z - h}, {x1, y1, extent.max.z + h});
}

}  // namespace

// Puts column and row before the suffix: "out/cloud.laz" with 2 and 5 becomes "out/cloud-2-5.laz".
// Different blocks of one run thus get different names.
std::string blockFilePath(const std::string& path, std::uint64_t column, std::uint64_t row) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot inside a folder name is no suffix: "a.b/cloud" becomes "a.b/cloud-2-5".
    const bool hasSuffix = dot != std::string::npos && dot >= nameStart;
    const std::string stem = hasSuffix ? path.substr(0, dot) : path;
    const std::string suffix = hasSuffix ? path.substr(dot) : std::string();
    return stem + "-" + std::to_string(column) + "-" + std::to_string(row) + suffix;
}

// Cloud keys in the parameters are enough here, without a check that they exist; process throws if
// they select nothing.
bool TaskExportPointCloud::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) return false;
    if (chunk->hasTiePoints()) return true;
    if (chunk->hasPointCloud()) return true;
    return !params_.point_clouds.empty();
}

void TaskExportPointCloud::process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    if (!frame) throw null_frame();
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    if (!chunk) throw null_chunk();

    Run run;
    run.tiePoints = frame->tiePoints();
    run.clouds = selectExportPointClouds(frame, params_);

    F format = params_.format;
    // An explicit format wins over the path. Only without one does the extension decide, and an
    // unknown extension ends the run.
    if (format == F::PointCloudFormatNone) {
        format = pointCloudFormatFromPath(params_.path);
        if (format == F::PointCloudFormatNone)
            throw std::runtime_error("Unsupported format: " + lowerCaseExtension(params_.path));
    }

    bool split = params_.split_in_blocks;
    run.cloudSource = params_.source_data == DataSource::PointCloudData;
    // This format is written from point clouds into one target, whatever source and splitting the
    // parameters ask for.
    if (format == F::PointCloudFormatOC3) {
        split = false;
        run.cloudSource = true;
    }
    if (format == F::PointCloudFormatCesium || format == F::PointCloudFormatSLPK) split = false;

    // These checks follow the format rules above because those can change the source.
    if (run.cloudSource && run.clouds.empty()) throw null_point_cloud();
    if (!run.cloudSource && !run.tiePoints) throw null_tie_points();

    const std::unique_ptr<PointCloudExporter> exporter = createPointCloudExporter(format);
    if (!exporter) throw std::runtime_error("Null writer");
    run.exporter = exporter.get();
    // Asked before any folder is created or data measured, so an unsuitable format fails early.
    if (run.cloudSource) exporter->requirePointCloudSupport();

    run.shift = params_.shift;
    // This format takes no shift. It is cleared in the run, so the matrix below, the extent and
    // the block scale all agree.
    if (format == F::PointCloudFormatCesium) run.shift = {0, 0, 0};
    const matrix4x4<double> shift = shiftMatrix(run.shift);

    // Coordinate systems: where the source's internal coordinates map to, and what the file is written in.
    CoordinateSystem world = localCrs();
    const matrix4x4<double> chunkMatrix = chunk->transform().matrix();
    // An unreferenced chunk has no place in the world, so its coordinates count as local.
    if (chunk->hasTransform()) world = chunk->worldCrs();
    CoordinateSystem sourceCrs = world;
    matrix4x4<double> sourceMatrix = chunkMatrix;
    if (run.cloudSource) {
        // The first cloud stands for the whole source when the output system is chosen; the extent
        // loop below still uses the own system of each cloud.
        const std::shared_ptr<PointCloud>& first = run.clouds.front();
        sourceCrs = localCrs();
        sourceMatrix = first->toWorld();
        if (first->isGeoreferenced()) sourceCrs = first->crs().isValid() ? first->crs() : world;
    }
    run.output = defaultPointCloudExportCrs(
        chunk, params_.point_clouds, run.cloudSource ? DataSource::PointCloudData : DataSource::TiePointsData);
    // Later assignments win: the default system, then this format's own choice, then a system
    // named in the parameters.
    if (format == F::PointCloudFormatCesium) run.output = isLocal(sourceCrs) ? localCrs() : CoordinateSystem(4326);
    if (params_.crs.isValid()) run.output = params_.crs;
    // Nothing chosen (an unreferenced chunk and no system given): the data's own local coordinates.
    if (!run.output.isValid()) run.output = localCrs();
    // Local output from referenced data needs an anchor on the ground. The point where the
    // source's internal origin lands becomes the origin of a topocentric system, so the file holds
    // coordinates near the data.
    if (isLocal(run.output) && !isLocal(sourceCrs)) {
        const double w = sourceMatrix(3, 3);
        // The translation column is divided by the matrix's last element, as the matrix may carry
        // a common scale there.
        const vector3<double> origin(sourceMatrix(0, 3) / w, sourceMatrix(1, 3) / w, sourceMatrix(2, 3) / w);
        run.output = CoordinateSystem::topocentric(sourceCrs, origin, true);
    }

    // Exporter options.
    exporter->outputCrs = run.output;
    exporter->outputTransform = shift;
    exporter->binary = params_.binary;
    exporter->saveColor = params_.save_point_color;
    exporter->saveNormal = params_.save_point_normal;
    exporter->saveIntensity = params_.save_point_intensity;
    exporter->saveClassification = run.cloudSource && params_.save_point_classification;
    // The source test has to come first: the cloud list may be empty for tie points, and front()
    // on an empty list is undefined. The first cloud answers for all of them.
    exporter->saveConfidence =
        run.cloudSource && params_.save_point_confidence && run.clouds.front()->hasPointConfidence();
    exporter->saveReturnNumber = params_.save_point_return_number;
    exporter->saveScanAngle = params_.save_point_scan_angle;
    exporter->saveSourceId = params_.save_point_source_id;
    exporter->saveTimestamp = params_.save_point_timestamp;
    exporter->saveIndex = params_.save_point_index;
    exporter->saveHeight = params_.save_point_height;
    exporter->saveImages = params_.save_images;
    exporter->colorsRgb8 = params_.colors_rgb_8bit;
    exporter->classes = params_.classes;
    exporter->rasterTransform = static_cast<std::int32_t>(params_.raster_transform);
    exporter->precision = params_.precision;
    exporter->singlePrecision = params_.no_double_precision;
    exporter->doublePrecision = params_.force_double_precision;
    exporter->imageFormat = params_.save_images ? static_cast<std::uint32_t>(params_.image_format) : 0;
    if (params_.save_comment) exporter->comment = params_.comment;
    if (params_.clip_to_region) exporter->regionBox = chunk->region();
    // Only writers with this flag get a viewpoint. If it cannot be transformed, the failure is
    // printed and the export goes on without it.
    if (exporter->flags() & 0x10000) {
        try {
            const CrsTransformer viewTransformer(matrix4x4<double>::identity(), world, projectionOf(run.output), shift);
            exporter->viewpoint = viewTransformer.transformViewpoint(params_.viewpoint);
        } catch (const std::runtime_error& e) {
            std::cout << "Failed to set writer viewpoint: " << e.what() << std::endl;
        }
    }

    run.path = params_.path;
    progress.status("Saving point cloud...");
    const std::filesystem::path folder = std::filesystem::path(run.path).parent_path();
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (!folder.empty()) std::filesystem::create_directories(folder);

    // The extent of the data in output coordinates, after the shift.
    if (run.cloudSource) {
        // A callback without a target keeps the measuring out of the export's progress.
        const ProgressCallback quiet;
        for (const std::shared_ptr<PointCloud>& cloud : run.clouds) {
            const CoordinateSystem cloudCrs =
                cloud->isGeoreferenced() ? (cloud->crs().isValid() ? cloud->crs() : world) : localCrs();
            const CrsTransformer transformer(cloud->toWorld(), cloudCrs, projectionOf(run.output), shift);
            const bbox3<double> box = cloud->boundingBox(transformer, quiet);
            // A cloud without a box in output coordinates adds nothing to the extent, but it stays
            // in the export list.
            if (box.isEmpty()) continue;
            run.extent.add(box.min);
            run.extent.add(box.max);
        }
    } else {
        const CrsTransformer transformer(chunkMatrix, world, projectionOf(run.output), shift);
        run.extent = run.tiePoints->extent(transformer, chunk->region(), true);
    }

    // Block subtasks run through here too; only the main task prints the size, so it appears once.
    if (params_.subtask == 0) {
        std::cout << "point cloud size: ";
        if (run.cloudSource) {
            std::uint64_t count = 0;
            for (const std::shared_ptr<PointCloud>& cloud : run.clouds) count += cloud->pointCount();
            std::cout << count;
        } else {
            std::cout << run.tiePoints->pointCount();
        }
        std::cout << " points" << std::endl;
    }

    const bbox2<double>& region = params_.region;
    if (split) {
        // False means that the blocks were handed to subtasks, so the export is not finished and
        // 100 percent must not be reported here.
        if (!exportBlocks(run, progress)) return;
    } else {
        bbox3<double> clip;
        // Without a region the clip box stays as constructed, and the extent plays no part in the
        // clipping.
        if (!region.isEmpty()) clip = clipBoxOf(region.x0, region.y0, region.x1, region.y1, run.extent);
        exportFile(run, clip, run.path, progress);
    }
    progress.progress(100);
}

// Lays a grid over the extent and writes one file per cell. It returns true when this call wrote
// its files itself, and false when it only queued subtasks.
bool TaskExportPointCloud::exportBlocks(const PointCloudExportRun& run, const ProgressCallback& progress) {
    bbox3<double> extent = run.extent;
    const bbox2<double>& region = params_.region;
    // The region replaces x and y but not z, so the grid may reach past the data or cover only
    // part of it.
    if (!region.isEmpty()) {
        extent.min.x = region.x0;
        extent.max.x = region.x1;
        extent.min.y = region.y0;
        extent.max.y = region.y1;
    }
    if (extent.isEmpty()) throw permanent_error("Empty extent");

    // Block sizes are metres on the ground: converted to output units at the extent's centre.
    const vector3<double> centre((extent.min.x + extent.max.x) / 2 + run.shift.x,
                                 (extent.min.y + extent.max.y) / 2 + run.shift.y,
                                 (extent.min.z + extent.max.z) / 2 + run.shift.z);
    // The shift was added back to the centre because the extent is already shifted, while the
    // scale depends on the true position in the output system.
    const vector2<double> scale = CoordinateSystem::scaleFactors2D(run.output, centre);
    // With 2 metres to the unit in x, a block of 100 metres spans 50 units.
    const double bw = params_.block_width / scale.x;
    const double bh = params_.block_height / scale.y;
    // Written as a negated comparison so that not a number is refused as well as zero and negative
    // sizes.
    if (!(bw > 0) || !(bh > 0) || !std::isfinite(bw) || !std::isfinite(bh))
        throw std::runtime_error("Invalid block size");

    auto exportBlock = [&](std::uint64_t i, std::uint64_t j, const ProgressCallback& part) {
        const double x0 = extent.min.x + double(i) * bw;
        const double y0 = extent.min.y + double(j) * bh;
        // Blocks at the far edges are trimmed: with x from 0 to 250 and a width of 100, column 2
        // covers 200 to 250.
        const bbox3<double> clip = clipBoxOf(x0, y0, std::min(extent.max.x, x0 + bw), std::min(extent.max.y, y0 + bh),
                                             extent);
        exportFile(run, clip, blockFilePath(run.path, i, j), part);
        part.progress(100);
    };

    if (params_.subtask == 1) {
        // The width comes from the parent task and is the divisor below, so zero must not get
        // through.
        if (params_.grid_width <= 0) throw std::runtime_error("Invalid grid width");
        const std::uint64_t width = static_cast<std::uint64_t>(params_.grid_width);
        const std::uint64_t index = workitemIndex();
        ProgressAdaptor part(progress, 0, 100);
        // Work items number the grid row by row: with a width of 4, index 9 is column 1 of row 2.
        exportBlock(index % width, index / width, part);
        return true;
    }

    // A length of 250 with blocks of 100 gives floor(2.5) + 1 = 3 columns. A length of 200 also
    // gives 3, the last one starting on the edge itself.
    const double columns = std::floor((extent.max.x - extent.min.x) / bw) + 1;
    const double rows = std::floor((extent.max.y - extent.min.y) / bh) + 1;
    // More blocks than a file system holds files is a block size far too small for the data.
    if (!(columns * rows <= 1e9)) throw std::runtime_error("Too many blocks: block size is too small");
    // Both counts are at least 1 and their product was limited above, so neither exceeds 1e9 and
    // the casts here and to the 32-bit grid width stay in range.
    const std::uint64_t nx = static_cast<std::uint64_t>(columns);
    const std::uint64_t ny = static_cast<std::uint64_t>(rows);
    std::cout << "exporting " << nx * ny << " blocks (" << nx << "x" << ny << ")" << std::endl;

    if (params_.subdivide_task) {
        // The copy carries all parameters, so a subtask measures the same extent and arrives at
        // the same grid. Its subtask value of 1 sends it into the single block branch above.
        auto copy = std::make_shared<TaskExportPointCloud>(*this);
        copy->params_.subtask = 1;
        copy->params_.grid_width = static_cast<std::int32_t>(nx);
        addSubtask(copy, nx * ny, 99);
        return false;
    }
    const double count = double(nx * ny);
    std::uint64_t k = 0;
    // Rows are the outer loop, which gives the same numbering as the work items of subtasks.
    for (std::uint64_t j = 0; j < ny; ++j) {
        for (std::uint64_t i = 0; i < nx; ++i, ++k) {
            // Of 8 blocks, the one with k = 2 reports from 25 to 37.5 percent.
            ProgressAdaptor part(progress, double(k) * 100 / count, double(k + 1) * 100 / count);
            exportBlock(i, j, part);
        }
    }
    return true;
}
