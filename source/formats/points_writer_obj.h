#pragma once

// Points as OBJ vertices: one "v x y z [r g b]" line per point, colours as fractions of 255, and a "vn" line
// after it when normals are written.

#include "core/utf8_fstream.h"
#include "formats/points_writer.h"

class PointsWriterOBJ : public PointsWriter {
public:
    PointsWriterOBJ();

    std::uint32_t capabilities() const override { return 0xD; }
    void writeHeader(const std::string& path) override;
    void write(const PointsRecord& point) override;
    void finish() override;
    bool needsScaleOffset() const override { return true; }

private:
    utf8::ofstream stream_;
};
