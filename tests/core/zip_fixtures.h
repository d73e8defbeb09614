#pragma once

// Shared helpers of the archive tests: sample data, outside readers and byte patches of archives.

#include "support/test_support.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_fixtures {

// Text with numbers mixed with random runs: compressible, but not trivially so.
inline std::string sampleText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size + 64);
    while (data.size() < size) {
        if (random() % 5 == 0)
            for (int i = 0; i < 30; ++i) data.push_back(static_cast<char>(random()));
        else
            data += "vertex " + std::to_string(random() % 100000) + " " + std::to_string(random() % 977) + "\n";
    }
    data.resize(size);
    return data;
}

// Runs a script with Debian's Python; the script's output and exit code come back.
inline testing_support::CommandResult runPython(const testing_support::TempDir& dir, const std::string& script) {
    const std::string path = dir.file("check.py");
    testing_support::writeFileBytes(path, script);
    return testing_support::runCommand(std::string(testing_support::systemPython()) + " " + path);
}

inline std::uint32_t get16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(const std::string& b, std::size_t at) {
    return get16(b, at) | (get16(b, at + 2) << 16);
}
inline void put16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Where the records of a small archive without comment lie.
struct Layout {
    std::size_t end = 0;                 // end of central directory record
    std::size_t directory = 0;           // first central directory header
    std::vector<std::size_t> central;    // each central directory header
    std::vector<std::size_t> local;      // each local header
    std::vector<std::size_t> data;       // each member's data
    std::vector<std::uint32_t> compressed;
};

inline Layout layoutOf(const std::string& b) {
    Layout layout;
    layout.end = b.size() - 22;
    if (get32(b, layout.end) != 0x06054b50) throw std::runtime_error("no plain end record at the end");
    layout.directory = get32(b, layout.end + 16);
    std::size_t at = layout.directory;
    for (std::uint32_t i = 0; i < get16(b, layout.end + 10); ++i) {
        layout.central.push_back(at);
        const std::size_t local = get32(b, at + 42);
        layout.local.push_back(local);
        layout.data.push_back(local + 30 + get16(b, local + 26) + get16(b, local + 28));
        layout.compressed.push_back(get32(b, at + 20));
        at += 46 + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
    }
    return layout;
}

}  // namespace zip_fixtures
