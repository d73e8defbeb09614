/*
 * Repairs, measures, picks, selects, trims and joins triangle meshes held as index lists. Data
 * from outside passes validate() first, because edgeLengthPercentile, the selection methods and
 * extractFaces use the faces' indices unchecked; pickFace skips and removeFaces drops faces whose
 * vertex indices are out of range. Removing elements means renumbering what refers to them, so
 * edits build old-to-new tables and keep colours, texture faces and cameras in step with the lists
 * they describe. The parallel loops gather results per thread or in atomic marks. Nothing here
 * locks the mesh, so edits need exclusive access.
 */
#include "document/mesh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "crs/crs_transformer.h"

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

bool isIdentity(const matrix4x4<float>& m) {
    return m == matrix4x4<float>::identity();
}

// The matrix is row by row with the translation in elements 3, 7 and 11. Dividing by w allows
// projective matrices; with a bottom row of 0, 0, 0, 1, w is 1 and the division changes nothing.
vector3<float> transformPoint(const matrix4x4<float>& m, const vector3<float>& p) {
    const float x = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
    const float y = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
    const float z = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
    const float w = m[12] * p.x + m[13] * p.y + m[14] * p.z + m[15];
    return {x / w, y / w, z / w};
}

void warn(const std::string& text) {
    std::cout << "Warning: " << text << std::endl;
}

// Marks the kept elements of a list and compacts it in place; returns the old-to-new table (kNone for
// removed elements).
template <class T>
std::vector<std::uint32_t> compact(std::vector<T>& list, const std::vector<std::uint8_t>& keep) {
    // `keep` needs at least one entry per list element. With keep {1, 0, 1} the table becomes {0,
    // kNone, 1} and the list shrinks to two elements. The order of the kept elements is preserved,
    // which lets parallel lists be compacted separately with the same flags and still match.
    std::vector<std::uint32_t> table(list.size(), kNone);
    std::size_t next = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!keep[i]) continue;
        table[i] = static_cast<std::uint32_t>(next);
        // `next` never exceeds i, so the copy overwrites only slots that have already been read.
        if (next != i) list[next] = list[i];
        ++next;
    }
    list.resize(next);
    return table;
}

}  // namespace

// ---- Basics.

int Mesh::textureCount() const {
    if (texFaces.empty()) return 1;
    // Pages count from 0, so faces on pages 0 and 3 give 4 even if pages 1 and 2 are unused.
    // Starting at 0 means negative pages do not lower the result below 1.
    std::int32_t largest = 0;
    for (const FaceTypeT& face : texFaces) largest = std::max(largest, face.texIndex);
    return largest + 1;
}

void Mesh::requireTexFaces() const {
    if (!hasTexFaces()) throw std::runtime_error("Missing uv coordinates");
}

std::vector<vector3<unsigned char>> Mesh::vertexColorsRGB8() const {
    if (vertexColors.empty()) return {};
    return vertexColors.toRgb8();
}

void Mesh::setVertexColorsRGB8(const std::vector<vector3<unsigned char>>& colours) {
    vertexColors = ColorArray::fromRgb8(colours);
}

std::uint64_t Mesh::byteSize() const {
    // Counts the elements in use, not the capacity the vectors have reserved.
    return vertices.size() * sizeof(VertexTypeP) + faces.size() * sizeof(FaceTypeP) +
           texVertices.size() * sizeof(VertexTypeT) + texFaces.size() * sizeof(FaceTypeT) +
           assignedCameras.size() * sizeof(std::int32_t);
}

// ---- Validation.

