// The face selection and the face filter of a mesh model, and the area selection of the 3D view with its
// visibility test against the view's depth image. Installed sets are never changed: every operation builds
// a new set and installs it.

#include <cmath>

#include "document/mesh_model.h"

namespace {

using FaceSet = MeshModel::FaceSet;

// The matrix is stored row by row and applied to a column vector, and the result is divided by w.
// A last row of 0, 0, 0, 1 makes w equal to 1, so view matrices can use the same function as pixel
// matrices.
vector3<double> project(const matrix4x4<double>& m, const vector3<float>& p) {
    const double x = p.x, y = p.y, z = p.z;
    const double w = m[12] * x + m[13] * y + m[14] * z + m[15];
    return {(m[0] * x + m[1] * y + m[2] * z + m[3]) / w, (m[4] * x + m[5] * y + m[6] * z + m[7]) / w,
            (m[8] * x + m[9] * y + m[10] * z + m[11]) / w};
}

vector3<double> project(const matrix4x4<double>& m, const vector3<double>& p) {
    return project(m, vector3<float>(float(p.x), float(p.y), float(p.z)));
}

}  // namespace

// The lock covers only the copy of the pointer. Since an installed set isn't changed, the caller
// can read it without a lock, and its pointer keeps that set alive when another one is installed.
MeshModel::FaceSetPtr MeshModel::selection() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return selection_;
}

// The set names the faces that stay visible. Null means that there is no filter and everything
// shows, whereas an empty set hides every face.
MeshModel::FaceSetPtr MeshModel::filter() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return filter_;
}

bool MeshModel::hasFilter() const {
    return filter() != nullptr;
}

bool MeshModel::isFaceSelected(std::uint64_t face) const {
    const FaceSetPtr set = selection();
    return set && set->contains(face);
}

bool MeshModel::isFaceHidden(std::uint64_t face) const {
    const FaceSetPtr set = filter();
    return set && !set->contains(face);
}

// Replacing null by null returns without a signal; any other call signals, even when the new set
// equals the old one. The count is stored under the same lock, so it follows the set.
void MeshModel::setSelection(const FaceSetPtr& selection) {
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        if (!selection && !selection_) return;
        selection_ = selection;
        selectedFaceCount_.store(selection ? selection->count() : 0);
    }
    // Emitted after the lock is released: a listener that calls selection() would otherwise wait
    // for a mutex its own thread holds.
    if (!flag()) selectionChanged.emit(this);
}

// An empty set must be passed as it is. Turning it into null, as is done for the selection, would
// show all faces instead of none.
void MeshModel::setFilter(const FaceSetPtr& filter) {
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        if (!filter && !filter_) return;
        filter_ = filter;
    }
    if (!flag()) filterChanged.emit(this);
}

// Only the selected faces stay visible; without a selection the filter is removed.
void MeshModel::filterBySelection() {
    const FaceSetPtr selected = selection();
    setFilter(selected ? FaceSet::copyShared(*selected) : nullptr);
}

void MeshModel::setFaceSelected(std::uint64_t face, bool selected) {
    const FaceSetPtr current = selection();
    if (!current) {
        if (!selected) return;
        auto set = std::make_shared<FaceSet>();
        set->add(face, face + 1);
        setSelection(set);
        return;
    }
    if (current->contains(face) == selected) return;
    auto set = FaceSet::copyShared(*current);
    if (selected) {
        set->add(face, face + 1);
    } else {
        FaceSet one;
        one.add(face, face + 1);
        set->subtract(one);
    }
    // An emptied selection is stored as null, the state in which removeSelection() and
    // growSelection() return at once.
    setSelection(set->empty() ? nullptr : set);
}

void MeshModel::setFaceHidden(std::uint64_t face, bool hidden) {
    const FaceSetPtr current = filter();
    FaceSet one;
    one.add(face, face + 1);
    if (!current) {
        if (!hidden) return;
        // Hiding a first face needs a set of all the others: the complement of an empty set over
        // the face count is every face, less this one. With 10 faces and face 3 hidden, 0 to 2 and
        // 4 to 9 remain.
        auto set = std::make_shared<FaceSet>();
        set->complement(faceCount());
        set->subtract(one);
        setFilter(set);
        return;
    }
    // Being in the set means visible, so a match with !hidden says that the face is already as
    // wanted, and no signal is sent.
    if (current->contains(face) == !hidden) return;
    auto set = FaceSet::copyShared(*current);
    if (hidden)
        set->subtract(one);
    else
        set->add(face, face + 1);
    setFilter(set);
}

