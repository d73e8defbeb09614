#pragma once

// Dumps of intermediate results for developers: the debug folder, debug file names inside it, and small
// PLY files of coloured points and triangle meshes. The folder is "/var/cache/corvantis_data_debug/"
// unless the environment variable CORVANTIS_DEBUG_FOLDER names another one.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The mesh that chartLayoutMesh builds: faces as vertex index triples, then vertices (x, y, z).
struct DebugMesh {
    std::vector<std::array<uint32_t, 3>> faces;
    std::vector<std::array<float, 3>> vertices;
};

// A texture atlas: texture vertices (u, v) and faces of three texture-vertex indices with a chart id.
struct DebugAtlasFace {
    std::array<uint32_t, 3> vertices;
    int32_t chart;
};
struct DebugAtlas {
    std::vector<std::array<float, 2>> texcoords;
    std::vector<DebugAtlasFace> faces;
};

// The debug folder with a trailing "/"; warns on the standard error stream when it is not a folder.
std::string getDebugIOFolder();
// An absolute name as it is, a relative one inside the debug folder; creates the folders it needs.
std::string debugPath(const std::string& name);
void ensureFolder(const std::string& path);
// Up to and including the last "/"; empty without one.
std::string folderOfPath(const std::string& path);
// Zero-padded to five digits.
std::string debugNumberString(int64_t n);

// ASCII PLY of points with colours (all 128 grey when `colors` is empty).
void writeDebugPly(const std::string& name, const std::vector<std::array<double, 3>>& points,
                   const std::vector<std::array<uint8_t, 3>>& colors);
// Binary little-endian PLY of a triangle mesh; "Can't dump model <name>" when the stream fails.
void writeDebugPlyMesh(const std::string& name, const std::vector<std::array<float, 3>>& vertices,
                       const std::vector<std::array<uint32_t, 3>>& faces);
void writeDebugMesh(const std::string& name, const DebugMesh& mesh);

// The atlas charts stacked upwards as a flat mesh, each inside a frame of the texture size drawn with
// degenerate triangles. A texture vertex shared by two charts is an assertion failure.
DebugMesh chartLayoutMesh(const DebugAtlas& atlas, uint64_t size);
