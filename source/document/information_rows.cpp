// The sheets of the document, a chunk, tie points, tiled models, shapes, trajectories and masks.

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/number_text.h"
#include "core/progress_callback.h"
#include "crs/display_text.h"
#include "document/asset_base.h"
#include "document/asset_container.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/information.h"
#include "document/masks.h"
#include "document/shapes.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/workspace.h"

namespace {

std::string info(const char* text) {
    return translateText("Information", text);
}

// One lock serves both routine slots below. Being function-local statics, the lock and the slots
// are built on first use, so a library may register from its own static initializers whatever the
// initialization order.
std::mutex& routineMutex() {
    static std::mutex mutex;
    return mutex;
}

TiePointStatisticsRoutine& statisticsRoutine() {
    static TiePointStatisticsRoutine routine;
    return routine;
}

MarkerProjectionCountRoutine& markerRoutine() {
    static MarkerProjectionCountRoutine routine;
    return routine;
}

std::string number(double value) {
    return formatNumber(value, 'g', 6);
}

}  // namespace

void documentInfoRows(const std::shared_ptr<Workspace>& document, Information::Sheet& sheet) {
    // A missing document leaves the sheet as it is, whereas chunkInfoRows throws for a missing
    // frame or chunk.
    if (!document) return;
    if (const std::size_t chunks = document->chunkCount()) sheet.emplace_back(info("Chunks"), toStringULong(chunks));
    provenanceInfoRows(*document, sheet);
}

void chunkInfoRows(const std::shared_ptr<Frame>& frame, bool detailed, Information::Sheet& sheet) {
    // Both checks come before the first row is added, so a throw leaves the sheet unchanged.
    if (!frame) throw null_frame();
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    const std::size_t images = chunk->cameraCount(camera_filter::Regular);
    const std::size_t alignedImages = chunk->cameraCount(camera_filter::Regular | camera_filter::Aligned);
    std::size_t scans = 0, alignedScans = 0;
    // The scans are walked rather than counted by a filter, which gives the total and the aligned
    // number in one pass.
    for (const auto& scan : chunk->assetBases(object_type::PointCloud, asset_filter::LaserScan)) {
        ++scans;
        if (scan->isAligned(false)) ++alignedScans;
    }
    // The total decides about both rows: with 12 images and none aligned the sheet shows 12 and 0,
    // while a chunk without images shows neither row.
    if (images != 0) {
        sheet.emplace_back(info("Images"), toStringULong(images));
        sheet.emplace_back(info("Aligned images"), toStringULong(alignedImages));
    }
    if (scans != 0) {
        sheet.emplace_back(info("Laser scans"), toStringULong(scans));
        sheet.emplace_back(info("Aligned laser scans"), toStringULong(alignedScans));
    }
    if (const std::size_t markers = chunk->markerCount(0)) sheet.emplace_back(info("Markers"), toStringULong(markers));
    if (const std::size_t scalebars = chunk->scalebarCount(0))
        sheet.emplace_back(info("Scale bars"), toStringULong(scalebars));
    // A single frame gets no row; the count appears from two frames on.
    if (const std::size_t frames = chunk->frameCount(); frames > 1)
        sheet.emplace_back(info("Frames"), toStringULong(frames));
    // The brief form ends here; the coordinate settings below belong to the detailed one.
    if (!detailed) return;
    sheet.emplace_back(info("Coordinate system"), crsDisplayName(chunk->crs()));
    // A row for cameras or markers appears only when the chunk holds a separate system for them,
    // so its absence means the system above is the one to read.
    if (chunk->hasCameraCrs()) sheet.emplace_back(info("Camera coordinate system"), crsDisplayName(chunk->cameraCrs()));
    if (chunk->hasMarkerCrs()) sheet.emplace_back(info("Marker coordinate system"), crsDisplayName(chunk->markerCrs()));
    sheet.emplace_back(info("Rotation angles"), rotationAnglesName(chunk->eulerAngles()));
}

