/*
 * Reads PLY data from a stream in two stages. readHeader() goes first: it takes single characters
 * straight from the stream and fills the element list and the body format. The body is then read
 * value by value in the order the header declares, with ASCII numbers parsed from the stream and
 * binary ones taken from a block buffer. Every value passes through double, and the skipping
 * methods are built on the same reads, which keeps the position in step with the records.
 */
#include "document/ply_reader.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/text_utils.h"

namespace {

// The size of the blocks in which a binary body is fetched from the stream.
constexpr std::size_t kBufferSize = 10240;
// A header is a few hundred bytes; anything this long is not a PLY header.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Looks at the first byte in memory of the 16-bit number 1: it is 1 when the low byte comes first,
// 0 otherwise.
bool hostIsLittleEndian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Copies byte by byte, so the source needs no alignment. With swap the order is reversed: on a
// little-endian host the big-endian bytes 00 01 become 01 00, which is 1.
template <class T>
T fromBytes(const unsigned char* bytes, bool swap) {
    unsigned char ordered[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) ordered[i] = swap ? bytes[sizeof(T) - 1 - i] : bytes[i];
    T value;
    std::memcpy(&value, ordered, sizeof(T));
    return value;
}

}  // namespace

PlyType plyTypeFromName(const std::string& name) {
    if (name == "int8" || name == "char") return PlyInt8;
    if (name == "int16" || name == "short") return PlyInt16;
    if (name == "int32" || name == "int") return PlyInt32;
    if (name == "uint8" || name == "uchar") return PlyUInt8;
    if (name == "uint16" || name == "ushort") return PlyUInt16;
    if (name == "uint32" || name == "uint") return PlyUInt32;
    if (name == "float16" || name == "half") return PlyFloat16;
    if (name == "float32" || name == "float") return PlyFloat32;
    if (name == "float64" || name == "double") return PlyFloat64;
    // An unknown name is no error here; readValue later gives 0 for such a type without consuming
    // any input.
    return PlyNone;
}

DataType plyTypeToDataType(PlyType type) {
    switch (type) {
        case PlyNone:
            return DT_UNDEFINED;
        case PlyInt8:
            return DT_INT8;
        case PlyInt16:
            return DT_INT16;
        case PlyInt32:
            return DT_INT32;
        case PlyUInt8:
            return DT_UINT8;
        case PlyUInt16:
            return DT_UINT16;
        case PlyUInt32:
            return DT_UINT32;
        case PlyFloat16:
            return DT_FLOAT16;
        case PlyFloat32:
            return DT_FLOAT32;
        case PlyFloat64:
            return DT_FLOAT64;
    }
    // Each enumerator returns above, so only a number outside the enumeration gets here.
    throw std::runtime_error("Unsupported ply data type");
}

std::string plyTypeName(DataType type) {
    switch (type) {
        case DT_INT8:
            return "char";
        case DT_UINT8:
            return "uchar";
        case DT_INT16:
            return "short";
        case DT_UINT16:
            return "ushort";
        case DT_FLOAT16:
            return "half";
        case DT_INT32:
            return "int";
        case DT_UINT32:
            return "uint";
        case DT_FLOAT32:
            return "float";
        case DT_FLOAT64:
            return "double";
        default:
            return std::string();
    }
}

PlySemantic plySemanticFromName(const std::string& name) {
    // The order must follow PlySemantic, because the position gives the code: "x" at 0 becomes
    // PlyX = 1 and "flags" at 16 becomes PlyFlags = 17. A new name needs its enumerator at the
    // same place and a larger loop bound.
    static const char* const names[] = {"x",     "y",    "z",   "w",     "nx",         "ny", "nz",    "color", "red",
                                        "green", "blue", "nir", "class", "confidence", "id", "frame", "flags"};
    for (int i = 0; i < 17; ++i)
        if (name == names[i]) return static_cast<PlySemantic>(i + 1);
    return PlyNoSemantic;
}

int plyTypeSize(PlyType type) {
    switch (type) {
        case PlyInt8:
        case PlyUInt8:
            return 1;
        case PlyInt16:
        case PlyUInt16:
        case PlyFloat16:
            return 2;
        case PlyInt32:
        case PlyUInt32:
        case PlyFloat32:
            return 4;
        case PlyFloat64:
            return 8;
        default:
            return 0;
    }
}

void stripTrailingCr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

PlyReader::PlyReader(std::istream& input) : input_(input) {}

