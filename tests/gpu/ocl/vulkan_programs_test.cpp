/*
 * Checks the registry of Vulkan programs from three sides. The first test pins its size, its
 * groups, the numbering of ids and the split into stages; the second pins which variant the keyed
 * lookups return and that unknown keys throw. The last asks each registered program for its code
 * and accepts either words, for the speckle filter, or an exception that names the program.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/exceptions.h"
#include "gpu/gpu_errors.h"
#include "gpu/ocl_vulkan_programs.h"

namespace {

TEST(VulkanPrograms, EveryGroupRegistersItsProgramsWithDenseIds) {
    const auto& all = tvk2::registeredPrograms();
    // An assertion and not an expectation, because the loop below compares each id with that of
    // the first program.
    ASSERT_EQ(all.size(), 155u);
    // The counts add up to the 155 programs above. Comparing vectors pins the order of the groups
    // as well as their sizes.
    const std::vector<std::pair<std::string, size_t>> groups = {
        {"Model colorization", 18}, {"Colour enhancement", 18}, {"Out-of-core depth helpers", 3},
        {"Camera focus quality", 8}, {"Camera-to-face quality", 33}, {"Face and edge quality", 6},
        {"Faces resolution", 12},   {"Atlas blending", 49},      {"Neighbour selection", 4},
        {"Point projection", 2},    {"Speckle filtering", 2}};
    EXPECT_EQ(tvk2::registeredGroups(), groups);
    size_t compute = 0, vertex = 0, fragment = 0;
    std::set<uint64_t> ids;
    for (size_t i = 0; i < all.size(); ++i) {
        // The first id is free, but the others must follow it without a gap: the program at index
        // 10 has the first id plus 10.
        EXPECT_EQ(all[i]->id, all[0]->id + i) << all[i]->name;
        ids.insert(all[i]->id);
        const std::string& name = all[i]->name;
        // The stage is read from the last five characters. A name shorter than that makes the
        // subtraction wrap, and substr then throws std::out_of_range.
        const std::string stage = name.substr(name.size() - 5);
        compute += stage == "_comp";
        vertex += stage == "_vert";
        fragment += stage == "_frag";
    }
    // 123, 9 and 23 add up to 155, so no program has a name with another ending.
    EXPECT_EQ(compute, 123u);
    EXPECT_EQ(vertex, 9u);
    EXPECT_EQ(fragment, 23u);
    // A name that three groups register is three programs.
    size_t renders = 0;
    // A name is therefore no unique key in this registry, whereas the ids of the three differ.
    for (const auto* p : all) renders += p->name == "010_render_unscaled_depth_vert";
    EXPECT_EQ(renders, 3u);
}

TEST(VulkanPrograms, KeyedTablesPickTheVariantOfTheKey) {
    EXPECT_EQ(tvk2::programForPixelType("044_warp_image", DT_UINT16).name, "044_warp_image_T_16U_comp");
    EXPECT_EQ(tvk2::programForPixelType("155_image_sharpening", DT_FLOAT32).name, "155_image_sharpening_T_32F_comp");
    EXPECT_EQ(tvk2::programForChannelsAndType("160_pyramid_downscale_image", 3, DT_UINT16).name,
              "160_pyramid_downscale_image_NCHANNELS_3_T_16U_comp");
    EXPECT_EQ(tvk2::programForChannelsAndType("030_reproject_neighb_image", 1, DT_UINT8).name,
              "030_reproject_neighb_image_NCHANNELS_1_T_8U_comp");
    // The levels come first and the channels second, in the call as in the name.
    EXPECT_EQ(tvk2::programForLevelsAndChannels(2, 4).name,
              "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_2_IMAGE_NCHANNELS_4_frag");
    // A key without a variant must throw, not fall back to a neighbouring one: the family exists
    // here, but not for signed 16-bit pixels.
    EXPECT_THROW(tvk2::programForPixelType("044_warp_image", DT_INT16), assertion_error);
    EXPECT_THROW(tvk2::programForChannelsAndType("160_pyramid_downscale_image", 2, DT_UINT8), assertion_error);
    EXPECT_THROW(tvk2::programForLevelsAndChannels(6, 1), assertion_error);
    EXPECT_THROW(tvk2::programForLevelsAndChannels(1, 2), assertion_error);
    EXPECT_THROW(tvk2::programForPixelType("no_such_family", DT_UINT8), assertion_error);
}

TEST(VulkanPrograms, ProgramsWithoutAModuleFailNamingThemselves) {
    const auto& all = tvk2::registeredPrograms();
    for (const auto* program : all) {
        // rfind with position 0 can match at the start alone, so this is a prefix test. Giving any
        // other program a module makes the branch below fail until this condition is widened.
        if (program->name.rfind("filter_speckles_", 0) == 0) {
            EXPECT_FALSE(program->code().empty()) << program->name;
            continue;
        }
        try {
            // ADD_FAILURE does not leave the loop, so one run reports all programs that
            // unexpectedly have code. An exception of a type unrelated to gpu_exception ends the
            // test as a failure.
            program->code();
            ADD_FAILURE() << program->name << " has a module";
        } catch (const gpu::gpu_exception& e) {
            EXPECT_NE(std::string(e.what()).find(program->name), std::string::npos) << e.what();
        }
    }
}

}  // namespace
