// The parts of CPU detection on small synthetic images: pyramid geometry, limits and tile plans, the filters,
// blob and corner detection, orientation, descriptors, colours, and images that must give empty sets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "algorithm/features/feature_pipelines.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/gaussian_pyramid.h"
#include "algorithm/features/gradient_grid_descriptor.h"
#include "algorithm/features/harris_detector.h"
#include "algorithm/features/histogram_orienter.h"
#include "algorithm/features/keypoint_colors.h"
#include "algorithm/features/keypoint_detector.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/features/log_detector.h"
#include "algorithm/features/mldb_descriptor.h"
#include "core/system_info.h"

namespace {

// Everything written to standard output while `run` runs.
template <class Run>
std::string captureOutput(Run&& run) {
    // The capture is global to the process and cannot be nested, so `run` must not start one of
    // its own.
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// Bright and dark Gaussian blobs of a few sizes on a mid-grey background, 8-bit, centred on pixel centres (a
// blob centred between two pixels ties them, and ties are no extrema).
typed_image<uint8_t> blobs(uint64_t w, uint64_t h) {
    typed_image<uint8_t> image(w, h, 1);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            double v = 128;
            for (int k = 0; k < 12; ++k) {
                // A grid of 4 columns and 3 rows, 60 pixels apart, with sizes 2, 3.5 and 5 in
                // turn; even ones are bright, odd ones dark. Blob 5 is centred at (90.5, 90.5),
                // has size 5 and takes pixel (90, 90) down to about 38.
                const double cx = 30.5 + (k % 4) * 60.0, cy = 30.5 + (k / 4) * 60.0, s = 2.0 + k % 3 * 1.5;
                const double d2 = (x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy);
                v += (k % 2 ? -90 : 90) * std::exp(-d2 / (2 * s * s));
            }
            image.at(x, y, 0) = uint8_t(std::clamp(v, 0.0, 255.0));
        }
    return image;
}

TEST(GaussianPyramid, SigmasSizesAndMemory) {
    GaussianPyramid p;
    p.init(0, 3, 5, 3, 1.6f);
    // Each level is the one before times the cube root of 2, starting from 1.6, so level 3 has
    // exactly doubled to 3.2.
    const float expected[5] = {1.6f, 2.0159f, 2.5398f, 3.2f, 4.0317f};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(p.sigmas[k], expected[k], 1e-4f);
    typed_image<float> image(100, 60, 1);
    for (uint64_t i = 0; i < 6000; ++i) static_cast<float*>(image.data)[i] = float(i % 17);
    p.build(image);
    // Octave 0 is enlarged to twice the size less one, 2 * 100 - 1 = 199 and 2 * 60 - 1 = 119.
    // Octave 1 has the photo's own size and octave 2 half of it.
    EXPECT_EQ(p.octaves[0].width, 199u);
    EXPECT_EQ(p.octaves[0].height, 119u);
    EXPECT_EQ(p.octaves[1].width, 100u);
    EXPECT_EQ(p.octaves[2].height, 30u);
    // The pointer is kept to compare it after the second build; a new allocation would show up as
    // a different address.
    const float* level = p.octaves[0].level(0);
    p.build(image);  // the same size reuses the buffers
    EXPECT_EQ(p.octaves[0].level(0), level);
    EXPECT_EQ(GaussianPyramid::memoryEstimate(100, 60, 0, 1, 3), 473700u);
    GaussianPyramid decimated;
    decimated.init(2, 1, 5, 3, 1.6f);
    typed_image<float> odd(101, 61, 1);
    decimated.build(odd);
    // Odd sizes round up when halved: 101 becomes 51 and 61 becomes 31.
    EXPECT_EQ(decimated.octaves[0].width, 51u);
    EXPECT_EQ(decimated.octaves[0].height, 31u);
    typed_image<float> none;
    EXPECT_THROW(p.build(none), std::runtime_error);
}

TEST(DetectionLimits, BudgetsAndTilePlans) {
    // The limit counts per million pixels: 6000 x 4000 is 24 of them, times 1000. The second image
    // would come to 4,000,000,000, more than a 32-bit signed integer holds, and is capped at
    // 1,000,000,000.
    EXPECT_EQ(keypointLimitForImage(6000, 4000, 1000), 24000);
    EXPECT_EQ(keypointLimitForImage(200000, 200000, 100000), 1000000000);
    // A tenth of the limit, but at least 2000: 15,000 would give 1500 and is raised.
    EXPECT_EQ(strongPointCount(24000), 2400);
    EXPECT_EQ(strongPointCount(15000), 2000);

    KeypointDetectorSettings settings;
    settings.downscale = 0;
    KeypointDetector detector(settings);
    EXPECT_EQ(detector.memoryEstimate(30000, 20000), 63748000100u);
    uint64_t nx = 0, ny = 0;
    // Splitting into 3 by 3 gives tiles of 10000 by 6667, as 20000 / 3 is rounded up. That tile
    // size is what the next estimate is asked for.
    detector.tileGrid(30000, 20000, nx, ny);
    EXPECT_EQ(nx, 3u);
    EXPECT_EQ(ny, 3u);
    EXPECT_EQ(detector.memoryEstimate(10000, 6667), 7083083420u);
    EXPECT_EQ(KeypointDetector::tilePlanLine(30000, 20000, nx, ny),
              "[CPU] processing 30000x20000 image using 10000x6667 tiles\n");
    detector.tileGrid(8000, 6000, nx, ny);
    EXPECT_EQ(nx * ny, 1u);
    detector.setDownscale(1);
    // One downscale step halves both sides, so the estimate per pixel falls to a quarter, from
    // about 106 bytes to about 27.
    EXPECT_EQ(detector.memoryEstimate(4000, 3000), 318750080u);
}

TEST(KeypointFilters, WeakPointsAndMasks) {
    FeaturePoints set;
    // Responses run from 1 to 100, so the two removed points must be those with 1 and 2, and the
    // first one left has 3.
    for (int i = 1; i <= 100; ++i) set.push_back(KeyPoint{float(i), 1, 0, 1, 0, float(i), 0, 0, 0}, nullptr);
    const std::string line = captureOutput([&] { set.removeWeakPoints(); });
    EXPECT_EQ(line, "filtered 2 out of 100 weak points (2%)\n");
    EXPECT_EQ(set.size(), 98u);
    EXPECT_EQ(set.points()[0].response, 3.0f);

    FeaturePoints one;
    one.push_back(KeyPoint{1, 1, 0, 1, 0, 0.5f, 0, 0, 0}, nullptr);
    // A set of a single point must not be emptied by the filter. The capture here only keeps the
    // printed line out of the test log.
    captureOutput([&] { one.removeWeakPoints(); });
    EXPECT_EQ(one.size(), 1u);

    // Octave 1 of base 1/2 maps x 10.5 to pixel 10; octave 0 maps it to pixel 5.
    FeaturePoints masked;
    masked.width = 20;
    masked.height = 4;
    masked.push_back(KeyPoint{10.5f, 0.5f, 0, 1, 0, 1, 1, 0, 0}, nullptr);
    masked.push_back(KeyPoint{10.5f, 0.5f, 0, 1, 0, 1, 0, 0, 0}, nullptr);
    typed_image<uint8_t> mask(20, 4, 1);
    std::memset(mask.data, 0, 80);
    // Only pixel 10 of the top row is set. The point that maps there is kept and the one that maps
    // to pixel 5 goes, so a non-zero mask value means keep.
    mask.at(10, 0, 0) = 255;
    masked.removeMaskedPoints(mask);
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked.points()[0].octave, 1);
    // An empty mask removes nothing, unlike a mask full of zeros.
    masked.removeMaskedPoints(typed_image<uint8_t>());
    EXPECT_EQ(masked.size(), 1u);
}