// Works over the whole mesh, including faces the filter hides. With 5 faces, a selection of 1 and
// 2 becomes 0, 3 and 4; without a selection, all faces are taken.
void MeshModel::invertSelection() {
    const FaceSetPtr current = selection();
    auto set = current ? FaceSet::copyShared(*current) : std::make_shared<FaceSet>();
    set->complement(faceCount());
    setSelection(set);
}

bool MeshModel::growSelection(int steps) {
    const FaceSetPtr current = selection();
    if (!current) return false;
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh) return false;
    // The mask is a private copy that the mesh changes, so the installed selection is untouched if
    // the call below returns false.
    std::vector<std::uint8_t> mask = current->toMask(mesh->faces.size());
    if (!mesh->growSelection(mask, steps)) return false;
    setSelection(FaceSet::fromMask(mask));
    return true;
}

bool MeshModel::shrinkSelection(int steps) {
    const FaceSetPtr current = selection();
    if (!current) return false;
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh) return false;
    std::vector<std::uint8_t> mask = current->toMask(mesh->faces.size());
    if (!mesh->shrinkSelection(mask, steps)) return false;
    setSelection(FaceSet::fromMask(mask));
    return true;
}

// Gathers the faces whose corners are marked, then unites them with the selection or subtracts
// them from it. A face with two marked corners is taken if any is set, but not otherwise, as that
// needs all three. Hidden faces are passed over; an empty turnedAway list switches off the facing
// test.
void MeshModel::selectFacesByVertexMask(const std::vector<Mesh::FaceTypeP>& faces, const std::vector<std::uint8_t>& mask,
                                        bool any, bool add, const std::vector<bool>& turnedAway) {
    const FaceSetPtr shown = filter();
    FaceSet::Cursor cursor;
    FaceSet taken;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        if (shown && !shown->contains(f, cursor)) continue;
        if (!turnedAway.empty() && turnedAway[f]) continue;
        int marked = 0;
        // A vertex beyond the end of the mask counts as unmarked.
        for (std::uint32_t v : faces[f].vertex) marked += v < mask.size() && mask[v] ? 1 : 0;
        if (any ? marked > 0 : marked == 3) taken.add(f, f + 1);
    }
    const FaceSetPtr current = selection();
    auto set = current ? FaceSet::copyShared(*current) : std::make_shared<FaceSet>();
    if (add)
        set->unite(taken);
    else
        set->subtract(taken);
    setSelection(set->empty() ? nullptr : set);
}

