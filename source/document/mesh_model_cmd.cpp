/*
 * Builds and carries out reversible face edits on a model's mesh. An edit is kept as the
 * difference between a full and a reduced mesh: building records the element counts of both, plus
 * the elements found only in the full one with their indices there. Applying and reverting both
 * come down to inserting or removing those stored elements in a clone of the current mesh, which
 * then becomes the model's mesh. An edit is refused when the mesh's counts are not those of its
 * starting side. The model's selection and filter are renumbered along with the faces.
 */
#include "document/mesh_model_cmd.h"

#include <cstring>

#include "document/mesh_model.h"
#include "document/model_record.h"

namespace {

// Marks a dropped element in an index table. In a removal, kept faces use kept vertices only, so
// this value reaches just the corners of faces that are dropped right afterwards.
constexpr std::uint32_t kRemoved = 0xFFFFFFFFu;

// The new position of each of the `reduced` old elements when elements are inserted at `inserted`
// (ascending) in a list of `full` elements: the k-th position not inserted.
template <class Stored>
std::vector<std::uint32_t> insertionMap(std::uint64_t full, std::uint64_t reduced, const std::vector<Stored>& inserted) {
    // Stored indices refer to the full list and must be below `full`. With full 5, reduced 3 and
    // insertions at 1 and 3, the loop skips those two and the map becomes 0, 2, 4.
    std::vector<std::uint8_t> taken(full, 0);
    for (const Stored& s : inserted) taken[s.index] = 1;
    std::vector<std::uint32_t> map(reduced);
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < full && k < reduced; ++i)
        if (!taken[i]) map[k++] = static_cast<std::uint32_t>(i);
    return map;
}

// Moves the old elements to their new positions, last first, so that none is overwritten before it moved.
template <class T>
void spread(std::vector<T>& list, std::uint64_t full, const std::vector<std::uint32_t>& map) {
    // The list grows first because the map points past its old end. A target is never below its
    // source, which is why the walk goes downwards: with the map 0, 2, 4, element 2 goes to 4,
    // then 1 to 2, and 0 stays. Vacated slots hold leftovers until the caller writes the stored
    // elements into them.
    list.resize(full);
    for (std::uint64_t k = map.size(); k-- > 0;)
        if (map[k] != k) list[map[k]] = list[k];
}

// Compacts the list to the elements not at `removed` (ascending); returns the new index of every old one.
template <class T, class Stored>
std::vector<std::uint32_t> compactOut(std::vector<T>& list, const std::vector<Stored>& removed) {
    std::vector<std::uint8_t> drop(list.size(), 0);
    for (const Stored& s : removed)
        if (s.index < list.size()) drop[s.index] = 1;
    // Dropping 1 and 3 out of five gives the table 0, kRemoved, 1, kRemoved, 2. Kept elements only
    // move towards the front, so one forward pass can work in place.
    std::vector<std::uint32_t> table(list.size(), kRemoved);
    std::size_t next = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (drop[i]) continue;
        table[i] = static_cast<std::uint32_t>(next);
        if (next != i) list[next] = list[i];
        ++next;
    }
    list.resize(next);
    return table;
}

// Renumbers the corner indices of every element in parallel: each thread takes one block of elements.
template <class Face, class Indices>
void renumber(std::vector<Face>& faces, Indices indicesOf, const std::vector<std::uint32_t>& table, std::uint64_t limit) {
    // Each element is written by one thread and the table is only read, so no locking is needed.
    // `limit` must not exceed the table's size; corners at or beyond it stay unchanged.
    const std::int64_t n = static_cast<std::int64_t>(faces.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t f = 0; f < n; ++f)
        for (std::uint32_t& v : indicesOf(faces[static_cast<std::size_t>(f)]))
            if (v < limit) v = table[v];
}

}  // namespace

MeshModelCmd::MeshModelCmd(const std::shared_ptr<MeshModel>& model) : model_(model) {}

void MeshModelCmd::reset(bool addition) {
    isAddition_ = addition;
    reducedFaceCount_ = fullFaceCount_ = reducedVertexCount_ = fullVertexCount_ = 0;
    reducedTexFaceCount_ = fullTexFaceCount_ = reducedTexVertexCount_ = fullTexVertexCount_ = 0;
    storedVertices_.clear();
    storedFaces_.clear();
    storedTexVertices_.clear();
    storedTexFaces_.clear();
    storedFaceCameras_.clear();
    storedColors_ = ColorArray();
    selectedStoredFaces_ = RangeSet<unsigned long>();
}

// ---- Building.

