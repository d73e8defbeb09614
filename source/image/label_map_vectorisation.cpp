/*
 * Turns a label tile into a DCEL along pixel sides and gathers the DCELs of many tiles in one
 * shared structure. Each add call builds a local DCEL before it takes the merge lock, so the
 * costly tracing can run in parallel. An exception while tracing leaves the shared DCEL and the
 * tile count as they were.
 */
#include "image/label_map_vectorisation.h"

#include <stdexcept>

#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "geom/dcel_builder.h"
#include "image/contour_tracing.h"

namespace {

template <class T>
void vectoriseLabels(const any_image& img, DCEL& dcel) {
    const int64_t W = int64_t(img.width), H = int64_t(img.height);
    // Label of pixel (j, i), InvalidValue beyond the tile.
    auto label = [&](int64_t j, int64_t i) -> double {
        if (j < 0 || i < 0 || j >= W || i >= H) return DCEL::InvalidValue;
        return double(static_cast<const T*>(img.rowAddress(uint64_t(i)))[j]);
    };
    // Vertex ids of the corner row above and of the current row, which serve as start points for
    // the segments that end at the corner below or to the right.
    std::vector<uint64_t> previous(size_t(W + 1), DCEL::InvalidId), current(size_t(W + 1), DCEL::InvalidId);
    std::vector<DCELSegment> segments;
    for (int64_t i = 0; i <= H; ++i) {
        for (int64_t j = 0; j <= W; ++j) {
            const double ul = label(j - 1, i - 1), ur = label(j, i - 1), dl = label(j - 1, i), dr = label(j, i);
            // The tile's outline counts as boundary whatever the labels are, so a 1 x 1 tile gives
            // four vertices and four segments.
            const bool left = j > 0 && (i == 0 || i == H || ul != dl);
            const bool up = i > 0 && (j == 0 || j == W || ul != ur);
            // right and down add no segment here; they make sure that the vertex exists when the
            // next corner needs it as a start.
            const bool right = j < W && (i == 0 || i == H || ur != dr);
            const bool down = i < H && (j == 0 || j == W || dl != dr);
            current[size_t(j)] = DCEL::InvalidId;
            if (!(left || up || right || down)) continue;
            const uint64_t v = dcel.vertices.size();
            dcel.vertices.push_back({double(j + img.origin_x), double(i + img.origin_y)});
            current[size_t(j)] = v;
            // +x has the pixel of the previous row on its right (y up), +y the pixel of the next column.
            if (left) segments.push_back({current[size_t(j - 1)], v, ul, dl});
            if (up) segments.push_back({previous[size_t(j)], v, ur, ul});
        }
        std::swap(previous, current);
    }
    buildDCELFromSegments(dcel, segments);
    // Every boundary corner became a vertex, even in the middle of a straight side, hence this
    // step after the build.
    dcel.simplifyStraightRuns();
}

}  // namespace

void labelMapToDCEL(const any_image& labels, DCEL& dcel) {
    dcel.clear();
    if (labels.empty() || labels.width == 0 || labels.height == 0) return;
    if (labels.channels != 1) throw std::runtime_error("Multiple channels in map");
    if (labels.type == DT_UINT32)
        vectoriseLabels<uint32_t>(labels, dcel);
    else if (labels.type == DT_UINT8)
        vectoriseLabels<uint8_t>(labels, dcel);
    else
        throw std::runtime_error("Label map needs 8- or 32-bit unsigned labels");
}

TiledDCEL::TiledDCEL() = default;

void TiledDCEL::mergeLocked(const DCEL& local, bool labels) {
    // OpenMP requires an exception thrown in a critical region to be caught in that region, so it
    // is stored there and thrown again once the region has ended. The tile count grows after a
    // merge that returned normally.
    ParallelExceptionHolder holder;
    auto merge = [&]() {
        try {
            dcel.mergeTile(local);
            ++tileCount;
        } catch (...) {
            holder.capture(std::current_exception());
        }
    };
    // Each kind of tile has its own lock; progress is reported outside it so that a blocking callback
    // never holds up the other threads.
    if (labels) {
#pragma omp critical(corvantis_label_tile_merge)
        merge();
    } else {
#pragma omp critical(corvantis_contour_tile_merge)
        merge();
    }
    holder.rethrowIfFailed();
}

void TiledDCEL::addContourTile(const any_image& tile, const std::vector<double>& levels,
                               const ProgressCallback& progress, double noData) {
    progress.progress(0);
    DCEL local;
    traceContours(tile, levels, local, noData);
    progress.progress(50);
    mergeLocked(local, false);
    progress.progress(100);
}

void TiledDCEL::addLabelTile(const any_image& labels, const ProgressCallback& progress) {
    progress.progress(0);
    DCEL local;
    labelMapToDCEL(labels, local);
    progress.progress(50);
    mergeLocked(local, true);
    progress.progress(100);
}
