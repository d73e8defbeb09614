/*
 * Draws point splats into depth, normal, mask and colour images on the CPU and then joins the mask
 * to the other images as alpha. Each splat is projected, clipped to the image and sent pixel by
 * pixel through the depth test of a per-thread target, which may hold a lock until the pixel's
 * other values are written. The images must be allocated before drawing, because the tests read
 * zero depth as empty. The lock table must exist before threads share a frame, and finishing comes
 * last because it adds a channel to the images.
 */
#include "render/offscreen_frame.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <omp.h>
#include <pthread.h>

#include "core/exceptions.h"
#include "image/resampling/image_fill.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Maps a pixel to one of a few shared locks. With 33 locks, (2, 1) gives 301 % 33 = 4 and (10, 3)
// gives 1027 % 33 = 4, so unrelated pixels can share one. A thread must therefore release one
// pixel before acquiring the next, or it could wait for itself.
std::size_t lockIndex(std::uint64_t x, std::uint64_t y, std::size_t count) {
    return static_cast<std::size_t>((31 * x + 239 * y) % count);
}

void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// A worker thread may be cancelled while it waits; the sleep must not be the point where that happens with a
// lock half taken.
void shortSleep() {
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
    // Puts back the state found on entry, so a caller that had already disabled cancellation keeps
    // it disabled.
    pthread_setcancelstate(previous, &previous);
}

void acquire(std::atomic<std::uint8_t>& lock) {
    bool pause = true;
    // The exchange returns the old byte: 0 means this thread has just taken the lock, 1 means
    // another holds it. Waiting alternates between a brief pause and a sleep, so a long wait does
    // not keep a core busy.
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
        if (pause)
            pauseHint();
        else
            shortSleep();
        pause = !pause;
    }
}

// Clearing is part of the contract: acquireDepth takes depth 0 as empty, and mask pixels no splat
// reaches must stay 0 to become zero alpha.
void createCleared(any_image& image, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                   DataType type) {
    image.create(width, height, channels, type);
    fillZero(image, true);
}

}  // namespace

// ---- Target.

void RenderTarget::setUp(OffscreenFrame& frame) {
    depth = frame.render_depth ? &frame.depth : nullptr;
    normals = frame.render_normals ? &frame.normals : nullptr;
    // Alpha is built from the mask in finish, so add_alpha needs it drawn even when the mask
    // itself was not requested.
    mask = (frame.render_mask || frame.add_alpha) ? &frame.mask : nullptr;
    color = frame.render_color ? &frame.color : nullptr;
    texture = nullptr;
    vertex_color_texture_active = false;
    maximum_depth = frame.max_depth;
    mask_front = frame.mask_front;
    mask_back = frame.mask_back;
    locks = &frame.pixel_locks;
}

bool RenderTarget::acquireDepth(std::uint64_t x, std::uint64_t y, float z) {
    locked_ = false;
    if (!depth)
        return true;
    // Other threads may store into the pixel while this one takes its first, unlocked look.
    std::atomic_ref<float> stored(depth->at(x, y, 0));
    // The comparisons are written so that a stored NaN never rejects a sample.
    const float first = stored.load(std::memory_order_relaxed);
    // Hidden samples leave here without paying for a lock. Equal depths pass, so of two samples at
    // the same depth the later one replaces the earlier.
    if (first != 0.0f && z > first)
        return false;
    if (locks && !locks->empty()) {
        acquire((*locks)[lockIndex(x, y, locks->size())]);
        locked_ = true;
        // Another thread may have stored a nearer depth between the first look and the lock. With
        // 5 stored and z = 4 the first look passes; if 3 has arrived meanwhile, 3 < 4 rejects the
        // sample here.
        const float again = stored.load(std::memory_order_relaxed);
        if (again != 0.0f && again < z) {
            release(x, y);
            return false;
        }
    }
    stored.store(z, std::memory_order_relaxed);
    return true;
}