void MeshModelCmd::removeFaces(std::vector<std::uint8_t>* mask, bool invert) {
    // Clearing comes first, so a build that stops early for want of a model or mesh leaves zero
    // counts and nothing stored.
    reset(false);
    const auto model = model_.lock();
    if (!model) return;
    const std::shared_ptr<Mesh> mesh = model->data();
    if (!mesh) return;
    const std::uint64_t F = mesh->faces.size(), V = mesh->vertices.size();
    // Hidden faces are overwritten in the caller's mask with the value that means "keep", so
    // neither a deletion nor a crop takes them. The mask needs an entry for every face.
    if (const auto shown = model->filter()) {
        RangeSet<unsigned long>::Cursor cursor;
        for (std::uint64_t f = 0; f < F; ++f)
            if (!shown->contains(f, cursor)) (*mask)[f] = invert ? 1 : 0;
    }
    // With `invert` the mask names the faces to keep: the mask 1, 0, 1 then removes face 1, and
    // without `invert` it removes faces 0 and 2.
    auto removed = [&](std::uint64_t f) { return invert ? (*mask)[f] == 0 : (*mask)[f] != 0; };

    // These equal counts stand when there are no faces; a mesh of vertices alone would otherwise
    // lose all of them as unused.
    reducedVertexCount_ = fullVertexCount_ = V;
    if (F != 0) {
        std::vector<std::uint8_t> used(V, 0);
        std::uint64_t storedFaceCount = 0;
        for (std::uint64_t f = 0; f < F; ++f) {
            if (removed(f)) {
                ++storedFaceCount;
                continue;
            }
            for (std::uint32_t v : mesh->faces[f].vertex)
                if (v < V) used[v] = 1;
        }
        std::uint64_t freeVertices = 0;
        for (std::uint8_t u : used) freeVertices += u ? 0 : 1;
        storedFaces_.reserve(storedFaceCount);
        storedVertices_.reserve(freeVertices);
        // Faces are stored in ascending index order, which both remap walks depend on. Their
        // corners keep the numbering of the full mesh, so they can be put back as they are.
        for (std::uint64_t f = 0; f < F; ++f)
            if (removed(f)) storedFaces_.push_back({mesh->faces[f], static_cast<std::uint32_t>(f)});
        // This also takes vertices that no face used before the edit.
        for (std::uint64_t v = 0; v < V; ++v)
            if (!used[v]) storedVertices_.push_back({mesh->vertices[v], static_cast<std::uint32_t>(v)});
        fullFaceCount_ = F;
        reducedFaceCount_ = F - storedFaces_.size();
        reducedVertexCount_ = V - storedVertices_.size();
    }

    const std::uint64_t TF = mesh->texFaces.size(), TV = mesh->texVertices.size();
    reducedTexVertexCount_ = fullTexVertexCount_ = TV;
    if (TF != 0) {
        // Texture faces run parallel to the faces; one without a face is kept.
        auto texRemoved = [&](std::uint64_t j) { return j < F && removed(j); };
        // Texture vertices have their own numbering, so their use is worked out from the kept
        // texture faces and not from the vertex result above.
        std::vector<std::uint8_t> used(TV, 0);
        for (std::uint64_t j = 0; j < TF; ++j) {
            if (texRemoved(j)) continue;
            for (std::uint32_t t : mesh->texFaces[j].texVertex)
                if (t < TV) used[t] = 1;
        }
        for (std::uint64_t j = 0; j < TF; ++j)
            if (texRemoved(j)) storedTexFaces_.push_back({mesh->texFaces[j], static_cast<std::uint32_t>(j)});
        for (std::uint64_t t = 0; t < TV; ++t)
            if (!used[t]) storedTexVertices_.push_back({mesh->texVertices[t], static_cast<std::uint32_t>(t)});
        fullTexFaceCount_ = TF;
        reducedTexFaceCount_ = TF - storedTexFaces_.size();
        reducedTexVertexCount_ = TV - storedTexVertices_.size();
    }

    // Colour k belongs to stored vertex k. When no vertex is removed the count stays 0, and both
    // directions of the edit then leave the mesh's colours alone.
    storedColors_.assignHeader(mesh->vertexColors);
    if (!mesh->vertexColors.empty() && mesh->hasVertexColors()) {
        storedColors_.create(storedVertices_.size(), mesh->vertexColors.layout(), mesh->vertexColors.type);
        for (std::size_t k = 0; k < storedVertices_.size(); ++k)
            storedColors_.set(k, mesh->vertexColors.at(storedVertices_[k].index));
    }
    if (mesh->hasAssignedCameras())
        for (const StoredFace& face : storedFaces_) storedFaceCameras_.push_back(mesh->assignedCameras[face.index]);
    // The selection is remembered by position in storedFaces_, not by face index: if faces 4 and 9
    // are stored and 9 is selected, the set holds 1.
    if (const auto selected = model->selection()) {
        RangeSet<unsigned long>::Cursor cursor;
        for (std::size_t k = 0; k < storedFaces_.size(); ++k)
            if (selected->contains(storedFaces_[k].index, cursor)) selectedStoredFaces_.add(k, k + 1);
    }
}

