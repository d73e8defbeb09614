/*
 * Computes sliding-window minima and maxima of interleaved images in two passes, along each row
 * and then down the columns. The public functions choose the extreme by a bool template argument,
 * and an untyped layer prepares the destination before the typed worker runs. That worker keeps
 * the horizontally filtered rows of the current window in a ring, reached through pointers ordered
 * top to bottom. It also remembers, per row element, which slot holds the extreme, so a column is
 * searched again only when that slot leaves.
 */
#include "image/filters/min_max_filter.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/shared_buffer.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// The value a sample is compared by: float16 samples compare as their exact float value.
template <class T> inline auto compareKey(T v) { return v; }
inline float compareKey(half v) { return float(v); }

// A candidate replaces the held sample unless the held one is strictly better, so equal values move the
// held position to the later candidate and NaNs on either side always replace.
template <bool Max, class T> inline bool replaces(T held, T candidate) {
    // A comparison with NaN is false, so the negated form is true there, where candidate >= held
    // would be false. For Max, held 3 and candidate 3 give !(3 > 3), so the later one takes over.
    if constexpr (Max)
        return !(compareKey(held) > compareKey(candidate));
    else
        return !(compareKey(held) < compareKey(candidate));
}

// Tracks the extreme and its position as the window slides, searching again only when that
// position drops off the left end. dst must not overlap src, because rescan reads samples left of
// x whose outputs are already written. For the maximum with rx = 1, the row 5 3 4 1 gives 5 5 4 4:
// at x = 2 the 5 has left, and searching 3 4 1 finds 4.
template <bool Max, class T>
void runningExtremeRow(const T* src, T* dst, uint64_t width, uint64_t channels, uint64_t rx) {
    for (uint64_t ch = 0; ch < channels; ++ch) {
        const T* p = src + ch;
        T* out = dst + ch;
        auto at = [&](uint64_t x) { return p[x * channels]; };
        T held = at(0);
        uint64_t pos = 0;
        auto rescan = [&](uint64_t from, uint64_t to) {
            held = at(from);
            pos = from;
            for (uint64_t i = from + 1; i <= to; ++i) {
                const T v = at(i);
                if (replaces<Max>(held, v)) {
                    held = v;
                    pos = i;
                }
            }
        };
        for (uint64_t i = 1; i < rx; ++i) {
            const T v = at(i);
            if (replaces<Max>(held, v)) {
                held = v;
                pos = i;
            }
        }
        // The last x whose window still gains a sample on the right: for width 10 and rx 2 it is
        // 7, reaching sample 9.
        const uint64_t lastEntering = width - 1 - rx;
        for (uint64_t x = 0; x <= lastEntering; ++x) {
            const T v = at(x + rx);
            if (replaces<Max>(held, v)) {
                held = v;
                pos = x + rx;
            }
            // The test x > rx keeps the unsigned x - rx from wrapping; until then the window
            // starts at sample 0 and nothing has left it.
            if (x > rx && pos < x - rx)
                rescan(x - rx, x + rx);
            out[x * channels] = held;
        }
        for (uint64_t x = lastEntering + 1; x < width; ++x) {
            if (x > rx && pos < x - rx)
                rescan(x - rx, width - 1);
            out[x * channels] = held;
        }
    }
}

// Bytes of a w x h x c block of T, or std::bad_alloc when that does not fit in 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a)
        throw std::bad_alloc();
    return a * b;
}

uint64_t checkedSum(uint64_t a, uint64_t b) {
    if (b > UINT64_MAX - a)
        throw std::bad_alloc();
    return a + b;
}

template <class T>
void copyRows(const T* src, uint64_t srcStride, T* dst, uint64_t dstStride, uint64_t width, uint64_t height,
              uint64_t channels) {
    if (src == dst && srcStride == dstStride)
        return;
    const uint64_t rowBytes = width * channels * sizeof(T);
    for (uint64_t y = 0; y < height; ++y)
        std::memmove(dst + y * dstStride, src + y * srcStride, rowBytes);
}

