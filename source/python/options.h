#pragma once

// The user's general preferences in one value record. The current record of the process is an immutable
// snapshot: readers take `globalOptions()` and keep it as long as they need it; applying a record (the
// application shell's apply, which also brings the running application in line) swaps the snapshot whole,
// so that a reader on another thread never sees a half-assigned record.

#include "core/packed_color.h"
#include "python/settings_interface.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A colour of the record; none is an invalid colour (a stored text that names no colour).
using OptionsColor = std::optional<PackedColor>;

// Red, green, blue and alpha bytes.
OptionsColor optionsColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha = 255);

class Options {
public:
    std::string language = "en";
    bool log_enable = false;
    std::string log_path;
    bool check_updates = true;
    bool enable_rich_console = true;
    OptionsColor default_model_color = optionsColor(128, 128, 176);
    OptionsColor default_shape_color = optionsColor(225, 225, 225);
    std::int32_t project_compression = 6;
    bool project_keep_keypoints = false;
    bool project_keep_depth_maps = true;
    bool project_absolute_paths = false;
    bool strip_camera_ext = true;
    bool attach_markers = false;
    bool refine_markers = false;
    bool open_shape_properties = true;
    bool copy_shape_description = true;
    bool ignore_marker_reference = false;
    bool enable_exclude_corners = false;
    bool enable_refine_roof_edges = false;
    bool enable_experimental_features = false;
    bool enable_obsolete_options = false;
    bool subdivide_tasks = true;
    bool load_xmp_calibration = true;
    bool load_xmp_orientation = true;
    bool load_xmp_accuracy = false;
    bool load_xmp_shutter = false;
    bool load_xmp_antenna = false;
    bool load_exif_thumbnails = false;
    bool load_rpc_txt = false;
    std::string network_host = "127.0.0.1";
    std::int32_t network_port = 5840;
    std::string network_root_path;
    bool network_enable = false;
    std::int32_t network_workitem_size_cameras = 20;
    std::int32_t network_workitem_size_tiles = 10;
    std::int32_t network_max_workgroup_size = 100;
    std::string cloud_host_auth = "https://account.cloud.tavisol.com";
    std::string cloud_host_api = "https://api.cloud.tavisol.com";
    bool cloud_enable = false;
    std::string cloud_login;
    // Kept in the credential store, never in the settings file.
    std::string cloud_password;
    bool cloud_publish = false;
    std::int32_t cloud_max_retries = 4;
    std::int32_t cloud_max_parts = 10000;
    std::int32_t cloud_part_size_mb = 16;
    bool space_mouse_enable = false;
    bool stealth_zmouse_enable = false;
    bool stealth_mouse_enable = false;
    std::string stealth_mouse_port;
    bool stealth_vmouse_enable = false;
    std::string stealth_vmouse_port;
    std::int32_t snap_type = 0;
    bool snap_2d = false;
    std::string basemap_satellite_url;
    std::string basemap_map_url;
    std::string basemap_terrain_url;

    // Fills every field from the store, an absent key keeping the field as it is.
    void load(SettingsInterface& settings);
    // Writes every field that differs from what is stored or, when absent, from the built-in default. The
    // four enable switches are read but never written.
    void save(SettingsInterface& settings) const;

    bool operator==(const Options&) const = default;
};

// The key under which the cloud password is kept.
extern const char* const kCloudPasswordKey;

// The current options; the built-in defaults until a record is made current.
std::shared_ptr<const Options> globalOptions();
// Makes the record current (the swap of the shell's apply; the consequences are the shell's).
void setCurrentOptions(const Options& options);

// The default colour of shapes follows the record's "main/default_shape_color" after every load (the shapes
// library installs its setter when it lands).
using ShapeColorSetter = void (*)(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
void setShapeDefaultColorSetter(ShapeColorSetter setter);
