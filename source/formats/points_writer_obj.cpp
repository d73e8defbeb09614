/*
 * Writes points straight through as text lines; nothing is revisited, and a stream failure midway
 * is reported by finish().
 */
#include "formats/points_writer_obj.h"

#include <ios>

#include "formats/points_text.h"

PointsWriterOBJ::PointsWriterOBJ() : stream_(utf8::kWriteBufferSize) {}

void PointsWriterOBJ::writeHeader(const std::string& path) {
    stream_.open(path, std::ios_base::out);
    if (!stream_) throwBadStream();
    stream_.setf(std::ios_base::fixed, std::ios_base::floatfield);
    stream_.precision(6);
}

void PointsWriterOBJ::write(const PointsRecord& point) {
    stream_ << "v ";
    writeCoordinates(stream_, point, precision());
    if (format_.hasColors) {
        std::uint8_t rgb[3];
        // A rejected colour comes back as zeros, so a coloured file keeps six numbers in each
        // vertex line; a channel of 51 becomes 0.200000.
        rgb8Color(point.color, rgb);
        for (std::uint8_t c : rgb) stream_ << ' ' << c / 255.0;
    }
    stream_ << '\n';
    if (format_.hasNormals) stream_ << "vn " << point.nx << ' ' << point.ny << ' ' << point.nz << '\n';
}

void PointsWriterOBJ::finish() {
    stream_.close();
    if (!stream_) throwBadStream();
}
