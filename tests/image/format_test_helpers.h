#pragma once

// Helpers of the image format tests: running outside readers and writers, and cutting JPEG files into
// their marker segments for crafted input.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/any_image.h"
#include "support/test_support.h"

namespace format_test {

// Runs a Python script with Debian's interpreter; the script's arguments follow it.
inline testing_support::CommandResult runPython(const testing_support::TempDir& dir, const std::string& script,
                                                const std::string& arguments = "") {
    const std::string path = dir.file("script.py");
    testing_support::writeFileBytes(path, script);
    return testing_support::runCommand(std::string(testing_support::systemPython()) + " " + path + " " + arguments);
}

// Runs an outside tool, failing the test when it is missing.
inline std::string runTool(const std::string& program, const std::string& arguments) {
    EXPECT_TRUE(testing_support::haveTool(program)) << program << " is missing";
    return testing_support::runCommand(program + " " + arguments).output;
}

// The samples of an image row after row, without the padding of its stride.
inline std::string imageBytes(const any_image& image) {
    std::string out;
    for (uint64_t y = 0; y < image.height; ++y)
        out.append(static_cast<const char*>(image.rowAddress(y)), image.width * image.channels * image.elem_size);
    return out;
}

struct JpegSegment {
    uint8_t marker;     // the byte after 0xFF
    std::string bytes;  // the whole segment, marker and length included
};

// The segments before the start of scan, and the rest of the file from the start of scan on.
inline bool splitJpegHeader(const std::string& file, std::vector<JpegSegment>& segments, std::string& scan) {
    if (file.size() < 4 || uint8_t(file[0]) != 0xFF || uint8_t(file[1]) != 0xD8)
        return false;
    size_t at = 2;
    while (at + 4 <= file.size() && uint8_t(file[at]) == 0xFF) {
        const uint8_t marker = uint8_t(file[at + 1]);
        if (marker == 0xDA) {
            scan = file.substr(at);
            return true;
        }
        const size_t length = size_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        segments.push_back({marker, file.substr(at, 2 + length)});
        at += 2 + length;
    }
    return false;
}

inline std::string joinJpeg(const std::vector<JpegSegment>& segments, const std::string& scan) {
    std::string out("\xFF\xD8", 2);
    for (const JpegSegment& s : segments)
        out += s.bytes;
    return out + scan;
}

inline JpegSegment makeSegment(uint8_t marker, const std::string& payload) {
    const size_t length = payload.size() + 2;
    std::string bytes;
    bytes += char(0xFF);
    bytes += char(marker);
    bytes += char(length >> 8);
    bytes += char(length & 0xFF);
    return {marker, bytes + payload};
}

}  // namespace format_test
