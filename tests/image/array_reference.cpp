/*
 * Exchanges dense arrays between the tests' images and a Python process, and makes and compares
 * test images. An image is packed into an array without row padding, and each array travels as a
 * raw binary file plus one line of type and shape in a text manifest. The script runs between a
 * fixed prologue, which loads the inputs, and a fixed epilogue, which saves the outputs in the
 * same form. Results come back as arrays that can be turned into images and compared byte by byte.
 */
#include "array_reference.h"

#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace image_test {

uint64_t PyArray::count() const {
    // Starting from 1 gives an array without dimensions one element, as numpy counts it.
    uint64_t n = 1;
    for (uint64_t s : shape) n *= s;
    return n;
}

std::string numpyType(DataType type) {
    switch (type) {
    case DT_INT8: return "int8";
    case DT_UINT8: return "uint8";
    case DT_INT16: return "int16";
    case DT_UINT16: return "uint16";
    case DT_FLOAT16: return "float16";
    case DT_INT32: return "int32";
    case DT_UINT32: return "uint32";
    case DT_FLOAT32: return "float32";
    case DT_INT64: return "int64";
    case DT_UINT64: return "uint64";
    case DT_FLOAT64: return "float64";
    default: throw std::runtime_error("no numpy type");
    }
}

static DataType typeOfNumpy(const std::string& name) {
    // Searches numpyType() backwards, so the names stand in one place only. Each value from 1 to
    // 11 must have a name there, or the search itself throws.
    for (int t = 1; t <= 11; ++t)
        if (numpyType(DataType(t)) == name) return DataType(t);
    throw std::runtime_error("unknown numpy type " + name);
}

PyArray toPyArray(const any_image& image) {
    PyArray a;
    a.dtype = numpyType(image.type);
    a.shape = {image.height, image.width, image.channels};
    const uint64_t rowBytes = image.width * image.channels * image.elem_size;
    // Copied row by row because the stride may be larger than width * channels.
    for (uint64_t y = 0; y < image.height; ++y)
        a.bytes.append(static_cast<const char*>(image.rowAddress(y)), rowBytes);
    return a;
}

any_image fromPyArray(const PyArray& array) {
    const DataType type = typeOfNumpy(array.dtype);
    // Missing trailing dimensions count as 1: shape (4, 5) is one channel, and shape (4) is four
    // rows of one pixel. An array without dimensions makes at() throw.
    const uint64_t h = array.shape.at(0);
    const uint64_t w = array.shape.size() > 1 ? array.shape[1] : 1;
    const uint64_t c = array.shape.size() > 2 ? array.shape[2] : 1;
    any_image image(w, h, c, type);
    // One copy suffices because a new image has no row padding. The test for empty keeps a null
    // data pointer out of memcpy.
    if (!array.bytes.empty()) std::memcpy(image.data, array.bytes.data(), array.bytes.size());
    return image;
}

