/*
 * Pins the sizes of three shader tables keyed by module path, then probes them with paths that
 * must be present or absent. It goes on to check that no root path also sits in one of the other
 * two tables, and that findShaderWords answers a path without a module with an empty result
 * instead of an error.
 */
#include <gtest/gtest.h>

#include "gpu/ocl_shader_tables.h"

namespace {

TEST(ShaderTables, EveryFolderListsItsPaths) {
    EXPECT_EQ(tvk::rootShaders().size(), 260u);
    EXPECT_EQ(tvk::colorizeModelShaders().size(), 4u);
    EXPECT_EQ(tvk::nccShaders().size(), 97u);
    for (const char* path : {"mosaic.frag132f32f.spv", "mosaic.frag18u32f.spv", "final_blending.comp28u16f.spv",
                             "reduce.comp8u.spv", "pyramid_step.comp16u.spv", "winners_weight.tese.spv",
                             "variation.frag432u16f.spv", "gauss_filter.comp16u.spv"})
        EXPECT_EQ(tvk::rootShaders().count(path), 1u) << path;
    // Fragment variants of the same stem are listed, such as variation.frag432u16f.spv above, but
    // the vertex path is not a key.
    EXPECT_EQ(tvk::rootShaders().count("variation.vert.spv"), 0u);
    for (const char* path : {"ncc/reprojected_neighb_image_zncc.comp48u.spv", "ncc/occlusion_edges.frag.spv",
                             "ncc/reprojected_neighb_image_downcsale.comp32u.spv",
                             "ncc/enblend_camera_into_atlas.frag416u16f.spv"})
        EXPECT_EQ(tvk::nccShaders().count(path), 1u) << path;
    // The key is the "downcsale" spelling asserted above, so a lookup has to use exactly that
    // string; this spelling finds nothing.
    EXPECT_EQ(tvk::nccShaders().count("ncc/reprojected_neighb_image_downscale.comp32u.spv"), 0u);
    // No path is held by two tables.
    for (const auto& entry : tvk::rootShaders()) {
        EXPECT_EQ(tvk::nccShaders().count(entry.first), 0u) << entry.first;
        EXPECT_EQ(tvk::colorizeModelShaders().count(entry.first), 0u) << entry.first;
    }
    // Modules not yet part of the build give no words, so the loader names them as missing.
    EXPECT_TRUE(tvk::findShaderWords("mosaic.vert.spv").empty());
}

}  // namespace
