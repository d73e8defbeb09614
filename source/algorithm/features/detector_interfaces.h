#pragma once

// The small interfaces that the CPU detection pipelines put together: detectors that build their own
// pyramid or work on plain pixels, orienters and descriptors that sample a pyramid.

#include <cstdint>

#include "image/any_image.h"

class FeaturePoints;
class GaussianPyramid;
class Keypoints;

class pyramidal_detector {
public:
    virtual ~pyramidal_detector() = default;
    virtual void detect(const typed_image<uint8_t>& image, FeaturePoints& out) = 0;
    virtual void detect(const typed_image<float>& image, FeaturePoints& out) = 0;
    // The pyramid as the last detection left it.
    virtual const GaussianPyramid& pyramid() const = 0;
};

class basic_detector {
public:
    virtual ~basic_detector() = default;
    // Strides in elements. True on success.
    virtual bool detect(const uint8_t* pixels, uint64_t stride, uint64_t width, uint64_t height, FeaturePoints& out) = 0;
    virtual bool detect(const float* pixels, uint64_t stride, uint64_t width, uint64_t height, FeaturePoints& out) = 0;
};

class pyramidal_orienter {
public:
    virtual ~pyramidal_orienter() = default;
    // Replaces the points by oriented copies (none, one or several per point).
    virtual void orient(const GaussianPyramid& pyramid, FeaturePoints& points) = 0;
};

class pyramidal_descriptor {
public:
    virtual ~pyramidal_descriptor() = default;
    // Float descriptors; the default does nothing.
    virtual void describe(const GaussianPyramid& pyramid, const FeaturePoints& points, FeaturePoints& out);
    // The finished set; the default runs the float form and converts its result.
    virtual void describe(const GaussianPyramid& pyramid, const FeaturePoints& points, Keypoints& out);
};