TEST(BlobDetection, FindsBrightAndDarkBlobsWhereTheyAre) {
    LoG log(1, 6, 3, 10, 1.6f, 4.0f, 7.0f);
    FeaturePoints points;
    log.detect(blobs(240, 180), points);
    // Every strong point sits on a blob centre with the blob's polarity (the weak ones are the rings around the
    // small blobs); blobs whose margin of 7 sizes leaves the octave are not found.
    std::set<int> found;
    for (uint64_t i = 0; i < points.size(); ++i) {
        const KeyPoint& p = points.points()[i];
        // Detection leaves the angle at -1; directions are assigned later, by the orientation
        // step.
        EXPECT_EQ(p.angle, -1.0f);
        if (p.response < 50) continue;
        const float scale = octaveScale(p.octave, 1);
        // Coordinates count from pixel edges, so the half pixel is taken off before scaling and
        // put back after. At a scale of 0.5, x = 60.5 becomes 60 * 0.5 + 0.5 = 30.5.
        const float x = (p.x - 0.5f) * scale + 0.5f, y = (p.y - 0.5f) * scale + 0.5f;
        int nearest = -1;
        // With centres 60 pixels apart and a radius of 1, no more than one blob can match.
        for (int k = 0; k < 12; ++k)
            if (std::hypot(x - (30.5f + (k % 4) * 60.0f), y - (30.5f + (k / 4) * 60.0f)) < 1) nearest = k;
        ASSERT_GE(nearest, 0) << x << " " << y;
        EXPECT_EQ(p.class_id, nearest % 2 ? 0 : 1);
        EXPECT_NEAR(p.size * scale, 2.0 + nearest % 3 * 1.5, 0.5);
        found.insert(nearest);
    }
    // Size 5 needs a margin of 35 pixels, which blobs 2, 8 and 11 lack, being about 30 from a
    // border. Blob 5 has the same size but sits in the middle and is found. Size 3.5 needs only
    // 24.5, so the other blobs all fit.
    EXPECT_EQ(found.size(), 9u);
    // A plateau gives nothing; so do octaves too small to search.
    typed_image<float> flat(64, 64, 1);
    for (uint64_t i = 0; i < 64 * 64; ++i) static_cast<float*>(flat.data)[i] = 100;
    // The set still holds the points of the first image, so the zero below also shows that
    // detection replaces old contents.
    log.detect(flat, points);
    EXPECT_EQ(points.size(), 0u);
}

