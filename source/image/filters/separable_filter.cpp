/*
 * Filters float images with a horizontal and then a vertical kernel of odd length, repeating the
 * edge pixels beyond the border. The row pass writes the filtered rows into an intermediate
 * buffer, and the column pass then combines ny of them per output row through an array of row
 * pointers. A plan picks one routine per pass from the symmetry of its taps and the instruction
 * set at hand, and lays out the scratch memory both passes share: pointer arrays first,
 * intermediate rows after. The free functions run this once, in parallel or serially; the class
 * keeps the scratch block between calls.
 */
#include "image/filters/separable_filter.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "core/system_info.h"

namespace {

// An odd count gives each kernel a centre tap c = (n - 1) / 2 with as many taps on either side,
// which the index arithmetic of both passes relies on. A count of 0 is even and is rejected too.
void checkTapCounts(uint64_t nx, uint64_t ny) {
    if ((nx & 1) == 0 || (ny & 1) == 0)
        throw std::runtime_error("Invalid kernel size");
}

uint64_t roundUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Four floats are 16 bytes, so each row starts on the boundary _mm_load_ps demands as long as the
// first one does: width 5 with 3 channels takes 16 floats instead of 15.
uint64_t intermediateRowFloats(uint64_t width, uint64_t channels) {
    return roundUp(width * channels, 4);
}

// Each thread gets its own array of ny row pointers. The rounding keeps the rows behind them
// aligned: with 8-byte pointers, 3 threads and 5 taps need 120 bytes and take 128.
uint64_t pointerAreaBytes(uint64_t ny, uint64_t threads) {
    return roundUp(threads * ny * sizeof(float*), 32);
}

// Aligned scratch owned for the length of one call. 64-byte alignment keeps every intermediate row on
// the 16-byte boundary the vertical pass needs and rows of whole cache lines where the width allows it.
class AlignedBlock {
public:
    explicit AlignedBlock(uint64_t bytes) {
        const uint64_t rounded = roundUp(std::max<uint64_t>(bytes, 64), 64);
        if (rounded < bytes)
            throw std::bad_alloc();
        data_ = std::aligned_alloc(64, rounded);
        if (!data_)
            throw std::bad_alloc();
    }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    ~AlignedBlock() { std::free(data_); }
    void* get() const { return data_; }
    // Passes ownership to the caller, who must return the block with std::free; the destructor
    // then frees a null pointer, which does nothing.
    void* release() {
        void* p = data_;
        data_ = nullptr;
        return p;
    }

private:
    void* data_;
};

bool useVector(bool allowVector) {
    return allowVector && (cpuFeatures() & CpuSse) != 0;
}

bool useAvx(bool vector) {
    return vector && (cpuFeatures() & CpuAvx) != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Row pass. Element i of a row is sample x*channels + ch; its neighbours lie d*channels elements away.

// Every tap clamped on its own: rows narrower than the kernel, and the border pixels of wider rows.
inline float clampedTap(const float* s, int64_t x, int64_t width, uint64_t ch, uint64_t channels) {
    const int64_t cx = x < 0 ? 0 : (x >= width ? width - 1 : x);
    return s[uint64_t(cx) * channels + ch];
}

// k[c + d] weighs the neighbour d pixels to the right and k[c - d] the one to the left, so the
// kernel is applied without mirroring. With symmetric taps the two weights are equal, and with
// antisymmetric ones the left weight is -k[c + d], so each pair needs one multiplication instead
// of two.
template <KernelSymmetry S>
inline float rowSampleClamped(const float* s, int64_t x, int64_t width, uint64_t ch, uint64_t channels,
                              const float* k, int64_t c) {
    float sum = k[c] * s[uint64_t(x) * channels + ch];
    for (int64_t d = 1; d <= c; ++d) {
        const float right = clampedTap(s, x + d, width, ch, channels);
        const float left = clampedTap(s, x - d, width, ch, channels);
        if constexpr (S == KernelGeneral)
            sum += k[c + d] * right + k[c - d] * left;
        else if constexpr (S == KernelSymmetric)
            sum += (right + left) * k[c + d];
        else
            sum += (right - left) * k[c + d];
    }
    return sum;
}

// The interior, where no tap leaves the row: outputs of elements [begin, end).
template <KernelSymmetry S>
void rowInteriorScalar(const float* __restrict s, float* __restrict out, uint64_t begin, uint64_t end,
                       uint64_t step, const float* k, int64_t c) {
    // i is at least c * step and lies c * step or more before the row's end, so i - d * step
    // cannot wrap below zero and i + d * step stays in the row. `step` is the channel count, which
    // keeps the channels apart.
    for (uint64_t i = begin; i < end; ++i) {
        float sum = k[c] * s[i];
        for (int64_t d = 1; d <= c; ++d) {
            const float right = s[i + d * step];
            const float left = s[i - d * step];
            if constexpr (S == KernelGeneral)
                sum += k[c + d] * right + k[c - d] * left;
            else if constexpr (S == KernelSymmetric)
                sum += (right + left) * k[c + d];
            else
                sum += (right - left) * k[c + d];
        }
        out[i] = sum;
    }
}

// Loads are unaligned because an offset of d * channels floats can fall anywhere. In the general
// case the two products are added before they join the sum, as in the scalar loop; regrouping them
// could change the rounding.
template <KernelSymmetry S>
inline __m128 rowTermSse(__m128 sum, const float* p, uint64_t off, const float* k, int64_t c, int64_t d) {
    const __m128 right = _mm_loadu_ps(p + off);
    const __m128 left = _mm_loadu_ps(p - off);
    if constexpr (S == KernelGeneral) {
        const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(k[c + d]), right), _mm_mul_ps(_mm_set1_ps(k[c - d]), left));
        return _mm_add_ps(sum, t);
    } else if constexpr (S == KernelSymmetric) {
        return _mm_add_ps(sum, _mm_mul_ps(_mm_add_ps(right, left), _mm_set1_ps(k[c + d])));
    } else {
        return _mm_add_ps(sum, _mm_mul_ps(_mm_sub_ps(right, left), _mm_set1_ps(k[c + d])));
    }
}

