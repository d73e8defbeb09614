// Cutting a mesh by a plane, an oriented box and polygons in a coordinate system. Every cutter classes the
// vertices as kept, removed or on the border and says where an edge crosses the cut; one clipping pass
// then deletes the faces without a kept corner, re-triangulates the faces that straddle the cut (new
// vertices on the cut, shared between the faces of one edge unless a texture seam separates them) and
// finally drops whatever no face uses any more.

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "crs/crs_transformer.h"
#include "document/mesh.h"
#include "document/shapes_region.h"

namespace {

using mesh_clipping::Border;
using mesh_clipping::Kept;
using mesh_clipping::Removed;

// Also the mark of a removed face: clip() writes it into all three corners, and its last pass
// selects faces by it.
constexpr std::uint32_t kDeleted = 0xFFFFFFFFu;

// A face corner: position vertex and texture vertex (kDeleted without texture coordinates).
struct Corner {
    std::uint32_t position;
    std::uint32_t texture;
    bool operator<(const Corner& o) const { return std::tie(position, texture) < std::tie(o.position, o.texture); }
};

using CutParameter = std::function<double(std::uint32_t from, std::uint32_t to)>;

// classes has one entry for each vertex present at the call. cut(a, b) returns how far along from
// a to b the edge meets the cut, 0 at a and 1 at b. New vertices and faces are appended, so old
// indices stay valid until removeFaces() at the end.
void clip(Mesh& mesh, const std::vector<std::uint8_t>& classes, const CutParameter& cut) {
    if (mesh.vertices.empty() || mesh.faces.empty()) return;
    const bool textured = mesh.hasTexFaces();
    const bool cameras = mesh.hasAssignedCameras();
    const bool coloured = !mesh.vertexColors.empty();
    const std::size_t F = mesh.faces.size();
    std::map<std::pair<Corner, Corner>, Corner> splits;

    auto split = [&](const Corner& a, const Corner& b) -> Corner {
        // Neighbouring faces usually run along their common edge in opposite directions; sorting
        // the ends gives both the same key.
        const auto key = b < a ? std::make_pair(b, a) : std::make_pair(a, b);
        const auto found = splits.find(key);
        if (found != splits.end()) return found->second;
        const double t = cut(a.position, b.position);
        const float tf = static_cast<float>(t);
        Mesh::VertexTypeP vertex;
        vertex.coord = mesh.vertices[a.position].coord * (1.0f - tf) + mesh.vertices[b.position].coord * tf;
        vertex.confidence = 0;
        Corner made{static_cast<std::uint32_t>(mesh.vertices.size()), kDeleted};
        mesh.vertices.push_back(vertex);
        if (textured) {
            Mesh::VertexTypeT uv;
            uv.coord = mesh.texVertices[a.texture].coord * (1.0f - tf) + mesh.texVertices[b.texture].coord * tf;
            made.texture = static_cast<std::uint32_t>(mesh.texVertices.size());
            mesh.texVertices.push_back(uv);
        }
        if (coloured) {
            ColorArray& colours = mesh.vertexColors;
            const std::uint64_t index = colours.count();
            // Colours grow by one element per new position vertex to stay parallel with vertices.
            // index was read before the growth, so it names the new element.
            colours.bytes.resize(colours.bytes.size() + colours.elementByteSize());
            for (std::uint64_t c = 0; c < colours.channels; ++c)
                colours.setChannelValue(index, c,
                                        (1.0 - t) * colours.channelValue(a.position, c) +
                                            t * colours.channelValue(b.position, c));
        }
        splits.emplace(key, made);
        return made;
    };

    // F is the face count before the cut. Faces appended in the loop are not visited: they already
    // lie on the kept side, and classes has no entry for new vertices.
    for (std::size_t f = 0; f < F; ++f) {
        Corner corners[3];
        std::uint8_t kinds[3];
        bool anyKept = false, anyRemoved = false;
        for (int k = 0; k < 3; ++k) {
            corners[k].position = mesh.faces[f].vertex[k];
            corners[k].texture = textured ? mesh.texFaces[f].texVertex[k] : kDeleted;
            kinds[k] = classes[corners[k].position];
            anyKept = anyKept || kinds[k] == Kept;
            anyRemoved = anyRemoved || kinds[k] == Removed;
        }
        // Border corners alone do not hold a face, so one lying flat in the cut goes too.
        if (!anyKept) {
            for (std::uint32_t& v : mesh.faces[f].vertex) v = kDeleted;
            continue;
        }
        if (!anyRemoved) continue;
        Corner emitted[6];
        int count = 0;
        // Each edge emits its crossing and then its end corner if that survives, which keeps the
        // winding. With s for a split and c for a corner, kept-removed-removed gives s01, s20, c0,
        // one triangle; kept-kept-removed gives c1, s12, s20, c0, a quad.
        for (int k = 0; k < 3; ++k) {
            const Corner& a = corners[k];
            const Corner& b = corners[(k + 1) % 3];
            const std::uint8_t ka = kinds[k], kb = kinds[(k + 1) % 3];
            if ((ka == Kept && kb == Removed) || (ka == Removed && kb == Kept)) {
                emitted[count++] = split(a, b);
                if (ka == Removed) emitted[count++] = b;
            } else if (ka == Kept || kb == Kept) {
                emitted[count++] = b;
            } else if (kb == Border) {
                // A border corner already lies on the cut and is reused without a split:
                // kept-removed-border gives s01, c2, c0.
                emitted[count++] = b;
            }
        }
        auto setFace = [&](std::size_t index, const Corner& c0, const Corner& c1, const Corner& c2) {
            mesh.faces[index].vertex[0] = c0.position;
            mesh.faces[index].vertex[1] = c1.position;
            mesh.faces[index].vertex[2] = c2.position;
            if (textured) {
                mesh.texFaces[index].texVertex[0] = c0.texture;
                mesh.texFaces[index].texVertex[1] = c1.texture;
                mesh.texFaces[index].texVertex[2] = c2.texture;
            }
        };
        if (count == 3) {
            setFace(f, emitted[0], emitted[1], emitted[2]);
        } else if (count == 4) {
            // The quad is split along the diagonal from emitted[0] to emitted[2]. The first half
            // replaces face f, the second is appended, and the texture and camera arrays grow with
            // faces because the same index reads them.
            setFace(f, emitted[0], emitted[1], emitted[2]);
            mesh.faces.push_back(Mesh::FaceTypeP());
            if (textured) {
                Mesh::FaceTypeT face;
                face.texIndex = mesh.texFaces[f].texIndex;
                mesh.texFaces.push_back(face);
            }
            if (cameras) mesh.assignedCameras.push_back(mesh.assignedCameras[f]);
            setFace(mesh.faces.size() - 1, emitted[0], emitted[2], emitted[3]);
        } else {
            // Only degenerate class patterns get here; the face has nothing left on the kept side.
            for (std::uint32_t& v : mesh.faces[f].vertex) v = kDeleted;
        }
    }
    std::vector<std::uint8_t> selection(mesh.faces.size(), 0);
    // One corner is enough to test, since deletion marks all three.
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) selection[f] = mesh.faces[f].vertex[0] == kDeleted;
    mesh.removeFaces(selection);
}

