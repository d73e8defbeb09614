/*
 * Computes dense optical flow between two frames by Farneback's method, giving every pixel an x
 * and y displacement. compute works from the coarsest pyramid level to full size:
 * polynomialExpansion fits a quadratic around each pixel of both frames, updateSystem turns the
 * two fits and the current flow into a small linear system per pixel, and updateFlowBox or
 * updateFlowGaussian averages these systems over a window and solves them. Each level's flow,
 * enlarged and rescaled, starts the next. The flow and the systems M are updated in place within a
 * pass, so the order in which rows are read and refreshed matters.
 */
#include "algorithm/features/dense_optical_flow.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "core/omp_toggle.h"
#include "geom/dense_matrix.h"
#include "image/resampling/image_arithmetic.h"
#include "image/resampling/image_fill.h"
#include "image/kernels/kernel_dispatch.h"
#include "image/resampling/gaussian_smoothing.h"
#include "image/resampling/resize.h"

namespace feat {

namespace {

// Small levels and stripes run on the calling thread: waking the team costs more than it saves.
int threadCount(uint64_t work) { return image_kernels::teamSize(work); }

// A w x h image of c float channels held in a plain vector.
struct Plane {
    // Channels are interleaved and rows are packed without gaps, so one row takes w * c floats.
    uint64_t w = 0, h = 0, c = 0;
    std::vector<float> v;
    // Drops earlier contents and fills with zeros; compute relies on this for a starting flow of
    // no motion.
    void create(uint64_t width, uint64_t height, uint64_t channels) {
        w = width;
        h = height;
        c = channels;
        v.assign(w * h * c, 0.0f);
    }
    float* row(uint64_t y) { return v.data() + y * w * c; }
    const float* row(uint64_t y) const { return v.data() + y * w * c; }
};

// Copies row by row, so the source image need not keep its rows adjacent in memory.
Plane toPlane(const any_image& image) {
    typed_image<float> f;
    f = image.convertTo(image.layout(), DT_FLOAT32, false);
    Plane p;
    p.create(f.width, f.height, f.channels);
    for (uint64_t y = 0; y < f.height; ++y) std::copy_n(f.row(y), f.width * f.channels, p.row(y));
    return p;
}

any_image fromPlane(const Plane& p) {
    typed_image<float> out(p.w, p.h, p.c);
    for (uint64_t y = 0; y < p.h; ++y) std::copy_n(p.row(y), p.w * p.c, out.row(y));
    return out;
}

// The coefficients of the local quadratic fit of every pixel: linear y, linear x, quadratic y, quadratic x, xy.
void polynomialExpansion(const Plane& I, Plane& R, int n, double sigma) {
    // A sigma of practically zero or below asks for the default, 0.3 n: n = 5 gives 1.5.
    if (sigma < 1.1920928955078125e-7) sigma = 0.3 * n;
    // Three 1-D kernels, the Gaussian and its products with x and x squared, stored with position
    // i at index i + n. All the 2-D sums needed are products of these, so the filtering can be
    // split into a vertical and a horizontal pass.
    std::vector<float> g(static_cast<size_t>(2 * n + 1)), xg(g.size()), xxg(g.size());
    double s = 0;
    for (int i = -n; i <= n; ++i) {
        g[static_cast<size_t>(i + n)] = static_cast<float>(std::exp(-double(i) * i / (2 * sigma * sigma)));
        s += g[static_cast<size_t>(i + n)];
    }
    for (int i = -n; i <= n; ++i) {
        const size_t k = static_cast<size_t>(i + n);
        // Scales the weights to sum 1 before the other two kernels are derived, so all three share
        // the same scale.
        g[k] = static_cast<float>(g[k] / s);
        xg[k] = float(i) * g[k];
        xxg[k] = float(i * i) * g[k];
    }
    // The weighted least-squares matrix of the basis 1, x, y, x squared, y squared, xy. Sums with
    // an odd power of x or y cancel over the symmetric window, so only even moments are filled in;
    // the window is the same in x and y, which lets one computed moment serve several entries.
    geom::DenseMatrix G;
    G.resize(6, 6);
    for (size_t i = 0; i < 36; ++i) G.data[i] = 0;
    for (int y = -n; y <= n; ++y)
        for (int x = -n; x <= n; ++x) {
            const double w = double(g[static_cast<size_t>(y + n)]) * double(g[static_cast<size_t>(x + n)]);
            G(0, 0) += w;
            G(1, 1) += w * x * x;
            G(3, 3) += w * x * x * x * x;
            G(5, 5) += w * x * x * y * y;
        }
    G(2, 2) = G(0, 3) = G(0, 4) = G(3, 0) = G(4, 0) = G(1, 1);
    G(4, 4) = G(3, 3);
    G(3, 4) = G(4, 3) = G(5, 5);
    const geom::DenseMatrix inv = geom::DenseMatrix::inverse(G);
    // These entries of the inverse are enough. Because the weight is a product of two equal
    // kernels of sum 1, the entry linking x squared and y squared vanishes up to rounding, so each
    // quadratic term needs just its own moment and the constant one.
    const double ig11 = inv(1, 1), ig03 = inv(0, 3), ig33 = inv(3, 3), ig55 = inv(5, 5);

    const int64_t w = static_cast<int64_t>(I.w), h = static_cast<int64_t>(I.h);
    R.create(I.w, I.h, 5);
    const float* gk = g.data() + n;
    const float* xgk = xg.data() + n;
    const float* xxgk = xxg.data() + n;
#pragma omp parallel num_threads(threadCount(I.w * I.h * uint64_t(n)))
    {
        // Declared inside the parallel region so that each thread has its own row. It holds three
        // channels per pixel and n extra pixels at both ends.
        std::vector<float> buffer(static_cast<size_t>((w + 2 * n) * 3));
#pragma omp for schedule(static)
        for (int64_t y = 0; y < h; ++y) {
            // Points at pixel 0, leaving room for the indices -n .. -1 used by the horizontal
            // pass.
            float* rb = buffer.data() + 3 * n;
            const float* src = I.row(static_cast<uint64_t>(y));
            // Vertical pass, centre row. The kernels weighted by y and y squared are zero at
            // offset 0, so their channels start at 0.
            for (int64_t x = 0; x < w; ++x) {
                rb[3 * x] = src[x] * gk[0];
                rb[3 * x + 1] = 0;
                rb[3 * x + 2] = 0;
            }
            for (int k = 1; k <= n; ++k) {
                // Rows beyond the top or bottom are replaced by the nearest edge row.
                const float* above = I.row(static_cast<uint64_t>(std::max<int64_t>(y - k, 0)));
                const float* below = I.row(static_cast<uint64_t>(std::min<int64_t>(y + k, h - 1)));
                for (int64_t x = 0; x < w; ++x) {
                    const float a = above[x], b = below[x];
                    rb[3 * x] += gk[k] * (a + b);
                    // The y-weighted kernel is odd, so the pair of rows enters as a difference;
                    // below minus above makes y grow downwards. The two even kernels take the sum.
                    rb[3 * x + 1] += xgk[k] * (b - a);
                    rb[3 * x + 2] += xxgk[k] * (a + b);
                }
            }
            // Repeats the first and last pixel into the margins, so the horizontal pass needs no
            // bounds tests.
            for (int k = 1; k <= n; ++k)
                for (int c = 0; c < 3; ++c) {
                    rb[3 * (-k) + c] = rb[c];
                    rb[3 * (w - 1 + k) + c] = rb[3 * (w - 1) + c];
                }
            float* out = R.row(static_cast<uint64_t>(y));
            for (int64_t x = 0; x < w; ++x) {
                const float* t = rb + 3 * x;
                // The six weighted moments of the neighbourhood with 1, x, y, x squared, y squared
                // and xy. The vertical channel picks the power of y and the horizontal kernel the
                // power of x, as in b6, which runs the x kernel over the y channel.
                double b1 = double(t[0]) * gk[0], b2 = 0, b3 = double(t[1]) * gk[0], b4 = 0, b5 = double(t[2]) * gk[0], b6 = 0;
                for (int k = 1; k <= n; ++k) {
                    const float* L = t - 3 * k;
                    const float* Rt = t + 3 * k;
                    b1 += double(gk[k]) * (Rt[0] + L[0]);
                    b2 += double(xgk[k]) * (Rt[0] - L[0]);
                    b3 += double(gk[k]) * (Rt[1] + L[1]);
                    b4 += double(xxgk[k]) * (Rt[0] + L[0]);
                    b5 += double(gk[k]) * (Rt[2] + L[2]);
                    b6 += double(xgk[k]) * (Rt[1] - L[1]);
                }
                // Multiplies the moments by the inverse matrix. The constant term of the fit is
                // not stored, since the flow equations do not use it.
                out[5 * x] = static_cast<float>(b3 * ig11);
                out[5 * x + 1] = static_cast<float>(b2 * ig11);
                out[5 * x + 2] = static_cast<float>(b1 * ig03 + b5 * ig33);
                out[5 * x + 3] = static_cast<float>(b1 * ig03 + b4 * ig33);
                out[5 * x + 4] = static_cast<float>(b6 * ig55);
            }
        }
    }
}

// The 2 x 2 systems of rows y0 .. y1-1 from the current flow.
void updateSystem(const Plane& R0, const Plane& R1, const Plane& flow, Plane& M, int64_t y0, int64_t y1) {
    // Weights by distance from the image edge, which reduce the influence of fits that rest on
    // repeated pixels. Column 0 gets 0.14, column 4 gets 0.4472 and column 5 is unweighted.
    static const float border[5] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};
    const int64_t w = static_cast<int64_t>(R0.w), h = static_cast<int64_t>(R0.h);
#pragma omp parallel for schedule(static) num_threads(threadCount(uint64_t(y1 - y0) * R0.w * 8))
    for (int64_t y = y0; y < y1; ++y) {
        const float* f = flow.row(static_cast<uint64_t>(y));
        const float* r0 = R0.row(static_cast<uint64_t>(y));
        float* m = M.row(static_cast<uint64_t>(y));
        for (int64_t x = 0; x < w; ++x) {
            const float dx = f[2 * x], dy = f[2 * x + 1];
            const float fx = float(x) + dx, fy = float(y) + dy;
            // floor rather than a plain cast: -0.3 must become -1 and count as outside, while a
            // cast would give 0.
            const int64_t x1 = static_cast<int64_t>(std::floor(fx)), y1i = static_cast<int64_t>(std::floor(fy));
            const float* c0 = r0 + 5 * x;
            float q[5] = {0, 0, 0, 0, 0};
            float r2, r3, r4, r5, r6;
            // Interpolation also reads the pixel to the right and the one below, so the last
            // column and row do not qualify. Even with zero flow, a pixel in column w - 1 takes
            // the other branch.
            if (x1 >= 0 && y1i >= 0 && x1 < w - 1 && y1i < h - 1) {
                const float ax = fx - float(x1), ay = fy - float(y1i);
                const float a00 = (1.f - ax) * (1.f - ay), a01 = ax * (1.f - ay), a10 = (1.f - ax) * ay, a11 = ax * ay;
                const float* p = R1.row(static_cast<uint64_t>(y1i)) + 5 * x1;
                const float* pn = R1.row(static_cast<uint64_t>(y1i + 1)) + 5 * x1;
                // Samples the second frame's coefficients bilinearly at the point the current flow
                // leads to.
                for (int c = 0; c < 5; ++c) q[c] = p[c] * a00 + p[5 + c] * a01 + pn[c] * a10 + pn[5 + c] * a11;
                r4 = (c0[2] + q[2]) * 0.5f;
                r5 = (c0[3] + q[3]) * 0.5f;
                // The xy coefficient is split over the two equal off-diagonal entries of the
                // symmetric matrix, hence 0.25 for a mean that is halved again, and 0.5 below
                // where one frame is used alone.
                r6 = (c0[4] + q[4]) * 0.25f;
            } else {
                // The target lies outside, so the first frame's quadratic part is used alone and q
                // stays zero.
                r4 = c0[2];
                r5 = c0[3];
                r6 = c0[4] * 0.5f;
            }
            r2 = (c0[0] - q[0]) * 0.5f;
            r3 = (c0[1] - q[1]) * 0.5f;
            // Adds the matrix times the current displacement, so that solving yields the whole
            // displacement and not a correction to it.
            r2 += r4 * dy + r6 * dx;
            r3 += r6 * dy + r5 * dx;
            if (x < 5 || x >= w - 5 || y < 5 || y >= h - 5) {
                float scale = 1.0f;
                // Factors multiply, so the corner pixel gets 0.14 * 0.14 = 0.0196. In an image
                // narrower than 10 pixels, a column may take a factor from both sides.
                if (x < 5) scale *= border[x];
                if (x >= w - 5) scale *= border[w - 1 - x];
                if (y < 5) scale *= border[y];
                if (y >= h - 5) scale *= border[h - 1 - y];
                r2 *= scale;
                r3 *= scale;
                r4 *= scale;
                r5 *= scale;
                r6 *= scale;
            }
            float* out = m + 5 * x;
            // Stores the normal equations, matrix squared and matrix times right side, with y as
            // the first unknown. Unlike the displacements themselves, these can be averaged over a
            // window. Both sides carry the border factor, so each system is weighted by its
            // square.
            out[0] = r4 * r4 + r6 * r6;
            out[1] = (r4 + r5) * r6;
            out[2] = r5 * r5 + r6 * r6;
            out[3] = r4 * r2 + r6 * r3;
            out[4] = r6 * r2 + r5 * r3;
        }
    }
}

// Solves one averaged system by Cramer's rule and writes x before y, the reverse of the order of
// unknowns. The 1e-3 in the determinant avoids division by zero in flat areas, where the flow
// becomes 0. For g = {2, 0, 2, 2, 4} the determinant is 4.001, giving x about 1.9995 and y about
// 0.9998.
void solveRow(const double* g, float* flow, uint64_t x) {
    const double g11 = g[0], g12 = g[1], g22 = g[2], h1 = g[3], h2 = g[4];
    const double idet = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
    flow[2 * x] = static_cast<float>((g11 * h2 - g12 * h1) * idet);
    flow[2 * x + 1] = static_cast<float>((g22 * h1 - g12 * h2) * idet);
}

// One pass of flow updates from box-averaged systems, with the system refreshed in stripes behind the rows
// already written (except in the last pass).
void updateFlowBox(const Plane& R0, const Plane& R1, Plane& flow, Plane& M, int block, bool refresh) {
    const int64_t w = static_cast<int64_t>(R0.w), h = static_cast<int64_t>(R0.h);
    const int m = block / 2;
    const double scale = 1.0 / (double(block) * double(block));
    // Refreshes at least about 1024 pixels at a time, and never fewer rows than the block: width
    // 64 with block 15 gives 16 rows, width 640 gives 15.
    const int64_t stripe = std::max<int64_t>(1024 / w, block);
    // Sums are kept in double because they are updated by adding and subtracting along the whole
    // image, where float errors would build up.
    std::vector<double> vsum(static_cast<size_t>((w + 2 * m + 2) * 5), 0.0);
    double* vs = vsum.data() + 5 * (m + 1);
    // Vertical running sums as they stand before row 0.
    for (int64_t x = 0; x < w; ++x) {
        const float* s0 = M.row(0) + 5 * x;
        // Row 0 stands in for all rows above the image. For m = 7 it is counted 9 times here and
        // rows 1 to 6 once; the step for row 0 then takes one copy away and adds row 7, leaving 8
        // + 7 = 15 rows.
        for (int c = 0; c < 5; ++c) vs[5 * x + c] = double(s0[c]) * (m + 2);
    }
    for (int64_t i = 1; i < m; ++i) {
        const float* s = M.row(static_cast<uint64_t>(std::min<int64_t>(i, h - 1)));
        for (int64_t x = 0; x < w * 5; ++x) vs[x] += s[x];
    }
    int64_t y0 = 0;
    for (int64_t y = 0; y < h; ++y) {
        const float* add = M.row(static_cast<uint64_t>(std::min<int64_t>(y + m, h - 1)));
        const float* remove = M.row(static_cast<uint64_t>(std::max<int64_t>(y - m - 1, 0)));
        // Slides the window one row down. A row must leave with the same values with which it
        // entered, or the difference would stay in every later sum.
        for (int64_t x = 0; x < w * 5; ++x) vs[x] += double(add[x]) - double(remove[x]);
        // Horizontal running sum over the vertical ones, with the same replication at the ends.
        double hs[5];
        for (int c = 0; c < 5; ++c) hs[c] = vs[c] * (m + 2);
        for (int64_t i = 1; i < m; ++i)
            for (int c = 0; c < 5; ++c) hs[c] += vs[5 * std::min<int64_t>(i, w - 1) + c];
        float* f = flow.row(static_cast<uint64_t>(y));
        for (int64_t x = 0; x < w; ++x) {
            const double* a = vs + 5 * std::min<int64_t>(x + m, w - 1);
            const double* r = vs + 5 * std::max<int64_t>(x - m - 1, 0);
            double g[5];
            for (int c = 0; c < 5; ++c) {
                // Slides the window one column right, clamping at both ends as the vertical step
                // does.
                hs[c] += a[c] - r[c];
                g[c] = hs[c] * scale;
            }
            solveRow(g, f, static_cast<uint64_t>(x));
        }
        if (refresh) {
            // The refresh stays a block behind, since later rows still subtract old systems. With
            // block 15 and stripe 15, row 30 refreshes rows 0 to 14, while row 31 removes row 23.
            // Every row of the pass is thus solved from systems of the previous flow. The last row
            // brings the rest up to date.
            const int64_t y1 = y == h - 1 ? h : y - block;
            if (y1 == h || y1 >= y0 + stripe) {
                updateSystem(R0, R1, flow, M, y0, y1);
                y0 = y1;
            }
        }
    }
}

// The same with a Gaussian window of deviation 0.3 m.
void updateFlowGaussian(const Plane& R0, const Plane& R1, Plane& flow, Plane& M, int block, bool refresh) {
    const int64_t w = static_cast<int64_t>(R0.w), h = static_cast<int64_t>(R0.h);
    const int m = block / 2;
    // Half of the symmetric kernel is enough; index 0 is the centre.
    std::vector<float> k(static_cast<size_t>(m + 1));
    k[0] = 1.0f;
    double sum = 1.0;
    const double s = 0.3 * m;
    for (int i = 1; i <= m; ++i) {
        k[static_cast<size_t>(i)] = static_cast<float>(std::exp(-double(i) * i / (2 * s * s)));
        // Each off-centre weight is used on both sides, so it counts twice towards the sum that
        // normalises the kernel.
        sum += 2.0 * k[static_cast<size_t>(i)];
    }
    for (float& v : k) v = static_cast<float>(v / sum);
    const int64_t stripe = std::max<int64_t>(1024 / w, block);
    std::vector<float> row(static_cast<size_t>((w + 2 * m) * 5));
    float* vs = row.data() + 5 * m;
    int64_t y0 = 0;
    for (int64_t y = 0; y < h; ++y) {
        const float* centre = M.row(static_cast<uint64_t>(y));
        // The window is summed anew for each row, vertically first, so no running sum carries over
        // from row to row.
        for (int64_t x = 0; x < w * 5; ++x) vs[x] = centre[x] * k[0];
        for (int i = 1; i <= m; ++i) {
            const float* a = M.row(static_cast<uint64_t>(std::max<int64_t>(y - i, 0)));
            const float* b = M.row(static_cast<uint64_t>(std::min<int64_t>(y + i, h - 1)));
            for (int64_t x = 0; x < w * 5; ++x) vs[x] += k[static_cast<size_t>(i)] * (a[x] + b[x]);
        }
        // Repeats the edge pixels into the margins of m pixels, so the horizontal sum needs no
        // clamping.
        for (int i = 1; i <= m; ++i)
            for (int c = 0; c < 5; ++c) {
                vs[5 * (-i) + c] = vs[c];
                vs[5 * (w - 1 + i) + c] = vs[5 * (w - 1) + c];
            }
        float* f = flow.row(static_cast<uint64_t>(y));
        for (int64_t x = 0; x < w; ++x) {
            float g[5];
            for (int c = 0; c < 5; ++c) g[c] = vs[5 * x + c] * k[0];
            for (int i = 1; i <= m; ++i)
                for (int c = 0; c < 5; ++c) g[c] += k[static_cast<size_t>(i)] * (vs[5 * (x - i) + c] + vs[5 * (x + i) + c]);
            const double gd[5] = {g[0], g[1], g[2], g[3], g[4]};
            solveRow(gd, f, static_cast<uint64_t>(x));
        }
        if (refresh) {
            // The next row reads back no further than y + 1 - m, so rows before y - block can be
            // overwritten.
            const int64_t y1 = y == h - 1 ? h : y - block;
            if (y1 == h || y1 >= y0 + stripe) {
                updateSystem(R0, R1, flow, M, y0, y1);
                y0 = y1;
            }
        }
    }
}

// Holds settings only, which compute reads at each call, so a setter takes effect with the next
// compute.
class FarnebackOpticalFlowImpl : public FarnebackOpticalFlow {
public:
    FarnebackOpticalFlowImpl(int32_t levels, double scale, bool fast, int32_t window, int32_t iterations, int32_t n,
                             double sigma, int32_t flags)
        : levels_(levels), scale_(scale), fast_(fast), window_(window), iterations_(iterations), n_(n), sigma_(sigma),
          flags_(flags) {}

