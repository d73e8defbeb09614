#include "image/filters/pyramid_downsample.h"

#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "image/kernels/kernel_dispatch.h"
#include "core/omp_toggle.h"
#include "core/system_info.h"

#include <omp.h>
#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Accumulator of each element type: wide enough for 65280 times the largest sample magnitude.
template <class T> struct Accumulator;
template <> struct Accumulator<int8_t> { using type = int32_t; };
template <> struct Accumulator<uint8_t> { using type = uint32_t; };
template <> struct Accumulator<int16_t> { using type = int32_t; };
template <> struct Accumulator<uint16_t> { using type = uint32_t; };
template <> struct Accumulator<half> { using type = float; };
template <> struct Accumulator<int32_t> { using type = int64_t; };
template <> struct Accumulator<uint32_t> { using type = uint64_t; };
template <> struct Accumulator<float> { using type = float; };
template <> struct Accumulator<int64_t> { using type = __int128; };
template <> struct Accumulator<uint64_t> { using type = unsigned __int128; };
template <> struct Accumulator<double> { using type = double; };

template <class A, class T> inline A widen(T v) {
    if constexpr (std::is_same_v<T, half>)
        return A(float(v));
    else
        return A(v);
}

// The quotient of a sum and a weight, as the element type: integer division truncates toward zero.
template <class T, class A> inline T quotient(A sum, A weight) {
    if constexpr (std::is_same_v<T, half>)
        return half(sum / weight);
    else
        return T(sum / weight);
}

constexpr int kBinomial5[5] = {1, 4, 6, 4, 1};
constexpr int kBinomial3[3] = {1, 2, 1};

uint64_t checkedScratch(uint64_t rows, uint64_t columns, uint64_t channels, uint64_t elementSize) {
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (channels + 1 == 0 || columns > limit / (channels + 1))
        throw std::bad_alloc();
    const uint64_t perRow = columns * (channels + 1);
    if (perRow > limit / rows / elementSize)
        throw std::bad_alloc();
    return rows * perRow;
}

// Division truncating toward zero, as the grid formulas ask.
inline int64_t half64(int64_t v) { return v / 2; }

}  // namespace

namespace {

// The two inner loops of the reduction, each summing in the fixed order of the definition. They are
// inlined into a plain and, for float, an AVX wrapper, which the vectoriser widens to 256 bits.
template <class A, class T>
[[gnu::always_inline]] inline void horizontalInterior(const T* __restrict p, A* __restrict sums,
                                                        A* __restrict weights, uint64_t xBegin, uint64_t xEnd,
                                                        A* __restrict even, A* __restrict odd) {
    // Split the row into its even and odd samples first, so the five taps become plain contiguous reads.
    for (uint64_t j = xBegin - 1; j < xEnd; ++j) {
        even[j] = widen<A>(p[2 * j]);
        odd[j] = widen<A>(p[2 * j + 1]);
    }
    even[xEnd] = widen<A>(p[2 * xEnd]);
    for (uint64_t x = xBegin; x < xEnd; ++x) {
        A v = A(0);
        v += A(1) * even[x - 1];
        v += A(4) * odd[x - 1];
        v += A(6) * even[x];
        v += A(4) * odd[x];
        v += A(1) * even[x + 1];
        sums[x] = v;
    }
    (void)weights;  // interior weights are 16 in every row: the caller fills them once
}

template <class A, class T>
[[gnu::always_inline]] inline void verticalInterior(const A* __restrict r0, const A* __restrict r1,
                                                      const A* __restrict r2, const A* __restrict r3,
                                                      const A* __restrict r4, T* __restrict out, uint64_t begin,
                                                      uint64_t end) {
    const A full = A(256);
    for (uint64_t i = begin; i < end; ++i) {
        A sum = A(0);
        sum += A(1) * r0[i];
        sum += A(4) * r1[i];
        sum += A(6) * r2[i];
        sum += A(4) * r3[i];
        sum += A(1) * r4[i];
        out[i] = quotient<T>(sum, full);
    }
}

template <class A, class T>
void horizontalInteriorPlain(const T* p, A* sums, A* weights, uint64_t xBegin, uint64_t xEnd, A* even, A* odd) {
    horizontalInterior<A, T>(p, sums, weights, xBegin, xEnd, even, odd);
}

template <class A, class T>
void verticalInteriorPlain(const A* r0, const A* r1, const A* r2, const A* r3, const A* r4, T* out,
                           uint64_t begin, uint64_t end) {
    verticalInterior<A, T>(r0, r1, r2, r3, r4, out, begin, end);
}

#if defined(__x86_64__)
// Asks for the source samples 4 KiB ahead of those being read. One core's stream of rows is held up by
// memory latency more than by bandwidth, and the hardware prefetcher alone stays too close behind. The
// address may lie past the row or the image: a prefetch never faults, and the integer arithmetic keeps the
// pointer from leaving its array.
inline void prefetchAhead(const float* q) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(q) + 4096), _MM_HINT_T0);
}

