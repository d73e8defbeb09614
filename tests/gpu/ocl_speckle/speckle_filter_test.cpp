// The speckle filter on the machine's Vulkan device against scipy.ndimage.label (8-connectivity) and the
// image library's component labelling, with the size rule applied to both.

#include <gtest/gtest.h>

#include <random>

#include "core/exceptions.h"
#include "gpu/ocl_speckle_filter.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "image/filters/connected_components.h"

namespace {

// Runs the filter on the device and works out the expected mask on the host from the same
// arguments, so a test compares two independent labellings. Masks are byte vectors without row
// padding: pixel (x, y) is at y * width + x.
class SpeckleTest : public VulkanTest {
protected:
    // The filter on a host mask, through device images.
    std::vector<uint8_t> run(SpeckleFilter& filter, const std::vector<uint8_t>& mask, int width, int height,
                             int minSize, int target, int kept) {
        any_image host(DT_UINT8, const_cast<uint8_t*>(mask.data()), uint64_t(width), uint64_t(height), 1,
                       uint64_t(width));
        gpu::shared_device_image input(uint64_t(width), uint64_t(height), 1, DT_UINT8);
        gpu::shared_device_image output(uint64_t(width), uint64_t(height), 1, DT_UINT8);
        input.write(host);
        filter.filter(input, output, width, height, minSize, target, kept);
        const any_image back = output.read();
        std::vector<uint8_t> result(mask.size());
        // Copied row by row through rowAddress, so the result is packed whatever row pitch the
        // image read back has.
        for (int y = 0; y < height; ++y)
            std::memcpy(result.data() + size_t(y) * width, back.rowAddress(uint64_t(y)), size_t(width));
        return result;
    }

    // The same rule from the image library's labelling of the target-valued pixels.
    static std::vector<uint8_t> reference(const std::vector<uint8_t>& mask, int width, int height, int minSize,
                                          int target, int kept) {
        typed_image<uint8_t> foreground(uint64_t(width), uint64_t(height), 1);
        // Foreground means equal to the target, not white: with target 0 the black areas are the
        // components and the white pixels the background.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) foreground.row(uint64_t(y))[x] = mask[size_t(y) * width + x] == target;
        typed_image<int32_t> labels;
        int32_t count = 0;
        connectedComponents(labels, count, foreground, nullptr);
        std::vector<int32_t> areas;
        connectedComponentsAreas(areas, labels, count);
        std::vector<uint8_t> out(mask.size(), 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int32_t label = labels.row(uint64_t(y))[x];
                // A pixel with a negative label belongs to no component and stays 0. A component
                // of exactly minSize pixels is kept.
                if (label >= 0 && areas[size_t(label)] >= minSize) out[size_t(y) * width + x] = uint8_t(kept);
            }
        return out;
    }

