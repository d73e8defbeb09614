/*
 * Runs the texture hole filler on small generated meshes and pages and checks both the texels and
 * the mask it leaves behind. A mask value of 0 marks a hole and 1 a valid texel; filled texels
 * come back as 255. GridMesh supplies a mesh whose uv layout covers its page completely, so each
 * hole is reachable. Most tests go through fillTextureHoles, and the last one calls the triangle
 * writer directly with hand-made vertex records.
 */
#include "gpu/tvk/hole_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/exceptions.h"

namespace {

using tvk::HoleFillTexMapping;

// A grid of n x n quads (two triangles each) over the whole of one page with key 7; the uv of grid point
// (i, j) is (i / n, 1 - j / n), so its texel position is (i * W / n - 0.5, j * H / n - 0.5).
struct GridMesh {
    // Points are numbered row by row, and the uvs are pushed in that same order, so one index
    // serves as vertex and uv index. With n = 2, point (1, 1) is 1 * 3 + 1 = 4.
    explicit GridMesh(uint32_t n) {
        const auto point = [n](uint32_t i, uint32_t j) { return j * (n + 1) + i; };
        for (uint32_t j = 0; j <= n; ++j)
            for (uint32_t i = 0; i <= n; ++i) mapping.uvs.push_back({float(i) / float(n), 1.0f - float(j) / float(n)});
        vertex_count = (n + 1) * (n + 1);
        for (uint32_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < n; ++i) {
                // Both triangles share the diagonal from (i, j) to (i + 1, j + 1), so they cover
                // the quad without a gap.
                for (const std::array<uint32_t, 3>& f :
                     {std::array<uint32_t, 3>{point(i, j), point(i + 1, j), point(i + 1, j + 1)},
                      std::array<uint32_t, 3>{point(i, j), point(i + 1, j + 1), point(i, j + 1)}}) {
                    // Texture face k belongs to mesh face k. The size is read before the face is
                    // appended; swapping the two lines would shift each index by one.
                    tex_face_to_face.push_back(uint32_t(faces.size()));
                    faces.push_back(f);
                    mapping.tex_faces.push_back({f, 7});
                }
            }
    }
    size_t vertex_count = 0;
    std::vector<std::array<uint32_t, 3>> faces;
    std::vector<uint32_t> tex_face_to_face;
    HoleFillTexMapping mapping;
};

any_image maskOf(uint64_t w, uint64_t h, const std::vector<uint8_t>& values) {
    any_image mask(w, h, 1, DT_UINT8);
    // Copies as many bytes as there are values, so the caller must pass exactly w * h of them.
    std::memcpy(mask.data, values.data(), values.size());
    return mask;
}

TEST(TextureHoleFilling, KeepsValidTexelsAndFillsEveryCoveredHole) {
    for (DataType type : {DT_UINT8, DT_UINT16, DT_FLOAT32}) {
        const uint64_t size = 64, nc = 3;
        GridMesh mesh(8);
        any_image page(size, size, nc, type);
        std::vector<uint8_t> valid(size * size);
        // The seed is fixed and the generator's sequence is defined by the standard, so the same
        // third or so of the texels is invalid on each run.
        std::mt19937 random(5);
        for (uint64_t i = 0; i < size * size; ++i) valid[i] = random() % 3 == 0 ? 0 : 1;
        // A large hole, bigger than a quad, so that some vertices get no valid sample.
        for (uint64_t y = 20; y < 44; ++y)
            for (uint64_t x = 16; x < 48; ++x) valid[y * size + x] = 0;
        for (uint64_t i = 0; i < size * size * nc; ++i) {
            const double value = double(i % 200);
            // The pattern stays below 200, and 199 * 100 = 19900 fits in 16 bits, so no value is
            // clipped. The added 0.25 gives the float page a fraction to preserve.
            if (type == DT_UINT8) static_cast<uint8_t*>(page.data)[i] = uint8_t(value);
            if (type == DT_UINT16) static_cast<uint16_t*>(page.data)[i] = uint16_t(value * 100);
            if (type == DT_FLOAT32) static_cast<float*>(page.data)[i] = float(value) + 0.25f;
        }
        // A deep copy. Plain copies of any_image share their pixels, which is why results written
        // through `pages` can be read from `page` below.
        const any_image before = page.clone();
        std::vector<any_image> pages = {page};
        std::vector<any_image> masks = {maskOf(size, size, valid)};
        tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, mesh.tex_face_to_face, mesh.mapping, {7}, pages, masks);

        const uint8_t* marks = static_cast<const uint8_t*>(masks[0].data);
        for (uint64_t i = 0; i < size * size; ++i) {
            // The grid covers every texel centre of the page.
            if (valid[i]) {
                EXPECT_EQ(marks[i], 1) << i;
                // Compared byte for byte: valid texels must be left alone, not recomputed to
                // something close.
                EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(page.data) + i * nc * page.elem_size,
                                      static_cast<const uint8_t*>(before.data) + i * nc * before.elem_size,
                                      nc * page.elem_size),
                          0)
                    << int(type) << " texel " << i;
            } else {
                EXPECT_EQ(marks[i], 255) << int(type) << " texel " << i;
            }
        }
        // Deep inside the hole the colour comes from spread vertex averages: a value within the page's range.
        const uint64_t centre = (32 * size + 32) * nc;
        // Row 32, column 32, first channel. The 16 bit value is divided by 100 again, so that one
        // pair of bounds fits all three types.
        const double filled = type == DT_UINT8    ? static_cast<const uint8_t*>(page.data)[centre]
                              : type == DT_UINT16 ? static_cast<const uint16_t*>(page.data)[centre] / 100.0
                                                  : static_cast<const float*>(page.data)[centre];
        EXPECT_GT(filled, 1.0) << int(type);
        EXPECT_LT(filled, 200.0) << int(type);
    }
}

