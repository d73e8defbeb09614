// Operations of a mesh model on its data: derived models, the record for model writers, merging,
// transforms, page compaction after geometry changes, and queries on the mesh. The mesh is reached through
// data() and the pages through texturePageData(), so stored models behave as models held in memory.

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/exceptions.h"
#include "crs/crs_transformer.h"
#include "document/mesh_model.h"
#include "document/model_record.h"
#include "document/texture.h"
#include "image/image_io.h"

namespace {

// The texture types that travel between a model and its record. setModel() and modelObject() both
// walk this list, so a type missing here would be neither written to a record nor read back from
// one.
const std::int32_t kRecordTypes[] = {
    static_cast<std::int32_t>(MeshModel::TextureType::DiffuseMap),
    static_cast<std::int32_t>(MeshModel::TextureType::NormalMap),
    static_cast<std::int32_t>(MeshModel::TextureType::OcclusionMap),
    static_cast<std::int32_t>(MeshModel::TextureType::DisplacementMap),
};

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> c;
    multiplyMatrix4x4(a.data(), b.data(), c.data());
    return c;
}

// The box is inside out: the minimum is the largest double and the maximum its negative. A union
// then needs no special case, since a first point at 3 gives min(big, 3) = 3 and max(-big, 3) = 3.
// Callers recognise the empty case by a minimum above the maximum.
MeshModel::Box emptyBox() {
    const double big = std::numeric_limits<double>::max();
    return {big, big, big, -big, -big, -big};
}

MeshModel::Box toBox(const bbox3<double>& box) {
    if (box.isEmpty()) return emptyBox();
    return {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
}

}  // namespace

// Copies the attributes, counters, flags and face sets but neither mesh nor texture pages, so the
// counters describe geometry that the copy doesn't hold until installMeshCopy() has run. The face
// sets are duplicated, which leaves the two models without a shared set.
std::shared_ptr<MeshModel> MeshModel::blankCopy() const {
    auto copy = std::make_shared<MeshModel>();
    copy->copyAttributes(*this);
    copy->faceCount_.store(faceCount());
    copy->vertexCount_.store(vertexCount());
    copy->hasUV_.store(hasUV());
    copy->hasVertexColors_.store(hasVertexColors());
    copy->hasVertexConfidence_.store(hasVertexConfidence());
    copy->hasFaceCameras_.store(hasFaceCameras());
    copy->selectedFaceCount_.store(selectedFaceCount());
    // Locked only after the accessors above: fieldMutex_ is a plain std::mutex, and an accessor
    // that takes it, as selection() does, would deadlock below this line. The fields of the copy
    // need no lock, because no other thread knows it yet.
    std::lock_guard<std::mutex> fields(fieldMutex_);
    copy->bands_ = bands_;
    copy->dataType_ = dataType_;
    copy->pageScales_ = pageScales_;
    if (selection_) copy->selection_ = FaceSet::copyShared(*selection_);
    if (filter_) copy->filter_ = FaceSet::copyShared(*filter_);
    return copy;
}

// The clone is made before the lock, so the shared mutex isn't held while a large mesh is copied.
// A null mesh is installed as null. Handle and cache must change together, or they would name
// different meshes.
void MeshModel::installMeshCopy(const std::shared_ptr<Mesh>& mesh) {
    const std::shared_ptr<Mesh> cloned = mesh ? Mesh::clone(*mesh) : nullptr;
    // The mutex is the one of every model: nothing else is asked while it is held.
    std::lock_guard<std::mutex> guard(mutex());
    meshData_ = MeshHandle{cloned, 0, 0, MeshHandle::Unsaved};
    meshCache_ = cloned;
}

// Texture keys are not carried over: each page is filed under the key of the texture made in the
// copy, while it is read with the key of the source texture.
void MeshModel::copyTexturesInto(MeshModel& copy, bool cache,
                                 const std::function<void(std::uint64_t bytes)>& pageDone) const {
    for (const auto& texture : textures()) {
        const auto made = copy.addTextureLike(texture);
        for (std::uint64_t page : texturePageSet(texture->key())) {
            const shared_buffer bytes = texturePageData(texture->key(), page, cache);
            if (!bytes.empty()) {
                // Held for one page at a time and only after its bytes were fetched, since this
                // mutex serves every model and a long copy would otherwise stall the others.
                std::lock_guard<std::mutex> guard(copy.mutex());
                PageHandle handle;
                handle.value = bytes;
                copy.texturePages_[made->key()][page] = handle;
            }
            // Runs outside the lock and also for a page without bytes, which reports 0, so the
            // number of calls matches the number of pages.
            if (pageDone) pageDone(bytes.size());
        }
    }
}