// Unmarks the vertices that lie behind the surface in the depth image and reports the faces seen
// from behind. The first pass finds how steeply the surface runs at each vertex, the second
// compares distances with a tolerance that grows with it. An empty depth image leaves both lists
// untouched, so the selection goes through the model.
void MeshModel::cullHiddenVertices(const ViewCamera& camera, const typed_image<float>& depth,
                                   std::vector<std::uint8_t>& mask, std::vector<bool>& turnedAway) const {
    if (depth.empty()) return;
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh) return;
    const std::size_t F = mesh->faces.size(), V = mesh->vertices.size();
    turnedAway.assign(F, false);
    // A value of -1 means that no face with a marked corner has reached the vertex; such a vertex
    // is unmarked in the second pass.
    std::vector<double> slope(V, -1.0);
    const matrix4x4<double> view = camera.viewMatrix();
    for (std::size_t f = 0; f < F; ++f) {
        const Mesh::FaceTypeP& face = mesh->faces[f];
        bool marked = false;
        for (std::uint32_t v : face.vertex) marked = marked || (v < mask.size() && mask[v]);
        if (!marked) continue;
        const vector3<double> p0 = project(view, mesh->vertices[face.vertex[0]].coord);
        const vector3<double> p1 = project(view, mesh->vertices[face.vertex[1]].coord);
        const vector3<double> p2 = project(view, mesh->vertices[face.vertex[2]].coord);
        // The factors are ordered so that the normal of a counterclockwise face points away from
        // the viewer. For (0,0,-1), (1,0,-1), (0,1,-1) it is (0,0,-1), which makes s positive for
        // a front face, 0 for one seen edge-on and negative for one seen from behind.
        vector3<double> n = (p2 - p0).cross(p1 - p0);
        const double length = n.norm();
        // A face without area gets a zero normal, hence s = 0: it isn't turned away and counts as
        // edge-on, with the widest tolerance.
        n = length < 1e-20 ? vector3<double>(0, 0, 0) : n / length;
        double s;
        if (camera.perspective) {
            vector3<double> c = (p0 + p1 + p2) / 3.0;
            const double cl = c.norm();
            c = cl < 1e-20 ? vector3<double>(0, 0, 0) : c / cl;
            s = n.dot(c);
        } else {
            s = -n.z;
        }
        if (s < 0) turnedAway[f] = true;
        // 1 - s * s is 0 for a face seen head-on and 1 for one seen edge-on. The steepest face
        // around the vertex decides.
        for (std::uint32_t v : face.vertex) slope[v] = std::max(slope[v], 1 - s * s);
    }
    for (double& h : slope)
        if (h > 0) {
            // Without the cap the next line would divide by zero at 1. A value of 0.6 becomes 0.6
            // / 0.8 = 0.75, and the cap itself gives about 3.04.
            h = std::min(h, 0.95);
            h = h / std::sqrt(1 - h * h);
        }
    // In perspective this is a length per unit of distance, since a pixel covers more the farther
    // away it is; in the orthographic view it is a plain length. The comparison below therefore
    // multiplies by d in one case and not in the other.
    const double scale = camera.perspective ? camera.top / camera.near / camera.height : camera.top / camera.height;
    const matrix4x4<double> pixel = camera.pixelMatrix();
    for (std::size_t v = 0; v < V && v < mask.size(); ++v) {
        if (!mask[v]) continue;
        const vector3<double> position = project(view, mesh->vertices[v].coord);
        const vector3<double> p = project(pixel, mesh->vertices[v].coord);
        const double px = std::trunc(p.x), py = std::trunc(p.y);
        // The bounds also keep depth.at() within the image. A vertex outside it can't be shown to
        // be visible, so its mark is removed.
        if (px < 0 || py < 0 || px >= double(depth.width) || py >= double(depth.height) || slope[v] < 0) {
            mask[v] = 0;
            continue;
        }
        // Depth values are view-space z, negative in front of the viewer, and are negated like
        // position.z to compare distances.
        const double d = -double(depth.at(static_cast<std::uint64_t>(px), static_cast<std::uint64_t>(py), 0));
        const double distance = -position.z;
        // In perspective, with d = 100, scale 0.0005 and slope 0.75, a vertex counts as hidden
        // beyond 100 * 1.000975 = 100.0975. Without this margin, vertices would be hidden by the
        // very surface they belong to.
        const bool hidden = camera.perspective ? distance > d * (1.0006 + scale * slope[v])
                                               : distance > 1.0006 * d + scale * slope[v];
        if (hidden) mask[v] = 0;
    }
}

// A rectangle is given by a corner and its size, a circle by its centre and extents. With both
// extents 0 the call is a click, which picks one face by a ray and uses neither depth nor any.
void MeshModel::selectInViewArea(const ViewCamera& camera, bool circle, bool any, bool add,
                                 const typed_image<float>& depth, double x, double y, double extentX, double extentY) {
    if (!circle) {
        // A rectangle dragged to the left has a negative width: x = 100 with -30 becomes x = 70
        // with 30. A circle needs no such step, since its extents are squared.
        if (extentX < 0) {
            x += extentX;
            extentX = -extentX;
        }
        if (extentY < 0) {
            y += extentY;
            extentY = -extentY;
        }
    }
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh || mesh->faces.empty() || mesh->vertices.empty()) return;
    const matrix4x4<double> pixel = camera.pixelMatrix();
    if (extentX == 0 && extentY == 0) {
        matrix4x4<double> inverse;
        if (!invertMatrix4x4(pixel.data(), inverse.data())) return;
        // The segment through the whole depth of the frustum: the face nearest the viewer wins, and
        // nothing behind the viewer or beyond the far plane takes part.
        const vector3<double> a = project(inverse, vector3<double>(x, y, -1));
        const vector3<double> b = project(inverse, vector3<double>(x, y, 1));
        vector3<float> hit;
        const std::int32_t face = pickFace(vector3<float>(float(a.x), float(a.y), float(a.z)),
                                           vector3<float>(float(b.x), float(b.y), float(b.z)), hit, 2, false);
        if (face >= 0) setFaceSelected(static_cast<std::uint64_t>(face), add);
        return;
    }
    const std::size_t F = mesh->faces.size(), V = mesh->vertices.size();
    // Stays empty without a filter, which lets every vertex through. With a filter, only the
    // corners of visible faces may be marked.
    std::vector<std::uint8_t> candidates;
    if (const FaceSetPtr shown = filter()) {
        candidates.assign(V, 0);
        for (const auto& range : *shown) {
            // A filter may reach past the last face; the ranges ascend, so nothing after this one
            // can matter.
            if (range.first >= F) break;
            for (std::uint64_t f = range.first; f < std::min<std::uint64_t>(range.last, F); ++f)
                for (std::uint32_t v : mesh->faces[f].vertex) candidates[v] = 1;
        }
    }
    std::vector<std::uint8_t> mask(V, 0);
    for (std::size_t v = 0; v < V; ++v) {
        if (!candidates.empty() && !candidates[v]) continue;
        const vector3<double> p = project(pixel, mesh->vertices[v].coord);
        // Written as a negated conjunction so that a NaN coordinate fails too and the vertex is
        // skipped.
        if (!(p.z >= -1 && p.z <= 1 && p.x >= 0 && p.x < camera.width && p.y >= 0 && p.y < camera.height)) continue;
        const double dx = p.x - x, dy = p.y - y;
        // The squared radius is the sum of both squared extents, so 3 and 4 give a radius of 5.
        // The rectangle excludes its far edges, and adjoining rectangles don't share a vertex.
        const bool inside = circle ? dx * dx + dy * dy < extentX * extentX + extentY * extentY
                                   : dx >= 0 && dx < extentX && dy >= 0 && dy < extentY;
        if (inside) mask[v] = 1;
    }
    std::vector<bool> turnedAway;
    cullHiddenVertices(camera, depth, mask, turnedAway);
    selectFacesByVertexMask(mesh->faces, mask, any, add, turnedAway);
}

