/*
 * Holds the names and numbers of the enumerations offered to Python scripts and the PythonEnum
 * builder that belongs to each. A row is turned into a dotted path by pathOf, and that path is the
 * key under which scriptingEnum finds the builder. The first lookup creates the builders for every
 * row, still without values; registerEnumeration then fills one from its row and creates it under
 * a Python parent. Code that asks scriptingEnum for a builder before that row is registered
 * therefore gets one that has received no values from here.
 */
#include "python/enumeration_table.h"

#include <map>
#include <stdexcept>

namespace {

// Each row gives the parent path, the name, the doc text, the flag passed to create as exported,
// and the values. The numbers are written out because they follow neither position nor an unbroken
// sequence: in FilterMode, NoFiltering comes first but is 3, and Sensor.Type has no 5. Append or
// reorder names freely, but give each its own explicit number. In ReferenceItems the numbers are
// bits, so ReferenceItemsAll is 1 + 2 + 4 = 7. Parent and name together must be unique, as they
// form the lookup key; the same name may recur under different parents, as Type and Criterion do.
const std::vector<EnumerationRow> rows = {
    {"CameraGroup", "Type", "Camera group type", true, {{"Folder", 0}, {"Station", 1}}},
    {"Sensor", "Type", "Sensor type", true, {{"Frame", 1}, {"Fisheye", 2}, {"EquidistantFisheye", 3}, {"EquisolidFisheye", 10}, {"Spherical", 4}, {"Cylindrical", 6}, {"RPC", 8}}},
    {"Sensor", "Axes", "Local camera axis directions", false, {{"Aerial", 11}, {"Terrestrial", 7}}},
    {"Sensor", "FilmTransformType", "Film transformation type", false, {{"Conformal", 0}, {"Affine", 1}, {"Projective", 2}}},
    {"Shutter", "Model", "Rolling shutter model", true, {{"Disabled", 0}, {"Regularized", 3}, {"Full", 63}}},
    {"", "ServiceType", "Service type", true, {{"ServiceSketchfab", 0}, {"ServiceMapbox", 1}, {"Service4DMapper", 2}, {"ServiceTavisolCloud", 3}, {"ServicePointscene", 4}, {"ServicePointbox", 6}, {"ServicePicterra", 7}, {"ServiceCesium", 8}, {"ServiceNira", 9}}},
    {"Camera", "Type", "Camera type", true, {{"Regular", 0}, {"Keyframe", 1}}},
    {"Marker", "Type", "Marker type", true, {{"Regular", 0}, {"Vertex", 1}, {"Fiducial", 2}}},
    {"Geometry", "Type", "Geometry type", true, {{"PointType", 1}, {"LineStringType", 2}, {"PolygonType", 3}, {"MultiPointType", 4}, {"MultiLineStringType", 5}, {"MultiPolygonType", 6}, {"GeometryCollectionType", 7}}},
    {"Shape", "BoundaryType", "Shape boundary type", true, {{"NoBoundary", 0}, {"OuterBoundary", 2}, {"InnerBoundary", 1}}},
    {"OrthoProjection", "Type", "Projection type", true, {{"Planar", 0}, {"Cylindrical", 1}}},
    {"Model", "TextureType", "Texture type", true, {{"DiffuseMap", 0}, {"NormalMap", 1}, {"OcclusionMap", 2}, {"DisplacementMap", 5}}},
    {"", "MappingMode", "UV mapping mode", true, {{"GenericMapping", 1}, {"OrthophotoMapping", 3}, {"AdaptiveOrthophotoMapping", 2}, {"SphericalMapping", 5}, {"CameraMapping", 4}}},
    {"", "BlendingMode", "Blending mode", true, {{"AverageBlending", 0}, {"MosaicBlending", 3}, {"NaturalBlending", 5}, {"MinBlending", 1}, {"MaxBlending", 2}, {"DisabledBlending", 4}}},
    {"", "Preselection", "Image pair preselection", true, {{"NoPreselection", 0}, {"GenericPreselection", 1}, {"ReferencePreselection", 2}}},
    {"", "FilterMode", "Depth filtering mode", true, {{"NoFiltering", 3}, {"MildFiltering", 0}, {"ModerateFiltering", 1}, {"AggressiveFiltering", 2}}},
    {"", "FrameStep", "Frame step size for video import", true, {{"CustomFrameStep", 0}, {"SmallFrameStep", 1}, {"MediumFrameStep", 2}, {"LargeFrameStep", 3}}},
    {"", "SurfaceType", "Surface type", true, {{"Arbitrary", 0}, {"HeightField", 1}}},
    {"", "Interpolation", "Interpolation mode", true, {{"DisabledInterpolation", 0}, {"EnabledInterpolation", 1}, {"Extrapolated", 2}}},
    {"", "FaceCount", "Face count", true, {{"LowFaceCount", 1}, {"MediumFaceCount", 2}, {"HighFaceCount", 3}, {"CustomFaceCount", 0}}},
    {"", "DataSource", "Data source", true, {{"TiePointsData", 0}, {"PointCloudData", 1}, {"ModelData", 2}, {"TiledModelData", 3}, {"ElevationData", 4}, {"OrthomosaicData", 5}, {"DepthMapsData", 6}, {"ImagesData", 7}, {"TrajectoryData", 8}, {"LaserScansData", 9}, {"DepthMapsAndLaserScansData", 10}, {"MasksData", 11}, {"BlockModelData", 12}}},
    {"", "TargetType", "Target type", true, {{"CircularTarget12bit", 3}, {"CircularTarget14bit", 4}, {"CircularTarget16bit", 5}, {"CircularTarget20bit", 7}, {"CircularTarget", 9}, {"CrossTarget", 8}, {"AprilTag16h5", 10}, {"AprilTag25h9", 11}, {"AprilTag36h10", 12}, {"AprilTag36h11", 13}, {"AprilTagCircle21h7", 14}, {"AprilTagStandard41h12", 15}, {"AprilTagStandard52h13", 16}}},
    {"", "RasterTransformType", "Raster transformation type", true, {{"RasterTransformNone", 0}, {"RasterTransformValue", 1}, {"RasterTransformPalette", 2}}},
    {"", "PointClass", "Point class", true, {{"Created", 0}, {"Unclassified", 1}, {"Ground", 2}, {"LowVegetation", 3}, {"MediumVegetation", 4}, {"HighVegetation", 5}, {"Building", 6}, {"LowPoint", 7}, {"ModelKeyPoint", 8}, {"Water", 9}, {"Rail", 10}, {"RoadSurface", 11}, {"OverlapPoints", 12}, {"WireGuard", 13}, {"WireConductor", 14}, {"TransmissionTower", 15}, {"WireConnector", 16}, {"BridgeDeck", 17}, {"HighNoise", 18}, {"Car", 66}, {"Manmade", 67}}},
    {"", "ImageFormat", "Image format", true, {{"ImageFormatNone", 0}, {"ImageFormatJPEG", 1}, {"ImageFormatTIFF", 2}, {"ImageFormatPNG", 3}, {"ImageFormatBMP", 4}, {"ImageFormatEXR", 5}, {"ImageFormatPNM", 6}, {"ImageFormatSGI", 7}, {"ImageFormatCR2", 8}, {"ImageFormatBZ2", 9}, {"ImageFormatSEQ", 10}, {"ImageFormatBIL", 11}, {"ImageFormatASCII", 12}, {"ImageFormatXYZ", 13}, {"ImageFormatARA", 14}, {"ImageFormatTGA", 15}, {"ImageFormatDDS", 16}, {"ImageFormatJP2", 17}, {"ImageFormatWebP", 18}, {"ImageFormatJXL", 20}, {"ImageFormatKTX", 21}}},
    {"", "RasterFormat", "Raster format", true, {{"RasterFormatNone", 0}, {"RasterFormatTiles", 1}, {"RasterFormatKMZ", 2}, {"RasterFormatXYZ", 3}, {"RasterFormatMBTiles", 4}, {"RasterFormatWW", 5}, {"RasterFormatTMS", 6}, {"RasterFormatGeoPackage", 7}}},
    {"", "PointCloudFormat", "Point cloud format", true, {{"PointCloudFormatNone", 0}, {"PointCloudFormatOBJ", 1}, {"PointCloudFormatPLY", 2}, {"PointCloudFormatXYZ", 4}, {"PointCloudFormatLAS", 5}, {"PointCloudFormatExpe", 6}, {"PointCloudFormatU3D", 7}, {"PointCloudFormatPDF", 8}, {"PointCloudFormatE57", 9}, {"PointCloudFormatOC3", 10}, {"PointCloudFormatPotree", 11}, {"PointCloudFormatLAZ", 12}, {"PointCloudFormatCL3", 13}, {"PointCloudFormatPTS", 14}, {"PointCloudFormatPTX", 18}, {"PointCloudFormatDXF", 15}, {"PointCloudFormatCesium", 16}, {"PointCloudFormatPCD", 17}, {"PointCloudFormatSLPK", 19}, {"PointCloudFormatCOPC", 20}, {"PointCloudFormatCSV", 21}}},
    {"Elevation.Patch", "InterpolationType", "DEM fill patch interpolation method", true, {{"Constant", 3}, {"Plane", 0}, {"IDW", 1}, {"NaturalNeighbour", 2}}},
    {"Elevation.Patch", "Type", "DEM patch type", true, {{"Fill", 0}, {"Breakline", 1}}},
    {"", "ModelFormat", "Model format", true, {{"ModelFormatNone", 0}, {"ModelFormatOBJ", 1}, {"ModelFormat3DS", 2}, {"ModelFormatVRML", 3}, {"ModelFormatPLY", 4}, {"ModelFormatCOLLADA", 5}, {"ModelFormatU3D", 6}, {"ModelFormatPDF", 7}, {"ModelFormatDXF", 8}, {"ModelFormatFBX", 10}, {"ModelFormatKMZ", 11}, {"ModelFormatCTM", 12}, {"ModelFormatSTL", 13}, {"ModelFormatDXF_3DF", 14}, {"ModelFormatTLS", 15}, {"ModelFormatABC", 18}, {"ModelFormatOSGB", 19}, {"ModelFormatOSGT", 20}, {"ModelFormatGLTF", 16}, {"ModelFormatX3D", 21}, {"ModelFormatLandXML", 9}}},
    {"", "TiledModelFormat", "Tiled model format", true, {{"TiledModelFormatNone", 0}, {"TiledModelFormatTLS", 1}, {"TiledModelFormatLOD", 2}, {"TiledModelFormatZIP", 3}, {"TiledModelFormatCesium", 4}, {"TiledModelFormatSLPK", 5}, {"TiledModelFormatOSGB", 6}, {"TiledModelFormatOSGT", 7}, {"TiledModelFormat3MX", 8}}},
    {"TiledModel", "FaceCount", "Tiled model face count", true, {{"LowFaceCount", 4000}, {"MediumFaceCount", 20000}, {"HighFaceCount", 100000}}},
    {"", "CalibrationFormat", "Calibration format", true, {{"CalibrationFormatXML", 1}, {"CalibrationFormatAustralis", 2}, {"CalibrationFormatAustralisV7", 3}, {"CalibrationFormatPhotoModeler", 4}, {"CalibrationFormatCalibCam", 5}, {"CalibrationFormatCalCam", 6}, {"CalibrationFormatInpho", 7}, {"CalibrationFormatUSGS", 8}, {"CalibrationFormatPix4D", 9}, {"CalibrationFormatOpenCV", 10}, {"CalibrationFormatPhotomod", 11}, {"CalibrationFormatGrid", 12}, {"CalibrationFormatSTMap", 13}}},
    {"", "CamerasFormat", "Camera orientation format", true, {{"CamerasFormatXML", 1}, {"CamerasFormatCHAN", 2}, {"CamerasFormatBoujou", 3}, {"CamerasFormatBundler", 4}, {"CamerasFormatOPK", 5}, {"CamerasFormatPATB", 6}, {"CamerasFormatBINGO", 7}, {"CamerasFormatORIMA", 8}, {"CamerasFormatAeroSys", 9}, {"CamerasFormatInpho", 10}, {"CamerasFormatSummit", 11}, {"CamerasFormatBlocksExchange", 16}, {"CamerasFormatRZML", 12}, {"CamerasFormatVisionMap", 17}, {"CamerasFormatABC", 14}, {"CamerasFormatFBX", 13}, {"CamerasFormatNVM", 15}, {"CamerasFormatMA", 20}, {"CamerasFormatColmap", 21}}},
    {"", "ShapesFormat", "Shapes format", true, {{"ShapesFormatNone", 0}, {"ShapesFormatSHP", 1}, {"ShapesFormatKML", 2}, {"ShapesFormatDXF", 3}, {"ShapesFormatGeoJSON", 4}, {"ShapesFormatGeoPackage", 6}, {"ShapesFormatCSV", 5}}},
    {"", "ReferenceFormat", "Reference format", true, {{"ReferenceFormatNone", 0}, {"ReferenceFormatXML", 1}, {"ReferenceFormatTEL", 2}, {"ReferenceFormatCSV", 3}, {"ReferenceFormatMavinci", 4}, {"ReferenceFormatBramor", 5}, {"ReferenceFormatAPM", 6}}},
    {"", "ReferenceItems", "Reference items", true, {{"ReferenceItemsCameras", 1}, {"ReferenceItemsMarkers", 2}, {"ReferenceItemsScalebars", 4}, {"ReferenceItemsAll", 7}}},
    {"", "ReferencePreselectionMode", "Reference preselection mode", true, {{"ReferencePreselectionSource", 0}, {"ReferencePreselectionEstimated", 1}, {"ReferencePreselectionSequential", 2}}},
    {"", "MaskingMode", "Masking mode", true, {{"MaskingModeAlpha", 0}, {"MaskingModeFile", 1}, {"MaskingModeBackground", 2}, {"MaskingModeModel", 3}, {"MaskingModeAI", 4}}},
    {"", "ClassificationMethod", "Index values classification method", true, {{"EqualIntervalsClassification", 0}, {"JenksNaturalBreaksClassification", 1}}},
    {"", "MaskOperation", "Mask operation", true, {{"MaskOperationReplacement", 0}, {"MaskOperationUnion", 1}, {"MaskOperationIntersection", 2}, {"MaskOperationDifference", 3}}},
    {"ImageCompression", "TiffCompression", "Tiff compression", true, {{"TiffCompressionNone", 1}, {"TiffCompressionLZW", 5}, {"TiffCompressionJPEG", 7}, {"TiffCompressionPackbits", 32773}, {"TiffCompressionDeflate", 32946}, {"TiffCompressionWebP", 50001}}},
    {"", "EulerAngles", "Euler angles", true, {{"EulerAnglesUndefined", 0}, {"EulerAnglesYPR", 1}, {"EulerAnglesOPK", 2}, {"EulerAnglesPOK", 3}, {"EulerAnglesANK", 4}}},
    {"", "RotationOrder", "Rotation order", true, {{"RotationOrderXYZ", 0}, {"RotationOrderXZY", 1}, {"RotationOrderYXZ", 2}, {"RotationOrderYZX", 3}, {"RotationOrderZXY", 4}, {"RotationOrderZYX", 5}}},
    {"", "ImageLayout", "Image layout", true, {{"UndefinedLayout", 0}, {"FlatLayout", 1}, {"MultiframeLayout", 2}, {"MultiplaneLayout", 3}}},
    {"", "DataType", "Data type", true, {{"DataTypeUndefined", 0}, {"DataType8i", 1}, {"DataType8u", 2}, {"DataType16i", 3}, {"DataType16u", 4}, {"DataType16f", 5}, {"DataType32i", 6}, {"DataType32u", 7}, {"DataType32f", 8}, {"DataType64i", 9}, {"DataType64u", 10}, {"DataType64f", 11}}},
    {"", "TrajectoryFormat", "Trajectory format", true, {{"TrajectoryFormatNone", 0}, {"TrajectoryFormatCSV", 1}, {"TrajectoryFormatSBET", 2}, {"TrajectoryFormatSOL", 3}, {"TrajectoryFormatTRJ", 4}}},
    {"Model", "Criterion", "Model filter criterion", true, {{"ComponentSize", 0}, {"PolygonSize", 1}, {"VertexConfidence", 2}}},
    {"PointCloud", "Criterion", "Point cloud filter criterion", true, {{"ScanAngle", 0}, {"Confidence", 1}}},
    {"TiePoints", "Criterion", "Tie points filter criterion", true, {{"ReprojectionError", 0}, {"ReconstructionUncertainty", 1}, {"ImageCount", 2}, {"ProjectionAccuracy", 3}}},
    {"TiePoints.Filter", "Criterion", "Point filtering criterion", true, {{"ReprojectionError", 0}, {"ReconstructionUncertainty", 1}, {"ImageCount", 2}, {"ProjectionAccuracy", 3}}},
};

// Kept out of the table, so a walk over moduleEnumerationRows does not meet it and whoever
// registers it must fetch it through taskTargetTypeRow. No row in the table has the parent Tasks,
// so its path "Tasks.TargetType" cannot clash with one of theirs.
const EnumerationRow taskTargetType = {
    "Tasks", "TargetType", "Task target type", true, {{"DocumentTarget", 2}, {"ChunkTarget", 1}, {"FrameTarget", 0}}};

// Builds the lookup key: parent "Elevation.Patch" and name "Type" give "Elevation.Patch.Type". A
// row with an empty parent is keyed by its bare name, without a leading dot. The parent's first
// character is read directly, so it must be a string and not null. Strings passed to scriptingEnum
// have to use exactly this form.
std::string pathOf(const EnumerationRow& row) {
    return row.parent[0] ? std::string(row.parent) + "." + row.name : std::string(row.name);
}

// A function-local static, so the map is constructed on first use. It has to be a node-based
// container such as std::map: scriptingEnum hands out references to its elements, and these stay
// valid when other entries are inserted. Nothing removes an entry, so a reference lasts until the
// map is destroyed at exit.
std::map<std::string, PythonEnum>& builders() {
    static std::map<std::string, PythonEnum> all;
    return all;
}

}  // namespace

