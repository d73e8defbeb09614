/*
 * Builds, stores and applies a pair of lookup images that link a photo to its distortion-free
 * counterpart. Building runs in three passes: photo pixels are projected into the ideal image to
 * find its size, the enlarged ideal image is mapped back to the photo, and the positions of the
 * first pass are normalised by the new size. Coordinates are stored as fractions of the image
 * sides with y pointing up, and a nonzero third channel marks a pixel without a source. Applying a
 * map resamples a picture by these fractions, so its resolution may differ from that of the
 * calibration.
 */
#include "camera/formats/stmap.h"

#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "image/image_format.h"
#include "image/image_io.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

typed_image<float> rgbFloatImage(std::uint64_t width, std::uint64_t height) {
    typed_image<float> image(width, height, 3);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    return image;
}

// Runs body(row) for every row over the team, the first exception of any row passed on afterwards.
template <class Body>
void forEachRow(std::uint64_t rows, Body&& body) {
    // An exception must not leave an OpenMP region, so it is held and thrown again after the loop.
    // The remaining rows are skipped with continue because such a loop does not allow break.
    ParallelExceptionHolder holder;
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < static_cast<long long>(rows); ++i) {
        if (holder.failed()) continue;
        try {
            body(static_cast<std::uint64_t>(i));
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}

}  // namespace

