/*
 * Checks nearest, area, bilinear and bicubic resizing, and bicubic sampling at single positions,
 * first on tiny images worked out by hand and then against OpenCV and numpy. Strides count samples
 * from one row to the next and may exceed width times channels. In the comparison tests one flat
 * list of numbers goes to a Python script and one flat list comes back, so the order in which C++
 * writes and reads must match the script step by step.
 */
#include "core/raw_resize.h"

#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(RawResize, EdgeCases) {
    const uint8_t img[6] = {1, 2, 3, 4, 5, 6};
    uint8_t copy[6] = {};
    resizeNearestU8(img, 3, 3, 2, copy, 3, 3, 2, 1);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 6), std::vector<uint8_t>(img, img + 6));

    const uint8_t one[3] = {10, 20, 30};
    uint8_t two[12] = {};
    resizeAreaU8(one, 3, 1, 1, two, 6, 2, 2, 3);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(two[i], one[i % 3]);

    const uint8_t block[4] = {0, 0, 255, 255};
    uint8_t half = 0;
    resizeAreaU8(block, 2, 2, 2, &half, 1, 1, 1, 1);
    // The mean is 510 / 4 = 127.5, and halves round up.
    EXPECT_EQ(half, 128);

    const uint8_t row[3] = {0, 90, 180};
    uint8_t out[2] = {};
    // Each output covers 1.5 source pixels, and the shared middle pixel counts half on each side:
    // (0 + 45) / 1.5 = 30 and (45 + 180) / 1.5 = 150.
    resizeAreaU8(row, 3, 3, 1, out, 2, 2, 1, 1);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 150);

    std::vector<float> f(12 * 12);
    std::vector<uint8_t> b(12 * 12);
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i] = float(i % 7) * 1.5f;
        b[i] = uint8_t(i * 13 % 251);
    }
    // At a whole position the four weights are 0, 1, 0, 0, so the sampler must return the stored
    // pixel exactly.
    EXPECT_EQ(sampleBicubicF32(f.data(), 12, 12, 12, 5, 6), f[6 * 12 + 5]);
    EXPECT_EQ(sampleBicubicU8(b.data(), 12, 12, 12, 7, 4), b[4 * 12 + 7]);
    // Positions closer than 4 to the left or top edge, or with less than 4 left to the right or
    // bottom, give 0 instead of clamped pixels; here x = 3.9 is just too small.
    EXPECT_EQ(sampleBicubicF32(f.data(), 12, 12, 12, 3.9, 6), 0.0f);
    EXPECT_EQ(sampleBicubicU8(b.data(), 12, 12, 12, 6, 8.5), 0.0f);  // y + 4 > height
    double px[2] = {7, 7};
    sampleBicubicPixelU8(b.data(), 16, 8, 9, 2, px, 4, 5);
    EXPECT_EQ(px[0], b[5 * 16 + 8]);
    EXPECT_EQ(px[1], b[5 * 16 + 9]);
    // The position is out of range because 2.5 < 4. px[0] still holds 140 from the call before, so
    // reading 0 shows that the sampler overwrites its output rather than leaving it alone.
    sampleBicubicPixelF32(f.data(), 12, 6, 12, 2, px, 2.5, 5);
    EXPECT_EQ(px[0], 0.0);

    // A constant image stays constant through the float bicubic resize.
    std::vector<float> flat(9 * 7, 2.5f), big(20 * 15);
    resizeBicubicF32(flat.data(), 9, 7, big.data(), 20, 15);
    for (float v : big) EXPECT_NEAR(v, 2.5f, 1e-5f);

    int32_t labels[6] = {1, 2, 3, 4, 5, 6}, doubled[24] = {};
    resizeNearestI32(labels, 3, 3, 2, doubled, 6, 6, 4);
    EXPECT_EQ(doubled[0], 1);
    EXPECT_EQ(doubled[5], 3);
    EXPECT_EQ(doubled[23], 6);
}

namespace {

struct Size {
    uint64_t sw, sh, dw, dh;
};

}  // namespace