// Call it with the coordinates given to acquireDepth, after the pixel's last write: the release
// store makes those writes visible to the next holder. Without a held lock it does nothing, so
// serial drawing can call it too.
void RenderTarget::release(std::uint64_t x, std::uint64_t y) {
    if (!locked_)
        return;
    (*locks)[lockIndex(x, y, locks->size())].store(0, std::memory_order_release);
    locked_ = false;
}

// ---- Frame.

OffscreenFrame::OffscreenFrame() = default;

void OffscreenFrame::allocate(const CameraTransform& camera, const ChannelLayout& colorLayout, DataType colorType) {
    const std::uint64_t w = camera.width();
    const std::uint64_t h = camera.height();
    if (render_depth)
        createCleared(depth, w, h, 1, DT_FLOAT32);
    if (render_normals) {
        createCleared(normals, w, h, 3, DT_FLOAT32);
        normals.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    }
    if (render_mask || add_alpha)
        createCleared(mask, w, h, 1, DT_UINT8);
    if (render_color) {
        createCleared(color, w, h, colorLayout.count, colorType);
        ChannelLayout layout = colorLayout;
        // A role pointing outside the channels becomes -1: with 3 channels, index 3 is dropped
        // while 0 to 2 stay.
        for (int r = 0; r < kChannelRoleCount; ++r)
            if (layout.roles[r] < 0 || static_cast<std::uint64_t>(layout.roles[r]) >= layout.count)
                layout.roles[r] = -1;
        color.setLayout(layout);
    }
}

// Eight threads give 33 locks. Must not run while threads draw, since a changed thread count
// replaces the bytes they may be holding.
void OffscreenFrame::allocateLocks() {
    const std::size_t n = 4 * static_cast<std::size_t>(omp_get_max_threads()) + 1;
    if (pixel_locks.size() == n)
        return;
    pixel_locks = std::vector<std::atomic<std::uint8_t>>(n);
    for (auto& lock : pixel_locks)
        lock.store(0, std::memory_order_relaxed);
}

void OffscreenFrame::drawPoint(RenderTarget& target, const CameraTransform& camera, const vector3<double>& position,
                               const vector3<double>& normal, const void* colorValue) {
    target.setUp(*this);
    const bool away = camera.facesAway(position, normal);
    if (cull_points && away)
        return;
    // Without depth there is nothing to tell which of two differently masked surfaces is in front.
    if (!cull_points && target.mask && mask_front != mask_back && !target.depth)
        throwAssertionError("drawPoint: mask values differ without a depth image", __LINE__);
    target.back_facing = away;

    vector2<double> pixel;
    double z = 0.0;
    if (!camera.project(vector4<double>(position, 1.0), pixel, z))
        return;
    const double w = static_cast<double>(camera.width());
    const double h = static_cast<double>(camera.height());
    // Written as a negated conjunction so that NaN coordinates are rejected as well. A centre
    // exactly on the right or lower edge is accepted, and the clipping below keeps the part that
    // lies inside.
    if (!(pixel.x <= w && pixel.y <= h && pixel.x >= 0.0 && pixel.y >= 0.0))
        return;

    const std::int64_t half = point_size / 2;
    // An even size reaches one pixel further left and up: at pixel.x = 10.7, size 3 covers columns
    // 9 to 11 and size 4 covers 8 to 11.
    std::int64_t x0 = static_cast<std::int64_t>(pixel.x) - half;
    std::int64_t y0 = static_cast<std::int64_t>(pixel.y) - half;
    // The far edges are taken from the unclamped start, so this must precede the clamping to 0. At
    // pixel.x = 0.5 with size 5, x0 is -2 and x1 is 3, leaving columns 0 to 2; clamping first
    // would widen the splat to 0 to 4.
    const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(camera.width()), x0 + point_size);
    const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(camera.height()), y0 + point_size);
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);

    const vector3<float> n(static_cast<float>(normal.x), static_cast<float>(normal.y), static_cast<float>(normal.z));
    const std::uint8_t maskValue = away ? mask_back : mask_front;
    const std::size_t colorBytes = target.color ? target.color->elem_size * target.color->channels : 0;
    for (std::int64_t y = y0; y < y1; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
            const auto ux = static_cast<std::uint64_t>(x);
            const auto uy = static_cast<std::uint64_t>(y);
            // The whole splat carries the depth of its centre, yet each pixel is tested
            // separately, so it can be partly hidden.
            if (!target.acquireDepth(ux, uy, static_cast<float>(z)))
                continue;
            if (target.normals) {
                float* out = &target.normals->at(ux, uy, 0);
                out[0] = n.x;
                out[1] = n.y;
                out[2] = n.z;
            }
            if (target.mask)
                target.mask->at(ux, uy, 0) = maskValue;
            // A null colour leaves the pixel's colour as it was, although its depth, normal and
            // mask are still written.
            if (target.color && colorValue) {
                auto* row = static_cast<std::uint8_t*>(target.color->rowAddress(uy));
                std::memcpy(row + ux * colorBytes, colorValue, colorBytes);
            }
            target.release(ux, uy);
        }
    }
}

