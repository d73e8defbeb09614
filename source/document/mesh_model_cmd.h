#pragma once

// One recorded face edit of a mesh model: exactly the elements that the edit removes or adds, each with
// its index in the mesh that holds it, and the element counts of the mesh with and without them. A command
// can be applied and reverted alternately any number of times; it never edits the installed mesh, but an
// edited copy that it installs, and it renumbers the model's selection and filter on the way.
//
// The command refers to its model weakly: the undo entry of the user interface may outlive the model, and
// applying or reverting then reports false.

#include <cstdint>
#include <memory>
#include <vector>

#include "document/mesh.h"
#include "document/range_set.h"

class MeshModel;

class MeshModelCmd {
public:
    enum Kind : std::int32_t { AddFaces = 0, RemoveFaces = 1 };

    struct StoredVertex {
        Mesh::VertexTypeP vertex;
        std::uint32_t index;
    };
    struct StoredFace {
        Mesh::FaceTypeP face;
        std::uint32_t index;
    };
    struct StoredTexVertex {
        Mesh::VertexTypeT vertex;
        std::uint32_t index;
    };
    struct StoredTexFace {
        Mesh::FaceTypeT face;
        std::uint32_t index;
    };

    explicit MeshModelCmd(const std::shared_ptr<MeshModel>& model);

    // A removal of the faces the mask marks (non-zero), or with invert of those it does not; faces the
    // model's filter hides are kept either way (their mask bytes are changed accordingly). Every vertex no
    // remaining face uses is removed too. The mask may be null for a mesh without faces.
    void removeFaces(std::vector<std::uint8_t>* mask, bool invert);
    // An addition of new vertices (colours: one per vertex, or none) and faces; the new faces name their
    // vertices by their index in the mesh with the new vertices appended.
    void addGeometry(const std::vector<Mesh::VertexTypeP>& vertices, const ColorArray& colors,
                     const std::vector<Mesh::FaceTypeP>& faces);
    void addFaces(const std::vector<Mesh::FaceTypeP>& faces);

    int kind() const { return isAddition_ ? AddFaces : RemoveFaces; }
    // The mesh is in the state the command starts from (ends in).
    bool canApply(const std::shared_ptr<Mesh>& mesh) const;
    bool canApply() const;
    bool canRevert(const std::shared_ptr<Mesh>& mesh) const;
    bool canRevert() const;
    // False, with nothing changed, when the mesh does not fit or the model is gone.
    bool apply();
    bool revert();

    std::shared_ptr<MeshModel> model() const { return model_.lock(); }

private:
    bool matchesCounts(const std::shared_ptr<Mesh>& mesh, bool full) const;
    bool edit(bool insert);
    void insertStored(Mesh& mesh, MeshModel& model) const;
    void removeStored(Mesh& mesh, MeshModel& model) const;
    std::shared_ptr<RangeSet<unsigned long>> remapAfterInsert(const RangeSet<unsigned long>& set,
                                                              const RangeSet<unsigned long>& positions) const;
    std::shared_ptr<RangeSet<unsigned long>> remapAfterRemove(const RangeSet<unsigned long>& set) const;
    void reset(bool addition);

    std::weak_ptr<MeshModel> model_;
    std::uint64_t reducedFaceCount_ = 0;
    std::uint64_t fullFaceCount_ = 0;
    std::uint64_t reducedVertexCount_ = 0;
    std::uint64_t fullVertexCount_ = 0;
    std::vector<StoredVertex> storedVertices_;
    std::vector<StoredFace> storedFaces_;
    std::uint64_t reducedTexFaceCount_ = 0;
    std::uint64_t fullTexFaceCount_ = 0;
    std::uint64_t reducedTexVertexCount_ = 0;
    std::uint64_t fullTexVertexCount_ = 0;
    std::vector<StoredTexVertex> storedTexVertices_;
    std::vector<StoredTexFace> storedTexFaces_;
    std::vector<std::int32_t> storedFaceCameras_;
    ColorArray storedColors_;
    // Positions in storedFaces_ of the faces to select when they are inserted.
    RangeSet<unsigned long> selectedStoredFaces_;
    bool isAddition_ = false;
};