void Mesh::validate() {
    // These two lines must run before the index repairs below: they ensure that any faces left
    // have at least one vertex to refer to, so replacing a bad index by 0 is valid. A mesh that
    // loses its faces here also loses its texture faces and cameras in the count checks that
    // follow.
    if (texVertices.empty() && !texFaces.empty()) texFaces.clear();
    if (vertices.empty() && !faces.empty()) faces.clear();
    if (!texFaces.empty() && texFaces.size() != faces.size()) {
        texFaces.clear();
        texVertices.clear();
        warn("UV faces count mismatch fixed");
    }
    if (!assignedCameras.empty() && assignedCameras.size() != faces.size()) {
        assignedCameras.clear();
        warn("Assigned cameras count mismatch fixed");
    }
    std::uint64_t fixedIndices = 0;
    for (FaceTypeP& face : faces)
        for (std::uint32_t& index : face.vertex)
            if (index >= vertices.size()) {
                // The face stays in the list, possibly with a repeated corner, so the per-face
                // lists keep their length.
                index = 0;
                ++fixedIndices;
            }
    if (fixedIndices) warn(std::to_string(fixedIndices) + " invalid vertex indices fixed");
    std::uint64_t fixedVertices = 0;
    const float largest = std::numeric_limits<float>::max();
    for (VertexTypeP& vertex : vertices) {
        const vector3<float>& c = vertex.coord;
        // NaN fails every ordered comparison and needs its own test; infinity is caught by being
        // larger than the largest finite float.
        const bool bad = std::isnan(c.x) || std::isnan(c.y) || std::isnan(c.z) || std::fabs(c.x) > largest ||
                         std::fabs(c.y) > largest || std::fabs(c.z) > largest;
        if (!bad) continue;
        vertex.coord = vector3<float>(0, 0, 0);
        ++fixedVertices;
    }
    if (fixedVertices) warn(std::to_string(fixedVertices) + " vertices with invalid (NaN) coordinates fixed");
    std::uint64_t fixedUv = 0;
    for (FaceTypeT& face : texFaces)
        for (std::uint32_t& index : face.texVertex)
            if (index >= texVertices.size()) {
                index = 0;
                ++fixedUv;
            }
    if (fixedUv) warn(std::to_string(fixedUv) + " invalid uv indices fixed");
}

// ---- Queries.

bbox3<float> Mesh::boundingBox() const {
    bbox3<float> box;
    for (const VertexTypeP& vertex : vertices) box.add(vertex.coord);
    return box;
}

bbox3<double> Mesh::boundingBoxTransformed(const matrix4x4<double>& m) const {
    bbox3<double> box;
    for (const VertexTypeP& vertex : vertices) {
        // Widening to double before multiplying keeps the precision of a matrix with large
        // translations, which float arithmetic would round away.
        const double x = vertex.coord.x, y = vertex.coord.y, z = vertex.coord.z;
        const double w = m[12] * x + m[13] * y + m[14] * z + m[15];
        box.add({(m[0] * x + m[1] * y + m[2] * z + m[3]) / w, (m[4] * x + m[5] * y + m[6] * z + m[7]) / w,
                 (m[8] * x + m[9] * y + m[10] * z + m[11]) / w});
    }
    return box;
}