TEST(Orientation, RemovesFlatAndBorderPointsAndCopiesTwoPeaks) {
    // A vertical step edge: one direction.
    const uint64_t w = 64, h = 64;
    std::vector<float> edge(w * h);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) edge[y * w + x] = x < 32 ? 10.0f : 200.0f;
    float angles[10];
    EXPECT_EQ(HistogramOrienter::directions(edge.data(), w, h, 32.5f, 32.5f, 2.0f, angles), 1);
    EXPECT_NEAR(std::fabs(angles[0]), 0.0, 0.1);  // brighter to the right: gradient along +x
    const std::vector<float> flat(w * h, 5.0f);
    // An image without any gradient has no direction to offer, so the count is zero and such a
    // point can be dropped.
    EXPECT_EQ(HistogramOrienter::directions(flat.data(), w, h, 32.5f, 32.5f, 2.0f, angles), 0);
    EXPECT_EQ(HistogramOrienter::directions(edge.data(), w, h, 5.5f, 32.5f, 2.0f, angles), 0);  // window leaves
    // A corner of two edges of equal strength: two directions.
    std::vector<float> corner(w * h);
    // The quadrants hold 0, 100, 100 and 200, so the step across x is as strong as the one across
    // y and neither peak outweighs the other.
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) corner[y * w + x] = (x < 32 ? 0.0f : 100.0f) + (y < 32 ? 0.0f : 100.0f);
    // Fatal, because the second angle is read below and would otherwise be left over from an
    // earlier call.
    ASSERT_EQ(HistogramOrienter::directions(corner.data(), w, h, 32.5f, 32.5f, 2.0f, angles), 2);
    EXPECT_NEAR(angles[0], -1.5708, 0.1);  // brighter downwards: the y axis points up
    EXPECT_NEAR(angles[1], 0.0, 0.1);
    // Huge sizes cap the window at 20 pixels: a point 21 pixels from every border is kept.
    EXPECT_EQ(HistogramOrienter::directions(edge.data(), w, h, 31.5f, 31.5f, 50.0f, angles) > 0, true);
}

