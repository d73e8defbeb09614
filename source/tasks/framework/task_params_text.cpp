/*
 * Turns a task's parameter set into readable text, name lists and metadata entries, and converts
 * enumeration values between their variant form and plain integers. Enumeration handling goes
 * through one table of rows, found by the variant's type tag and built on first use. The text path
 * shows an enumeration by its display text, while the metadata path stores its number. In the text
 * path an empty string means that a value has no text, and the parameter is then dropped from the
 * line. Secret parameters are filtered out by name in both paths.
 */
#include "tasks/framework/task_params_text.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/join_strings.h"
#include "core/path_parameters.h"
#include "tasks/framework/task_param_sets.h"

namespace {

// The display texts of the enumeration values, searched in row order.
const EnumNameEntry kRefineSeamlinesModeNames[] = {{0, "Disabled"}, {1, "General"}, {2, "RoofEdges"}, {0, nullptr}};
// Rows need not follow the numbers: 3 stands second here and still belongs to "MosaicBlending".
// The closing row is told apart by its null text, not by its 0, because 0 is also a real value.
const EnumNameEntry kBlendingModeNames[] = {
    {0, "AverageBlending"},  {3, "MosaicBlending"},  {1, "MinBlending"}, {2, "MaxBlending"},
    {4, "DisabledBlending"}, {5, "NaturalBlending"}, {0, nullptr}};
// The numbers have gaps (no row for 0 or for 18 to 20) and are out of order, so a value must be
// looked up by its number column and not used as an index into the array.
const EnumNameEntry kCamerasFormatNames[] = {{1, "CamerasFormatXML"},
                                             {2, "CamerasFormatCHAN"},
                                             {3, "CamerasFormatBoujou"},
                                             {4, "CamerasFormatBundler"},
                                             {5, "CamerasFormatOPK"},
                                             {6, "CamerasFormatPATB"},
                                             {7, "CamerasFormatBINGO"},
                                             {8, "CamerasFormatORIMA"},
                                             {9, "CamerasFormatAeroSys"},
                                             {10, "CamerasFormatInpho"},
                                             {11, "CamerasFormatSummit"},
                                             {16, "CamerasFormatBlocksExchange"},
                                             {12, "CamerasFormatRZML"},
                                             {17, "CamerasFormatVisionMap"},
                                             {14, "CamerasFormatABC"},
                                             {15, "CamerasFormatNVM"},
                                             {13, "CamerasFormatFBX"},
                                             {21, "CamerasFormatColmap"},
                                             {0, nullptr}};
// The value 0 has a real text here, in the row just before the closing row that also carries 0.
// New rows must go above the closing one.
const EnumNameEntry kFaceCountNames[] = {{3, "High"}, {2, "Medium"}, {1, "Low"}, {0, "Custom"}, {0, nullptr}};
const EnumNameEntry kDataSourceNames[] = {{0, "Tie points"},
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
                                          {12, "Block model"},
                                          {0, nullptr}};
// These texts contain ", ", which formatTaskParams also puts between parameters, so its line is
// meant for reading and cannot be split back at commas.
const EnumNameEntry kEulerAnglesNames[] = {
    {1, "Yaw, Pitch, Roll"}, {2, "Omega, Phi, Kappa"}, {3, "Phi, Omega, Kappa"}, {4, "Alpha, Nu, Kappa"}, {0, nullptr}};
// "Disabled" is 3 in this table and 0 means "Mild", unlike the seamline and interpolation tables,
// where 0 is "Disabled". A zero must not be taken as switched off here.
const EnumNameEntry kFilterModeNames[] = {
    {3, "Disabled"}, {0, "Mild"}, {1, "Moderate"}, {2, "Aggressive"}, {0, nullptr}};
const EnumNameEntry kFrameStepNames[] = {{0, "Custom"}, {1, "Small"}, {2, "Medium"}, {3, "Large"}, {0, nullptr}};
// Numbers 9, 11 to 13 and 16 have no row.
const EnumNameEntry kImageFormatNames[] = {{0, "None"}, {1, "JPEG"}, {2, "TIFF"}, {3, "PNG"},   {4, "BMP"},
                                           {5, "EXR"},  {6, "PNM"},  {7, "SGI"},  {8, "CR2"},   {10, "SEQ"},
                                           {14, "ARA"}, {15, "TGA"}, {17, "JP2"}, {18, "WebP"}, {19, "terrain"},
                                           {20, "JXL"}, {21, "KTX"}, {0, nullptr}};
const EnumNameEntry kInterpolationNames[] = {{0, "Disabled"}, {1, "Enabled"}, {2, "Extrapolated"}, {0, nullptr}};
const EnumNameEntry kImageLayoutNames[] = {
    {0, "UndefinedLayout"}, {1, "FlatLayout"}, {2, "MultiframeLayout"}, {3, "MultiplaneLayout"}, {0, nullptr}};
// Values 1 and 6 share the text "GenericMapping", so the text alone does not tell which one was
// set. The metadata keeps them apart because it stores the number.
const EnumNameEntry kMappingModeNames[] = {{1, "GenericMapping"},
                                           {6, "GenericMapping"},
                                           {3, "OrthophotoMapping"},
                                           {2, "AdaptiveOrthophotoMapping"},
                                           {5, "SphericalMapping"},
                                           {4, "CameraMapping"},
                                           {0, nullptr}};
const EnumNameEntry kMaskOperationNames[] = {{0, "MaskOperationReplacement"},
                                             {1, "MaskOperationUnion"},
                                             {2, "MaskOperationIntersection"},
                                             {3, "MaskOperationDifference"},
                                             {0, nullptr}};
const EnumNameEntry kMaskingModeNames[] = {{0, "MaskingModeAlpha"},      {1, "MaskingModeFile"},
                                           {2, "MaskingModeBackground"}, {3, "MaskingModeModel"},
                                           {4, "MaskingModeAI"},         {0, nullptr}};
const EnumNameEntry kClassificationMethodNames[] = {
    {0, "EqualIntervalsClassification"}, {1, "JenksNaturalBreaksClassification"}, {0, nullptr}};
const EnumNameEntry kModelCriterionNames[] = {
    {0, "ComponentSize"}, {1, "PolygonSize"}, {2, "VertexConfidence"}, {0, nullptr}};
// Value 9 is listed near the end, after 21, and 22 has no row.
const EnumNameEntry kModelFormatNames[] = {
    {0, "ModelFormatNone"},  {1, "ModelFormatOBJ"},      {2, "ModelFormat3DS"},   {3, "ModelFormatVRML"},
    {4, "ModelFormatPLY"},   {5, "ModelFormatCOLLADA"},  {6, "ModelFormatU3D"},   {7, "ModelFormatPDF"},
    {8, "ModelFormatDXF"},   {10, "ModelFormatFBX"},     {11, "ModelFormatKMZ"},  {12, "ModelFormatCTM"},
    {13, "ModelFormatSTL"},  {14, "ModelFormatDXF_3DF"}, {15, "ModelFormatTLS"},  {16, "ModelFormatGLTF"},
    {17, "ModelFormatB3DM"}, {18, "ModelFormatABC"},     {19, "ModelFormatOSGB"}, {20, "ModelFormatOSGT"},
    {21, "ModelFormatX3D"},  {9, "ModelFormatLandXML"},  {23, "ModelFormat3TZ"},  {0, nullptr}};
const EnumNameEntry kPointCloudCriterionNames[] = {{0, "ScanAngle"}, {1, "Confidence"}, {0, nullptr}};
const EnumNameEntry kRasterFormatNames[] = {
    {0, "RasterFormatNone"}, {1, "RasterFormatTiles"},      {2, "RasterFormatKMZ"},
    {3, "RasterFormatXYZ"},  {4, "RasterFormatMBTiles"},    {5, "RasterFormatWW"},
    {6, "RasterFormatTMS"},  {7, "RasterFormatGeoPackage"}, {0, nullptr}};
// Value 3 has no row, and 18 stands between 14 and 15. The order of the rows does not change which
// text a number gets.
const EnumNameEntry kPointCloudFormatNames[] = {{0, "PointCloudFormatNone"},    {1, "PointCloudFormatOBJ"},
                                                {2, "PointCloudFormatPLY"},     {4, "PointCloudFormatXYZ"},
                                                {5, "PointCloudFormatLAS"},     {6, "PointCloudFormatExpe"},
                                                {7, "PointCloudFormatU3D"},     {8, "PointCloudFormatPDF"},
                                                {9, "PointCloudFormatE57"},     {10, "PointCloudFormatOC3"},
                                                {11, "PointCloudFormatPotree"}, {12, "PointCloudFormatLAZ"},
                                                {13, "PointCloudFormatCL3"},    {14, "PointCloudFormatPTS"},
                                                {18, "PointCloudFormatPTX"},    {15, "PointCloudFormatDXF"},
                                                {16, "PointCloudFormatCesium"}, {17, "PointCloudFormatPCD"},
                                                {19, "PointCloudFormatSLPK"},   {20, "PointCloudFormatCOPC"},
                                                {21, "PointCloudFormatCSV"},    {0, nullptr}};
const EnumNameEntry kTrajectoryFormatNames[] = {{0, "TrajectoryFormatNone"}, {1, "TrajectoryFormatCSV"},
                                                {2, "TrajectoryFormatSBET"}, {3, "TrajectoryFormatSOL"},
                                                {4, "TrajectoryFormatTRJ"},  {0, nullptr}};
const EnumNameEntry kReferencePreselectionModeNames[] = {{0, "ReferencePreselectionSource"},
                                                         {1, "ReferencePreselectionEstimated"},
                                                         {2, "ReferencePreselectionSequential"},
                                                         {0, nullptr}};
// The values are single bits (1, 2, 4). A combination such as 3, cameras with markers, has no row
// of its own, and neither has 0.
const EnumNameEntry kReferenceItemsNames[] = {
    {1, "ReferenceItemsCameras"}, {2, "ReferenceItemsMarkers"}, {4, "ReferenceItemsScalebars"}, {0, nullptr}};
const EnumNameEntry kReferenceFormatNames[] = {
    {0, "ReferenceFormatNone"},    {1, "ReferenceFormatXML"},    {2, "ReferenceFormatTEL"}, {3, "ReferenceFormatCSV"},
    {4, "ReferenceFormatMavinci"}, {5, "ReferenceFormatBramor"}, {6, "ReferenceFormatAPM"}, {0, nullptr}};
const EnumNameEntry kRasterTransformTypeNames[] = {
    {0, "RasterTransformNone"}, {1, "RasterTransformValue"}, {2, "RasterTransformPalette"}, {0, nullptr}};
const EnumNameEntry kTiledModelFormatNames[] = {{0, "TiledModelFormatNone"},   {1, "TiledModelFormatTLS"},
                                                {2, "TiledModelFormatLOD"},    {3, "TiledModelFormatZIP"},
                                                {4, "TiledModelFormatCesium"}, {5, "TiledModelFormatSLPK"},
                                                {6, "TiledModelFormatOSGB"},   {7, "TiledModelFormatOSGT"},
                                                {8, "TiledModelFormat3MX"},    {0, nullptr}};
const EnumNameEntry kTiePointsCriterionNames[] = {{0, "ReprojectionError"},
                                                  {1, "ReconstructionUncertainty"},
                                                  {2, "ImageCount"},
                                                  {3, "ProjectionAccuracy"},
                                                  {0, nullptr}};
const EnumNameEntry kSurfaceTypeNames[] = {{0, "Arbitrary"}, {1, "Height field"}, {0, nullptr}};
const EnumNameEntry kShapesFormatNames[] = {
    {0, "ShapesFormatNone"}, {1, "ShapesFormatSHP"}, {2, "ShapesFormatKML"}, {3, "ShapesFormatDXF"}, {0, nullptr}};
const EnumNameEntry kBoundaryTypeNames[] = {
    {0, "NoBoundary"}, {2, "OuterBoundary"}, {1, "InnerBoundary"}, {0, nullptr}};
const EnumNameEntry kServiceTypeNames[] = {{0, "Sketchfab"},  {1, "Mapbox"},   {2, "4DMapper"}, {3, "TavisolCloud"},
                                           {4, "Pointscene"}, {6, "Pointbox"}, {7, "Picterra"}, {8, "Cesium"},
                                           {9, "Nira"},       {0, nullptr}};
// The numbers jump from 2 to 5, so the fourth row is not value 3.
const EnumNameEntry kTextureTypeNames[] = {
    {0, "Diffuse map"}, {1, "Normal map"}, {2, "Occlusion map"}, {5, "Displacement map"}, {0, nullptr}};
// There are no rows for 0 to 2 or for 6, and 9 comes before 8.
const EnumNameEntry kTargetTypeNames[] = {{3, "CircularTarget12bit"},    {4, "CircularTarget14bit"},
                                          {5, "CircularTarget16bit"},    {7, "CircularTarget20bit"},
                                          {9, "CircularTarget"},         {8, "CrossTarget"},
                                          {10, "AprilTag16h5"},          {11, "AprilTag25h9"},
                                          {12, "AprilTag36h10"},         {13, "AprilTag36h11"},
                                          {14, "AprilTagCircle21h7"},    {15, "AprilTagStandard41h12"},
                                          {16, "AprilTagStandard52h13"}, {0, nullptr}};

// One task enumeration: its payload tag, its value names (null for none), and its conversions.
struct TaskEnum {
    // A function and not a stored number: the tag is asked for at lookup, so building the table
    // needs no tag value.
    std::uint32_t (*tag)();
    // With null here, as for the rotation order, formatParamValue gives an empty text and the
    // parameter is missing from the line of formatTaskParams. makeTaskMeta can still write its
    // number, since that needs no names.
    const EnumNameEntry* names;
    // Builds the variant by a plain cast, with no check that the number has a row in the names
    // table.
    Variant (*make)(std::int32_t);
    // Reads the variant as this row's own enumeration type, so it must be called only with a
    // variant whose tag matches the row. Callers here get the row from findTaskEnum(value.type()),
    // which ensures that.
    std::int32_t (*value)(const Variant&);
};

// Captures the type E in three functions, so that code that knows only a runtime tag can still
// make and read values of the right type. The lambdas capture nothing, which is what lets them
// convert to the plain function pointers of TaskEnum.
template <class E>
constexpr TaskEnum taskEnum(const EnumNameEntry* names) {
    // The initialisers are positional and must stay in the field order of TaskEnum: tag, names,
    // make, value.
    return {[] { return Variant::typeTag<E>(); }, names,
            [](std::int32_t v) { return Variant::fromValue(static_cast<E>(v)); },
            [](const Variant& v) { return static_cast<std::int32_t>(v.value<E>()); }};
}

// The registry of known enumerations. A type without a row here is unknown to findTaskEnum: it
// gets no display text, is left out of the metadata and cannot be made by enumVariant.
const std::vector<TaskEnum>& taskEnums() {
    // Built once, on the first call, and never changed afterwards, so the row pointers that
    // findTaskEnum returns stay valid after it returns.
    static const std::vector<TaskEnum> all = {
        taskEnum<BlendingMode>(kBlendingModeNames),
        taskEnum<RefineSeamlinesMode>(kRefineSeamlinesModeNames),
        taskEnum<CamerasFormat>(kCamerasFormatNames),
        taskEnum<TaskCleanModelParams::Criterion>(kModelCriterionNames),
        taskEnum<TaskCleanPointCloudParams::Criterion>(kPointCloudCriterionNames),
        taskEnum<TaskCleanTiePointsParams::Criterion>(kTiePointsCriterionNames),
        taskEnum<DataSource>(kDataSourceNames),
        taskEnum<EulerAngles>(kEulerAnglesNames),
        taskEnum<TaskBuildModelParams::FaceCount>(kFaceCountNames),
        taskEnum<TaskBuildDepthMapsParams::FilterMode>(kFilterModeNames),
        taskEnum<TaskImportVideoParams::FrameStep>(kFrameStepNames),
        taskEnum<ImageFormat>(kImageFormatNames),
        taskEnum<InterpolationMode>(kInterpolationNames),
        taskEnum<TaskAddPhotosParams::ImageLayout>(kImageLayoutNames),
        taskEnum<TaskBuildUVParams::MappingMode>(kMappingModeNames),
        taskEnum<TaskGenerateMasksParams::MaskOperation>(kMaskOperationNames),
        taskEnum<TaskGenerateMasksParams::MaskingMode>(kMaskingModeNames),
        taskEnum<prescription::ClassificationMethod>(kClassificationMethodNames),
        taskEnum<ModelFormat>(kModelFormatNames),
        taskEnum<PointCloudFormat>(kPointCloudFormatNames),
        taskEnum<RasterFormat>(kRasterFormatNames),
        taskEnum<RasterTransformType>(kRasterTransformTypeNames),
        taskEnum<ReferenceFormat>(kReferenceFormatNames),
        taskEnum<ReferenceItems>(kReferenceItemsNames),
        taskEnum<TaskMatchPhotosParams::ReferencePreselectionMode>(kReferencePreselectionModeNames),
        taskEnum<TaskExportCamerasParams::RotationOrder>(nullptr),
        taskEnum<ServiceType>(kServiceTypeNames),
        taskEnum<Shape::BoundaryType>(kBoundaryTypeNames),
        taskEnum<ShapesFormat>(kShapesFormatNames),
        taskEnum<TaskBuildModelParams::SurfaceType>(kSurfaceTypeNames),
        taskEnum<TaskDetectMarkersParams::TargetType>(kTargetTypeNames),
        taskEnum<MeshModel::TextureType>(kTextureTypeNames),
        taskEnum<TiledModelFormat>(kTiledModelFormatNames),
        taskEnum<TrajectoryFormat>(kTrajectoryFormatNames),
    };
    return all;
}

// Gives the row for a variant type tag, or null for built-in kinds and for custom types that are
// not listed enumerations, such as a coordinate system. Callers must test the result before using
// it.
const TaskEnum* findTaskEnum(std::uint32_t tag) {
    // Numbers, strings and arrays leave here without a scan of the table.
    if (!Variant::isCustomTag(tag)) return nullptr;
    for (const TaskEnum& e : taskEnums())
        if (e.tag() == tag) return &e;
    return nullptr;
}

// Declaration positions, then entries that are not declared parameters in name order.
std::vector<std::string> orderedNames(const AbstractTaskParams& params, const ParamMap* extra) {
    // Maps each declared name to its position. For example, with b at 0, a at 1 and extra entries
    // a, c and d, the result is b, a, c, d.
    ParamMap order;
    params.encodeOrder(order);
    // The position comes first in the pair because pairs compare by their first member and then by
    // the second, which gives the wanted order without a custom comparison.
    std::vector<std::pair<std::uint32_t, std::string>> items;
    for (const auto& [name, position] : order) items.emplace_back(position.toUInt32(), name);
    // Undeclared names share the largest 32-bit position, so they sort behind the declared ones
    // and, being tied, by name among themselves. Names already in the order map are skipped so
    // that they are not listed twice.
    if (extra)
        for (const auto& entry : *extra)
            if (!order.count(entry.first)) items.emplace_back(0xFFFFFFFFu, entry.first);
    std::sort(items.begin(), items.end());
    std::vector<std::string> names;
    names.reserve(items.size());
    for (auto& item : items) names.push_back(std::move(item.second));
    return names;
}

}  // namespace

