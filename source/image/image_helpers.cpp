/*
 * Small pixel operations that stand alone: loading as 8-bit, type shifts, gamma, block means,
 * resizing, compositing and hole filling. Samples are interleaved, so channel k of pixel x sits at
 * x * channels + k within a row, and rows are reached through the stride because an image may be a
 * view into a larger one. blendOverColor, fillMaskedWithBlockMean and fillEmptyPixels write into
 * the image they are given, and images sharing its pixels see the change. The resizing, averaging
 * and linearizing functions build a new image instead.
 */
#include "image/image_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/path_names.h"
#include "core/raw_resize.h"
#include "core/variant.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// `options` works both ways: the reader is opened with it, and readImage then overwrites it with
// the file's tags. Each caller therefore passes a map of its own. A failed read arrives as an
// empty image and is returned as an empty typed one.
typed_image<uint8_t> loadUint8(const std::string& path, const ChannelLayout& layout, uint64_t frame,
                               ImageTagMap& options) {
    const any_image image = readImage(path, layout, DT_UINT8, frame, options);
    if (image.empty()) return typed_image<uint8_t>();
    return typed_image<uint8_t>(image);
}

// Subtracts half the unsigned range with wraparound, which keeps the order of the values. For
// int8_t the offset is 128: -128 becomes 128 - 128 = 0, 0 wraps to 128, and 127 wraps to 255.
template <class S, class U>
any_image shiftToUnsigned(const any_image& image) {
    any_image out(image.width, image.height, image.channels, data_type_of_v<U>);
    // The constructor receives only size, channels and type, so roles and origin are carried over
    // by hand.
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = image.roles[r];
    out.origin_x = image.origin_x;
    out.origin_y = image.origin_y;
    const uint64_t n = image.width * image.channels;
    constexpr U offset = U(U(1) << (sizeof(U) * 8 - 1));
    for (uint64_t y = 0; y < image.height; ++y) {
        const S* s = static_cast<const S*>(image.rowAddress(y));
        U* d = static_cast<U*>(out.rowAddress(y));
        for (uint64_t i = 0; i < n; ++i) d[i] = U(U(s[i]) - offset);
    }
    return out;
}

}  // namespace

typed_image<uint8_t> loadImageUint8(const std::string& path, const ChannelLayout& layout, uint64_t frame) {
    ImageTagMap options;
    return loadUint8(path, layout, frame, options);
}

typed_image<uint8_t> loadImageUint8WithOption(const std::string& path, const ChannelLayout& layout, uint64_t frame) {
    ImageTagMap options;
    options[4] = Variant(int32_t(8));
    return loadUint8(path, layout, frame, options);
}

ImageFormat imageFormatOfData(const std::string& data) {
    // Copies at most 64 bytes, so that a large file in memory is not duplicated for a test that
    // reads 16. Shorter data than those 16 gives ImageFormatNone.
    std::istringstream stream(data.substr(0, 64));
    if (!stream) return ImageFormatNone;
    return detectImageFormat(stream);
}

bool isMpoPath(const std::string& path) {
    return filesystem::extension(path) == ".mpo";
}

any_image signedToUnsigned(const any_image& image) {
    if (image.empty()) return any_image();
    switch (image.type) {
        case DT_INT8:
            return shiftToUnsigned<int8_t, uint8_t>(image);
        case DT_INT16:
            return shiftToUnsigned<int16_t, uint16_t>(image);
        case DT_INT32:
            return shiftToUnsigned<int32_t, uint32_t>(image);
        case DT_INT64:
            return shiftToUnsigned<int64_t, uint64_t>(image);
        default:
            // Unsigned and floating types come back sharing the caller's pixels, so a caller that
            // writes into the result also changes its source. The signed cases above return new
            // storage.
            return image;
    }
}