// tiePointSheetRows inserts at fixed places among these rows: three rows come up to and including
// "Key points" when there are tracks, one when there are none. A row added, dropped or moved up
// there needs the same change in its index.
void tiePointsInfoRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet) {
    if (!tiePoints) return;
    const std::shared_ptr<Frame> frame = tiePoints->frame();
    // Tie points outside a chunk produce no rows, which tiePointSheetRows takes as its sign to
    // skip the statistics.
    const std::shared_ptr<Chunk> chunk = frame ? frame->chunk() : nullptr;
    if (!chunk) return;
    if (tiePoints->tracks()) {
        sheet.emplace_back(info("Points"), formatGrouped(tiePoints->pointCount(true)) + " " + info("of") + " " +
                                               formatGrouped(tiePoints->trackCount()));
        sheet.emplace_back(info("Point colors"), bandsSummary(tiePoints->bands(), tiePoints->dataType()));
    }
    // The size makes each block read its index if it has not yet, so building this sheet can touch
    // the disk and can throw project_io_error. The sets themselves stay unread.
    sheet.emplace_back(info("Key points"),
                       tiePoints->keypointBlocksEmpty() ? info("No") : formatSize(tiePoints->keypointBlocksDataSize()));
    sheet.emplace_back(info("Average tie point multiplicity"), number(tiePoints->projectionsPerTrack()));
    // Matching is recorded on the tie points, alignment and optimization on the chunk.
    MetaData meta = tiePoints->upgradedMeta();
    const MetaData chunkMeta = chunk->meta();
    // The groups are copied into a local copy of the metadata, so the asset is not changed. This
    // has to happen before the two calls below, which look only at what they are given.
    MetaData::copyGroup(meta, chunkMeta, "AlignCameras");
    MetaData::copyGroup(meta, chunkMeta, "OptimizeCameras");
    alignmentParameterRows(meta, sheet);
    optimizationParameterRows(meta, sheet);
    assetCommonInfoRows(*tiePoints, sheet);
}

void tiledModelInfoRows(const std::shared_ptr<TiledModel>& model, Information::Sheet& sheet) {
    if (!model) return;
    sheet.emplace_back(info("Texture"), bandsSummary(bandNamesOfLayout(model->channelLayout()), model->dataType()));
    const MetaData meta = model->upgradedMeta();
    depthMapsParameterRows(meta, sheet);
    pointCloudParameterRows(meta, sheet);
    tiledModelParameterRows(meta, sheet);
    assetCommonInfoRows(*model, sheet);
}

void shapesInfoRows(const std::shared_ptr<Shapes>& shapes, Information::Sheet& sheet) {
    if (!shapes) return;
    const Shapes::TypeCounts counts = shapes->typeCounts();
    // The same number indexes the counts and names the geometry type, so the bound has to agree
    // with both. Types without shapes get no row.
    for (int type = 0; type < 8; ++type)
        if (counts[type] != 0) sheet.emplace_back(geometryTypeName(type), toStringULong(counts[type]));
    sheet.emplace_back(info("Coordinate system"), projectionDisplayName(shapes->projection()));
}

void trajectoryInfoRows(const std::shared_ptr<Trajectory>& trajectory, Information::Sheet& sheet) {
    if (!trajectory) return;
    sheet.emplace_back(info("Points"), formatGrouped(static_cast<std::uint64_t>(trajectory->pointCount())));
    const double first = trajectory->minTime(), last = trajectory->maxTime();
    // A 0 at either end counts as no time, and the rotation row is left out together with the
    // times. With times 100 and 160 the total is the duration of 60 seconds.
    if (first != 0 && last != 0) {
        sheet.emplace_back(info("Min time"), formatNumber(first, 'f', 1));
        sheet.emplace_back(info("Max time"), formatNumber(last, 'f', 1));
        sheet.emplace_back(info("Total time"), formatDuration(last - first));
        sheet.emplace_back(info("Rotation info"), trajectory->hasRotation());
    }
    if (const CoordinateSystem crs = trajectory->crs(); crs.isValid())
        sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
    assetCommonInfoRows(*trajectory, sheet);
}