// Eight consecutive even and odd samples from q[0 .. 15]: (q[0], q[2], ..., q[14]) and (q[1], ..., q[15]).
__attribute__((target("avx"))) inline void deinterleave8(const float* q, __m256& even, __m256& odd) {
    const __m256 a = _mm256_loadu_ps(q);
    const __m256 b = _mm256_loadu_ps(q + 8);
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20);
    const __m256 hi = _mm256_permute2f128_ps(a, b, 0x31);
    even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// The five taps straight from the row, eight outputs at a time, in the same order of products and sums as
// the plain loop (which finishes the last few).
__attribute__((target("avx"))) void horizontalInteriorAvx(const float* p, float* sums, float* weights,
                                                          uint64_t xBegin, uint64_t xEnd, float* even, float* odd) {
    const __m256 four = _mm256_set1_ps(4.0f), six = _mm256_set1_ps(6.0f);
    uint64_t x = xBegin;
    // A block loads p[2x - 2 .. 2x + 17], one sample past what its last output reads: it runs only where that
    // sample is still one the plain loop reads for the next output.
    for (; x + 9 <= xEnd; x += 8) {
        const float* q = p + 2 * x - 2;
        prefetchAhead(q);
        __m256 e0, o0, e1, o1, e2, o2;
        deinterleave8(q, e0, o0);
        deinterleave8(q + 2, e1, o1);
        deinterleave8(q + 4, e2, o2);
        __m256 v = _mm256_add_ps(_mm256_setzero_ps(), e0);
        v = _mm256_add_ps(v, _mm256_mul_ps(four, o0));
        v = _mm256_add_ps(v, _mm256_mul_ps(six, e1));
        v = _mm256_add_ps(v, _mm256_mul_ps(four, o1));
        v = _mm256_add_ps(v, e2);
        _mm256_storeu_ps(sums + x, v);
    }
    if (x < xEnd)
        horizontalInterior<float, float>(p, sums, weights, x, xEnd, even, odd);
}

