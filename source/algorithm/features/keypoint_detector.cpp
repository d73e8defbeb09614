/*
 * Turns a photo into two described and coloured keypoint sets, split into tiles when the scale
 * space of the whole would need too much memory. detect clears the sets, picks the grid and calls
 * detectTiled, which runs detectTile on each region and merges the results in full-image
 * coordinates. detectTile does the real work: grey conversion, detection, selection, orientation,
 * description, colours. The pipeline is kept between tiles and photos as mutable state, so one
 * detector must not run two detections at once.
 */
#include "algorithm/features/keypoint_detector.h"

#include "image/image_helpers.h"

#include <omp.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "algorithm/features/feature_pipelines.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/gaussian_pyramid.h"
#include "algorithm/features/keypoint_colors.h"
#include "algorithm/features/keypoints.h"
#include "core/omp_toggle.h"
#include "image/resampling/resize.h"

namespace {

// One byte less than 8 GiB, as tileGrid accepts an estimate equal to the limit.
constexpr uint64_t kTileMemoryLimit = (uint64_t(1) << 33) - 1;

// Type 1 selects the blob detector and any other value the corner detector, which takes no
// weak-point flag.
std::unique_ptr<KeypointDetectorPrivate::FeatureDetector> makePipeline(int32_t type, int32_t mode, float threshold,
                                                                      bool binary, bool weak) {
    if (type == 1) return std::make_unique<BlobDetector>(mode, threshold, binary, weak);
    return std::make_unique<CornerDetector>(mode, threshold, binary);
}

// A tile's part of a limit, rounded to nearest: 1000 at a share of 0.25 gives 250. The result is
// at least 1, because 0 means "no limit": 10 at a share of 0.04 would otherwise drop to 0 and lift
// the limit for that tile.
int32_t tileLimit(int32_t limit, double share) {
    if (limit == 0) return 0;
    const double v = std::trunc(double(limit) * share + 0.5);
    return v < 1 ? 1 : static_cast<int32_t>(v);
}

}  // namespace

typed_image<float> detectionGrey(const any_image& image) {
    const ChannelLayout grey = ChannelLayout::fromFormat(ChannelLayout::Gray);
    if (image.type == DT_UINT8) {
        // 8-bit values are the scale itself: no rounding through 0..1.
        typed_image<float> out;
        out = image.convertTo(grey, DT_FLOAT32, false);
        return out;
    }
    typed_image<float> converted;
    converted = image.convertTo(grey, DT_FLOAT32, true);
    typed_image<float> out(converted.width, converted.height, 1);
    out.setLayout(grey);
    const int64_t h = static_cast<int64_t>(out.height);
#pragma omp parallel for schedule(static) num_threads(OMPToggle::use_omp_ ? omp_get_max_threads() : 1)
    for (int64_t y = 0; y < h; ++y) {
        const float* s = converted.row(static_cast<uint64_t>(y));
        float* d = out.row(static_cast<uint64_t>(y));
        // Brings the 0..1 values to the 8-bit scale: a 16-bit 65535 arrives as 1 and ends as 255,
        // like a white 8-bit pixel.
        for (uint64_t x = 0; x < out.width; ++x) d[x] = s[x] * 255.0f;
    }
    return out;
}

// The mode is stored beside the detector so that detectTile can tell when setDownscale has made it
// outdated.
struct KeypointDetector::Pipeline {
    int32_t mode;
    std::unique_ptr<KeypointDetectorPrivate::FeatureDetector> detector;
};

KeypointDetector::KeypointDetector(const KeypointDetectorSettings& s)
    : downscale_(s.downscale),
      blobThreshold_(s.blob_threshold),
      detectorType_(s.detector_type),
      binaryFeatures_(s.binary_features),
      filterWeakPoints_(s.filter_weak_points) {}

// Defined here because unique_ptr needs the complete Pipeline type to delete it.
KeypointDetector::~KeypointDetector() = default;

KeypointDetector::KeypointDetector(const KeypointDetector& other)
    : downscale_(other.downscale_),
      blobThreshold_(other.blobThreshold_),
      detectorType_(other.detectorType_),
      binaryFeatures_(other.binaryFeatures_),
      filterWeakPoints_(other.filterWeakPoints_) {}