// A later registration replaces the earlier one, and an empty routine unregisters it, after which
// tiePointStatisticsRows throws again.
void setTiePointStatisticsRoutine(TiePointStatisticsRoutine routine) {
    std::lock_guard<std::mutex> lock(routineMutex());
    statisticsRoutine() = std::move(routine);
}

void setMarkerProjectionCountRoutine(MarkerProjectionCountRoutine routine) {
    std::lock_guard<std::mutex> lock(routineMutex());
    markerRoutine() = std::move(routine);
}

void markerInfoRows(const std::shared_ptr<Marker>& marker, Information::Sheet& sheet) {
    if (!marker) return;
    // The routine is copied under the lock and called after its release, so a long computation
    // does not block a registration, and a routine that registers another does not deadlock.
    MarkerProjectionCountRoutine routine;
    {
        std::lock_guard<std::mutex> lock(routineMutex());
        routine = markerRoutine();
    }
    if (!routine) throw std::runtime_error("No marker statistics routine is registered");
    sheet.emplace_back(info("Projections"), toStringInt(routine(*marker)));
}

void masksInfoRows(const std::shared_ptr<Masks>& masks, Information::Sheet& sheet) {
    if (!masks) return;
    sheet.emplace_back(info("Count"), toStringULong(masks->keys().size()));
    assetCommonInfoRows(*masks, sheet);
}

void tiePointStatisticsRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet,
                            const ProgressCallback& progress) {
    if (!tiePoints) return;
    TiePointStatisticsRoutine routine;
    {
        std::lock_guard<std::mutex> lock(routineMutex());
        routine = statisticsRoutine();
    }
    if (!routine) throw std::runtime_error("No tie point statistics routine is registered");
    const TiePointStatistics s = routine(*tiePoints, progress);
    const std::string pix = translateText("Units", "pix");
    // A mean size of 0 means there are no key point sizes to relate the errors to, so one row
    // gives the scaled RMS and maximum, as in "0.4 (1.9 max)". Otherwise each scaled error is
    // followed by its pixel value, as in "0.4 (0.8 pix)".
    if (s.meanKeypointSize != 0) {
        sheet.emplace_back(info("RMS reprojection error"),
                           number(s.rmsScaled) + " (" + number(s.rmsPixels) + " " + pix + ")");
        sheet.emplace_back(info("Max reprojection error"),
                           number(s.maxScaled) + " (" + number(s.maxPixels) + " " + pix + ")");
        sheet.emplace_back(info("Mean key point size"), number(s.meanKeypointSize) + " " + pix);
    } else {
        sheet.emplace_back(info("Reprojection error"),
                           number(s.rmsScaled) + " (" + number(s.maxScaled) + " " + info("max") + ")");
    }
}

void tiePointSheetRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet,
                       const ProgressCallback& progress) {
    // Rows are gathered here and appended to the caller's sheet at the very end. An exception from
    // the statistics therefore leaves that sheet untouched, and the insertion index counts from
    // the first tie point row even if the sheet already holds others.
    Information::Sheet rows;
    tiePointsInfoRows(tiePoints, rows);
    if (!tiePoints || rows.empty()) {
        sheet.insert(sheet.end(), rows.begin(), rows.end());
        return;
    }
    // The slow statistics go where the dialog showed "updating..." while they were computed.
    const std::size_t at = std::min<std::size_t>(tiePoints->tracks() ? 3 : 1, rows.size());
    progress.progress(10);
    Information::Sheet statistics;
    {
        // The statistics report their own progress, which is mapped onto the last tenth of the
        // caller's range.
        ProgressAdaptor mapped(progress, 90, 100);
        tiePointStatisticsRows(tiePoints, statistics, mapped);
    }
    // With tracks the statistics follow "Points", "Point colors" and "Key points" at index 3;
    // without tracks they follow "Key points" at index 1.
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), statistics.begin(), statistics.end());
    sheet.insert(sheet.end(), rows.begin(), rows.end());
    progress.progress(100);
}
