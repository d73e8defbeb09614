/*
 * Measures local contrast in two ways: as a maximum over four smoothing scales, and from one pair
 * of Sobel derivatives. The multi-scale template serves both public variants: the result type
 * selects integer or float division, and the flag selects one thread or a team. Its result image
 * carries the maximum from scale to scale, so it has to start at zero.
 */
#include "image/filters/edge_strength.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "image/filters/box_filter.h"
#include "image/resampling/image_fill.h"
#include "image/kernels/kernel_dispatch.h"
#include "image/filters/sobel.h"

namespace {

template <class R, bool Parallel> typed_image<R> multiScaleStrength(const any_image& source) {
    const uint64_t C = source.channels;
    if (C != 1 && C != 3)
        throw std::runtime_error("Unsupported channel count");
    const uint64_t W = source.width, H = source.height;
    typed_image<R> result(W, H, 1);
    fillZero(result, false);
    typed_image<uint8_t> smooth;
    for (int s = 1; s <= 4; ++s) {
        const int32_t kernel[2] = {2 * s + 1, 2 * s + 1};
        boxFilter(smooth, source, kernel, true);
        // Each channel adds two differences of at most 255, so scale s yields at most 255 / s and
        // fits uint8_t. A one-channel d of 30 gives 15 at s = 1 but 5 at s = 3.
        const int divisor = (C == 1 ? 2 : 6) * s;
        const int64_t rows = int64_t(H);
#pragma omp parallel for schedule(static) num_threads(Parallel ? image_kernels::defaultTeamSize(W * H) : 1)
        for (int64_t y = 0; y < rows; ++y) {
            // Clamping shortens the distance at the borders but the divisor stays: at y = 0 and s
            // = 2, rows 0 and 2 are compared as if four rows apart.
            const uint64_t yu = uint64_t(std::max<int64_t>(y - s, 0));
            const uint64_t yd = uint64_t(std::min<int64_t>(y + s, int64_t(H) - 1));
            const uint8_t* row = smooth.row(uint64_t(y));
            const uint8_t* up = smooth.row(yu);
            const uint8_t* down = smooth.row(yd);
            R* out = result.row(uint64_t(y));
            for (uint64_t x = 0; x < W; ++x) {
                const uint64_t xl = uint64_t(std::max<int64_t>(int64_t(x) - s, 0));
                const uint64_t xr = std::min<uint64_t>(x + uint64_t(s), W - 1);
                int d = 0;
                for (uint64_t c = 0; c < C; ++c)
                    d += std::abs(int(row[xr * C + c]) - int(row[xl * C + c])) +
                         std::abs(int(down[x * C + c]) - int(up[x * C + c]));
                R v;
                if constexpr (std::is_same_v<R, float>)
                    v = float(d) / float(divisor);
                else
                    v = R(d / divisor);
                out[x] = std::max(out[x], v);
            }
        }
    }
    return result;
}

}  // namespace

typed_image<uint8_t> edgeStrength(const any_image& source) {
    return multiScaleStrength<uint8_t, false>(source);
}

typed_image<float> edgeStrengthFloat(const any_image& source) {
    return multiScaleStrength<float, true>(source);
}

typed_image<uint8_t> sobelEdgeStrength(const any_image& source) {
    const uint64_t C = source.channels;
    if (C != 1 && C != 3)
        return typed_image<uint8_t>();
    const typed_image<int16_t> dx(sobel3x3(source, SobelHorizontal));
    const typed_image<int16_t> dy(sobel3x3(source, SobelVertical));
    const uint64_t W = source.width, H = source.height;
    typed_image<uint8_t> result(W, H, 1);
    fillZero(result, false);
    for (uint64_t y = 0; y < H; ++y) {
        const int16_t* gx = dx.row(y);
        const int16_t* gy = dy.row(y);
        uint8_t* out = result.row(y);
        for (uint64_t x = 0; x < W; ++x) {
            int sum = 0;
            for (uint64_t c = 0; c < C; ++c) sum += std::abs(int(gx[x * C + c])) + std::abs(int(gy[x * C + c]));
            // A 3 x 3 Sobel derivative of 8-bit samples is at most 4 * 255 = 1020 in size, so 2040
            // >> 3 and 6120 / 24 both end at 255 and the cast loses nothing.
            out[x] = uint8_t(C == 1 ? sum >> 3 : sum / 24);
        }
    }
    return result;
}