// Column k of the rotation is box axis k in mesh coordinates. The crops take the transpose as the
// inverse, which needs these columns to be perpendicular unit vectors.
vector3<double> axis(const oriented_bbox3<double>& box, int k) {
    return {box.rotation(0, k), box.rotation(1, k), box.rotation(2, k)};
}

// The points p with normal.dot(p) == offset; cutByPlane() keeps the side the normal points to.
struct Plane {
    vector3<double> normal;
    double offset;
};

// The six walls of a box, each with its normal towards the centre: the positive sides first.
std::vector<Plane> wallsOf(const oriented_bbox3<double>& box) {
    std::vector<Plane> walls;
    for (int k = 0; k < 3; ++k) {
        const vector3<double> a = axis(box, k);
        // With the centre at 10 and a size of 4 along the axis, this wall has offset -12 and
        // stands at 12; the opposite wall below has offset 8 and stands at 8.
        walls.push_back({a * -1.0, -a.dot(box.center) - box.size[k] / 2});
    }
    for (int k = 0; k < 3; ++k) {
        const vector3<double> a = axis(box, k);
        walls.push_back({a, a.dot(box.center) - box.size[k] / 2});
    }
    return walls;
}

vector3<double> toDouble(const vector3<float>& p) {
    return {p.x, p.y, p.z};
}