void MeshModelCmd::addGeometry(const std::vector<Mesh::VertexTypeP>& vertices, const ColorArray& colors,
                               const std::vector<Mesh::FaceTypeP>& faces) {
    reset(true);
    const auto model = model_.lock();
    if (!model) return;
    const std::shared_ptr<Mesh> mesh = model->data();
    if (!mesh) return;
    const std::uint64_t F = mesh->faces.size(), V = mesh->vertices.size();
    const std::uint64_t TF = mesh->texFaces.size(), TV = mesh->texVertices.size();
    const std::uint64_t n = vertices.size(), m = faces.size();
    // The range is half-open and covers all new faces, so they are selected once inserted.
    if (m > 0) selectedStoredFaces_.add(0, m);
    reducedFaceCount_ = F;
    fullFaceCount_ = F + m;
    reducedVertexCount_ = V;
    fullVertexCount_ = V + n;
    reducedTexFaceCount_ = fullTexFaceCount_ = TF;
    reducedTexVertexCount_ = fullTexVertexCount_ = TV;
    // New elements go to the end of the lists. Corners must already use the full numbering: in a
    // mesh of 100 vertices the first new vertex is 100.
    for (std::uint64_t i = 0; i < m; ++i) storedFaces_.push_back({faces[i], static_cast<std::uint32_t>(F + i)});
    for (std::uint64_t i = 0; i < n; ++i) storedVertices_.push_back({vertices[i], static_cast<std::uint32_t>(V + i)});
    if (colors.count() >= 1) storedColors_ = colors;
    // Texture faces run parallel to the faces, so a textured mesh needs one for each new face. All
    // of them share a single added texture vertex at (0, 0): with 10 texture vertices, every new
    // corner is 10 and the full count is 11.
    if (m > 0 && !mesh->texFaces.empty()) {
        storedTexVertices_.push_back({Mesh::VertexTypeT{vector2<float>(0, 0)}, static_cast<std::uint32_t>(TV)});
        for (std::uint64_t i = 0; i < m; ++i) {
            Mesh::FaceTypeT face;
            face.texVertex[0] = face.texVertex[1] = face.texVertex[2] = static_cast<std::uint32_t>(TV);
            face.texIndex = 0;
            storedTexFaces_.push_back({face, static_cast<std::uint32_t>(TF + i)});
        }
        fullTexFaceCount_ = TF + m;
        fullTexVertexCount_ = TV + 1;
    }
    // New faces get -1 in place of a camera index, keeping the camera list as long as the face
    // list.
    if (m > 0 && mesh->hasAssignedCameras()) storedFaceCameras_.assign(m, -1);
}

void MeshModelCmd::addFaces(const std::vector<Mesh::FaceTypeP>& faces) {
    addGeometry({}, ColorArray(), faces);
}

// ---- Applicability.

bool MeshModelCmd::matchesCounts(const std::shared_ptr<Mesh>& mesh, bool full) const {
    if (!mesh) return false;
    // Only sizes are compared; a different mesh with the same four counts would pass.
    return mesh->faces.size() == (full ? fullFaceCount_ : reducedFaceCount_) &&
           mesh->vertices.size() == (full ? fullVertexCount_ : reducedVertexCount_) &&
           mesh->texFaces.size() == (full ? fullTexFaceCount_ : reducedTexFaceCount_) &&
           mesh->texVertices.size() == (full ? fullTexVertexCount_ : reducedTexVertexCount_);
}

bool MeshModelCmd::canApply(const std::shared_ptr<Mesh>& mesh) const {
    // A removal starts from the full mesh, an addition from the reduced one; reverting starts from
    // the opposite side.
    return matchesCounts(mesh, !isAddition_);
}

bool MeshModelCmd::canRevert(const std::shared_ptr<Mesh>& mesh) const {
    return matchesCounts(mesh, isAddition_);
}

bool MeshModelCmd::canApply() const {
    const auto model = model_.lock();
    return model && canApply(model->data());
}