// Same values as rowInteriorScalar (same operations in the same order per element), 16 then 4 elements
// at a time.
template <KernelSymmetry S>
void rowInteriorSse(const float* __restrict s, float* __restrict out, uint64_t begin, uint64_t end,
                    uint64_t step, const float* k, int64_t c) {
    // Four registers carry 16 neighbouring outputs through one loop over the taps. Of 23 elements,
    // 16 go here, 4 through the next loop and 3 to the scalar routine.
    uint64_t i = begin;
    const __m128 kc = _mm_set1_ps(k[c]);
    for (; i + 16 <= end; i += 16) {
        const float* p = s + i;
        __m128 a0 = _mm_mul_ps(kc, _mm_loadu_ps(p));
        __m128 a1 = _mm_mul_ps(kc, _mm_loadu_ps(p + 4));
        __m128 a2 = _mm_mul_ps(kc, _mm_loadu_ps(p + 8));
        __m128 a3 = _mm_mul_ps(kc, _mm_loadu_ps(p + 12));
        for (int64_t d = 1; d <= c; ++d) {
            const uint64_t off = uint64_t(d) * step;
            a0 = rowTermSse<S>(a0, p, off, k, c, d);
            a1 = rowTermSse<S>(a1, p + 4, off, k, c, d);
            a2 = rowTermSse<S>(a2, p + 8, off, k, c, d);
            a3 = rowTermSse<S>(a3, p + 12, off, k, c, d);
        }
        _mm_storeu_ps(out + i, a0);
        _mm_storeu_ps(out + i + 4, a1);
        _mm_storeu_ps(out + i + 8, a2);
        _mm_storeu_ps(out + i + 12, a3);
    }
    for (; i + 4 <= end; i += 4) {
        const float* p = s + i;
        __m128 a = _mm_mul_ps(kc, _mm_loadu_ps(p));
        for (int64_t d = 1; d <= c; ++d)
            a = rowTermSse<S>(a, p, uint64_t(d) * step, k, c, d);
        _mm_storeu_ps(out + i, a);
    }
    rowInteriorScalar<S>(s, out, i, end, step, k, c);
}

