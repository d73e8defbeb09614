#pragma once

#include <cstdint>
#include <vector>

#include "core/data_type.h"
#include "geom/dcel.h"
#include "image/any_image.h"

class ProgressCallback;

// Regions of a one-channel label tile (uint32 or uint8 labels) as a DCEL along pixel sides: every region
// a face with its outer contour first and its holes, every contour carrying the label on its right. The
// tile's origin_x/origin_y place its corners in the raster.
void labelMapToDCEL(const any_image& labels, DCEL& dcel);

// A DCEL assembled from tiles traced in parallel.
class TiledDCEL {
public:
    TiledDCEL();

    // Traces one elevation tile (adjacent tiles overlap by one pixel row or column) and merges it.
    // Progress 0 on entry, 50 when the merge begins, 100 at the end.
    void addContourTile(const any_image& tile, const std::vector<double>& levels, const ProgressCallback& progress,
                        double noData);
    // Vectorises one label tile (adjacent tiles share their border) and merges it.
    void addLabelTile(const any_image& labels, const ProgressCallback& progress);

    DCEL dcel;
    uint64_t tileCount = 0;
    typed_image<uint8_t> mask;

private:
    void mergeLocked(const DCEL& local, bool labels);
};