double cross2(const vector2<double>& a, const vector2<double>& b) {
    return a.x * b.y - a.y * b.x;
}

// The segment from the outside point q to P crosses the ring edge A-B. A ring vertex lying exactly on the
// line qP counts as lying on its positive side, so that a line through a vertex crosses exactly one of
// the two edges that meet there (or none or both when they stay on one side), and never neither by accident.
bool crossesEdge(const vector2<double>& q, const vector2<double>& p, const vector2<double>& a, const vector2<double>& b) {
    const double s1 = cross2(p - q, a - q), s2 = cross2(p - q, b - q);
    if ((s1 >= 0) == (s2 >= 0)) return false;
    const double s3 = cross2(b - a, q - a), s4 = cross2(b - a, p - a);
    return (s3 > 0 && s4 < 0) || (s3 < 0 && s4 > 0);
}

// Strictly on opposite sides of each other's lines.
bool crossProperly(const vector2<double>& p, const vector2<double>& q, const vector2<double>& a,
                   const vector2<double>& b) {
    const double s1 = cross2(q - p, a - p), s2 = cross2(q - p, b - p);
    const double s3 = cross2(b - a, p - a), s4 = cross2(b - a, q - a);
    return ((s1 > 0 && s2 < 0) || (s1 < 0 && s2 > 0)) && ((s3 > 0 && s4 < 0) || (s3 < 0 && s4 > 0));
}

}  // namespace

void Mesh::cutByPlane(const vector3<double>& normal, double offset, double tolerance) {
    std::vector<std::uint8_t> classes(vertices.size());
    std::vector<float> distances(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const double d = normal.dot(toDouble(vertices[i].coord)) - offset;
        distances[i] = static_cast<float>(d);
        // Vertices closer than tolerance to the plane become border, so edges ending there are not
        // split. With tolerance 0 a vertex exactly on the plane is kept, as that test comes first.
        classes[i] = d >= tolerance ? Kept : d <= -tolerance ? Removed : Border;
    }
    clip(*this, classes, [&distances](std::uint32_t a, std::uint32_t b) {
        // Distances 3 and -1 give 3 / (3 - -1) = 0.75.
        return double(distances[a] / (distances[a] - distances[b]));
    });
}

void Mesh::cropBox(const oriented_bbox3<double>& box, bool removeInside, double tolerance) {
    const std::vector<Plane> walls = wallsOf(box);
    if (!removeInside) {
        // The inside is the intersection of six half-spaces, so six plane cuts in a row produce
        // it, each classing the vertices the one before left. The outside is no such intersection;
        // removing the inside therefore classes against the whole box and clips once.
        for (const Plane& wall : walls) cutByPlane(wall.normal, wall.offset, tolerance);
        return;
    }
    std::vector<std::uint8_t> classes(vertices.size());
    const matrix3x3<double> inverse = box.rotation.transposed();
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const vector3<double> local = inverse * (toDouble(vertices[i].coord) - box.center);
        bool outside = false, near = false;
        for (int k = 0; k < 3; ++k) {
            const double m = std::fabs(local[k]);
            outside = outside || m > box.size[k] / 2 + tolerance;
            near = near || m > box.size[k] / 2 - tolerance;
        }
        // Being beyond one pair of walls by more than the tolerance is enough for outside,
        // whatever the other axes say; only after that does nearness to a wall decide between
        // border and removed.
        classes[i] = outside ? Kept : near ? Border : Removed;
    }
    clip(*this, classes, [this, &walls](std::uint32_t a, std::uint32_t b) {
        const vector3<double> pa = toDouble(vertices[a].coord), pb = toDouble(vertices[b].coord);
        for (const Plane& wall : walls) {
            const double ea = wall.normal.dot(pa) - wall.offset, eb = wall.normal.dot(pb) - wall.offset;
            if (ea * eb < 0) return ea / (ea - eb);
        }
        return 0.0;
    });
}