// Mode 0 replaces the selection, -1 removes from it and other values add. With 0 the old selection
// is gone even if the click hits nothing.
void MeshModel::selectAtPoint(const ViewCamera& camera, const vector2<double>& point, int mode) {
    if (mode == 0) clearSelection();
    selectInViewArea(camera, false, true, mode != -1, typed_image<float>(), point.x, point.y, 0, 0);
}

void MeshModel::selectByMask(const ViewCamera& camera, const any_image& maskImage, int mode,
                             const typed_image<float>& depth) {
    // A mask of another pixel type is refused before anything is selected.
    const typed_image<std::uint8_t> mask(maskImage);
    if (mode == 0) clearSelection();
    const std::shared_ptr<Mesh> mesh = data();
    if (!mesh || mesh->faces.empty() || mesh->vertices.empty() || mask.empty()) return;
    const matrix4x4<double> pixel = camera.pixelMatrix();
    std::vector<std::uint8_t> marks(mesh->vertices.size(), 0);
    for (std::size_t v = 0; v < mesh->vertices.size(); ++v) {
        const vector3<double> p = project(pixel, mesh->vertices[v].coord);
        if (p.z < -1 || p.z > 1 || p.x < 0 || p.y < 0 || p.x > double(mask.width) || p.y > double(mask.height))
            continue;
        // The mask is read at the vertex's view pixel without scaling, so it has to match the view
        // in size. A position exactly on the right or bottom edge passes the test above and is
        // stopped by the next line.
        const std::uint64_t ix = static_cast<std::uint64_t>(p.x), iy = static_cast<std::uint64_t>(p.y);
        if (ix < mask.width && iy < mask.height) marks[v] = mask.at(ix, iy, 0) != 0 ? 1 : 0;
    }
    std::vector<bool> turnedAway;
    cullHiddenVertices(camera, depth, marks, turnedAway);
    selectFacesByVertexMask(mesh->faces, marks, true, mode != -1, turnedAway);
}

void MeshModel::selectByArea(const ViewCamera& camera, const SelectionArea& area, int mode,
                             const typed_image<float>& depth) {
    if (mode == 0) clearSelection();
    const bbox2<double> box = area.bounds();
    const bool add = mode != -1;
    switch (area.kind) {
        case SelectionArea::Rectangle:
            selectInViewArea(camera, false, true, add, depth, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
            break;
        case SelectionArea::Circle:
            // The radius is half the width of the bounds; their height only sets the centre.
            // Bounds of 10 to 30 and 40 to 60 give the centre (20, 50) and radius 10.
            selectInViewArea(camera, true, true, add, depth, (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2,
                             (box.x1 - box.x0) / 2, 0);
            break;
        case SelectionArea::FreeForm:
            selectByMask(camera, area.mask, mode, depth);
            break;
        default:
            break;
    }
}