// The target attribute lets this function use AVX without requiring it of the rest of the file, so
// it may run only after the processor check that makePlan does through useAvx.
template <KernelSymmetry S>
__attribute__((target("avx"))) inline __m256 rowTermAvx(__m256 sum, const float* p, uint64_t off, const float* k,
                                                          int64_t c, int64_t d) {
    const __m256 right = _mm256_loadu_ps(p + off);
    const __m256 left = _mm256_loadu_ps(p - off);
    if constexpr (S == KernelGeneral) {
        const __m256 t =
            _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(k[c + d]), right), _mm256_mul_ps(_mm256_set1_ps(k[c - d]), left));
        return _mm256_add_ps(sum, t);
    } else if constexpr (S == KernelSymmetric) {
        return _mm256_add_ps(sum, _mm256_mul_ps(_mm256_add_ps(right, left), _mm256_set1_ps(k[c + d])));
    } else {
        return _mm256_add_ps(sum, _mm256_mul_ps(_mm256_sub_ps(right, left), _mm256_set1_ps(k[c + d])));
    }
}

// The wide form of rowInteriorSse for processors with AVX: the same per-element operations, so the same
// values, 32 elements a step.
template <KernelSymmetry S>
__attribute__((target("avx"))) void rowInteriorAvx(const float* __restrict s, float* __restrict out,
                                                   uint64_t begin, uint64_t end, uint64_t step, const float* k,
                                                   int64_t c) {
    uint64_t i = begin;
    const __m256 kc = _mm256_set1_ps(k[c]);
    for (; i + 32 <= end; i += 32) {
        const float* p = s + i;
        __m256 a0 = _mm256_mul_ps(kc, _mm256_loadu_ps(p));
        __m256 a1 = _mm256_mul_ps(kc, _mm256_loadu_ps(p + 8));
        __m256 a2 = _mm256_mul_ps(kc, _mm256_loadu_ps(p + 16));
        __m256 a3 = _mm256_mul_ps(kc, _mm256_loadu_ps(p + 24));
        for (int64_t d = 1; d <= c; ++d) {
            const uint64_t off = uint64_t(d) * step;
            a0 = rowTermAvx<S>(a0, p, off, k, c, d);
            a1 = rowTermAvx<S>(a1, p + 8, off, k, c, d);
            a2 = rowTermAvx<S>(a2, p + 16, off, k, c, d);
            a3 = rowTermAvx<S>(a3, p + 24, off, k, c, d);
        }
        _mm256_storeu_ps(out + i, a0);
        _mm256_storeu_ps(out + i + 8, a1);
        _mm256_storeu_ps(out + i + 16, a2);
        _mm256_storeu_ps(out + i + 24, a3);
    }
    for (; i + 8 <= end; i += 8) {
        const float* p = s + i;
        __m256 a = _mm256_mul_ps(kc, _mm256_loadu_ps(p));
        for (int64_t d = 1; d <= c; ++d)
            a = rowTermAvx<S>(a, p, uint64_t(d) * step, k, c, d);
        _mm256_storeu_ps(out + i, a);
    }
    rowInteriorSse<S>(s, out, i, end, step, k, c);
}

enum class Isa { Scalar, Sse, Avx };

