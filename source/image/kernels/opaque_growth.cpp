/*
 * Spreads covered pixels into their uncovered neighbours, working in place on the image.
 * dilateAlpha and padOpaqueBorder treat the last channel as coverage and reach diagonals by a row
 * pass followed by two vertical passes, whose scan directions keep the growth to one pixel.
 * bleedColorsIntoTransparent goes by the alpha role instead, and growMaskedImage by a separate
 * mask; both look at the eight neighbours directly. The untyped members reach the templates
 * through onTypedView.
 */
#include "image/kernels/opaque_growth.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "image/kernels/kernel_dispatch.h"

using image_kernels::fullValue;
using image_kernels::isSet;

template <class T> void dilateAlpha(typed_image<T>& image) {
    if (image.empty())
        return;
    const uint64_t W = image.width, H = image.height, c = image.channels;
    const T full = fullValue<T>();
    auto alpha = [&](uint64_t x, uint64_t y) -> T& { return image.row(y)[x * c + c - 1]; };

    // Rows: each pixel looks at its left and right neighbour as they were before the pass.
    for (uint64_t y = 0; y < H; ++y) {
        // The two flags carry the old state along the row, because alpha(x - 1, y) may already
        // have been overwritten. Without them one set pixel would fill everything to its right.
        bool leftSet = false;
        bool hereSet = isSet(alpha(0, y));
        for (uint64_t x = 0; x < W; ++x) {
            const bool rightSet = x + 1 < W && isSet(alpha(x + 1, y));
            if (leftSet || hereSet || rightSet)
                alpha(x, y) = full;
            leftSet = hereSet;
            hereSet = rightSet;
        }
    }
    // Each vertical pass reads a row before it writes it, so nothing travels more than one row.
    for (uint64_t y = 1; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            if (isSet(alpha(x, y)))
                alpha(x, y - 1) = full;
    // Runs upwards from row H - 2, and not at all for a single row. A row covered by the previous
    // pass hands its coverage back to the row it came from, so the two passes together still grow
    // one row each way.
    for (uint64_t y = H - 1; y-- > 0;)
        for (uint64_t x = 0; x < W; ++x)
            if (isSet(alpha(x, y)))
                alpha(x, y + 1) = full;
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            if (isSet(alpha(x, y)))
                alpha(x, y) = full;
}

template <class T> void padOpaqueBorder(typed_image<T>& image) {
    if (image.empty())
        return;
    const uint64_t W = image.width, H = image.height, c = image.channels;
    auto pixel = [&](uint64_t x, uint64_t y) { return image.row(y) + x * c; };
    auto opaque = [&](uint64_t x, uint64_t y) { return isSet(pixel(x, y)[c - 1]); };
    // Copies the last channel too, so the target counts as opaque in the passes that follow. That
    // is how a diagonal neighbour is reached: first sideways, then up or down.
    auto copy = [&](uint64_t tx, uint64_t ty, uint64_t sx, uint64_t sy) {
        const T* s = pixel(sx, sy);
        std::copy(s, s + c, pixel(tx, ty));
    };

    for (uint64_t y = 0; y < H; ++y) {
        bool leftOpaque = false;  // as it was before this pass
        bool hereOpaque = opaque(0, y);
        for (uint64_t x = 0; x < W; ++x) {
            const bool rightOpaque = x + 1 < W && opaque(x + 1, y);
            if (!hereOpaque) {
                // Both sources still hold their old samples: x + 1 has not been visited yet, and a
                // pixel that was opaque before the pass is not written by it.
                if (rightOpaque)
                    copy(x, y, x + 1, y);
                else if (leftOpaque)
                    copy(x, y, x - 1, y);
            }
            leftOpaque = hereOpaque;
            hereOpaque = rightOpaque;
        }
    }
    // Going down, row y + 1 is still untouched by this pass when it is read, so a copy moves up
    // one row and no further.
    for (uint64_t y = 0; y + 1 < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            if (!opaque(x, y) && opaque(x, y + 1))
                copy(x, y, x, y + 1);
    // Going up for the same reason: row y - 1 is read before this pass changes it.
    for (uint64_t y = H - 1; y > 0; --y)
        for (uint64_t x = 0; x < W; ++x)
            if (!opaque(x, y) && opaque(x, y - 1))
                copy(x, y, x, y - 1);
    // Must come last. Copies bring their source's partial value along, so a pixel of value 40
    // spreads 40 first, and then source and copy are both raised to full.
    const T full = fullValue<T>();
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            if (opaque(x, y))
                pixel(x, y)[c - 1] = full;
}

template <class T> void bleedColorsIntoTransparent(typed_image<T>& image) {
    if (image.empty())
        return;
    const uint64_t W = image.width, H = image.height, c = image.channels;
    const int64_t a = image.role(ChannelRole::A);
    // Guards the indexing by a below: a missing role or one beyond the channel count leaves the
    // image unchanged.
    if (a < 0 || uint64_t(a) >= c)
        return;
    // Offsets are x, y with y growing downwards, so the row below is tried first. The first set
    // neighbour wins.
    static const int order[8][2] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (uint64_t y = 0; y < H; ++y) {
        T* row = image.row(y);
        for (uint64_t x = 0; x < W; ++x) {
            T* p = row + x * c;
            if (isSet(p[a]))
                continue;
            for (const auto& d : order) {
                const int64_t nx = int64_t(x) + d[0], ny = int64_t(y) + d[1];
                if (nx < 0 || ny < 0 || nx >= int64_t(W) || ny >= int64_t(H))
                    continue;
                // Colours are read from pixels with set alpha and written to those without, and
                // alpha itself is not changed. A filled pixel therefore cannot serve as a source
                // later in the scan, and no snapshot is needed.
                const T* s = image.row(uint64_t(ny)) + uint64_t(nx) * c;
                if (!isSet(s[a]))
                    continue;
                for (uint64_t k = 0; k < c; ++k)
                    if (int64_t(k) != a)
                        p[k] = s[k];
                break;
            }
        }
    }
}

template <class T> void growMaskedImage(typed_image<T>& image, any_image& mask) {
    const uint64_t W = image.width, H = image.height, c = image.channels;
    if (image.empty() || (W <= 1 && H <= 1))
        return;
    // The limit comes from the samples[6] buffer in the loop; raise both together.
    if (c > 6)
        throwAssertionError(926249017, 1112);
    // New validity is collected here while the loop tests the old mask. Marking pixels in the mask
    // being read would let them act as sources and spread the growth further than one pixel.
    typed_image<uint8_t> copy(mask.clone());
    if (mask.width != W || mask.height != H || mask.channels != 1)
        throw std::invalid_argument("The mask must be a one-channel image of the image's size");
    const typed_image<uint8_t> incoming(mask);
    const int threads = image_kernels::teamSize();
#pragma omp parallel for schedule(static) num_threads(threads)
    // Rows can run in parallel because the samples read belong to pixels valid in the incoming
    // mask, while those written belong to invalid ones.
    for (int64_t yi = 0; yi < int64_t(H); ++yi) {
        const uint64_t y = uint64_t(yi);
        const uint8_t* m = incoming.row(y);
        for (uint64_t x = 0; x < W; ++x) {
            if (m[x] != 0)
                continue;
            // One more than the largest squared distance, 2 for a diagonal, so the first valid
            // neighbour is accepted.
            int best = 3;
            const T* source = nullptr;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= int64_t(W) || ny >= int64_t(H))
                        continue;
                    if (incoming.row(uint64_t(ny))[nx] == 0)
                        continue;
                    const int distance = dx * dx + dy * dy;
                    // Using <= lets a later neighbour at equal distance win. With above and right
                    // both valid, right replaces above; a diagonal at distance 2 met afterwards
                    // fails against best = 1.
                    if (distance <= best) {
                        best = distance;
                        source = image.row(uint64_t(ny)) + uint64_t(nx) * c;
                    }
                }
            if (!source)
                continue;
            T samples[6];
            std::copy(source, source + c, samples);
            std::copy(samples, samples + c, image.row(y) + x * c);
            copy.row(y)[x] = 255;
        }
    }
    // Reached after all rows are done; the early return and the exceptions above leave the
    // caller's mask as it was.
    mask = copy;
}

