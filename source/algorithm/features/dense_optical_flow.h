#pragma once

// Dense displacement between two grey images (Farneback's two-frame motion estimation by polynomial
// expansion, coarse to fine over a pyramid): for every pixel of the first image the (dx, dy) such that the
// first at (x, y) matches the second at (x + dx, y + dy).

#include <cstdint>
#include <memory>

#include "image/any_image.h"

namespace feat {

class DenseOpticalFlow {
public:
    virtual ~DenseOpticalFlow() = default;
    // first, second: one channel of any element type; flow: width x height of first, 2 float channels (input
    // with the initial-flow flag, always output).
    virtual void compute(const any_image& first, const any_image& second, any_image& flow) = 0;
    virtual void releaseBuffers() = 0;
};

class FarnebackOpticalFlow : public DenseOpticalFlow {
public:
    // Bit values of the flags.
    static constexpr int32_t kUseInitialFlow = 4;
    static constexpr int32_t kGaussianWindow = 256;

    virtual int32_t levels() const = 0;
    virtual void setLevels(int32_t value) = 0;
    virtual double pyramidScale() const = 0;
    virtual void setPyramidScale(double value) = 0;
    // Kept and reported only; it changes nothing in the result.
    virtual bool fastPyramids() const = 0;
    virtual void setFastPyramids(bool value) = 0;
    virtual int32_t windowSize() const = 0;
    virtual void setWindowSize(int32_t value) = 0;
    virtual int32_t iterations() const = 0;
    virtual void setIterations(int32_t value) = 0;
    virtual int32_t polyN() const = 0;
    virtual void setPolyN(int32_t value) = 0;
    virtual double polySigma() const = 0;
    virtual void setPolySigma(double value) = 0;
    virtual int32_t flags() const = 0;
    virtual void setFlags(int32_t value) = 0;
};

std::shared_ptr<FarnebackOpticalFlow> makeFarnebackOpticalFlow(int32_t levels, double pyramidScale, bool fastPyramids,
                                                               int32_t windowSize, int32_t iterations, int32_t polyN,
                                                               double polySigma, int32_t flags);

}  // namespace feat

// One call of the flow with these parameters (fast pyramids off).
void computeFarnebackFlow(const any_image& first, const any_image& second, any_image& flow, double pyramidScale,
                          int32_t levels, int32_t windowSize, int32_t iterations, int32_t polyN, double polySigma,
                          int32_t flags);
