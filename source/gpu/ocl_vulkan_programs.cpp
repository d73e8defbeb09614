/*
 * Builds the catalogue of GPU programs from one flat list of names and finds the variant of a step
 * that fits a pixel type, a channel count or a pyramid depth. Construction walks the list once:
 * each name yields a program pointer that is appended in order, counted towards its group and, if
 * the name belongs to a keyed family, entered in that family's table. The lookup functions turn
 * their arguments into the same key text and raise an assertion error when no entry matches.
 * Nothing here changes the registry after its construction.
 */
#include "gpu/ocl_vulkan_programs.h"

#include <cctype>
#include <deque>
#include <map>
#include <unordered_map>

#include "core/exceptions.h"

namespace tvk2::programs {
// Declared in a named namespace because the unnamed one below would give them internal linkage.
// The registry keeps the addresses of the returned objects, so these must live as long as it does.
const SpirvProgram& filter_speckles_disjoint_set_unions_step_comp();
const SpirvProgram& filter_speckles_wrt_disjoint_set_size_comp();
}  // namespace tvk2::programs

namespace tvk2 {
namespace {

// The programs of each engine group in registration order; each group ends with a null.
const char* const kNames[] = {
    // Model colorization
    "010_estimate_z_range_comp", "020_render_unscaled_depth_vert", "030_render_unscaled_depth_frag",
    "040_remove_depth_wrt_mask_comp", "042_initialize_images_T_8U_comp", "042_initialize_images_T_16U_comp",
    "042_initialize_images_T_32F_comp", "043_warp_image_roi_comp", "044_warp_image_T_8U_comp",
    "044_warp_image_T_16U_comp", "044_warp_image_T_32F_comp", "045_image_merge_T_8U_comp",
    "045_image_merge_T_16U_comp", "045_image_merge_T_32F_comp", "050_vertices_projection_comp",
    "060_filling_arrays_with_zeros_comp", "070_areas_accumulation_comp", "080_colors_accumulation_comp",
    nullptr,
    // Colour enhancement
    "001_initialize_images_T_8U_comp", "001_initialize_images_T_16U_comp", "001_initialize_images_T_32F_comp",
    "010_generate_photometric_mask_ud_comp", "011_generate_photometric_mask_lr_comp",
    "012_generate_photometric_mask_du_comp", "013_generate_photometric_mask_rl_comp",
    "020_get_local_amplification_comp", "030_apply_local_contrast_enhancement_comp",
    "040_apply_spatial_tonemapping_comp", "050_adjust_brightness_comp", "060_transform_to_linear_comp",
    "070_transform_graytone_to_color_comp", "080_transform_to_srgb_comp", "090_change_color_saturation_comp",
    "100_get_resulting_image_T_8U_comp", "100_get_resulting_image_T_16U_comp", "100_get_resulting_image_T_32F_comp",
    nullptr,
    // Out-of-core depth helpers
    "estimate_z_range_comp", "remove_depth_wrt_mask_comp", "remove_face_id_wrt_mask_comp",
    nullptr,
    // Camera focus quality
    "010_render_unscaled_depth_vert", "020_render_unscaled_depth_frag", "040_image_sobel_and_grad2_comp",
    "050_image_dx_dy_non_max_suppression_comp", "070_build_pog_level_comp", "080_build_dog_level_comp",
    "090_dog_level_is_extremum_comp", "100_suppress_dog_level_extremums_near_large_borders_comp",
    nullptr,
    // Camera-to-face quality
    "010_render_unscaled_depth_vert", "020_render_unscaled_depth_frag",
    "030_reproject_neighb_image_NCHANNELS_1_T_8U_comp", "030_reproject_neighb_image_NCHANNELS_3_T_8U_comp",
    "030_reproject_neighb_image_NCHANNELS_4_T_8U_comp", "030_reproject_neighb_image_NCHANNELS_1_T_16U_comp",
    "030_reproject_neighb_image_NCHANNELS_3_T_16U_comp", "030_reproject_neighb_image_NCHANNELS_4_T_16U_comp",
    "030_reproject_neighb_image_NCHANNELS_1_T_32F_comp", "030_reproject_neighb_image_NCHANNELS_3_T_32F_comp",
    "030_reproject_neighb_image_NCHANNELS_4_T_32F_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_1_T_8U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_3_T_8U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_4_T_8U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_1_T_16U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_3_T_16U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_4_T_16U_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_1_T_32F_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_3_T_32F_comp",
    "040_reprojected_neighb_image_downscale_NCHANNELS_4_T_32F_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_1_T_8U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_3_T_8U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_4_T_8U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_1_T_16U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_3_T_16U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_4_T_16U_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_1_T_32F_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_3_T_32F_comp",
    "060_reprojected_neighb_image_similarity_NCHANNELS_4_T_32F_comp",
    "070_reprojected_neighb_image_similarity_min_filter_comp", "075_combine_neighbs_similarities_pyramid_comp",
    "080_add_neighb_image_similarity_comp", "090_estimate_neighbs_aggregated_similarity_comp",
    nullptr,
    // Face and edge quality
    "010_update_face_quality_with_pixels_sum_comp", "020_update_face_quality_with_proj_sampling_comp",
    "110_update_edge_quality_with_pixels_sum_comp", "120_update_edge_quality_with_proj_sampling_comp",
    "210_fetch_resolution_for_faces_of_interest_comp", "220_estimate_faces_nadirness_comp",
    nullptr,
    // Faces resolution
    "010_render_unscaled_depth_and_face_id_vert", "020_render_unscaled_depth_and_face_id_frag",
    "030_face_id_from_framebuffer_to_buffer_comp", "040_sort_face_id_comp",
    "050_prefix_sum_mark_first_element_per_cluster_comp", "060_prefix_sum_reduce_comp",
    "070_prefix_sum_recover_comp", "080_prefix_sum_scatter_comp",
    "090_update_faces_resolution_with_pixels_count_comp", "100_update_faces_resolution_with_proj_area_comp",
    "110_update_faces_max_and_max2_comp", "210_check_if_any_face_is_detailed_enough_in_camera_comp",
    nullptr,
    // Atlas blending
    "110_render_depth_vert", "115_render_depth_frag", "120_render_unscaled_depth_and_face_id_vert",
    "125_render_unscaled_depth_and_face_id_frag", "126_estimate_is_face_a_backface_mask_comp",
    "127_filter_backface_speckles_comp", "128_occlusion_edges_vert", "131_occlusion_edges_frag",
    "132_compress_occlusions_comp", "133_uncompress_occlusions_comp", "135_estimate_is_camera_a_winner_mask_comp",
    "140_weights_heat_diffusion_comp", "144_weights_distances_via_bfs_comp", "145_weights_from_distances_comp",
    "150_pyramid_downscale_weights_comp", "155_image_sharpening_T_8U_comp", "155_image_sharpening_T_16U_comp",
    "155_image_sharpening_T_32F_comp", "160_pyramid_downscale_image_NCHANNELS_1_T_8U_comp",
    "160_pyramid_downscale_image_NCHANNELS_3_T_8U_comp", "160_pyramid_downscale_image_NCHANNELS_4_T_8U_comp",
    "160_pyramid_downscale_image_NCHANNELS_1_T_16U_comp", "160_pyramid_downscale_image_NCHANNELS_3_T_16U_comp",
    "160_pyramid_downscale_image_NCHANNELS_4_T_16U_comp", "160_pyramid_downscale_image_NCHANNELS_1_T_32F_comp",
    "160_pyramid_downscale_image_NCHANNELS_3_T_32F_comp", "160_pyramid_downscale_image_NCHANNELS_4_T_32F_comp",
    "170_weights_low_freqs_from_normal_and_flength_comp", "175_weights_low_freqs_min_filter_comp",
    "180_weights_low_freqs_blur_comp", "185_weights_low_freqs_fade_out_near_borders_comp",
    "190_quantize_weights_comp", "230_enblend_camera_into_atlas_vert",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_1_IMAGE_NCHANNELS_1_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_1_IMAGE_NCHANNELS_3_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_1_IMAGE_NCHANNELS_4_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_2_IMAGE_NCHANNELS_1_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_2_IMAGE_NCHANNELS_3_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_2_IMAGE_NCHANNELS_4_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_3_IMAGE_NCHANNELS_1_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_3_IMAGE_NCHANNELS_3_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_3_IMAGE_NCHANNELS_4_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_4_IMAGE_NCHANNELS_1_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_4_IMAGE_NCHANNELS_3_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_4_IMAGE_NCHANNELS_4_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_5_IMAGE_NCHANNELS_1_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_5_IMAGE_NCHANNELS_3_frag",
    "239_enblend_camera_into_atlas_ATLAS_ENBLENDING_PYRAMID_NLEVELS_5_IMAGE_NCHANNELS_4_frag",
    "350_extract_channel_comp",
    nullptr,
    // Neighbour selection
    "010_render_unscaled_depth_vert", "020_render_unscaled_depth_frag", "030_unproject_camera_points_comp",
    "040_select_neighbors_comp",
    nullptr,
    // Point projection
    "camera_project_comp", "camera_unproject_comp",
    nullptr,
    // Speckle filtering
    "filter_speckles_disjoint_set_unions_step_comp", "filter_speckles_wrt_disjoint_set_size_comp",
    nullptr,
};

// Titles are paired with the groups of kNames by position: the n-th null closes the n-th title. A
// new group therefore needs both its null and a title at the same place, otherwise later groups
// get the wrong title or the index runs past this array.
const char* const kGroups[] = {"Model colorization", "Colour enhancement", "Out-of-core depth helpers",
                               "Camera focus quality", "Camera-to-face quality", "Face and edge quality",
                               "Faces resolution", "Atlas blending", "Neighbour selection", "Point projection",
                               "Speckle filtering"};

// Families whose variants are looked up by key.
const char* const kPixelTypeFamilies[] = {"042_initialize_images", "044_warp_image", "045_image_merge",
                                          "001_initialize_images", "100_get_resulting_image", "155_image_sharpening"};
// Families with two tags in their names, channel count first and pixel type second. A family
// absent from these lists is still registered, but it gets no table, so a lookup by key fails for
// it.
const char* const kChannelFamilies[] = {"030_reproject_neighb_image", "040_reprojected_neighb_image_downscale",
                                        "060_reprojected_neighb_image_similarity", "160_pyramid_downscale_image"};
// Used both as the start of the names to recognise and as the table's name, so that filling and
// lookup agree.
const char* const kEnblend = "239_enblend_camera_into_atlas";

// Holds pointers into its own deque, so a copy would still refer to the programs of the original;
// one static instance is used and handed out by reference.
struct Registry {
    // Programs without a module. A deque keeps its elements in place when it grows at the end,
    // which the pointers in `all` and `tables` depend on; a vector would move them.
    std::deque<SpirvProgram> owned;
    // A name listed in several groups, such as "010_render_unscaled_depth_vert", has a separate
    // entry here for each occurrence.
    std::vector<const SpirvProgram*> all;
    std::vector<std::pair<std::string, size_t>> groups;
    // Family name, then variant key, then program. The key is "16U" for a pixel type, "3x16U" for
    // channels and type, "2x4" for levels and channels.
    std::unordered_map<std::string, std::unordered_map<std::string, const SpirvProgram*>> tables;

