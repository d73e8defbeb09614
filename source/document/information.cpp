// Rows, value conventions, the rows every asset sheet shares, and the processing parameter groups that the
// tasks' recorded metadata turns into.

#include "document/information.h"

#include <ctime>
#include <set>

#include "core/number_text.h"
#include "core/text_forms.h"
#include "core/text_utils.h"
#include "core/variant.h"
#include "crs/display_text.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "image/metadata/object.h"
#include "image/metadata/project_info.h"

namespace {

// Turns metadata recorded by processing tasks into titled groups of label and value rows, and
// supplies the row type and the shared rows that the asset sheets build on. A parameter function
// reads keys of the form task/parameter, maps stored codes to names through small tables, and
// collects the rows in one group before moving it to the sheet. Missing keys usually mean a
// missing row, which the helpers achieve by passing on an empty name or empty text. Labels and
// names are translated as the rows are made, in the context of the dialog they belong to.
std::string stripColon(const std::string& name) {
    if (!name.empty() && name.back() == ':') return name.substr(0, name.size() - 1);
    return name;
}

std::string tr(const char* context, const char* text) {
    return translateText(context, text);
}

std::string info(const char* text) {
    return tr("Information", text);
}

std::string yesNo(bool value) {
    return info(value ? "Yes" : "No");
}

// Six significant digits, so 0.123456789 reads as 0.123457.
std::string number(double value) {
    return formatNumber(value, 'g', 6);
}

// The fallback stands in for a missing key, not for one with an odd value. Callers pass -1 where
// no table has such a code: the name lookup then finds nothing and the row disappears.
int intOf(const MetaData& meta, const std::string& key, int fallback) {
    return meta.contains(key) ? parseIntOrBool(meta.value(key)) : fallback;
}

// Callers that want no row for a missing key test contains first; this function gives them just
// true or false.
bool flagOf(const MetaData& meta, const std::string& key) {
    return isTrueString(meta.value(key));
}

// The name of a code from a table of (code, source text), translated in the context; empty when absent.
struct Named {
    int code;
    // Kept untranslated and used as the translation key at lookup, so the static tables are not
    // tied to one language.
    const char* text;
};

// The table's length is deduced, so entries can be added without updating a count. Entries are
// matched by code and not by position, which allows gaps such as the one from 18 to 66 in the
// point classes. If a code appeared twice, the first entry would win.
template <std::size_t N>
std::string nameOf(int code, const Named (&table)[N], const char* context) {
    for (const Named& entry : table)
        if (entry.code == code) return tr(context, entry.text);
    return std::string();
}

// Pairs with nameOf: an unknown or missing code arrives as an empty name and leaves no row.
void addNamed(Information::Item& group, const char* context, const char* label, const std::string& name) {
    if (!name.empty()) group.addChild(tr(context, label), name);
}

// The task is the key prefix, so "BuildDem" reads BuildDem/duration and BuildDem/ram_used. Either
// row is left out when its text is empty.
void addTimeAndMemory(Information::Item& group, const MetaData& meta, const std::string& task) {
    group.addDuration(info("Processing time"), meta.value(task + "/duration"));
    group.addByteSize(info("Memory usage"), meta.value(task + "/ram_used"));
}

// The group is moved away, so this must be the last use a caller makes of it.
void pushIfFilled(Information::Item& group, Information::Sheet& sheet) {
    if (!group.children.empty()) sheet.push_back(std::move(group));
}

// Shared by the model and elevation groups, each of which translates it in its own dialog's
// context.
const Named kInterpolation[] = {{0, "Disabled"}, {1, "Enabled"}, {2, "Extrapolated"}};

// A negative value means the question does not apply and adds nothing; 0 gives No and other values
// give Yes.
void addNorthUp(Information::Item& group, const char* context, int northUp) {
    if (northUp >= 0) group.addFlag(tr(context, "Use North Up orientation"), northUp != 0);
}

}  // namespace

