/*
 * Moves one preferences record between the settings store, the credential store and the
 * process-wide snapshot. A single table pairs each settings key with a pointer to a field, and
 * load and save both walk it, converting through one pair of functions, so a key is read and
 * written by the same rules. The cloud password stays outside the table and goes through the
 * credential store. Loading fills only the record it is called on; other readers see the values
 * once that record is passed to setCurrentOptions, which swaps the shared snapshot. Loading also
 * hands the default shape colour to an installed setter.
 */
#include "python/options.h"

#include "python/credential_store.h"

#include <atomic>
#include <cctype>
#include <variant>
#include <vector>

// The same text is the key in the settings file and in the credential store. It is deliberately
// absent from the table of entries, since a row there would make save write the password to the
// settings file.
const char* const kCloudPasswordKey = "main/cloud/password";

// Red sits in the lowest byte and alpha in the highest: (128, 128, 176, 255) packs to 0xFFB08080.
// Each byte is widened to 32 unsigned bits before the shift, because an alpha of 128 or more
// shifted by 24 would not fit a signed int.
OptionsColor optionsColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    return PackedColor(static_cast<std::uint32_t>(red) | (static_cast<std::uint32_t>(green) << 8) |
                       (static_cast<std::uint32_t>(blue) << 16) | (static_cast<std::uint32_t>(alpha) << 24));
}

namespace {

// How one key is read: "main/log_enable" is read as an integer, any other value than 0 meaning true.
struct IntegerFlag {
    // Wrapped in a type of its own so that the variant can tell this field from a plain bool,
    // whose pointer type would otherwise be the same.
    bool Options::*field;
};

using Field = std::variant<std::string Options::*, bool Options::*, std::int32_t Options::*, OptionsColor Options::*,
                           IntegerFlag>;

// One row of the table. The type of the field pointer selects the variant alternative, and with it
// the conversion used in both directions, so a row needs no separate type tag.
struct Entry {
    const char* key;
    Field field;
    // Read by load, never written by save: changed only by editing the key in the store itself.
    bool readOnly = false;
};

// Built on the first call and shared afterwards. A new preference needs a field in Options and a
// row here; without the row it keeps its default and is neither loaded nor saved. The trailing
// true on four rows sets readOnly.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = {
        {"main/language", &Options::language},
        {"main/log_enable", IntegerFlag{&Options::log_enable}},
        {"main/log_path", &Options::log_path},
        {"main/check_updates", &Options::check_updates},
        {"main/console/enable_rich_console", &Options::enable_rich_console},
        {"main/default_model_color", &Options::default_model_color},
        {"main/default_shape_color", &Options::default_shape_color},
        {"main/project_compression", &Options::project_compression},
        {"main/project_keep_keypoints", &Options::project_keep_keypoints},
        {"main/project_keep_depth_maps", &Options::project_keep_depth_maps},
        {"main/project_absolute_paths", &Options::project_absolute_paths},
        {"main/strip_camera_ext", &Options::strip_camera_ext},
        {"main/attach_markers", &Options::attach_markers},
        {"main/refine_markers", &Options::refine_markers},
        {"main/open_shape_properties", &Options::open_shape_properties},
        {"main/copy_shape_description", &Options::copy_shape_description},
        {"main/ignore_marker_reference", &Options::ignore_marker_reference},
        {"main/enable_exclude_corners", &Options::enable_exclude_corners, true},
        {"main/enable_refine_roof_edges", &Options::enable_refine_roof_edges, true},
        {"main/enable_experimental_features", &Options::enable_experimental_features, true},
        {"main/enable_obsolete_options", &Options::enable_obsolete_options, true},
        {"main/subdivide_tasks", &Options::subdivide_tasks},
        {"main/load_xmp_calibration", &Options::load_xmp_calibration},
        {"main/load_xmp_orientation", &Options::load_xmp_orientation},
        {"main/load_xmp_accuracy", &Options::load_xmp_accuracy},
        {"main/load_xmp_shutter", &Options::load_xmp_shutter},
        {"main/load_xmp_antenna", &Options::load_xmp_antenna},
        {"main/load_exif_thumbnails", &Options::load_exif_thumbnails},
        {"main/load_rpc_txt", &Options::load_rpc_txt},
        {"main/network/host", &Options::network_host},
        {"main/network/port", &Options::network_port},
        {"main/network/root_path", &Options::network_root_path},
        {"main/network/enable", &Options::network_enable},
        {"main/network/workitem_size_cameras", &Options::network_workitem_size_cameras},
        {"main/network/workitem_size_tiles", &Options::network_workitem_size_tiles},
        {"main/network/max_workgroup_size", &Options::network_max_workgroup_size},
        {"main/cloud/host_auth", &Options::cloud_host_auth},
        {"main/cloud/host_api", &Options::cloud_host_api},
        {"main/cloud/enable", &Options::cloud_enable},
        {"main/cloud/login", &Options::cloud_login},
        {"main/cloud/publish", &Options::cloud_publish},
        {"main/cloud/max_retries", &Options::cloud_max_retries},
        {"main/cloud/max_parts", &Options::cloud_max_parts},
        {"main/cloud/part_size_mb", &Options::cloud_part_size_mb},
        {"main/navigation/space_mouse_enable", &Options::space_mouse_enable},
        {"main/navigation/stealth_zmouse_enable", &Options::stealth_zmouse_enable},
        {"main/navigation/stealth_mouse_enable", &Options::stealth_mouse_enable},
        {"main/navigation/stealth_mouse_port", &Options::stealth_mouse_port},
        {"main/navigation/stealth_vmouse_enable", &Options::stealth_vmouse_enable},
        {"main/navigation/stealth_vmouse_port", &Options::stealth_vmouse_port},
        {"main/snap_type", &Options::snap_type},
        {"main/snap_2d", &Options::snap_2d},
        {"main/basemap/satellite_url", &Options::basemap_satellite_url},
        {"main/basemap/map_url", &Options::basemap_map_url},
        {"main/basemap/terrain_url", &Options::basemap_terrain_url},
    };
    return table;
}

