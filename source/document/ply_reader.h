#pragma once

// The one layer under every PLY file of the system: the header parsed into elements and properties, the body
// format, buffered raw access to a binary body, typed reads of single values and the skipping of what a
// reader does not want. Readers of meshes, point clouds, trajectories and tie points select their columns by
// the property's semantic code and read values through `readValue`; writers write their header lines
// themselves and take the type names of variable-type properties from `plyTypeName`.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "core/data_type.h"

// Value types of properties, as the codes read from type names ("int8" and "char" alike).
enum PlyType : int {
    PlyNone = 0,
    PlyInt8 = 1,
    PlyInt16 = 2,
    PlyInt32 = 3,
    PlyUInt8 = 4,
    PlyUInt16 = 5,
    PlyUInt32 = 6,
    PlyFloat16 = 7,
    PlyFloat32 = 8,
    PlyFloat64 = 9,
};

enum PlyFormat : int {
    PlyFormatUnknown = 0,
    PlyBinaryLittleEndian = 1,
    PlyBinaryBigEndian = 2,
    PlyAscii = 3,
};

// The meaning a property's name gives it (exact, case-sensitive names; any other name is PlyNoSemantic).
enum PlySemantic : int {
    PlyNoSemantic = 0,
    PlyX = 1,
    PlyY = 2,
    PlyZ = 3,
    PlyW = 4,
    PlyNx = 5,
    PlyNy = 6,
    PlyNz = 7,
    PlyColor = 8,
    PlyRed = 9,
    PlyGreen = 10,
    PlyBlue = 11,
    PlyNir = 12,
    PlyClass = 13,
    PlyConfidence = 14,
    PlyId = 15,
    PlyFrame = 16,
    PlyFlags = 17,
};

struct PlyProperty {
    std::string name;
    bool isList = false;
    // The value type of a scalar, the item type of a list.
    PlyType type = PlyNone;
    // The type of a list's item count; none for a scalar.
    PlyType countType = PlyNone;
    PlySemantic semantic = PlyNoSemantic;
};

struct PlyElement {
    std::string name;
    std::int64_t count = 0;
    std::vector<PlyProperty> properties;
};

PlyType plyTypeFromName(const std::string& name);
// Throws std::runtime_error "Unsupported ply data type" for a code above 9.
DataType plyTypeToDataType(PlyType type);
// The written name of a data type ("char", "uchar", ..., "double"); empty for types PLY cannot hold (int64,
// uint64, undefined), which writers refuse with their own message.
std::string plyTypeName(DataType type);
PlySemantic plySemanticFromName(const std::string& name);
// Bytes of one value in a binary body (0 for none).
int plyTypeSize(PlyType type);
// Removes one trailing carriage return.
void stripTrailingCr(std::string& line);

class PlyReader {
public:
    // Borrows the stream, positioned at the start of the file; reads nothing yet.
    explicit PlyReader(std::istream& input);
    PlyReader(const PlyReader&) = delete;
    PlyReader& operator=(const PlyReader&) = delete;

    // True when "end_header" was reached; false for anything that is no PLY file of a known format, also
    // for input that ends inside the header. The stream then stands on the first byte of the body.
    bool readHeader();

    // The next raw body bytes; false when the data ends first.
    bool readBytes(void* destination, std::size_t count);
    // One value of the type in the body's encoding, converted to double (exact for every PLY type). False
    // at the end of the data or for an ASCII token that is no number.
    bool readValue(PlyType type, double& value);
    // A list's item count as a signed 32-bit number (unsigned counts above 2^31 - 1 come out negative,
    // floating-point counts are truncated); false when it cannot be read.
    bool readListCount(PlyType countType, std::int32_t& count);
    // Reads and drops one property of the current record; false at the end of the data.
    bool skipProperty(const PlyProperty& property);
    // Reads and drops every record of the element; false at the end of the data.
    bool skipElement(const PlyElement& element);

    // The element of that name, or null.
    const PlyElement* findElement(const std::string& name) const;
    // The fewest body bytes a record of the element can take, so that a declared count can be checked
    // before anything is allocated for it.
    std::uint64_t minimumRecordBytes(const PlyElement& element) const;

    std::vector<PlyElement> elements;
    std::vector<std::string> textureFiles;
    PlyFormat format = PlyFormatUnknown;

private:
    bool readLine(std::string& line);

    std::istream& input_;
    std::vector<char> buffer_;
    std::size_t cursor_ = 0;
    std::size_t end_ = 0;
};