std::shared_ptr<MeshModel> MeshModel::copyModel(bool cache) const {
    auto copy = blankCopy();
    copy->installMeshCopy(data(cache));
    copyTexturesInto(*copy, cache, {});
    return copy;
}

// Takes over meta and colour only. Selection and filter stay behind because they name faces by
// their index in the source, which doesn't fit an extracted mesh; textures aren't copied either.
std::shared_ptr<MeshModel> MeshModel::derivedModel(const MeshModel& source, const std::shared_ptr<Mesh>& mesh) {
    auto copy = std::make_shared<MeshModel>();
    copy->setData(mesh);
    copy->setMeta(source.meta());
    std::lock_guard<std::mutex> theirs(source.fieldMutex_);
    std::lock_guard<std::mutex> ours(copy->fieldMutex_);
    copy->color_ = source.color_;
    copy->hasColor_ = source.hasColor_;
    return copy;
}

std::shared_ptr<MeshModel> MeshModel::croppedCopy(const MeshModel& source, const oriented_bbox3<double>& region,
                                                  double tolerance) {
    const std::shared_ptr<Mesh> mesh = source.data(false);
    if (!mesh) throw null_mesh();
    return derivedModel(source, mesh->extractInBox(region, tolerance));
}

std::shared_ptr<MeshModel> MeshModel::facesCopy(const MeshModel& source, const std::vector<std::int32_t>& faces) {
    const std::shared_ptr<Mesh> mesh = source.data(false);
    if (!mesh) throw null_mesh();
    // All indices are checked before the extraction starts, so a bad one throws with no model
    // made. With 10 faces, 0 to 9 pass. An empty list and repeated indices get through to
    // extractFaces().
    for (std::int32_t f : faces)
        if (f < 0 || static_cast<std::size_t>(f) >= mesh->faces.size()) throw std::runtime_error("Invalid face index");
    return derivedModel(source, mesh->extractFaces(faces));
}

void MeshModel::setModel(const Model& record) {
    const auto lock = editLock();
    // The old textures go first. A type that the record lacks is skipped below, and its former
    // pages would otherwise remain beside the new mesh.
    removeTextures();
    setData(record.mesh);
    setFaceSize(record.meshFaceSize);
    for (std::int32_t type : kRecordTypes) {
        const auto pages = record.textures.find(type);
        if (pages == record.textures.end()) continue;
        for (const auto& [page, bytes] : pages->second) setActiveTexturePage(page, bytes, type);
    }
}

std::shared_ptr<MeshModel> MeshModel::fromModel(const Model& record) {
    auto model = std::make_shared<MeshModel>();
    model->setModel(record);
    return model;
}

// The record receives the pointer that data() returns, not a clone, so a later change to that mesh
// in place shows in the record too. Types without an active texture get no entry.
std::shared_ptr<Model> MeshModel::modelObject(bool cache) const {
    auto record = std::make_shared<Model>();
    if (const std::shared_ptr<Mesh> mesh = data(cache)) record->mesh = mesh;
    record->selectedFaces = selection();
    record->hiddenFaces = filter();
    record->meshFaceSize = faceSize();
    for (std::int32_t type : kRecordTypes) {
        const auto texture = activeTexture(type);
        if (!texture) continue;
        for (std::uint64_t page : texturePageSet(texture->key()))
            record->textures[type][page] = texturePageData(texture->key(), page, cache);
    }
    return record;
}

void MeshModel::merge(const MeshModel& other, const matrix4x4<float>& matrix) {
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data(false);
    const std::shared_ptr<Mesh> appended = other.data(false);
    if (!mesh || !appended) throw null_mesh();
    // First page number free for the appended model. If this mesh uses pages 0 and 2, the offset
    // becomes 3, and pages 0 and 1 of the other model turn into 3 and 4. Without texture faces it
    // stays 0. A negative index counts as page 0.
    std::uint64_t pageOffset = 0;
    for (const Mesh::FaceTypeT& face : mesh->texFaces)
        pageOffset = std::max<std::uint64_t>(pageOffset, static_cast<std::uint64_t>(std::max(face.texIndex, 0)) + 1);
    mesh->append(*appended, matrix, pageOffset);
    for (const auto& texture : other.textures()) {
        auto target = activeTexture(texture->type());
        if (!target) target = addTextureLike(texture);
        // The shift must equal the one given to append(), or the appended faces would point at the
        // wrong pages.
        for (std::uint64_t page : other.texturePageSet(texture->key()))
            setTexturePage(target->key(), pageOffset + page, other.texturePageData(texture->key(), page, false));
    }
    // The mesh changed in place: it is unsaved now, whatever the handle said before.
    setData(mesh);
}