bbox3<double> Mesh::boundingBoxInCrs(const CrsTransformer& transformer) const {
    bbox3<double> result;
    ParallelExceptionHolder holder;
    const std::int64_t n = static_cast<std::int64_t>(vertices.size());
#pragma omp parallel
    {
        bbox3<double> own;
#pragma omp for
        for (std::int64_t i = 0; i < n; ++i) {
            // An OpenMP loop cannot be left with break, and an exception must not escape the
            // parallel region. After a failure the remaining iterations therefore run through
            // without work, and the captured exception is rethrown once the threads have joined.
            if (holder.failed()) continue;
            try {
                const vector3<float>& c = vertices[static_cast<std::size_t>(i)].coord;
                own.add(transformer.toCrs(vector3<double>(c.x, c.y, c.z)));
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
#pragma omp critical
        // A thread that got no vertices has an empty box, whose minima lie above its maxima;
        // adding those corners would spoil the result.
        if (!own.isEmpty()) {
            result.add(own.min);
            result.add(own.max);
        }
    }
    holder.rethrowIfFailed();
    return result;
}

void Mesh::transformVertices(const matrix4x4<float>& matrix) {
    for (VertexTypeP& vertex : vertices) vertex.coord = transformPoint(matrix, vertex.coord);
}

double Mesh::edgeLengthPercentile(double percent) const {
    if (faces.empty()) return 0;
    std::vector<float> values(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const FaceTypeP& f = faces[i];
        const vector3<float>& p0 = vertices[f.vertex[0]].coord;
        const vector3<float>& p1 = vertices[f.vertex[1]].coord;
        const vector3<float>& p2 = vertices[f.vertex[2]].coord;
        // Each face is ranked by the mean of its three squared edge lengths; the root is taken
        // once, on the selected value.
        values[i] = ((p1 - p0).squaredNorm() + (p2 - p0).squaredNorm() + (p2 - p1).squaredNorm()) / 3.0f;
    }
    // With 40 faces and 10 percent the position is 4, the fifth smallest value. 100 percent gives
    // 40, which is clamped to the last index, 39, and negative percentages use index 0.
    const double position = std::floor(double(values.size()) * percent / 100.0);
    std::size_t k = position < 0 ? 0 : static_cast<std::size_t>(position);
    k = std::min(k, values.size() - 1);
    // Only the element at k has to be in its sorted place, so a full sort is not needed.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return std::sqrt(double(values[k]));
}

std::int32_t Mesh::pickFace(const vector3<float>& origin, const vector3<float>& target, vector3<float>& hit, int mode,
                            bool cullBackFaces,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>* filter) const {
    vector3<float> d = target - origin;
    const float length = d.norm();
    // A unit direction makes t below a distance in mesh units. If origin and target coincide, d
    // stays zero, every determinant is then zero and the result is -1.
    if (length > 0) d = d / length;
    const std::size_t F = faces.size();
    std::vector<std::uint8_t> candidate;
    if (filter && F > 0) {
        candidate.assign(F, 0);
        for (const auto& [begin, end] : *filter) {
            // Ranges are half-open and must be sorted by their begin, since the first one starting
            // past the last face ends the loop. With 10 faces, the range 8 to 15 marks faces 8 and
            // 9. A filter without ranges leaves no candidates, whereas a null filter admits all
            // faces.
            if (begin >= F) break;
            std::fill(candidate.begin() + static_cast<std::ptrdiff_t>(begin),
                      candidate.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end, F)), 1);
        }
    }
    const float squaredLength = length * length;
    float bestKey = std::numeric_limits<float>::max();
    std::int32_t best = -1;
    vector3<float> bestHit;
    const std::int64_t n = static_cast<std::int64_t>(F);
#pragma omp parallel
    {
        float ownKey = std::numeric_limits<float>::max();
        std::int32_t own = -1;
        vector3<float> ownHit;
#pragma omp for
        for (std::int64_t i = 0; i < n; ++i) {
            const std::size_t f = static_cast<std::size_t>(i);
            if (filter && !candidate[f]) continue;
            const FaceTypeP& face = faces[f];
            if (face.vertex[0] >= vertices.size() || face.vertex[1] >= vertices.size() ||
                face.vertex[2] >= vertices.size())
                continue;
            const vector3<float>& p0 = vertices[face.vertex[0]].coord;
            const vector3<float> e1 = vertices[face.vertex[1]].coord - p0;
            const vector3<float> e2 = vertices[face.vertex[2]].coord - p0;
            // Möller-Trumbore: barycentric u, v and the distance t along d.
            const vector3<float> pv = d.cross(e2);
            const float det = e1.dot(pv);
            // A determinant near zero means that the line runs parallel to the triangle or that
            // the triangle has no area; skipping it avoids dividing by almost nothing.
            if (std::fabs(det) < 1e-20f) continue;
            const float inv = 1.0f / det;
            const vector3<float> tv = origin - p0;
            const float u = tv.dot(pv) * inv;
            if (u < 0 || u > 1) continue;
            const vector3<float> qv = tv.cross(e1);
            const float v = d.dot(qv) * inv;
            if (v < 0 || u + v > 1) continue;
            const float t = e2.dot(qv) * inv;
            if (mode >= 1 && t < 0) continue;
            // t is not negative here because the mode 1 test has already run, so comparing squares
            // is the same as comparing t with the segment's length.
            if (mode >= 2 && t * t > squaredLength) continue;
            if (cullBackFaces) {
                vector3<float> normal = e1.cross(e2);
                const float l = normal.norm();
                normal = normal * (l < 1e-20f ? 0.0f : 1.0f / l);
                // A normal pointing along the ray means that the triangle is seen from behind,
                // with the front given by the vertex order through e1 x e2.
                if (normal.dot(d) > 0) continue;
            }
            const vector3<float> point = origin + d * t;
            const float key = (point - origin).dot(d);
            if (key < ownKey) {
                ownKey = key;
                own = static_cast<std::int32_t>(f);
                ownHit = point;
            }
        }
#pragma omp critical
        // Threads arrive here in no fixed order, so equal keys are settled by the lower face index
        // to keep that order from deciding the result.
        if (own >= 0 && (ownKey < bestKey || (ownKey == bestKey && own < best))) {
            bestKey = ownKey;
            best = own;
            bestHit = ownHit;
        }
    }
    if (best >= 0) hit = bestHit;
    return best;
}