const std::vector<EnumerationRow>& moduleEnumerationRows() { return rows; }
const EnumerationRow& taskTargetTypeRow() { return taskTargetType; }

// Returns the one builder for a path, the same object on every call, so values added by
// registerEnumeration are seen by everyone who looked it up earlier. It reads the table above, so
// it must not be called from the static initialisers of another source file, where the table may
// not be constructed yet.
PythonEnum& scriptingEnum(const std::string& path) {
    auto& all = builders();
    // Filled in one go on the first call, whichever path is asked for, and skipped from then on.
    // No lock is taken, so the first call must not run on two threads at once.
    if (all.empty()) {
        // try_emplace constructs each builder in place from the path alone and does nothing if the
        // key exists. Two rows with the same path would thus share one builder, and registering
        // both would mix their values.
        for (const EnumerationRow& row : rows)
            all.try_emplace(pathOf(row));
        // The separate row needs a builder too; without this line registering it would end in the
        // out_of_range error below.
        all.try_emplace(pathOf(taskTargetType));
    }
    auto found = all.find(path);
    // An unknown path is a mistake in the calling code, such as a misspelt name or a missing
    // parent prefix, so it throws instead of adding an empty builder as operator[] would.
    if (found == all.end())
        throw std::out_of_range("No scripting enumeration " + path);
    return found->second;
}

// Finds the builder by the row's path and not by the row's address, so a copy of a row works as
// well, but a row whose path is in neither the table nor taskTargetType throws std::out_of_range
// instead of returning false. Call it once per row: nothing here clears the builder, so a second
// call would hand it all the values again.
bool registerEnumeration(const EnumerationRow& row, PyObject* parent) {
    PythonEnum& builder = scriptingEnum(pathOf(row));
    // Values go in as the row lists them, not in numeric order: for Shape.BoundaryType that is 0,
    // 2, 1. All of them are added before create is called, so that it has the complete list to
    // work from.
    for (const auto& [name, number] : row.values)
        builder.addValue(name, number);
    // The parent object is supplied by the caller and is not checked against row.parent, so the
    // caller must pass the object that the row's parent path names. The result of create is
    // returned unchanged, and the caller has to check it.
    return builder.create(parent, row.name, row.doc, row.exported);
}
