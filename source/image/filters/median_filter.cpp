/*
 * Replaces each sample by the median of its clipped square window. The untyped entry point
 * resolves the element type and calls the typed filter, which divides the rows among threads; each
 * thread copies one window at a time into its own buffer and passes it to medianOfSamples.
 */
#include "image/filters/median_filter.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "image/kernels/kernel_dispatch.h"
#include "image/filters/rank_selection.h"

template <class T> typed_image<T> medianFilter(const typed_image<T>& source, int32_t kernelSize) {
    if (source.channels != 1)
        throw std::runtime_error("Unsupported channel count");
    // A negative odd size has remainder -1 and passes. It makes r negative, so the loops below
    // gather nothing and n stays 0.
    if (kernelSize % 2 == 0)
        throw std::runtime_error("Invalid kernel size");
    const int64_t r = (int64_t(kernelSize) - 1) / 2;
    typed_image<T> result(source.width, source.height, 1);
    result.setLayout(source.layout());
    const int64_t width = int64_t(source.width), height = int64_t(source.height);

    // A window never holds more samples than the image has: the scratch is that large at most, so huge
    // kernel sizes need no special limit.
    const uint64_t side = r < 0 ? 0 : uint64_t(2 * r + 1);
    // A kernel of side 5 on an image 3 wide and 100 high needs min(5, 3) * min(5, 100) = 15
    // samples.
    const uint64_t scratchSize =
        std::min(side, source.width) * std::min(side, source.height);
    const int team = image_kernels::teamSize(source.width * source.height * std::max<uint64_t>(scratchSize, 1));
    // One buffer per thread, allocated before the parallel region because an exception must not
    // leave such a region. The minimum of one element keeps each buffer non-empty even for
    // negative kernel sizes.
    std::vector<std::vector<T>> scratch(static_cast<uint64_t>(team));
    for (auto& s : scratch) s.assign(std::max<uint64_t>(scratchSize, 1), T(0));

#pragma omp parallel num_threads(team)
    {
        uint64_t first, count;
        // Rows are split by the team size actually running, which may be smaller than requested,
        // so no row is missed.
        image_kernels::rowBlock(uint64_t(height), omp_get_thread_num(), omp_get_num_threads(), first, count);
        T* window = scratch[uint64_t(omp_get_thread_num())].data();
        for (uint64_t y = first; y < first + count; ++y) {
            T* out = result.row(y);
            // With r = 1 the top-left pixel keeps rows 0 to 1 and columns 0 to 1, an even count of
            // 4 samples.
            const int64_t top = std::max<int64_t>(int64_t(y) - r, 0);
            const int64_t bottom = std::min<int64_t>(int64_t(y) + r, height - 1);
            for (int64_t x = 0; x < width; ++x) {
                const int64_t left = std::max<int64_t>(x - r, 0);
                const int64_t right = std::min<int64_t>(x + r, width - 1);
                uint64_t n = 0;
                // Row-by-row gathering puts the lowest-right sample last, the one left out of an
                // even count.
                for (int64_t v = top; v <= bottom; ++v) {
                    const T* row = source.row(uint64_t(v));
                    for (int64_t u = left; u <= right; ++u) window[n++] = row[u];
                }
                out[x] = medianOfSamples(window, n);
            }
        }
    }
    return result;
}

any_image medianFilter(const any_image& source, int32_t kernelSize) {
    // Tested before the type dispatch, so an empty source never reaches the type, channel or
    // kernel checks.
    if (source.empty())
        return any_image();
    return image_kernels::dispatchAllTypes(source.type, [&](auto tag) -> any_image {
        using T = typename decltype(tag)::type;
        return any_image(medianFilter(typed_image<T>(source), kernelSize));
    });
}

#define CORVANTIS_INSTANTIATE_MEDIAN(T) template typed_image<T> medianFilter<T>(const typed_image<T>&, int32_t);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE_MEDIAN)
#undef CORVANTIS_INSTANTIATE_MEDIAN