#define CORVANTIS_INSTANTIATE(T)                                         \
    template void dilateAlpha<T>(typed_image<T>&);                       \
    template void padOpaqueBorder<T>(typed_image<T>&);                   \
    template void bleedColorsIntoTransparent<T>(typed_image<T>&);        \
    template void growMaskedImage<T>(typed_image<T>&, any_image&);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE

namespace {

// Nothing is copied back after f, so the changes reach the caller through the pixels the view
// shares with the image.
template <class F> void onTypedView(any_image& image, F&& f) {
    if (image.empty())
        return;
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        typed_image<T> view(image);
        f(view);
    });
}

}  // namespace

void dilateAlpha(any_image& image) {
    // The view is a typed_image, so the template is the closer match and the call does not come
    // back to this overload.
    onTypedView(image, [](auto& view) { dilateAlpha(view); });
}

void padOpaqueBorder(any_image& image) {
    onTypedView(image, [](auto& view) { padOpaqueBorder(view); });
}

void bleedColorsIntoTransparent(any_image& image) {
    onTypedView(image, [](auto& view) { bleedColorsIntoTransparent(view); });
}

// The mask is captured by reference, so its replacement reaches the caller. An empty image returns
// without the mask being checked.
void growMaskedImage(any_image& image, any_image& mask) {
    onTypedView(image, [&](auto& view) { growMaskedImage(view, mask); });
}
