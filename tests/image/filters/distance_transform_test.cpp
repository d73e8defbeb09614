/*
 * Checks two in-place distance transforms on float images in which 0 marks a feature and a large
 * value marks everything else. Random feature images are compared with SciPy, for squared
 * Euclidean distances with and without a limit and for city-block distances. Small cases then
 * cover lines without a feature, padded rows, a run with OMPToggle set to false, and empty images.
 */
#include "image/filters/distance_transform.h"

#include <cfloat>
#include <random>

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/array_reference.h"

using image_test::PyArray;

namespace {

// The largest finite float, equal to the FLT_MAX passed as the limit.
const float kFar = 3.4028235e38f;

typed_image<float> featureImage(uint64_t w, uint64_t h, uint32_t seed, int oneIn) {
    typed_image<float> image(w, h, 1);
    std::mt19937 rng(seed);
    // A pixel becomes a feature with a chance of about one in oneIn, so large values leave many
    // rows and columns without one.
    for (uint64_t i = 0; i < w * h; ++i) image.row(0)[i] = rng() % oneIn == 0 ? 0.0f : kFar;
    return image;
}

}  // namespace

// Squared distances to the nearest feature, from SciPy's exact Euclidean transform's nearest-feature indices,
// and city-block distances from SciPy's chamfer transform.
TEST(DistanceTransform, MatchesScipy) {
    std::vector<typed_image<float>> images = {featureImage(31, 23, 1, 40), featureImage(17, 40, 2, 7),
                                              featureImage(64, 9, 3, 150), featureImage(5, 5, 4, 3)};
    std::vector<PyArray> inputs;
    for (const auto& i : images) inputs.push_back(image_test::toPyArray(i));
    // Only the position of the nearest feature is taken from SciPy. Squaring the integer offsets
    // avoids a square root and its rounding, so an offset of (2, 1) gives exactly 5. If two
    // features are equally near, either gives the same value.
    const std::string script = R"(
from scipy import ndimage
for a in inputs:
    a = a[:, :, 0]
    ind = ndimage.distance_transform_edt(a != 0, return_distances=False, return_indices=True)
    yy, xx = np.indices(a.shape)
    outputs.append(((ind[0] - yy) ** 2 + (ind[1] - xx) ** 2).astype(np.float32))
    outputs.append(ndimage.distance_transform_cdt(a != 0, metric='taxicab').astype(np.float32))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    for (size_t n = 0; n < images.size(); ++n) {
        any_image squared = images[n].clone();
        squaredDistanceTransform(squared, FLT_MAX);
        EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[2 * n]), squared)) << "image " << n;

        any_image limited = images[n].clone();
        // With a limit, distances up to it must be exact. Beyond it the value is left open as long
        // as it is greater than 4, so callers cannot rely on it there.
        squaredDistanceTransform(limited, 4.0f);
        const typed_image<float> exact(image_test::fromPyArray(expected[2 * n]));
        const typed_image<float> got(limited);
        for (uint64_t i = 0; i < exact.width * exact.height; ++i) {
            if (exact.row(0)[i] <= 4.0f)
                ASSERT_EQ(got.row(0)[i], exact.row(0)[i]) << "image " << n << " sample " << i;
            else
                ASSERT_GT(got.row(0)[i], 4.0f) << "image " << n << " sample " << i;
        }

        // City-block sweeps on 0 / large values: values well above any distance stand for "far".
        typed_image<float> city(images[n].clone());
        // The longest city-block distance in these images is 63 + 8 = 71, far below 1e6. At 1e6 a
        // float still represents steps of 1 exactly, which it does not near FLT_MAX.
        for (uint64_t i = 0; i < city.width * city.height; ++i)
            if (city.row(0)[i] != 0.0f) city.row(0)[i] = 1e6f;
        cityBlockDistanceTransform(city);
        EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[2 * n + 1]), city)) << "image " << n;
    }
}

TEST(DistanceTransform, SmallCasesAndLinesWithoutSites) {
    typed_image<float> line(5, 1, 1);
    const float values[] = {0, kFar, kFar, kFar, 0};
    for (int i = 0; i < 5; ++i) line.row(0)[i] = values[i];
    squaredDistanceTransform(line, FLT_MAX);
    // The middle sample is two steps from both ends, hence 4.
    EXPECT_EQ(std::vector<float>(line.row(0), line.row(0) + 5), (std::vector<float>{0, 1, 4, 1, 0}));

    // No site at all: values kept. Column 0 has no site, but its rows reach the feature in column 2.
    typed_image<float> none(3, 2, 1);
    for (uint64_t i = 0; i < 6; ++i) none.row(0)[i] = kFar;
    squaredDistanceTransform(none, FLT_MAX);
    EXPECT_EQ(none.row(0)[0], kFar);
    // Reuses the image after the first call, which must have left it filled with kFar.
    none.at(2, 1, 0) = 0.0f;
    squaredDistanceTransform(none, FLT_MAX);
    // From (0, 0) to (2, 1) the offsets are 2 and 1, so 4 + 1 = 5; from (0, 1) the feature is in
    // the same row, so 4.
    EXPECT_EQ(none.at(0, 0, 0), 5.0f);
    EXPECT_EQ(none.at(0, 1, 0), 4.0f);

    // A padded view, and serial against parallel.
    std::vector<float> storage(40 * 30, 77.0f);
    // Wraps 33 columns of rows that are 40 floats apart, so columns 33 to 39 are padding that must
    // keep its 77.
    typed_image<float> view(storage.data(), 33, 30, 1, 40);
    typed_image<float> source = featureImage(33, 30, 9, 50);
    for (uint64_t y = 0; y < 30; ++y)
        for (uint64_t x = 0; x < 33; ++x) view.at(x, y, 0) = source.at(x, y, 0);
    squaredDistanceTransform(view, FLT_MAX);
    typed_image<float> serial(source.clone());
    {
        // The inner block ends the toggle's lifetime right after this one transform.
        OMPToggle off(false);
        squaredDistanceTransform(serial, FLT_MAX);
    }
    EXPECT_TRUE(image_test::sameSamples(serial, view));
    for (uint64_t y = 0; y < 30; ++y) EXPECT_EQ(storage[y * 40 + 35], 77.0f);

    any_image empty;
    // An empty image must be accepted without an exception.
    squaredDistanceTransform(empty, FLT_MAX);
    cityBlockDistanceTransform(empty);
}
