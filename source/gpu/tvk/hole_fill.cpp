/*
 * Fills uncoloured texels of texture pages with colours carried over the mesh. Sampled colours are
 * summed per model vertex, spread along edges to vertices without samples, then interpolated
 * across each face into its page. The three steps share one array of float records, each holding
 * the colour sums of a vertex and a weight. They must run in this order, because the first reads
 * the pages and masks that the last one changes. Faces run in parallel in the first and last step,
 * so shared sums and mask bytes are updated atomically.
 */
#include "gpu/tvk/hole_fill.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"

namespace tvk {

namespace {

// Texel position of a texture coordinate: the products in single precision, the half texel in double.
void texelPosition(const std::array<float, 2>& uv, const any_image& page, double& x, double& y) {
    // Texel centres lie at whole numbers, hence the half texel: on a page 4 wide, u = 0.5 gives 4
    // * 0.5 - 0.5 = 1.5, midway between texels 1 and 2. Rows count downwards while v counts
    // upwards, so v is flipped.
    x = double(uv[0] * float(page.width)) - 0.5;
    y = double((1.0f - uv[1]) * float(page.height)) - 0.5;
}

// Faces that share a vertex add to its record from different threads. No addition is lost, but
// their order varies, and with it the last bits of a float sum.
void atomicAdd(float& target, float value) {
    std::atomic_ref<float>(target).fetch_add(value);
}

float sampleAt(const any_image& page, uint64_t x, uint64_t y, uint64_t c) {
    // The stride counts elements and not bytes, since the index is applied to a typed pointer.
    // Values come back in the page's own range, such as 0 to 255 for uint8.
    const uint64_t i = y * page.stride + x * page.channels + c;
    switch (page.type) {
        case DT_UINT8:
            return float(static_cast<const uint8_t*>(page.data)[i]);
        case DT_UINT16:
            return float(static_cast<const uint16_t*>(page.data)[i]);
        case DT_FLOAT32:
            return static_cast<const float*>(page.data)[i];
        default:
            throwAssertionError("hole filling page type", __LINE__, int(page.type));
    }
}

// Rounds to the nearest integer by adding a half and truncating, within 0 to max: 254.4 becomes
// 254.9 and then 254, while 254.6 becomes 255.1 and is held at 255.
template <class T>
T saturate(float v, float max) {
    const float t = v + 0.5f;
    // The negated comparison is also true for NaN, which becomes 0 instead of reaching an
    // undefined conversion.
    if (!(t >= 0.0f)) return T(0);
    if (t > max) return T(max);
    return T(t);
}

void writeTexel(any_image& page, uint64_t x, uint64_t y, const float* colour) {
    const uint64_t i = y * page.stride + x * page.channels;
    for (uint64_t c = 0; c < page.channels; ++c) {
        switch (page.type) {
            case DT_UINT8:
                static_cast<uint8_t*>(page.data)[i + c] = saturate<uint8_t>(colour[c], 255.0f);
                break;
            case DT_UINT16:
                static_cast<uint16_t*>(page.data)[i + c] = saturate<uint16_t>(colour[c], 65535.0f);
                break;
            case DT_FLOAT32:
                static_cast<float*>(page.data)[i + c] = colour[c];
                break;
            default:
                throwAssertionError("hole filling page type", __LINE__, int(page.type));
        }
    }
}

// The page of a texture face: the page's position, checked against the pages.
size_t pageOf(const std::unordered_map<uint32_t, size_t>& index, uint32_t key, const std::vector<any_image>& pages,
              uint64_t channels) {
    const auto found = index.find(key);
    if (found == index.end()) throwAssertionError("page key known", __LINE__, key);
    const any_image& page = pages[found->second];
    // The sampling step clamps to size - 1 in unsigned arithmetic, which would wrap around for an
    // empty page.
    if (page.width == 0 || page.height == 0 || page.elem_size == 0 || page.channels == 0)
        throwAssertionError("page has pixels", __LINE__, key);
    // Vertex records are laid out for one channel count, so a page with another would be read and
    // written out of step with them.
    if (page.channels != channels) throwAssertionError("page channels", __LINE__, page.channels, channels);
    return found->second;
}

// Runs body(t) for every texture face on the threads, stopping at the first error and rethrowing it.
template <class Body>
void forEachFace(size_t count, Body&& body) {
    ParallelExceptionHolder holder;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t t = 0; t < int64_t(count); ++t) {
        // An OpenMP loop can't be left early, so the remaining faces are passed over once one has
        // failed. An exception must not leave the parallel region either, which is why it is held
        // and rethrown after the loop.
        if (holder.failed()) continue;
        try {
            body(size_t(t));
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}

}  // namespace

void fillTriangleTexels(const TriangleCorner& c0, const TriangleCorner& c1, const TriangleCorner& c2, any_image& page,
                        any_image& mask, const std::array<const float*, 3>& vertex_values) {
    TriangleCorner p[3] = {c0, c1, c2};
    // Three compare-and-swap steps sort the corners by rising y. Each corner takes its attributes
    // a and b along, so the interpolation still finds the right vertex afterwards.
    if (p[1].y < p[0].y) std::swap(p[0], p[1]);
    if (p[2].y < p[1].y) std::swap(p[1], p[2]);
    if (p[1].y < p[0].y) std::swap(p[0], p[1]);
    // A row is covered when it lies after the upper corner and not after the lower one: corners at
    // 0.5 and 2.5 give bounds 1 and 3, so rows 1 and 2. A row exactly on a shared corner goes to
    // one side only.
    const int64_t r0 = int64_t(std::trunc(p[0].y + 1)), r1 = int64_t(std::trunc(p[1].y + 1)),
                  r2 = int64_t(std::trunc(p[2].y + 1));
    // No row centre is covered, so nothing is filled, not even the border texels. Past this point
    // the longest edge has a height to divide by.
    if (r0 == r2) return;
    // Twice the signed area. Corners on one line are dropped, as the barycentric denominator is
    // the same determinant and would be zero.
    const double area = (p[1].y - p[0].y) * (p[2].x - p[0].x) - (p[1].x - p[0].x) * (p[2].y - p[0].y);
    if (area == 0.0) return;

    const int64_t width = int64_t(page.width), height = int64_t(page.height);
    const uint64_t nc = page.channels;
    // Barycentric weights of the three (sorted) corners at (x, y), for the affine attributes.
    const double denominator = (p[1].y - p[2].y) * (p[0].x - p[2].x) + (p[2].x - p[1].x) * (p[0].y - p[2].y);
    const auto edgeX = [](const TriangleCorner& from, const TriangleCorner& to, double y) {
        return from.x + (y - from.y) * (to.x - from.x) / (to.y - from.y);
    };
    std::vector<float> record(nc + 1), colour(nc);
    uint8_t* marks = static_cast<uint8_t*>(mask.data);
    for (int64_t y = r0; y < r2; ++y) {
        if (y < 0 || y >= height) continue;
        const double long_x = edgeX(p[0], p[2], double(y));
        // The long edge runs from top to bottom corner; the other side changes edge at r1. Each
        // short edge is used only for rows it spans, so its height in edgeX isn't zero.
        const double short_x = y < r1 ? edgeX(p[0], p[1], double(y)) : edgeX(p[1], p[2], double(y));
        const double xl = std::min(long_x, short_x), xr = std::max(long_x, short_x);
        // Columns follow the same rule as rows, after the left edge up to and including the right
        // one, and are cut to the page.
        const int64_t first = std::max<int64_t>(0, int64_t(std::trunc(xl + 1)));
        const int64_t end = std::min<int64_t>(width, int64_t(std::trunc(xr + 1)));
        for (int64_t x = first; x < end; ++x) {
            const double l0 =
                ((p[1].y - p[2].y) * (double(x) - p[2].x) + (p[2].x - p[1].x) * (double(y) - p[2].y)) / denominator;
            const double l1 =
                ((p[2].y - p[0].y) * (double(x) - p[2].x) + (p[0].x - p[2].x) * (double(y) - p[2].y)) / denominator;
            const double l2 = 1.0 - l0 - l1;
            const double a = l0 * p[0].a + l1 * p[1].a + l2 * p[2].a;
            const double b = l0 * p[0].b + l1 * p[1].b + l2 * p[2].b;
            // The blend over the 2 x 2 patch (vertex 0 above, vertices 1 and 2 below), clamped at its
            // border as a bilinear sample of it would be: (1 - a - b) v0 + a v1 + b v2 inside the triangle.
            const double px = a == 0.0 ? 0.75 : (b / (a + b) + 0.5) * 0.5;
            const double py = 0.5 * (a + b + 0.5);
            const double sx = std::clamp(2.0 * px - 0.5, 0.0, 1.0), sy = std::clamp(2.0 * py - 0.5, 0.0, 1.0);
            // The loop includes index nc, so the weight is interpolated just like the colour sums.
            for (uint64_t c = 0; c <= nc; ++c)
                record[c] = float((1.0 - sy) * vertex_values[0][c] +
                                  sy * ((1.0 - sx) * vertex_values[1][c] + sx * vertex_values[2][c]));
            const float w = record[nc];
            // Dividing by the interpolated weight removes the share of vertices without colour: v0
            // at 100 with weight 1 and two empty vertices give, at sy = 0.5, 50 / 0.5 = 100. If no
            // vertex has a weight, the texel becomes zero and still counts as filled.
            for (uint64_t c = 0; c < nc; ++c) colour[c] = w == 0.0f ? 0.0f : record[c] / w;
            // The texel and its eight neighbours get this one colour where still invalid, so a
            // covered texel may already hold the colour of the one before it.
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const int64_t tx = x + dx, ty = y + dy;
                    if (tx < 0 || tx >= width || ty < 0 || ty >= height) continue;
                    // Set anew for each texel, because a failed exchange overwrites it with the
                    // mask value found.
                    uint8_t expected = 0;
                    // Test and mark in one step: only the face that marks the texel writes its colour.
                    if (!std::atomic_ref<uint8_t>(marks[ty * int64_t(mask.stride) + tx])
                             .compare_exchange_strong(expected, uint8_t(255)))
                        continue;
                    writeTexel(page, uint64_t(tx), uint64_t(ty), colour.data());
                }
        }
    }
}

void fillTextureHoles(size_t vertex_count, const std::vector<std::array<uint32_t, 3>>& faces,
                      const std::vector<uint32_t>& tex_face_to_face, const HoleFillTexMapping& mapping,
                      const std::vector<uint32_t>& page_keys, std::vector<any_image>& page_images,
                      std::vector<any_image>& page_masks) {
    if (tex_face_to_face.size() != mapping.tex_faces.size())
        throwAssertionError("texFaceToFace.size() == texFaces.size()", __LINE__);
    if (page_images.size() != page_keys.size()) throwAssertionError("pageImages.size() == pageKeys.size()", __LINE__);
    if (page_images.size() != page_masks.size()) throwAssertionError("pageImages.size() == pageMasks.size()", __LINE__);
    // Without pages there is nothing to fill, and the channel count below needs a first page.
    if (page_images.empty()) return;
    const uint64_t nc = page_images.front().channels;
    for (size_t i = 0; i < page_images.size(); ++i) {
        const any_image& mask = page_masks[i];
        if (mask.type != DT_UINT8 || mask.channels != 1 || mask.width != page_images[i].width ||
            mask.height != page_images[i].height)
            throwAssertionError("mask matches its page", __LINE__, i);
    }
    // Each vertex has nc sums followed by its weight: with 3 channels, vertex 5 starts at float 20
    // and its weight is float 23.
    const size_t record = nc + 1;
    std::vector<float> sums(vertex_count * record, 0.0f);
    std::unordered_map<uint32_t, size_t> index;
    // If a key occurs twice, the later page is the one used.
    for (size_t i = 0; i < page_keys.size(); ++i) index[page_keys[i]] = i;

    // 1. Samples of valid texels at the face corners, summed per vertex.
    forEachFace(mapping.tex_faces.size(), [&](size_t t) {
        const HoleFillTexFace& face = mapping.tex_faces[t];
        const size_t p = pageOf(index, face.page, page_images, nc);
        const any_image& page = page_images[p];
        const any_image& mask = page_masks[p];
        for (int k = 0; k < 3; ++k) {
            double x, y;
            texelPosition(mapping.uvs[face.uv[k]], page, x, y);
            const double x0 = std::floor(x), y0 = std::floor(y);
            const float fx = float(x - x0), fy = float(y - y0);
            // Neighbours outside the page fall back to its border texel: x = -0.5 gives x0 = -1
            // and x0 + 1 = 0, both clamped to 0, so texel 0 gets the whole weight.
            const auto clampTo = [](double v, uint64_t size) { return uint64_t(std::clamp(v, 0.0, double(size - 1))); };
            const uint64_t xs[2] = {clampTo(x0, page.width), clampTo(x0 + 1, page.width)};
            const uint64_t ys[2] = {clampTo(y0, page.height), clampTo(y0 + 1, page.height)};
            const uint8_t* marks = static_cast<const uint8_t*>(mask.data);
            bool any_valid = false;
            for (uint64_t yy : ys)
                for (uint64_t xx : xs) any_valid |= marks[yy * mask.stride + xx] != 0;
            // A corner without a valid texel adds nothing. If that holds for all corners at a
            // vertex, its weight stays 0, which marks it as unsampled for step 2.
            if (!any_valid) continue;
            float* target = sums.data() + size_t(faces[tex_face_to_face[t]][k]) * record;
            for (uint64_t c = 0; c < nc; ++c) {
                const float value = (1 - fx) * (1 - fy) * sampleAt(page, xs[0], ys[0], c) +
                                    fx * (1 - fy) * sampleAt(page, xs[1], ys[0], c) +
                                    (1 - fx) * fy * sampleAt(page, xs[0], ys[1], c) +
                                    fx * fy * sampleAt(page, xs[1], ys[1], c);
                atomicAdd(target[c], value);
            }
            atomicAdd(target[nc], 1.0f);
        }
    });

    // 2. Averages spread breadth first over edges that touch unsampled vertices.
    const auto weight = [&](size_t v) -> float& { return sums[v * record + nc]; };
    std::vector<std::vector<uint32_t>> neighbours(vertex_count);
    std::vector<uint32_t> frontier;
#pragma omp parallel
    {
        const int threads = omp_get_num_threads(), me = omp_get_thread_num();
        // Faces are dealt out in turn: of 4 threads, thread 1 takes faces 1, 5, 9 and so on.
        // Weights are only read in this region, so testing them needs no lock.
        for (size_t t = size_t(me); t < mapping.tex_faces.size(); t += size_t(threads)) {
            const auto& face = faces[tex_face_to_face[t]];
            for (int e = 0; e < 3; ++e) {
                const uint32_t a = face[e], b = face[(e + 1) % 3];
                // An edge between two sampled vertices is left out, so that measured colours don't
                // mix.
                if (weight(a) != 0.0f && weight(b) != 0.0f) continue;
#pragma omp critical(tvk_hole_fill_adjacency)
                {
                    // This has to come before the lists are extended: an empty list shows that the
                    // vertex has not been queued, so each sampled vertex enters the frontier once.
                    if (weight(a) > 0.0f && neighbours[a].empty()) frontier.push_back(a);
                    if (weight(b) > 0.0f && neighbours[b].empty()) frontier.push_back(b);
                    if (std::find(neighbours[a].begin(), neighbours[a].end(), b) == neighbours[a].end())
                        neighbours[a].push_back(b);
                    if (std::find(neighbours[b].begin(), neighbours[b].end(), a) == neighbours[b].end())
                        neighbours[b].push_back(a);
                }
            }
        }
    }
    // The frontier grows during the loop, so it is walked by index and its size is read each time.
    // All sampled vertices come first and are final before any spread colour could reach them.
    for (size_t i = 0; i < frontier.size(); ++i) {
        const uint32_t g = frontier[i];
        if (!(weight(g) > 0.0f)) throwAssertionError("frontier vertex weighted", __LINE__, g);
        float* mine = sums.data() + size_t(g) * record;
        // Sums become an average before being passed on: an unsampled vertex next to averages of
        // 10 and 30 collects 40 with weight 2, and passes on 20.
        for (uint64_t c = 0; c < nc; ++c) mine[c] /= mine[nc];
        mine[nc] = -1.0f;
        for (uint32_t n : neighbours[g]) {
            float* theirs = sums.data() + size_t(n) * record;
            if (theirs[nc] == -1.0f) continue;
            // Queued only at the first contribution; the weight added below is positive, so it
            // isn't queued again and passes the check when its turn comes.
            if (theirs[nc] == 0.0f) frontier.push_back(n);
            for (uint64_t c = 0; c < nc; ++c) theirs[c] += mine[c];
            theirs[nc] += 1.0f;
        }
    }
    // The final mark turns into a weight of 1, since a negative weight would spoil the division in
    // fillTriangleTexels. Vertices outside the frontier keep their sum and count, and unreached
    // ones keep 0.
    for (size_t v = 0; v < vertex_count; ++v)
        if (weight(v) == -1.0f) weight(v) = 1.0f;

    // 3. Every face rasterised into its page.
    forEachFace(mapping.tex_faces.size(), [&](size_t t) {
        const HoleFillTexFace& face = mapping.tex_faces[t];
        const size_t p = pageOf(index, face.page, page_images, nc);
        any_image& page = page_images[p];
        const auto& model_face = faces[tex_face_to_face[t]];
        TriangleCorner corners[3];
        // Attribute a is 1 at corner 1 and b is 1 at corner 2, so they tell how much of each
        // vertex record belongs to a texel, whatever order the corners are sorted into.
        const double attributes[3][2] = {{0, 0}, {1, 0}, {0, 1}};
        for (int k = 0; k < 3; ++k) {
            texelPosition(mapping.uvs[face.uv[k]], page, corners[k].x, corners[k].y);
            corners[k].a = attributes[k][0];
            corners[k].b = attributes[k][1];
        }
        fillTriangleTexels(corners[0], corners[1], corners[2], page, page_masks[p],
                           {sums.data() + size_t(model_face[0]) * record, sums.data() + size_t(model_face[1]) * record,
                            sums.data() + size_t(model_face[2]) * record});
    });
}

}  // namespace tvk
