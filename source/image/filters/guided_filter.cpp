/*
 * Smooths an image with a local linear model of a guide: within each window the output is a times
 * the guide plus b, fitted by least squares with eps damping a. Constructors compute what depends
 * on the guide alone, so one filter object can serve many images. The apply methods then fit a and
 * b for one channel and average them over the windows. The free functions choose the filter,
 * convert types, and split and merge channels around those calls.
 */
#include "image/filters/guided_filter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/exceptions.h"
#include "image/filters/box_filter.h"
#include "image/resampling/image_arithmetic.h"
#include "image/resampling/image_fill.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// The window mean E[x] on which the statistics below are built: variances and covariances come as
// E[xy] - E[x] E[y].
any_image B(const any_image& x, int32_t k) {
    return boxFilter(x, k, true);
}

// These operators let the filter formulas be written on whole images. Each use builds an
// intermediate image, and the grouping by parentheses fixes the order of the floating-point
// operations.
any_image operator*(const any_image& a, const any_image& b) { return imageMultiply(a, b); }
any_image operator+(const any_image& a, const any_image& b) { return imageAdd(a, b); }
any_image operator-(const any_image& a, const any_image& b) { return imageSubtract(a, b); }
any_image operator/(const any_image& a, const any_image& b) { return imageDivide(a, b); }
any_image operator+(const any_image& a, double v) { return imageAdd(a, v); }
any_image operator*(const any_image& a, double v) { return imageMultiply(a, v); }

// The guide as the filter keeps it: a private copy in float32 or float64, other types converted to float32.
any_image workingGuide(const any_image& guide, bool allowDouble) {
    // The clone detaches the filter from the caller's pixels, which may change between
    // construction and apply.
    if (guide.type == DT_FLOAT32 || (allowDouble && guide.type == DT_FLOAT64))
        return guide.clone();
    return withDataType(guide, DT_FLOAT32);
}

// Turns a radius into an odd window width: radius 2 gives 5. The sum is formed in 64 bits because
// radius 2^30 already gives 2147483649, which is beyond int32 and is clamped.
int32_t kernelOfRadius(uint32_t radius) {
    // Windows beyond the int32 range are larger than any image: the box filter copies for them as it does
    // for every window larger than the image.
    const uint64_t k = 2 * uint64_t(radius) + 1;
    return k > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(k);
}

// One image of the channel images' element type and size with the channels interleaved.
any_image mergeChannels(const std::vector<any_image>& channels) {
    if (channels.empty())
        throw empty_image();
    const any_image& first = channels.front();
    if (first.type != DT_FLOAT32 && first.type != DT_FLOAT64)
        throw std::runtime_error("splitChannels support only 32f and 64f");
    // Comparing each image with the one before it is enough to make all of them match the first,
    // whose type and size shape the result. Each input is read as one element per pixel, so it
    // must have a single channel.
    for (size_t i = 1; i < channels.size(); ++i) {
        if (channels[i].type != channels[i - 1].type)
            throw std::runtime_error("Data types channels misalignment!");
        if (channels[i].width != channels[i - 1].width || channels[i].height != channels[i - 1].height)
            throw std::runtime_error("Size of channels misaligned!");
    }
    const uint64_t nc = channels.size();
    any_image merged(first.width, first.height, nc, first.type);
    // Copying by element size serves both float types with one loop. With three channels of 4
    // bytes, pixel 2 of channel 1 lands at byte (2 * 3 + 1) * 4 = 28 of the row.
    const uint64_t es = first.elem_size;
    const int64_t height = int64_t(first.height);
    const uint64_t width = first.width;
#pragma omp parallel for schedule(static) num_threads(image_kernels::defaultTeamSize(width * nc * first.height))
    for (int64_t y = 0; y < height; ++y) {
        auto* out = static_cast<uint8_t*>(merged.rowAddress(uint64_t(y)));
        for (uint64_t c = 0; c < nc; ++c) {
            const auto* in = static_cast<const uint8_t*>(channels[c].rowAddress(uint64_t(y)));
            for (uint64_t x = 0; x < width; ++x) std::memcpy(out + (x * nc + c) * es, in + x * es, es);
        }
    }
    return merged;
}

}  // namespace