std::vector<PyArray> runPythonArrays(const std::string& script, const std::vector<PyArray>& inputs) {
    using namespace testing_support;
    TempDir dir;
    std::ostringstream manifest;
    // The position of a manifest line is also the number of its file: the first line, such as
    // "uint8 4 5 3", belongs to in0.bin.
    for (size_t i = 0; i < inputs.size(); ++i) {
        writeFileBytes(dir.file("in" + std::to_string(i) + ".bin"), inputs[i].bytes);
        manifest << inputs[i].dtype;
        for (uint64_t s : inputs[i].shape) manifest << ' ' << s;
        manifest << '\n';
    }
    writeFileBytes(dir.file("inputs.txt"), manifest.str());
    const std::string prologue =
        "import sys, os\n"
        "import numpy as np\n"
        "_dir = sys.argv[1]\n"
        "inputs = []\n"
        "for _i, _line in enumerate(open(os.path.join(_dir, 'inputs.txt')).read().splitlines()):\n"
        "    _f = _line.split()\n"
        "    inputs.append(np.fromfile(os.path.join(_dir, 'in%d.bin' % _i), dtype=_f[0]).reshape([int(s) for s in _f[1:]]))\n"
        "outputs = []\n";
    // The leading newline ends a script that lacks one. ascontiguousarray also accepts plain lists
    // and gives a scalar one dimension, so it comes back with shape (1).
    const std::string epilogue =
        "\nwith open(os.path.join(_dir, 'outputs.txt'), 'w') as _m:\n"
        "    for _i, _a in enumerate(outputs):\n"
        "        _a = np.ascontiguousarray(_a)\n"
        "        _a.tofile(os.path.join(_dir, 'out%d.bin' % _i))\n"
        "        _m.write(' '.join([str(_a.dtype)] + [str(s) for s in _a.shape]) + '\\n')\n";
    writeFileBytes(dir.file("script.py"), prologue + script + epilogue);
    const CommandResult result =
        runCommand(std::string(systemPython()) + " '" + dir.file("script.py") + "' '" + dir.path() + "'");
    if (result.exit_code != 0) {
        // ADD_FAILURE puts the interpreter's output into the test log. The exception then stops
        // the caller, which has no outputs to work with.
        ADD_FAILURE() << "Python reference failed:\n" << result.output;
        throw std::runtime_error("Python reference failed");
    }
    std::vector<PyArray> outputs;
    std::istringstream lines(readFileBytes(dir.file("outputs.txt")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PyArray a;
        fields >> a.dtype;
        uint64_t s;
        while (fields >> s) a.shape.push_back(s);
        // The size before push_back is the index of the current line, and so the number of its
        // file.
        a.bytes = readFileBytes(dir.file("out" + std::to_string(outputs.size()) + ".bin"));
        outputs.push_back(std::move(a));
    }
    return outputs;
}

::testing::AssertionResult sameSamples(const any_image& expected, const any_image& actual) {
    // Must come first: the loops below use the expected image's sizes and element size for both
    // images.
    if (expected.type != actual.type || expected.width != actual.width || expected.height != actual.height ||
        expected.channels != actual.channels)
        return ::testing::AssertionFailure()
               << "shape differs: expected " << expected.width << "x" << expected.height << "x"
               << expected.channels << " type " << expected.type << ", got " << actual.width << "x"
               << actual.height << "x" << actual.channels << " type " << actual.type;
    const uint64_t n = expected.width * expected.channels;
    for (uint64_t y = 0; y < expected.height; ++y) {
        const auto* a = static_cast<const uint8_t*>(expected.rowAddress(y));
        const auto* b = static_cast<const uint8_t*>(actual.rowAddress(y));
        // Comparing bytes treats NaNs with equal bits as the same, but 0.0 and -0.0 as different.
        // With 3 channels, j = 7 is reported as pixel 2, channel 1.
        for (uint64_t j = 0; j < n; ++j)
            if (std::memcmp(a + j * expected.elem_size, b + j * expected.elem_size, expected.elem_size) != 0)
                return ::testing::AssertionFailure() << "sample differs at pixel (" << j / expected.channels
                                                     << ", " << y << ") channel " << j % expected.channels;
    }
    return ::testing::AssertionSuccess();
}

any_image randomImage(uint64_t width, uint64_t height, uint64_t channels, DataType type, uint32_t seed) {
    any_image image(width, height, channels, type);
    // The standard fixes this generator's output, so a seed gives the same numbers with every
    // library.
    std::mt19937_64 rng(seed);
    auto* bytes = static_cast<uint8_t*>(image.data);
    const uint64_t n = width * height * channels;
    for (uint64_t i = 0; i < n; ++i) {
        void* p = bytes + i * image.elem_size;
        const uint64_t r = rng();
        switch (type) {
        // Floating-point samples are built from integers, since random bits could form NaN or
        // infinity. r % 2001 - 1000 over 8 gives -125 to 125 in steps of 1/8, which half holds
        // exactly. The other two types use wider ranges and finer steps.
        case DT_FLOAT16: *static_cast<half*>(p) = half(float(int64_t(r % 2001) - 1000) / 8.0f); break;
        case DT_FLOAT32: *static_cast<float*>(p) = float(int64_t(r % 20001) - 10000) / 16.0f; break;
        case DT_FLOAT64: *static_cast<double*>(p) = double(int64_t(r % 2000001) - 1000000) / 64.0; break;
        // Integers take their bytes straight from r and so cover their whole range, extremes
        // included.
        default: std::memcpy(p, &r, image.elem_size); break;
        }
    }
    return image;
}

}  // namespace image_test