// ---- Selections and removal.

bool Mesh::growSelection(std::vector<std::uint8_t>& selection, int steps) const {
    // `selection` must hold one entry per face. With steps of 0 or less nothing changes and the
    // result is still true.
    if (faces.empty() || vertices.empty()) return false;
    const std::int64_t F = static_cast<std::int64_t>(faces.size());
    // Neighbouring faces share vertices, so several threads may store the same mark at once;
    // atomics make that legal. Relaxed order is enough because the end of the first parallel loop
    // is a barrier before the marks are read.
    std::vector<std::atomic<std::uint8_t>> marks(vertices.size());
    for (int step = 0; step < steps; ++step) {
        for (auto& mark : marks) mark.store(0, std::memory_order_relaxed);
#pragma omp parallel for
        for (std::int64_t f = 0; f < F; ++f)
            if (selection[static_cast<std::size_t>(f)])
                for (std::uint32_t v : faces[static_cast<std::size_t>(f)].vertex)
                    marks[v].store(1, std::memory_order_relaxed);
#pragma omp parallel for
        // The marks are fixed during this pass, so a face added now cannot pull in its own
        // neighbours until the next step. In a strip where face i uses vertices i, i+1 and i+2,
        // growing from face 0 adds faces 1 and 2, then 3 and 4.
        for (std::int64_t f = 0; f < F; ++f) {
            const std::size_t i = static_cast<std::size_t>(f);
            if (selection[i]) continue;
            for (std::uint32_t v : faces[i].vertex)
                if (marks[v].load(std::memory_order_relaxed)) {
                    selection[i] = 1;
                    break;
                }
        }
    }
    return true;
}

bool Mesh::shrinkSelection(std::vector<std::uint8_t>& selection, int steps) const {
    if (faces.empty() || vertices.empty()) return false;
    const std::int64_t F = static_cast<std::int64_t>(faces.size());
    std::vector<std::atomic<std::uint8_t>> marks(vertices.size());
    for (int step = 0; step < steps; ++step) {
        // The reverse of growing: marks start at 1 and unselected faces clear theirs. Only
        // unselected faces eat into the selection, so an open edge of the mesh does not, and a
        // fully selected mesh stays selected.
        for (auto& mark : marks) mark.store(1, std::memory_order_relaxed);
#pragma omp parallel for
        for (std::int64_t f = 0; f < F; ++f)
            if (!selection[static_cast<std::size_t>(f)])
                for (std::uint32_t v : faces[static_cast<std::size_t>(f)].vertex)
                    marks[v].store(0, std::memory_order_relaxed);
#pragma omp parallel for
        for (std::int64_t f = 0; f < F; ++f) {
            const std::size_t i = static_cast<std::size_t>(f);
            if (!selection[i]) continue;
            for (std::uint32_t v : faces[i].vertex)
                if (!marks[v].load(std::memory_order_relaxed)) {
                    selection[i] = 0;
                    break;
                }
        }
    }
    return true;
}