// The predefined point classes of the classification vocabulary; other codes are user classes.
std::string pointClassName(int code) {
    static const Named classes[] = {{0, "Created (never classified)"},
                                    {1, "Unclassified"},
                                    {2, "Ground"},
                                    {3, "Low Vegetation"},
                                    {4, "Medium Vegetation"},
                                    {5, "High Vegetation"},
                                    {6, "Building"},
                                    {7, "Low Point (noise)"},
                                    {8, "Model Key-point (mass point)"},
                                    {9, "Water"},
                                    {10, "Rail"},
                                    {11, "Road Surface"},
                                    {12, "Overlap Points"},
                                    {13, "Wire - Guard (Shield)"},
                                    {14, "Wire - Conductor (Phase)"},
                                    {15, "Transmission Tower"},
                                    {16, "Wire-structure Connector"},
                                    {17, "Bridge Deck"},
                                    {18, "High Noise"},
                                    {66, "Car"},
                                    {67, "Man-made Object"}};
    const std::string name = nameOf(code, classes, "PointClasses");
    // Falls back to the number, so the result is not empty: 66 gives Car, 70 gives "70".
    return name.empty() ? toStringInt(code) : name;
}

// ---- Rows.

Information::Item::Item(const std::string& name, const std::string& value) : name(stripColon(name)), value(value) {}

// A string literal passed as the value would land here, because a pointer converts to bool before
// it converts to std::string. That is why an empty value has to be written as std::string().
Information::Item::Item(const std::string& name, bool value) : name(stripColon(name)), value(yesNo(value)) {}

Information::Item::Item(const std::string& name, const std::string& value, std::vector<Item> children)
    : name(stripColon(name)), value(value), children(std::move(children)) {}

// The reference points into children, so adding another child can invalidate it.
Information::Item& Information::Item::addChild(const std::string& label, const std::string& text) {
    children.emplace_back(label, text);
    return children.back();
}

void Information::Item::addFlag(const std::string& label, bool flag) {
    children.emplace_back(label, flag);
}

// Reformats the stored text as a number, while empty text, as from an unset parameter, adds no
// row.
void Information::Item::addNumber(const std::string& label, const std::string& text) {
    if (!text.empty()) addChild(label, number(parseRational(text)));
}

void Information::Item::addDuration(const std::string& label, const std::string& seconds) {
    if (!seconds.empty()) addChild(label, formatDuration(parseRational(seconds)));
}

void Information::Item::addByteSize(const std::string& label, const std::string& bytes) {
    // Parsed as 64 bits, since byte counts can exceed the 4 GB that 32 bits hold.
    if (!bytes.empty()) addChild(label, formatSize(parseUInt64(bytes)));
}

// An unknown code is shown as its number rather than hidden, so 6 reads Depth maps and 40 reads
// 40.
void Information::Item::addDataSource(const std::string& label, const std::string& code) {
    if (code.empty()) return;
    const int source = parseIntOrBool(code);
    const std::string name = dataSourceName(source);
    addChild(label, name.empty() ? toStringInt(source) : name);
}

// ---- Shared rows.

std::string dataSourceName(int code) {
    // These codes are stored in metadata, so an entry must keep its number. The orthomosaic group
    // looks up its surface here too, apart from code 7.
    static const Named names[] = {{0, "Tie points"},
                                  {1, "Point cloud"},
                                  {2, "Model"},
                                  {3, "Tiled model"},
                                  {4, "DEM"},
                                  {5, "Orthomosaic"},
                                  {6, "Depth maps"},
                                  {7, "Images"},
                                  {8, "Trajectory"},
                                  {9, "Laser scans"},
                                  {10, "Depth maps + Laser scans"},
                                  {11, "Masks"},
                                  {12, "Block model"}};
    return nameOf(code, names, "Strings");
}