// The matrix acts after the pose, while the vertices are stored before it, so they are changed by
// inverse(pose) * matrix * pose and the pose itself stays. With a pose that scales by 2 and a
// matrix that moves by 10, a vertex v becomes (2v + 10) / 2 = v + 5.
void MeshModel::applyTransform(const matrix4x4<double>& matrix) {
    if (matrix == matrix4x4<double>::identity()) return;
    const matrix4x4<double> pose = poseMatrix();
    matrix4x4<double> inverse;
    if (!invertMatrix4x4(pose.data(), inverse.data())) inverse = matrix4x4<double>();
    transformMesh(multiply(inverse, multiply(matrix, pose)));
}

void MeshModel::transformMesh(const matrix4x4<double>& matrix) {
    if (matrix == matrix4x4<double>::identity()) return;
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data(false);
    if (mesh) {
        // Narrowed to float only here, after applyTransform() has composed its product in double,
        // so large offsets that cancel between the pose and its inverse cost less precision.
        matrix4x4<float> single;
        for (int i = 0; i < 16; ++i) single[i] = static_cast<float>(matrix[i]);
        mesh->transformVertices(single);
    }
    setData(mesh);
}

// Empties the arrays of the existing mesh object, so whoever holds that pointer sees it empty as
// well. Without a mesh, the history is still dropped and the model marked as modified.
void MeshModel::clearMesh() {
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data(false);
    if (mesh) {
        mesh->vertices = {};
        mesh->faces = {};
        mesh->texFaces = {};
        mesh->texVertices = {};
        mesh->vertexColors.bytes = {};
        mesh->assignedCameras.clear();
        std::lock_guard<std::mutex> guard(mutex());
        meshData_ = MeshHandle{mesh, 0, 0, MeshHandle::Unsaved};
        meshCache_ = mesh;
    }
    clearCommands();
    // No announcement: the builders that clear a model replace its geometry at once.
    setModified(true, 0);
}

// Renumbers the pages in use to 0, 1, 2 and so on in ascending order and drops the rest. With
// faces on pages 0, 2 and 5, page 2 becomes 1, page 5 becomes 2, and a stored page 1 or 3
// disappears.
void MeshModel::compactTexturePages() {
    // The crops call this with the edit lock already held, so that lock has to nest within a
    // thread.
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data(false);
    // Without a mesh or texture faces this stays empty: every stored page is dropped below, and
    // since changed remains false, a null mesh is never cloned.
    std::set<std::int32_t> used;
    if (mesh)
        for (const Mesh::FaceTypeT& face : mesh->texFaces) used.insert(face.texIndex);
    std::map<std::int64_t, std::int32_t> renumbered;
    bool changed = false;
    std::int32_t next = 0;
    for (std::int32_t page : used) {
        renumbered[page] = next;
        changed = changed || page != next;
        ++next;
    }
    std::shared_ptr<Mesh> copy;
    if (changed) {
        // The renumbering is done on a clone, so a reader that still holds the old mesh doesn't
        // see its page indices change midway.
        copy = Mesh::clone(*mesh);
        for (Mesh::FaceTypeT& face : copy->texFaces) face.texIndex = renumbered[face.texIndex];
    }
    bool pagesChanged = false;
    {
        // Pages and mesh are replaced under one lock. Between two separate locks, another thread
        // could pair new page numbers with old faces.
        std::lock_guard<std::mutex> guard(mutex());
        for (auto& [key, pages] : texturePages_) {
            std::map<std::uint64_t, PageHandle> rebuilt;
            for (auto& [page, handle] : pages) {
                const auto found = renumbered.find(static_cast<std::int64_t>(page));
                if (found == renumbered.end()) {
                    pagesChanged = true;
                    continue;
                }
                pagesChanged = pagesChanged || static_cast<std::uint64_t>(found->second) != page;
                rebuilt[static_cast<std::uint64_t>(found->second)] = handle;
            }
            pages.swap(rebuilt);
        }
        if (copy) {
            meshData_ = MeshHandle{copy, 0, 0, MeshHandle::Unsaved};
            meshCache_ = copy;
        }
    }
    // Called after the mutex is released, because a listener that needs it would deadlock. The two
    // changes are independent: with only page 0 in use and pages 0 and 1 stored, the textures
    // change but the mesh doesn't.
    if (copy) setModified(true, mesh_model_change::Mesh);
    if (pagesChanged) setModified(true, mesh_model_change::Textures);
}

