#pragma once

// Selection of parts of an 8-bit photo by regions for the photo view's mask tools. The photo is cut once
// into small regions along its edges (edge strength, then steepest-descent labelling); the magic wand
// selects every region touched by a flood fill of similar colour around a clicked pixel, the region brush
// the region under the pointer. The union of the selected regions is returned as polygons. Used from one
// thread.

#include <cstdint>
#include <vector>

#include "image/any_image.h"
#include "image/filters/polygon_masks.h"

class SelTools {
public:
    SelTools();

    // Segments a new photo (sharing its pixels), dropping earlier regions and selection. An empty photo
    // leaves the tool empty. Throws std::bad_cast for a photo that is not uint8 and "Unsupported channel
    // count" for channel counts other than 1 and 3.
    bool setImage(const any_image& image);
    // Selects the regions reached by a 4-connected fill of pixels whose colour differs from the clicked
    // one by less than the tolerance (largest channel difference). False for a point outside the photo or a
    // photo with other than 1 or 3 channels.
    bool magicWand(int32_t x, int32_t y);
    // Selects or deselects the region under the point; false outside the photo.
    bool select(uint64_t x, uint64_t y);
    bool deselect(uint64_t x, uint64_t y);
    // Traces the outline of the selection when it changed; false without a photo.
    bool updateContours();
    // Deselects everything; false when there are no regions.
    bool clearSelection();
    // The outline of the selection, traced again only when it changed.
    bool contours(PolygonSet& out);
    void reset();

    int32_t tolerance() const { return tolerance_; }
    void setTolerance(int32_t tolerance) { tolerance_ = tolerance; }
    uint64_t regionCount() const { return regionCount_; }
    const std::vector<int32_t>& labels() const { return labels_; }

private:
    bool setSelected(uint64_t x, uint64_t y, uint8_t flag);

    typed_image<uint8_t> image_;
    std::vector<int32_t> labels_;
    uint64_t regionCount_;
    std::vector<uint8_t> selected_;
    PolygonSet contours_;
    bool dirty_;
    int32_t tolerance_;
};

// |v - reference| per pixel, the largest over the channels; strides in bytes.
void colorDistance(const uint8_t* image, uint64_t stride, uint8_t* distance, uint64_t distanceStride, int32_t width,
                   int32_t height, int32_t channels, const uint8_t* reference);
// Marks with 1 in the width x height mask the pixels 4-connected to the seed whose distance is below the
// tolerance (scan-line fill); the rest 0. Returns true.
bool floodFillTolerance(const uint8_t* distance, uint64_t stride, uint8_t* mask, int32_t width, int32_t height,
                        int32_t seedX, int32_t seedY, int32_t tolerance);
// Fills the run of row y through x whose distances are below the tolerance; `left` and `right` receive
// the first columns beyond it (-1 and width at the row's ends). False when x itself is not below.
bool fillRun(const uint8_t* distance, uint64_t stride, int32_t width, uint8_t* mask, int32_t x, int32_t y,
             int32_t& left, int32_t& right, int32_t tolerance);
