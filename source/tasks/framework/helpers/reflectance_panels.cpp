/*
 * Turns a table of quoted fields, gzip-compressed or plain, into reflectance panel calibrations
 * and adds three panels held in code. The bytes are inflated if they start with the gzip
 * signature, cut into lines, and split at the quotes into a label and two number lists that are
 * paired into points. builtinReflectancePanels joins the table's panels with the fixed ones.
 */
#include "tasks/framework/helpers/reflectance_panels.h"

#include "core/number_text.h"
#include "core/text_utils.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

std::string inflateGzip(const std::string& bytes) {
    std::string text;
    z_stream z;
    // Zeroed allocator fields make zlib use its own allocation functions, and inflateInit2 also
    // reads the input fields.
    std::memset(&z, 0, sizeof z);
    // 31 is the largest window, 15 bits, plus 16, which tells zlib to expect a gzip header and
    // trailer. A failed start gives an empty text.
    if (inflateInit2(&z, 31) != Z_OK) return text;
    std::vector<char> buffer(500000);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - z.avail_out;
        // A full buffer means more output is waiting; anything else ends the stream, cleanly or not.
        if (result == Z_OK && z.avail_out == 0) {
            text.append(buffer.data(), produced);
            continue;
        }
        text.append(buffer.data(), produced);
        // Stops at the end of the stream, on an error or when the input has run out. If the output
        // ended exactly at a full buffer, the extra round appends what is left, possibly nothing,
        // and then stops here.
        if (result != Z_OK || z.avail_in == 0) break;
    }
    inflateEnd(&z);
    return text;
}

// Drops the first and last characters without checking that they are braces, so "{475,550}" gives
// 475 and 550. Anything shorter than two characters gives an empty list.
std::vector<double> numberList(const std::string& braced) {
    std::vector<double> numbers;
    if (braced.size() < 2) return numbers;
    for (const std::string& item : split(braced.substr(1, braced.size() - 2), ",", true))
        numbers.push_back(parseDouble(item));
    return numbers;
}

// Values are matched to wavelengths by position, so the nine must be given from 475 up to 860.
ReflectancePanelCalibration sentera(const char* label, const double (&values)[9]) {
    static const double wavelengths[9] = {475, 550, 560, 650, 670, 715, 730, 840, 860};
    ReflectancePanelCalibration panel;
    panel.label = label;
    for (int i = 0; i < 9; ++i) panel.points.emplace_back(wavelengths[i], values[i]);
    return panel;
}

}  // namespace

std::vector<ReflectancePanelCalibration> parseReflectancePanelTable(const std::string& bytes) {
    // The size test comes first so that short input is not indexed past its end. The casts matter
    // where char is signed, since 0x8B would otherwise compare as a negative number.
    const bool gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
                      static_cast<unsigned char>(bytes[1]) == 0x8B;
    const std::string text = gzip ? inflateGzip(bytes) : bytes;
    std::vector<ReflectancePanelCalibration> panels;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at quotes keeps the commas inside the braced lists intact. The four fields
        // land at the odd indices 1, 3, 5 and 7, with separators between them and the rest of the
        // line at 8, hence the minimum of nine pieces.
        const std::vector<std::string> pieces = split(line, "\"", true);
        // The column header has the same shape as a row; it names no panel.
        if (pieces.size() < 9 || pieces[3] == "serial_num") continue;
        const std::vector<double> wavelengths = numberList(pieces[5]);
        const std::vector<double> values = numberList(pieces[7]);
        ReflectancePanelCalibration panel;
        panel.label = pieces[3];
        // Lists of unequal length are cut to the shorter: five wavelengths with four values give
        // four points.
        const std::size_t n = std::min(wavelengths.size(), values.size());
        for (std::size_t i = 0; i < n; ++i) panel.points.emplace_back(wavelengths[i], values[i]);
        panels.push_back(std::move(panel));
    }
    return panels;
}

std::vector<ReflectancePanelCalibration> loadBuiltinReflectancePanels() { return parseReflectancePanelTable({}); }

std::vector<ReflectancePanelCalibration> builtinReflectancePanels() {
    // The fixed panels go after the table's, so a caller that lets later labels win takes the
    // fixed values.
    std::vector<ReflectancePanelCalibration> panels = loadBuiltinReflectancePanels();
    panels.push_back(sentera("Sentera Type 1", {0.1059, 0.1054, 0.1054, 0.1053, 0.1052, 0.1052, 0.1051, 0.1055, 0.1051}));
    panels.push_back(sentera("Sentera Type 2", {0.1116, 0.1099, 0.1096, 0.1081, 0.1079, 0.1071, 0.1069, 0.105, 0.1049}));
    panels.push_back(sentera("Sentera Type 3", {0.1007, 0.0998, 0.0996, 0.0988, 0.0987, 0.0986, 0.0984, 0.098, 0.0978}));
    return panels;
}