TEST(TextureHoleFilling, FlatColourFillsFlat) {
    // Valid texels all 80 except a hole: the filled texels are 80 too, wherever their colour came from.
    const uint64_t size = 32;
    GridMesh mesh(4);
    any_image page(size, size, 1, DT_FLOAT32);
    std::vector<uint8_t> valid(size * size, 1);
    for (uint64_t y = 4; y < 28; ++y)
        for (uint64_t x = 4; x < 28; ++x) valid[y * size + x] = 0;
    // Holes start at -1, so a hole texel that slipped into an average would pull the result
    // visibly away from 80.
    for (uint64_t i = 0; i < size * size; ++i) static_cast<float*>(page.data)[i] = valid[i] ? 80.0f : -1.0f;
    std::vector<any_image> pages = {page};
    std::vector<any_image> masks = {maskOf(size, size, valid)};
    tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, mesh.tex_face_to_face, mesh.mapping, {7}, pages, masks);
    // The tolerance allows for rounding when weighted sums are divided by their weights.
    for (uint64_t i = 0; i < size * size; ++i) EXPECT_NEAR(static_cast<const float*>(page.data)[i], 80.0f, 1e-3) << i;
}

TEST(TextureHoleFilling, RefusesUnknownPagesAndDoesNothingWithoutPages) {
    GridMesh mesh(2);
    std::vector<any_image> none, no_masks;
    // No keys, pages or masks: the call must return quietly although the mesh still refers to page
    // 7.
    tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, mesh.tex_face_to_face, mesh.mapping, {}, none, no_masks);

    any_image page(8, 8, 1, DT_UINT8);
    std::memset(page.data, 9, 64);
    std::vector<any_image> pages = {page};
    std::vector<any_image> masks = {maskOf(8, 8, std::vector<uint8_t>(64, 0))};
    // The mesh's faces refer to key 7 but only key 8 is offered.
    EXPECT_THROW(
        tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, mesh.tex_face_to_face, mesh.mapping, {8}, pages, masks),
        assertion_error);
    // Sampled at row 3, column 3. The whole page is a hole, so a fill begun before the check would
    // have shown here.
    EXPECT_EQ(static_cast<const uint8_t*>(masks[0].data)[27], 0);
    EXPECT_EQ(static_cast<const uint8_t*>(page.data)[27], 9);
    // Lists of different lengths.
    EXPECT_THROW(tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, {0}, mesh.mapping, {7}, pages, masks),
                 assertion_error);
    // Two keys for a single page and mask.
    EXPECT_THROW(
        tvk::fillTextureHoles(mesh.vertex_count, mesh.faces, mesh.tex_face_to_face, mesh.mapping, {7, 8}, pages, masks),
        assertion_error);
}

