/*
 * Supplies the writer base's fallbacks, which throw when a subclass leaves a file operation
 * unoverridden, plus the shared stream error and 8-bit colour helpers.
 */
#include "formats/points_writer.h"

#include <stdexcept>

#include "core/exceptions.h"

PointsWriter::PointsWriter() = default;
PointsWriter::~PointsWriter() = default;

void PointsWriter::writeHeader(const std::string&) {
    throw std::runtime_error("Not implemented");
}

void PointsWriter::write(const PointsRecord&) {
    throw std::runtime_error("Not implemented");
}

void PointsWriter::finish() {
    throw std::runtime_error("Not implemented");
}

void PointsWriter::throwBadStream() {
    throw file_io_error("Can't write point cloud: Bad stream");
}

bool rgb8Color(const Variant& color, std::uint8_t rgb[3]) {
    // Zeroed before the check, so that a caller that ignores the result gets black, not
    // uninitialised bytes.
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (color.type() != Variant::UInt8Array || color.count() < 3) return false;
    const auto* values = static_cast<const std::uint8_t*>(color.data());
    rgb[0] = values[0];
    rgb[1] = values[1];
    rgb[2] = values[2];
    return true;
}