// The vertical taps eight outputs at a time, in the order of the plain loop; dividing by 256 and
// multiplying by its exact reciprocal round alike. With `stream` the aligned middle of the run is written
// past the caches: a large result is not read again soon, and streaming spares the memory bus the reads of
// lines that are about to be overwritten whole.
// The same with AVX2 and half the shuffles: an in-lane shuffle of two loads gives the even (or odd) samples
// with the middle 64-bit pairs swapped, the same for every tap, so the sums are formed in that order and one
// cross-lane permutation puts them back.
__attribute__((target("avx2"))) void horizontalInteriorAvx2(const float* p, float* sums, float* weights,
                                                            uint64_t xBegin, uint64_t xEnd, float* even, float* odd) {
    const __m256 four = _mm256_set1_ps(4.0f), six = _mm256_set1_ps(6.0f);
    uint64_t x = xBegin;
    for (; x + 9 <= xEnd; x += 8) {
        const float* q = p + 2 * x - 2;
        prefetchAhead(q);
        const __m256 a0 = _mm256_loadu_ps(q), b0 = _mm256_loadu_ps(q + 8);
        const __m256 a1 = _mm256_loadu_ps(q + 2), b1 = _mm256_loadu_ps(q + 10);
        const __m256 a2 = _mm256_loadu_ps(q + 4), b2 = _mm256_loadu_ps(q + 12);
        __m256 v = _mm256_add_ps(_mm256_setzero_ps(), _mm256_shuffle_ps(a0, b0, _MM_SHUFFLE(2, 0, 2, 0)));
        v = _mm256_add_ps(v, _mm256_mul_ps(four, _mm256_shuffle_ps(a0, b0, _MM_SHUFFLE(3, 1, 3, 1))));
        v = _mm256_add_ps(v, _mm256_mul_ps(six, _mm256_shuffle_ps(a1, b1, _MM_SHUFFLE(2, 0, 2, 0))));
        v = _mm256_add_ps(v, _mm256_mul_ps(four, _mm256_shuffle_ps(a1, b1, _MM_SHUFFLE(3, 1, 3, 1))));
        v = _mm256_add_ps(v, _mm256_shuffle_ps(a2, b2, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256d ordered = _mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_ps(sums + x, _mm256_castpd_ps(ordered));
    }
    if (x < xEnd)
        horizontalInterior<float, float>(p, sums, weights, x, xEnd, even, odd);
}

__attribute__((target("avx"))) inline __m256 verticalBlockAvx(const float* r0, const float* r1, const float* r2,
                                                              const float* r3, const float* r4) {
    const __m256 four = _mm256_set1_ps(4.0f), six = _mm256_set1_ps(6.0f);
    __m256 v = _mm256_add_ps(_mm256_setzero_ps(), _mm256_loadu_ps(r0));
    v = _mm256_add_ps(v, _mm256_mul_ps(four, _mm256_loadu_ps(r1)));
    v = _mm256_add_ps(v, _mm256_mul_ps(six, _mm256_loadu_ps(r2)));
    v = _mm256_add_ps(v, _mm256_mul_ps(four, _mm256_loadu_ps(r3)));
    v = _mm256_add_ps(v, _mm256_loadu_ps(r4));
    return _mm256_mul_ps(v, _mm256_set1_ps(1.0f / 256.0f));
}

__attribute__((target("avx"))) void verticalInteriorAvx(const float* r0, const float* r1, const float* r2,
                                                        const float* r3, const float* r4, float* out,
                                                        uint64_t begin, uint64_t end, bool stream) {
    uint64_t i = begin;
    if (stream) {
        // Streaming stores need 32-byte aligned addresses: the plain loop does the head.
        uint64_t head = begin;
        while (head < end && (reinterpret_cast<uintptr_t>(out + head) & 31) != 0)
            ++head;
        verticalInterior<float, float>(r0, r1, r2, r3, r4, out, begin, head);
        for (i = head; i + 8 <= end; i += 8)
            _mm256_stream_ps(out + i, verticalBlockAvx(r0 + i, r1 + i, r2 + i, r3 + i, r4 + i));
    } else {
        for (; i + 8 <= end; i += 8)
            _mm256_storeu_ps(out + i, verticalBlockAvx(r0 + i, r1 + i, r2 + i, r3 + i, r4 + i));
    }
    verticalInterior<float, float>(r0, r1, r2, r3, r4, out, i, end);
}

bool haveAvx() {
    static const bool present = (cpuFeatures() & CpuAvx) != 0;
    return present;
}

bool haveAvx2() {
    static const bool present = haveAvx() && __builtin_cpu_supports("avx2");
    return present;
}
#endif

template <class A, class T>
void horizontalRun(const T* p, A* sums, A* weights, uint64_t xBegin, uint64_t xEnd, A* even, A* odd) {
#if defined(__x86_64__)
    if constexpr (std::is_same_v<T, float>) {
        if (haveAvx2()) {
            horizontalInteriorAvx2(p, sums, weights, xBegin, xEnd, even, odd);
            return;
        }
        if (haveAvx()) {
            horizontalInteriorAvx(p, sums, weights, xBegin, xEnd, even, odd);
            return;
        }
    }
#endif
    horizontalInteriorPlain<A, T>(p, sums, weights, xBegin, xEnd, even, odd);
}

template <class A, class T>
void verticalRun(const A* r0, const A* r1, const A* r2, const A* r3, const A* r4, T* out, uint64_t begin,
                 uint64_t end, bool stream) {
#if defined(__x86_64__)
    if constexpr (std::is_same_v<T, float>) {
        if (haveAvx()) {
            verticalInteriorAvx(r0, r1, r2, r3, r4, out, begin, end, stream);
            return;
        }
    }
#endif
    (void)stream;
    verticalInteriorPlain<A, T>(r0, r1, r2, r3, r4, out, begin, end);
}

}  // namespace

namespace pyramid {

template <class T> typed_image<T> downsampleHalf(const typed_image<T>& source) {
    using A = typename Accumulator<T>::type;
    if (source.empty())
        return typed_image<T>();
    const uint64_t w = source.width;
    const uint64_t h = source.height;
    const uint64_t nc = source.channels;
    const uint64_t outW = (w + 3) >> 1;
    const uint64_t outH = (h + 3) >> 1;
    typed_image<T> result(outW, outH, nc);

    // Output rows go out in runs of 32, handed to whichever thread is free, each thread with its own
    // five-row ring of horizontal sums: a run recomputes the three source rows it shares with the run before
    // it (unless the same thread did that one), a small price for keeping every core busy when some are slow.
    // Every sum is formed in the same order as the one-row-at-a-time definition, so the result does not
    // depend on the thread count.
    const uint64_t runRows = 32;
    const int threads = OMPToggle::use_omp_
                            ? int(std::min<uint64_t>(uint64_t(omp_get_max_threads()), (outH + runRows - 1) / runRows))
                            : 1;
    const uint64_t ringSlot = checkedScratch(1, outW, nc, sizeof(A));  // outW * (nc + 1) values
    // Per thread: five ring slots, then the even and odd samples of one source row. Every value is written
    // before it is read, so the block is left uninitialised.
    const uint64_t perThread = 5 * ringSlot + 2 * (outW + 1);
    std::unique_ptr<A[]> rings(new A[checkedScratch(7 * uint64_t(threads), outW, nc, sizeof(A))]);
    // A result much larger than the caches is written with streaming stores where the vector path allows.
    const bool stream = outW * outH * nc * sizeof(T) >= (uint64_t(16) << 20);

    // Output column x reads source columns 2x-2 .. 2x+2; those with all five inside the image.
    const uint64_t xBegin = w >= 5 ? 1 : outW;
    const uint64_t xEnd = w >= 5 ? (w - 3) / 2 + 1 : outW;

    auto horizontal = [&](uint64_t r, A* sums, A* weights, A* even, A* odd) {
        const T* row = source.row(r);
        auto edge = [&](uint64_t x) {
            A* acc = sums + x * nc;
            for (uint64_t c = 0; c < nc; ++c) acc[c] = A(0);
            A weight = A(0);
            for (int t = -2; t <= 2; ++t) {
                const int64_t u = int64_t(2 * x) + t;
                if (u < 0 || uint64_t(u) >= w)
                    continue;
                const A coefficient = A(kBinomial5[t + 2]);
                const T* pixel = row + uint64_t(u) * nc;
                for (uint64_t c = 0; c < nc; ++c) acc[c] += coefficient * widen<A>(pixel[c]);
                weight += coefficient;
            }
            weights[x] = weight;
        };
        for (uint64_t x = 0; x < std::min(xBegin, outW); ++x) edge(x);
        if (nc == 1) {
            // The common single-channel case, in a form the compiler vectorises.
            horizontalRun<A, T>(row, sums, weights, xBegin, xEnd, even, odd);
        } else
        for (uint64_t x = xBegin; x < xEnd; ++x) {
            const T* p = row + (2 * x - 2) * nc;
            A* acc = sums + x * nc;
            for (uint64_t c = 0; c < nc; ++c) {
                A v = A(0);
                v += A(1) * widen<A>(p[c]);
                v += A(4) * widen<A>(p[nc + c]);
                v += A(6) * widen<A>(p[2 * nc + c]);
                v += A(4) * widen<A>(p[3 * nc + c]);
                v += A(1) * widen<A>(p[4 * nc + c]);
                acc[c] = v;
            }
            weights[x] = A(16);
        }
        for (uint64_t x = std::max(xEnd, xBegin); x < outW; ++x) edge(x);
    };

#pragma omp parallel num_threads(threads)
    {
        A* ring = rings.get() + uint64_t(omp_get_thread_num()) * perThread;
        A* even = ring + 5 * ringSlot;
        A* odd = even + (outW + 1);
        if (nc == 1)
            for (int k = 0; k < 5; ++k) std::fill(ring + k * ringSlot + outW + xBegin, ring + k * ringSlot + outW + xEnd, A(16));
        // Ring slot of source row r: r mod 5, holding the row named here (-1: none yet).
        int64_t filled[5] = {-1, -1, -1, -1, -1};
        const A* sumRows[5];
        const A* weightRows[5];
#pragma omp for schedule(dynamic, runRows)
        for (int64_t row = 0; row < int64_t(outH); ++row) {
            const uint64_t y = uint64_t(row);
            int present[5];
            for (int k = 0; k < 5; ++k) {
                const int64_t r = int64_t(2 * y) - 2 + k;
                present[k] = r >= 0 && uint64_t(r) < h;
                if (!present[k])
                    continue;
                const int slot = int(r % 5);
                A* sums = ring + uint64_t(slot) * ringSlot;
                A* weights = sums + outW * nc;
                if (filled[slot] != r) {
                    horizontal(uint64_t(r), sums, weights, even, odd);
                    filled[slot] = r;
                }
                sumRows[k] = sums;
                weightRows[k] = weights;
            }
            T* out = result.row(y);
            const bool allRows = present[0] && present[1] && present[2] && present[3] && present[4];
            auto column = [&](uint64_t x) {
                A weight = A(0);
                for (int k = 0; k < 5; ++k)
                    if (present[k]) weight += A(kBinomial5[k]) * weightRows[k][x];
                T* pixel = out + x * nc;
                if (weight == A(0)) {
                    for (uint64_t c = 0; c < nc; ++c) pixel[c] = T(0);
                    return;
                }
                for (uint64_t c = 0; c < nc; ++c) {
                    A sum = A(0);
                    for (int k = 0; k < 5; ++k)
                        if (present[k]) sum += A(kBinomial5[k]) * sumRows[k][x * nc + c];
                    pixel[c] = quotient<T>(sum, weight);
                }
            };
            if (!allRows || xBegin >= xEnd) {
                for (uint64_t x = 0; x < outW; ++x) column(x);
                continue;
            }
            // Rows and columns well inside the image: every tap present, weight 16 * 16.
            for (uint64_t x = 0; x < xBegin; ++x) column(x);
            verticalRun<A, T>(sumRows[0], sumRows[1], sumRows[2], sumRows[3], sumRows[4], out, xBegin * nc,
                              xEnd * nc, stream);
            for (uint64_t x = xEnd; x < outW; ++x) column(x);
        }
#if defined(__x86_64__)
        // Streaming stores are weakly ordered: make them visible before the threads join.
        if (stream)
            _mm_sfence();
#endif
    }
    result.setLayout(source.layout());
    return result;
}

any_image downsampleHalf(const any_image& source) {
    if (source.empty())
        return any_image();
    return image_kernels::dispatchAllTypes(source.type, [&](auto tag) -> any_image {
        using T = typename decltype(tag)::type;
        return any_image(downsampleHalf(typed_image<T>(source)));
    });
}

}  // namespace pyramid

template <class T> void downsampleHalfWeighted(typed_image<T>& tile, any_image& weights, int32_t kernelSize) {
    using A = typename Accumulator<T>::type;
    if (tile.empty() || weights.empty())
        return;
    if (kernelSize != 3 && kernelSize != 5)
        throw std::runtime_error("Invalid kernel size");
    // The weights are read under every tile pixel: a map of another shape would be read out of bounds.
    if (weights.width != tile.width || weights.height != tile.height || weights.elem_size != 1)
        throw std::runtime_error("Weight map does not match the tile");
    if (weights.typed && weights.type != DT_UINT8)
        throw std::bad_cast();

    const int k = kernelSize;
    const int F = (k - 1) / 2;
    const int* c = k == 3 ? kBinomial3 : kBinomial5;
    const int64_t w = int64_t(tile.width);
    const int64_t h = int64_t(tile.height);
    const uint64_t nc = tile.channels;
    const uint64_t columns = nc + 1;
    const int64_t X0 = half64(tile.origin_x + 1 - F);
    const int64_t X1 = half64(tile.origin_x + w + F + 1);
    const int64_t Y0 = half64(tile.origin_y + 1 - F);
    const int64_t Y1 = half64(tile.origin_y + h + F + 1);
    const uint64_t outW = uint64_t(X1 - X0);
    const uint64_t outH = uint64_t(Y1 - Y0);

    std::vector<A> scratch(checkedScratch(uint64_t(k + 1), outW, nc, sizeof(A)), A(0));
    const A* zeroRow = scratch.data() + uint64_t(k) * outW * columns;
    typed_image<T> newTile(outW, outH, nc);
    typed_image<uint8_t> newWeights(outW, outH, 1);

    const uint64_t weightStep = weights.channels;
    auto weightAt = [&](int64_t u, int64_t r) {
        return static_cast<const uint8_t*>(weights.rowAddress(uint64_t(r)))[uint64_t(u) * weightStep];
    };
    auto horizontal = [&](int64_t r, A* out) {
        const T* row = tile.row(uint64_t(r));
        for (int64_t X = X0; X < X1; ++X) {
            A* acc = out + uint64_t(X - X0) * columns;
            for (uint64_t ch = 0; ch < columns; ++ch) acc[ch] = A(0);
            const int64_t u0 = 2 * X - tile.origin_x;
            const bool interior = u0 - F >= 0 && u0 + F <= w - 1;
            for (int j = -F; j <= F; ++j) {
                const int64_t u = u0 + j;
                if (u < 0 || u >= w)
                    continue;
                const A a = A(c[j + F]) * A(weightAt(u, r));
                // Interior columns form every product, so a non-finite sample of weight 0 still shows.
                if (!interior && a == A(0))
                    continue;
                const T* pixel = row + uint64_t(u) * nc;
                for (uint64_t ch = 0; ch < nc; ++ch) acc[ch] += a * widen<A>(pixel[ch]);
                acc[nc] += a;
            }
        }
    };

    std::vector<const A*> slots(uint64_t(k), nullptr);
    std::vector<bool> fromRing(uint64_t(k), false);
    uint64_t nextRow = 0;
    for (int64_t Y = Y0; Y < Y1; ++Y) {
        for (int t = 0; t < k; ++t) {
            const int64_t r = 2 * Y - F + t - tile.origin_y;
            if (r < 0 || r >= h) {
                slots[t] = zeroRow;
                fromRing[t] = false;
            } else if (!fromRing[t]) {
                A* row = scratch.data() + (nextRow % uint64_t(k)) * outW * columns;
                ++nextRow;
                horizontal(r, row);
                slots[t] = row;
                fromRing[t] = true;
            }
        }
        T* out = newTile.row(uint64_t(Y - Y0));
        uint8_t* outWeight = newWeights.row(uint64_t(Y - Y0));
        for (uint64_t i = 0; i < outW; ++i) {
            A sw = A(0);
            for (int t = 0; t < k; ++t) sw += A(c[t]) * slots[t][i * columns + nc];
            T* pixel = out + i * nc;
            if (sw == A(0)) {
                for (uint64_t ch = 0; ch < nc; ++ch) pixel[ch] = T(0);
                outWeight[i] = 0;
                continue;
            }
            for (uint64_t ch = 0; ch < nc; ++ch) {
                A sum = A(0);
                for (int t = 0; t < k; ++t) sum += A(c[t]) * slots[t][i * columns + ch];
                pixel[ch] = quotient<T>(sum, sw);
            }
            uint64_t reduced;
            if constexpr (std::is_floating_point_v<A>)
                reduced = uint64_t(sw * (k == 3 ? A(0.0625) : A(0.00390625)));
            else
                reduced = uint64_t(sw) >> (k == 3 ? 4 : 8);
            outWeight[i] = uint8_t(reduced == 0 ? 1 : reduced);
        }
        for (int t = 0; t + 2 < k; ++t) {
            slots[t] = slots[t + 2];
            fromRing[t] = fromRing[t + 2];
        }
        for (int t = k - 2; t < k; ++t) {
            slots[t] = nullptr;
            fromRing[t] = false;
        }
    }

    newTile.setLayout(tile.layout());
    newWeights.setLayout(weights.layout());
    newTile.origin_x = X0;
    newTile.origin_y = Y0;
    newWeights.origin_x = X0;
    newWeights.origin_y = Y0;
    tile = newTile;
    weights = newWeights;
}

void downsampleHalfWeighted(any_image& tile, any_image& weights, int32_t kernelSize) {
    if (tile.empty() || weights.empty())
        return;
    if (tile.type == DT_FLOAT16)
        throwUnsupportedDataType(tile.type);
    image_kernels::dispatchAllTypes(tile.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (!std::is_same_v<T, half>) {
            typed_image<T> view(tile);
            downsampleHalfWeighted(view, weights, kernelSize);
            tile = view;
        }
    });
}