TEST(RawResize, MatchesOpenCvAndNumpy) {
    const uint64_t channels = 2;
    // The sizes cover a shrink by whole factors, a fractional shrink, growth on both axes, an
    // unchanged width, and growth across combined with a shrink down.
    const Size sizes[] = {{12, 9, 4, 3}, {13, 11, 5, 4}, {7, 5, 17, 12}, {10, 8, 10, 3}, {9, 9, 14, 6}};
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> sample(0, 255);
    std::vector<std::vector<uint8_t>> sources;
    std::vector<double> data;
    for (const Size& s : sizes) {
        // Three spare samples end each source row and are not sent to Python, so code that
        // mistakes the stride for the width disagrees with the reference.
        const uint64_t stride = s.sw * channels + 3;
        std::vector<uint8_t> src(stride * s.sh, 0);
        // Each image is preceded by its four sizes, from which the script works out how many
        // samples to take before the next header.
        data.insert(data.end(), {double(s.sw), double(s.sh), double(s.dw), double(s.dh)});
        for (uint64_t y = 0; y < s.sh; ++y)
            for (uint64_t x = 0; x < s.sw * channels; ++x) {
                src[y * stride + x] = uint8_t(sample(rng));
                data.push_back(src[y * stride + x]);
            }
        sources.push_back(std::move(src));
    }
    // Per size: INTER_AREA, INTER_LINEAR, the a = -0.5 bicubic formula, the nearest mapping, block means.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, cv2\n"
        "def run(sw, sh, dw, dh, img):\n"
        "    out.extend(cv2.resize(img, (dw, dh), interpolation=cv2.INTER_AREA).reshape(-1).tolist())\n"
        "    out.extend(cv2.resize(img, (dw, dh), interpolation=cv2.INTER_LINEAR).reshape(-1).tolist())\n"
        "    def taps(i, S, D):\n"
        "        p = (i + 0.5) * S / D - 0.5\n"
        "        i0 = int(p)\n"
        "        t = p - i0\n"
        "        a = -0.5; o = 1 + t; u = abs(t); v = abs(1 - t)\n"
        "        w0 = a*o*o*o - 5*a*o*o + 8*a*o - 4*a\n"
        "        w1 = (a+2)*u*u*u - (a+3)*u*u + 1\n"
        "        w2 = (a+2)*v*v*v - (a+3)*v*v + 1\n"
        "        w = [w0, w1, w2, 1 - w0 - w1 - w2]\n"
        "        return [min(max(i0 - 1 + k, 0), S - 1) for k in range(4)], w\n"
        "    res = []\n"
        "    for y in range(dh):\n"
        "        ry, wy = taps(y, sh, dh)\n"
        "        for x in range(dw):\n"
        "            cx, wx = taps(x, sw, dw)\n"
        "            for c in range(2):\n"
        "                s = 0.0\n"
        "                for r in range(4):\n"
        "                    h = 0.0\n"
        "                    for k in range(4): h += float(img[ry[r], cx[k], c]) * wx[k]\n"
        "                    s += h * wy[r]\n"
        "                res.append(min(max(math.trunc(s), 0), 255))\n"
        "    out.extend(res)\n"
        "    def near(i, S, D):\n"
        "        s = (2 * i * S + min(S, D) - 1) // (2 * D)\n"
        "        return min(s, S - 1)\n"
        "    out.extend(img[[near(y, sh, dh) for y in range(dh)]][:, [near(x, sw, dw) for x in "
        "range(dw)]].reshape(-1).tolist())\n"
        "    if sw % dw == 0 and sh % dh == 0:\n"
        "        kx, ky = sw // dw, sh // dh\n"
        "        m = img.reshape(dh, ky, dw, kx, 2).astype(np.int64).sum(axis=(1, 3))\n"
        "        out.extend(np.floor(m * (1.0 / (kx * ky)) + 0.5).reshape(-1).tolist())\n"
        "pos = 0\n"
        "while pos < len(data):\n"
        "    sw, sh, dw, dh = [int(v) for v in data[pos:pos + 4]]\n"
        "    img = np.array(data[pos + 4:pos + 4 + sw * sh * 2], dtype=np.uint8).reshape(sh, sw, 2)\n"
        "    pos += 4 + sw * sh * 2\n"
        "    run(sw, sh, dw, dh, img)\n",
        data);
    std::size_t offset = 0;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        const Size& s = sizes[k];
        const std::vector<uint8_t>& src = sources[k];
        const uint64_t stride = s.sw * channels + 3;
        const uint64_t n = s.dw * s.dh * channels;
        const bool whole = s.sw % s.dw == 0 && s.sh % s.dh == 0;
        // Python returns n values per method, in the order area, linear, cubic, nearest, plus a
        // fifth block of means only when both ratios are whole. Among these sizes that is 12x9 to
        // 4x3 alone. The check comes before the pointer reads into the list.
        ASSERT_GE(out.size(), offset + n * (whole ? 5 : 4));
        const double* o = out.data() + offset;
        offset += n * (whole ? 5 : 4);
        const uint64_t dstStride = s.dw * channels + 1;
        std::vector<uint8_t> area(dstStride * s.dh, 0), linear = area, cubic = area, nearest = area;
        resizeAreaU8(src.data(), stride, s.sw, s.sh, area.data(), dstStride, s.dw, s.dh, channels);
        resizeBilinearU8(src.data(), stride, s.sw, s.sh, linear.data(), dstStride, s.dw, s.dh, channels);
        resizeBicubicU8(src.data(), stride, s.sw, s.sh, cubic.data(), dstStride, s.dw, s.dh, channels);
        resizeNearestU8(src.data(), stride, s.sw, s.sh, nearest.data(), dstStride, s.dw, s.dh, channels);
        const bool shrink = s.dw <= s.sw && s.dh <= s.sh;
        for (uint64_t y = 0; y < s.dh; ++y)
            for (uint64_t x = 0; x < s.dw * channels; ++x) {
                const uint64_t i = y * s.dw * channels + x, j = y * dstStride + x;
                // Whole factors must equal the block mean rounded half up; fractional ones may
                // differ from OpenCV by 1.
                if (whole)
                    EXPECT_EQ(area[j], o[4 * n + i]) << s.sw << "->" << s.dw;
                else
                    EXPECT_NEAR(area[j], o[i], 1.0) << s.sw << "->" << s.dw << " at " << x << "," << y;
                // When an axis grows, its index 0 maps to a point before the first source sample,
                // as in 0.5 * 7 / 17 - 0.5 = -0.29. The first row and column are compared only if
                // neither axis grows.
                if (shrink || (x >= channels && y >= 1)) EXPECT_NEAR(linear[j], o[n + i], 1.0) << s.sw << "->" << s.dw;
                // An exact match needs the script's conventions: the position is cut towards zero,
                // so -0.29 gives base 0 with a negative fraction, and the sum is truncated, not
                // rounded, before it is clamped to 0..255.
                EXPECT_EQ(cubic[j], o[2 * n + i]) << s.sw << "->" << s.dw;
                // The nearest index is pure integer arithmetic: for 13 to 5, index 2 gives (2 * 2
                // * 13 + 5 - 1) / 10 = 5.
                EXPECT_EQ(nearest[j], o[3 * n + i]) << s.sw << "->" << s.dw;
            }
        // The spare sample after each target row must keep its 0, which shows that nothing was
        // written past the width.
        for (uint64_t y = 0; y < s.dh; ++y) EXPECT_EQ(area[y * dstStride + s.dw * channels], 0);
    }
    EXPECT_EQ(offset, out.size());
}