// An invalid colour becomes an empty Variant. colorOf turns that back into no colour, so the state
// survives a round trip as a default value in load.
Variant colorVariant(const OptionsColor& color) {
    return color ? Variant::fromValue(*color) : Variant();
}

// A stored colour: a colour value as it is, else the "#rrggbb" or "#aarrggbb" text; anything else is an
// invalid colour.
OptionsColor colorOf(const Variant& value) {
    // The type is tested before the value is taken, so a store that keeps real colour values
    // bypasses the text parsing below.
    if (value.type() == Variant::typeTag<PackedColor>())
        return value.value<PackedColor>();
    if (value.type() != Variant::String)
        return std::nullopt;
    const std::string text = value.toString();
    // Seven characters are the hash and six digits, nine are the hash and eight digits. Short
    // forms such as "#fff" and colour names are refused here.
    if (text.size() != 7 && text.size() != 9)
        return std::nullopt;
    if (text[0] != '#')
        return std::nullopt;
    // Every character after the hash must be a hexadecimal digit before parseColor sees the text.
    // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    for (size_t i = 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    return parseColor(text);
}

// The field's value as the store keeps it: booleans as 0 and 1.
Variant storedValue(const Options& options, const Field& field) {
    // The branch is chosen at compile time for each alternative. Strings and integers share the
    // last one, as both convert to a Variant directly; a new alternative in Field would land there
    // too unless it gets its own branch.
    return std::visit(
        [&](auto member) -> Variant {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, IntegerFlag>)
                return Variant(static_cast<std::int32_t>(options.*(member.field) ? 1 : 0));
            else if constexpr (std::is_same_v<Member, bool Options::*>)
                return Variant(static_cast<std::int32_t>(options.*member ? 1 : 0));
            else if constexpr (std::is_same_v<Member, OptionsColor Options::*>)
                return colorVariant(options.*member);
            else
                return Variant(options.*member);
        },
        field);
}