// Reads past the block buffer on purpose: taking one character at a time leaves the stream right
// behind the newline, so after "end_header" no body byte has been lost.
bool PlyReader::readLine(std::string& line) {
    line.clear();
    std::size_t total = 0;
    for (;;) {
        const int c = input_.get();
        // A last line without a newline still counts when it holds at least one character.
        if (c == std::char_traits<char>::eof()) return !line.empty();
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
        // Stops a binary file without newlines from being read into memory as one huge line.
        if (++total > kMaxHeaderBytes) return false;
    }
    stripTrailingCr(line);
    return true;
}

bool PlyReader::readHeader() {
    // Results of an earlier header are dropped first, so a failed call cannot leave old elements
    // behind.
    elements.clear();
    textureFiles.clear();
    format = PlyFormatUnknown;
    std::string line;
    if (!readLine(line) || line != "ply") return false;
    if (!readLine(line)) return false;
    const std::vector<std::string> formatLine = split(line, " ", true);
    // Expects a line such as "format ascii 1.0"; the third piece must be there, but its value is
    // not checked.
    if (formatLine.size() != 3 || formatLine[0] != "format") return false;
    if (formatLine[1] == "ascii")
        format = PlyAscii;
    else if (formatLine[1] == "binary_little_endian")
        format = PlyBinaryLittleEndian;
    else if (formatLine[1] == "binary_big_endian")
        format = PlyBinaryBigEndian;
    else
        return false;
    std::size_t headerBytes = 0;
    while (readLine(line)) {
        // The added 1 stands for the newline, so that even very short lines count towards the
        // limit on the whole header.
        headerBytes += line.size() + 1;
        if (headerBytes > kMaxHeaderBytes) return false;
        const std::vector<std::string> pieces = split(line, " ", true);
        const std::string& keyword = pieces[0];
        if (keyword == "end_header") return true;
        if (keyword == "comment") {
            if (pieces.size() >= 3 && pieces[1] == "TextureFile") {
                // Cut from the raw line and not from the pieces, so that spaces within the name
                // survive: "comment TextureFile old wall.png" gives "old wall.png". The 11 is the
                // length of "TextureFile".
                const std::string name = trim(line.substr(line.find("TextureFile") + 11));
                if (!name.empty()) textureFiles.push_back(name);
            }
        } else if (keyword == "element") {
            // An element line without its count cannot describe a body that can be read.
            if (pieces.size() < 3) return false;
            PlyElement element;
            element.name = pieces[1];
            // Text without digits gives 0. A negative count is kept as it is, and skipElement then
            // reads no records.
            element.count = std::strtoll(pieces[2].c_str(), nullptr, 10);
            elements.push_back(std::move(element));
        } else if (keyword == "property") {
            // A property belongs to the element declared last, so one that comes before any
            // element has no owner.
            if (elements.empty()) return false;
            PlyProperty property;
            if (pieces.size() >= 2 && pieces[1] == "list") {
                // A list needs five pieces: "property list uchar int vertex_indices" has the count
                // type uchar and the item type int.
                if (pieces.size() < 5) return false;
                property.isList = true;
                property.countType = plyTypeFromName(pieces[2]);
                property.type = plyTypeFromName(pieces[3]);
                property.name = pieces[4];
            } else {
                if (pieces.size() < 3) return false;
                property.type = plyTypeFromName(pieces[1]);
                property.name = pieces[2];
            }
            property.semantic = plySemanticFromName(property.name);
            elements.back().properties.push_back(std::move(property));
        }
    }
    // The input ended, or a line grew too long, before "end_header" appeared.
    return false;
}

