/*
 * Builds three maps from shader path to SPIR-V words and looks paths up in them. The build
 * functions compose each path from a base name plus a stage or a variant suffix and enter it with
 * an empty word list; the root table then gets real words for its four pyramid step paths. The
 * tables are made on first use and stay unchanged afterwards. An empty result of findShaderWords
 * means either a path listed without words or one not listed at all.
 */
#include "gpu/ocl_shader_tables.h"

#include <initializer_list>

#include "gpu/tvk2_kernel.h"

namespace tvk2::programs {
const SpirvProgram& pyramid_step_comp();
const SpirvProgram& pyramid_step_32u_comp();
}  // namespace tvk2::programs

namespace tvk {
namespace {

const char* const kPixelTypes[] = {"32f", "8u", "16u", "32u"};

// "<channels><pixel type><accumulation>": channels slowest, then accumulation, pixel type fastest.
std::vector<std::string> accumulationVariants() {
    // Gives 4 x 2 x 4 = 32 suffixes: first "132f32f" (one channel, 32f pixels, 32f accumulation),
    // then "18u32f", and "432u16f" last.
    std::vector<std::string> out;
    for (int channels = 1; channels <= 4; ++channels)
        for (const char* accumulation : {"32f", "16f"})
            for (const char* type : kPixelTypes) out.push_back(std::to_string(channels) + type + accumulation);
    return out;
}

std::vector<std::string> channelVariants() {
    // 4 x 4 = 16 suffixes without an accumulation part, "132f" to "432u".
    std::vector<std::string> out;
    for (int channels = 1; channels <= 4; ++channels)
        for (const char* type : kPixelTypes) out.push_back(std::to_string(channels) + type);
    return out;
}

// emplace leaves an existing entry alone, so listing a path again cannot wipe words already
// assigned to it.
void add(ShaderTable& table, const std::string& path) { table.emplace(path, std::vector<uint32_t>{}); }

void addStages(ShaderTable& table, const std::string& base, std::initializer_list<const char*> stages) {
    // The dot is added here: base "mosaic" and stage "vert" give "mosaic.vert.spv".
    for (const char* stage : stages) add(table, base + "." + stage + ".spv");
}

void addVariants(ShaderTable& table, const std::string& base, const std::vector<std::string>& suffixes) {
    // No separator is added, so the base has to end in its stage already: "reduce.comp" and "8u"
    // give "reduce.comp8u.spv".
    for (const auto& suffix : suffixes) add(table, base + suffix + ".spv");
}

// Picks the iterator-range constructor, since the two pointers do not convert to strings. The 4 is
// the length of kPixelTypes and has to change with it.
std::vector<std::string> typeVariants() { return {kPixelTypes, kPixelTypes + 4}; }

ShaderTable buildRoot() {
    ShaderTable t;
    for (const char* base : {"winners_mosaic", "occlusions", "render_to_camera", "render_to_camera_val", "depth_only",
                             "winners_weight"})
        addStages(t, base, {"vert", "tesc", "tese", "frag"});
    // Only the fragment stage varies with channels, pixel type and accumulation, so each base
    // lists 3 + 32 paths.
    for (const char* base : {"mosaic", "ghosting", "outlier_mask"}) {
        addStages(t, base, {"vert", "tesc", "tese"});
        addVariants(t, std::string(base) + ".frag", accumulationVariants());
    }
    addVariants(t, "variation.frag", accumulationVariants());
    for (const char* base : {"resolution_disparity", "dt_log", "dt_brute_force_5x5", "transpose", "weight_lo",
                             "weight_hi_blur", "reduce_outliers2", "speckles_lcl", "speckles_gbl", "speckles_x",
                             "speckles_y", "speckles_stats", "speckles_ndiff", "speckles_clear_components",
                             "weight_lo_occlusions", "weight_lo_occlusions_outliers", "estimate_viewport", "memset",
                             "apply_mask"})
        addStages(t, base, {"comp"});
    for (const char* base : {"reduce.comp", "unpack_image.comp", "gauss_filter.comp", "pyramid_step.comp"})
        addVariants(t, base, typeVariants());
    // The modules this build compiles. The 8- and 16-bit variants read their normalised texels as floats.
    for (const char* type : {"8u", "16u", "32f"})
        t[std::string("pyramid_step.comp") + type + ".spv"] = tvk2::programs::pyramid_step_comp().code();
    // Indexing replaces the empty list that addVariants entered. For an unlisted path it would
    // insert a new entry instead, so the spelling has to match the composed one.
    t["pyramid_step.comp32u.spv"] = tvk2::programs::pyramid_step_32u_comp().code();
    addVariants(t, "final_blending.comp", accumulationVariants());
    addVariants(t, "avg_post.comp", accumulationVariants());
    // 24 + 105 + 32 + 19 + 16 + 64 = 260 paths; the pyramid step assignments add none.
    return t;
}

ShaderTable buildColorizeModel() {
    ShaderTable t;
    addStages(t, "colorize_model/depth_only", {"vert", "tesc", "tese", "frag"});
    return t;
}

ShaderTable buildNcc() {
    ShaderTable t;
    for (const char* base : {"ncc/depth_and_face_id", "ncc/edge_id", "ncc/occlusion_edges"})
        addStages(t, base, {"vert", "tesc", "tese", "frag"});
    addStages(t, "ncc/enblend_camera_into_atlas", {"vert", "tesc", "tese"});
    addVariants(t, "ncc/enblend_camera_into_atlas.frag", accumulationVariants());
    for (const char* base :
         {"ncc/build_mask_from_high_freq_weight", "ncc/distance_via_bfs", "ncc/distances_to_weights",
          "ncc/downscale_low_freq_level", "ncc/edge_id_quality_mergesort", "ncc/edge_id_quality_small_proj",
          "ncc/edge_id_quality_trivial_reduction", "ncc/estimate_camera_high_freq_weight_if_winner",
          "ncc/estimate_camera_high_mask_from_occlusions", "ncc/estimate_faces_nadirness",
          "ncc/estimate_faces_resolution_face_id_sum", "ncc/estimate_faces_resolution_small_area_proj",
          "ncc/estimate_faces_resolution_update_max2", "ncc/estimate_faces_zncc_quality_face_id_sum",
          "ncc/estimate_faces_zncc_quality_small_area_proj", "ncc/estimate_faces_zncc_quality_update_max2",
          "ncc/heat_diffusion_blur_with_constraints", "ncc/reprojected_neighb_image_zncc_min_filter"})
        addStages(t, base, {"comp"});
    // The stored base spells "downcsale"; the rendering layer asks for it that way.
    for (const char* base : {"ncc/build_downscaled_image_wrt_mask.comp",
                             "ncc/build_interpolated_masked_pixels_from_pyramid.comp",
                             "ncc/reproject_neighb_image.comp", "ncc/reprojected_neighb_image_downcsale.comp"})
        addVariants(t, base, typeVariants());
    addVariants(t, "ncc/reprojected_neighb_image_zncc.comp", channelVariants());
    // 12 + 35 + 18 + 16 + 16 = 97 paths.
    return t;
}

}  // namespace

const ShaderTable& rootShaders() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static const ShaderTable table = buildRoot();
    return table;
}

const ShaderTable& colorizeModelShaders() {
    static const ShaderTable table = buildColorizeModel();
    return table;
}

const ShaderTable& nccShaders() {
    static const ShaderTable table = buildNcc();
    return table;
}

std::vector<uint32_t> findShaderWords(const std::string& path) {
    std::vector<uint32_t> words;
    for (const ShaderTable* table : {&rootShaders(), &colorizeModelShaders(), &nccShaders()}) {
        auto it = table->find(path);
        // The loop runs on after a match, and an empty entry is skipped, so a later table can
        // replace earlier words but not erase them. With the present paths the folder prefixes
        // keep the keys of the tables apart.
        if (it != table->end() && !it->second.empty()) words = it->second;
    }
    return words;
}

}  // namespace tvk