// The rings are in the system of transformer, and only x and y count there, so the cut runs along
// its z direction. The rings of one call add up to one winding number. Without rings nothing is
// inside, so removeInside == false would remove the whole mesh.
void Mesh::cutByPolygons(const std::vector<std::vector<vector2<double>>>& rings, bool removeInside,
                         const CrsTransformer& transformer, double tolerance) {
    if (vertices.empty() || faces.empty()) return;
    const bbox3<float> box = boundingBox();
    const vector3<double> centre((box.min.x + box.max.x) / 2.0, (box.min.y + box.max.y) / 2.0,
                                 (box.min.z + box.max.z) / 2.0);
    // Lengths in mesh units of one system unit along x and y, so that distances below are mesh units.
    const matrix4x4<double> jacobian = transformer.jacobian(centre);
    matrix4x4<double> inverse;
    if (!invertMatrix4x4(jacobian.data(), inverse.data())) inverse = matrix4x4<double>();
    // Length of the first column of the inverse: a column (3, 4, 0) means that one system unit
    // along x is 5 mesh units.
    const double sx = std::sqrt(inverse(0, 0) * inverse(0, 0) + inverse(1, 0) * inverse(1, 0) + inverse(2, 0) * inverse(2, 0));
    const double sy = std::sqrt(inverse(0, 1) * inverse(0, 1) + inverse(1, 1) * inverse(1, 1) + inverse(2, 1) * inverse(2, 1));
    std::vector<std::vector<vector2<double>>> scaled = rings;
    for (auto& ring : scaled)
        for (auto& p : ring) p = vector2<double>(p.x * sx, p.y * sy);
    CrsTransformer scaledTransformer = transformer;
    matrix4x4<double> scale = matrix4x4<double>::identity();
    scale(0, 0) = sx;
    scale(1, 1) = sy;
    scaledTransformer.applyMatrix(scale);
    const bbox3<double> extent = scaledTransformer.boxBounds(bbox3<double>(toDouble(box.min), toDouble(box.max)));
    vector2<double> q(extent.min.x, extent.min.y);
    for (const auto& ring : scaled)
        for (const auto& p : ring) q = vector2<double>(std::min(q.x, p.x), std::min(q.y, p.y));
    // Below and left of every ring vertex, q is outside the rings, so the crossings between q and
    // a vertex give that vertex's winding number.
    q = q - vector2<double>(1, 1);

    std::vector<vector2<double>> projected(vertices.size());
    std::vector<std::uint8_t> classes(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const vector3<double> p = scaledTransformer.toCrs(toDouble(vertices[i].coord));
        const vector2<double> P(p.x, p.y);
        projected[i] = P;
        int winding = 0;
        double distance = std::numeric_limits<float>::max();
        for (const auto& ring : scaled) {
            const std::size_t n = ring.size();
            for (std::size_t k = 0; k < n; ++k) {
                const vector2<double>& A = ring[k];
                const vector2<double>& B = ring[(k + 1) % n];
                // For the counterclockwise square from (0, 0) to (4, 4), q = (-1, -1) and P = (2,
                // 1), only the bottom edge is crossed, with q on its right: -1. A clockwise ring
                // gives 1; the test below only asks for nonzero.
                if (crossesEdge(q, P, A, B)) winding += cross2(B - A, q - A) > 0 ? 1 : -1;
                double d;
                // Both products are positive when the foot of the perpendicular falls between A
                // and B. A zero-length edge gives two zeros and takes the end point distance,
                // which avoids dividing by its length.
                if ((P - A).dot(B - A) > 0 && (P - B).dot(A - B) > 0)
                    d = std::fabs(cross2(B - A, P - A)) / (B - A).norm();
                else
                    d = std::min((P - A).norm(), (P - B).norm());
                distance = std::min(distance, d);
            }
        }
        const bool inside = winding != 0;
        if (distance < tolerance)
            classes[i] = Border;
        else if (inside == removeInside)
            classes[i] = Removed;
        else
            classes[i] = Kept;
    }
    clip(*this, classes, [&projected, &scaled](std::uint32_t a, std::uint32_t b) {
        const vector2<double>& Pa = projected[a];
        const vector2<double>& Pb = projected[b];
        for (const auto& ring : scaled) {
            const std::size_t n = ring.size();
            for (std::size_t k = 0; k < n; ++k) {
                const vector2<double>& A = ring[k];
                const vector2<double>& B = ring[(k + 1) % n];
                if (!crossProperly(Pa, Pb, A, B)) continue;
                const vector2<double> edge = B - A;
                const vector2<double> normal = vector2<double>(-edge.y, edge.x) / edge.norm();
                // Distance from Pa to the edge line over the whole way across it: 2 of 4 gives
                // 0.5. crossProperly() has ruled out a zero divisor.
                return normal.dot(A - Pa) / normal.dot(Pb - Pa);
            }
        }
        return 0.0;
    });
}