void Mesh::removeFaces(const std::vector<std::uint8_t>& selection) {
    const std::size_t F = faces.size();
    std::vector<std::uint8_t> keepFace(F, 0);
    // Faces beyond the end of a short selection are kept.
    for (std::size_t f = 0; f < F; ++f) keepFace[f] = f < selection.size() && selection[f] ? 0 : 1;
    std::vector<std::uint8_t> keepVertex(vertices.size(), 0);
    for (std::size_t f = 0; f < F; ++f)
        if (keepFace[f])
            for (std::uint32_t v : faces[f].vertex)
                if (v < vertices.size()) keepVertex[v] = 1;
    // Presence is decided against the original face count, because faces is compacted before these
    // lists are and the sizes would no longer match.
    const bool texturePresent = F != 0 && texFaces.size() == F;
    const bool camerasPresent = F != 0 && assignedCameras.size() == F;

    compact(faces, keepFace);
    // Colours are filtered while `vertices` still has its old length; after the next line the
    // count comparison would fail and the colours would no longer fit the vertices.
    if (!vertexColors.empty() && vertexColors.count() == vertices.size()) vertexColors.filter(keepVertex.data(), true);
    const std::vector<std::uint32_t> vertexTable = compact(vertices, keepVertex);
    // Faces whose vertices went (out of range before) are dropped with their texture faces and cameras.
    std::vector<std::uint8_t> validFace(faces.size(), 1);
    for (std::size_t f = 0; f < faces.size(); ++f)
        for (std::uint32_t& v : faces[f].vertex) {
            if (v >= vertexTable.size() || vertexTable[v] == kNone)
                validFace[f] = 0;
            else
                v = vertexTable[v];
        }
    // keepFace has one entry per original face, so these lists must be compacted with it before
    // validFace, which is numbered by the faces that remained.
    if (texturePresent) compact(texFaces, keepFace);
    if (camerasPresent) compact(assignedCameras, keepFace);
    if (std::find(validFace.begin(), validFace.end(), 0) != validFace.end()) {
        compact(faces, validFace);
        if (texturePresent) compact(texFaces, validFace);
        if (camerasPresent) compact(assignedCameras, validFace);
    }
    if (texturePresent) {
        // Texture vertices have their own numbering, so their use is counted afresh from the
        // remaining texture faces and they get a separate table.
        std::vector<std::uint8_t> keepTex(texVertices.size(), 0);
        for (const FaceTypeT& face : texFaces)
            for (std::uint32_t t : face.texVertex)
                if (t < texVertices.size()) keepTex[t] = 1;
        const std::vector<std::uint32_t> table = compact(texVertices, keepTex);
        std::vector<std::uint8_t> validTex(texFaces.size(), 1);
        for (std::size_t f = 0; f < texFaces.size(); ++f)
            for (std::uint32_t& t : texFaces[f].texVertex) {
                if (t >= table.size() || table[t] == kNone)
                    validTex[f] = 0;
                else
                    t = table[t];
            }
        if (std::find(validTex.begin(), validTex.end(), 0) != validTex.end()) compact(texFaces, validTex);
    }
}