template <bool Max, class T>
void extremeFilterTyped(const T* src, uint64_t srcStride, T* dst, uint64_t dstStride, uint64_t width,
                        uint64_t height, uint64_t channels, uint64_t kx, uint64_t ky) {
    // Zero is even and throws here. A size of -3 arrives as 2^64 - 3, which is odd, and so ends in
    // the copy branch below.
    if (kx % 2 == 0 || ky % 2 == 0)
        throw std::runtime_error("Invalid kernel size");
    const uint64_t rx = (kx - 1) / 2;
    const uint64_t ry = (ky - 1) / 2;
    // Past this branch width >= kx, as runningExtremeRow needs, and at least ky source rows exist
    // to fill the ring.
    if ((rx == 0 && ry == 0) || width < kx || height < ky) {
        copyRows(src, srcStride, dst, dstStride, width, height, channels);
        return;
    }

    // One block: the slot table, one held-slot index per row element, then the ring of filtered rows.
    const uint64_t elements = checkedProduct(width, channels);
    const uint64_t slotBytes = checkedProduct(ky, sizeof(T*));
    const uint64_t indexBytes = checkedProduct(elements, sizeof(int32_t));
    const uint64_t ringBytes = checkedProduct(checkedProduct(ky, elements), sizeof(T));
    // Slot numbers are stored in held as int32_t, so ky must fit that type.
    if (ky > uint64_t(INT32_MAX))
        throw std::bad_alloc();
    scoped_buffer work(checkedSum(checkedSum(slotBytes, indexBytes), ringBytes + alignof(T)));
    uint8_t* base = work.data();
    T** slots = reinterpret_cast<T**>(base);
    int32_t* held = reinterpret_cast<int32_t*>(base + slotBytes);
    uint64_t ringOffset = slotBytes + indexBytes;
    // For ky = 3, 5 elements, 8-byte pointers and 8-byte alignment, 24 + 20 = 44 rounds up to 48.
    ringOffset = (ringOffset + alignof(T) - 1) / alignof(T) * alignof(T);
    T* ring = reinterpret_cast<T*>(base + ringOffset);
    auto ringRow = [&](uint64_t i) { return ring + i * elements; };

    // Rows above the image are stood in for by row 0, rows below it by the last row.
    for (uint64_t r = 0; r < ry; ++r)
        runningExtremeRow<Max>(src + r * srcStride, ringRow(r), width, channels, rx);
    // The table starts as the window of an imaginary row y = -1, slot s standing for source row s
    // - ry - 1 clamped to 0. For ry = 2 that is 0 0 0 0 1, and the main loop then shifts row 2 in.
    for (uint64_t s = 0; s <= ry + 1 && s < ky; ++s)
        slots[s] = ringRow(0);
    for (uint64_t s = ry + 2; s < ky; ++s)
        slots[s] = ringRow(s - ry - 1);
    // Source row r goes to ring row r % ky, so it overwrites row r - ky, which has just left the
    // window.
    uint64_t nextRing = ry % ky;

    for (uint64_t k = 0; k < elements; ++k)
        held[k] = 0;
    // Slots 0 to ry all show row 0, so comparing from ry + 1 on covers the window.
    for (uint64_t s = ry + 1; s < ky; ++s) {
        const T* row = slots[s];
        for (uint64_t k = 0; k < elements; ++k)
            if (replaces<Max>(slots[held[k]][k], row[k]))
                held[k] = int32_t(s);
    }

    for (uint64_t y = 0; y < height; ++y) {
        // Renumbers the held slots ahead of the pointer shift below. Slot 0 is about to leave, so
        // a column held there is searched over slots 1 to ky - 1 and stores best - 1, the winner's
        // number after the shift. For ky = 1 held stays 0, the slot the new row fills.
        for (uint64_t k = 0; k < elements; ++k) {
            if (held[k] > 0) {
                --held[k];
            } else if (ky > 2) {
                uint64_t best = 1;
                T value = slots[1][k];
                for (uint64_t s = 2; s < ky; ++s) {
                    const T v = slots[s][k];
                    if (replaces<Max>(value, v)) {
                        value = v;
                        best = s;
                    }
                }
                held[k] = int32_t(best - 1);
            }
        }
        for (uint64_t s = 1; s < ky; ++s)
            slots[s - 1] = slots[s];
        // Row y + ry is filtered into the ring before output row y is written, so filtering in
        // place does not read an overwritten sample.
        if (y < height - ry) {
            T* row = ringRow(nextRing);
            nextRing = (nextRing + 1) % ky;
            runningExtremeRow<Max>(src + (y + ry) * srcStride, row, width, channels, rx);
            slots[ky - 1] = row;
        } else {
            // Reached only with ry > 0, so ky is at least 3 and slot ky - 2 holds the last row.
            slots[ky - 1] = slots[ky - 2];
        }
        const T* newest = slots[ky - 1];
        T* out = dst + y * dstStride;
        for (uint64_t k = 0; k < elements; ++k) {
            T value = slots[held[k]][k];
            if (replaces<Max>(value, newest[k])) {
                held[k] = int32_t(ky - 1);
                value = newest[k];
            }
            out[k] = value;
        }
    }
}