typed_image<float> linearizeToFloat(const typed_image<uint8_t>& image) {
    float table[256];
    // An 8-bit sample has 256 possible values, so the power is computed once for each instead of
    // once per sample. Value 128 maps to about 0.22, while the same value in the alpha channel
    // becomes 128 / 255, about 0.50.
    for (int i = 0; i < 256; ++i) table[i] = std::pow(float(i) / 255.0f, 2.2f);
    typed_image<float> out(image.width, image.height, image.channels);
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = image.roles[r];
    // Without an A role this stays -1, which no channel index equals, so all channels go through
    // the table.
    const int64_t alpha = image.has(ChannelRole::A) ? image.role(ChannelRole::A) : -1;
    const uint64_t c = image.channels;
    const int64_t h = int64_t(image.height);
#pragma omp parallel for if (image.width * image.height * c >= (uint64_t(1) << 15))
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = image.row(uint64_t(y));
        float* d = out.row(uint64_t(y));
        for (uint64_t x = 0; x < image.width; ++x)
            for (uint64_t k = 0; k < c; ++k) {
                const uint8_t v = s[x * c + k];
                d[x * c + k] = int64_t(k) == alpha ? float(v) / 255.0f : table[v];
            }
    }
    return out;
}

typed_image<float> blockAverageIgnoringNoData(const typed_image<float>& image, uint64_t k, float nodata) {
    if (image.empty() || k == 0) return typed_image<float>();
    // Integer division drops the incomplete blocks: a width of 10 with k = 4 gives 2 blocks, and
    // columns 8 and 9 are not read.
    const uint64_t w = image.width / k, h = image.height / k, c = image.channels;
    typed_image<float> out(w, h, c);
    const int64_t rows = int64_t(h);
#pragma omp parallel for if (w * h * c * k * k >= (uint64_t(1) << 15))
    for (int64_t oy = 0; oy < rows; ++oy) {
        float* d = out.row(uint64_t(oy));
        for (uint64_t ox = 0; ox < w; ++ox)
            for (uint64_t ch = 0; ch < c; ++ch) {
                // The sum is kept in double so that adding k * k floats does not lose the small
                // ones.
                double sum = 0.0;
                uint64_t count = 0;
                for (uint64_t j = 0; j < k; ++j) {
                    const float* s = image.row(uint64_t(oy) * k + j) + ox * k * c + ch;
                    for (uint64_t i = 0; i < k; ++i) {
                        const float v = s[i * c];
                        // An exact comparison: only samples equal to the no-data value bit for
                        // value are skipped, not those close to it.
                        if (v != nodata) sum += v, ++count;
                    }
                }
                d[ox * c + ch] = count ? float(sum / double(count)) : nodata;
            }
    }
    return out;
}

typed_image<uint8_t> resizeToFitUint8(const typed_image<uint8_t>& image, uint64_t W, uint64_t H) {
    if (image.empty() || W == 0 || H == 0) return typed_image<uint8_t>();
    const uint64_t w = image.width, h = image.height;
    uint64_t nw, nh;
    // Compares H / h with W / w by cross-multiplying, which avoids fractions; the smaller ratio is
    // the side that limits the size. For 4000 x 3000 into 800 x 800 the products are 3200000 and
    // 2400000, so the width limits: nh = 800 * 3000 / 4000 = 600 and nw = 4000 * 600 / 3000 = 800.
    // The min with the source side prevents enlargement.
    if (H * w < W * h) {
        nw = std::min(w, H * w / h);
        nh = h * nw / w;
    } else {
        nh = std::min(h, W * h / w);
        nw = w * nh / h;
    }
    nw = std::min(nw, W);
    nh = std::min(nh, H);
    typed_image<uint8_t> out(nw, nh, image.channels);
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = image.roles[r];
    resizeAreaU8(image.row(0), image.stride, w, h, out.row(0), out.stride, nw, nh, image.channels);
    return out;
}

