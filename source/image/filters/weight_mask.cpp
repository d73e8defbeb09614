/*
 * Halves a weight tile with a separable binomial kernel. Each needed fine row is first summed
 * horizontally into a ring of k scratch rows, then k such rows are combined vertically into one
 * coarse row. Scaling happens once, after both passes, so integer weights are rounded only once.
 * The tile is replaced at the very end.
 */
#include "image/filters/weight_mask.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kTaps3[3] = {1, 2, 1};
constexpr int kTaps5[5] = {1, 4, 6, 4, 1};

// The taps add up to 4 or 16 per direction, hence 16 or 256 for both. Integer sums are truncated
// toward zero; a full int16 weight under a whole 3-tap kernel gives 16 * 32767 / 16 = 32767 again.
template <class T, class A> inline T finalWeight(A sum, int k) {
    if constexpr (std::is_floating_point_v<A>)
        return T(sum * (k == 3 ? A(0.0625) : A(0.00390625)));
    else
        return T(sum / A(k == 3 ? 16 : 256));
}

}  // namespace

template <class T>
void binomialRow(const T* row, uint64_t rowWidth, typename WeightAccumulator<T>::type* out, uint64_t columns,
                 int64_t firstCentre, int32_t kernelSize) {
    using A = typename WeightAccumulator<T>::type;
    if (kernelSize != 3 && kernelSize != 5)
        return;
    const int F = (kernelSize - 1) / 2;
    const int* c = kernelSize == 3 ? kTaps3 : kTaps5;
    for (uint64_t i = 0; i < columns; ++i) {
        const int64_t u = firstCentre + 2 * int64_t(i);
        A sum = A(0);
        for (int j = -F; j <= F; ++j) {
            const int64_t at = u + j;
            // A skipped tap is not made up for. With taps 1 2 1 and the centre on column 0, the
            // sum is 2 * row[0] + row[1].
            if (at < 0 || at >= int64_t(rowWidth))
                continue;
            sum += A(c[j + F]) * A(row[at]);
        }
        out[i] = sum;
    }
}

template <class T> bool reduceWeightMask(any_image& tileImage, int32_t kernelSize) {
    using A = typename WeightAccumulator<T>::type;
    const typed_image<T> tile(tileImage);
    if (tile.channels != 1)
        return false;
    if (kernelSize != 3 && kernelSize != 5)
        throw std::runtime_error("Invalid kernel size");
    if (tile.empty())
        return false;
    const int k = kernelSize;
    const int F = (k - 1) / 2;
    const int* c = k == 3 ? kTaps3 : kTaps5;
    const int64_t w = int64_t(tile.width), h = int64_t(tile.height);
    // Coarse column X is centred on fine column 2X, and X1 is exclusive. With kernel size 3, a
    // tile at x 4 with width 6 gives X0 = 2 and X1 = 6; the last centre, 10, still touches fine
    // column 9.
    const int64_t X0 = (tile.origin_x + 1 - F) / 2, X1 = (tile.origin_x + w + F + 1) / 2;
    const int64_t Y0 = (tile.origin_y + 1 - F) / 2, Y1 = (tile.origin_y + h + F + 1) / 2;
    const uint64_t W = uint64_t(X1 - X0), H = uint64_t(Y1 - Y0);

    std::vector<A> scratch;
    try {
        // Guards the size computation of k ring rows plus one row of zeros against wrapping.
        if (W > std::numeric_limits<uint64_t>::max() / sizeof(A) / uint64_t(k + 1))
            return false;
        scratch.assign(uint64_t(k + 1) * W, A(0));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const A* zeroRow = scratch.data() + uint64_t(k) * W;
    typed_image<T> result(W, H, 1);
    result.origin_x = X0;
    result.origin_y = Y0;

    std::vector<const A*> slots(uint64_t(k), nullptr);
    std::vector<bool> fromRing(uint64_t(k), false);
    uint64_t nextRow = 0;
    // Relative to the tile's own first column, and so possibly -1: origin 5 with kernel size 3
    // gives X0 = 2 and 4 - 5.
    const int64_t firstCentre = 2 * X0 - tile.origin_x;
    for (int64_t Y = Y0; Y < Y1; ++Y) {
        for (int t = 0; t < k; ++t) {
            const int64_t R = 2 * Y - F + t;
            if (R < tile.origin_y || R >= tile.origin_y + h) {
                // Rows above or below the tile share the zero row and take no place in the ring.
                slots[t] = zeroRow;
                fromRing[t] = false;
            } else if (!fromRing[t]) {
                // At most k consecutive rows are in use, so the oldest ring row is free to be
                // overwritten.
                A* ring = scratch.data() + (nextRow % uint64_t(k)) * W;
                ++nextRow;
                binomialRow(tile.row(uint64_t(R - tile.origin_y)), tile.width, ring, W, firstCentre, k);
                slots[t] = ring;
                fromRing[t] = true;
            }
        }
        T* out = result.row(uint64_t(Y - Y0));
        for (uint64_t i = 0; i < W; ++i) {
            A sum = A(0);
            for (int t = 0; t < k; ++t) sum += A(c[t]) * slots[t][i];
            out[i] = finalWeight<T>(sum, k);
        }
        // The next coarse row lies two fine rows further down, so slot t + 2 becomes slot t. With
        // 5 taps three sums are reused and two are computed.
        for (int t = 0; t + 2 < k; ++t) {
            slots[t] = slots[t + 2];
            fromRing[t] = fromRing[t + 2];
        }
        for (int t = k - 2; t < k; ++t) {
            slots[t] = nullptr;
            fromRing[t] = false;
        }
    }
    tileImage = result;
    return true;
}

#define CORVANTIS_INSTANTIATE_WEIGHT_MASK(T)                                                          \
    template bool reduceWeightMask<T>(any_image&, int32_t);                                          \
    template void binomialRow<T>(const T*, uint64_t, WeightAccumulator<T>::type*, uint64_t, int64_t, \
                                 int32_t);

CORVANTIS_INSTANTIATE_WEIGHT_MASK(int16_t)
CORVANTIS_INSTANTIATE_WEIGHT_MASK(int32_t)
CORVANTIS_INSTANTIATE_WEIGHT_MASK(int64_t)
CORVANTIS_INSTANTIATE_WEIGHT_MASK(float)
CORVANTIS_INSTANTIATE_WEIGHT_MASK(double)

#undef CORVANTIS_INSTANTIATE_WEIGHT_MASK
