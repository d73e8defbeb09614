#pragma once

// Points as a PLY file with one "vertex" element, binary little-endian (the default) or ASCII. The vertex
// count is not known when the file is opened: the header is written with a count field of fixed width and
// written again, with the final count, by finish().

#include <cstdint>
#include <ostream>

#include "core/utf8_fstream.h"
#include "formats/points_writer.h"

class PointsWriterPLY : public PointsWriter {
public:
    PointsWriterPLY();

    std::uint32_t capabilities() const override { return 0x203F; }
    void writeHeader(const std::string& path) override;
    void write(const PointsRecord& point) override;
    void finish() override;
    bool needsScaleOffset() const override { return true; }

    // Whether binary coordinates are float64; chosen by writeHeader.
    bool doubleCoordinates() const { return doubleCoordinates_; }

private:
    void printHeader(std::uint64_t count);

    utf8::ofstream stream_;
    std::streampos headerPosition_ = 0;
    std::uint64_t pointCount_ = 0;
    bool doubleCoordinates_ = false;
};