std::string bandsSummary(const std::vector<std::string>& bands, DataType type) {
    if (bands.empty()) return info("None");
    // The count is passed separately so that the translation can choose a plural form; three bands
    // give "3 bands", a comma and the data type.
    return translateText("Information", "%n bands", std::string(), static_cast<int>(bands.size())) + ", " +
           formatDataTypeName(type);
}

// The creation date is stored as UTC and shown in local time with the same layout, so only the
// clock reading changes. An object without a date or version gets no row for it.
void provenanceInfoRows(const Object& object, Information::Sheet& sheet) {
    const char* const layout = "%Y:%m:%d %H:%M:%S";
    const std::string created = originalDateTime(object);
    if (!created.empty()) {
        std::time_t seconds = 0;
        // Starts as the stored text, which stays in place if parsing or local formatting fails, so
        // a date in another layout is still shown.
        std::string shown = created;
        if (parseUtcTime(created, seconds, layout)) {
            const std::string local = formatLocalTime(seconds, layout);
            if (!local.empty()) shown = local;
        }
        sheet.emplace_back(info("Date created"), shown);
    }
    const std::string version = originalSoftwareVersion(object);
    if (!version.empty()) sheet.emplace_back(info("Software version"), version);
}

void assetCommonInfoRows(const Asset& asset, Information::Sheet& sheet) {
    provenanceInfoRows(asset, sheet);
    // Assets without a size of their own report none.
    const std::int64_t size = asset.fileCount();
    // The check must come before the cast, since a negative value made unsigned would appear as a
    // huge size.
    if (size > 0) sheet.emplace_back(info("File size"), formatSize(static_cast<std::uint64_t>(size)));
}

void referenceCrsInfoRows(const std::shared_ptr<AssetBase>& asset, Information::Sheet& sheet) {
    if (!asset) return;
    const CoordinateSystem crs = asset->referencePoseCrs();
    if (crs.isValid()) sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
}

// ---- Processing parameter groups.

void modelParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    // Keys of either group are enough: "BuildModel" holds the task's settings and "model" holds
    // values kept with the mesh. The rows below draw on both.
    if (!meta.hasGroup("BuildModel") && !meta.hasGroup("model")) return;
    const char* const bm = "BuildModelDialog";
    Information::Item group(info("Reconstruction parameters"), std::string());
    static const Named surfaces[] = {{0, "Arbitrary"}, {1, "Height field"}};
    // A missing key becomes -1, matches no surface and adds no row. The interpolation and geometry
    // rows work the same way.
    addNamed(group, bm, "Surface type", nameOf(intOf(meta, "BuildModel/surface_type", -1), surfaces, bm));
    group.addDataSource(tr(bm, "Source data"), meta.value("BuildModel/source_data"));
    addNamed(group, bm, "Interpolation", nameOf(intOf(meta, "BuildModel/interpolation", -1), kInterpolation, bm));
    static const Named geometries[] = {{0, "Sharp"}, {1, "Smooth"}, {2, "Point cloud"}};
    addNamed(group, bm, "Geometry type", nameOf(intOf(meta, "model/mesh_geometry_type", -1), geometries, bm));
    // Three states in one integer: -1 for a missing key gives no row, 0 gives No and a positive
    // value gives Yes.
    const int strict = intOf(meta, "BuildModel/volumetric_masks", -1);
    if (strict >= 0) group.addFlag(tr(bm, "Strict volumetric masks"), strict != 0);
    if (meta.contains("model/mesh_method")) {
        static const Named methods[] = {{0, "Exact"}, {1, "Smooth"}, {2, "Height field"}, {3, "Fast"}};
        // The fallback of 0 is not reached, as the key was just found; an unknown method still
        // leaves the row out.
        addNamed(group, bm, "Method", nameOf(intOf(meta, "model/mesh_method", 0), methods, bm));
    }
    if (meta.contains("model/mesh_face_count"))
        group.addChild(tr(bm, "Face count"),
                       formatGrouped(static_cast<std::uint64_t>(intOf(meta, "model/mesh_face_count", 0))));
    if (meta.contains("model/mesh_filter_threshold"))
        group.addChild(tr(bm, "Filter threshold"), number(parseRational(meta.value("model/mesh_filter_threshold"))));
    if (meta.contains("model/mesh_hole_threshold"))
        group.addChild(tr(bm, "Hole threshold"), number(parseRational(meta.value("model/mesh_hole_threshold"))));
    addTimeAndMemory(group, meta, "BuildModel");
    // Once any model key exists the group shows, even empty.
    sheet.push_back(std::move(group));
}

void depthMapsParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    if (!meta.hasGroup("BuildDepthMaps")) return;
    const char* const bpc = "BuildPointCloudDialog";
    Information::Item group(info("Depth maps generation parameters"), std::string());
    if (const std::string text = meta.value("BuildDepthMaps/downscale"); !text.empty()) {
        // The stored value is a downscale factor, so a larger number means lower quality. A factor
        // outside the table is shown as a number, for example 3.
        static const Named qualities[] = {{1, "Ultra High"}, {2, "High"}, {4, "Medium"}, {8, "Low"}, {16, "Lowest"}};
        const int downscale = parseIntOrBool(text);
        const std::string name = nameOf(downscale, qualities, bpc);
        group.addChild(tr(bpc, "Quality"), name.empty() ? toStringInt(downscale) : name);
    }
    if (const std::string text = meta.value("BuildDepthMaps/filter_mode"); !text.empty()) {
        static const Named modes[] = {{0, "Mild"}, {1, "Moderate"}, {2, "Aggressive"}, {3, "Disabled"}};
        // Unlike the quality above, an unknown filter mode leaves no row.
        addNamed(group, bpc, "Filtering mode", nameOf(parseIntOrBool(text), modes, bpc));
    }
    const int neighbors = intOf(meta, "BuildDepthMaps/max_neighbors", -1);
    // -1 hides the row whether the key is missing or that value was stored; 0 is shown.
    if (neighbors != -1) group.addChild(tr(bpc, "Max neighbors"), toStringInt(neighbors));
    if (const std::string text = meta.value("BuildDepthMaps/build_lod"); !text.empty())
        group.addFlag(tr(bpc, "Build depth map pyramids"), isTrueString(text));
    addTimeAndMemory(group, meta, "BuildDepthMaps");
    pushIfFilled(group, sheet);
}

void pointCloudParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    if (!meta.hasGroup("BuildPointCloud")) return;
    const char* const bpc = "BuildPointCloudDialog";
    // The point cloud task's own default; only other values are worth a row.
    const int defaultNeighbors = 100;
    Information::Item group(info("Point cloud generation parameters"), std::string());
    group.addDataSource(tr(bpc, "Source data"), meta.value("BuildPointCloud/source_data"));
    // A missing key takes the default and so hides the row just as a stored 100 does.
    const int neighbors = intOf(meta, "BuildPointCloud/max_neighbors", defaultNeighbors);
    if (neighbors != defaultNeighbors)
        group.addChild(tr(bpc, "Max neighbors"), neighbors < 0 ? tr(bpc, "All") : toStringInt(neighbors));
    addTimeAndMemory(group, meta, "BuildPointCloud");
    pushIfFilled(group, sheet);
}