TEST(Descriptors, BinaryAndFloatPipelinesGiveTheirKinds) {
    typed_image<float> grey = detectionGrey(blobs(240, 180));
    for (const bool binary : {true, false}) {
        BlobDetector pipeline(1, 4.0f, binary, false);
        FeaturePoints M;
        pipeline.detect(grey, M);
        // Orientation can drop points and duplicate those with two peaks, so it has to run before
        // the description, and the number of descriptors is compared with the set as it stands
        // afterwards.
        pipeline.orient(M);
        ASSERT_GT(M.size(), 0u);
        Keypoints out;
        pipeline.describe(M, out);
        EXPECT_EQ(out.dimension, binary ? 63u : 128u);
        EXPECT_EQ(out.distanceType, binary ? Keypoints::kHamming : Keypoints::kEuclidean);
        EXPECT_EQ(out.points.size(), M.size());
        if (binary) {
            // A binary row takes 63 bytes, and in the last one only the two lowest bits may be
            // set: 62 * 8 + 2 = 498 bits in use.
            for (size_t i = 0; i < out.points.size(); ++i) EXPECT_LE(out.descriptors[i * 63 + 62], 3);
        }
    }
    // Float rows come out unit length, clipped at 0.2 before the second normalisation.
    GradientGrid grid(4, 8);
    // Room for 4 x 4 cells with 8 directions each, 128 values.
    std::vector<float> row(128);
    grid.computeOne(static_cast<const float*>(grey.data), int64_t(grey.width), int64_t(grey.height), 90.5f, 90.5f, 2.5f,
                    0.7f, row.data());
    double norm = 0;
    for (float v : row) norm += double(v) * v;
    // This is the sum of squares, which is 1 exactly when the length is 1, so no square root is
    // needed.
    EXPECT_NEAR(norm, 1.0, 1e-5);
    // A point on a missing octave keeps zero bytes in MLDB.
    MLDB mldb("");
    FeaturePoints missing;
    // The point asks for octave 9 while the pyramid was never built. With one point there is one
    // row of 63 bytes, and all of them must be zero.
    missing.push_back(KeyPoint{5, 5, 0, 2, 0, 1, 9, 1, 0}, nullptr);
    GaussianPyramid empty;
    Keypoints zero;
    mldb.describe(empty, missing, zero);
    EXPECT_EQ(std::count(zero.descriptors.begin(), zero.descriptors.end(), 0), 63);
}

// Orientation and both descriptors on one pyramid, with the vector forms forced off and on.
TEST(Descriptors, PortableAndVectorFormsGiveIdenticalSets) {
    const typed_image<float> grey = detectionGrey(blobs(240, 180));
    for (const bool binary : {true, false}) {
        BlobDetector pipeline(1, 1.0f, binary, false);
        FeaturePoints detected;
        pipeline.detect(grey, detected);
        Keypoints forms[2];
        for (int form = 0; form < 2; ++form) {
            setCpuFeaturesOverride(form == 0 ? 0 : -1);
            // Orientation changes the set in place, so each form starts from its own copy of the
            // same detected points.
            FeaturePoints points = detected;
            pipeline.orient(points);
            pipeline.describe(points, forms[form]);
        }
        // The override is not tied to the pipeline object and outlasts the loop; this leaves it at
        // -1 for whatever test runs next.
        setCpuFeaturesOverride(-1);
        ASSERT_GT(forms[0].points.size(), 10u);
        // Compared for exact equality, with no tolerance: both forms must produce the same results
        // down to the last bit.
        EXPECT_EQ(forms[0].descriptors, forms[1].descriptors);
        ASSERT_EQ(forms[0].points.size(), forms[1].points.size());
        for (size_t i = 0; i < forms[0].points.size(); ++i) EXPECT_EQ(forms[0].points[i].x, forms[1].points[i].x);
    }
}