    // The same seed gives the same mask on each run with one standard library, so a failing case
    // can be repeated. The distribution's results may differ between libraries.
    static std::vector<uint8_t> randomMask(int width, int height, unsigned seed, double white) {
        std::mt19937 rng(seed);
        std::bernoulli_distribution coin(white);
        std::vector<uint8_t> mask(size_t(width) * height);
        for (auto& v : mask) v = coin(rng) ? 255 : 0;
        return mask;
    }
};

TEST_F(SpeckleTest, AgreesWithComponentLabellingOnRandomMasks) {
    // The filter is sized for the first and largest case and then serves them all, so the later
    // cases run on buffers that a larger image has already used.
    SpeckleFilter filter(97, 70);
    struct Case {
        int width, height, minSize, target;
        double white;
    } cases[] = {{97, 70, 4, 255, 0.45}, {64, 64, 10, 0, 0.55}, {1, 1, 1, 255, 1.0}, {1, 37, 3, 255, 0.6},
                 {53, 1, 3, 0, 0.5},    {8, 2, 2, 255, 0.5},   {33, 17, 30, 0, 0.7}};
    for (const auto& c : cases) {
        // The seed comes from the size, 97 x 70 giving 12777, so the cases do not share one random
        // sequence.
        const auto mask = randomMask(c.width, c.height, unsigned(c.width * 131 + c.height), c.white);
        const auto got = run(filter, mask, c.width, c.height, c.minSize, c.target, 255);
        EXPECT_EQ(got, reference(mask, c.width, c.height, c.minSize, c.target, 255))
            << c.width << "x" << c.height << " min " << c.minSize << " target " << c.target;
    }
    // A second call on the same object starts from a fresh forest.
    const auto mask = randomMask(97, 70, 5, 0.5);
    EXPECT_EQ(run(filter, mask, 97, 70, 5, 255, 255), run(filter, mask, 97, 70, 5, 255, 255));
}

TEST_F(SpeckleTest, AgreesWithScipyLabel) {
    // Single rows and columns too: there the 3x3 neighbourhood reaches outside the image on two sides.
    struct Case {
        // The filter below must cover the largest width and the largest height, so a larger case
        // here needs a larger maximum there.
        int width, height, minSize, target;
        double white;
    } cases[] = {{61, 45, 6, 255, 0.42}, {1, 53, 3, 255, 0.6}, {47, 1, 2, 0, 0.5}, {29, 31, 12, 0, 0.6}};
    // 61 is the width of the first case and 53 the height of the second; no single case reaches
    // both.
    SpeckleFilter filter{61, 53};
    testing_support::TempDir dir;
    for (const Case& c : cases) {
        const auto mask = randomMask(c.width, c.height, unsigned(c.width * 7 + c.height), c.white);
        const auto got = run(filter, mask, c.width, c.height, c.minSize, c.target, 255);
        // The file holds bare pixels without a header. The script's reshape takes the height
        // first, which matches the row-by-row order of the mask.
        testing_support::writeFileBytes(dir.file("mask.raw"), std::string(mask.begin(), mask.end()));
        // scipy numbers its components from 1 and gives the background 0. The first entry of areas
        // is thus the background's own size, often above the minimum, and the labels > 0 test
        // keeps it out. The structure of ones is what joins diagonal neighbours; scipy's default
        // does not.
        const std::string script =
            "import numpy as np, scipy.ndimage as nd\n"
            "m = np.fromfile('" + dir.file("mask.raw") + "', dtype=np.uint8).reshape(" + std::to_string(c.height) +
            "," + std::to_string(c.width) + ")\n"
            "labels, n = nd.label(m == " + std::to_string(c.target) + ", structure=np.ones((3, 3)))\n"
            "areas = np.bincount(labels.ravel())\n"
            "keep = (labels > 0) & (areas[labels] >= " + std::to_string(c.minSize) + ")\n"
            "print(''.join('1' if k else '0' for k in keep.ravel()))\n";
        const std::string printed = printedByPython(dir, script);
        std::string ours;
        // One character per pixel, in the order of ravel(). Any value other than 255 reads as
        // dropped.
        for (uint8_t v : got) ours += v == 255 ? '1' : '0';
        EXPECT_EQ(printed, ours + "\n") << c.width << "x" << c.height << " target " << c.target;
    }
}

// The diagonal's pixels touch at their corners alone. With 8-connectivity they form one component
// of 3, which meets the minimum of 3 and stays; counted by edges each would be a speck of 1. The
// pair at the right has 2 pixels and goes.
TEST_F(SpeckleTest, DiagonalsJoinAndSmallSpecksGo) {
    // 5 x 4: a diagonal of three white pixels and a separate pair.
    const std::vector<uint8_t> mask = {255, 0, 0, 0, 255,  //
                                       0, 255, 0, 0, 255,  //
                                       0, 0, 255, 0, 0,    //
                                       0, 0, 0, 0, 0};
    SpeckleFilter filter(5, 4);
    const auto got = run(filter, mask, 5, 4, 3, 255, 255);
    const std::vector<uint8_t> expected = {255, 0, 0, 0, 0,  //
                                           0, 255, 0, 0, 0,  //
                                           0, 0, 255, 0, 0,  //
                                           0, 0, 0, 0, 0};
    EXPECT_EQ(got, expected);
    // 240 bytes for 20 pixels are 12 bytes per pixel.
    EXPECT_EQ(SpeckleFilter::requiredMemory(5, 4), 240u);
    // The images are larger than the 6 x 4 asked for, so the refusal can come from the filter's
    // own maximum of 5 x 4 and not from the images.
    gpu::shared_device_image image(8, 8, 1, DT_UINT8);
    try {
        filter.filter(image, image, 6, 4, 1, 255, 255);
        FAIL() << "an image above the maximum was filtered";
    } catch (const assertion_error& e) {
        // The message carries the requested size, 6 4, followed by the maximum, 5 4.
        EXPECT_NE(std::string(e.what()).find("656017437 6 4 5 4"), std::string::npos) << e.what();
    }
}

}  // namespace