void OffscreenFrame::finish(const std::shared_ptr<Chunk>& chunk, bool skipRasterTransform) {
    // The band transforms of the chunk are not available to the renderer yet: refuse rather than hand back
    // untransformed colours as if they were transformed.
    if (apply_raster_transform && render_color && chunk && !skipRasterTransform && raster_transform != 0)
        throw std::runtime_error("Unsupported raster transform: " + std::to_string(raster_transform));
    if (!add_alpha)
        return;
    // Each requested image gains one channel, so depth ends with 2 and normals with 4. A second
    // call would append another alpha; allocate again before drawing the next picture.
    if (render_color)
        color = appendAlpha(color, mask);
    if (render_depth)
        depth = appendAlpha(depth, mask);
    if (render_normals)
        normals = appendAlpha(normals, mask);
}

any_image appendAlpha(const any_image& image, const any_image& mask) {
    if (image.width != mask.width || image.height != mask.height)
        throw std::runtime_error("Mask size does not match the image");
    // The mask is the alpha itself: named so, the conversion carries its values instead of making an opaque
    // alpha channel up.
    const ChannelLayout alphaLayout = ChannelLayout::fromFormat(ChannelLayout::Alpha);
    any_image coverage = mask;
    coverage.setLayout(alphaLayout);
    // Converting to the image's own type makes an alpha element as wide as the image's elements,
    // which the byte copies below rely on.
    const any_image alpha = coverage.convertTo(alphaLayout, image.type, true);

    ChannelLayout layout = image.layout();
    layout.append(alphaLayout);
    any_image result(image.width, image.height, image.channels + 1, image.type);
    const std::size_t pixelBytes = image.channels * image.elem_size;
    const std::size_t element = image.elem_size;
    // Pixels are copied as raw bytes, whatever the type: three 8-bit channels take 3 + 1 bytes per
    // output pixel, a float depth 4 + 4. Addresses are fetched anew for each row, so rows need not
    // follow one another without gaps.
    for (std::uint64_t y = 0; y < image.height; ++y) {
        const auto* source = static_cast<const std::uint8_t*>(image.rowAddress(y));
        const auto* a = static_cast<const std::uint8_t*>(alpha.rowAddress(y));
        auto* out = static_cast<std::uint8_t*>(result.rowAddress(y));
        for (std::uint64_t x = 0; x < image.width; ++x) {
            std::memcpy(out, source + x * pixelBytes, pixelBytes);
            std::memcpy(out + pixelBytes, a + x * element, element);
            out += pixelBytes + element;
        }
    }
    result.setLayout(layout);
    return result;
}
