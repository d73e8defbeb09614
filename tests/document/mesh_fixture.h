/*
 * Supplies mesh data whose values can be worked out by hand, and replaces the services behind mesh
 * reading, writing and level-of-detail building with counting stubs while a FakeModelLibraries
 * object lives. The write stub sends a header line, six arrays and a confidence byte to the
 * stream; the read stub takes them back in the same order, so the two lists must change together.
 * Tests read the counters to learn whether a model really went to its codec or answered from
 * memory.
 */
#pragma once

// Small meshes for the mesh and mesh model tests, and stand-ins for the model libraries that register the
// mesh member codecs and the level-of-detail builder at start-up. The stand-in codec writes the arrays as
// they are, behind a short header, and refuses a member that ends early.

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>

#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/model_record.h"

namespace mesh_fixture {

// An n x n grid of unit squares in the plane z = `z`, two triangles per square, counter-clockwise seen
// from +z, with texture coordinates (page = square row % pages) and per-face cameras when asked.
inline std::shared_ptr<Mesh> grid(int n, float z = 0, bool textured = false, bool cameras = false, int pages = 1) {
    auto mesh = std::make_shared<Mesh>();
    // Both loops include n, so there are (n + 1) * (n + 1) vertices, row by row: n = 2 gives 9
    // vertices and 8 faces.
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            Mesh::VertexTypeP v;
            v.coord = vector3<float>(float(x), float(y), z);
            v.confidence = float(x + y);
            mesh->vertices.push_back(v);
            // Added in step with the vertices, which lets a face use the same three indices for
            // its texture corners.
            if (textured) mesh->texVertices.push_back({vector2<float>(float(x) / n, float(y) / n)});
        }
    auto at = [n](int x, int y) { return static_cast<std::uint32_t>(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Square (x, y) yields faces 2 * (y * n + x) and the one after it; tests pick faces by
            // these numbers.
            const std::uint32_t a = at(x, y), b = at(x + 1, y), c = at(x + 1, y + 1), d = at(x, y + 1);
            for (const auto& tri : {std::array<std::uint32_t, 3>{a, b, c}, std::array<std::uint32_t, 3>{a, c, d}}) {
                Mesh::FaceTypeP face;
                std::copy(tri.begin(), tri.end(), face.vertex);
                mesh->faces.push_back(face);
                if (textured) {
                    Mesh::FaceTypeT tex;
                    std::copy(tri.begin(), tri.end(), tex.texVertex);
                    tex.texIndex = y % pages;
                    mesh->texFaces.push_back(tex);
                }
                // The size is taken after the push, so the first face gets camera 1 and the fifth
                // gets 0.
                if (cameras) mesh->assignedCameras.push_back(static_cast<std::int32_t>(mesh->faces.size() % 5));
            }
        }
    return mesh;
}

// The casts keep the low eight bits, so vertex 130 becomes (130, 4, 125): 2 * 130 = 260 wraps to
// 4.
inline void colourVertices(Mesh& mesh) {
    std::vector<vector3<unsigned char>> colours;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i)
        colours.emplace_back(static_cast<unsigned char>(i), static_cast<unsigned char>(2 * i),
                             static_cast<unsigned char>(255 - i));
    mesh.setVertexColorsRGB8(colours);
}

// Copies the elements' raw memory behind a 64-bit count, so T must hold no pointers, and the bytes
// suit a reader with the same layout.
template <class T>
void put(std::ostream& out, const std::vector<T>& list) {
    const std::uint64_t n = list.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(n * sizeof(T)));
}

template <class T>
bool take(std::istream& in, std::vector<T>& list) {
    std::uint64_t n = 0;
    // The cap of 2^26 elements is checked before the resize, so a garbage count fails instead of
    // asking for a huge allocation.
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (1u << 26)) return false;
    list.resize(n);
    // A short read sets the stream's fail state and gives false, although the list already has its
    // full size by then.
    return static_cast<bool>(in.read(reinterpret_cast<char*>(list.data()), static_cast<std::streamsize>(n * sizeof(T))));
}

// The stubs capture `this`, so the object must outlive every use of the services. Declare it ahead
// of the models in a test.
struct FakeModelLibraries {
    FakeModelLibraries() {
        MeshModelServices services;
        services.writePly = [this](const Model& model, std::ostream& out, const PlyWriteOptions& options,
                                   const ProgressCallback&) {
            ++writes;
            lastOptions = options;
            const Mesh& mesh = *model.mesh;
            out << "fake mesh\n";
            put(out, mesh.vertices);
            put(out, mesh.faces);
            put(out, mesh.texVertices);
            put(out, mesh.texFaces);
            put(out, mesh.assignedCameras);
            put(out, mesh.vertexColors.bytes);
            const std::uint8_t confidence = mesh.hasConfidence;
            out.write(reinterpret_cast<const char*>(&confidence), 1);
            return static_cast<bool>(out);
        };
        services.readPly = [this](Mesh& mesh, std::istream& in, const ProgressCallback&) {
            ++reads;
            std::string header;
            if (!std::getline(in, header) || header != "fake mesh") return false;
            std::uint8_t confidence = 0;
            // The chain stops at the first array that fails, leaving the later ones as they were.
            const bool ok = take(in, mesh.vertices) && take(in, mesh.faces) && take(in, mesh.texVertices) &&
                            take(in, mesh.texFaces) && take(in, mesh.assignedCameras) &&
                            take(in, mesh.vertexColors.bytes) && in.read(reinterpret_cast<char*>(&confidence), 1);
            mesh.hasConfidence = confidence != 0;
            return ok;
        };
        // Always fails; the counter shows that the Draco path was chosen.
        services.readDraco = [this](Mesh&, std::istream&, const ProgressCallback&) {
            ++dracoReads;
            return false;
        };
        services.buildLevelOfDetail = [this](const std::shared_ptr<MeshModel>&, const std::string& path,
                                             const oriented_bbox3<double>&, const ProgressCallback&) {
            ++lodBuilds;
            std::ofstream(path) << "lod";
            return true;
        };
        setMeshModelServices(services);
    }
    // Puts empty services back, so no stub is left pointing at a destroyed object.
    ~FakeModelLibraries() { setMeshModelServices(MeshModelServices()); }

    std::atomic<int> reads{0};
    std::atomic<int> dracoReads{0};
    std::atomic<int> writes{0};
    std::atomic<int> lodBuilds{0};
    PlyWriteOptions lastOptions;
};

}  // namespace mesh_fixture
