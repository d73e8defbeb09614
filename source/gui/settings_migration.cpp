/*
 * Renames stored processing settings, so that values saved under earlier keys are found under the
 * current ones. A fixed table is walked from top to bottom, and each pair of keys goes to one
 * function that decides whether the value can move. All of this happens in the settings store's
 * memory; the file changes only when the store is saved. The settings must therefore be loaded
 * before the migration. A second run finds nothing to do for a value already moved, because its
 * old key is gone.
 */
#include "gui/application.h"

#include <QVariant>

namespace {

// One rename. In the table no row's new key is another row's old key, so a value moves at most
// once in a pass. A row added to continue an earlier rename has to stand below the row that fills
// its old key, or the value would get only halfway in that pass.
struct MovedKey {
    // The complete old key, not a prefix: keys below it are not renamed along with it. It should
    // not name a parent of settings that must survive, since a successful move drops everything
    // below it.
    const char* from;
    // The complete current key. Where two rows share it, as with "BuildPointCloud/density", the
    // upper row has the first claim, and the lower one moves its value only if the key is still
    // free.
    const char* to;
};

// Earlier keys of processing parameters and their current keys (task name, "/", parameter name), applied in
// this order. Some old keys appear twice and some new keys take from two old ones: the first row that can
// move a value wins, so the order matters.
const MovedKey kMovedKeys[] = {
    {"main/match_downscale", "MatchPhotos/downscale"},
    {"main/match_preselection_generic", "MatchPhotos/generic_preselection"},
    {"main/match_preselection_reference", "MatchPhotos/reference_preselection"},
    {"main/match_preselection_reference_mode", "MatchPhotos/reference_preselection_mode"},
    {"main/match_filter_mask", "MatchPhotos/filter_mask"},
    {"main/match_mask_tiepoints", "MatchPhotos/mask_tiepoints"},
    {"main/match_filter_stationary_points", "MatchPhotos/filter_stationary_points"},
    {"main/match_point_limit", "MatchPhotos/keypoint_limit"},
    {"main/match_tiepoint_limit", "MatchPhotos/tiepoint_limit"},
    {"main/match_trees", "MatchPhotos/ntrees"},
    {"main/match_neighbours", "MatchPhotos/neighbour_checks"},
    {"main/match_preselection_generic_limit", "MatchPhotos/generic_preselection_limit"},
    {"main/match_preselection_generic_level", "MatchPhotos/generic_preselection_level"},
    {"main/match_preselection_generic_reduce", "MatchPhotos/generic_preselection_reduce"},
    {"main/match_preselection_reference_neighbors", "MatchPhotos/reference_preselection_neighbors"},
    {"main/match_filter_matches", "MatchPhotos/filter_matches"},
    {"main/match_binary", "MatchPhotos/binary_features"},
    {"main/match_guided_matching_neighbors", "MatchPhotos/guided_matching_neighbors"},
    {"main/match_filter_weak_points", "MatchPhotos/filter_weak_points"},
    {"main/match_downscale", "AlignChunks/downscale"},
    {"main/match_select_pairs", "AlignChunks/generic_preselection"},
    {"main/match_point_limit", "AlignChunks/keypoint_limit"},
    {"main/match_blob_threshold", "AlignChunks/match_blob_threshold"},
    {"main/match_ntrees", "AlignChunks/match_ntrees"},
    {"main/match_neighbour_checks", "AlignChunks/match_neighbour_checks"},
    {"main/align_adaptive_fitting", "AlignCameras/adaptive_fitting"},
    {"main/align_hierarchical_thresh", "AlignCameras/hierarchical_threshold"},
    {"main/align_adaptive_fitting", "OptimizeCameras/adaptive_fitting"},
    {"main/optimize_corrections_order", "OptimizeCameras/corrections_order"},
    {"main/optimize_corrections_reduced", "OptimizeCameras/corrections_reduced"},
    {"main/depth_downscale", "BuildDepthMaps/downscale"},
    {"main/depth_filter_mode", "BuildDepthMaps/filter_mode"},
    {"main/depth_max_neighbors", "BuildDepthMaps/max_neighbors"},
    {"main/depth_point_threshold", "BuildDepthMaps/point_threshold"},
    {"main/depth_image_cache_size", "BuildDepthMaps/image_cache_size"},
    {"main/depth_optimize_range", "BuildDepthMaps/optimize_range"},
    {"main/depth_enable_hierarchical", "BuildDepthMaps/enable_hierarchical"},
    {"main/depth_max_gpu_multiplier", "BuildDepthMaps/max_gpu_multiplier"},
    {"main/dog_filter_threshold", "BuildDepthMaps/dog_filter_threshold"},
    {"main/depth_build_lod", "BuildDepthMaps/build_lod"},
    {"main/depth_pm_enable", "BuildDepthMaps/pm_enable"},
    {"main/depth_pm_point_threshold", "BuildDepthMaps/pm_point_threshold"},
    {"main/depth_pm_max_neighbors", "BuildDepthMaps/pm_max_neighbors"},
    {"main/depth_pm_subsample_neighbors", "BuildDepthMaps/pm_subsample_neighbors"},
    {"main/depth_pm_max_gpu_multiplier", "BuildDepthMaps/pm_max_gpu_multiplier"},
    {"main/dense_cloud_colors", "BuildPointCloud/point_colors"},
    {"main/dense_cloud_confidence", "BuildPointCloud/point_confidence"},
    {"main/dense_cloud_max_neighbors", "BuildPointCloud/max_neighbors"},
    {"BuildDenseCloud/point_colors", "BuildPointCloud/point_colors"},
    {"BuildDenseCloud/point_confidence", "BuildPointCloud/point_confidence"},
    {"BuildDenseCloud/max_neighbors", "BuildPointCloud/max_neighbors"},
    {"main/dense_cloud_density", "BuildPointCloud/density"},
    {"BuildDenseCloud/density", "BuildPointCloud/density"},
    {"main/mesh_surface_type", "BuildModel/surface_type"},
    {"main/mesh_interpolation", "BuildModel/interpolation"},
    {"main/mesh_face_count_mode", "BuildModel/face_count"},
    {"main/mesh_face_count_custom", "BuildModel/face_count_custom"},
    {"main/mesh_source_data", "BuildModel/source_data"},
    {"main/mesh_vertex_colors", "BuildModel/vertex_colors"},
    {"main/mesh_trimming_radius", "BuildModel/trimming_radius"},
    {"main/mesh_sharpness", "BuildModel/sharpness"},
    {"main/mesh_visibility_trimming_radius", "BuildModel/visibility_trimming_radius"},
    {"main/mesh_tvl1", "BuildModel/tvl1_mesh"},
    {"main/mesh_tvl1_strong_suppression", "BuildModel/tvl1_mesh_strong_suppression"},
    {"main/mesh_tvl1_multi_gpu_lower_ram", "BuildModel/tvl1_mesh_gpu_data_oom_guard"},
    {"main/mesh_tgv_ooc_enabled", "BuildModel/ooc_tgv_mesh"},
    {"main/mesh_tgv_ooc_working_dir", "BuildModel/ooc_working_dir"},
    {"main/mesh_tgv_ooc_interpolation_strength", "BuildModel/ooc_trimming_softness"},
    {"main/mesh_tgv_ooc_compression_level", "BuildModel/ooc_compression_level"},
    {"main/mesh_tgv_ooc_functional", "BuildModel/ooc_functional"},
    {"main/mesh_tgv_ooc_functional_sigma", "BuildModel/ooc_functional_sigma"},
    {"main/mesh_tgv_ooc_functional_lambda_tv", "BuildModel/ooc_functional_lambda_tv"},
    {"main/mesh_tgv_ooc_functional_lambda_tgv", "BuildModel/ooc_functional_lambda_tgv"},
    {"main/mesh_tgv_ooc_functional_lambda_data", "BuildModel/ooc_functional_lambda_data"},
    {"main/mesh_tgv_ooc_additional_monocubes", "BuildModel/ooc_additional_monocubes"},
    {"main/mesh_tgv_ooc_global_decimation", "BuildModel/ooc_global_decimation"},
    {"main/mesh_tgv_ooc_depthmaps_levels", "BuildModel/ooc_depthmaps_levels"},
    {"main/mesh_decimate_target", "DecimateModel/face_count"},
    {"main/refine_downscale", "RefineModel/downscale"},
    {"main/refine_niterations", "RefineModel/iterations"},
    {"main/refine_smoothness", "RefineModel/smoothness"},
    {"RefineMesh/downscale", "RefineModel/downscale"},
    {"RefineMesh/iterations", "RefineModel/iterations"},
    {"RefineMesh/smoothness", "RefineModel/smoothness"},
    {"main/refine_max_gpu_multiplier", "RefineModel/max_gpu_multiplier"},
    {"RefineMesh/max_gpu_multiplier", "RefineModel/max_gpu_multiplier"},
    {"main/texture_mapping_mode", "BuildUV/mapping_mode"},
    {"main/texture_count", "BuildUV/page_count"},
    {"main/texture_orthophoto_thresh", "BuildUV/orthophoto_thresh"},
    {"main/texture_decimate_target", "BuildUV/decimate_target"},
    {"main/texture_adaptive_resolution", "BuildUV/adaptive_resolution"},
    {"main/texture_blending_mode", "BuildTexture/blending_mode"},
    {"main/texture_size", "BuildTexture/texture_size"},
    {"main/texture_interpolation", "BuildTexture/fill_holes"},
    {"main/texture_ghosting_filter", "BuildTexture/ghosting_filter"},
    {"main/texture_type", "BuildTexture/texture_type"},
    {"main/texture_occlusion_rays", "BuildTexture/occlusion_rays"},
    {"main/texture_occlusion_fairness", "BuildTexture/occlusion_fairness"},
    {"main/texture_occlusion_gain", "BuildTexture/occlusion_gain"},
    {"main/texture_interpolate_misses", "BuildTexture/interpolate_misses"},
    {"main/texture_enable_gpu", "BuildTexture/enable_gpu"},
    {"main/texture_clamp_range", "BuildTexture/clamp_range"},
    {"main/tiles/tile_size", "BuildTiledModel/tile_size"},
    {"main/tiles/face_count", "BuildTiledModel/face_count"},
    {"main/tiles/texture_ghosting_filter", "BuildTiledModel/ghosting_filter"},
    {"main/tiles/texture_enable_gpu", "BuildTiledModel/texture_enable_gpu"},
    {"main/tiles/use_uvatlas", "BuildTiledModel/use_uvatlas"},
    {"main/tiles/build_lod", "BuildTiledModel/build_lod"},
    {"main/tiles/block_size_reduction", "BuildTiledModel/block_size_reduction"},
    {"main/mesh_tvl1", "BuildTiledModel/tvl1_mesh"},
    {"main/mesh_tvl1_strong_suppression", "BuildTiledModel/tvl1_mesh_strong_suppression"},
    {"main/mesh_tvl1_multi_gpu_lower_ram", "BuildTiledModel/tvl1_mesh_gpu_data_oom_guard"},
    {"main/tiles/mesh_tvl1_volumetric_masks", "BuildTiledModel/tvl1_mesh_volumetric_masks"},
    {"main/ortho_hole_filling_depth", "BuildOrthomosaic/hole_filling_depth"},
    {"main/ortho_expansion_limit", "BuildOrthomosaic/expansion_limit"},
    {"main/smart_seamlines_downscale_level", "BuildOrthomosaic/seamlines_downscale_level"},
    {"main/smooth_strength", "SmoothModel/strength"},
    {"main/smooth_selected", "SmoothModel/apply_to_selection"},
    {"main/smooth_fix_borders", "SmoothModel/fix_borders"},
    {"main/mesh_sample_spacing", "SamplePoints/points_spacing"},
    {"main/dense_classify_max_angle", "ClassifyGroundPoints/max_angle"},
    {"main/dense_classify_max_distance", "ClassifyGroundPoints/max_distance"},
    {"main/dense_classify_cell_size", "ClassifyGroundPoints/cell_size"},
    {"main/classification/path_to_model", "ClassifyPoints/path_to_model"},
    {"main/masks/defocus_enabled", "GenerateMasks/mask_defocus"},
    {"main/defocus/fix_coverage", "GenerateMasks/fix_coverage"},
    {"main/defocus/blur_radius", "GenerateMasks/blur_threshold"},
    {"main/defocus/decimate_ratio", "GenerateMasks/decimate_ratio"},
    {"main/defocus/debug_mode", "GenerateMasks/debug_mode"},
    {"main/targets/target_type", "DetectMarkers/target_type"},
    {"main/targets/target_tolerance", "DetectMarkers/tolerance"},
    {"main/targets/target_filter_mask", "DetectMarkers/filter_mask"},
    {"main/targets/target_inverted", "DetectMarkers/inverted"},
    {"main/targets/target_noparity", "DetectMarkers/noparity"},
    {"main/targets/target_maximum_residual", "DetectMarkers/maximum_residual"},
    {"main/targets/target_extended", "DetectMarkers/extended"},
    {"main/generate_masks", "DetectFiducials/generate_masks"},
    {"main/powerlines_group_size", "DetectPowerlines/group_size"},
    {"main/powerlines_debug_shapes", "DetectPowerlines/debug_shapes"},
};

}  // namespace