KeypointDetector& KeypointDetector::operator=(const KeypointDetector& other) {
    if (this != &other) {
        // detectTile compares the mode alone, so a pipeline kept across the assignment could go on
        // with the old threshold or detector type.
        pipeline_.reset();
        downscale_ = other.downscale_;
        blobThreshold_ = other.blobThreshold_;
        detectorType_ = other.detectorType_;
        binaryFeatures_ = other.binaryFeatures_;
        filterWeakPoints_ = other.filterWeakPoints_;
    }
    return *this;
}

bool KeypointDetector::useDevice(const gpu::Device&) { return false; }

void KeypointDetector::setDownscale(int32_t d) { downscale_ = d; }

uint64_t KeypointDetector::memoryEstimate(uint64_t w, uint64_t h) const {
    return GaussianPyramid::memoryEstimate(w, h, downscale_, 4, 3);
}

// Starts with the whole image and adds a column while the tile is wider than tall, otherwise a
// row, until the estimate fits. A 10000 x 6000 image that does not fit is tried as 5000 x 6000,
// then as 5000 x 3000. Tiles of 32 pixels or less end the search whatever their estimate.
void KeypointDetector::tileGrid(uint64_t W, uint64_t H, uint64_t& nx, uint64_t& ny) const {
    nx = ny = 1;
    uint64_t tw = W, th = H;
    while (std::max(tw, th) > 32) {
        tw = (W + nx - 1) / nx;
        th = (H + ny - 1) / ny;
        if (memoryEstimate(tw, th) <= kTileMemoryLimit) break;
        if (tw > th)
            ++nx;
        else
            ++ny;
    }
}

std::string KeypointDetector::tilePlanLine(uint64_t W, uint64_t H, uint64_t nx, uint64_t ny) {
    std::ostringstream line;
    line << "[CPU] processing " << W << "x" << H << " image using " << (W + nx - 1) / nx << "x" << (H + ny - 1) / ny
         << " tiles\n";
    return line.str();
}

void KeypointDetector::detect(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1,
                              int32_t limit, int32_t preselectionLimit, bool guided) {
    // Both sets start empty, so that a detection repeated after a failure never appends to an earlier attempt.
    set0.clear();
    set1.clear();
    if (!mask.empty() && mask.type != DT_UINT8) throw std::bad_cast();
    uint64_t nx = 1, ny = 1;
    tileGrid(image.width, image.height, nx, ny);
    detectTiled(image, mask, set0, set1, limit, preselectionLimit, guided, nx, ny);
}

// Tiles adjoin without overlap, with sizes rounded up so that the last row and column may be
// smaller. The results are appended, so the caller has to pass empty sets, as detect does.
void KeypointDetector::detectTiled(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1,
                                   int32_t limit, int32_t preselectionLimit, bool guided, uint64_t nx, uint64_t ny) {
    if (nx <= 1 && ny <= 1) {
        detectTile(image, mask, set0, set1, limit, preselectionLimit, guided);
        return;
    }
    const uint64_t W = image.width, H = image.height;
    const uint64_t tw = (W + nx - 1) / nx, th = (H + ny - 1) / ny;
    std::cout << tilePlanLine(W, H, nx, ny) << std::flush;
    set0.width = set1.width = W;
    set0.height = set1.height = H;
    for (uint64_t j = 0; j < ny; ++j) {
        const uint64_t y0 = j * th;
        if (y0 >= H) break;
        for (uint64_t i = 0; i < nx; ++i) {
            const uint64_t x0 = i * tw;
            // Rounding up can use up the width early: 9 pixels in 6 columns give tiles of 2
            // starting at 0, 2, 4, 6 and 8, and a sixth would start at 10.
            if (x0 >= W) break;
            const uint64_t x1 = std::min(W, x0 + tw), y1 = std::min(H, y0 + th);
            const any_image tile = imageRegion(image, x0, y0, x1 - x0, y1 - y0);
            any_image tileMask;
            if (mask.empty()) {
                tileMask = typed_image<uint8_t>();
            } else {
                if (mask.type != DT_UINT8) throw std::bad_cast();
                tileMask = imageRegion(mask, x0, y0, x1 - x0, y1 - y0);
            }
            // The limits are shared out by area and rounded per tile, so their sum can differ from
            // the whole: a limit of 2 on four equal tiles allows 1 in each.
            const double share = double((x1 - x0) * (y1 - y0)) / double(W * H);
            Keypoints t0, t1;
            detectTile(tile, tileMask, t0, t1, tileLimit(limit, share), tileLimit(preselectionLimit, share), guided);
            const float dx = static_cast<float>(x0), dy = static_cast<float>(y0);
            for (Keypoints* t : {&t0, &t1})
                for (KeypointRecord& p : t->points) {
                    // The shift comes after detectTile, which samples the colours in tile
                    // coordinates.
                    p.x += dx;
                    p.y += dy;
                }
            set0.append(t0);
            set1.append(t1);
        }
    }
}