std::shared_ptr<Mesh> Mesh::extractFaces(const std::vector<std::int32_t>& faceIndices) const {
    auto result = std::make_shared<Mesh>();
    // The listed indices must be valid faces. Vertices keep their relative order rather than the
    // order of first use: for one face (5, 2, 9) the new vertices are 2, 5 and 9 and the face
    // becomes (1, 0, 2). A face listed twice is written twice but shares its vertices.
    std::vector<std::uint8_t> used(vertices.size(), 0);
    for (std::int32_t f : faceIndices)
        for (std::uint32_t v : faces[static_cast<std::size_t>(f)].vertex) used[v] = 1;
    std::vector<std::uint32_t> table(vertices.size(), kNone);
    for (std::size_t v = 0; v < vertices.size(); ++v)
        if (used[v]) {
            table[v] = static_cast<std::uint32_t>(result->vertices.size());
            result->vertices.push_back(vertices[v]);
        }
    result->faces.reserve(faceIndices.size());
    for (std::int32_t f : faceIndices) {
        FaceTypeP face = faces[static_cast<std::size_t>(f)];
        for (std::uint32_t& v : face.vertex) v = table[v];
        result->faces.push_back(face);
    }
    result->vertexColors.assignHeader(vertexColors);
    // The mask that chose the vertices also chooses the colours, so both follow the same order.
    if (!vertexColors.empty()) result->vertexColors.appendMasked(vertexColors, used.data());
    return result;
}

// ---- Appending.

void Mesh::append(const Mesh& other, const matrix4x4<float>& matrix, std::uint64_t pageOffset) {
    if (other.vertices.empty()) return;
    // The old sizes are saved before anything grows; they are the offsets for the appended indices
    // and the start of the vertices to transform.
    const std::size_t V = vertices.size(), T = texVertices.size(), F = faces.size();
    if (!vertexColors.empty() && vertexColors.count() != V) throwAssertionError("Invalid destination colors size.", 288);
    if (!other.vertexColors.empty() && other.vertexColors.count() != other.vertices.size())
        throwAssertionError("Invalid appended colors size.", 290);
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    texVertices.insert(texVertices.end(), other.texVertices.begin(), other.texVertices.end());
    if (!isIdentity(matrix))
        for (std::size_t i = V; i < vertices.size(); ++i) vertices[i].coord = transformPoint(matrix, vertices[i].coord);
    if (V != 0) {
        // Colours survive only if both sides have them with the same element type and layout, as
        // nothing is converted here. Otherwise all colours go, since a partly coloured mesh would
        // break the rule of one colour per vertex. An empty destination takes over the other
        // mesh's colours and confidence flag instead.
        const bool keep = !vertexColors.empty() && !other.vertexColors.empty() &&
                          vertexColors.type == other.vertexColors.type &&
                          vertexColors.layout() == other.vertexColors.layout();
        if (keep) {
            vertexColors.append(other.vertexColors);
        } else {
            vertexColors.bytes.clear();
            vertexColors.bytes.shrink_to_fit();
        }
        if (!other.hasConfidence) hasConfidence = false;
    } else {
        vertexColors = other.vertexColors;
        hasConfidence = other.hasConfidence;
    }
    faces.reserve(F + other.faces.size());
    for (FaceTypeP face : other.faces) {
        // With 4 vertices already present, an appended face (0, 1, 2) becomes (4, 5, 6). Texture
        // indices shift by T in the same way, and with a page offset of 2, page 1 becomes page 3.
        for (std::uint32_t& v : face.vertex) v += static_cast<std::uint32_t>(V);
        faces.push_back(face);
    }
    for (FaceTypeT face : other.texFaces) {
        for (std::uint32_t& t : face.texVertex) t += static_cast<std::uint32_t>(T);
        face.texIndex += static_cast<std::int32_t>(pageOffset);
        texFaces.push_back(face);
    }
    // Compares with F, the count before the append, because `faces` has already grown. Both sides
    // need a full camera list, otherwise the joined one would not cover every face.
    if (F != 0 && assignedCameras.size() == F && !other.faces.empty() &&
        other.assignedCameras.size() == other.faces.size())
        assignedCameras.insert(assignedCameras.end(), other.assignedCameras.begin(), other.assignedCameras.end());
    else
        assignedCameras.clear();
    // Joining 10 textured faces with 5 untextured ones leaves 10 texture faces for 15 faces, so
    // the texture data is dropped as a whole.
    if (texFaces.size() != faces.size()) {
        texFaces.clear();
        texFaces.shrink_to_fit();
        texVertices.clear();
        texVertices.shrink_to_fit();
    }
}