// Moves one value unless the old key is absent or the new key already holds a value (then the old stays). An
// old key that only has keys below it holds no value to move and is left alone rather than dropped.
void moveSetting(SettingsStore& store, const QString& from, const QString& to) {
    // Both tests also answer true for a key that merely has others below it, so a new key with
    // children counts as taken. With "main/dense_cloud_density" and "BuildDenseCloud/density" both
    // stored, the first is moved; the second then finds "BuildPointCloud/density" occupied and
    // stays where it is. A value the user has already set under the current key is never
    // overwritten.
    if (!store.contains(from) || store.contains(to)) return;
    // The variant is handed on as cached, without conversion to the type the new parameter uses: a
    // number that came from the file as text is still text under its new key.
    const QVariant value = store.value(from);
    // Reached when the old key passed the test above only because of its children. Without this
    // return, the removal below would delete those children although nothing had been moved.
    if (!value.isValid()) return;
    // The store skips a new entry whose value equals the default it is given. An invalid variant
    // serves as that default here, so that a value which happens to be the parameter's usual
    // default is stored too, instead of being skipped and then lost with the old key.
    store.setValue(to, value, QVariant());
    // Comes after the copy, so the value is under its new key before the old one goes. Removing
    // also erases every key below the old one; a new key placed below its own old key would be
    // wiped out again here. The removal is what lets a later row with the same old key find
    // nothing.
    store.remove(from);
}

// Has to run after the store is loaded and before the current keys are read, otherwise readers get
// defaults for values that still sit under earlier keys. If the program ends before the store is
// saved, the file still has the old keys and the next run can repeat the moves.
void Application::migrateSettings() {
    // The store puts its current group in front of each key, while the table holds complete keys,
    // so no group may be set during the migration; with group "main" the first row would look for
    // "main/main/match_downscale".
    SettingsStore& store = ApplicationBase::settings();
    // Take "main/match_downscale" with the value 2, which appears in two rows. If
    // "MatchPhotos/downscale" is free, it receives the 2, the old key disappears and the later
    // "AlignChunks/downscale" row does nothing. If "MatchPhotos/downscale" is already set, the
    // first row is skipped and the 2 goes to "AlignChunks/downscale", provided that is free.
    // Reordering the rows would change which task inherits the value.
    for (const MovedKey& row : kMovedKeys)
        moveSetting(store, QString::fromLatin1(row.from), QString::fromLatin1(row.to));
}
