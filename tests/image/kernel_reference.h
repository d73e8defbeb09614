#pragma once

// Reference results computed by Debian's Python (numpy, OpenCV) for the image kernel tests.

#include <cstdint>
#include <string>
#include <vector>

namespace kernel_test {

// Runs `script` with numpy imported as np (and cv2 when the script uses it). The script finds the given byte blobs as the list
// `blobs` (Python bytes) and assigns the bytes to hand back to `result`. Any failure of the interpreter
// fails the calling test and throws.
std::string runPythonOnBlobs(const std::string& script, const std::vector<std::string>& blobs);

template <class T> std::string toBlob(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T> std::vector<T> fromBlob(const std::string& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty())
        __builtin_memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

}  // namespace kernel_test
