// Every any_image entry of the kernels on one-pixel images of every element type: accepted types give a
// result of the expected shape, the others fail with "Unsupported data type: " and the type's short name.

#include "image/kernels/kernel_dispatch.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/exceptions.h"
#include "image/filters/box_filter.h"
#include "image/resampling/image_arithmetic.h"
#include "image/resampling/image_set.h"
#include "image/filters/median_filter.h"
#include "image/filters/min_max_filter.h"
#include "image/filters/pyramid_downsample.h"
#include "image/filters/pyramid_expand.h"
#include "image/filters/toboggan_labels.h"

namespace {

// One row of the dispatch table. A kernel is listed once here, and the loop in the test derives
// both its accepted and its rejected cases from that row.
struct Entry {
    const char* name;
    // A type missing from this set must be refused, so widening a kernel's type switch means
    // adding the type here too.
    std::set<DataType> accepted;
    // Wraps the kernel so that all of them share one signature. The source is const, so wrappers
    // for in-place kernels work on a clone and return it.
    std::function<any_image(const any_image&)> run;
    uint64_t width, height;  // of the result of a 1 x 1 source
};

// Serves both as the accepted set of kernels without type limits and as the list of types tried on
// each kernel. A type left out here would be tested nowhere in the table.
const std::set<DataType> kAll = {DT_INT8,  DT_UINT8,   DT_INT16, DT_UINT16, DT_FLOAT16, DT_INT32,
                                 DT_UINT32, DT_FLOAT32, DT_INT64, DT_UINT64, DT_FLOAT64};

}  // namespace

TEST(KernelDispatch, EveryEntryOnOnePixelImagesOfEveryType) {
    const std::vector<Entry> entries = {
        {"boxFilter", {DT_UINT8, DT_UINT16, DT_INT32, DT_FLOAT32}, [](const any_image& s) { return boxFilter(s, 3, true); }, 1, 1},
        {"minimumFilter", kAll, [](const any_image& s) { return minimumFilter(s, 3); }, 1, 1},
        {"maximumFilter", kAll, [](const any_image& s) { return maximumFilter(s, 1); }, 1, 1},
        {"medianFilter", kAll, [](const any_image& s) { return medianFilter(s, 3); }, 1, 1},
        {"downsampleHalf", kAll, [](const any_image& s) { return pyramid::downsampleHalf(s); }, 2, 2},
        {"downsampleHalfWeighted",
         {DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32, DT_FLOAT32, DT_INT64, DT_UINT64, DT_FLOAT64},
         [](const any_image& s) {
             // The kernel replaces tile and weights by their reduced versions, so the caller's
             // source must be cloned first. The weights stay uint8 whatever the tile's type is,
             // which leaves the tile's type as the only thing that varies.
             any_image tile = s.clone();
             any_image weights = image_test::randomImage(1, 1, 1, DT_UINT8, 3);
             downsampleHalfWeighted(tile, weights, 5);
             return tile;
         },
         2, 2},
        {"expandLevel",
         {DT_UINT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32, DT_FLOAT32, DT_INT64, DT_UINT64, DT_FLOAT64},
         [](const any_image& s) { return expandLevel(s); }, 1, 1},
        {"imageAdd", kAll, [](const any_image& s) { return imageAdd(s, s); }, 1, 1},
        {"imageDivide", kAll, [](const any_image& s) { return imageDivide(s, 3.0); }, 1, 1},
        {"image_set", kAll,
         [](const any_image& s) {
             // The clone gives the destination the source's type and size, which the checks on the
             // result below expect.
             any_image d = s.clone();
             image_set(d, 0, 0, 1, 1, s, 0, 0);
             return d;
         },
         1, 1},
        {"tobogganLabels", {DT_UINT8, DT_FLOAT32},
         [](const any_image& s) {
             // The labels are a separate output, so the source itself is returned and passes the
             // type and shape checks; for this kernel the row tests only whether the type is
             // accepted.
             std::vector<int32_t> labels;
             tobogganLabels(s, labels);
             return s;
         },
         1, 1},
    };
    for (const Entry& e : entries)
        for (DataType t : kAll) {
            // Names the kernel and the type in any failure message, since all combinations run
            // through the same few checks.
            SCOPED_TRACE(testing::Message() << e.name << " on " << DataTypeInfo(t).short_name);
            const any_image source = image_test::randomImage(1, 1, 1, t, 7);
            if (e.accepted.count(t)) {
                const any_image r = e.run(source);
                EXPECT_EQ(r.type, t);
                EXPECT_EQ(r.width, e.width);
                EXPECT_EQ(r.height, e.height);
                continue;
            }
            try {
                e.run(source);
                // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining types.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                // The whole message is compared, so a kernel that throws a runtime_error for some
                // other reason does not count as a proper refusal.
                EXPECT_EQ(std::string(error.what()), std::string("Unsupported data type: ") + DataTypeInfo(t).short_name);
            }
        }
}

// Empty input is not treated alike: the box and minimum filters throw empty_image, while the other
// kernels called here return an empty result or, for the labels, a count of 0.
TEST(KernelDispatch, EmptyImagesPerEntry) {
    const any_image none;
    EXPECT_THROW(boxFilter(none, 3, true), empty_image);
    EXPECT_THROW(minimumFilter(none, 3), empty_image);
    EXPECT_TRUE(medianFilter(none, 3).empty());
    EXPECT_TRUE(pyramid::downsampleHalf(none).empty());
    EXPECT_TRUE(expandLevel(none).empty());
    EXPECT_TRUE(imageAdd(none, none).empty());
    std::vector<int32_t> labels;
    EXPECT_EQ(tobogganLabels(none, labels), 0u);
    any_image tile, weights;
    downsampleHalfWeighted(tile, weights, 5);
    EXPECT_TRUE(tile.empty());
}