// No check for the task's keys is needed at the top: without them no row is added and pushIfFilled
// drops the group.
void tiledModelParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    const char* const bt = "BuildTiledModelDialog";
    Information::Item group(info("Reconstruction parameters"), std::string());
    group.addDataSource(tr(bt, "Source data"), meta.value("BuildTiledModel/source_data"));
    if (meta.contains("BuildTiledModel/tile_size"))
        group.addChild(tr(bt, "Tile size"), toStringInt(intOf(meta, "BuildTiledModel/tile_size", 0)));
    if (meta.contains("BuildTiledModel/face_count")) {
        // These are preset face counts: 20000 reads Medium, while a custom 30000 is shown as a
        // grouped number.
        static const Named counts[] = {{4000, "Low"}, {20000, "Medium"}, {100000, "High"}};
        const int count = intOf(meta, "BuildTiledModel/face_count", 0);
        const std::string name = nameOf(count, counts, bt);
        group.addChild(tr(bt, "Face count"), name.empty() ? formatGrouped(static_cast<std::uint64_t>(count)) : name);
    }
    if (meta.contains("BuildTiledModel/ghosting_filter"))
        group.addFlag(tr("BuildTextureDialog", "Enable ghosting filter"),
                      flagOf(meta, "BuildTiledModel/ghosting_filter"));
    addTimeAndMemory(group, meta, "BuildTiledModel");
    pushIfFilled(group, sheet);
}

// The caller works out northUp from the raster and its projection, because the metadata read here
// does not supply it. A value of 0 or more adds a row, which is enough to make the group appear
// without any recorded settings.
void elevationParameterRows(const MetaData& meta, int northUp, Information::Sheet& sheet) {
    const char* const bd = "BuildDemDialog";
    Information::Item group(info("Reconstruction parameters"), std::string());
    group.addDataSource(tr(bd, "Source data"), meta.value("BuildDem/source_data"));
    if (meta.contains("BuildDem/interpolation")) {
        const int mode = intOf(meta, "BuildDem/interpolation", 0);
        const std::string name = nameOf(mode, kInterpolation, bd);
        // Here an unknown mode is shown as its number, while the model group drops it.
        group.addChild(tr(bd, "Interpolation"), name.empty() ? toStringInt(mode) : name);
    }
    if (const std::string classes = meta.value("BuildDem/source_classes"); !classes.empty()) {
        std::string names;
        // Classes 2 and 6 give "Ground, Building". The separator goes in front of every name but
        // the first, and codes outside the predefined classes appear as numbers.
        for (const std::string& item : splitList(classes))
            names += (names.empty() ? "" : ", ") + pointClassName(parseIntOrBool(item));
        group.addChild(info("Source classes"), names);
    }
    addNorthUp(group, bd, northUp);
    addTimeAndMemory(group, meta, "BuildDem");
    pushIfFilled(group, sheet);
}

void orthomosaicParameterRows(const MetaData& meta, int blendingMode, int holeFilling, int northUp,
                              Information::Sheet& sheet) {
    const char* const bo = "BuildOrthomosaicDialog";
    Information::Item group(info("Reconstruction parameters"), std::string());
    static const Named blending[] = {
        {0, "Average"}, {1, "Min intensity"}, {2, "Max intensity"}, {3, "Mosaic"}, {4, "Disabled"}};
    // Blending mode and hole filling come in as arguments, taken from the orthomosaic itself
    // instead of its build metadata. An unknown blending code adds no row.
    addNamed(group, "BuildTextureDialog", "Blending mode", nameOf(blendingMode, blending, "BuildTextureDialog"));
    if (meta.contains("BuildOrthomosaic/surface_data")) {
        const int surface = intOf(meta, "BuildOrthomosaic/surface_data", 0);
        // Code 7 means Images as a data source but Panorama as a surface, so it must be caught
        // before the shared lookup.
        std::string name = surface == 7 ? tr(bo, "Panorama") : dataSourceName(surface);
        group.addChild(tr(bo, "Surface"), name.empty() ? toStringInt(surface) : name);
    }
    if (meta.contains("orthomosaic/color_correction"))
        group.addFlag(tr(bo, "Enable color correction"), flagOf(meta, "orthomosaic/color_correction"));
    // Added without a condition, so this group has at least one row and is shown even when the
    // metadata is empty.
    group.addFlag(tr(bo, "Enable hole filling"), holeFilling > 0);
    if (meta.contains("BuildOrthomosaic/ghosting_filter"))
        group.addFlag(tr(bo, "Enable ghosting filter"), flagOf(meta, "BuildOrthomosaic/ghosting_filter"));
    addNorthUp(group, bo, northUp);
    addTimeAndMemory(group, meta, "BuildOrthomosaic");
    pushIfFilled(group, sheet);
}

void alignmentParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    // Matching and alignment are two tasks that share one group; keys of either one are enough to
    // show it.
    if (!meta.hasGroup("MatchPhotos") && !meta.hasGroup("AlignCameras")) return;
    const char* const ap = "AlignPhotosDialog";
    Information::Item group(info("Alignment parameters"), std::string());
    // The helpers skip a missing key, so a setting that was not recorded is not mistaken for one
    // that was off.
    const auto flagRow = [&](const char* key, const char* label) {
        if (meta.contains(key)) group.addFlag(tr(ap, label), flagOf(meta, key));
    };
    const auto countRow = [&](const char* key, const char* label) {
        if (meta.contains(key))
            group.addChild(tr(ap, label), formatGrouped(static_cast<std::uint64_t>(intOf(meta, key, 0))));
    };
    if (meta.contains("MatchPhotos/downscale")) {
        static const Named accuracies[] = {{0, "Highest"}, {1, "High"}, {2, "Medium"}, {4, "Low"}, {8, "Lowest"}};
        // An accuracy outside the table is dropped, not shown as a number.
        addNamed(group, ap, "Accuracy", nameOf(intOf(meta, "MatchPhotos/downscale", -1), accuracies, ap));
    }
    if (meta.contains("MatchPhotos/preselection")) {
        // The single code of older versions: 1 generic, 2 generic and reference.
        const int code = intOf(meta, "MatchPhotos/preselection", 0);
        // Code 1 gives Yes for generic and No for reference, code 2 gives Yes for both, and any
        // other code gives No for both.
        group.addFlag(tr(ap, "Generic preselection"), code == 1 || code == 2);
        group.addFlag(tr(ap, "Reference preselection"), code == 2);
    }
    flagRow("MatchPhotos/generic_preselection", "Generic preselection");
    if (meta.contains("MatchPhotos/reference_preselection")) {
        const bool on = flagOf(meta, "MatchPhotos/reference_preselection");
        static const Named modes[] = {{0, "Source"}, {1, "Estimated"}, {2, "Sequential"}};
        // When preselection is on, the mode's name replaces the plain Yes: mode 1 reads Estimated.
        // A missing or unknown mode falls back to Yes. When it is off the mode is not looked up
        // and the row reads No.
        std::string value = on ? nameOf(intOf(meta, "MatchPhotos/reference_preselection_mode", -1), modes, ap) : "";
        if (value.empty()) value = yesNo(on);
        group.addChild(tr(ap, "Reference preselection"), value);
    }
    if (meta.contains("MatchPhotos/reference_preselection_neighbors"))
        group.addChild(tr(ap, "Max neighbors"),
                       toStringInt(intOf(meta, "MatchPhotos/reference_preselection_neighbors", 0)));
    countRow("MatchPhotos/keypoint_limit", "Key point limit");
    countRow("MatchPhotos/keypoint_limit_per_mpx", "Key point limit per Mpx");
    countRow("MatchPhotos/tiepoint_limit", "Tie point limit");
    flagRow("MatchPhotos/filter_mask", "Filter points by mask");
    flagRow("MatchPhotos/mask_tiepoints", "Mask tie points");
    flagRow("MatchPhotos/filter_stationary_points", "Exclude stationary tie points");
    flagRow("MatchPhotos/filter_weak_points", "Exclude low contrast key points");
    flagRow("MatchPhotos/guided_matching", "Guided image matching");
    flagRow("AlignCameras/adaptive_fitting", "Adaptive camera model fitting");
    // Both tasks can record this setting. One row covers them and reads Yes if either was on.
    if (meta.contains("MatchPhotos/exclude_corners") || meta.contains("AlignCameras/exclude_corners"))
        group.addFlag(tr(ap, "Exclude corners"),
                      flagOf(meta, "MatchPhotos/exclude_corners") || flagOf(meta, "AlignCameras/exclude_corners"));
    // The labels name the step because the group holds two durations and two memory figures;
    // addTimeAndMemory would give both pairs the same labels.
    group.addDuration(info("Matching time"), meta.value("MatchPhotos/duration"));
    group.addByteSize(info("Matching memory usage"), meta.value("MatchPhotos/ram_used"));
    group.addDuration(info("Alignment time"), meta.value("AlignCameras/duration"));
    group.addByteSize(info("Alignment memory usage"), meta.value("AlignCameras/ram_used"));
    pushIfFilled(group, sheet);
}

