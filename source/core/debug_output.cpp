/*
 * Writes developer dumps as PLY files and builds a mesh that shows the charts of a texture atlas.
 * Both PLY writers pass their file name through debugPath, which places relative names in the
 * configured folder and creates missing folders. chartLayoutMesh only builds a mesh in memory;
 * writeDebugMesh can then save it.
 */
#include "core/debug_output.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"

namespace {

// An empty variable counts as unset, so the result has at least one character and back() is valid.
// The variable is read anew on every call.
std::string configuredFolder() {
    const char* folder = std::getenv("CORVANTIS_DEBUG_FOLDER");
    std::string result = folder && *folder ? folder : "/var/cache/corvantis_data_debug/";
    if (result.back() != '/') result += '/';
    return result;
}

// Little-endian bytes whatever the host order.
void putLittle32(std::string& out, uint32_t v) {
    // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint32_t floatBits(float f) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof f);
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

// A missing folder brings only a warning and its name is still returned; debugPath goes on to
// create it.
std::string getDebugIOFolder() {
    const std::string folder = configuredFolder();
    if (!filesystem::isDirectory(folder)) {
        std::cerr << "getDebugIOFolder: folder does not exist: " << folder << std::endl;
    }
    return folder;
}

std::string folderOfPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void ensureFolder(const std::string& path) {
    // A bare file name has no folder part, so there is nothing to create.
    if (!path.empty()) filesystem::createDirectories(path);
}

std::string debugPath(const std::string& name) {
    // The debug folder is not looked up for an absolute name, so no warning about it appears then.
    const std::string path = !name.empty() && name[0] == '/' ? name : getDebugIOFolder() + name;
    ensureFolder(folderOfPath(path));
    return path;
}

std::string debugNumberString(int64_t n) {
    return padNumber(n, 5);
}

void writeDebugPly(const std::string& name, const std::vector<std::array<double, 3>>& points,
                   const std::vector<std::array<uint8_t, 3>>& colors) {
    utf8::ofstream out(debugPath(name), std::ios_base::out);
    out << "ply\nformat ascii 1.0\nelement vertex " << points.size()
        << "\nproperty float x\nproperty float y\nproperty float z\nproperty uint8 red\nproperty uint8 green\n"
           "property uint8 blue\nend_header\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Filled one value per call: three coordinates for %1 to %3, then three colour channels
        // for %4 to %6.
        std::string line = "%1 %2 %3 %4 %5 %6\n";
        for (double v : points[i]) line = formatArgs(line, formatNumber(v, 'g', 6));
        // Points past the end of a shorter colour list are grey too, rather than read out of bounds.
        const std::array<uint8_t, 3> c = i < colors.size() ? colors[i] : std::array<uint8_t, 3>{128, 128, 128};
        for (uint8_t v : c) line = formatArgs(line, std::to_string(int(v)));
        out << line;
    }
    out.close();
}

void writeDebugPlyMesh(const std::string& name, const std::vector<std::array<float, 3>>& vertices,
                       const std::vector<std::array<uint32_t, 3>>& faces) {
    utf8::ofstream out(debugPath(name), std::ios_base::out | std::ios_base::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vertices.size()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << faces.size()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    std::string body;
    // A vertex takes 12 bytes (three 4-byte floats) and a face 13 (a count byte and three 4-byte
    // indices), so 100 vertices and 50 faces need 1850 bytes.
    body.reserve(vertices.size() * 12 + faces.size() * 13);
    for (const auto& v : vertices)
        for (float c : v) putLittle32(body, floatBits(c));
    for (const auto& f : faces) {
        body.push_back(char(3));
        for (uint32_t i : f) putLittle32(body, i);
    }
    out.write(body.data(), std::streamsize(body.size()));
    out.close();
    // Tested after close, so that an error in writing out the last buffered bytes is noticed too.
    if (out.fail() || out.bad()) throw std::runtime_error("Can't dump model " + name);
}

void writeDebugMesh(const std::string& name, const DebugMesh& mesh) {
    writeDebugPlyMesh(name, mesh.vertices, mesh.faces);
}

// Scales the texture coordinates by the texture size, gathers the bounding box of each chart,
// moves the charts apart along y and appends the frames last. Appending keeps the vertex indices
// of the atlas faces valid.
DebugMesh chartLayoutMesh(const DebugAtlas& atlas, uint64_t size) {
    const float s = float(size);
    DebugMesh mesh;
    for (const auto& t : atlas.texcoords) mesh.vertices.push_back({t[0] * s, t[1] * s, 0.0f});
    const std::size_t n = mesh.vertices.size();
    // The smallest int64_t marks a vertex that no face has used yet; it lies outside the int32_t
    // range, so it cannot clash with a chart id, even a negative one.
    std::vector<int64_t> chartOf(n, std::numeric_limits<int64_t>::min());
    struct Box {
        float x0, y0, x1, y1;
    };
    std::map<int32_t, Box> boxes;
    for (const DebugAtlasFace& f : atlas.faces) {
        for (uint32_t i : f.vertices)
            if (i >= n) throwAssertionError("face vertex < texture vertex count", __LINE__, i, n);
        mesh.faces.push_back(f.vertices);
        // A new box starts inside out, with its minimum above its maximum, so the first vertex
        // sets all four sides.
        auto [it, fresh] =
            boxes.try_emplace(f.chart, Box{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                                           std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()});
        for (uint32_t i : f.vertices) {
            // Each vertex is moved once, by the offset of its chart; one shared by two charts
            // would have no single place to go.
            if (chartOf[i] != std::numeric_limits<int64_t>::min() && chartOf[i] != f.chart)
                throwAssertionError("texture vertex in one chart", __LINE__, i);
            chartOf[i] = f.chart;
            const auto& v = mesh.vertices[i];
            it->second.x0 = std::min(it->second.x0, v[0]);
            it->second.y0 = std::min(it->second.y0, v[1]);
            it->second.x1 = std::max(it->second.x1, v[0]);
            it->second.y1 = std::max(it->second.y1, v[1]);
        }
    }
    std::map<int32_t, float> offsets;
    float offset = 0.0f, previousHeight = 0.0f;
    bool first = true;
    // The map yields charts in ascending id order. Each starts 1.1 times the previous box height
    // above the previous offset: heights 100, 50 and 20 give offsets 0, 110 and 165.
    for (const auto& [chart, box] : boxes) {
        if (!first) offset = offset + 1.1f * previousHeight;
        first = false;
        offsets[chart] = offset;
        previousHeight = box.y1 - box.y0;
    }
    // Vertices without a face belong to no chart and keep their scaled position.
    for (std::size_t i = 0; i < n; ++i)
        if (chartOf[i] != std::numeric_limits<int64_t>::min()) mesh.vertices[i][1] += offsets[int32_t(chartOf[i])];
    for (const auto& [chart, offsetY] : offsets) {
        const float corners[4][2] = {{0, 0}, {s, 0}, {s, s}, {0, s}};
        // Each side becomes a triangle whose second and third corners coincide, so it has no area
        // and shows as a line. A frame adds 12 vertices and 4 faces.
        for (int j = 0; j < 4; ++j) {
            const float* a = corners[j];
            const float* b = corners[(j + 1) % 4];
            const uint32_t base = uint32_t(mesh.vertices.size());
            mesh.vertices.push_back({a[0], a[1] + offsetY, 0.0f});
            mesh.vertices.push_back({b[0], b[1] + offsetY, 0.0f});
            mesh.vertices.push_back({b[0], b[1] + offsetY, 0.0f});
            mesh.faces.push_back({base, base + 1, base + 2});
        }
    }
    return mesh;
}