    // A single pass over kNames fills all four members. Reordering that list changes the
    // registration order seen by callers.
    Registry() {
        // Programs whose modules this build compiles; the others are named entries without a module.
        const std::map<std::string, const SpirvProgram& (*)()> built = {
            {"filter_speckles_disjoint_set_unions_step_comp", &programs::filter_speckles_disjoint_set_unions_step_comp},
            {"filter_speckles_wrt_disjoint_set_size_comp", &programs::filter_speckles_wrt_disjoint_set_size_comp},
        };
        // `group` indexes kGroups, while `count` is the number of names since the last null.
        size_t group = 0, count = 0;
        for (const char* name : kNames) {
            if (!name) {
                // The count is stored only on reaching a null, so the last group needs its closing
                // null too. The three names of the third group, for example, give {"Out-of-core
                // depth helpers", 3}.
                groups.emplace_back(kGroups[group++], count);
                count = 0;
                continue;
            }
            // The match is on the full name including its stage suffix; a key in `built` that
            // differs from the spelling in kNames would silently leave that program without a
            // module.
            auto module = built.find(name);
            // The accessor of a built program is called only when its name comes up in the list,
            // not while the map is filled. Any other name gets a new program with an empty blob
            // list, which still carries the name for later messages.
            const SpirvProgram* program =
                module != built.end() ? &module->second() : &owned.emplace_back(std::vector<SpirvBlob>{}, name);
            all.push_back(program);
            ++count;
            // Called for every program; names outside the keyed families pass through without
            // leaving an entry.
            tabulate(name, program);
        }
    }