// Splits a row into c clamped pixels at each end and an interior that needs no clamping. For 10
// pixels of 3 channels and 5 taps, c = 2 and the interior is elements 6 .. 23. `s` and `out` must
// not overlap, as the interior routines declare them __restrict.
template <KernelSymmetry S>
void filterRowPass(const float* s, float* out, uint64_t width, uint64_t channels, const float* k, uint64_t n,
                   Isa isa) {
    const int64_t c = int64_t(n - 1) / 2;
    const int64_t w = int64_t(width);
    // From n = 2c + 1 pixels on, w - c is greater than c and the two borders cannot overlap. A
    // shorter row has no interior, so each of its pixels takes the clamped route.
    if (width < n) {
        for (int64_t x = 0; x < w; ++x)
            for (uint64_t ch = 0; ch < channels; ++ch)
                out[uint64_t(x) * channels + ch] = rowSampleClamped<S>(s, x, w, ch, channels, k, c);
        return;
    }
    for (int64_t x = 0; x < c; ++x)
        for (uint64_t ch = 0; ch < channels; ++ch)
            out[uint64_t(x) * channels + ch] = rowSampleClamped<S>(s, x, w, ch, channels, k, c);
    const uint64_t begin = uint64_t(c) * channels;
    const uint64_t end = uint64_t(w - c) * channels;
    switch (isa) {
    case Isa::Avx: rowInteriorAvx<S>(s, out, begin, end, channels, k, c); break;
    case Isa::Sse: rowInteriorSse<S>(s, out, begin, end, channels, k, c); break;
    case Isa::Scalar: rowInteriorScalar<S>(s, out, begin, end, channels, k, c); break;
    }
    for (int64_t x = w - c; x < w; ++x)
        for (uint64_t ch = 0; ch < channels; ++ch)
            out[uint64_t(x) * channels + ch] = rowSampleClamped<S>(s, x, w, ch, channels, k, c);
}

using RowPass = void (*)(const float*, float*, uint64_t, uint64_t, const float*, uint64_t, Isa);

RowPass rowPassFor(KernelSymmetry s) {
    switch (s) {
    case KernelSymmetric: return filterRowPass<KernelSymmetric>;
    case KernelAntisymmetric: return filterRowPass<KernelAntisymmetric>;
    default: return filterRowPass<KernelGeneral>;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Column pass.

// Without vector instructions the sum runs in double and is rounded once.
template <KernelSymmetry S>
void columnScalar(const float* const* p, float* dst, uint64_t count, const float* k, uint64_t ny) {
    const uint64_t c = (ny - 1) / 2;
    for (uint64_t i = 0; i < count; ++i) {
        double sum;
        if constexpr (S == KernelGeneral) {
            sum = 0.0;
            for (uint64_t j = 0; j < ny; ++j)
                sum += double(k[j]) * double(p[j][i]);
        } else {
            sum = double(k[c]) * double(p[c][i]);
            for (uint64_t d = 1; d <= c; ++d) {
                const double pair = S == KernelSymmetric ? double(p[c + d][i]) + double(p[c - d][i])
                                                         : double(p[c + d][i]) - double(p[c - d][i]);
                sum += pair * double(k[c + d]);
            }
        }
        dst[i] = float(sum);
    }
}

// Finishes the elements left over by the vector loops. It sums in float and in the same order as
// one lane of columnVectorSse, so a pixel's value does not depend on where in the row the tail
// begins.
template <KernelSymmetry S>
inline float columnElement(const float* const* p, uint64_t i, const float* k, uint64_t ny) {
    const uint64_t c = (ny - 1) / 2;
    if constexpr (S == KernelGeneral) {
        float sum = 0.0f;
        for (uint64_t j = 0; j < ny; ++j)
            sum += k[j] * p[j][i];
        return sum;
    } else {
        float sum = k[c] * p[c][i];
        for (uint64_t d = 1; d <= c; ++d) {
            const float pair = S == KernelSymmetric ? p[c + d][i] + p[c - d][i] : p[c + d][i] - p[c - d][i];
            sum += pair * k[c + d];
        }
        return sum;
    }
}

// The aligned loads need p[j] + i on a 16-byte boundary for each row, so rows must start on one
// and i must be a multiple of 4.
template <KernelSymmetry S>
inline __m128 columnVectorSse(const float* const* p, uint64_t i, const float* k, uint64_t ny) {
    const uint64_t c = (ny - 1) / 2;
    if constexpr (S == KernelGeneral) {
        __m128 sum = _mm_setzero_ps();
        for (uint64_t j = 0; j < ny; ++j)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(k[j]), _mm_load_ps(p[j] + i)));
        return sum;
    } else {
        __m128 sum = _mm_mul_ps(_mm_set1_ps(k[c]), _mm_load_ps(p[c] + i));
        for (uint64_t d = 1; d <= c; ++d) {
            const __m128 a = _mm_load_ps(p[c + d] + i);
            const __m128 b = _mm_load_ps(p[c - d] + i);
            const __m128 pair = S == KernelSymmetric ? _mm_add_ps(a, b) : _mm_sub_ps(a, b);
            sum = _mm_add_ps(sum, _mm_mul_ps(pair, _mm_set1_ps(k[c + d])));
        }
        return sum;
    }
}