TEST(CornerDetection, FindsTheCornersOfASquare) {
    typed_image<float> image(64, 64, 1);
    // The square covers pixels 20 to 43, so its edges lie at 20 and 44 in both directions.
    for (uint64_t y = 0; y < 64; ++y)
        for (uint64_t x = 0; x < 64; ++x) image.at(x, y, 0) = (x >= 20 && x < 44 && y >= 20 && y < 44) ? 200.0f : 20.0f;
    Harris harris(1, 1e6f, 0.06f);
    FeaturePoints corners;
    ASSERT_TRUE(harris.detect(static_cast<const float*>(image.data), 64, 64, 64, corners));
    ASSERT_GE(corners.size(), 4u);
    for (uint64_t i = 0; i < corners.size(); ++i) {
        const KeyPoint& p = corners.points()[i];
        // A point has to be near a vertical and a horizontal edge at once. One in the middle of
        // the top side, at (32, 20), would fail, since x is 12 away from both.
        EXPECT_TRUE((std::fabs(p.x - 20) < 3 || std::fabs(p.x - 44) < 3) && (std::fabs(p.y - 20) < 3 || std::fabs(p.y - 44) < 3))
            << p.x << " " << p.y;
        EXPECT_EQ(p.size, 2.4f);
    }
}

TEST(KeypointColours, SampleTheReducedPhotoWithoutHalfPixelShift) {
    typed_image<uint8_t> reduced(6, 6, 1);
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 6; ++x) reduced.at(x, y, 0) = uint8_t(x * 40 + y);
    Keypoints set;
    set.points.resize(3);
    set.points[0].x = 8;
    set.points[0].y = 12;  // pixel (2, 3)
    set.points[1].x = 10;
    set.points[1].y = 12;  // half of (2, 3) and (3, 3)
    set.points[2].x = -50;
    set.points[2].y = 1e6f;  // clamped into the last cell
    any_image colours;
    // Points are in full photo coordinates and the photo is reduced by 4, so x = 8 falls on pixel
    // 2 and x = 10 on 2.5.
    sampleKeypointColors(reduced, 4, set, colours);
    ASSERT_EQ(colours.width, 3u);
    const uint8_t* c = static_cast<const uint8_t*>(colours.data);
    // Pixel (2, 3) holds 2 * 40 + 3 = 83. The second point lies halfway to pixel (3, 3) with 123,
    // and (83 + 123) / 2 = 103.
    EXPECT_EQ(c[0], 83);
    EXPECT_EQ(c[1], 103);
    typed_image<half> halves(4, 4, 1);
    EXPECT_THROW(sampleKeypointColors(halves, 4, set, colours), std::runtime_error);
    // The colours of the earlier call are still in the output; without a photo it must be emptied,
    // not left as it was.
    sampleKeypointColors(any_image(), 4, set, colours);
    EXPECT_TRUE(colours.empty());
}

TEST(CpuDetection, DegeneratePhotosGiveEmptySets) {
    KeypointDetectorSettings settings;
    settings.binary_features = true;
    KeypointDetector detector(settings);
    typed_image<float> nan(64, 48, 1);
    for (uint64_t i = 0; i < 64 * 48; ++i) static_cast<float*>(nan.data)[i] = std::numeric_limits<float>::quiet_NaN();
    // No pixels at all, a single pixel, and a photo of normal size in which no value is a number.
    const any_image photos[] = {any_image(0, 0, 3, DT_UINT8), any_image(1, 1, 3, DT_UINT8), nan};
    for (const any_image& photo : photos) {
        // Fills the three channels of the only pixel; the empty photo has no data to write to.
        if (photo.width == 1) std::memset(photo.data, 7, 3);
        Keypoints set0, set1;
        detector.detect(photo, any_image(), set0, set1, 100, 10, true);
        EXPECT_EQ(set0.points.size(), 0u);
        EXPECT_EQ(set1.points.size(), 0u);
        // The descriptor size is set even without points, so an empty set still tells which kind
        // it is.
        EXPECT_EQ(set0.dimension, 63u);
    }
}

}  // namespace