#define CORVANTIS_INSTANTIATE_DOWNSAMPLE(T) \
    template typed_image<T> pyramid::downsampleHalf<T>(const typed_image<T>&);
#define CORVANTIS_INSTANTIATE_WEIGHTED(T) \
    template void downsampleHalfWeighted<T>(typed_image<T>&, any_image&, int32_t);

CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE_DOWNSAMPLE)
CORVANTIS_INSTANTIATE_WEIGHTED(int8_t)
CORVANTIS_INSTANTIATE_WEIGHTED(uint8_t)
CORVANTIS_INSTANTIATE_WEIGHTED(int16_t)
CORVANTIS_INSTANTIATE_WEIGHTED(uint16_t)
CORVANTIS_INSTANTIATE_WEIGHTED(int32_t)
CORVANTIS_INSTANTIATE_WEIGHTED(uint32_t)
CORVANTIS_INSTANTIATE_WEIGHTED(float)
CORVANTIS_INSTANTIATE_WEIGHTED(int64_t)
CORVANTIS_INSTANTIATE_WEIGHTED(uint64_t)
CORVANTIS_INSTANTIATE_WEIGHTED(double)

#undef CORVANTIS_INSTANTIATE_DOWNSAMPLE
#undef CORVANTIS_INSTANTIATE_WEIGHTED
