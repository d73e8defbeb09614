#include "image/filters/gaussian_pyramid.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/omp_toggle.h"
#include "core/system_info.h"

int borderIndex(int p, int n, BorderMode mode) {
    if (p >= 0 && p < n)
        return p;
    switch (mode) {
    case BorderReplicate:
        return p < 0 ? 0 : n - 1;
    case BorderReflect:
    case BorderReflect101: {
        if (n <= 1)
            return 0;
        const int delta = mode == BorderReflect101 ? 1 : 0;
        // Far-off indices bounce between the two edges; each bounce brings them closer, so the loop ends.
        while (p < 0 || p >= n) {
            if (p < 0)
                p = -p - 1 + delta;
            else
                p = 2 * n - p - 1 - delta;
        }
        return p;
    }
    case BorderWrap: {
        if (n <= 0)
            return 0;
        const int r = p % n;
        return r < 0 ? r + n : r;
    }
    case BorderConstant:
        return -1;
    }
    return 0;
}

int pyrDownVector(const int32_t* const rows[5], uint8_t* dst, int count) {
    const __m128i bias = _mm_set1_epi16(128);
    // Row sums of at most 16 * 255 fit 16-bit lanes, and so does the weighted total (at most 65408), as
    // long as it is read as unsigned: hence the logical shift.
    auto combine = [&](__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i a4) {
        __m128i sum = _mm_add_epi16(a0, a4);
        sum = _mm_add_epi16(sum, _mm_slli_epi16(_mm_add_epi16(a1, a3), 2));
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(a2, 2), _mm_slli_epi16(a2, 1)));
        return _mm_srli_epi16(_mm_add_epi16(sum, bias), 8);
    };
    auto load8 = [&](int row, int i) {
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[row] + i));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[row] + i + 4));
        return _mm_packs_epi32(lo, hi);
    };
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i lo = combine(load8(0, i), load8(1, i), load8(2, i), load8(3, i), load8(4, i));
        const __m128i hi =
            combine(load8(0, i + 8), load8(1, i + 8), load8(2, i + 8), load8(3, i + 8), load8(4, i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
    auto load4 = [&](int row, int i) {
        return _mm_packs_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(rows[row] + i)), _mm_setzero_si128());
    };
    for (; i + 4 <= count; i += 4) {
        const __m128i v = combine(load4(0, i), load4(1, i), load4(2, i), load4(3, i), load4(4, i));
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
        std::memcpy(dst + i, &packed, 4);
    }
    return i;
}

namespace {

struct BorderColumn {
    int column;      // destination column
    int offsets[5];  // source pixel index times channels of each tap
};

// The horizontal 1-4-6-4-1 sums of one source row at every second pixel.
template <int C>
void horizontalPass(const uint8_t* s, int32_t* out, int interiorEnd, int channels,
                    const std::vector<BorderColumn>& borders) {
    const int ch = C > 0 ? C : channels;
    for (int x = 1; x < interiorEnd; ++x) {
        const uint8_t* p = s + 2 * x * ch;
        int32_t* o = out + x * ch;
        for (int k = 0; k < ch; ++k)
            o[k] = int32_t(p[k - 2 * ch]) + int32_t(p[k + 2 * ch]) + 4 * (int32_t(p[k - ch]) + int32_t(p[k + ch])) +
                   6 * int32_t(p[k]);
    }
    for (const BorderColumn& b : borders) {
        int32_t* o = out + b.column * ch;
        for (int k = 0; k < ch; ++k)
            o[k] = int32_t(s[b.offsets[0] + k]) + int32_t(s[b.offsets[4] + k]) +
                   4 * (int32_t(s[b.offsets[1] + k]) + int32_t(s[b.offsets[3] + k])) + 6 * int32_t(s[b.offsets[2] + k]);
    }
}

// The single-channel interior with 16-bit lanes: a word loaded at byte 2x holds the even sample s[2x] in its
// low byte and the odd sample s[2x+1] in its high byte, so three overlapping loads give all five taps of
// eight outputs. Row sums are at most 16 * 255 and fit the lanes.
void horizontalPassGray(const uint8_t* s, int32_t* out, int interiorEnd, int channels,
                        const std::vector<BorderColumn>& borders) {
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    int x = 1;
    // The last load of a step reaches byte 2x + 17, which lies inside the row while x + 8 is interior.
    for (; x + 8 < interiorEnd; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * x - 2));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * x + 2));
        const __m128i evenLeft = _mm_and_si128(a, low), oddLeft = _mm_srli_epi16(a, 8);
        const __m128i even = _mm_and_si128(b, low), odd = _mm_srli_epi16(b, 8);
        const __m128i evenRight = _mm_and_si128(c, low);
        __m128i sum = _mm_add_epi16(evenLeft, evenRight);
        sum = _mm_add_epi16(sum, _mm_slli_epi16(_mm_add_epi16(oddLeft, odd), 2));
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(even, 2), _mm_slli_epi16(even, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_unpacklo_epi16(sum, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), _mm_unpackhi_epi16(sum, zero));
    }
    for (; x < interiorEnd; ++x) {
        const uint8_t* p = s + 2 * x;
        out[x] = int32_t(p[-2]) + int32_t(p[2]) + 4 * (int32_t(p[-1]) + int32_t(p[1])) + 6 * int32_t(p[0]);
    }
    horizontalPass<1>(s, out, 1, channels, borders);  // the border columns only
}

