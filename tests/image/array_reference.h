#pragma once

// Runs reference computations of the image kernel tests in Debian's Python (numpy, scipy, OpenCV,
// scikit-image) on arrays handed over as raw binary files.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/data_type.h"
#include "image/any_image.h"

#include <gtest/gtest.h>

namespace image_test {

// A dense array as numpy sees it: dtype name ("uint8", "float32", ...), shape, and the samples in C order.
struct PyArray {
    std::string dtype;
    std::vector<uint64_t> shape;
    std::string bytes;

    template <class T> const T* as() const { return reinterpret_cast<const T*>(bytes.data()); }
    uint64_t count() const;
};

// The numpy dtype name of an element type.
std::string numpyType(DataType type);

// An image as a height x width x channels array (padding rows dropped).
PyArray toPyArray(const any_image& image);
// A height x width x channels (or height x width) array as a new image of the matching element type.
any_image fromPyArray(const PyArray& array);

// Runs `script` once: it finds the inputs as the list `inputs` of numpy arrays and appends its answers to the
// list `outputs`. A failing interpreter fails the calling test and throws.
std::vector<PyArray> runPythonArrays(const std::string& script, const std::vector<PyArray>& inputs);

// True when the two images have equal shape, type and sample bytes; the first difference goes to the log.
::testing::AssertionResult sameSamples(const any_image& expected, const any_image& actual);

// Small images of every element type with reproducible contents.
any_image randomImage(uint64_t width, uint64_t height, uint64_t channels, DataType type, uint32_t seed);

}  // namespace image_test