TEST(RawResize, FloatBicubicAndSamplersMatchNumpy) {
    // The script repeats these four sizes as literals, so both places must change together.
    const uint64_t sw = 11, sh = 9, dw = 7, dh = 13;
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> value(-3, 5);
    std::vector<float> src(sw * sh);
    for (float& v : src) v = value(rng);
    std::vector<double> positions;
    // Valid positions need x from 4 to 7 and y from 4 to 5 on this 11x9 image, so the range yields
    // pairs on both sides of the limit. The 20 numbers form 10 pairs.
    std::uniform_real_distribution<double> pos(3.5, 6.5);
    for (int i = 0; i < 20; ++i) positions.push_back(pos(rng));
    std::vector<double> data(src.begin(), src.end());
    data.insert(data.end(), positions.begin(), positions.end());
    // Float32 arithmetic in the order of the C++ loops: taps left to right, rows top to bottom.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np\n"
        "f = np.float32\n"
        "sw, sh, dw, dh = 11, 9, 7, 13\n"
        "img = np.array(data[:sw*sh], dtype=np.float32).reshape(sh, sw)\n"
        "pos = data[sw*sh:]\n"
        "a = f(-0.75)\n"
        "def W(t):\n"
        "    t = abs(t)\n"
        "    if t <= 1: return (a + f(2)) * t * t * t - (a + f(3)) * t * t + f(1)\n"
        "    return a * t * t * t - f(5) * a * t * t + f(8) * a * t - f(4) * a\n"
        "inner = [W(f(i) / f(1024)) for i in range(1025)]\n"
        "outer = [W(f(1) + f(i) / f(1024)) for i in range(1025)]\n"
        "def weights(i): return [outer[i], inner[i], inner[1024 - i], outer[1024 - i]]\n"
        "def tap(i, scale, n):\n"
        "    p = f(i) * scale\n"
        "    base = int(p)\n"
        "    idx = min(1024, int((p - f(base)) * f(1024) + f(0.5)))\n"
        "    return [min(max(base - 1 + k, 0), n - 1) for k in range(4)], weights(idx)\n"
        "sx, sy = f(sw) / f(dw), f(sh) / f(dh)\n"
        "def hrow(r):\n"
        "    res = []\n"
        "    for x in range(dw):\n"
        "        t, w = tap(x, sx, sw)\n"
        "        res.append(img[r, t[0]] * w[0] + img[r, t[1]] * w[1] + img[r, t[2]] * w[2] + img[r, t[3]] * w[3])\n"
        "    return res\n"
        "for y in range(dh):\n"
        "    t, w = tap(y, sy, sh)\n"
        "    rows = [hrow(r) for r in t]\n"
        "    out.extend([float(rows[0][x] * w[0] + rows[1][x] * w[1] + rows[2][x] * w[2] + rows[3][x] * w[3]) for x in "
        "range(dw)])\n"
        "for k in range(0, len(pos), 2):\n"
        "    x, y = pos[k], pos[k + 1]\n"
        "    if not (x >= 4 and y >= 4 and x + 4 <= sw and y + 4 <= sh):\n"
        "        out.append(0.0)\n"
        "        continue\n"
        "    ix, iy = int(x), int(y)\n"
        "    wx, wy = weights(int((x - ix) * 1024)), weights(int((y - iy) * 1024))\n"
        "    s = f(0)\n"
        "    for r in range(4):\n"
        "        h = f(0)\n"
        "        for c in range(4): h += img[iy - 1 + r, ix - 1 + c] * wx[c]\n"
        "        s += h * wy[r]\n"
        "    out.append(float(s))\n",
        data);
    ASSERT_EQ(out.size(), dw * dh + positions.size() / 2);
    std::vector<float> dst(dw * dh);
    resizeBicubicF32(src.data(), sw, sh, dst.data(), dw, dh);
    // Equality is exact, so the C++ code must keep the script's float32 operations and their
    // order. Positions are index times scale, without a half-pixel shift, and the fraction is
    // rounded to 1/1024: row 1 maps to 9 / 13 = 0.692, which is table entry 709.
    for (uint64_t i = 0; i < dw * dh; ++i) EXPECT_EQ(dst[i], float(out[i])) << i;
    // Out-of-range pairs give exactly 0, so counting the other results makes sure that real
    // samples are compared too.
    int inside = 0;
    for (std::size_t k = 0; k < positions.size(); k += 2) inside += out[dw * dh + k / 2] != 0.0;
    EXPECT_GE(inside, 2);
    // Unlike the resize, the sampler truncates the fraction to a table entry: 0.692 becomes 708,
    // not 709.
    for (std::size_t k = 0; k < positions.size(); k += 2)
        EXPECT_EQ(sampleBicubicF32(src.data(), sw, sw, sh, positions[k], positions[k + 1]), float(out[dw * dh + k / 2]))
            << k;
}