void Mesh::cropByShapes(const ShapesRegion& region, const CrsTransformer& transformer, double tolerance) {
    const bbox3<float> box = boundingBox();
    const bbox3<double> mapped = transformer.boxBounds(bbox3<double>(toDouble(box.min), toDouble(box.max)));
    const int test = region.classify(bbox2<double>(mapped.min.x, mapped.min.y, mapped.max.x, mapped.max.y));
    // The class of the mesh's bounding box can settle the whole crop: 0 leaves the mesh as it is,
    // 1 empties it, other results go on to the cuts.
    if (test == 0) return;
    if (test == 1) {
        vertices = {};
        faces = {};
        texVertices = {};
        texFaces = {};
        vertexColors.bytes = {};
        return;
    }
    // cutByPolygons() with an empty list and removeInside false would remove everything, hence the
    // check. The excluded rings then cut what the included ones left.
    if (!region.includedRings.empty()) cutByPolygons(region.includedRings, false, transformer, tolerance);
    if (!region.excludedRings.empty()) cutByPolygons(region.excludedRings, true, transformer, tolerance);
}

std::shared_ptr<Mesh> Mesh::extractInBox(const oriented_bbox3<double>& box, double tolerance) const {
    const matrix3x3<double> inverse = box.rotation.transposed();
    std::vector<vector3<double>> local(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) local[i] = inverse * (toDouble(vertices[i].coord) - box.center);
    std::vector<std::int32_t> taken;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        bool overlaps = true;
        for (int k = 0; k < 3 && overlaps; ++k) {
            double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
            for (std::uint32_t v : faces[f].vertex) {
                lo = std::min(lo, local[v][k]);
                hi = std::max(hi, local[v][k]);
            }
            // Compares bounds along the box axes only, so a face near a box corner may be taken
            // without touching the box; the exact crop below settles those.
            overlaps = hi >= -box.size[k] / 2 && lo <= box.size[k] / 2;
        }
        if (overlaps) taken.push_back(static_cast<std::int32_t>(f));
    }
    // The crop works on the extracted faces, so this mesh stays unchanged and faces clearly
    // outside the box are skipped early.
    std::shared_ptr<Mesh> result = extractFaces(taken);
    result->cropBox(box, false, tolerance);
    return result;
}