// Gives the display text of one value. An empty result stands for "nothing to show", whether the
// value is an empty string, a list of unsuitable length or a kind without a text form.
std::string formatParamValue(const Variant& value) {
    // Coordinate systems and projections are handled by name first, as they have neither a row in
    // taskEnums() nor a case in the switch below.
    if (value.isType(Variant::typeTag<CoordinateSystem>())) return value.value<CoordinateSystem>().name;
    if (value.isType(Variant::typeTag<OrthoProjection>())) return value.value<OrthoProjection>().name();
    if (const TaskEnum* e = findTaskEnum(value.type()))
        return e->names ? enumName(e->value(value), e->names) : std::string();
    switch (value.type()) {
        case Variant::Bool:
            return value.toBool() ? "on" : "off";
        case Variant::Int32:
        case Variant::UInt32:
        case Variant::Float:
        case Variant::Double:
        case Variant::String:
            return value.toString();
        case Variant::Int32Array:
        case Variant::UInt32Array:
        case Variant::FloatArray:
        case Variant::DoubleArray:
        case Variant::StringList: {
            // The length decides the form: one element is shown bare, like a scalar; two to five
            // are bracketed, so 1, 2, 3 becomes "[1, 2, 3]"; none, or six and more, give an empty
            // text, which keeps long lists out of the line.
            const std::vector<std::string> items = value.toStringList();
            if (items.size() == 1) return items.front();
            if (items.size() >= 2 && items.size() <= 5) return "[" + joinStrings(items, ", ") + "]";
            return {};
        }
        default:
            return {};
    }
}