// The counterpart of storedValue: both must treat an alternative alike, since load passes the
// result of storedValue as the default and reads it back here. The last branch is left for
// strings.
void readValue(Options& options, const Field& field, const Variant& value) {
    std::visit(
        [&](auto member) {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, IntegerFlag>)
                options.*(member.field) = value.toInt32() != 0;
            else if constexpr (std::is_same_v<Member, bool Options::*>)
                options.*member = value.toBool();
            else if constexpr (std::is_same_v<Member, std::int32_t Options::*>)
                options.*member = value.toInt32();
            else if constexpr (std::is_same_v<Member, OptionsColor Options::*>)
                options.*member = colorOf(value);
            else
                options.*member = value.toString();
        },
        field);
}

// Null until a setter is installed. It is atomic so that installing one may overlap with a load on
// another thread.
std::atomic<ShapeColorSetter> shapeColorSetter{nullptr};

// A function-local static, so the built-in defaults exist from the first use whatever the order of
// static initialisation. The pointer must be reached through atomic_load and atomic_store alone; a
// plain read could race with a swap.
std::shared_ptr<const Options>& currentOptions() {
    static std::shared_ptr<const Options> current = std::make_shared<const Options>();
    return current;
}

}  // namespace

// Each field's present value is passed as the default, in stored form, so an absent key reads back
// what the field already had. With project_compression at 6 and no such key, 6 goes out as the
// default and returns as 6.
void Options::load(SettingsInterface& settings) {
    for (const Entry& entry : entries())
        readValue(*this, entry.field, settings.value(entry.key, storedValue(*this, entry.field)));

    // A password found in the settings file (written by an older version or by hand) moves to the
    // credential store and leaves the file.
    auto credentials = credentialStore();
    // The settings file takes precedence over the credential store. The password is stored before
    // the key is removed, so an exception while storing leaves it in the file. If neither place
    // has one, cloud_password keeps its value.
    if (settings.contains(kCloudPasswordKey)) {
        cloud_password = settings.value(kCloudPasswordKey, Variant(cloud_password)).toString();
        credentials->store(kCloudPasswordKey, cloud_password);
        settings.remove(kCloudPasswordKey);
    } else if (auto stored = credentials->load(kCloudPasswordKey)) {
        cloud_password = *stored;
    }

    // The pointer is read once, so the test and the call see the same setter. An invalid colour
    // skips the call, and alpha is not passed on.
    if (ShapeColorSetter setter = shapeColorSetter.load(); setter && default_shape_color)
        setter(default_shape_color->red(), default_shape_color->green(), default_shape_color->blue());
}

// A fresh record supplies the built-in defaults, which go to setValue next to the new value.
// Read-only rows are skipped, so a switch changed only in memory does not reach the store.
void Options::save(SettingsInterface& settings) const {
    const Options defaults;
    for (const Entry& entry : entries())
        if (!entry.readOnly)
            settings.setValue(entry.key, storedValue(*this, entry.field), storedValue(defaults, entry.field));

    auto credentials = credentialStore();
    // A missing password compares as empty text. The credential store is therefore written only on
    // a real change, and a record without a password creates no entry.
    const std::string stored = credentials->load(kCloudPasswordKey).value_or(std::string());
    if (stored != cloud_password)
        credentials->store(kCloudPasswordKey, cloud_password);
}

// The returned pointer shares ownership of the snapshot: a caller that holds it across a swap goes
// on reading the old values, and must call again to see new ones.
std::shared_ptr<const Options> globalOptions() {
    return std::atomic_load(&currentOptions());
}

// The record is copied into a new immutable object before the swap, so later changes to the
// argument do not reach readers.
void setCurrentOptions(const Options& options) {
    std::atomic_store(&currentOptions(), std::make_shared<const Options>(options));
}

// Installing a setter does not call it. The colour arrives with the next load, so install it
// before loading if the first load is to count.
void setShapeDefaultColorSetter(ShapeColorSetter setter) {
    shapeColorSetter.store(setter);
}
