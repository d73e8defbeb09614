/*
 * Writes a PLY header with a zero count, appends one vertex per point, then seeks back and
 * rewrites the header with the real count. writeHeader() also chooses float or double coordinates
 * from the scale and bounds, so those must be set before it is called. printHeader() and write()
 * read the same format, binary flag and coordinate choice: the properties one declares must match,
 * in order and size, the values the other puts out, so none of these may change until finish()
 * returns.
 */
#include "formats/points_writer_ply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "document/ply_reader.h"
#include "formats/points_text.h"

namespace {

template <class T>
void putRaw(std::ostream& out, T value) {
    // PLY binary bodies are little-endian, as this program's platforms are.
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// True when one quantisation step is lost in float32 at this coordinate magnitude.
bool tooFineForFloat(double scale, double bound) {
    const double ratio = scale / std::fabs(bound);
    // A zero bound gives infinity or NaN and does not ask for double. With a scale of 0.001, a
    // bound of 500000 gives 2e-9, below 2^-23 (about 1.19e-7), so true; a bound of 1000 gives
    // 1e-6, so false.
    return std::isfinite(ratio) && ratio < std::ldexp(1.0, -23);
}

void printColorValue(std::ostream& out, DataType type, const unsigned char* value) {
    switch (type) {
        // The 8-bit types are widened because a stream would print them as characters.
        case DT_INT8: out << int(*reinterpret_cast<const std::int8_t*>(value)); break;
        case DT_UINT8: out << unsigned(*value); break;
        case DT_INT16: out << *reinterpret_cast<const std::int16_t*>(value); break;
        case DT_UINT16: out << *reinterpret_cast<const std::uint16_t*>(value); break;
        case DT_INT32: out << *reinterpret_cast<const std::int32_t*>(value); break;
        case DT_UINT32: out << *reinterpret_cast<const std::uint32_t*>(value); break;
        case DT_FLOAT16: out << float(*reinterpret_cast<const half*>(value)); break;
        case DT_FLOAT32: out << *reinterpret_cast<const float*>(value); break;
        case DT_FLOAT64: out << *reinterpret_cast<const double*>(value); break;
        default: throwUnsupportedDataType(type);
    }
}

}  // namespace

PointsWriterPLY::PointsWriterPLY() : stream_(utf8::kWriteBufferSize) {
    binary = true;
}

void PointsWriterPLY::writeHeader(const std::string& path) {
    // Binary mode serves ASCII files as well: line ends are not translated, so the rewritten
    // header keeps its length.
    stream_.open(path, std::ios_base::out | std::ios_base::binary);
    if (!stream_) throwBadStream();
    stream_.setf(std::ios_base::fixed, std::ios_base::floatfield);
    stream_.precision(6);
    headerPosition_ = stream_.tellp();
    pointCount_ = 0;
    doubleCoordinates_ = false;

    const vector3<double>& s = scale();
    const bbox3<double>& b = bounds();
    // A zero scale or an empty box, the defaults, gives nothing to judge by, and coordinates stay
    // float unless double is forced.
    if ((s.x != 0 || s.y != 0 || s.z != 0) && !b.isEmpty()) {
        for (int i = 0; i < 3; ++i)
            if (tooFineForFloat(s[i], b.min[i]) || tooFineForFloat(s[i], b.max[i])) doubleCoordinates_ = true;
    }
    // Forcing double wins when both switches are set.
    if (forceDoublePrecision()) {
        doubleCoordinates_ = true;
    } else if (noDoublePrecision()) {
        if (doubleCoordinates_)
            std::cout << "Warning: floating point precision is too low to represent coordinates.\n" << std::flush;
        doubleCoordinates_ = false;
    }
    printHeader(0);
}

void PointsWriterPLY::printHeader(std::uint64_t count) {
    stream_ << "ply\n" << (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
    // A fixed-width count lets finish() overwrite the provisional header in place.
    stream_ << "element vertex " << std::left << std::setw(12) << count << std::right << '\n';
    // Text carries its own digits, so ASCII files declare double whatever writeHeader() chose.
    const char* coordinateType = (!binary || doubleCoordinates_) ? "double" : "float";
    for (const char* axis : {"x", "y", "z"}) stream_ << "property " << coordinateType << ' ' << axis << '\n';
    if (format_.hasNormals) {
        const char* normalType = binary ? "float" : "double";
        for (const char* axis : {"nx", "ny", "nz"}) stream_ << "property " << normalType << ' ' << axis << '\n';
    }
    if (format_.hasColors) {
        const std::string type = plyTypeName(format_.colorType);
        if (type.empty()) throw std::runtime_error("Incorrect color type");
        const ChannelLayout& layout = format_.colors;
        for (std::uint64_t i = 0; i < layout.count; ++i) {
            const std::int64_t c = static_cast<std::int64_t>(i);
            const char* role = c == layout.role(ChannelRole::R)   ? "red"
                               : c == layout.role(ChannelRole::G) ? "green"
                               : c == layout.role(ChannelRole::B) ? "blue"
                                                                  : "color";
            stream_ << "property " << type << ' ' << role << '\n';
        }
    }
    if (format_.hasClassification) stream_ << "property uchar class\n";
    if (format_.hasConfidence) stream_ << "property uchar confidence\n";
    stream_ << "end_header\n";
}

void PointsWriterPLY::write(const PointsRecord& point) {
    // Exactly one value per declared channel, whatever the record holds, so that a short or long colour
    // cannot shift the columns of the vertices after it.
    const std::uint64_t channels = format_.hasColors ? format_.colors.count : 0;
    const std::uint64_t valueSize = format_.hasColors ? DataTypeInfo(format_.colorType).size : 0;
    const std::uint64_t given = std::min<std::uint64_t>(point.color.count(), channels);
    const auto* values = static_cast<const unsigned char*>(point.color.data());
    // Eight bytes cover float64, the widest type printColorValue() handles.
    static const unsigned char zeros[8] = {};
    if (binary) {
        if (doubleCoordinates_) {
            putRaw(stream_, point.x);
            putRaw(stream_, point.y);
            putRaw(stream_, point.z);
        } else {
            putRaw(stream_, static_cast<float>(point.x));
            putRaw(stream_, static_cast<float>(point.y));
            putRaw(stream_, static_cast<float>(point.z));
        }
        if (format_.hasNormals) {
            putRaw(stream_, point.nx);
            putRaw(stream_, point.ny);
            putRaw(stream_, point.nz);
        }
        // The channels the record has go out in one block, the rest as zeros: with 3 declared
        // channels of 2 bytes and 1 given, 2 bytes are copied and 4 are zeros.
        if (given) stream_.write(reinterpret_cast<const char*>(values), std::streamsize(given * valueSize));
        for (std::uint64_t i = given; i < channels; ++i)
            stream_.write(reinterpret_cast<const char*>(zeros), std::streamsize(valueSize));
        // The header declares uchar, so one byte is kept: 258 is stored as 2.
        if (format_.hasClassification) putRaw(stream_, static_cast<std::uint8_t>(point.classification & 0xFF));
        if (format_.hasConfidence) putRaw(stream_, static_cast<std::uint8_t>(point.confidence & 0xFF));
    } else {
        writeCoordinates(stream_, point, precision());
        if (format_.hasNormals) stream_ << ' ' << point.nx << ' ' << point.ny << ' ' << point.nz;
        for (std::uint64_t i = 0; i < channels; ++i) {
            stream_ << ' ';
            printColorValue(stream_, format_.colorType, i < given ? values + i * valueSize : zeros);
        }
        if (format_.hasClassification) stream_ << ' ' << point.classification;
        if (format_.hasConfidence) stream_ << ' ' << point.confidence;
        stream_ << '\n';
    }
    ++pointCount_;
}

void PointsWriterPLY::finish() {
    // The new header covers the old one exactly, as the count is padded to 12 characters: 0 and
    // 1500 take the same space.
    stream_.seekp(headerPosition_);
    printHeader(pointCount_);
    stream_.close();
    // Checked after closing, so that a failed flush is caught along with earlier write errors.
    if (!stream_) throwBadStream();
}