void blendOverColor(typed_image<uint8_t>& image, uint8_t red, uint8_t green, uint8_t blue) {
    if (!image.has(ChannelRole::R) || !image.has(ChannelRole::G) || !image.has(ChannelRole::B) ||
        !image.has(ChannelRole::A))
        return;
    const uint64_t r = uint64_t(image.role(ChannelRole::R)), g = uint64_t(image.role(ChannelRole::G)),
                   b = uint64_t(image.role(ChannelRole::B)), a = uint64_t(image.role(ChannelRole::A));
    const uint64_t c = image.channels;
    for (uint64_t y = 0; y < image.height; ++y) {
        uint8_t* p = image.row(y);
        for (uint64_t x = 0; x < image.width; ++x, p += c) {
            const unsigned alpha = p[a];
            // Opaque pixels already equal the result. For the others each colour is a weighted
            // mean in integers, rounded down: a sample of 0 with alpha 51 over a background of 255
            // gives 255 * 204 / 255 = 204. The alpha byte itself is left as it was, so a second
            // call would blend again.
            if (alpha == 255) continue;
            p[r] = uint8_t((red * (255 - alpha) + p[r] * alpha) / 255);
            p[g] = uint8_t((green * (255 - alpha) + p[g] * alpha) / 255);
            p[b] = uint8_t((blue * (255 - alpha) + p[b] * alpha) / 255);
        }
    }
}

void fillMaskedWithBlockMean(typed_image<uint8_t>& image, const typed_image<uint8_t>& mask) {
    if (image.channels != 3) throw std::runtime_error("Unexpected channel count");
    // Only the area covered by both image and mask is processed; pixels outside it keep their
    // values.
    const uint64_t w = std::min(image.width, mask.width), h = std::min(image.height, mask.height);
    for (uint64_t by = 0; by < h; by += 16)
        for (uint64_t bx = 0; bx < w; bx += 16) {
            const uint64_t ey = std::min(h, by + 16), ex = std::min(w, bx + 16);
            uint64_t sum[3] = {0, 0, 0}, count = 0;
            for (uint64_t y = by; y < ey; ++y)
                for (uint64_t x = bx; x < ex; ++x)
                    if (mask.at(x, y, 0)) {
                        for (int k = 0; k < 3; ++k) sum[k] += image.at(x, y, uint64_t(k));
                        ++count;
                    }
            // A block without any masked-in pixel has no mean to offer and stays unchanged. This
            // also keeps the division below from dividing by zero.
            if (!count) continue;
            for (uint64_t y = by; y < ey; ++y)
                for (uint64_t x = bx; x < ex; ++x)
                    if (!mask.at(x, y, 0))
                        for (int k = 0; k < 3; ++k) image.at(x, y, uint64_t(k)) = uint8_t(sum[k] / count);
        }
}