    // Enters a variant into its family's table under the key its tags spell.
    void tabulate(const std::string& name, const SpirvProgram* program) {
        // The suffixes in the list, "_comp", "_vert" and "_frag", are all five characters long, so
        // one fixed cut serves them. A name with a suffix of another length would produce a wrong
        // key.
        const std::string stem = name.substr(0, name.size() - 5);  // without "_comp" / "_frag"
        // "044_warp_image_T_16U_comp" has the stem "044_warp_image_T_16U"; removing the prefix
        // "044_warp_image_T_" leaves the key "16U".
        for (const char* family : kPixelTypeFamilies) {
            const std::string prefix = std::string(family) + "_T_";
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that does not scan the rest of the name.
            if (stem.rfind(prefix, 0) == 0) tables[family][stem.substr(prefix.size())] = program;
        }
        for (const char* family : kChannelFamilies) {
            // The tag is part of the prefix, so a family name that merely begins another program's
            // name does not match.
            const std::string prefix = std::string(family) + "_NCHANNELS_";
            if (stem.rfind(prefix, 0) != 0) continue;
            const std::string rest = stem.substr(prefix.size());  // "<channels>_T_<type>"
            // For "030_reproject_neighb_image_NCHANNELS_3_T_16U_comp" the rest is "3_T_16U" and
            // the tag is at 1. The text before it is "3", the text 3 characters further on, past
            // "_T_", is "16U", and the key becomes "3x16U".
            const size_t tag = rest.find("_T_");
            tables[family][rest.substr(0, tag) + "x" + rest.substr(tag + 3)] = program;
        }
        // The enblend variants carry longer tags and no pixel type, so they are split separately
        // from the channel families.
        const std::string enblend = std::string(kEnblend) + "_ATLAS_ENBLENDING_PYRAMID_NLEVELS_";
        if (stem.rfind(enblend, 0) == 0) {
            const std::string rest = stem.substr(enblend.size());  // "<levels>_IMAGE_NCHANNELS_<channels>"
            const std::string channels = "_IMAGE_NCHANNELS_";
            // A stem ending in "NLEVELS_2_IMAGE_NCHANNELS_4" leaves "2_IMAGE_NCHANNELS_4"; cutting
            // out the middle tag gives the key "2x4", levels before channels as in
            // programForLevelsAndChannels.
            const size_t at = rest.find(channels);
            tables[kEnblend][rest.substr(0, at) + "x" + rest.substr(at + channels.size())] = program;
        }
    }
};

// A local static is built on first use, so a caller that runs during the static initialization of
// another source file also gets a complete registry. C++ makes this construction happen once even
// with concurrent callers.
const Registry& registry() {
    static const Registry instance;
    return instance;
}

// Built at start-up, before main, so that ids follow registration order.
const Registry& kStartup = registry();

// Both searches use find because the tables are const and a miss must not add an entry. An unknown
// family and an unknown key raise the same kind of error, with the family, the key and the line
// passed in by the caller.
const SpirvProgram& lookUp(const std::string& family, const std::string& key, int line) {
    const auto& tables = registry().tables;
    auto table = tables.find(family);
    if (table == tables.end()) throwAssertionError(family, line, key);
    auto entry = table->second.find(key);
    if (entry == table->second.end()) throwAssertionError(family, line, key);
    return *entry->second;
}

// Produces the spelling used in the program names. The type is checked first, so an unsupported
// one is reported by its own name and not as a missing key.
std::string pixelTypeKey(DataType type, int line) {
    if (type != DT_UINT8 && type != DT_UINT16 && type != DT_FLOAT32)
        throwAssertionError(std::string(DataTypeInfo(type).name), line);
    // The short name must equal "8U", "16U" or "32F" apart from letter case, since those are the
    // tags that tabulate stored.
    std::string key = DataTypeInfo(type).short_name;
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast.
    for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

// Refers to the registry's own vector, whereas registeredGroups returns a copy.
const std::vector<const SpirvProgram*>& registeredPrograms() { return registry().all; }

std::vector<std::pair<std::string, size_t>> registeredGroups() { return registry().groups; }

// Both uses of __LINE__ stand on one line, so a rejected type and a missing variant report the
// same place.
const SpirvProgram& programForPixelType(const std::string& family, DataType type) {
    return lookUp(family, pixelTypeKey(type, __LINE__), __LINE__);
}

// Channels are not range-checked here: 2 with uint8 forms "2x8U", which no listed name provides,
// so lookUp raises the error.
const SpirvProgram& programForChannelsAndType(const std::string& family, uint64_t channels, DataType type) {
    return lookUp(family, std::to_string(channels) + "x" + pixelTypeKey(type, __LINE__), __LINE__);
}

// The range test reports the two numbers separately. A channel count of 2 passes it, but the list
// has variants for 1, 3 and 4 only, so that request ends in lookUp's error.
const SpirvProgram& programForLevelsAndChannels(uint64_t levels, uint64_t channels) {
    if (levels < 1 || levels > 5 || channels < 1 || channels > 4)
        throwAssertionError(std::string(kEnblend), __LINE__, levels, channels);
    return lookUp(kEnblend, std::to_string(levels) + "x" + std::to_string(channels), __LINE__);
}

}  // namespace tvk2