template <KernelSymmetry S>
__attribute__((target("avx"))) inline __m256 columnVectorAvx(const float* const* p, uint64_t i, const float* k,
                                                               uint64_t ny) {
    const uint64_t c = (ny - 1) / 2;
    if constexpr (S == KernelGeneral) {
        __m256 sum = _mm256_setzero_ps();
        for (uint64_t j = 0; j < ny; ++j)
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(k[j]), _mm256_loadu_ps(p[j] + i)));
        return sum;
    } else {
        __m256 sum = _mm256_mul_ps(_mm256_set1_ps(k[c]), _mm256_loadu_ps(p[c] + i));
        for (uint64_t d = 1; d <= c; ++d) {
            const __m256 a = _mm256_loadu_ps(p[c + d] + i);
            const __m256 b = _mm256_loadu_ps(p[c - d] + i);
            const __m256 pair = S == KernelSymmetric ? _mm256_add_ps(a, b) : _mm256_sub_ps(a, b);
            sum = _mm256_add_ps(sum, _mm256_mul_ps(pair, _mm256_set1_ps(k[c + d])));
        }
        return sum;
    }
}

// The AVX form of filterColumnVector: 32 elements a step, then the 16/4/1 steps of the SSE form, with
// the same per-element operations and therefore the same values.
template <KernelSymmetry S>
__attribute__((target("avx"))) void filterColumnAvx(const float* const* p, float* dst, uint64_t count,
                                                    const float* k, uint64_t ny) {
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256 a0 = columnVectorAvx<S>(p, i, k, ny);
        const __m256 a1 = columnVectorAvx<S>(p, i + 8, k, ny);
        const __m256 a2 = columnVectorAvx<S>(p, i + 16, k, ny);
        const __m256 a3 = columnVectorAvx<S>(p, i + 24, k, ny);
        _mm256_storeu_ps(dst + i, a0);
        _mm256_storeu_ps(dst + i + 8, a1);
        _mm256_storeu_ps(dst + i + 16, a2);
        _mm256_storeu_ps(dst + i + 24, a3);
    }
    if (i < count) {
        // Room for the shifted pointers of up to 64 rows; taller kernels finish their last 1 .. 31
        // elements one at a time. A count of 45 leaves 13 for the SSE form: three steps of 4 and
        // one single element.
        const float* shifted[64];
        const float* const* rows = p;
        // The SSE tail needs the same row set offset by i; aligned loads stay aligned because i is a
        // multiple of 32.
        if (ny <= 64) {
            for (uint64_t j = 0; j < ny; ++j)
                shifted[j] = p[j] + i;
            rows = shifted;
            filterColumnVector<S>(rows, dst + i, count - i, k, ny);
        } else {
            for (; i < count; ++i)
                dst[i] = columnElement<S>(p, i, k, ny);
        }
    }
}

using ColumnPass = void (*)(const float* const*, float*, uint64_t, const float*, uint64_t);