TEST(TextureHoleFilling, TriangleWritesSaturatedValuesInsideThePageOnly) {
    struct Case {
        DataType type;
        float value;
        double expected;
    };
    // Integer pages round to nearest and clamp to their range: 254.6 gives 255, 254.4 gives 254,
    // 300 gives 255 and -4 gives 0. Float pages keep the value, negative ones included.
    const std::vector<Case> cases = {{DT_UINT8, 300.0f, 255},  {DT_UINT8, 254.6f, 255},      {DT_UINT8, 254.4f, 254},
                                     {DT_UINT8, -4.0f, 0},     {DT_UINT16, 70000.0f, 65535}, {DT_FLOAT32, 0.25f, 0.25},
                                     {DT_FLOAT32, -7.5f, -7.5}};
    for (const Case& c : cases) {
        any_image page(6, 6, 1, c.type);
        std::memset(page.data, 0, 36 * page.elem_size);
        any_image mask = maskOf(6, 6, std::vector<uint8_t>(36, 0));
        // A triangle reaching past the page's left and top border; records of twice the value with weight 2.
        const float record[2] = {2 * c.value, 2.0f};
        // The slanted edge runs along x + y = 3, so texel (0, 0) is inside and (5, 5) is far
        // outside. All three records are equal, so interpolation can't change the value, and
        // dividing by the weight gives it back: 600 / 2 = 300 for the first case.
        tvk::fillTriangleTexels({-3, -3, 0, 0}, {6, -3, 1, 0}, {-3, 6, 0, 1}, page, mask, {record, record, record});
        const uint8_t* marks = static_cast<const uint8_t*>(mask.data);
        EXPECT_EQ(marks[0], 255);
        EXPECT_EQ(marks[5 * 6 + 5], 0) << "the far corner is not reached";
        const double v = c.type == DT_UINT8    ? static_cast<const uint8_t*>(page.data)[0]
                         : c.type == DT_UINT16 ? static_cast<const uint16_t*>(page.data)[0]
                                               : static_cast<const float*>(page.data)[0];
        EXPECT_EQ(v, c.expected) << int(c.type) << " " << c.value;
    }

    // Collinear corners fill nothing; a page type the filler cannot write is refused when it writes.
    any_image page(6, 6, 1, DT_INT16);
    any_image mask = maskOf(6, 6, std::vector<uint8_t>(36, 0));
    const float record[2] = {1.0f, 1.0f};
    // The three corners lie on one line, so the triangle has no area. This passes even on the
    // int16 page, as the type matters only when a texel is written. Mask entry 7 is texel (1, 1),
    // right on that line.
    tvk::fillTriangleTexels({0, 0, 0, 0}, {2, 2, 1, 0}, {4, 4, 0, 1}, page, mask, {record, record, record});
    EXPECT_EQ(static_cast<const uint8_t*>(mask.data)[7], 0);
    try {
        tvk::fillTriangleTexels({0, 0, 0, 0}, {4, 0, 1, 0}, {0, 4, 0, 1}, page, mask, {record, record, record});
        FAIL() << "an int16 page was written";
    } catch (const assertion_error& e) {
        EXPECT_NE(std::string(e.what()).find(" 3\""), std::string::npos) << e.what();
    }
}

}  // namespace