GuidedFilterImpl::~GuidedFilterImpl() = default;

// A matching type returns a plain copy of the image object, so a caller that needs pixels of its
// own has to clone, as workingGuide does.
any_image withDataType(const any_image& image, DataType type) {
    if (image.type == type)
        return image;
    return image.convertTo(image.layout(), type, false);
}

void splitChannels(const any_image& image, std::vector<any_image>& channels) {
    if (image.type != DT_FLOAT32 && image.type != DT_FLOAT64)
        throw std::runtime_error("splitChannels support only 32f and 64f");
    const uint64_t nc = image.channels;
    channels.resize(nc);
    // The planes are allocated before the parallel loop, whose threads then just fill separate
    // rows of them.
    for (uint64_t c = 0; c < nc; ++c) channels[c].create(image.width, image.height, 1, image.type);
    const uint64_t es = image.elem_size;
    const int64_t height = int64_t(image.height);
    const uint64_t width = image.width;
#pragma omp parallel for schedule(static) num_threads(image_kernels::defaultTeamSize(width * nc * image.height))
    for (int64_t y = 0; y < height; ++y) {
        const auto* in = static_cast<const uint8_t*>(image.rowAddress(uint64_t(y)));
        for (uint64_t c = 0; c < nc; ++c) {
            auto* out = static_cast<uint8_t*>(channels[c].rowAddress(uint64_t(y)));
            for (uint64_t x = 0; x < width; ++x) std::memcpy(out + x * es, in + (x * nc + c) * es, es);
        }
    }
}

// Gives the numerator of a weighted mean; the caller multiplies by the inverse mean weight, and
// the window's sample count cancels. Samples 2, 6, 9 with weights 1, 3, 0 give 20/3 here and a
// mean weight of 4/3, hence 5.
any_image productBoxMean(const any_image& x, const any_image& w, int32_t kernelSize) {
    if (x.type != DT_FLOAT32 || w.type != DT_FLOAT32)
        throw std::runtime_error("Only float supported!");
    return B(x * w, kernelSize);
}

any_image boxMean(const any_image& image, int32_t kernelSize) {
    return B(image, kernelSize);
}

GuidedFilterMono::GuidedFilterMono(const any_image& g, int32_t k, double e)
    : kernelSize(k), eps(e), guide(workingGuide(g, true)) {
    meanGuide = B(guide, k);
    // The variance is kept without eps, which apply adds to the divisor.
    varGuide = B(guide * guide, k) - meanGuide * meanGuide;
}

DataType GuidedFilterMono::dataType() const {
    return guide.type;
}

// Expects one channel in the type reported by dataType(); applyGuidedFilter arranges both.
any_image GuidedFilterMono::apply(const any_image& p) const {
    const int32_t k = kernelSize;
    const any_image meanP = B(p, k);
    const any_image cov = B(guide * p, k) - meanGuide * meanP;
    // The slope compares covariance with variance: variance 4, covariance 4 and eps 4 give a =
    // 0.5. Where the guide is flat both statistics are zero, so a positive eps makes a zero and b
    // the plain mean of p.
    const any_image a = cov / (varGuide + eps);
    const any_image b = meanP - a * meanGuide;
    // A pixel lies in many windows, each with its own fit, so the coefficients are averaged before
    // they meet the guide. Using a and b directly would give each pixel the fit of its own window
    // alone.
    return B(a, k) * guide + B(b, k);
}