    void compute(const any_image& first, const any_image& second, any_image& flow) override;
    // Nothing to release: the working planes are local to compute.
    void releaseBuffers() override {}

    int32_t levels() const override { return levels_; }
    void setLevels(int32_t v) override { levels_ = v; }
    double pyramidScale() const override { return scale_; }
    void setPyramidScale(double v) override { scale_ = v; }
    bool fastPyramids() const override { return fast_; }
    void setFastPyramids(bool v) override { fast_ = v; }
    int32_t windowSize() const override { return window_; }
    void setWindowSize(int32_t v) override { window_ = v; }
    int32_t iterations() const override { return iterations_; }
    void setIterations(int32_t v) override { iterations_ = v; }
    int32_t polyN() const override { return n_; }
    void setPolyN(int32_t v) override { n_ = v; }
    double polySigma() const override { return sigma_; }
    void setPolySigma(double v) override { sigma_ = v; }
    int32_t flags() const override { return flags_; }
    void setFlags(int32_t v) override { flags_ = v; }

private:
    int32_t levels_;
    double scale_;
    bool fast_;
    int32_t window_;
    int32_t iterations_;
    int32_t n_;
    double sigma_;
    int32_t flags_;
};

void FarnebackOpticalFlowImpl::compute(const any_image& first, const any_image& second, any_image& flow) {
    const uint64_t W = first.width, H = first.height;
    // A flow of the right shape is kept as it is, because its contents may be the caller's
    // starting flow.
    if (!(flow.width == W && flow.height == H && flow.channels == 2 && flow.type == DT_FLOAT32))
        flow.create(W, H, 2, DT_FLOAT32);
    if (W == 0 || H == 0) return;
    // L is the coarsest level whose sides are both at least 32 pixels. For 640 x 480 and scale 0.5
    // the heights are 240, 120, 60 and 30, so L is at most 3. Level 0, the full size, is processed
    // in addition to these.
    int L = 0;
    for (int k = 1; k <= levels_; ++k) {
        const double s = std::pow(scale_, k);
        if (!(double(W) * s >= 32 && double(H) * s >= 32)) break;
        L = k;
    }
    Plane previous;
    bool havePrevious = false;
    for (int k = L; k >= 0; --k) {
        const double s = std::pow(scale_, k);
        // The stronger the reduction, the wider the smoothing that keeps fine detail from
        // aliasing. At s = 0.125 sigma is 3.5 and the size 17.5 rounds to 18, which the | 1 makes
        // 19, since a kernel needs an odd size to have a centre.
        double sigma = (1.0 / s - 1.0) * 0.5;
        int size = std::max(static_cast<int>(std::nearbyint(sigma * 5)) | 1, 3);
        // At full size the formula would give sigma 0 and thus no smoothing, so fixed values are
        // used.
        if (k == 0) {
            sigma = 0.8493218002880191;
            size = 3;
        }
        const uint64_t w = static_cast<uint64_t>(std::nearbyint(double(W) * s));
        const uint64_t h = static_cast<uint64_t>(std::nearbyint(double(H) * s));
        if (w == 0 || h == 0) continue;

        Plane levelFlow;
        if (havePrevious) {
            // Displacements are in pixels of their own level, so they grow with the image: at
            // scale 0.5 a shift of 3 becomes 6.
            levelFlow = toPlane(imageMultiply(resizeLinear(fromPlane(previous), w, h), 1.0 / scale_));
        } else if ((flags_ & kUseInitialFlow) != 0) {
            // Reached at the coarsest level only. The caller's flow is in full-size pixels, so a
            // shift of 8 becomes 1 at s = 0.125.
            levelFlow = toPlane(imageMultiply(resizeArea(flow, w, h), s));
        } else {
            levelFlow.create(w, h, 2);
        }
        Plane R[2];
        const any_image* frames[2] = {&first, &second};
        // Each level is made afresh from the full-size frames, smoothed before it is reduced. The
        // frames need a single channel, because polynomialExpansion indexes a row by x alone.
        for (int i = 0; i < 2; ++i) {
            any_image frame = frames[i]->convertTo(frames[i]->layout(), DT_FLOAT32, false);
            if (sigma > 0) frame = smoothGaussian(frame, size, sigma);
            if (frame.width != w || frame.height != h) frame = resizeLinear(frame, w, h);
            polynomialExpansion(toPlane(frame), R[i], n_, sigma_);
        }
        Plane M;
        M.create(w, h, 5);
        // The first pass needs systems for all rows, built from the starting flow.
        updateSystem(R[0], R[1], levelFlow, M, 0, static_cast<int64_t>(h));
        for (int it = 0; it < iterations_; ++it) {
            // The last pass skips the refresh, as M is not read again at this level.
            const bool refresh = it + 1 < iterations_;
            if ((flags_ & kGaussianWindow) != 0)
                updateFlowGaussian(R[0], R[1], levelFlow, M, window_, refresh);
            else
                updateFlowBox(R[0], R[1], levelFlow, M, window_, refresh);
        }
        previous = std::move(levelFlow);
        havePrevious = true;
    }
    // Level 0 keeps the size of the frames, which is not zero here, so previous holds a full-size
    // flow.
    any_image result = fromPlane(previous);
    flow = result;
}

}  // namespace

std::shared_ptr<FarnebackOpticalFlow> makeFarnebackOpticalFlow(int32_t levels, double pyramidScale, bool fastPyramids,
                                                               int32_t windowSize, int32_t iterations, int32_t polyN,
                                                               double polySigma, int32_t flags) {
    return std::make_shared<FarnebackOpticalFlowImpl>(levels, pyramidScale, fastPyramids, windowSize, iterations, polyN,
                                                      polySigma, flags);
}

}  // namespace feat

// One-shot form: builds an object with these settings for a single compute. With the initial-flow
// flag set, flow is input as well as output.
void computeFarnebackFlow(const any_image& first, const any_image& second, any_image& flow, double pyramidScale,
                          int32_t levels, int32_t windowSize, int32_t iterations, int32_t polyN, double polySigma,
                          int32_t flags) {
    feat::makeFarnebackOpticalFlow(levels, pyramidScale, false, windowSize, iterations, polyN, polySigma, flags)
        ->compute(first, second, flow);
}