void KeypointDetector::detectTile(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1,
                                  int32_t L, int32_t Lp, bool guided) {
    const typed_image<float> grey = detectionGrey(image);
    // Only the first-octave mode changes between photos of one run; the other settings are fixed at
    // construction.
    if (!pipeline_ || pipeline_->mode != downscale_) {
        // Frees the old scale space before the new one is built, so that the two never take up
        // memory together.
        pipeline_.reset();
        pipeline_ = std::make_unique<Pipeline>(
            Pipeline{downscale_, makePipeline(detectorType_, downscale_, blobThreshold_, binaryFeatures_, filterWeakPoints_)});
    }
    KeypointDetectorPrivate::FeatureDetector* pipeline = pipeline_->detector.get();
    FeaturePoints M, Q;
    if (grey.empty()) {
        // Nothing to detect in: both sets describe the region without points.
        set0.clear();
        set1.clear();
        set0.width = set1.width = image.width;
        set0.height = set1.height = image.height;
        // The descriptor kind is filled in even without points, so an empty set still tells which
        // distance it belongs to.
        set0.dimension = set1.dimension = binaryFeatures_ ? 63 : 128;
        set0.distanceType = set1.distanceType = binaryFeatures_ ? Keypoints::kHamming : Keypoints::kEuclidean;
        return;
    }
    pipeline->detect(grey, M);
    // Masked and weak points go before the selection, so that they use up none of the limits.
    if (!mask.empty()) M.removeMaskedPoints(mask);
    if (filterWeakPoints_) M.removeWeakPoints();
    uint64_t limit = L > 0 ? static_cast<uint64_t>(L) : 0;
    uint64_t strong = 0;
    if (L != 0) {
        strong = guided ? static_cast<uint64_t>(strongPointCount(L)) : 0;
    } else if (guided) {
        // Without a limit the count of strong points is derived from the points found, capped to
        // fit its int32 argument. Both values are taken before orientation and serve both
        // selections of M.
        limit = M.size();
        strong = static_cast<uint64_t>(strongPointCount(static_cast<int32_t>(std::min<uint64_t>(limit, INT32_MAX))));
    }
    const uint64_t preselection = Lp > 0 ? static_cast<uint64_t>(Lp) : 0;
    // Q has to be drawn first, from all points; the next line cuts M in place.
    pipeline->select(M, Q, 0, preselection);
    pipeline->select(M, M, limit, strong);
    pipeline->orient(M);
    pipeline->orient(Q);
    // Orientation can turn one point into several (HistogramOrienter makes up to 10), so both
    // selections run again to bring the sets back within their limits before the descriptors are
    // computed.
    pipeline->select(Q, Q, 0, preselection);
    pipeline->select(M, M, limit, strong);
    pipeline->describe(M, set0);
    pipeline->describe(Q, set1);
    // The member downscale() hides the free function, hence the leading colons. The factor 4 must
    // match the divisor in both calls below, or the samples would come from the wrong places.
    const any_image reduced = ::downscale(image, 4);
    sampleKeypointColors(reduced, 4, set0, set0.colors);
    sampleKeypointColors(reduced, 4, set1, set1.colors);
}
