/*
 * Compares an edge detector with OpenCV on generated textures and then checks simple properties on
 * a vertical step and a flat image. The 8-bit cases go through one helper that returns a tightly
 * packed edge map with 255 on edges. The step's 8-bit result later serves as the reference for the
 * float version, which runs with padded rows on both sides.
 */
#include "image/filters/canny_edges.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"

using image_test::PyArray;

namespace {

// Smoothed noise with soft edges, so that non-maximum suppression and hysteresis have work to do.
typed_image<uint8_t> texture(uint64_t w, uint64_t h, uint32_t seed) {
    const typed_image<uint8_t> noise(image_test::randomImage(w, h, 1, DT_UINT8, seed));
    typed_image<uint8_t> smooth(w, h, 1);
    // Averages the 5x5 neighbours that lie inside the image, dividing by how many there are: 25 in
    // the interior, 9 at a corner.
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            int sum = 0, n = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int64_t u = int64_t(x) + dx, v = int64_t(y) + dy;
                    if (u < 0 || v < 0 || u >= int64_t(w) || v >= int64_t(h)) continue;
                    sum += noise.at(uint64_t(u), uint64_t(v), 0);
                    ++n;
                }
            // The right part is raised by 60 to add a long vertical edge. The sum is capped before
            // the cast, since a mean of 200 would otherwise give 260 and wrap to 4.
            smooth.at(x, y, 0) = uint8_t(sum / n + (x > w / 2 ? 60 : 0) > 255 ? 255 : sum / n + (x > w / 2 ? 60 : 0));
        }
    return smooth;
}

std::vector<uint8_t> canny8(const typed_image<uint8_t>& image, int low, int high) {
    // The fill of 7 is neither background nor edge, so a pixel the detector fails to write shows
    // up in the comparisons.
    std::vector<uint8_t> out(image.width * image.height, 7);
    cannyEdges(image.row(0), image.stride, out.data(), image.width, image.width, image.height, low, high);
    return out;
}

}  // namespace

// The 8-bit detector against OpenCV's Canny with the L1 gradient.
TEST(CannyEdges, MatchesOpenCV) {
    const std::vector<typed_image<uint8_t>> images = {texture(64, 48, 1), texture(31, 57, 2), texture(40, 40, 3)};
    std::vector<PyArray> inputs;
    for (const auto& i : images) inputs.push_back(image_test::toPyArray(i));
    // The threshold pairs must match the loop below in value and order. The last one has low above
    // high, to check that swapped thresholds are treated as OpenCV treats them.
    const std::string script = R"(
import cv2
for a in inputs:
    for low, high in ((30, 80), (10, 20), (40, 40), (80, 30)):
        outputs.append(cv2.Canny(a[:, :, 0], low, high, L2gradient=False))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    size_t next = 0;
    for (const auto& image : images)
        for (auto [low, high] : {std::pair{30, 80}, {10, 20}, {40, 40}, {80, 30}}) {
            const std::vector<uint8_t> got = canny8(image, low, high);
            const PyArray& e = expected[next++];
            int differences = 0;
            // Counting first gives one message per image and threshold pair instead of one per
            // wrong pixel.
            for (size_t i = 0; i < got.size(); ++i) differences += got[i] != e.as<uint8_t>()[i];
            EXPECT_EQ(differences, 0) << image.width << "x" << image.height << " thresholds " << low << "," << high;
        }
}

TEST(CannyEdges, StepsUniformImagesAndFloats) {
    typed_image<uint8_t> step(20, 12, 1);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 20; ++x) step.at(x, y, 0) = x < 10 ? 0 : 255;
    const std::vector<uint8_t> edges = canny8(step, 30, 80);
    // Columns 9 and 10 both see a central difference of 255, so non-maximum suppression has to
    // break the tie and keep just one of them.
    for (uint64_t y = 0; y < 12; ++y) {
        int count = 0;
        for (uint64_t x = 0; x < 20; ++x) count += edges[y * 20 + x] == 255;
        EXPECT_EQ(count, 1) << "row " << y;  // one continuous line one pixel wide
    }
    EXPECT_EQ(canny8(step, 80, 30), edges);
    typed_image<uint8_t> flat(9, 9, 1);
    for (uint64_t i = 0; i < 81; ++i) flat.row(0)[i] = 128;
    for (uint8_t v : canny8(flat, 1, 2)) EXPECT_EQ(v, 0);

    // float member: the same step, thresholds in float, in a padded source.
    std::vector<float> storage(24 * 12, -5.0f);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 20; ++x) storage[y * 24 + x] = x < 10 ? 0.0f : 1.0f;
    std::vector<uint8_t> floatEdges(12 * 30, 9);
    cannyEdges(storage.data(), 24, floatEdges.data(), 30, 20, 12, 1.0f, 1.0f);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 20; ++x) EXPECT_EQ(floatEdges[y * 30 + x], edges[y * 20 + x]) << x << "," << y;
    EXPECT_EQ(floatEdges[25], 9);  // beyond the width: untouched
}
