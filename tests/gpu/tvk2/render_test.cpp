/*
 * Checks drawn triangles against a rasteriser written in Python, and checks that bad set-ups are
 * refused. The first test sends one set of pixel coordinates both ways, converted to clip space
 * for the GPU and unchanged to the script, then compares colour and depth at every pixel. The
 * second changes one thing at a time in a small set-up and looks for the number or name in the
 * assertion. Some refusals come while the builder is being filled, others only when the key is
 * made or the launch starts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/exceptions.h"
#include "gpu/shared_device_depth_image.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "gpu/tvk2_render.h"
#include "image/any_image.h"
#include "support/test_support.h"

namespace {

using tvk2::KernelSource;
using tvk2::RenderBuilder;

class RenderTest : public VulkanTest {};

// Coverage by pixel centres with the top-left rule and screen-space depth, for one triangle in pixel
// coordinates (y down): for each pixel, -1 when not covered, else its depth.
const char* kRasterise = R"(
import numpy as np
w, h = int(data[0]), int(data[1])
v = np.array(data[2:11]).reshape(3, 3)
ys, xs = np.mgrid[0:h, 0:w]
px, py = xs + 0.5, ys + 0.5
def edge(a, b, x, y):
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])
inside = np.ones((h, w), bool)
weights = []
for i in range(3):
    a, b, c = v[i], v[(i + 1) % 3], v[(i + 2) % 3]
    side = np.sign(edge(a, b, c[0], c[1]))
    e = edge(a, b, px, py) * side
    if a[1] == b[1]:
        keep = c[1] > a[1]
    else:
        keep = a[0] + (c[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) < c[0]
    inside &= (e > 0) | ((e == 0) & keep)
    weights.append(np.abs(edge(a, b, px, py)))
total = sum(weights)
# The weight of edge (i, i+1) belongs to the vertex opposite it.
z = (weights[0] * v[2][2] + weights[1] * v[0][2] + weights[2] * v[1][2]) / total
out.extend(np.where(inside, z, -1.0).ravel().tolist())
)";

TEST_F(RenderTest, ATriangleIsRasterisedByTheTopLeftRule) {
    // A power of two keeps the conversion to clip space exact, so edges meant to pass through
    // pixel centres really do: 1.5 / 8 * 2 - 1 = -0.625.
    const uint32_t w = 8, h = 8;
    // Edges through pixel centres: a top edge, a left edge and a right edge that the rule leaves out.
    const std::vector<float> pixels = {1.5f, 1.5f, 0.25f, 6.5f, 1.5f, 0.5f, 1.5f, 6.5f, 0.75f};
    std::vector<float> ndc;
    for (int i = 0; i < 3; ++i) {
        ndc.push_back(pixels[i * 3] / w * 2 - 1);
        ndc.push_back(pixels[i * 3 + 1] / h * 2 - 1);
        ndc.push_back(pixels[i * 3 + 2]);
    }
    const uint32_t indices[] = {0, 1, 2};
    gpu::shared_device_buffer vertices(ndc.size() * 4), index(sizeof(indices));
    vertices.write(ndc.data(), ndc.size() * 4);
    index.write(indices, sizeof(indices));
    gpu::shared_device_image colour(w, h, 1, DT_FLOAT32);
    gpu::shared_device_depth_image depth;
    depth.allocate(w, h, 1, DT_FLOAT32);

    const KernelSource source(
        std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"), &tvk2::spirvProgram("triangle_frag")});
    RenderBuilder builder(&source, w, h);
    // The colour drawn is 10 plus the depth. Pixel (3, 2) has its centre at (3.5, 2.5), where the
    // vertices weigh 0.4, 0.4 and 0.2, so the depth is 0.1 + 0.2 + 0.15 = 0.45 and the colour
    // 10.45.
    builder.setPositionMesh(vertices, index, 0, 1).setPushConstants(10.0f);
    builder.addDepthAttachment(depth, 0, 1.0f).addSingleChannelAttachment(colour, -5.0f);
    builder.launchSync();

    // The script reads the width, the height and then nine numbers, x, y and depth for each
    // vertex, so this order is fixed.
    std::vector<double> data = {double(w), double(h)};
    for (float p : pixels) data.push_back(p);
    const auto expected = testing_support::runPython(kRasterise, data);
    // The loop indexes the result by y * w + x, so a failed or short script run must stop the test
    // here.
    ASSERT_EQ(expected.size(), size_t(w * h));
    const typed_image<float> colours(colour.read());
    const typed_image<float> depths(depth.read());
    int covered = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double z = expected[y * w + x];
            // The script marks uncovered pixels with -1, and depths inside the triangle are never
            // negative.
            const bool in = z >= 0;
            covered += in;
            EXPECT_NEAR(colours.at(x, y, 0), in ? 10.0 + z : -5.0, 1e-5) << x << "," << y;
            EXPECT_NEAR(depths.at(x, y, 0), in ? z : 1.0, 1e-6) << x << "," << y;
        }
    // This count comes from the script's result, so it checks the reference itself against a
    // figure found by hand.
    EXPECT_EQ(covered, 15);  // rows 1..5 hold 5, 4, 3, 2, 1 pixels
}

TEST_F(RenderTest, BuilderAndLaunchRefuseBadSetUps) {
    // Room for exactly one triangle: three positions of 12 bytes and three indices of 4.
    gpu::shared_device_buffer vertices(36), index(12);
    gpu::shared_device_image colour(4, 4, 1, DT_FLOAT32);
    gpu::shared_device_depth_image depth;
    depth.allocate(4, 4, 1, DT_FLOAT32);
    const KernelSource one(&tvk2::spirvProgram("triangle_vert"));
    const KernelSource both(
        std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"), &tvk2::spirvProgram("triangle_frag")});
    // An empty result means that nothing was refused, and the searches below then fail.
    auto failure = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const assertion_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(failure([&] {
                  RenderBuilder(&one, 4, 4).setPositionMesh(vertices, index, 0, 1).addColorAttachment(colour).launch();
              }).find("850196408"),
              std::string::npos);
    // The depth attachment has to be added before any colour attachment. The refusal comes from
    // the add call, without a launch.
    EXPECT_NE(failure([&] {
                  RenderBuilder(&both, 4, 4).addColorAttachment(colour).addDepthAttachment(depth, 0, 1.0f);
              }).find("925300184"),
              std::string::npos);
    // The target is 5 pixels wide but the image only 4.
    EXPECT_NE(failure([&] {
                  RenderBuilder(&both, 5, 4).setPositionMesh(vertices, index, 0, 1).addColorAttachment(colour).launch();
              }).find("131106553"),
              std::string::npos);
    // Triangle 1 would need indices 3 to 5, bytes 12 to 23 of a buffer that ends at 12.
    EXPECT_NE(failure([&] { RenderBuilder(&both, 4, 4).setPositionMesh(vertices, index, 1, 1); }).find("214394803"),
              std::string::npos);
    // No mesh was set before the launch.
    EXPECT_NE(failure([&] { RenderBuilder(&both, 4, 4).addColorAttachment(colour).launch(); }).find("218981433"),
              std::string::npos);
    gpu::shared_device_buffer attributed(72);
    const auto key =
        RenderBuilder(&both, 4, 4).setAttributedMesh(attributed, index, 0, 1).addColorAttachment(colour).pipelineKey();
    // Three floats, two floats and one uint make 6 * 4 = 24 bytes, so the 72 byte buffer holds
    // three vertices.
    EXPECT_EQ(key.vertex_stride, 24u);
    EXPECT_EQ(std::vector<uint32_t>({key.first_float_components, key.other_float_components, key.uint_components}),
              std::vector<uint32_t>({3, 2, 1}));
    // Layers count, not images: one depth attachment and the five layers of this image give the 6
    // in the message.
    gpu::shared_device_image layers(4, 4, 5, DT_FLOAT32);
    EXPECT_NE(
        failure([&] {
            RenderBuilder(&both, 4, 4).addDepthAttachment(depth, 0, 1.0f).addColorAttachment(layers).pipelineKey();
        }).find("736698915 6"),
        std::string::npos);
    // Tessellation stages are refused by name before anything is built.
    static const uint32_t header[] = {0x07230203, 0x00010000, 0, 8, 0};
    // The module is a bare header without instructions, so only the program's name can tell its
    // stage. The blob is given a pointer to the header words, which static storage keeps in place
    // as long as the program.
    static const SpirvProgram tessellation(
        {SpirvBlob{reinterpret_cast<const unsigned char*>(header), sizeof(header), false}}, "patch_tesc");
    const KernelSource withTessellation(
        std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"), &tessellation});
    EXPECT_NE(failure([&] {
                  RenderBuilder(&withTessellation, 4, 4)
                      .setPositionMesh(vertices, index, 0, 1)
                      .addColorAttachment(colour)
                      .launch();
              }).find("patch_tesc"),
              std::string::npos);
}

}  // namespace