// The same with 256-bit lanes, sixteen outputs a step, on processors with AVX2.
__attribute__((target("avx2"))) void horizontalPassGrayAvx2(const uint8_t* s, int32_t* out, int interiorEnd,
                                                               int channels, const std::vector<BorderColumn>& borders) {
    const __m256i low = _mm256_set1_epi16(0xFF);
    int x = 1;
    // The last load of a step reaches byte 2x + 33, inside the row while x + 16 is interior.
    for (; x + 16 < interiorEnd; x += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x - 2));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x + 2));
        const __m256i even = _mm256_and_si256(b, low);
        __m256i sum = _mm256_add_epi16(_mm256_and_si256(a, low), _mm256_and_si256(c, low));
        sum = _mm256_add_epi16(sum, _mm256_slli_epi16(_mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 2));
        sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_slli_epi16(even, 2), _mm256_slli_epi16(even, 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8),
                            _mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1)));
    }
    for (; x < interiorEnd; ++x) {
        const uint8_t* p = s + 2 * x;
        out[x] = int32_t(p[-2]) + int32_t(p[2]) + 4 * (int32_t(p[-1]) + int32_t(p[1])) + 6 * int32_t(p[0]);
    }
    horizontalPass<1>(s, out, 1, channels, borders);
}

__attribute__((target("avx2"))) inline __m256i pairOfRows16(const int32_t* row, int i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 8));
    return _mm256_packs_epi32(a, b);
}

__attribute__((target("avx2"))) inline __m256i verticalSums16(const int32_t* const rows[5], int i) {
    __m256i sum = _mm256_add_epi16(pairOfRows16(rows[0], i), pairOfRows16(rows[4], i));
    sum = _mm256_add_epi16(sum, _mm256_slli_epi16(_mm256_add_epi16(pairOfRows16(rows[1], i), pairOfRows16(rows[3], i)), 2));
    const __m256i centre = pairOfRows16(rows[2], i);
    sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_slli_epi16(centre, 2), _mm256_slli_epi16(centre, 1)));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

// The vertical step in 256-bit lanes, 32 elements a step, then pyrDownVector for the rest; the same values.
__attribute__((target("avx2"))) int pyrDownVectorAvx2(const int32_t* const rows[5], uint8_t* dst, int count) {
    // Packing works within 128-bit halves: this gathers the 4-element groups back into order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i packed = _mm256_packus_epi16(verticalSums16(rows, i), verticalSums16(rows, i + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(packed, order));
    }
    if (i == count)
        return i;
    const int32_t* rest[5];
    for (int k = 0; k < 5; ++k)
        rest[k] = rows[k] + i;
    return i + pyrDownVector(rest, dst + i, count - i);
}

using HorizontalPass = void (*)(const uint8_t*, int32_t*, int, int, const std::vector<BorderColumn>&);

bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

HorizontalPass horizontalPassFor(int channels, bool vector) {
    switch (channels) {
    case 1: return !vector ? horizontalPass<1> : (haveAvx2() ? horizontalPassGrayAvx2 : horizontalPassGray);
    case 3: return horizontalPass<3>;
    case 4: return horizontalPass<4>;
    default: return horizontalPass<0>;
    }
}

}  // namespace

void pyrDownU8(const uint8_t* src, uint64_t srcStride, int srcWidth, int srcHeight, uint8_t* dst, uint64_t dstStride,
               int dstWidth, int dstHeight, int channels, bool allowVector) {
    if (channels < 1 || channels > 4)
        throw std::invalid_argument("Unsupported channel count");
    if (dstWidth <= 0 || dstHeight <= 0)
        return;
    if (srcWidth <= 0 || srcHeight <= 0)
        throw std::invalid_argument("Empty image");
    // Element offsets within a row are ints.
    if (std::max<int64_t>(srcWidth, 2 * int64_t(dstWidth) + 2) * channels > INT32_MAX / 2)
        throw std::invalid_argument("Image too wide");

    // Destination columns 1..interiorEnd-1 have all five taps inside the source row.
    const int interiorEnd = std::max(1, std::min(dstWidth, (srcWidth - 3) / 2 + 1));
    std::vector<BorderColumn> borders;
    for (int x = 0; x < dstWidth; x = (x == 0 ? interiorEnd : x + 1)) {
        BorderColumn b;
        b.column = x;
        for (int j = 0; j < 5; ++j)
            b.offsets[j] = borderIndex(2 * x + j - 2, srcWidth, BorderReflect101) * channels;
        borders.push_back(b);
    }
    const bool vector = allowVector && (cpuFeatures() & CpuSse) != 0;
    const HorizontalPass horizontal = horizontalPassFor(channels, vector);
    const bool avx2 = vector && haveAvx2();

    const int count = dstWidth * channels;
    const uint64_t rowInts = (uint64_t(count) + 15) / 16 * 16;
    const int threads = OMPToggle::use_omp_ ? std::max(1, std::min(omp_get_max_threads(), (dstHeight + 31) / 32)) : 1;
    const uint64_t bytes = rowInts * 5 * uint64_t(threads) * sizeof(int32_t);
    void* block = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (!block)
        throw std::bad_alloc();
    int32_t* rings = static_cast<int32_t*>(block);

    // Destination rows go out in bands, handed to whichever thread is free: a band recomputes at most four
    // source rows that its neighbour band also filters, a small price for keeping every core busy when
    // some of them are slow.
    const int bandRows = 32;
    const int bands = (dstHeight + bandRows - 1) / bandRows;
#pragma omp parallel num_threads(threads)
    {
        int32_t* ring = rings + uint64_t(omp_get_thread_num()) * 5 * rowInts;
#pragma omp for schedule(dynamic, 1)
        for (int band = 0; band < bands; ++band) {
            const int y0 = band * bandRows;
            const int y1 = std::min(dstHeight, y0 + bandRows);
            int next = 2 * y0 - 2;
            for (int y = y0; y < y1; ++y) {
                for (; next <= 2 * y + 2; ++next) {
                    const int sr = borderIndex(next, srcHeight, BorderReflect101);
                    horizontal(src + uint64_t(sr) * srcStride, ring + uint64_t((next + 2) % 5) * rowInts,
                               interiorEnd, channels, borders);
                }
                const int32_t* r[5];
                for (int k = 0; k < 5; ++k)
                    r[k] = ring + uint64_t((2 * y + k) % 5) * rowInts;
                uint8_t* out = dst + uint64_t(y) * dstStride;
                int i = vector ? (avx2 ? pyrDownVectorAvx2(r, out, count) : pyrDownVector(r, out, count)) : 0;
                for (; i < count; ++i)
                    out[i] = uint8_t((r[0][i] + 4 * r[1][i] + 6 * r[2][i] + 4 * r[3][i] + r[4][i] + 128) >> 8);
            }
        }
    }
    std::free(block);
}