ColumnPass columnPassFor(KernelSymmetry s, Isa isa) {
    switch (isa) {
    case Isa::Avx:
        return s == KernelSymmetric       ? filterColumnAvx<KernelSymmetric>
               : s == KernelAntisymmetric ? filterColumnAvx<KernelAntisymmetric>
                                          : filterColumnAvx<KernelGeneral>;
    case Isa::Sse:
        return s == KernelSymmetric       ? filterColumnVector<KernelSymmetric>
               : s == KernelAntisymmetric ? filterColumnVector<KernelAntisymmetric>
                                          : filterColumnVector<KernelGeneral>;
    case Isa::Scalar: break;
    }
    return s == KernelSymmetric       ? columnScalar<KernelSymmetric>
           : s == KernelAntisymmetric ? columnScalar<KernelAntisymmetric>
                                      : columnScalar<KernelGeneral>;
}

struct FilterPlan {
    RowPass row;
    ColumnPass column;
    Isa rowIsa;
    float* intermediate;
    uint64_t rowFloats;
    const float** pointers;
};

// `scratch` must be sized by filterOddKernelScratchSize with the same ny and thread count, because
// these fix where the pointer arrays end and the intermediate rows begin. It must also start on a
// 16-byte boundary for the aligned loads of the SSE column pass.
FilterPlan makePlan(uint64_t width, uint64_t channels, const float* kx, uint64_t nx, const float* ky, uint64_t ny,
                    bool allowVector, void* scratch, uint64_t threads) {
    const bool vector = useVector(allowVector);
    const Isa isa = vector ? (useAvx(vector) ? Isa::Avx : Isa::Sse) : Isa::Scalar;
    FilterPlan plan;
    plan.row = rowPassFor(kernelSymmetry(kx, nx));
    plan.rowIsa = isa;
    plan.column = columnPassFor(kernelSymmetry(ky, ny), isa);
    plan.rowFloats = intermediateRowFloats(width, channels);
    plan.pointers = static_cast<const float**>(scratch);
    plan.intermediate = reinterpret_cast<float*>(static_cast<uint8_t*>(scratch) + pointerAreaBytes(ny, threads));
    return plan;
}