MeshModel::Box MeshModel::meshInfo(const matrix4x4<double>& matrix) const {
    const std::shared_ptr<Mesh> mesh = data(false);
    return mesh ? toBox(mesh->boundingBoxTransformed(matrix)) : emptyBox();
}

MeshModel::Box MeshModel::meshBounds(const CrsTransformer& transformer) const {
    const std::shared_ptr<Mesh> mesh = data(false);
    return mesh ? toBox(mesh->boundingBoxInCrs(transformer)) : emptyBox();
}

double MeshModel::estimateResolution() const {
    const std::shared_ptr<Mesh> mesh = data(false);
    return mesh ? mesh->resolution() : 0.0;
}

// Averages the ratio of UV area to surface area over the faces, scales it by the pixels of diffuse
// page 0 to texels per unit of area, and returns the side of one texel. A ratio of 0.01 on a 1000
// by 1000 page gives 10000 texels per unit of area, hence 0.01. An untextured model gives 0 before
// the mesh is asked for, while a textured one without a mesh throws.
double MeshModel::texelSize() const {
    const shared_buffer bytes = activeTexturePageData(0, Texture::Diffuse);
    if (bytes.empty()) return 0;
    const ImageInfo info = readImageInfo(bytes);
    const std::shared_ptr<Mesh> mesh = data(false);
    if (!mesh) throw null_mesh();
    auto area = [&](std::size_t f) {
        const Mesh::FaceTypeP& face = mesh->faces[f];
        const vector3<float>& p0 = mesh->vertices[face.vertex[0]].coord;
        return 0.5 * double((mesh->vertices[face.vertex[1]].coord - p0)
                                .cross(mesh->vertices[face.vertex[2]].coord - p0)
                                .norm());
    };
    auto uvArea = [&](std::size_t f) {
        const Mesh::FaceTypeT& face = mesh->texFaces[f];
        const vector2<float>& a = mesh->texVertices[face.texVertex[0]].coord;
        const vector2<float> e1 = mesh->texVertices[face.texVertex[1]].coord - a;
        const vector2<float> e2 = mesh->texVertices[face.texVertex[2]].coord - a;
        // The absolute value is needed because a triangle mirrored in UV space has a negative
        // signed area.
        return 0.5 * std::fabs(double(e1.x) * e2.y - double(e1.y) * e2.x);
    };
    double surface = 0, texture = 0;
    for (std::size_t f = 0; f < mesh->faces.size(); ++f) surface += area(f);
    for (std::size_t f = 0; f < mesh->texFaces.size(); ++f) texture += uvArea(f);
    const std::size_t n = std::min(mesh->faces.size(), mesh->texFaces.size());
    double sum = 0;
    std::size_t kept = 0;
    for (std::size_t f = 0; f < n; ++f) {
        const double a = area(f);
        if (a == 0) continue;
        const double r = uvArea(f) / a;
        // Leaves out faces whose ratio reaches five times the overall one, since a few slivers
        // with much texture would spoil the plain mean. With totals of 0.5 and 100, the limit is
        // 0.025. The surface total can't be zero here, because this face has an area.
        if (r < 5 * texture / surface) {
            sum += r;
            ++kept;
        }
    }
    double d = kept ? sum / double(kept) : 0;
    d *= double(info.width) * double(info.height);
    return d == 0 ? 0 : std::sqrt(1 / d);
}

std::int32_t MeshModel::pickFace(const vector3<float>& origin, const vector3<float>& point, vector3<float>& hit, int mode,
                                 bool cull) const {
    const std::shared_ptr<Mesh> mesh = data(false);
    if (!mesh) return -1;
    const FaceSetPtr shown = filter();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // No filter is passed on as null and an empty filter as an empty list, so "all faces" and "no
    // face" stay apart.
    if (shown)
        for (const auto& range : *shown) ranges.emplace_back(range.first, range.last);
    return mesh->pickFace(origin, point, hit, mode, cull, shown ? &ranges : nullptr);
}

void MeshModel::repairMesh() {
    const auto lock = editLock();
    const std::shared_ptr<Mesh> mesh = data(false);
    if (!mesh) return;
    mesh->validate();
    {
        std::lock_guard<std::mutex> guard(mutex());
        meshData_ = MeshHandle{mesh, 0, 0, MeshHandle::Unsaved};
        meshCache_ = mesh;
    }
    statistics();
    setModified(true, 0);
}

std::vector<std::uint8_t> MeshModel::displayColors() const {
    return vertexColorBytes(data(false));
}

shared_buffer MeshModel::activeTexturePageData(std::uint64_t page, int type) const {
    const auto texture = activeTexture(type);
    return texture ? texturePageData(texture->key(), page, false) : shared_buffer();
}