void optimizationParameterRows(const MetaData& meta, Information::Sheet& sheet) {
    if (!meta.hasGroup("OptimizeCameras")) return;
    const char* const oc = "OptimizeCamerasDialog";
    // Gathers the fitted parameters from the word list and from the separate keys alike. Being a
    // set, it merges a parameter named in both, and the display order is decided later by the
    // listing code.
    std::set<std::string> fitted;
    if (meta.contains("OptimizeCameras/fit_flags"))
        for (const std::string& word : split(meta.value("OptimizeCameras/fit_flags"), " ", false))
            if (!word.empty()) fitted.insert(word);
    // A missing key counts as not fitted.
    const auto older = [&](const char* key) { return intOf(meta, key, 0) != 0; };
    // The second key is consulted only when the first is absent. With fit_aspect stored as 0 and
    // fit_b1 as 1, b1 is not added, because the first key decides.
    const auto olderEither = [&](const char* key, const char* fallback) {
        return meta.contains(key) ? older(key) : older(fallback);
    };
    if (older("OptimizeCameras/fit_f")) fitted.insert("f");
    // One key can stand for several parameters, here both principal point coordinates; the k and p
    // keys below do likewise.
    if (older("OptimizeCameras/fit_cxcy")) fitted.insert({"cx", "cy"});
    if (olderEither("OptimizeCameras/fit_aspect", "OptimizeCameras/fit_b1")) fitted.insert("b1");
    if (olderEither("OptimizeCameras/fit_skew", "OptimizeCameras/fit_b2")) fitted.insert("b2");
    if (older("OptimizeCameras/fit_k1k2k3")) fitted.insert({"k1", "k2", "k3"});
    if (older("OptimizeCameras/fit_k4")) fitted.insert("k4");
    if (older("OptimizeCameras/fit_p1p2")) fitted.insert({"p1", "p2"});
    if (older("OptimizeCameras/fit_p3")) fitted.insert("p3");
    if (older("OptimizeCameras/fit_p4")) fitted.insert("p4");

    std::vector<std::string> listed;
    // The fixed list sets the order, since the set would return the names alphabetically with b1
    // ahead of f. Words that neither this list, the terms below nor the two flags know are not
    // shown.
    for (const char* name : {"f", "b1", "b2", "cx", "cy"})
        if (fitted.count(name)) listed.push_back(tr(oc, name));
    // Three or four consecutive terms read as a range.
    const auto terms = [&](char letter) {
        const std::string a = std::string(1, letter) + "1", b = std::string(1, letter) + "2",
                          c = std::string(1, letter) + "3", d = std::string(1, letter) + "4";
        // With k1, k2 and k3 fitted the text is k1-k3, and with k4 as well it is k1-k4. If one of
        // the first three is missing, the terms are listed singly, as in k1, k2, k4.
        if (fitted.count(a) && fitted.count(b) && fitted.count(c)) {
            // The whole range is translated as one text, so k1-k3, k1-k4, p1-p3 and p1-p4 are
            // translation keys of their own.
            listed.push_back(tr(oc, (a + "-" + (fitted.count(d) ? d : c)).c_str()));
            return;
        }
        for (const std::string& term : {a, b, c, d})
            if (fitted.count(term)) listed.push_back(tr(oc, term.c_str()));
    };
    terms('k');
    terms('p');

    Information::Item group(info("Optimization parameters"), std::string());
    if (!listed.empty()) {
        std::string text;
        for (const std::string& entry : listed) text += (text.empty() ? "" : ", ") + entry;
        group.addChild(info("Parameters"), text);
    }
    // These two names come only from the word list. Their rows appear when fitted and are left out
    // otherwise, so there is no row reading No.
    if (fitted.count("corrections")) group.addFlag(tr(oc, "Fit additional corrections"), true);
    if (fitted.count("shutter")) group.addFlag(tr(oc, "Fit rolling shutter"), true);
    const char* const ap = "AlignPhotosDialog";
    if (meta.contains("OptimizeCameras/adaptive_fitting"))
        group.addFlag(tr(ap, "Adaptive camera model fitting"), flagOf(meta, "OptimizeCameras/adaptive_fitting"));
    if (meta.contains("OptimizeCameras/exclude_corners"))
        group.addFlag(tr(ap, "Exclude corners"), flagOf(meta, "OptimizeCameras/exclude_corners"));
    group.addDuration(info("Optimization time"), meta.value("OptimizeCameras/duration"));
    // The group is dropped if the task's keys yield no row.
    pushIfFilled(group, sheet);
}