bool PlyReader::readBytes(void* destination, std::size_t count) {
    // Allocated at the first binary read; parsing ASCII values never needs it.
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    auto* out = static_cast<char*>(destination);
    while (count > 0) {
        if (cursor_ == end_) {
            // Fetches a whole block, so the stream itself usually stands ahead of the bytes handed
            // out. Once this has run, the body must be read through this method and not from the
            // stream directly.
            input_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            const std::streamsize got = input_.gcount();
            // Nothing more to fetch. Part of the destination may already have been written.
            if (got <= 0) return false;
            // A short read is no error: the next block continues where it stopped.
            input_.clear(input_.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
            cursor_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        // A request may span blocks: with 4 bytes left and 12 wanted, 4 are copied, a new block is
        // fetched and 8 more follow.
        const std::size_t n = std::min(count, end_ - cursor_);
        std::memcpy(out, buffer_.data() + cursor_, n);
        cursor_ += n;
        out += n;
        count -= n;
    }
    return true;
}

bool PlyReader::readValue(PlyType type, double& value) {
    value = 0.0;
    if (type == PlyNone) return true;
    if (format == PlyAscii) {
        // Small integers are parsed as 32-bit ones, because extracting into an 8-bit type would
        // take a single character: the token "65" would give the character '6'.
        switch (type) {
            case PlyInt8:
            case PlyInt16:
            case PlyInt32: {
                std::int32_t v = 0;
                if (!(input_ >> v)) return false;
                value = v;
                return true;
            }
            case PlyUInt8:
            case PlyUInt16:
            case PlyUInt32: {
                std::uint32_t v = 0;
                if (!(input_ >> v)) return false;
                value = v;
                return true;
            }
            default: {
                double v = 0;
                if (!(input_ >> v)) return false;
                value = v;
                return true;
            }
        }
    }
    // Room for the largest type, float64.
    unsigned char bytes[8];
    const int size = plyTypeSize(type);
    if (!readBytes(bytes, static_cast<std::size_t>(size))) return false;
    // Swaps when file and host differ. A big-endian file on a little-endian host compares true
    // with true and swaps; a little-endian file there compares false with true and does not.
    const bool swap = (format == PlyBinaryBigEndian) == hostIsLittleEndian();
    switch (type) {
        case PlyInt8:
            value = static_cast<std::int8_t>(bytes[0]);
            break;
        case PlyUInt8:
            value = bytes[0];
            break;
        case PlyInt16:
            value = fromBytes<std::int16_t>(bytes, swap);
            break;
        case PlyUInt16:
            value = fromBytes<std::uint16_t>(bytes, swap);
            break;
        case PlyInt32:
            value = fromBytes<std::int32_t>(bytes, swap);
            break;
        case PlyUInt32:
            value = fromBytes<std::uint32_t>(bytes, swap);
            break;
        case PlyFloat16: {
            half h;
            // Sets the bit pattern directly, since assigning the integer would convert its numeric
            // value instead.
            h.setBits(fromBytes<std::uint16_t>(bytes, swap));
            value = static_cast<float>(h);
            break;
        }
        case PlyFloat32:
            value = fromBytes<float>(bytes, swap);
            break;
        case PlyFloat64:
            value = fromBytes<double>(bytes, swap);
            break;
        default:
            break;
    }
    return true;
}

bool PlyReader::readListCount(PlyType countType, std::int32_t& count) {
    count = 0;
    // A list without a known count type reads as empty.
    if (countType == PlyNone) return true;
    double value = 0;
    if (!readValue(countType, value)) return false;
    // Goes through the unsigned type to keep the 32 bits: 4294967295 comes out as -1, which the
    // item loop in skipProperty treats as no items.
    if (countType == PlyUInt32)
        count = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    else if (value >= 2147483647.0)
        count = 2147483647;
    else if (value <= -2147483648.0)
        count = -2147483647 - 1;
    else
        count = static_cast<std::int32_t>(value);
    return true;
}

bool PlyReader::skipProperty(const PlyProperty& property) {
    double ignored = 0;
    if (!property.isList) return readValue(property.type, ignored);
    std::int32_t count = 0;
    if (!readListCount(property.countType, count)) return false;
    for (std::int32_t i = 0; i < count; ++i)
        if (!readValue(property.type, ignored)) return false;
    return true;
}

bool PlyReader::skipElement(const PlyElement& element) {
    // Each value is read in turn instead of jumping ahead, since lists and ASCII tokens have no
    // fixed length.
    for (std::int64_t record = 0; record < element.count; ++record)
        for (const PlyProperty& property : element.properties)
            if (!skipProperty(property)) return false;
    return true;
}

const PlyElement* PlyReader::findElement(const std::string& name) const {
    // With duplicate names the first element wins. The pointer leads into the element list and is
    // void once that list changes, for example through another readHeader().
    for (const PlyElement& element : elements)
        if (element.name == name) return &element;
    return nullptr;
}

std::uint64_t PlyReader::minimumRecordBytes(const PlyElement& element) const {
    std::uint64_t bytes = 0;
    // A list adds only its count, as it may have no items. In a binary body three floats and a
    // list counted by a uchar give 12 + 1 = 13 bytes; in ASCII the same four properties give 8.
    for (const PlyProperty& property : element.properties) {
        if (format == PlyAscii)
            bytes += 2;  // one digit and one separator at the least
        else
            bytes += static_cast<std::uint64_t>(plyTypeSize(property.isList ? property.countType : property.type));
    }
    return bytes;
}
