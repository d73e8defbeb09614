#pragma once

// Filling of the texels of a super-part's texture pages that no camera coloured. Valid texels at the
// texture corners of every textured face are averaged per model vertex, the averages spread over the mesh
// to unsampled vertices, and every face is rasterised into its page, filling each invalid texel it covers
// (and one texel around) with the colour interpolated between its vertices. Valid texels never change.

#include <array>
#include <cstdint>
#include <vector>

#include "image/any_image.h"

namespace tvk {

struct HoleFillTexFace {
    std::array<uint32_t, 3> uv;  // indices into the mapping's uvs, corner k at model vertex k of the face
    uint32_t page;               // page key
};

struct HoleFillTexMapping {
    std::vector<std::array<float, 2>> uvs;  // (u, v), v measured upwards
    std::vector<HoleFillTexFace> tex_faces;
};

// `page_images` are dense uint8, uint16 or float32 images of one channel count; `page_masks` dense one-byte
// masks of their sizes (0: invalid; filled texels become 255). Mismatched list sizes, a page key that is
// not in `page_keys`, an empty page or another channel count are assertion errors.
void fillTextureHoles(size_t vertex_count, const std::vector<std::array<uint32_t, 3>>& faces,
                      const std::vector<uint32_t>& tex_face_to_face, const HoleFillTexMapping& mapping,
                      const std::vector<uint32_t>& page_keys, std::vector<any_image>& page_images,
                      std::vector<any_image>& page_masks);

// One corner of a triangle on a page: texel position and the two attributes interpolated over it.
struct TriangleCorner {
    double x, y, a, b;
};

// Rasterises a triangle into `page` and fills the invalid texels it reaches (covered texels and one texel
// around them) with the blend of the three records (nc colour sums and a weight each) of `vertex_values`,
// marking them valid. The test and the marking of a texel are one atomic step, so that concurrent faces
// fill each texel once.
void fillTriangleTexels(const TriangleCorner& c0, const TriangleCorner& c1, const TriangleCorner& c2, any_image& page,
                        any_image& mask, const std::array<const float*, 3>& vertex_values);

}  // namespace tvk