// Joins the exported parameters into one line such as "a = on, b = 3", with declared parameters
// first in their declared order.
std::string formatTaskParams(const AbstractTaskParams& params) {
    ParamMap values;
    params.exportParams(values);
    const std::set<std::string> secrets = params.secretParameters();
    std::string text;
    // The exported values are passed along so that entries without a declared position are shown
    // too, at the end.
    for (const std::string& name : orderedNames(params, &values)) {
        // Secrets are dropped before their value is looked up or formatted, so no part of them
        // reaches the text.
        if (name.empty() || secrets.count(name)) continue;
        // A declared name need not be among the exported values, so the lookup can fail even
        // though the name came from the ordered list.
        const auto entry = values.find(name);
        if (entry == values.end() || !entry->second.isValid()) continue;
        const std::string valueText = formatParamValue(entry->second);
        // A parameter without a text is left out whole and not shown as a name with nothing after
        // the equals sign.
        if (valueText.empty()) continue;
        // Testing the text built so far, and not the loop position, keeps a skipped first
        // parameter from leaving a leading comma.
        if (!text.empty()) text += ", ";
        text += name + " = " + valueText;
    }
    return text;
}

// Lists declared names only, as no extra entries are passed to orderedNames. Secret names are not
// filtered out here; only names are returned, no values.
std::vector<std::string> listTaskParams(const AbstractTaskParams& params, bool documentedOnly) {
    std::vector<std::string> names = orderedNames(params, nullptr);
    if (!documentedOnly) return names;
    // Serves only as a set of documented names. The filter walks the ordered list, so the
    // declaration order is kept.
    ParamMap descriptions;
    params.encodeDescriptions(descriptions);
    std::vector<std::string> documented;
    for (std::string& name : names)
        if (descriptions.count(name)) documented.push_back(std::move(name));
    return documented;
}