bool MeshModelCmd::canRevert() const {
    const auto model = model_.lock();
    return model && canRevert(model->data());
}

bool MeshModelCmd::apply() {
    // Applying an addition and reverting a removal are the same operation, and so are the other
    // two.
    return edit(isAddition_);
}

bool MeshModelCmd::revert() {
    return edit(!isAddition_);
}

bool MeshModelCmd::edit(bool insert) {
    const auto model = model_.lock();
    if (!model) return false;
    const std::shared_ptr<Mesh> mesh = model->data();
    // Inserting starts from the reduced mesh, removing from the full one.
    if (!matchesCounts(mesh, !insert)) return false;
    // Other holders may share the current mesh, so the edit works on a clone and their copy stays
    // unchanged. A null mesh has already failed the count check.
    const std::shared_ptr<Mesh> copy = Mesh::clone(*mesh);
    if (insert)
        insertStored(*copy, *model);
    else
        removeStored(*copy, *model);
    model->setData(copy);
    return true;
}

// ---- Editing a copy.

void MeshModelCmd::insertStored(Mesh& mesh, MeshModel& model) const {
    const std::vector<std::uint32_t> vertexMap = insertionMap(fullVertexCount_, reducedVertexCount_, storedVertices_);
    const std::vector<std::uint32_t> faceMap = insertionMap(fullFaceCount_, reducedFaceCount_, storedFaces_);
    // Old corners are renumbered while the old faces still lie together at the front. Stored faces
    // are written later and skip this step, as they already have full numbering.
    for (std::uint64_t f = 0; f < reducedFaceCount_; ++f)
        for (std::uint32_t& v : mesh.faces[f].vertex)
            if (v < vertexMap.size()) v = vertexMap[v];
    spread(mesh.faces, fullFaceCount_, faceMap);
    spread(mesh.vertices, fullVertexCount_, vertexMap);
    for (const StoredVertex& s : storedVertices_) mesh.vertices[s.index] = s.vertex;
    for (const StoredFace& s : storedFaces_) mesh.faces[s.index] = s.face;

    const std::vector<std::uint32_t> texVertexMap =
        insertionMap(fullTexVertexCount_, reducedTexVertexCount_, storedTexVertices_);
    const std::vector<std::uint32_t> texFaceMap = insertionMap(fullTexFaceCount_, reducedTexFaceCount_, storedTexFaces_);
    for (std::uint64_t f = 0; f < reducedTexFaceCount_; ++f)
        for (std::uint32_t& t : mesh.texFaces[f].texVertex)
            if (t < texVertexMap.size()) t = texVertexMap[t];
    spread(mesh.texFaces, fullTexFaceCount_, texFaceMap);
    spread(mesh.texVertices, fullTexVertexCount_, texVertexMap);
    for (const StoredTexVertex& s : storedTexVertices_) mesh.texVertices[s.index] = s.vertex;
    for (const StoredTexFace& s : storedTexFaces_) mesh.texFaces[s.index] = s.face;

    // Colours are raw bytes of a size known only at run time, so this repeats the backward move of
    // spread() by hand. The stored colours are copied with the mesh's element size and must
    // therefore have its layout.
    if (storedColors_.count() >= 1) {
        ColorArray& colours = mesh.vertexColors;
        const std::uint64_t size = colours.elementByteSize();
        colours.bytes.resize(fullVertexCount_ * size);
        for (std::uint64_t k = vertexMap.size(); k-- > 0;)
            if (vertexMap[k] != k) std::memmove(colours.at(vertexMap[k]), colours.at(k), size);
        for (std::size_t k = 0; k < storedVertices_.size() && k < storedColors_.count(); ++k)
            std::memcpy(colours.at(storedVertices_[k].index), storedColors_.at(k), size);
    }
    if (!storedFaceCameras_.empty()) {
        spread(mesh.assignedCameras, fullFaceCount_, faceMap);
        for (std::size_t k = 0; k < storedFaces_.size(); ++k)
            mesh.assignedCameras[storedFaces_[k].index] = storedFaceCameras_[k];
    }

    // An empty result is passed as null, the model's form for "nothing selected".
    const auto selected = model.selection();
    if (selected || !selectedStoredFaces_.empty()) {
        auto renumbered = remapAfterInsert(selected ? *selected : RangeSet<unsigned long>(), selectedStoredFaces_);
        model.setSelection(renumbered->empty() ? nullptr : renumbered);
    }
    // Every inserted face becomes visible: removeFaces never stores a hidden one, and newly added
    // faces should show as well.
    if (const auto shown = model.filter()) {
        RangeSet<unsigned long> everyInserted;
        everyInserted.add(0, storedFaces_.size());
        model.setFilter(remapAfterInsert(*shown, everyInserted));
    }
}