void cameraTrackInfoRows(std::uint64_t keyframeCount, const MetaData& meta, Information::Sheet& sheet) {
    // The waypoint count is shown for every track, planned or not, with zero included.
    sheet.emplace_back(info("Waypoints"), formatGrouped(keyframeCount));
    if (const std::string altitude = meta.value("PlanMission/ReferenceAltitude"); !altitude.empty())
        sheet.emplace_back(info("Reference altitude"), number(parseRational(altitude)));
    // The capture distance serves as the sign that plan settings were recorded. Without it the
    // sheet ends after the rows above, and other plan keys are not shown.
    if (!meta.contains("PlanMission/capture_distance")) return;
    const char* const pm = "PlanMissionDialog";
    Information::Item group(info("Plan mission parameters"), std::string());
    // No test for the key here, unlike the alignment helpers, so each flag has a row once the
    // group is built.
    const auto flag = [&](const char* key, const char* label) { group.addFlag(tr(pm, label), flagOf(meta, key)); };
    // Shows the stored text unchanged, and an empty one still gets its row. The addNumber rows
    // differ: they reformat the value and drop out when it is empty.
    const auto stored = [&](const char* key, const char* label) { group.addChild(tr(pm, label), meta.value(key)); };
    flag("PlanMission/use_selection", "Focus on model selection");
    group.addNumber(tr(pm, "Capture distance (m)"), meta.value("PlanMission/capture_distance"));
    stored("PlanMission/overlap", "Image overlap (%)");
    flag("PlanMission/attach_viewpoints", "Improve hard-to-reach regions coverage");
    flag("PlanMission/group_attached_viewpoints", "Enable multi-photo waypoints");
    group.addNumber(tr(pm, "Safety distance (m)"), meta.value("PlanMission/safety_distance"));
    group.addNumber(tr(pm, "Min altitude (m)"), meta.value("PlanMission/min_altitude"));
    group.addNumber(tr(pm, "Min waypoint spacing (m)"), meta.value("PlanMission/min_waypoint_spacing"));
    // The escapes are the two UTF-8 bytes of the degree sign. They belong to the translation key,
    // so changing them would break the lookup of a translated label.
    stored("PlanMission/min_pitch", "Min pitch (\xC2\xB0)");
    stored("PlanMission/max_pitch", "Max pitch (\xC2\xB0)");
    flag("PlanMission/horizontal_zigzags", "Prefer horizontal movement");
    // Pushed without a check for children, because the flag rows above are added in any case.
    sheet.push_back(std::move(group));
}