// Records the parameters as text values under keys made of the task name, a slash and the
// parameter name.
MetaData makeTaskMeta(const AbstractTaskParams& params) {
    ParamMap all, changed, documented;
    params.encodeParams(all, false, true);
    // This second set is used only to see which keys are present; the values written come from the
    // first one.
    params.encodeParams(changed, false, false);
    params.encodeDescriptions(documented);
    const std::set<std::string> secrets = params.secretParameters();
    const std::string prefix = params.name() + "/";
    MetaData meta;
    for (const auto& [key, original] : all) {
        // An undocumented parameter is recorded only if it is also in the changed set, while a
        // documented one is recorded either way. A secret is left out in both cases.
        if (secrets.count(key) || (!documented.count(key) && !changed.count(key))) continue;
        // A text is one value; arrays and lists of several elements have no single-value form.
        if (!original.isType(Variant::String) && original.count() > 1) continue;
        // A copy, because an enumeration is replaced by its number below while the source map
        // stays as it is.
        Variant value = original;
        // Enumerations are stored as numbers, so blending mode 3 is written as "3" and not as
        // "MosaicBlending". Other custom values, such as a coordinate system, have no number and
        // are skipped.
        if (value.isCustom()) {
            std::int32_t number = 0;
            if (!enumVariantValue(value, number)) continue;
            value = Variant(number);
        }
        meta.setValue(prefix + key, value.toString());
    }
    return meta;
}

// Makes a variant of the enumeration with this type tag, or a default-constructed variant if the
// tag has no row. The number is not checked against the names, so the caller answers for its
// range.
Variant enumVariant(std::int32_t value, std::uint32_t typeId) {
    const TaskEnum* e = findTaskEnum(typeId);
    return e ? e->make(value) : Variant();
}

// The reverse of enumVariant: passing the number back with the same type tag rebuilds the value.
// On false, out is left untouched, so callers must check the result or set out beforehand, as
// makeTaskMeta does.
bool enumVariantValue(const Variant& value, std::int32_t& out) {
    const TaskEnum* e = findTaskEnum(value.type());
    if (!e) return false;
    out = e->value(value);
    return true;
}