void MeshModelCmd::removeStored(Mesh& mesh, MeshModel& model) const {
    // The vertices are compacted first because the faces need the resulting table. All faces are
    // renumbered, including those about to be dropped.
    const std::vector<std::uint32_t> vertexTable = compactOut(mesh.vertices, storedVertices_);
    renumber(mesh.faces, [](Mesh::FaceTypeP& f) -> std::uint32_t(&)[3] { return f.vertex; }, vertexTable,
             fullVertexCount_);
    compactOut(mesh.faces, storedFaces_);
    mesh.vertices.resize(reducedVertexCount_);
    mesh.faces.resize(reducedFaceCount_);

    const std::vector<std::uint32_t> texTable = compactOut(mesh.texVertices, storedTexVertices_);
    renumber(mesh.texFaces, [](Mesh::FaceTypeT& f) -> std::uint32_t(&)[3] { return f.texVertex; }, texTable,
             fullTexVertexCount_);
    compactOut(mesh.texFaces, storedTexFaces_);
    mesh.texVertices.resize(reducedTexVertexCount_);
    mesh.texFaces.resize(reducedTexFaceCount_);

    if (storedColors_.count() >= 1 && !mesh.vertexColors.empty()) {
        // The flags use the vertex numbers from before compaction, which the colour list still
        // follows here.
        std::vector<std::uint8_t> drop(mesh.vertexColors.count(), 0);
        for (const StoredVertex& s : storedVertices_)
            if (s.index < drop.size()) drop[s.index] = 1;
        mesh.vertexColors.filter(drop.data(), false);
    }
    // The stored indices fit the camera list only while it has one entry per face of the full
    // mesh.
    if (!storedFaceCameras_.empty() && mesh.assignedCameras.size() == fullFaceCount_)
        compactOut(mesh.assignedCameras, storedFaces_);

    if (const auto selected = model.selection()) {
        auto renumbered = remapAfterRemove(*selected);
        model.setSelection(renumbered->empty() ? nullptr : renumbered);
    }
    // Unlike the selection, an empty filter is not turned into null, since null would show every
    // face.
    if (const auto shown = model.filter()) model.setFilter(remapAfterRemove(*shown));
}

std::shared_ptr<RangeSet<unsigned long>> MeshModelCmd::remapAfterInsert(const RangeSet<unsigned long>& set,
                                                                        const RangeSet<unsigned long>& positions) const {
    // Walks the full numbering while `old` counts the faces that were there before. With five
    // faces, 1 and 3 of them stored, old face 1 is found at 2, so the set {1} becomes {2}.
    auto result = std::make_shared<RangeSet<unsigned long>>();
    RangeSet<unsigned long>::Cursor cursor;
    std::size_t next = 0;
    std::uint64_t old = 0;
    for (std::uint64_t f = 0; f < fullFaceCount_; ++f) {
        if (next < storedFaces_.size() && storedFaces_[next].index == f) {
            ++next;
            continue;
        }
        if (set.contains(old, cursor)) result->add(f, f + 1);
        ++old;
    }
    // `positions` counts within storedFaces_, so each entry is translated to its face index:
    // position 0 above gives face 1.
    RangeSet<unsigned long> inserted;
    for (const auto& range : positions)
        for (unsigned long k = range.first; k < range.last && k < storedFaces_.size(); ++k)
            inserted.add(storedFaces_[k].index, storedFaces_[k].index + 1ul);
    result->unite(inserted);
    return result;
}

std::shared_ptr<RangeSet<unsigned long>> MeshModelCmd::remapAfterRemove(const RangeSet<unsigned long>& set) const {
    // The reverse walk: stored faces fall out of the set and later ones close up. With faces 1 and
    // 3 of five stored, the set {1, 2, 4} becomes {1, 2}.
    auto result = std::make_shared<RangeSet<unsigned long>>();
    RangeSet<unsigned long>::Cursor cursor;
    std::size_t next = 0;
    std::uint64_t kept = 0;
    for (std::uint64_t f = 0; f < fullFaceCount_; ++f) {
        if (next < storedFaces_.size() && storedFaces_[next].index == f) {
            ++next;
            continue;
        }
        if (set.contains(f, cursor)) result->add(kept, kept + 1);
        ++kept;
    }
    return result;
}
