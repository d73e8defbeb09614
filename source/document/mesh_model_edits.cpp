// Face edits of a mesh model: recorded removals and additions, and the in-place crops of the processing
// tasks, which discard the history since its indices no longer fit.

#include <numeric>

#include "crs/crs_transformer.h"
#include "document/mesh_model.h"
#include "document/mesh_model_cmd.h"
#include "document/shapes_region.h"

namespace {

// A face set over the mesh before a cut, carried to the faces after it: each face after the cut comes
// from one face before it (a cut face may become two).
MeshModel::FaceSetPtr carryOver(const MeshModel::FaceSetPtr& set, const std::vector<std::int32_t>& origins) {
    auto result = std::make_shared<MeshModel::FaceSet>();
    for (std::size_t f = 0; f < origins.size(); ++f)
        if (origins[f] >= 0 && set->contains(static_cast<std::uint64_t>(origins[f]))) result->add(f, f + 1);
    return result;
}

}  // namespace

void MeshModel::removeSelection(bool crop) {
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh) return;
    const FaceSetPtr selected = selection();
    if (!selected) return;
    const std::size_t F = mesh->faces.size();
    std::vector<std::uint8_t> mask = selected->toMask(F);
    auto command = std::make_shared<MeshModelCmd>(sharedAs<MeshModel>());
    command->removeFaces(F ? &mask : nullptr, crop);
    executeCommand(command);
}

void MeshModel::addFaces(const std::vector<Mesh::FaceTypeP>& faces) {
    if (faces.empty()) return;
    const auto lock = editLock();
    auto command = std::make_shared<MeshModelCmd>(sharedAs<MeshModel>());
    command->addFaces(faces);
    executeCommand(command);
}

void MeshModel::addGeometry(const std::vector<Mesh::VertexTypeP>& vertices, const ColorArray& colors,
                            const std::vector<Mesh::FaceTypeP>& faces) {
    if (vertices.empty() && faces.empty()) return;
    const auto lock = editLock();
    auto command = std::make_shared<MeshModelCmd>(sharedAs<MeshModel>());
    command->addGeometry(vertices, colors, faces);
    executeCommand(command);
}

namespace {

// Runs a cut on the mesh in place, keeping the cameras assigned to faces, and returns for every face after
// the cut the face it came from. The assignments carry the origins through the cut.
template <class Cut>
std::vector<std::int32_t> cutTracked(Mesh& mesh, const Cut& cut) {
    const bool hadCameras = mesh.hasAssignedCameras();
    std::vector<std::int32_t> cameras;
    cameras.swap(mesh.assignedCameras);
    mesh.assignedCameras.resize(mesh.faces.size());
    std::iota(mesh.assignedCameras.begin(), mesh.assignedCameras.end(), 0);
    cut(mesh);
    std::vector<std::int32_t> origins;
    origins.swap(mesh.assignedCameras);
    if (mesh.faces.empty() || origins.size() != mesh.faces.size()) {
        // The mesh was emptied as a whole; its camera list stays as it was.
        mesh.assignedCameras.swap(cameras);
        return std::vector<std::int32_t>(mesh.faces.size(), -1);
    }
    if (hadCameras) {
        mesh.assignedCameras.resize(origins.size());
        for (std::size_t f = 0; f < origins.size(); ++f) mesh.assignedCameras[f] = cameras[origins[f]];
    }
    return origins;
}

}  // namespace

void MeshModel::cropToRegion(const oriented_bbox3<double>& region, bool removeInside, double tolerance) {
    const auto lock = editLock();
    clearCommands();
    const std::shared_ptr<Mesh> mesh = data();
    if (mesh) {
        const auto origins =
            cutTracked(*mesh, [&](Mesh& m) { m.cropBox(region, removeInside, tolerance); });
        afterCut(mesh, origins);
    }
    compactTexturePages();
}

void MeshModel::cropToShapes(const ShapesRegion& shapes, const CrsTransformer& transformer, double tolerance) {
    const auto lock = editLock();
    clearCommands();
    const std::shared_ptr<Mesh> mesh = data();
    if (mesh) {
        const auto origins =
            cutTracked(*mesh, [&](Mesh& m) { m.cropByShapes(shapes, transformer, tolerance); });
        afterCut(mesh, origins);
    }
    compactTexturePages();
}

void MeshModel::afterCut(const std::shared_ptr<Mesh>& mesh, const std::vector<std::int32_t>& origins) {
    // The cut changed the mesh in place: it is unsaved now, and the sets name the faces that remain.
    if (const FaceSetPtr selected = selection()) {
        const FaceSetPtr carried = carryOver(selected, origins);
        setSelection(carried->empty() ? nullptr : carried);
    }
    if (const FaceSetPtr shown = filter()) setFilter(carryOver(shown, origins));
    setData(mesh);
}
