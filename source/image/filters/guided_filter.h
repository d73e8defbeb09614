#pragma once

// Edge-preserving smoothing guided by a second image: around every pixel the output is modelled as a
// linear function of the guide, q = a I + b, fitted in a square window by least squares with regularisation
// eps; the coefficients of all windows covering a pixel are averaged. A filter is built once from its guide
// (every statistic of the guide alone is computed then) and can filter any number of images of the guide's
// size, images of several channels channel by channel. Every step is a box mean (border samples repeated)
// or a whole-image arithmetic operation; the working type is float32 (float64 guides are refused by the box
// filter).

#include <cstdint>
#include <memory>
#include <vector>

#include "image/any_image.h"

class GuidedFilterImpl {
public:
    virtual ~GuidedFilterImpl();
    // The element type the filter computes in (that of its stored guide).
    virtual DataType dataType() const = 0;
    // Filters one channel given in the working type.
    virtual any_image apply(const any_image& image) const = 0;
};

// One-channel guide.
class GuidedFilterMono : public GuidedFilterImpl {
public:
    GuidedFilterMono(const any_image& guide, int32_t kernelSize, double eps);
    DataType dataType() const override;
    any_image apply(const any_image& image) const override;

private:
    int32_t kernelSize;
    double eps;
    any_image guide;
    any_image meanGuide;
    any_image varGuide;
};

// Three-channel guide: a 3 x 3 covariance per pixel, kept as its inverse.
class GuidedFilterColor : public GuidedFilterImpl {
public:
    GuidedFilterColor(const any_image& guide, int32_t kernelSize, double eps);
    DataType dataType() const override;
    any_image apply(const any_image& image) const override;

private:
    std::vector<any_image> guideChannels;
    int32_t kernelSize;
    double eps;
    any_image meanR, meanG, meanB;
    any_image invRR, invRG, invRB, invGG, invGB, invBB;
};

// One-channel guide with statistics weighted per pixel; always float32.
class GuidedFilterMonoWeighted : public GuidedFilterImpl {
public:
    GuidedFilterMonoWeighted(const any_image& guide, const any_image& weights, int32_t kernelSize, double eps);
    DataType dataType() const override;
    any_image apply(const any_image& image) const override;

private:
    int32_t kernelSize;
    double eps;
    any_image guide;
    any_image meanGuide;
    any_image varGuidePlusEps;
    any_image weights;
    any_image invMeanWeights;
};

// A mono filter for a one-channel guide, a colour filter for a three-channel one; window side 2 radius + 1.
// Throws "GuidedFilter supports only 1 and 3 channels!" for other guides.
std::unique_ptr<GuidedFilterImpl> createGuidedFilter(const any_image& guide, uint32_t radius, double eps);
// Throws "WeightedGuidedFilter supports only 1 channel!" for other guides.
std::unique_ptr<GuidedFilterImpl> createWeightedGuidedFilter(const any_image& guide, const any_image& weights,
                                                             uint32_t radius, double eps);

// Filters an image of any channel count with the filter's guide; the result has the image's element type
// and channel roles. An image of another size than the guide throws empty_image.
any_image applyGuidedFilter(const GuidedFilterImpl& filter, const any_image& image);
any_image applyGuidedFilter(const std::unique_ptr<GuidedFilterImpl>& filter, const any_image& image);

// Build, apply once, discard.
any_image guidedFilter(const any_image& guide, const any_image& image, uint32_t radius, double eps);
any_image weightedGuidedFilter(const any_image& guide, const any_image& image, const any_image& weights,
                               uint32_t radius, double eps);

// One one-channel image per channel of a float32 or float64 image; other types throw "splitChannels support
// only 32f and 64f".
void splitChannels(const any_image& image, std::vector<any_image>& channels);
// The image itself when it has the element type, otherwise its samples converted by value (no rescaling).
any_image withDataType(const any_image& image, DataType type);
// The box mean of X W; both must be float32 ("Only float supported!").
any_image productBoxMean(const any_image& x, const any_image& w, int32_t kernelSize);
// The box mean of the image.
any_image boxMean(const any_image& image, int32_t kernelSize);