template <bool Max>
void extremeFilter(any_image& destination, const any_image& source, const int32_t sizes[2]) {
    if (source.empty())
        throw empty_image();
    // Keep the source header: the destination may be the same object.
    const any_image src = source;
    destination.create(src.width, src.height, src.channels, src.type);
    destination.setLayout(src.layout());
    destination.origin_x = src.origin_x;
    destination.origin_y = src.origin_y;
    // Sign extension: a negative size becomes a huge unsigned one.
    const uint64_t kx = uint64_t(int64_t(sizes[0]));
    const uint64_t ky = uint64_t(int64_t(sizes[1]));
    image_kernels::dispatchAllTypes(src.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        extremeFilterTyped<Max>(static_cast<const T*>(src.data), src.stride, static_cast<T*>(destination.data),
                                destination.stride, src.width, src.height, src.channels, kx, ky);
    });
}

}  // namespace

// Publishes the row pass, which has internal linkage, with the extreme fixed at compile time.
template <class T>
void runningMinimumRow(const T* source, T* destination, uint64_t width, uint64_t channels, uint64_t rx) {
    runningExtremeRow<false>(source, destination, width, channels, rx);
}

template <class T>
void runningMaximumRow(const T* source, T* destination, uint64_t width, uint64_t channels, uint64_t rx) {
    runningExtremeRow<true>(source, destination, width, channels, rx);
}

template <class T>
void minimumFilterTyped(const T* source, uint64_t sourceStride, T* destination, uint64_t destinationStride,
                        uint64_t width, uint64_t height, uint64_t channels, uint64_t kx, uint64_t ky) {
    extremeFilterTyped<false>(source, sourceStride, destination, destinationStride, width, height, channels, kx,
                              ky);
}

template <class T>
void maximumFilterTyped(const T* source, uint64_t sourceStride, T* destination, uint64_t destinationStride,
                        uint64_t width, uint64_t height, uint64_t channels, uint64_t kx, uint64_t ky) {
    extremeFilterTyped<true>(source, sourceStride, destination, destinationStride, width, height, channels, kx,
                             ky);
}

void minimumFilter(any_image& destination, const any_image& source, const int32_t sizes[2]) {
    extremeFilter<false>(destination, source, sizes);
}

void maximumFilter(any_image& destination, const any_image& source, const int32_t sizes[2]) {
    extremeFilter<true>(destination, source, sizes);
}

any_image minimumFilter(const any_image& source, const int32_t sizes[2]) {
    any_image result;
    minimumFilter(result, source, sizes);
    return result;
}

any_image maximumFilter(const any_image& source, const int32_t sizes[2]) {
    any_image result;
    maximumFilter(result, source, sizes);
    return result;
}

any_image minimumFilter(const any_image& source, int32_t size) {
    const int32_t sizes[2] = {size, size};
    return minimumFilter(source, sizes);
}

any_image maximumFilter(const any_image& source, int32_t size) {
    const int32_t sizes[2] = {size, size};
    return maximumFilter(source, sizes);
}

// These templates are defined in this file alone, so the types other code links against must be
// instantiated here.
#define CORVANTIS_INSTANTIATE_EXTREME_FILTERS(T)                                                              \
    template void runningMinimumRow<T>(const T*, T*, uint64_t, uint64_t, uint64_t);                           \
    template void runningMaximumRow<T>(const T*, T*, uint64_t, uint64_t, uint64_t);                           \
    template void minimumFilterTyped<T>(const T*, uint64_t, T*, uint64_t, uint64_t, uint64_t, uint64_t,       \
                                        uint64_t, uint64_t);                                                  \
    template void maximumFilterTyped<T>(const T*, uint64_t, T*, uint64_t, uint64_t, uint64_t, uint64_t,       \
                                        uint64_t, uint64_t);

CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE_EXTREME_FILTERS)

#undef CORVANTIS_INSTANTIATE_EXTREME_FILTERS