// Rows beyond the top or bottom are replaced by repeating the pointer to the edge row, so the
// column routines need no border case. With ny = 5 and height 10, y = 0 gives rows 0, 0, 0, 1, 2
// and y = 9 gives 7, 8, 9, 9, 9.
inline void fillRowPointers(const float** p, const FilterPlan& plan, uint64_t y, uint64_t height, uint64_t ny) {
    const int64_t c = int64_t(ny - 1) / 2;
    const int64_t last = int64_t(height) - 1;
    for (uint64_t j = 0; j < ny; ++j) {
        int64_t r = int64_t(y) + int64_t(j) - c;
        r = r < 0 ? 0 : (r > last ? last : r);
        p[j] = plan.intermediate + uint64_t(r) * plan.rowFloats;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

template <KernelSymmetry S>
void filterColumnVector(const float* const* p, float* dst, uint64_t count, const float* k, uint64_t ny) {
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128 a0 = columnVectorSse<S>(p, i, k, ny);
        const __m128 a1 = columnVectorSse<S>(p, i + 4, k, ny);
        const __m128 a2 = columnVectorSse<S>(p, i + 8, k, ny);
        const __m128 a3 = columnVectorSse<S>(p, i + 12, k, ny);
        _mm_storeu_ps(dst + i, a0);
        _mm_storeu_ps(dst + i + 4, a1);
        _mm_storeu_ps(dst + i + 8, a2);
        _mm_storeu_ps(dst + i + 12, a3);
    }
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(dst + i, columnVectorSse<S>(p, i, k, ny));
    for (; i < count; ++i)
        dst[i] = columnElement<S>(p, i, k, ny);
}

// The template's body is in this file, so other files can link only against the three forms
// instantiated here.
template void filterColumnVector<KernelGeneral>(const float* const*, float*, uint64_t, const float*, uint64_t);
template void filterColumnVector<KernelSymmetric>(const float* const*, float*, uint64_t, const float*, uint64_t);
template void filterColumnVector<KernelAntisymmetric>(const float* const*, float*, uint64_t, const float*,
                                                      uint64_t);

// Taps are compared for exact equality: {1, 2, 1} is symmetric, {-1, 0, 1} antisymmetric, and a
// pair differing in its last bit makes the kernel general. The centre tap is not examined, because
// the paired routines multiply it separately and stay correct whatever it is. A kernel whose taps
// are all 0 off the centre meets both conditions and counts as symmetric, which is tested first.
KernelSymmetry kernelSymmetry(const float* taps, uint64_t n) {
    if (n <= 1)
        return KernelSymmetric;
    const uint64_t c = (n - 1) / 2;
    bool symmetric = true;
    for (uint64_t d = 1; d <= c && symmetric; ++d)
        symmetric = taps[c + d] == taps[c - d];
    if (symmetric)
        return KernelSymmetric;
    bool antisymmetric = true;
    for (uint64_t d = 1; d <= c && antisymmetric; ++d)
        antisymmetric = taps[c + d] == -taps[c - d];
    return antisymmetric ? KernelAntisymmetric : KernelGeneral;
}

// In place, element 1 reads element 0 after it was overwritten, so each result builds on the
// outputs before it. An array shorter than the kernel works too, since each tap is clamped. `n`
// must be odd.
void filterRow(const float* src, float* dst, uint64_t length, const float* taps, uint64_t n) {
    // Scalar on purpose: callers filter short arrays in place and rely on the left-to-right write order.
    const int64_t c = int64_t(n - 1) / 2;
    const int64_t w = int64_t(length);
    for (int64_t x = 0; x < w; ++x)
        dst[x] = rowSampleClamped<KernelGeneral>(src, x, w, 0, 1, taps, c);
}

uint64_t filterOddKernelThreadCount() {
    int threads = omp_get_max_threads();
    // Inside an active parallel region the threads are shared out among its team: a limit of 16 in
    // a team of 4 gives 4 to each caller. The division may yield 0, which the last line lifts to
    // 1.
    if (omp_get_active_level() > 0)
        threads /= std::max(1, omp_get_num_threads());
    return uint64_t(std::max(1, threads));
}

// For 5 x 4 pixels of 3 channels, 5 vertical taps and 2 threads, 8-byte pointers take 80 bytes,
// rounded to 96, and the rows 16 * 4 floats or 256 bytes: 352 in all.
uint64_t filterOddKernelScratchSize(uint64_t width, uint64_t height, uint64_t channels, uint64_t ny,
                                    uint64_t threads) {
    return pointerAreaBytes(ny, threads) + intermediateRowFloats(width, channels) * height * sizeof(float);
}

// Strides count floats, not bytes. The thread count is asked for again here, so the scratch block
// must have been sized with the value filterOddKernelThreadCount gives at this call; with a larger
// one the layout would reach past its end.
void filterOddKernelWithScratch(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride,
                                uint64_t width, uint64_t height, uint64_t channels, const float* kx, uint64_t nx,
                                const float* ky, uint64_t ny, bool allowVector, void* scratch) {
    checkTapCounts(nx, ny);
    const uint64_t threads = filterOddKernelThreadCount();
    const FilterPlan plan = makePlan(width, channels, kx, nx, ky, ny, allowVector, scratch, threads);
    const int64_t rows = int64_t(height);
    const uint64_t count = width * channels;
    // One team for both loops: the implicit barrier after the first loop is what lets the destination be
    // the source.
#pragma omp parallel num_threads(int(threads))
    {
        // Each thread fills its own slice of the pointer area, so no thread overwrites the row
        // pointers another is using.
        const float** p = plan.pointers + uint64_t(omp_get_thread_num()) * ny;
#pragma omp for schedule(dynamic, 1)
        for (int64_t y = 0; y < rows; ++y)
            plan.row(src + uint64_t(y) * srcStride, plan.intermediate + uint64_t(y) * plan.rowFloats, width,
                     channels, kx, nx, plan.rowIsa);
#pragma omp for schedule(dynamic, 1)
        // An output row reads up to ny intermediate rows, which other threads may have filtered,
        // so none can start before the row loop is done.
        for (int64_t y = 0; y < rows; ++y) {
            fillRowPointers(p, plan, uint64_t(y), height, ny);
            plan.column(p, dst + uint64_t(y) * dstStride, count, ky, ny);
        }
    }
}

void filterOddKernel(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                     uint64_t height, uint64_t channels, const float* kx, uint64_t nx, const float* ky, uint64_t ny,
                     bool allowVector) {
    checkTapCounts(nx, ny);
    const uint64_t threads = filterOddKernelThreadCount();
    AlignedBlock block(filterOddKernelScratchSize(width, height, channels, ny, threads));
    filterOddKernelWithScratch(src, srcStride, dst, dstStride, width, height, channels, kx, nx, ky, ny, allowVector,
                               block.get());
}

// Runs the same two passes on the calling thread without OpenMP, with one pointer array refilled
// per output row. The source is read to its end before the first output is written, so dst may be
// src here too.
void filterOddKernelSerial(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                           uint64_t height, uint64_t channels, const float* kx, uint64_t nx, const float* ky,
                           uint64_t ny, bool allowVector) {
    checkTapCounts(nx, ny);
    AlignedBlock block(filterOddKernelScratchSize(width, height, channels, ny, 1));
    const FilterPlan plan = makePlan(width, channels, kx, nx, ky, ny, allowVector, block.get(), 1);
    for (uint64_t y = 0; y < height; ++y)
        plan.row(src + y * srcStride, plan.intermediate + y * plan.rowFloats, width, channels, kx, nx, plan.rowIsa);
    const uint64_t count = width * channels;
    for (uint64_t y = 0; y < height; ++y) {
        fillRowPointers(plan.pointers, plan, y, height, ny);
        plan.column(plan.pointers, dst + y * dstStride, count, ky, ny);
    }
}

// ---------------------------------------------------------------------------------------------------------

SeparableFilter::SeparableFilter(const float* kx, uint64_t nx, const float* ky, uint64_t ny) noexcept
    : kx_(kx), ky_(ky), nx_(nx), ny_(ny) {}

SeparableFilter::~SeparableFilter() {
    releaseScratch();
}

// Keeps the pointers and not the taps, so the arrays must stay alive through every later apply.
// The scratch block is left alone; apply compares its size with what the new ny needs.
void SeparableFilter::setKernels(const float* kx, uint64_t nx, const float* ky, uint64_t ny) noexcept {
    kx_ = kx;
    ky_ = ky;
    nx_ = nx;
    ny_ = ny;
}

void SeparableFilter::releaseScratch() noexcept {
    if (scratch_size_ != 0)
        std::free(scratch_);
    scratch_ = nullptr;
    scratch_size_ = 0;
}

// dst must already have the shape of src, as only its data and stride are used here. The scratch
// block is member state, so one object cannot serve two calls at once.
void SeparableFilter::apply(const typed_image<float>& src, typed_image<float>& dst) {
    checkTapCounts(nx_, ny_);
    const uint64_t threads = filterOddKernelThreadCount();
    const uint64_t required = filterOddKernelScratchSize(src.width, src.height, src.channels, ny_, threads);
    // The size must match exactly, so a smaller image also gets a new block. An equal size from
    // other dimensions is fine: makePlan lays the block out anew in each call and nothing in it
    // carries over.
    if (required != scratch_size_) {
        // Released before the new allocation, so that a throw there leaves a null pointer and size
        // 0 rather than a freed block, and the two blocks are never held at once.
        releaseScratch();
        AlignedBlock block(required);
        scratch_ = block.release();
        scratch_size_ = required;
    }
    filterOddKernelWithScratch(static_cast<const float*>(src.data), src.stride, static_cast<float*>(dst.data),
                               dst.stride, src.width, src.height, src.channels, kx_, nx_, ky_, ny_, true, scratch_);
}