// Both maps are cleared first and assigned only at the end, so a false result leaves them empty
// rather than stale or half built.
bool STMap::build(const Calibration& calibration, const ProgressCallback& progress) {
    undistortMap = typed_image<float>();
    redistortMap = typed_image<float>();
    progress.progress(0.0);
    const std::uint64_t w = calibration.width, h = calibration.height;
    if (w == 0 || h == 0) return false;
    const double W = static_cast<double>(w), H = static_cast<double>(h);

    typed_image<float> redistort = rgbFloatImage(w, h);
    // Takes only the type, size and focal length, leaving the distortion behind; its size is
    // enlarged after the first pass.
    Calibration ideal(calibration.type, w, h);
    ideal.f = calibration.f;

    // First pass: every photo pixel centre into the ideal image, tracking the reach of the ideal positions.
    double minX = std::numeric_limits<double>::max(), minY = minX;
    // lowest() is needed because min() of a floating type is the smallest positive value, which
    // would hide negative maxima.
    double maxX = std::numeric_limits<double>::lowest(), maxY = maxX;
    ParallelExceptionHolder holder;
#pragma omp parallel
    {
        // Bounds are kept per thread and merged once at the end, so the critical section is not
        // entered for every pixel.
        double lx = std::numeric_limits<double>::max(), ly = lx;
        double hx = std::numeric_limits<double>::lowest(), hy = hx;
        bool seen = false;
#pragma omp for schedule(static)
        for (long long i = 0; i < static_cast<long long>(h); ++i) {
            if (holder.failed()) continue;
            try {
                float* row = redistort.row(static_cast<std::uint64_t>(i));
                for (std::uint64_t j = 0; j < w; ++j) {
                    float* px = row + 3 * j;
                    px[0] = px[1] = px[2] = 0.0f;
                    vector3<double> ray;
                    vector2<double> p;
                    // Pixel centres lie at half-integer coordinates. A pixel that fails either
                    // step does not count towards the bounds.
                    if (!calibration.unproject({j + 0.5, i + 0.5}, ray) || !ideal.project(ray, p)) continue;
                    px[0] = static_cast<float>(p.x);
                    px[1] = static_cast<float>(p.y);
                    lx = std::min(lx, p.x);
                    ly = std::min(ly, p.y);
                    hx = std::max(hx, p.x);
                    hy = std::max(hy, p.y);
                    seen = true;
                }
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
        if (seen) {
#pragma omp critical(stmap_bounds)
            {
                minX = std::min(minX, lx);
                minY = std::min(minY, ly);
                maxX = std::max(maxX, hx);
                maxY = std::max(maxY, hy);
            }
        }
    }
    holder.rethrowIfFailed();
    // The bounds are still crossed when no pixel could be mapped.
    if (minX > maxX || minY > maxY) return false;

    // The ideal image spans the larger reach on each side of the centre, with three pixels to spare.
    const double reachX = std::max(W / 2.0 - minX, maxX - W / 2.0);
    const double reachY = std::max(H / 2.0 - minY, maxY - H / 2.0);
    const double sideX = std::ceil(2.0 * reachX) + 3.0, sideY = std::ceil(2.0 * reachY) + 3.0;
    // Tested before the conversion to integers, which is undefined for values out of range, and
    // before the enlarged image is allocated.
    if (!std::isfinite(sideX) || !std::isfinite(sideY) || sideX > kMaxEnlargement * W ||
        sideY > kMaxEnlargement * H || sideX < 1.0 || sideY < 1.0)
        return false;
    const std::uint64_t Wp = static_cast<std::uint64_t>(sideX), Hp = static_cast<std::uint64_t>(sideY);
    ideal.width = Wp;
    ideal.height = Hp;
    progress.progress(35.0);
    progress.checkAbort();

    // Second pass: where in the photo each pixel of the enlarged ideal image comes from.
    typed_image<float> undistort = rgbFloatImage(Wp, Hp);
    forEachRow(Hp, [&](std::uint64_t i) {
        float* row = undistort.row(i);
        for (std::uint64_t j = 0; j < Wp; ++j) {
            float* px = row + 3 * j;
            // Marked as having no source until a photo position is found; the third channel then
            // drops to 0.
            px[0] = px[1] = px[2] = 1.0f;
            vector3<double> ray;
            vector2<double> p;
            if (!ideal.unproject({j + 0.5, i + 0.5}, ray) || !calibration.project(ray, p)) continue;
            // Positions up to one pixel outside the photo are accepted and clamped to its border
            // below.
            if (p.x < -1.0 || p.y < -1.0 || p.x > W + 1.0 || p.y > H + 1.0) continue;
            px[0] = static_cast<float>(std::clamp(p.x / W, 0.0, 1.0));
            px[1] = static_cast<float>(1.0 - std::clamp(p.y / H, 0.0, 1.0));
            px[2] = 0.0f;
        }
    });
    progress.progress(85.0);
    progress.checkAbort();

    // Third pass: the ideal positions of the photo pixels normalised over the enlarged image.
    const double dx = (static_cast<double>(Wp) - W) / 2.0, dy = (static_cast<double>(Hp) - H) / 2.0;
    forEachRow(h, [&](std::uint64_t i) {
        float* row = redistort.row(i);
        for (std::uint64_t j = 0; j < w; ++j) {
            float* px = row + 3 * j;
            // Works in place on the pixel positions left by the first pass, so it must run exactly
            // once and after the new size is known.
            px[0] = static_cast<float>((px[0] + dx) / static_cast<double>(Wp));
            px[1] = static_cast<float>(1.0 - (px[1] + dy) / static_cast<double>(Hp));
        }
    });
    undistortMap = undistort;
    redistortMap = redistort;
    progress.progress(100.0);
    return true;
}

bool STMap::write(std::ostream& out, bool undistort, int imageFormat, const ProgressCallback& progress) const {
    progress.progress(0.0);
    const typed_image<float>& map = undistort ? undistortMap : redistortMap;
    if (map.empty()) return false;
    const bool written = writeImageToStream(out, static_cast<ImageFormat>(imageFormat), map, ImageTagMap());
    progress.progress(100.0);
    return written;
}

bool STMap::read(std::istream& in, bool undistort, const ProgressCallback& progress) {
    progress.progress(0.0);
    ImageTagMap metadata;
    // Requested as RGB floats, to match the three floats per pixel through which apply() steps.
    any_image image =
        readImage(in, ImageFormatTIFF, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_FLOAT32, 0, metadata);
    typed_image<float> map;
    if (!image.empty()) map = image;
    (undistort ? undistortMap : redistortMap) = map;
    progress.progress(100.0);
    return true;
}

// The result has the size of the map and the channels of the source.
any_image STMap::apply(const any_image& source, bool undistort) const {
    const typed_image<float>& map = undistort ? undistortMap : redistortMap;
    if (map.empty() || source.empty()) return typed_image<std::uint8_t>();
    const typed_image<std::uint8_t> src(source);
    typed_image<std::uint8_t> result(map.width, map.height, source.channels);
    for (int r = 0; r < kChannelRoleCount; ++r) result.roles[r] = source.roles[r];
    const double Ws = static_cast<double>(source.width), Hs = static_cast<double>(source.height);
    const std::int64_t maxX = static_cast<std::int64_t>(source.width) - 1;
    const std::int64_t maxY = static_cast<std::int64_t>(source.height) - 1;
    const std::uint64_t C = source.channels;
    forEachRow(map.height, [&](std::uint64_t i) {
        const float* m = map.row(i);
        std::uint8_t* out = result.row(i);
        for (std::uint64_t j = 0; j < map.width; ++j, m += 3, out += C) {
            // Pixels without a source get 255 in the first channel and 0 in the others, which is
            // red in RGB order. The negated comparison also sends a NaN here.
            if (!(m[2] == 0.0f)) {
                for (std::uint64_t c = 0; c < C; ++c) out[c] = c == 0 ? 255 : 0;
                continue;
            }
            // Undoes the y flip and moves from pixel edges to pixel centres: 0.5 across 3000
            // pixels gives 1499.5, an equal mix of columns 1499 and 1500.
            const double sx = m[0] * Ws - 0.5, sy = (1.0 - m[1]) * Hs - 0.5;
            const std::int64_t x0 = static_cast<std::int64_t>(sx), y0 = static_cast<std::int64_t>(sy);
            const double fx = sx - static_cast<double>(x0), fy = sy - static_cast<double>(y0);
            // Clamping repeats the border pixel when a neighbour would fall outside the source.
            const std::uint64_t xa = std::clamp<std::int64_t>(x0, 0, maxX), xb = std::clamp<std::int64_t>(x0 + 1, 0, maxX);
            const std::uint64_t ya = std::clamp<std::int64_t>(y0, 0, maxY), yb = std::clamp<std::int64_t>(y0 + 1, 0, maxY);
            for (std::uint64_t c = 0; c < C; ++c) {
                // Bilinear weights of the four neighbours; the added 0.5 makes the cast below
                // round to nearest instead of cutting off.
                const double v = src.at(xa, ya, c) * (1.0 - fx) * (1.0 - fy) + src.at(xb, ya, c) * fx * (1.0 - fy) +
                                 src.at(xa, yb, c) * (1.0 - fx) * fy + src.at(xb, yb, c) * fx * fy + 0.5;
                out[c] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, 255));
            }
        }
    });
    return result;
}
