/*
 * Answers questions about file formats from one table, and recognises formats by content without
 * it. Lookups by code index the table directly, while the lookup by extension walks it and takes
 * the first row that accepts the extension. Recognition by content compares the leading bytes with
 * fixed signatures, so it can report only the formats that have one there: BIL, ASCII, XYZ and
 * Terrain are reachable by extension alone.
 */
#include "image/image_format.h"

#include <cstring>

#include "core/path_names.h"
#include "image/fixed_buffer.h"

namespace {

struct FormatRow {
    ImageFormat format;
    const char* written;   // extension written, "" for none
    const char* accepted;  // extensions accepted on input, separated by spaces
    const char* mime;
    const char* name;
};

// Row i must describe the format with code i, because row() indexes without looking at the format
// field: code 9 reaches the BZ2 row only because nine rows stand before it. A new format goes at
// the end with the next code, since a row inserted earlier would shift the answers of those after
// it.
const FormatRow kFormats[] = {
    {ImageFormatNone, "", "", "", ""},
    {ImageFormatJPEG, ".jpg", ".jpg .jpeg", "image/jpeg", "JPEG"},
    {ImageFormatTIFF, ".tif", ".tif .tiff", "image/tiff", "TIFF"},
    {ImageFormatPNG, ".png", ".png", "image/png", "PNG"},
    {ImageFormatBMP, ".bmp", ".bmp", "", "BMP"},
    {ImageFormatEXR, ".exr", ".exr", "", "OpenEXR"},
    // ".pnm" is written but not recognised on input: the reader tells the kinds apart by name.
    {ImageFormatPNM, ".pnm", ".pgm .ppm .pfm", "", "PNM"},
    {ImageFormatSGI, ".sgi", ".sgi", "", "SGI"},
    {ImageFormatCR2, ".cr2", ".cr2", "", "Canon CR2"},
    {ImageFormatBZ2, "", ".bz2", "", ""},
    {ImageFormatSEQ, ".seq", ".seq", "", "SEQ"},
    {ImageFormatBIL, ".bil", ".bil", "", "BIL"},
    {ImageFormatASCII, ".asc", ".asc", "", "ASCII"},
    {ImageFormatXYZ, ".xyz", ".xyz", "", "XYZ"},
    {ImageFormatARA, ".ara", ".ara", "", "ARA"},
    {ImageFormatTGA, ".tga", ".tga", "", "TGA"},
    {ImageFormatDDS, ".dds", ".dds", "image/vnd-ms.dds", "DDS"},
    {ImageFormatJP2, ".jp2", ".jp2", "", "JPEG 2000"},
    {ImageFormatWebP, ".webp", ".webp", "image/webp", "WebP"},
    {ImageFormatTerrain, ".terrain", ".terrain", "application/vnd.quantized-mesh", "Terrain"},
    {ImageFormatJXL, ".jxl", ".jxl", "image/jxl", "JPEG XL"},
    {ImageFormatKTX, ".ktx", ".ktx", "image/ktx2", "KTX"},
};

// Null for negative codes and codes past the table, which the callers turn into an empty string.
const FormatRow* row(ImageFormat format) {
    const int32_t code = int32_t(format);
    if (code < 0 || code >= int32_t(sizeof(kFormats) / sizeof(kFormats[0])))
        return nullptr;
    return &kFormats[code];
}

// Compares whole words, length first, so that one extension cannot match as the beginning of
// another. With the list ".tif .tiff" and the extension ".tiff", the first word has 4 characters
// against 5 and is passed over, and the second matches. An empty list accepts nothing.
bool accepts(const char* list, const std::string& extension) {
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, ' ');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n == extension.size() && extension.compare(0, n, p, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

}  // namespace

ImageFormat imageFormatFromExtension(const std::string& path) {
    // The accepted lists are in lower case and compared byte by byte, so the extension has to be
    // lowered first.
    const std::string extension = filesystem::extensionLower(path);
    if (extension.empty())
        return ImageFormatNone;
    for (const FormatRow& r : kFormats)
        if (accepts(r.accepted, extension))
            return r.format;
    return ImageFormatNone;
}

std::string imageFormatExtension(ImageFormat format) {
    const FormatRow* r = row(format);
    return r ? r->written : "";
}

std::string imageFormatMimeType(ImageFormat format) {
    const FormatRow* r = row(format);
    return r ? r->mime : "";
}

std::string imageFormatName(ImageFormat format) {
    const FormatRow* r = row(format);
    return r ? r->name : "";
}

ImageFormat detectImageFormat(std::istream& stream) {
    if (stream.bad())
        return ImageFormatNone;
    unsigned char b[16];
    stream.read(reinterpret_cast<char*>(b), 16);
    // A source shorter than 16 bytes sets the fail bit and ends here, so the tests below can index
    // all of b.
    if (stream.fail() || stream.bad() || stream.gcount() != 16)
        return ImageFormatNone;
    auto starts = [&b](std::initializer_list<unsigned> bytes) {
        size_t i = 0;
        for (unsigned v : bytes)
            if (b[i++] != v)
                return false;
        return true;
    };
    if (starts({0xFF, 0xD8}))
        return ImageFormatJPEG;
    if (starts({0xFF, 0x4F}))
        return ImageFormatJP2;
    if (starts({0xFF, 0x0A}))
        return ImageFormatJXL;
    if (starts({0x49, 0x49}) || starts({0x4D, 0x4D})) {
        // CR2 files begin with the same two bytes as TIFF, so bytes 8 to 11 must be tested before
        // the general answer is given.
        if (b[8] == 0x43 && b[9] == 0x52 && b[10] == 0x02 && b[11] == 0x00)
            return ImageFormatCR2;
        return ImageFormatTIFF;
    }
    if (starts({0x89, 0x50}))
        return ImageFormatPNG;
    if (starts({0x42, 0x4D}))
        return ImageFormatBMP;
    if (starts({0x42, 0x5A}))
        return ImageFormatBZ2;
    if (starts({0x76, 0x2F}))
        return ImageFormatEXR;
    if (starts({0x50, 0x35}) || starts({0x50, 0x36}) || starts({0x50, 0x66}))
        return ImageFormatPNM;
    if (starts({0x01, 0xDA}))
        return ImageFormatSGI;
    if (starts({0xED, 0xFE}))
        return ImageFormatSEQ;
    if (starts({0x53, 0x73}))
        return ImageFormatARA;
    // The third byte keeps these apart from the two longer signatures below, which start with
    // three zero bytes.
    if (starts({0x00, 0x00, 0x02}) || starts({0x00, 0x00, 0x0A}))
        return ImageFormatTGA;
    if (starts({0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20}))
        return ImageFormatJP2;
    if (starts({0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58, 0x4C, 0x20}))
        return ImageFormatJXL;
    if (starts({0x44, 0x44, 0x53}))
        return ImageFormatDDS;
    if (starts({0x52, 0x49, 0x46, 0x46}))
        return ImageFormatWebP;
    if (starts({0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB}))
        return ImageFormatKTX;
    return ImageFormatNone;
}

ImageFormat detectImageFormat(const shared_buffer& buffer) {
    if (buffer.empty())
        return ImageFormatNone;
    ifixedstream stream(buffer.data(), buffer.size());
    return detectImageFormat(stream);
}