// Inverts the 3 x 3 covariance matrix of the guide channels at each pixel. It needs a guide with
// three channels, which createGuidedFilter checks before it constructs this class.
GuidedFilterColor::GuidedFilterColor(const any_image& g, int32_t k, double e) : kernelSize(k), eps(e) {
    splitChannels(workingGuide(g, true), guideChannels);
    const any_image& Ir = guideChannels[0];
    const any_image& Ig = guideChannels[1];
    const any_image& Ib = guideChannels[2];
    meanR = B(Ir, k);
    meanG = B(Ig, k);
    meanB = B(Ib, k);
    // Only the three diagonal entries receive eps. This keeps the matrix invertible where the
    // guide is flat or its channels vary together.
    const any_image Srr = (B(Ir * Ir, k) - meanR * meanR) + eps;
    const any_image Srg = B(Ir * Ig, k) - meanR * meanG;
    const any_image Srb = B(Ir * Ib, k) - meanR * meanB;
    const any_image Sgg = (B(Ig * Ig, k) - meanG * meanG) + eps;
    const any_image Sgb = B(Ig * Ib, k) - meanG * meanB;
    const any_image Sbb = (B(Ib * Ib, k) - meanB * meanB) + eps;
    // These are the signed cofactors. The matrix is symmetric, so six of the nine are enough, and
    // the same holds for its inverse.
    const any_image Crr = Sgg * Sbb - Sgb * Sgb;
    const any_image Crg = Sgb * Srb - Srg * Sbb;
    const any_image Crb = Srg * Sgb - Sgg * Srb;
    const any_image Cgg = Srr * Sbb - Srb * Srb;
    const any_image Cgb = Srb * Srg - Srr * Sgb;
    const any_image Cbb = Srr * Sgg - Srg * Srg;
    // Expansion along the first row. In a flat window with eps = 0.5, Crr is 0.25 and det is
    // 0.125, so invRR is 2, which is 1 / eps, and the mixed terms are zero.
    const any_image det = (Crr * Srr + Crg * Srg) + Crb * Srb;
    invRR = Crr / det;
    invRG = Crg / det;
    invRB = Crb / det;
    invGG = Cgg / det;
    invGB = Cgb / det;
    invBB = Cbb / det;
}

DataType GuidedFilterColor::dataType() const {
    return guideChannels.front().type;
}

any_image GuidedFilterColor::apply(const any_image& p) const {
    const int32_t k = kernelSize;
    const any_image& Ir = guideChannels[0];
    const any_image& Ig = guideChannels[1];
    const any_image& Ib = guideChannels[2];
    const any_image meanP = B(p, k);
    const any_image covR = B(Ir * p, k) - meanR * meanP;
    const any_image covG = B(Ig * p, k) - meanG * meanP;
    const any_image covB = B(Ib * p, k) - meanB * meanP;
    // The slopes are the inverse matrix times the covariance vector; invRG, invRB and invGB each
    // serve two rows because of the symmetry.
    const any_image ar = (invRR * covR + invRG * covG) + invRB * covB;
    const any_image ag = (invRG * covR + invGG * covG) + invGB * covB;
    const any_image ab = (invRB * covR + invGB * covG) + invBB * covB;
    // The offset makes the fitted plane pass through the window means of the guide channels and of
    // p.
    const any_image b = ((meanP - ar * meanR) - ag * meanG) - ab * meanB;
    return ((B(ar, k) * Ir + B(ag, k) * Ig) + B(ab, k) * Ib) + B(b, k);
}

// Replaces the plain window means of the fit by weighted ones, so samples of weight zero do not
// influence it. The guide is held in float32 even when given as float64, because productBoxMean
// accepts nothing else.
GuidedFilterMonoWeighted::GuidedFilterMonoWeighted(const any_image& g, const any_image& w, int32_t k, double e)
    : kernelSize(k), eps(e), guide(workingGuide(g, false)) {
    weights = w.type == guide.type ? w.clone() : withDataType(w, guide.type);
    any_image ones(weights.width, weights.height, weights.channels, weights.type);
    // There is no direct fill with one here: the image is cleared and then raised by 1.0.
    clear(ones, false);
    ones = ones + 1.0;
    const any_image meanW = B(weights, k);
    if (ones.type != DT_FLOAT32 || meanW.type != DT_FLOAT32)
        throw std::runtime_error("Only float supported!");
    // Windows without weight would divide by zero: the mean weight is bounded below.
    typed_image<float> bounded(meanW.clone());
    float bound;
    const uint32_t boundBits = 0x3089705Fu;
    // The bound is defined by its bit pattern; memcpy moves the bits into the float without a
    // numeric conversion.
    std::memcpy(&bound, &boundBits, sizeof bound);
    const int64_t height = int64_t(bounded.height);
    const uint64_t n = bounded.width * bounded.channels;
#pragma omp parallel for schedule(static) num_threads(image_kernels::defaultTeamSize(n * bounded.height))
    for (int64_t y = 0; y < height; ++y) {
        float* row = bounded.row(uint64_t(y));
        // The negated comparison is also true for NaN, so NaN means are replaced by the bound as
        // well.
        for (uint64_t i = 0; i < n; ++i)
            if (!(row[i] >= bound)) row[i] = bound;
    }
    // Stored as a reciprocal because the constructor and each apply multiply several means by it.
    // Where the weighted sums are exactly zero the product stays zero, however large the
    // reciprocal.
    invMeanWeights = ones / bounded;
    meanGuide = productBoxMean(guide, weights, k) * invMeanWeights;
    const any_image meanGG = productBoxMean(guide * guide, weights, k) * invMeanWeights;
    const any_image epsImage = ones * eps;
    // Unlike in the unweighted filter, eps is already included here, so apply must not add it
    // again.
    varGuidePlusEps = (meanGG - meanGuide * meanGuide) + epsImage;
}

