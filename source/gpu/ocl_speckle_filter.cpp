/*
 * Groups the pixels of an image into disjoint sets on the GPU, then runs a size kernel over them
 * with a minimum size. For a non-empty image, filter resets the parent, rank and size buffers,
 * alternates x and y union passes over doubling blocks until one block covers the image, and hands
 * the buffers to the size kernel. The buffers belong to the object, so calls on one filter share
 * them.
 */
#include "gpu/ocl_speckle_filter.h"

#include <array>

#include "core/exceptions.h"
#include "geom/number_format.h"
#include "gpu/tvk2_kernel.h"

namespace tvk2::programs {
const SpirvProgram& filter_speckles_disjoint_set_unions_step_comp();
const SpirvProgram& filter_speckles_wrt_disjoint_set_size_comp();
}  // namespace tvk2::programs

namespace {

void runUnions(const tvk2::KernelSource& kernel, const gpu::shared_device_image& input,
               const gpu::shared_device_buffer& parents, const gpu::shared_device_buffer& ranks,
               const gpu::shared_device_buffer& sizes, int width, int height, int step, int axis, uint64_t items) {
    const std::array<int32_t, 4> constants = {width, height, step, axis};
    kernel.exec(tvk2::PushConstant(constants), gpu::WorkSize::linear256(256, items), {input, parents, ranks, sizes});
}

// An x pass joins pairs of step x step blocks side by side.
void passX(const tvk2::KernelSource& kernel, const gpu::shared_device_image& input,
           const gpu::shared_device_buffer& parents, const gpu::shared_device_buffer& ranks,
           const gpu::shared_device_buffer& sizes, int width, int height, int step) {
    const uint64_t blocks = geom::divCeilChecked(uint64_t(width), uint64_t(step));
    // At least two blocks exist exactly when step < width, which filter tests before each x pass.
    if (blocks < 2) throwAssertionError(197420805, 88);
    const uint64_t rows = geom::divCeilChecked(uint64_t(height), uint64_t(step));
    // An odd last block has no partner yet and waits for a larger step: width 5 gives 2 pairs per
    // row at step 1, 1 at step 2, and at step 4 the last column joins.
    runUnions(kernel, input, parents, ranks, sizes, width, height, step, 1, blocks / 2 * rows);
}

// A y pass joins pairs of (2 h) x h blocks one above the other.
void passY(const tvk2::KernelSource& kernel, const gpu::shared_device_image& input,
           const gpu::shared_device_buffer& parents, const gpu::shared_device_buffer& ranks,
           const gpu::shared_device_buffer& sizes, int width, int height, int h) {
    const uint64_t blocks = geom::divCeilChecked(uint64_t(height), uint64_t(h));
    if (blocks < 2) throwAssertionError(197420805, 88);
    const uint64_t columns = geom::divCeilChecked(uint64_t(width), uint64_t(2 * h));
    // The kernel gets the block width 2 h as its step, and axis 0 instead of 1.
    runUnions(kernel, input, parents, ranks, sizes, width, height, 2 * h, 0, blocks / 2 * columns);
}

}  // namespace

SpeckleFilter::SpeckleFilter(uint64_t maxWidth_, uint64_t maxHeight_)
    : maxWidth(maxWidth_),
      maxHeight(maxHeight_),
      unionsKernel(&tvk2::programs::filter_speckles_disjoint_set_unions_step_comp()),
      sizeKernel(&tvk2::programs::filter_speckles_wrt_disjoint_set_size_comp()) {
    const uint64_t bytes = maxWidth * maxHeight * 4;
    parents.allocate(bytes);
    ranks.allocate(bytes);
    sizes.allocate(bytes);
}

// Three buffers of 4 bytes per pixel, as the constructor allocates them.
uint64_t SpeckleFilter::requiredMemory(uint64_t width, uint64_t height) { return width * height * 12; }

void SpeckleFilter::filter(const gpu::shared_device_image& input, gpu::shared_device_image& output, int width,
                           int height, int minSize, int targetValue, int keptValue) {
    // A negative size turns into a huge unsigned value and is refused here too.
    if (uint64_t(int64_t(width)) > maxWidth || uint64_t(int64_t(height)) > maxHeight)
        throwAssertionError(656017437, 47, width, height, maxWidth, maxHeight);
    if (width == 0 || height == 0) return;
    const int32_t none = -1, zero = 0, one = 1;
    // Each pixel starts as a set of its own, with rank 0 and size 1.
    parents.fill(&none, 4);
    ranks.fill(&zero, 4);
    sizes.fill(&one, 4);

    int f = 1;
    bool nextX = true;
    // An image of 5 x 3 runs x at 1, y at 1, x at 2, y at 2 and x at 4, then stops.
    for (;;) {
        if (nextX && f < width) {
            passX(unionsKernel, input, parents, ranks, sizes, width, height, f);
            nextX = false;
        } else if (nextX && f >= height) {
            // The first test has ruled out f < width, so the block covers both dimensions.
            break;
        } else if (f < height) {
            passY(unionsKernel, input, parents, ranks, sizes, width, height, f);
            f *= 2;
            nextX = true;
        } else if (2 * f >= width) {
            // The x pass at f left blocks 2 f wide, which now span the width; otherwise only x
            // passes remain.
            break;
        } else {
            f *= 2;
            passX(unionsKernel, input, parents, ranks, sizes, width, height, f);
            nextX = false;
        }
    }
    const std::array<int32_t, 5> constants = {width, height, targetValue, keptValue, minSize};
    // Rounds up to whole 16 x 16 work-groups, so 1000 becomes 1008; the constants carry the true
    // size.
    const uint64_t gx = geom::divCeilChecked(uint64_t(width), 16) * 16;
    const uint64_t gy = geom::divCeilChecked(uint64_t(height), 16) * 16;
    sizeKernel.exec(tvk2::PushConstant(constants), gpu::WorkSize(2, 16, 16, 1, gx, gy, 1),
                    {input, output, parents, ranks, sizes});
}

void SpeckleFilter::filterInPlace(gpu::shared_device_image& image, int width, int height, int minSize) {
    filter(image, image, width, height, minSize, 255, 255);
}
