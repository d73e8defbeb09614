#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string errorOf(tvk::ShaderCache& cache, const std::string& name) {
    try {
        cache.get(name, vk::ShaderStageFlagBits::eAll);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Devices whose shader caches read a folder of override files, filled before the set-up.
class TvkShaderCacheTest : public TvkDeviceTest {
protected:
    void SetUp() override {
        const std::string module = fileBytes(std::string(CORVANTIS_GPU_PROGRAM_DIR) + "/fill_value_comp.spv");
        ASSERT_GT(module.size(), 20u);
        testing_support::writeFileBytes(dir_.file("pyramid_step.comp32f.spv"), module);
        ::mkdir(dir_.file("ncc").c_str(), 0755);
        testing_support::writeFileBytes(dir_.file("ncc/distance_via_bfs.comp.spv"), module);
        testing_support::writeFileBytes(dir_.file("reduce.comp8u.spv"), module.substr(0, 6));
        testing_support::writeFileBytes(dir_.file("reduce.comp16u.spv"), std::string(8, '\x01'));
        testing_support::writeFileBytes(dir_.file("reduce.comp32u.spv"), "");
        setenv("VK_SHADER_OVERRIDE", dir_.path().c_str(), 1);
        TvkDeviceTest::SetUp();
        // Read once, at the set-up.
        setenv("VK_SHADER_OVERRIDE", "/nonexistent", 1);
    }
    void TearDown() override {
        unsetenv("VK_SHADER_OVERRIDE");
        TvkDeviceTest::TearDown();
    }

    testing_support::TempDir dir_;
};

TEST_F(TvkShaderCacheTest, OneModulePerNameAndStage) {
    auto& cache = device().shaderCache();
    tvk::vk_verbose = true;
    testing::internal::CaptureStdout();
    tvk::ShaderModule* all = cache.get("pyramid_step.comp32f.spv", vk::ShaderStageFlagBits::eAll);
    tvk::ShaderModule* again = cache.get("pyramid_step.comp32f.spv", vk::ShaderStageFlagBits::eAll);
    const std::string output = testing::internal::GetCapturedStdout();
    tvk::vk_verbose = false;
    EXPECT_EQ(all, again);
    EXPECT_NE(all->handle(), VK_NULL_HANDLE);
    EXPECT_EQ(all->entryPoint(), "main");
    EXPECT_EQ(all->name(), "pyramid_step.comp32f.spv");
    // Made once: one loading line.
    EXPECT_EQ(output, "Loaded shader pyramid_step.comp32f.spv from disk at " + dir_.file("pyramid_step.comp32f.spv") +
                          "\n");

    tvk::ShaderModule* compute = cache.get("pyramid_step.comp32f.spv", vk::ShaderStageFlagBits::eCompute);
    EXPECT_NE(compute, all);
    EXPECT_NE(compute->handle(), all->handle());
    // A name with a folder is looked for in the override folder's subfolder.
    EXPECT_NE(cache.get("ncc/distance_via_bfs.comp.spv", vk::ShaderStageFlagBits::eAll), nullptr);
    // A stage without a name still gets its own entry.
    EXPECT_NE(cache.get("pyramid_step.comp32f.spv", static_cast<vk::ShaderStageFlagBits>(0x40000000)), all);
}

TEST_F(TvkShaderCacheTest, MissingAndMalformedFiles) {
    auto& cache = device().shaderCache();
    // Other names keep coming from the built-in tables, which hold no module for this one; a second
    // request tries again.
    EXPECT_EQ(errorOf(cache, "mosaic.vert.spv"), "No such Vulkan shader: mosaic.vert.spv");
    EXPECT_EQ(errorOf(cache, "mosaic.vert.spv"), "No such Vulkan shader: mosaic.vert.spv");
    EXPECT_EQ(errorOf(cache, "no_such_file.comp.spv"), "No such Vulkan shader: no_such_file.comp.spv");
    // An empty override file falls back to the tables.
    EXPECT_EQ(errorOf(cache, "reduce.comp32u.spv"), "No such Vulkan shader: reduce.comp32u.spv");
    // Files that are not SPIR-V never reach the driver.
    EXPECT_EQ(errorOf(cache, "reduce.comp8u.spv"), "Not a SPIR-V module: " + dir_.file("reduce.comp8u.spv"));
    EXPECT_EQ(errorOf(cache, "reduce.comp16u.spv"), "Not a SPIR-V module: " + dir_.file("reduce.comp16u.spv"));
}

TEST(TvkShaderFileName, Variants) {
    EXPECT_EQ(tvk::shaderFileName("mosaic.vert"), "mosaic.vert.spv");
    EXPECT_EQ(tvk::shaderFileName("pyramid_step.comp", DT_UINT8), "pyramid_step.comp8u.spv");
    EXPECT_EQ(tvk::shaderFileName("ncc/x.comp", 3), "ncc/x.comp3.spv");
    EXPECT_EQ(tvk::shaderFileName("ncc/reprojected_neighb_image_zncc.comp", 1, DT_FLOAT32),
              "ncc/reprojected_neighb_image_zncc.comp132f.spv");
    EXPECT_EQ(tvk::shaderFileName("mosaic.frag", 4, DT_UINT16, DT_FLOAT16), "mosaic.frag416u16f.spv");
    // Every variant the texturing stages name is one of the built-in table's names.
    EXPECT_EQ(tvk::rootShaders().count(tvk::shaderFileName("mosaic.frag", 4, DT_UINT16, DT_FLOAT16)), 1u);
}

}  // namespace