DataType GuidedFilterMonoWeighted::dataType() const {
    return guide.type;
}

any_image GuidedFilterMonoWeighted::apply(const any_image& p) const {
    const int32_t k = kernelSize;
    const any_image meanP = productBoxMean(p, weights, k) * invMeanWeights;
    const any_image meanGP = productBoxMean(guide * p, weights, k) * invMeanWeights;
    const any_image cov = meanGP - meanGuide * meanP;
    const any_image a = cov / varGuidePlusEps;
    const any_image b = meanP - a * meanGuide;
    // The averaging of a and b is unweighted: the weights shape the fit in each window but not the
    // blending of the windows.
    return B(a, k) * guide + B(b, k);
}

std::unique_ptr<GuidedFilterImpl> createGuidedFilter(const any_image& guide, uint32_t radius, double eps) {
    const int32_t k = kernelOfRadius(radius);
    if (guide.channels == 1)
        return std::make_unique<GuidedFilterMono>(guide, k, eps);
    if (guide.channels == 3)
        return std::make_unique<GuidedFilterColor>(guide, k, eps);
    throw std::runtime_error("GuidedFilter supports only 1 and 3 channels!");
}

std::unique_ptr<GuidedFilterImpl> createWeightedGuidedFilter(const any_image& guide, const any_image& weights,
                                                             uint32_t radius, double eps) {
    if (guide.channels != 1)
        throw std::runtime_error("WeightedGuidedFilter supports only 1 channel!");
    return std::make_unique<GuidedFilterMonoWeighted>(guide, weights, kernelOfRadius(radius), eps);
}

// Every channel of the image is filtered on its own against the same guide, so the image may have
// another channel count than the guide. The result returns in the image's element type and channel
// layout.
any_image applyGuidedFilter(const GuidedFilterImpl& filter, const any_image& image) {
    const any_image x = withDataType(image, filter.dataType());
    any_image r;
    if (image.channels == 1) {
        r = filter.apply(x);
    } else {
        std::vector<any_image> channels;
        splitChannels(x, channels);
        // Each plane is replaced by its filtered version, so mergeChannels sees the original
        // channel order.
        for (any_image& c : channels) c = filter.apply(c);
        r = mergeChannels(channels);
    }
    r = withDataType(r, image.type);
    const ChannelLayout layout = image.layout();
    // The merged image knows just a number of channels; the layout is put back once the counts are
    // known to agree.
    if (layout.count != r.channels)
        throw std::runtime_error("Unexpected channel count");
    r.setLayout(layout);
    return r;
}

// The pointer is dereferenced without a test, so it must hold a filter.
any_image applyGuidedFilter(const std::unique_ptr<GuidedFilterImpl>& filter, const any_image& image) {
    return applyGuidedFilter(*filter, image);
}

// The temporary filter lives until the whole expression is done, so the reference passed on stays
// valid. For several images with one guide, creating the filter once avoids repeating the
// constructor's box means.
any_image guidedFilter(const any_image& guide, const any_image& image, uint32_t radius, double eps) {
    return applyGuidedFilter(*createGuidedFilter(guide, radius, eps), image);
}

any_image weightedGuidedFilter(const any_image& guide, const any_image& image, const any_image& weights,
                               uint32_t radius, double eps) {
    return applyGuidedFilter(*createWeightedGuidedFilter(guide, weights, radius, eps), image);
}