// Each pass reads the image and writes a separate buffer, so a pixel filled in this pass does not
// feed its neighbours until the next one, and the result does not depend on how rows are split
// among threads. A hole closes by one ring per pass: a 5 x 5 hole surrounded by filled pixels
// needs 3 passes.
void fillEmptyPixels(typed_image<uint8_t>& image, int iterations) {
    const uint64_t c = image.channels;
    if (image.empty() || !(c == 1 || c == 3 || c == 4)) return;
    const uint64_t w = image.width, h = image.height;
    // Without interior pixels there is nothing to fill.
    if (w < 3 || h < 3) return;
    const auto empty = [c](const uint8_t* p) {
        if (c == 1) return p[0] == 0;
        if (c == 3) return p[0] == 0 && p[1] == 0 && p[2] == 0;
        return p[3] == 0;
    };
    std::vector<uint8_t> buffer(w * h * c);
    for (int it = 0; it < iterations; ++it) {
        // Pixels with no filled neighbour are not written below, so the buffer must start at 0 for
        // them to remain empty rather than show the previous pass.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        const int64_t rows = int64_t(h);
#pragma omp parallel for if (w * h >= (uint64_t(1) << 15))
        for (int64_t sy = 1; sy < rows - 1; ++sy) {
            const uint64_t y = uint64_t(sy);
            for (uint64_t x = 1; x + 1 < w; ++x) {
                const uint8_t* p = image.row(y) + x * c;
                uint8_t* d = &buffer[(y * w + x) * c];
                if (!empty(p)) {
                    std::copy(p, p + c, d);
                    continue;
                }
                unsigned sum[4] = {0, 0, 0, 0}, count = 0;
                // The window includes the pixel itself, which is empty and so adds nothing.
                // Starting one pixel inside the border keeps all nine positions within the image.
                for (uint64_t j = y - 1; j <= y + 1; ++j)
                    for (uint64_t i = x - 1; i <= x + 1; ++i) {
                        const uint8_t* q = image.row(j) + i * c;
                        if (empty(q)) continue;
                        for (uint64_t k = 0; k < c; ++k) sum[k] += q[k];
                        ++count;
                    }
                if (count)
                    for (uint64_t k = 0; k < c; ++k) d[k] = uint8_t(sum[k] / count);
            }
        }
        // Border pixels are never written by the pass: they keep their values instead of being cleared.
        for (uint64_t y = 1; y + 1 < h; ++y)
            std::copy(&buffer[(y * w + 1) * c], &buffer[(y * w + w - 1) * c], image.row(y) + c);
    }
}

typed_image<uint8_t> halveRgbaAlphaWeighted(const typed_image<uint8_t>& image) {
    if (image.empty() || image.channels != 4) return typed_image<uint8_t>();
    const uint64_t w = image.width, h = image.height;
    typed_image<uint8_t> out((w + 1) / 2, (h + 1) / 2, 4);
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = image.roles[r];
    for (uint64_t y = 0; y < out.height; ++y)
        for (uint64_t x = 0; x < out.width; ++x) {
            uint64_t S = 0, C[3] = {0, 0, 0};
            // With an odd height the last row is counted twice, which leaves the means unchanged.
            // An odd width simply drops the missing column.
            const uint64_t rows[2] = {2 * y, 2 * y + 1 < h ? 2 * y + 1 : 2 * y};
            for (uint64_t ry : rows)
                for (uint64_t cx = 2 * x; cx <= 2 * x + 1 && cx < w; ++cx) {
                    const uint8_t* p = image.row(ry) + cx * 4;
                    S += p[3];
                    for (int k = 0; k < 3; ++k) C[k] += uint64_t(p[k]) * p[3];
                }
            uint8_t* o = out.row(y) + x * 4;
            if (S > 0) {
                // Weighting by alpha keeps the colour of transparent pixels from bleeding in.
                // Samples 200 at alpha 255 and 100 at alpha 85, with the other two transparent,
                // give (51000 + 8500) / 340 = 175.
                for (int k = 0; k < 3; ++k) o[k] = uint8_t(C[k] / S);
                o[3] = 255;
            } else {
                o[0] = o[1] = o[2] = o[3] = 0;
            }
        }
    return out;
}

any_image imageRegion(const any_image& image, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    // The offsets are tested first so that the subtractions cannot wrap, and no sum is formed that
    // could overflow.
    if (x > image.width || y > image.height || width > image.width - x || height > image.height - y)
        throw std::runtime_error("Out of bounds image region");
    any_image view = image;
    // The stride counts samples, not bytes, hence the factor elem_size. The view keeps the stride
    // of the full image, so its rows step over the pixels outside the rectangle.
    if (image.data != nullptr)
        view.data = static_cast<uint8_t*>(image.data) + (y * image.stride + x * image.channels) * image.elem_size;
    view.width = width;
    view.height = height;
    // Origins add up, so a region of a region still knows its place: offset 100 in a view whose
    // origin is 50 gives 150.
    view.origin_x = image.origin_x + static_cast<int64_t>(x);
    view.origin_y = image.origin_y + static_cast<int64_t>(y);
    return view;
}
